#pragma once

#include "shared/NetworkInterfaceRecord.h"

#include <cstdint>
#include <string>

// IPv4 address value: the four octets in network order as they lie in memory, so the first
// octet is the lowest byte (127.0.0.1 is 0x0100007F); 0 stands for no address.

// The host's first IPv4 address value from the resolver, or 0.
uint32_t resolveIPv4(const std::string& host);

// Dotted decimal text of the value; empty for 0.
std::string ipv4ToText(uint32_t address);

// True when the path begins (exact case) with "\Device\LanmanRedirector", "\\" or "\Device\Mup\".
bool isNetworkPathWide(const std::wstring& path);

// The record of the interface that reaches the host. Interface lookups have no counterpart on
// Linux, so the record stays empty with the status -1; "localhost" (any case) in the caller's
// host text is rewritten to "127.0.0.1". The flag makes no difference.
NetworkInterfaceRecord networkInterfaceForHost(std::string& host, bool flag);

// Blinks the keyboard LEDs of /dev/console six times (three seconds); 0 after blinking, 1 when
// the console cannot be opened.
int blinkKeyboardLeds();
