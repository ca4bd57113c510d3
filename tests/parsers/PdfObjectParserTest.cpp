/*
 * Runs PdfParser on short hand-written PDF bodies and checks the PdfDocument it fills. The parsed
 * helper puts a header before each body and returns the document, whose objects, nested values and
 * script references the tests then read by index. Several tests pin down failure: a malformed or
 * too deeply nested object is kept but ends the walk, while an error among the first tokens makes
 * parse return false. The last test parses nothing and drives findNextStream over objects built by
 * hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "parsers/PdfParser.h"

namespace {

PdfDocument parsed(const std::string& body, bool* result = nullptr) {
  static std::string keep;  // the parse borrows the bytes; tests read offsets into them
  // Each call replaces the bytes, so offsets in a document from an earlier call no longer match
  // them. The header adds 9 bytes, which dataOffset counts.
  keep = "%PDF-1.4\n" + body;
  PdfParser parser;
  PdfDocument document;
  const bool ok = parser.parse(reinterpret_cast<const uint8_t*>(keep.data()), keep.size(), document);
  if (result) *result = ok;
  return document;
}

int number(const PdfToken& token) { return pdfIntegerOf(token.value); }

TEST(PdfObjectParser, DictionaryWithNameAndReference) {
  const PdfDocument d = parsed("1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n");
  ASSERT_EQ(d.objects.size(), 1u);
  const PdfObject& o = d.objects[0];
  EXPECT_EQ(o.type, "dictionary");
  ASSERT_EQ(o.headerTokens.size(), 3u);
  EXPECT_EQ(number(o.headerTokens[0]), 1);
  ASSERT_EQ(o.entries.size(), 2u);
  EXPECT_EQ(o.entries[0].key, "/Type");
  // In these tests kind 1 is a single token such as a name or number, 2 a reference, 3 an array
  // and 4 a dictionary. The kind tells which member of the value holds the content.
  EXPECT_EQ(o.entries[0].value.kind, 1);
  EXPECT_EQ(o.entries[0].value.token.text, "/Catalog");
  EXPECT_EQ(o.entries[1].key, "/Pages");
  EXPECT_EQ(o.entries[1].value.kind, 2);
  ASSERT_EQ(o.entries[1].value.referenceTokens.size(), 3u);
  EXPECT_EQ(number(o.entries[1].value.referenceTokens[0]), 2);
  EXPECT_EQ(o.entries[1].value.referenceTokens[2].kind, PdfTokenKind::R);
}

TEST(PdfObjectParser, StreamsWithFiltersAndParameters) {
  const PdfDocument d = parsed(
      "4 0 obj << /Length 5 /Filter /FlateDecode >> stream\r\nABCDE\nendstream\nendobj\n"
      "5 0 obj << /Filter [/ASCII85Decode /FlateDecode] /DecodeParms [null << /Predictor 12 /Columns 5 >>] >>"
      " stream\nXY\nendstream\nendobj\n");
  ASSERT_EQ(d.objects.size(), 2u);
  const PdfObject& a = d.objects[0];
  EXPECT_EQ(a.type, "stream");
  EXPECT_EQ(a.dataLength, 5u);
  // Data start after the whole CRLF: 9 header bytes plus 53 up to and including the line end give
  // 62.
  EXPECT_EQ(a.dataOffset, std::string("%PDF-1.4\n4 0 obj << /Length 5 /Filter /FlateDecode >> stream\r\n").size());
  ASSERT_EQ(a.filters.size(), 1u);
  EXPECT_EQ(a.filters[0].text, "/FlateDecode");

  const PdfObject& b = d.objects[1];
  ASSERT_EQ(b.filters.size(), 2u);
  EXPECT_EQ(b.filters[0].text, "/ASCII85Decode");
  EXPECT_EQ(b.filters[1].text, "/FlateDecode");
  // Parameters pair with filters by index, so the null keeps its slot as a single pair led by a
  // Null token. Dropping it would hand the predictor settings to the ASCII85 filter.
  ASSERT_EQ(b.decodeParms.size(), 2u);
  ASSERT_EQ(b.decodeParms[0].size(), 1u);
  EXPECT_EQ(b.decodeParms[0][0].first.kind, PdfTokenKind::Null);
  ASSERT_EQ(b.decodeParms[1].size(), 2u);
  EXPECT_EQ(b.decodeParms[1][0].first.text, "/Predictor");
  EXPECT_EQ(number(b.decodeParms[1][0].second), 12);
  EXPECT_EQ(b.decodeParms[1][1].first.text, "/Columns");
  EXPECT_EQ(number(b.decodeParms[1][1].second), 5);
  // This object has no /Length, so the 2 comes from finding "endstream"; the line end before that
  // keyword is not counted.
  EXPECT_EQ(b.dataLength, 2u);
}

TEST(PdfObjectParser, ScriptReferencesOncePerObject) {
  const PdfDocument d = parsed(
      "6 0 obj << /S /JavaScript /JS 7 0 R /Next << /JS 7 0 R >> >> endobj\n"
      "8 0 obj << /JS (app.alert(1)) >> endobj\n"
      "9 0 obj << /VBS 10 0 R >> endobj\n"
      // An inline script in a trailer names no object: it is dropped.
      "xref\n0 1\n0000000000 65535 f \ntrailer << /JS (inline) >>\nstartxref 1\n%%EOF\n");
  // Object 6 names 7 0 R twice, once in a nested dictionary, but adds one reference; objects 8 and
  // 9 add one each.
  ASSERT_EQ(d.scriptRefs.size(), 3u);
  EXPECT_EQ(d.scriptRefs[0].language, "javascript");
  EXPECT_EQ(number(d.scriptRefs[0].tokens[0]), 7);
  // The source says "7 0 R", but the stored tokens end in "obj", the form of the target's own
  // header.
  EXPECT_EQ(d.scriptRefs[0].tokens[2].text, "obj");
  // An inline script has no target to point at, so the reference names the object that contains
  // it.
  EXPECT_EQ(number(d.scriptRefs[1].tokens[0]), 8);
  EXPECT_EQ(d.scriptRefs[2].language, "vbscript");
  EXPECT_EQ(number(d.scriptRefs[2].tokens[0]), 10);
  ASSERT_GE(d.objects.size(), 2u);
  // Object 8 is written as a dictionary yet reports "string", so the type alone does not tell how
  // an object was written.
  EXPECT_EQ(d.objects[1].type, "string");
}

TEST(PdfObjectParser, ArraysNestingAndTrailers) {
  const PdfDocument d = parsed(
      "9 0 obj [1 null 2] endobj\n"
      "10 0 obj << /A << /B 1 /C [2 3] >> >> endobj\n"
      "11 0 obj 42\n"  // no endobj: the next object follows
      "12 0 obj (text) endobj\n"
      "xref\n0 1\n0000000000 65535 f \ntrailer << /Size 13 /Root 1 0 R >>\nstartxref 1234\n%%EOF\n");
  // Four numbered objects and the trailer, which is stored as an object too.
  ASSERT_EQ(d.objects.size(), 5u);
  const PdfObject& array = d.objects[0];
  EXPECT_EQ(array.type, "array");
  ASSERT_EQ(array.items.size(), 3u);
  EXPECT_EQ(number(array.items[0].token), 1);
  EXPECT_EQ(array.items[1].token.kind, PdfTokenKind::Null);
  EXPECT_EQ(number(array.items[2].token), 2);

  const PdfObject& nested = d.objects[1];
  ASSERT_EQ(nested.entries.size(), 1u);
  const PdfValue& a = nested.entries[0].value;
  EXPECT_EQ(a.kind, 4);
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[0].key, "/B");
  EXPECT_EQ(a.entries[0].value.kind, 1);
  EXPECT_EQ(a.entries[1].key, "/C");
  EXPECT_EQ(a.entries[1].value.kind, 3);
  EXPECT_EQ(a.entries[1].value.items.size(), 2u);

  EXPECT_EQ(d.objects[2].type, "number");
  EXPECT_EQ(d.objects[3].type, "string");
  ASSERT_EQ(d.objects[3].strings.size(), 1u);
  // The stored string has lost the parentheses that the token text carries.
  EXPECT_EQ(d.objects[3].strings[0].first, "text");

  const PdfObject& trailer = d.objects[4];
  // A trailer has no "n g obj" header, so code must check the size before it reads
  // headerTokens[0].
  EXPECT_TRUE(trailer.headerTokens.empty());
  ASSERT_EQ(trailer.entries.size(), 2u);
  EXPECT_EQ(trailer.entries[0].key, "/Size");
}

TEST(PdfObjectParser, MalformedObjectEndsTheWalk) {
  const PdfDocument d = parsed(
      "1 0 obj 5 endobj\n"
      "2 0 obj << 7 /B >> endobj\n"  // a key that is not a name
      "3 0 obj 6 endobj\n"
      "xref\n0 1\n0000000000 65535 f \ntrailer << /Size 4 >>\nstartxref 1\n%%EOF\n");
  // Object 2 fails at the key 7 but stays in the list with its header; object 3 and the trailer
  // are never reached.
  ASSERT_EQ(d.objects.size(), 2u);
  EXPECT_EQ(d.objects[0].type, "number");
  EXPECT_EQ(number(d.objects[1].headerTokens[0]), 2);
}

TEST(PdfObjectParser, ParseResultsAtTheEdges) {
  bool ok = false;
  PdfParser parser;
  PdfDocument empty;
  EXPECT_TRUE(parser.parse(nullptr, 0, empty));
  EXPECT_TRUE(empty.objects.empty());

  // An error among the first three tokens leaves the document untouched.
  PdfDocument kept;
  // One placeholder object shows whether a parse left the document alone or replaced its contents.
  kept.objects.resize(1);
  const std::string bad = "%PDF-1.4\n<4G>";
  EXPECT_FALSE(parser.parse(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), kept));
  EXPECT_EQ(kept.objects.size(), 1u);
  const std::string headerless = "<4G>";
  // Without a header the search for one uses up all the bytes, so the bad hex string is never
  // lexed. The parse succeeds with no objects and clears the placeholder.
  EXPECT_TRUE(parser.parse(reinterpret_cast<const uint8_t*>(headerless.data()), headerless.size(), kept));
  EXPECT_TRUE(kept.objects.empty());

  parsed("1 0 obj 5 endobj\n", &ok);
  EXPECT_TRUE(ok);
}

TEST(PdfObjectParser, DeepNestingMakesTheObjectMalformed) {
  const struct {
    std::string open;
    std::string close;
  } shapes[] = {{"[", "]"}, {"<< /A ", ">>"}};
  for (const auto& shape : shapes) {
    std::string shallow = "1 0 obj ";
    for (int i = 0; i < 200; ++i) shallow += shape.open;
    // In the dictionary shape the innermost /A has no value before its ">>", and the object is
    // still accepted.
    for (int i = 0; i < 200; ++i) shallow += shape.close;
    shallow += " endobj\n2 0 obj 7 endobj\n";
    // Object 2 can only appear if object 1 was well formed, because a malformed object ends the
    // walk.
    EXPECT_EQ(parsed(shallow).objects.size(), 2u) << shape.open;

    // A million levels: the object fails at the limit instead of taking the stack.
    std::string deep = "1 0 obj 5 endobj\n2 0 obj ";
    for (int i = 0; i < 1000000; ++i) deep += shape.open;
    const PdfDocument d = parsed(deep);
    ASSERT_EQ(d.objects.size(), 2u) << shape.open;
    EXPECT_EQ(d.objects[0].type, "number");
  }
}

TEST(PdfObjectParser, FindNextStreamWalksTheTypes) {
  std::vector<PdfObject> objects(4);
  objects[0].type = "dictionary";
  objects[1].type = "stream";
  objects[2].type = "number";
  objects[3].type = "stream";
  const struct {
    size_t from;
    bool found;
    size_t at;
  } cases[] = {{0, true, 1}, {2, true, 3}, {4, false, 4}, {9, false, 9}};
  for (const auto& c : cases) {
    size_t index = c.from;
    EXPECT_EQ(PdfParser::findNextStream(objects, index), c.found) << c.from;
    // A failed search leaves the index as it was, even past the end: 9 stays 9 with four objects.
    EXPECT_EQ(index, c.at) << c.from;
  }
}

}  // namespace
