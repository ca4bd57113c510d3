// Feeds arbitrary bytes to the decoders of what an archive helper and the daemon say to each
// other: a helper that a hostile archive took over may answer anything.
#include <cstdint>
#include <string>
#include <vector>

#include "scanner/archives/ArchiveHelperProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  ArchiveReply reply;
  decodeArchiveReply(body, reply);
  std::vector<std::string> arguments;
  ArchiveLimits limits;
  if (decodeArchiveRequest(body, arguments, limits)) {
    // What decodes encodes back to a frame that decodes the same.
    const std::string frame = encodeArchiveRequest(arguments, limits);
    std::vector<std::string> again;
    ArchiveLimits limitsAgain;
    if (!decodeArchiveRequest(frame.substr(4), again, limitsAgain) || again != arguments) __builtin_trap();
  }
  return 0;
}
