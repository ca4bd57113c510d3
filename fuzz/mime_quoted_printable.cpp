// Feeds arbitrary bytes to the quoted-printable decoder (escapes cut short by the end of the
// input included): the output is never longer than the input, text without '=' passes as it is,
// and the decoder, which moves plain runs a block at a time, gives what the rule taken one byte
// at a time gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parsers/MimeMessageParser.h"

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string byteByByte(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] != '=') {
      out += in[i++];
      continue;
    }
    if (in.size() - i < 3) break;
    if (in[i + 1] == '\r' && in[i + 2] == '\n') {
      i += 3;
      continue;
    }
    const int high = hexValue(static_cast<unsigned char>(in[i + 1]));
    const int low = hexValue(static_cast<unsigned char>(in[i + 2]));
    if (high < 0 || low < 0) break;
    out += static_cast<char>(high * 16 + low);
    i += 3;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string out = MimeMessageParser::decodeQuotedPrintable(in);
  if (out.size() > in.size()) std::abort();
  if (in.find('=') == std::string::npos && out != in) std::abort();
  if (out != byteByByte(in)) std::abort();
  return 0;
}
