#include "units/EmbeddedObjectClasses.h"

#include <algorithm>
#include <string>

const std::regex equationObjectClasses("0(2ce|3ce|017)020000000000c000000000000046",
                                       std::regex::ECMAScript | std::regex::icase);
const std::regex macroEnabledObjectClasses(
    "(3(2|3)0802000000000000c000000000000046)|(6b6ba0183f2f2b4ea61152be631b2d22)",
    std::regex::ECMAScript | std::regex::icase);

namespace {

// The tail that every identifier of both tables but one ends with, and that one.
constexpr std::string_view kCommonTail = "c000000000000046";
constexpr std::string_view kMacroDocumentClass = "6b6ba0183f2f2b4ea61152be631b2d22";

// The text with its ASCII capitals lowered: the expressions ignore case, so must the prefilter.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool search(std::string_view text, const std::regex& pattern) {
  return std::regex_search(text.begin(), text.end(), pattern);
}

}  // namespace

bool containsEquationClass(std::string_view text) {
  if (lowered(text).find(kCommonTail) == std::string::npos) return false;
  return search(text, equationObjectClasses);
}

bool containsMacroEnabledClass(std::string_view text) {
  const std::string low = lowered(text);
  if (low.find(kCommonTail) == std::string::npos && low.find(kMacroDocumentClass) == std::string::npos) return false;
  return search(text, macroEnabledObjectClasses);
}
