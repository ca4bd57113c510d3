// Feeds arbitrary bytes to the base64 decoder, raw and through the filter, and checks that what
// the encoder writes decodes back to the same bytes; the one-pass filtered decoder agrees with
// filtering first.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parsers/MimeMessageParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (mimeBase64Decode(in).size() > size) std::abort();
  const std::string filtered = mimeBase64Filter(in);
  if (filtered.size() > size || mimeBase64Decode(filtered).size() > size) std::abort();
  if (mimeBase64DecodeFiltered(in) != mimeBase64Decode(filtered)) std::abort();
  const std::string encoded = mimeBase64Encode(data, static_cast<uint32_t>(size));
  if (mimeBase64Decode(encoded) != in) std::abort();
  return 0;
}
