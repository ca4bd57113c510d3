// Feeds arbitrary bytes to the quoted-printable decoder (escapes cut short by the end of the
// input included): the output is never longer than the input, and text without '=' passes as
// it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parsers/MimeMessageParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string out = MimeMessageParser::decodeQuotedPrintable(in);
  if (out.size() > in.size()) std::abort();
  if (in.find('=') == std::string::npos && out != in) std::abort();
  return 0;
}
