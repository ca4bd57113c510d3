// Vetting requests as the interceptor sends them, and the verdicts a guard wrote back, for the
// tests and benchmarks of the kernel-module guard.
#pragma once

#include "protection/support/FakeInterceptorDevice.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The fields of a file-access request that the guard reads; the rest of the fixed head is zero.
struct FileRequestFields {
  std::uint32_t type = 0x1000;
  std::uint32_t vettingId = 1;
  std::uint32_t responseRequired = 1;
  std::int32_t pid = 4242;
  std::uint32_t operation = 2;  // 1 open, 2 close, 3 exec
  std::uint32_t openFlags = 0;  // the low two bits are the access mode
  std::uint32_t mode = 0100644;
  std::string path = "/srv/file.bin";
};

// The whole packet: header, the 56 bytes of fixed fields, the path and its NUL.
Bytes fileRequest(const FileRequestFields& fields);
// A request of another kind: vetting id and responseRequired, then `extra` zero bytes.
Bytes plainRequest(std::uint32_t type, std::uint32_t vettingId, std::uint32_t responseRequired, std::size_t extra = 0);

// The response written for the vetting id, if one was.
std::optional<std::uint32_t> responseFor(const std::vector<Bytes>& writes, std::uint32_t vettingId);
