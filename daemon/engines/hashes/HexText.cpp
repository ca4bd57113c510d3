/*
 * Decodes hex text and changes letter case by plain character-range comparisons, so results do not
 * depend on the locale.
 */
#include "engines/hashes/HexText.h"

namespace {

std::uint8_t nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return 0;
}

}  // namespace

bool hexPairsToBytes(std::string_view text, std::size_t n, std::uint8_t* out) {
  // Halving the length, unlike doubling n, cannot overflow; an odd last character is ignored, so
  // "4F1" yields at most one byte, 0x4F.
  if (n > text.size() / 2) return false;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return true;
}

std::string toUpperCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string toLowerCopy(std::string_view text) {
  std::string out(text);
  // Edits the copy in place, so the length stays the same.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
