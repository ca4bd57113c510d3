// Feeds arbitrary bytes to the UTF-8 and UTF-16 readers and checks that what they accept
// survives a round trip through the writers; the same bytes as a file name go through the path
// codec, and as UTF-8 and UTF-16 texts through the bounded iconv writers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/TextEncoding.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::wstring upToFirstZero(const std::wstring& text) { return text.substr(0, text.find(L'\0')); }
std::string upToFirstZeroByte(const std::string& text) { return text.substr(0, text.find('\0')); }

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

bool isHigh(int32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLow(int32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// The path codec's wide form: units only; a high surrogate always starts a pair; a lone low
// surrogate is a byte outside valid UTF-8 (0x80-0xFF; ASCII is always valid) and says so.
bool isPathForm(const std::wstring& text, bool& escapes) {
  escapes = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const int32_t v = text[i];
    if (v < 0 || v > 0xFFFF) return false;
    if (isHigh(v)) {
      if (i + 1 == text.size() || !isLow(text[i + 1])) return false;
      ++i;
    } else if (isLow(v)) {
      if (v < 0xDC80 || v > 0xDCFF) return false;
      escapes = true;
    }
  }
  return true;
}

// True when some element stands alone in the escape range, which the path writer turns back
// into a byte instead of encoding it.
bool holdsEscapedByte(const std::wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
      ++i;
    } else if (text[i] >= 0xDC80 && text[i] <= 0xDCFF) {
      return true;
    }
  }
  return false;
}

constexpr char kFill = '\xA5';
constexpr size_t kGuard = 16;

// Runs a bounded writer with the given capacity into a buffer with guard bytes past it: nothing
// from min(capacity, bound) on may change. Returns the buffer up to there.
template <typename Write>
std::string boundedRun(Write write, int32_t capacity, size_t bound) {
  const size_t room = capacity > 0 ? std::min(static_cast<size_t>(capacity), bound) : 0;
  std::vector<char> buffer(static_cast<size_t>(std::max(capacity, 0)) + kGuard, kFill);
  write(buffer.data(), capacity);
  for (size_t i = room; i < buffer.size(); ++i) check(buffer[i] == kFill);
  return std::string(buffer.data(), room);
}

// A writer given less room writes the start of what it writes with more: the cut run's bytes
// agree with the whole run's up to some point and are untouched after it.
void checkCutOf(const std::string& cut, const std::string& whole) {
  size_t i = 0;
  while (i < cut.size() && cut[i] == whole[i]) ++i;
  for (; i < cut.size(); ++i) check(cut[i] == kFill);
}

// The whole run of a valid text: exactly the expected bytes, then untouched room.
void checkWholeRun(const std::string& whole, const std::string& expected) {
  check(whole.compare(0, expected.size(), expected) == 0);
  for (size_t i = expected.size(); i < whole.size(); ++i) check(whole[i] == kFill);
}

// Both bounded writers, whole and cut short, over a zero-terminated input whose room bound is
// given; expected is the whole conversion when the input is valid, null otherwise.
template <typename Write>
void checkBoundedWriter(Write write, size_t bound, const std::string* expected) {
  const int32_t all = static_cast<int32_t>(bound + kGuard);
  const std::string whole = boundedRun(write, all, bound);
  if (expected) checkWholeRun(whole, *expected);
  for (int32_t capacity : {-1, 0, 1, 5, static_cast<int32_t>(bound / 2 + 1)})
    checkCutOf(boundedRun(write, capacity, bound), whole);
}

// The UTF-8 of a UTF-16 text that fits in room bytes, whole characters only, as iconv stops.
std::string utf8Within(const std::wstring& text, size_t room) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1]) ? 2 : 1;
    const std::string piece = toUtf8(text.substr(i, n));
    if (out.size() + piece.size() > room) break;
    out += piece;
    i += n;
  }
  return out;
}

}  // namespace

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

  // A file name's bytes survive the path codec exactly. Valid UTF-8 in shortest form (what the
  // writer gives back unchanged) reads as the plain reader reads it, and only such text does.
  const std::wstring path = pathToWide(bytes);
  check(pathFromWide(path) == bytes);
  bool escapes = false;
  check(isPathForm(path, escapes));
  if (!escapes) check(path == decoded);
  if (!decoded.empty() && toUtf8(decoded) == bytes) check(!escapes);
  // Any wide text: where no element stands for a byte, the path writer is the plain writer.
  if (!holdsEscapedByte(wide)) check(upToFirstZeroByte(pathFromWide(wide)) == toUtf8(wide));

  // The bounded iconv writers, over the input up to its first zero byte or zero unit.
  const std::string text(bytes.c_str());
  const std::wstring textWide = pathToWide(text);
  bool textEscapes = false;
  isPathForm(textWide, textEscapes);
  const std::string textUnits = wideToUtf16(textWide);
  const std::string asUtf16 = textUnits.substr(0, textUnits.size() - 2);
  checkBoundedWriter([&](char* to, int32_t capacity) { utf8ToUtf16leBuffer(text.c_str(), to, capacity); },
                     2 * text.size(), textEscapes ? nullptr : &asUtf16);
  const std::string asUtf8 = utf8Within(prefix, prefix.size());
  checkBoundedWriter([&](char* to, int32_t capacity) { utf16leToUtf8Buffer(image.data(), to, capacity); },
                     prefix.size(), hasLoneSurrogate(prefix) ? nullptr : &asUtf8);
  return 0;
}
