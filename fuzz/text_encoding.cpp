// Feeds arbitrary bytes to the UTF-8 and UTF-16 readers and checks that what they accept
// survives a round trip through the writers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/TextEncoding.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::wstring upToFirstZero(const std::wstring& text) { return text.substr(0, text.find(L'\0')); }

bool hasLoneSurrogate(const std::wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const int32_t v = text[i];
    if (v >= 0xD800 && v <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (v >= 0xDC00 && v <= 0xDFFF) return true;
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // UTF-8 reader: every element it produces is a UTF-16 unit, and the writer's output reads
  // back to the same text (up to the first zero, where the writer stops).
  const std::wstring decoded = fromUtf8(bytes);
  for (wchar_t c : decoded) check(c >= 0 && c <= 0xFFFF);
  check(!hasLoneSurrogate(decoded));
  check(fromUtf8(toUtf8(decoded)) == upToFirstZero(decoded));

  // UTF-16 reader: the image holds the same units and a terminating zero unit.
  const int32_t units = static_cast<int32_t>(size / 2);
  const std::wstring wide = utf16ToWide(data, units);
  check(wide.size() == static_cast<size_t>(units));
  const std::string image = wideToUtf16(wide);
  check(image.size() == 2 * static_cast<size_t>(units) + 2);
  check(image.compare(0, 2 * static_cast<size_t>(units), bytes, 0, 2 * static_cast<size_t>(units)) == 0);
  const std::wstring prefix = upToFirstZero(wide);
  check(utf16ToWide(image.data(), -1) == prefix);
  check(utf16ByteLength(image.data()) == static_cast<int>(2 * prefix.size()));

  // Through UTF-8 and back: exact unless a lone surrogate makes the bytes invalid.
  const std::wstring back = fromUtf8(toUtf8(wide));
  check(hasLoneSurrogate(prefix) ? back.empty() : back == prefix);

  // The bounded iconv writer stays inside its room.
  char out[64 + 1];
  out[64] = '\x5A';
  utf16leToUtf8Buffer(image.data(), out, 64);
  check(out[64] == '\x5A');

  // Byte-wise widening is lossless.
  check(wideToNarrow(narrowToWide(bytes)) == bytes);
  return 0;
}
