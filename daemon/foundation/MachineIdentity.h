#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The machine's 16-byte identifier: the MD5 of its identity text.
using MachineIdentity = std::array<uint8_t, 16>;
// A 6-byte Ethernet hardware address.
using HardwareAddress = std::array<uint8_t, 6>;

// Identity text built from the hardware addresses of the Ethernet interfaces that "ip link"
// printed: " mac<i>:<12 hex digits>" per qualifying interface, i the index of the interface's
// first output line. Sets the hardware address to the first qualifying interface's (and leaves
// it alone when none qualifies). Names containing "lo" or "br" are skipped, as is an interface
// whose line after its header is not a link/ether line with a 6-byte address. Extra lines that
// newer "ip" versions print under an interface ("altname ...") belong to that interface.
std::string identityTextFromIpLink(const std::vector<std::string>& lines, HardwareAddress& address);

// Collects the identity (always true). Both fixed outputs are zeroed first. Without a qualifying
// interface the text is " hdid:<vendor>-<model>--<serial> name:<first line of /etc/hostname>"
// from the first disk. The disk description is "<vendor> <model> <serial>" of the first disk.
bool collectMachineIdentity(MachineIdentity& identity, HardwareAddress& address, std::string* identityText = nullptr,
                            std::string* diskDescription = nullptr);

// collectMachineIdentity without the optional outputs.
bool getMachineIdentity(MachineIdentity& identity, HardwareAddress& address);
