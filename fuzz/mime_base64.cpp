// Feeds arbitrary bytes to the base64 decoder, raw and through the filter, and checks that what
// the encoder writes decodes back to the same bytes; the one-pass filtered decoder agrees with
// filtering first, and both decoders, which take whole groups at once where they can, give what
// the rule taken one byte at a time gives.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parsers/MimeMessageParser.h"

namespace {

int alphabetIndex(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Unfiltered, CR and LF join a group as the index 255; filtered, every byte outside the alphabet
// but '=' is passed over.
std::string byteByByte(const std::string& in, bool filtered) {
  std::string out;
  unsigned group[4] = {};
  int filled = 0;
  auto put = [&](int bytes) {
    const char b[3] = {static_cast<char>((group[0] << 2 | group[1] >> 4) & 0xFF),
                       static_cast<char>((group[1] << 4 | group[2] >> 2) & 0xFF),
                       static_cast<char>((group[2] << 6 | group[3]) & 0xFF)};
    out.append(b, static_cast<std::size_t>(bytes));
  };
  for (const char c : in) {
    int index = alphabetIndex(static_cast<unsigned char>(c));
    if (index < 0 && !filtered && (c == '\r' || c == '\n')) index = 255;
    if (index < 0) {
      if (!filtered || c == '=') break;
      continue;
    }
    group[filled++] = static_cast<unsigned>(index);
    if (filled == 4) {
      put(3);
      filled = 0;
    }
  }
  if (filled >= 2) {
    for (int k = filled; k < 4; ++k) group[k] = 0;
    put(filled - 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string raw = mimeBase64Decode(in);
  if (raw.size() > size || raw != byteByByte(in, false)) std::abort();
  const std::string filtered = mimeBase64Filter(in);
  if (filtered.size() > size || mimeBase64Decode(filtered).size() > size) std::abort();
  const std::string oneByOne = byteByByte(in, true);
  if (mimeBase64DecodeFiltered(in) != mimeBase64Decode(filtered) || mimeBase64DecodeFiltered(in) != oneByOne)
    std::abort();
  const std::string encoded = mimeBase64Encode(data, static_cast<uint32_t>(size));
  if (mimeBase64Decode(encoded) != in) std::abort();
  return 0;
}
