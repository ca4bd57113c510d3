/*
 * Checks the feature row that PdfFeatureExtractor builds from small PDF bodies written inline. A
 * body passes through parsed(), which frames and parses it, then through extract(), which adds a
 * fixed size and an optional name list. The tests compare whole rows for the 15 fixed columns,
 * then the extra column and header entry that each listed name adds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "heuristics/PdfFeatureExtractor.h"
#include "parsers/PdfParser.h"

namespace {

using Row = std::vector<std::int64_t>;

std::vector<ModelName> namesOf(const std::vector<std::string>& list) {
  std::vector<ModelName> out(list.size());
  // strncpy writes no terminator when a name has 59 or more characters, so the end of such a name
  // depends on what the new element already holds.
  for (std::size_t i = 0; i < list.size(); ++i) std::strncpy(out[i].data(), list[i].c_str(), 59);
  return out;
}

// The document's objects as the parser reads them.
PdfDocument parsed(const std::string& body) {
  // The frame has no cross-reference table or trailer, so the parser has to find the objects from
  // the body alone.
  const std::string text = "%PDF-1.4\n" + body + "\n%%EOF\n";
  PdfParser parser;
  PdfDocument document;
  parser.parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), document);
  return document;
}

// Column 0 is the constant 1000 passed here, whatever the body's length. A null header sends the
// header text to a local string.
Row extract(const std::string& body, const std::vector<std::string>& names = {}, std::string* header = nullptr) {
  std::string ignored;
  const auto list = namesOf(names);
  return PdfFeatureExtractor::extract(parsed(body), 1000, header ? *header : ignored, list.data(),
                                      static_cast<std::int32_t>(list.size()));
}

// nested(2) gives "<< /K0 << /K1 1 >> >>": one key per level, with the number innermost.
std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<< /K" + std::to_string(i) + " ";
  text += "1";
  for (int i = 0; i < levels; ++i) text += " >>";
  return text;
}

}  // namespace

// Columns: 0 size, 1 objects, 2 streams, 3 numbers, 4 slashes, 5-9 leaf depths and the cut-off,
// 10-14 filter-chain lengths.
TEST(PdfFeatureExtractorTest, ColumnsOfHandBuiltDocuments) {
  // Slashes count names used as values as well as keys: the two filter objects give 3 + 4 = 7. In
  // the twelve-level case only 10 of the 12 keys are counted, because the cut-off comes first.
  struct Case {
    const char* what;
    std::string body;
    Row expected;
  } cases[] = {
      {"no objects", "", {1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"plain values are one leaf at depth 1",
       "1 0 obj << /Type /Catalog /Pages 2 0 R /N 5 /S (x) >> endobj",
       {1000, 1, 0, 0, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"an array inside a dictionary is the only leaf",
       "1 0 obj << /A << /B [1 2] >> >> endobj",
       {1000, 1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"twelve nested dictionaries are cut at depth 11",
       "1 0 obj " + nested(12) + " endobj",
       {1000, 1, 0, 0, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"a number object and an empty dictionary",
       "1 0 obj 42 endobj 2 0 obj << >> endobj",
       {1000, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"filter chains of one and two",
       "1 0 obj\n<< /Length 1 /Filter /FlateDecode >>\nstream\nx\nendstream\nendobj\n"
       "2 0 obj\n<< /Length 1 /Filter [/ASCIIHexDecode /FlateDecode] >>\nstream\nx\nendstream\nendobj",
       {1000, 2, 2, 0, 7, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract(c.body), c.expected) << c.what;
}

TEST(PdfFeatureExtractorTest, NameColumnsAndHeader) {
  // The preset text shows that the header is replaced: appending would add its 11 characters to
  // the 211.
  std::string header = "old content";
  const Row none = extract("", {}, &header);
  EXPECT_EQ(none.size(), 15u);
  EXPECT_EQ(header.size(), 211u);
  EXPECT_EQ(std::count(header.begin(), header.end(), '|'), 15);

  const std::string body = "1 0 obj << /JS (app.alert) /OpenAction 2 0 R /AA << /JS /JS >> >> endobj";
  // /JS is listed twice to show which duplicate gets the count. R matches the reference in "2 0
  // R", while app.alert stays 0 because it occurs only inside a string.
  const Row row = extract(body, {"/JS", "/OpenAction", "/JS", "R", "app.alert"}, &header);
  // Fatal on mismatch, since the checks below index into the row.
  ASSERT_EQ(row.size(), 20u);
  // /JS is met three times (two keys, one name value); its first column stays 0.
  EXPECT_EQ((Row{row.begin() + 15, row.end()}), (Row{0, 1, 3, 1, 0}));
  EXPECT_EQ(row[4], 5);  // /JS, /OpenAction, /AA, /JS, /JS
  EXPECT_EQ(header.substr(211), "|/JS|/OpenAction|/JS|R|app.alert");
}
