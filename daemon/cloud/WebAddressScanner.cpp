#include "cloud/WebAddressScanner.h"

namespace {

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool startsWith(std::string_view text, size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

// Length of the address prefix at the position, 0 when there is none. The four prefixes
// differ before any of them ends, so at most one applies.
size_t prefixLength(std::string_view text, size_t at) {
  switch (text[at]) {
    case 'h':
      if (startsWith(text, at, "https://")) return 8;
      return startsWith(text, at, "http://") ? 7 : 0;
    case 'f':
      return startsWith(text, at, "ftp://") ? 6 : 0;
    case 'w':
      return startsWith(text, at, "www.") ? 4 : 0;
    default:
      return 0;
  }
}

bool mayOpenAddress(char c) { return !isWhiteSpace(c) && c != '/' && c != '$' && c != '.' && c != '?' && c != '#'; }

}  // namespace

std::vector<std::pair<size_t, size_t>> findWebAddressSpans(std::string_view buffer) {
  std::vector<std::pair<size_t, size_t>> spans;
  const size_t size = buffer.size();
  size_t at = 0;
  while (at < size) {
    const size_t prefix = prefixLength(buffer, at);
    const size_t first = at + prefix;
    // The prefix, one opening character and one more that is not a line end.
    if (prefix == 0 || size - first < 2 || !mayOpenAddress(buffer[first]) || buffer[first + 1] == '\n' ||
        buffer[first + 1] == '\r') {
      ++at;
      continue;
    }
    size_t end = first + 2;
    while (end < size && !isWhiteSpace(buffer[end])) ++end;
    spans.emplace_back(at, end - at);
    at = end;
  }
  return spans;
}

void appendWebAddresses(std::string_view buffer, std::vector<std::string>& addresses) {
  for (const auto& [offset, length] : findWebAddressSpans(buffer))
    addresses.emplace_back(buffer.substr(offset, length));
}
