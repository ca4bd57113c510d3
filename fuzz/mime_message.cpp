// Feeds arbitrary bytes to the MIME mail parser as a stored message and walks every part. The
// walk must end, and no part's data can be longer than the message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parsers/MimeMessageParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MimeMessageParser parser;
  if (!parser.beginFromBuffer(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  // Every part takes at least its start-boundary line, so a message has fewer parts than bytes.
  for (size_t parts = 0;; ++parts) {
    if (parts > size) std::abort();
    MimePart part;
    if (parser.extractParts(part) != 1) break;
    if (part.data.size() > size) std::abort();
  }
  return 0;
}
