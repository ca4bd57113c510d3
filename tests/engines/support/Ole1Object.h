#pragma once

// Builds OLE1 embedded objects as the hexadecimal text of an RTF objdata group, and RTF
// documents around them. Header-only, so the benchmarks and fuzz seeds can use it too.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ole1 {

inline std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string le32Hex(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return hexOf(bytes);
}

// What one object holds; the two lengths default to the true ones.
struct Object {
  std::string className;
  std::string nativeData;
  std::optional<uint32_t> nameLength;  // counts the terminating zero byte
  std::optional<uint32_t> nativeSize;
};

// Version, format (embedded), class name with its length, empty topic and item names, native
// size and native data.
inline std::string objectHex(const Object& object) {
  std::string hex = le32Hex(0x00000501) + le32Hex(2);
  hex += le32Hex(object.nameLength.value_or(static_cast<uint32_t>(object.className.size() + 1)));
  if (!object.nameLength || *object.nameLength > 0) hex += hexOf(object.className + std::string(1, '\0'));
  hex += le32Hex(0) + le32Hex(0);
  hex += le32Hex(object.nativeSize.value_or(static_cast<uint32_t>(object.nativeData.size())));
  hex += hexOf(object.nativeData);
  return hex;
}

// The hex text in lines of width digits, as word processors write it.
inline std::string wrapped(const std::string& hex, size_t width = 64) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += width) out += "\n" + hex.substr(i, width);
  return out + "\n";
}

// A document with one objdata group per given group text (taken as it is, white space and all).
inline std::string document(const std::vector<std::string>& groups) {
  std::string rtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\\pard Some text.\\par\n";
  for (const std::string& group : groups) {
    rtf += "{\\object\\objemb\\objw100\\objh100{\\*\\objclass Package}{\\*\\objdata" + group + "}}\\par\n";
  }
  return rtf + "}";
}

}  // namespace ole1
