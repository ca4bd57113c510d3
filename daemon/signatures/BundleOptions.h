#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Integer options of the bundle's option lines ("key=value", wide text). Stateless: every
// operation is static, and an instance may be made wherever a caller wants one.
class BundleOptions {
 public:
  // Value of the first line that holds the key anywhere (case-sensitive, also inside a longer
  // word) and splits at '=' into exactly two fields; 0 when no line qualifies. The value is
  // read as a decimal integer (leading white space and one sign, stopping at the first
  // non-digit). A line whose value has no digits or lies outside the signed 32-bit range is
  // skipped with a trace line: an option text from a bundle never ends the caller.
  static int32_t intValue(const std::vector<std::wstring>& lines, const std::string& key);
  static int32_t runLuaValue(const std::vector<std::wstring>& lines);
  static int32_t unhookValue(const std::vector<std::wstring>& lines);

  // The decimal reading of intValue, without throwing: false when no digit can be read or the
  // value does not fit in 32 bits.
  static bool parseDecimal(const std::string& text, int32_t& value);
};
