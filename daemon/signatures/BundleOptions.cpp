/*
 * Finds a numeric option in the wide text lines of a bundle. Lines are taken in order, turned into
 * UTF-8, searched for the key, split at '=' and read by parseDecimal; the first that yields a
 * number ends the search. No state is kept between calls.
 */
#include "signatures/BundleOptions.h"

#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool BundleOptions::parseDecimal(const std::string& text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t firstDigit = i;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Past this bound the value can only fail; stop before the 64-bit sum could wrap.
    if (magnitude > int64_t{1} << 32) return false;
  }
  // Text after the digits is ignored, so "12abc" reads as 12, while a lone sign fails and leaves
  // value untouched.
  if (i == firstDigit) return false;
  // The sign is applied in 64 bits, so "-2147483648" fits while "2147483648" is refused.
  const int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
  value = static_cast<int32_t>(signedValue);
  return true;
}

int32_t BundleOptions::intValue(const std::vector<std::wstring>& lines, const std::string& key) {
  for (const std::wstring& wideLine : lines) {
    const std::string line = toUtf8(wideLine);
    if (line.find(key) == std::string::npos) continue;
    const std::vector<std::string> fields = splitString(line, '=');
    if (fields.size() != 2) continue;
    int32_t value = 0;
    if (!parseDecimal(fields[1], value)) {
      debugTrace("Option %s: bad number in line \"%s\", line ignored", key.c_str(), line.c_str());
      continue;
    }
    return value;
  }
  // A caller cannot tell a missing option from one set to 0.
  return 0;
}

int32_t BundleOptions::runLuaValue(const std::vector<std::wstring>& lines) { return intValue(lines, "RunLua"); }

int32_t BundleOptions::unhookValue(const std::vector<std::wstring>& lines) { return intValue(lines, "Unhook"); }
