/*
 * Checks the address scanner in two ways: against spans and texts written out by hand, and against
 * std::regex running the expression the scanner has to reproduce. Both sides report offset and
 * length pairs, so a comparison covers where a match starts and ends as well as how many there
 * are. Hand-picked buffers cover the edges of the expression, and generated ones look for
 * combinations nobody thought of. The largest buffers are checked against fixed answers alone,
 * because the library's matcher is not run on them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/WebAddressScanner.h"

namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

const char* const kExpression = "(https?://|ftp://|www\\.)[^\\s/$.?#].[^\\s]*";

// What the regular expression iterator finds, as the scanner reports it.
Spans regexSpans(const std::string& text) {
  // Static, so the expression is compiled once and not again for each of the thousands of
  // generated buffers.
  static const std::regex expression(kExpression, std::regex::ECMAScript);
  Spans spans;
  // Each step resumes where the last match ended, so spans never overlap. A default-constructed
  // iterator marks the end, and an empty text gives no spans.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it)
    spans.emplace_back(static_cast<size_t>(it->position(0)), static_cast<size_t>(it->length(0)));
  return spans;
}

std::vector<std::string> addresses(const std::string& buffer) {
  std::vector<std::string> found;
  appendWebAddresses(buffer, found);
  return found;
}

TEST(WebAddressScannerTest, FindsTheAddressesTheRulesName) {
  const struct Case {
    const char* name;
    std::string buffer;
    std::vector<std::string> expected;
  } cases[] = {
      {"two addresses in order", "get https://a.example/x and www.b.example", {"https://a.example/x", "www.b.example"}},
      {"plain and file transfer", "http://h.example\tftp://f.example/p", {"http://h.example", "ftp://f.example/p"}},
      {"each forbidden opening character", "https:///x http://$x ftp://.x www..x http://?x http://#x", {}},
      {"white space right after the prefix", "https:// x www.\tb", {}},
      // The character after the opening one may be a blank, but no line end.
      {"second character a blank", "www.a b c", {"www.a b"}},
      {"second character a line end", "www.a\nb https://c\rd", {}},
      {"too short at the end", "see www.a", {}},
      {"shortest at the end", "see www.ab", {"www.ab"}},
      {"upper case is not a prefix", "HTTPS://a.example WWW.b.example", {}},
      {"prefix inside a word", "xhttps://a.example", {"https://a.example"}},
      {"search resumes after a match", "www.www.a.example https://bc", {"www.www.a.example", "https://bc"}},
      {"a failed prefix lets a later one start inside it", "www.$www.ab", {"www.ab"}},
      {"nothing", "no address here", {}},
      {"empty", "", {}},
      {"bytes above 127 belong to the address", "https://\xc3\xa9t\xc3\xa9 x", {"https://\xc3\xa9t\xc3\xa9"}},
      {"a zero byte belongs to the address", std::string("https://a\0b c", 13), {std::string("https://a\0b", 11)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addresses(c.buffer), c.expected);
    EXPECT_EQ(findWebAddressSpans(c.buffer), regexSpans(c.buffer));
  }
}

TEST(WebAddressScannerTest, AppendsAfterWhatTheListHolds) {
  std::vector<std::string> list{"https://kept.example"};
  appendWebAddresses("x www.new.example y", list);
  EXPECT_EQ(list, (std::vector<std::string>{"https://kept.example", "www.new.example"}));
  appendWebAddresses("nothing", list);
  EXPECT_EQ(list.size(), 2u);
}

// Short buffers drawn from the characters that matter to the expression: every scanner answer
// equals the library's.
TEST(WebAddressScannerTest, AgreesWithTheRegularExpressionOnGeneratedBuffers) {
  const std::vector<std::string> pieces = {
      "http://", "https://", "ftp://",  "www.", "http", "https:/", "ww",
      "w",       "h",        "t",       "p",    "s",    ":",       "/",
      "$",       ".",        "?",       "#",    " ",    "\t",      "\n",
      "\r",      "\v",       "\f",      "a",    "Z",    "0",       std::string(1, '\0'),
      "\x80",    "\xff",     "HTTP://", "-"};
  // A fixed seed repeats the same sequence on each run, so a failing buffer can be reproduced.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<size_t> pieceCount(0, 12);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  int buffersWithAddresses = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string buffer;
    const size_t count = pieceCount(random);
    for (size_t i = 0; i < count; ++i) buffer += pieces[pick(random)];
    const Spans expected = regexSpans(buffer);
    ASSERT_EQ(findWebAddressSpans(buffer), expected) << "buffer: " << testing::PrintToString(buffer);
    if (!expected.empty()) ++buffersWithAddresses;
  }
  // The comparison means something only when many buffers hold addresses.
  EXPECT_GT(buffersWithAddresses, 1000);
}

// A buffer far beyond what a recursive matcher survives: one address of 64 MiB, then another.
TEST(WebAddressScannerTest, SixtyFourMebibyteBufferIsScannedWithoutCrash) {
  // The prefix is 8 bytes and the run 67108864, so the first span is 67108872 long. The blank
  // after it ends the match and lets the second address be found.
  std::string buffer = "https://";
  buffer.append(64u << 20, 'a');
  buffer += " www.tail.example";
  const Spans spans = findWebAddressSpans(buffer);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (std::pair<size_t, size_t>{0, 8 + (64u << 20)}));
  EXPECT_EQ(buffer.substr(spans[1].first, spans[1].second), "www.tail.example");

  // And one without any match, which the library would walk position by position.
  std::string blanks(64u << 20, ' ');
  EXPECT_TRUE(findWebAddressSpans(blanks).empty());
}

}  // namespace
