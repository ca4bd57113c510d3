/*
 * Small IPv4 and console helpers that keep no state between calls. Address values pass between
 * them in network byte order as they lie in memory, with 0 as the mark for no address.
 */
#include "foundation/NetworkHelpers.h"

#include "foundation/StringHelpers.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <linux/kd.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

uint32_t resolveIPv4(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* answers = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &answers) != 0) return 0;
  uint32_t address = 0;
  for (auto* answer = answers; answer != nullptr; answer = answer->ai_next) {
    if (answer->ai_family == AF_INET && answer->ai_addr != nullptr) {
      address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  // The address was copied out by value, so the whole list can go now.
  freeaddrinfo(answers);
  return address;
}

std::string ipv4ToText(uint32_t address) {
  if (address == 0) return {};
  char text[16];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", static_cast<unsigned long>(address & 0xFF),
                static_cast<unsigned long>((address >> 8) & 0xFF), static_cast<unsigned long>((address >> 16) & 0xFF),
                static_cast<unsigned long>((address >> 24) & 0xFF));
  return text;
}

bool isNetworkPathWide(const std::wstring& path) {
  return startsWithWide(path, L"\\Device\\LanmanRedirector") || startsWithWide(path, L"\\\\") ||
         startsWithWide(path, L"\\Device\\Mup\\");
}

NetworkInterfaceRecord networkInterfaceForHost(std::string& host, bool) {
  NetworkInterfaceRecord record;
  if (toLower(host) == "localhost") host = "127.0.0.1";
  // No route or address lookup exists here, so the hardware address stays empty and the
  // record is marked as unusable.
  if (record.macAddress.empty() || record.macAddress == "00:00:00:00:00:00") {
    // The caller tells a missing interface by this status, not by an exception or a return code.
    record.status = -1;
    record.macAddress.clear();
  }
  return record;
}

int blinkKeyboardLeds() {
  int console = open("/dev/console", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (console < 0) return 1;
  for (int step = 0; step < 6; ++step) {
    // Even steps light all three LEDs and odd steps put them out: on at 0, 2 and 4, off at 1, 3
    // and 5, half a second each, so the last step leaves them dark.
    ioctl(console, KDSETLED, step % 2 == 0 ? 7 : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  close(console);
  return 0;
}
