// Feeds arbitrary bytes to the chunked-body decoder: it always finishes, and what it keeps is
// never more than it was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parsers/HttpMessageParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  if (!HttpMessageParser::decodeChunked(body) || body.size() > size) std::abort();
  return 0;
}
