#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes n pairs of hex digits (either case) into n bytes; a character that is not a hex digit
// counts as 0 in its nibble. False, with nothing written, when the text holds fewer than 2n
// characters.
bool hexPairsToBytes(std::string_view text, std::size_t n, std::uint8_t* out);

// Copies with only the ASCII letters changed; every other byte passes unchanged.
std::string toUpperCopy(std::string_view text);
std::string toLowerCopy(std::string_view text);
