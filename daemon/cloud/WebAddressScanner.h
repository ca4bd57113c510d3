#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Web addresses in a scanned script buffer. An address starts with "http://", "https://",
// "ftp://" or "www." (letter case as written), followed by one character that is neither white
// space nor one of "/$.?#", one more character that is not a line end ('\n', '\r'), and then
// everything up to the next white space (' ', '\t', '\n', '\v', '\f', '\r'). The search runs left
// to right and each search starts where the previous address ended.
//
// Buffers come from any script a process runs, of any length: the scanner takes constant
// stack and one pass over the buffer.

// (offset, length) of each address, in buffer order.
std::vector<std::pair<size_t, size_t>> findWebAddressSpans(std::string_view buffer);

// Appends the text of each address to the list, after what it holds.
void appendWebAddresses(std::string_view buffer, std::vector<std::string>& addresses);
