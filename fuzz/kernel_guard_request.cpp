// A file-access request comes from the kernel as bytes the guard must not trust: the block a
// worker gets holds the header and exactly the payload length the header announces, and the
// request's fields and path are read from it.
#include "protection/TIRNOnAccessGuard.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  std::uint32_t payloadLength = 0;
  std::memcpy(&payloadLength, data + 8, 4);
  // The block is as long as the header says, never longer than what arrived.
  const std::size_t blockSize = 12 + std::min<std::size_t>(payloadLength, size - 12);
  std::vector<std::uint8_t> block(data, data + blockSize);
  TirnFileRequest request;
  if (readTirnFileRequest(block.data(), block.size(), request) &&
      (request.path.size() + 69 > block.size() || std::memchr(request.path.data(), 0, request.path.size())))
    __builtin_trap();
  return 0;
}
