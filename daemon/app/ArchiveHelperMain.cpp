// The archive helper: serves archive command lines (as the archive tool builds them) one after
// another on its standard input and output, each within the limits its request gives, until the
// daemon closes its end.
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "scanner/archives/ArchiveHelperProtocol.h"
#include "scanner/archives/ArchiveTool.h"

#ifdef VEXO_ARCHIVE_HELPER_FAULTS
#include "ArchiveHelperFaults.h"
#endif

namespace {

int32_t serveOne(std::vector<std::string>& arguments, ArchiveListing& listing, ArchiveReply& reply) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
#ifdef VEXO_ARCHIVE_HELPER_FAULTS
  if (const int32_t code = injectArchiveHelperFaults(argc, argv.data())) return code;
#endif
  ArchiveToolRequest request;
  request.arguments = argv.data();
  request.argumentCount = argc;
  request.resultText = &listing;
  const int32_t code = ArchiveToolMain(&request);
  reply.writtenBytes = request.writtenBytes;
  reply.incomplete = request.incomplete;
  reply.bytesExhausted = request.bytesExhausted;
  reply.namesEncrypted = request.namesEncrypted;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kArchiveHelperServeArgument) != 0) return kArchiveBadCommand;
  prepareArchiveHelperProcess();
  // Every request allocates and frees the decoders' buffers anew: keeping a few MiB of freed
  // heap spares handing them back to the system and asking again each time.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  std::string body;
  while (readArchiveFrame(0, kMaxArchiveRequestBytes, body)) {
    std::vector<std::string> arguments;
    ArchiveLimits limits;
    if (!decodeArchiveRequest(body, arguments, limits)) return kArchiveBadCommand;
    applyArchiveHelperLimits(limits);
    ArchiveTool::setLimits(limits);
    ArchiveListing listing;
    ArchiveReply reply;
    const int32_t code = serveOne(arguments, listing, reply);
    const bool listed = code == kArchiveOk && arguments.size() > 1 && arguments[1] == "l";
    if (!writeArchiveFrame(1, encodeArchiveReply(code, listed ? &listing : nullptr, reply.writtenBytes,
                                                 reply.incomplete, reply.bytesExhausted, reply.namesEncrypted)))
      return 0;
  }
  return 0;
}
