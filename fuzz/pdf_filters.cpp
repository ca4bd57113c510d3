// Each stream filter on hostile data with hostile parameters. The first bytes choose the filter
// and the parameter values; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "parsers/PdfStreamDecoders.h"

namespace {

PdfParameters parameters(const uint8_t* p) {
  static const char* keys[] = {"/Predictor", "/Columns", "/Colors", "/BitsPerComponent"};
  PdfParameters out;
  for (int i = 0; i < 4; ++i) {
    PdfToken key;
    key.kind = PdfTokenKind::Name;
    key.text = keys[i];
    PdfToken value;
    value.kind = PdfTokenKind::Number;
    int16_t raw = 0;
    std::memcpy(&raw, p + 2 * i, 2);
    value.value = static_cast<float>(raw);
    out.emplace_back(key, value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  static const char* filters[] = {"ASCIIHexDecode", "ASCII85Decode", "LZWDecode", "RunLengthDecode"};
  const uint8_t choice = data[0] % 6;
  const PdfParameters predictor = parameters(data + 1);
  const std::string input(reinterpret_cast<const char*>(data) + 9, size - 9);
  std::string output;
  // A small limit keeps every run quick while still crossing it often.
  constexpr uint64_t kLimit = 4 << 20;
  if (choice < 4) {
    PdfStreamDecoders::decode(filters[choice], input, output, kLimit);
  } else if (choice == 4) {
    PdfStreamDecoders::decodeFlate(input, output, predictor, kLimit);
    PdfStreamDecoders::applyPredictor(reinterpret_cast<const uint8_t*>(input.data()), input.size(), predictor);
  } else {
    PdfStreamDecoders::decodeWithParameters("FlateDecode", input, output, {}, kLimit);
  }
  if (output.size() > kLimit) __builtin_trap();
  return 0;
}
