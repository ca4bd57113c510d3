// Feeds arbitrary bytes to the web-address scanner and checks what it promises: addresses in
// buffer order, never overlapping, each starting with a known prefix, inside the buffer, and
// ending at white space or at the end of the buffer. Short inputs are also checked against the
// regular expression the scanner stands in for.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "cloud/WebAddressScanner.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  const auto spans = findWebAddressSpans(buffer);
  size_t previousEnd = 0;
  for (const auto& [offset, length] : spans) {
    check(offset >= previousEnd && length >= 6 && offset + length <= size);
    const std::string_view text = buffer.substr(offset, length);
    check(text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0 || text.rfind("ftp://", 0) == 0 ||
          text.rfind("www.", 0) == 0);
    check(offset + length == size || isWhiteSpace(buffer[offset + length]));
    previousEnd = offset + length;
  }
  // The library's matcher recurses per character: keep its inputs short.
  if (size <= 512) {
    static const std::regex expression("(https?://|ftp://|www\\.)[^\\s/$.?#].[^\\s]*", std::regex::ECMAScript);
    const std::string text(buffer);
    size_t index = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator();
         ++it, ++index) {
      check(index < spans.size());
      check(static_cast<size_t>(it->position(0)) == spans[index].first);
      check(static_cast<size_t>(it->length(0)) == spans[index].second);
    }
    check(index == spans.size());
  }
  return 0;
}
