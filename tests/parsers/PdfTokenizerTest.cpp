#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/PdfParser.h"

namespace {

// Every token of a buffer up to and including the first end of data, as "KIND:text" or
// "KIND=value" for numbers.
std::vector<std::string> lexAll(const std::string& bytes, std::vector<PdfToken>* tokens = nullptr) {
  // Without a header the header search takes every byte, so the inputs here carry one.
  PdfParser parser;
  parser.beginTokens(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000; ++guard) {
    const PdfToken t = parser.lexToken();
    if (tokens) tokens->push_back(t);
    std::string shown = t.kindName();
    if (t.kind == PdfTokenKind::Number) {
      char value[32];
      std::snprintf(value, sizeof value, "=%g", t.value);
      shown += value;
    } else if (!t.text.empty()) {
      shown += ":" + t.text;
    }
    out.push_back(shown);
    if (t.kind == PdfTokenKind::Eof) break;
  }
  return out;
}

using Tokens = std::vector<std::string>;

const std::string kHeader = "%PDF-1.4\n";
// A body between a header and a final "%%EOF" line, so that no token touches either end.
std::string framed(const std::string& body) { return kHeader + body + "\n%%EOF"; }

TEST(PdfTokenizer, LexesEveryKindOfToken) {
  const std::string B = "\\";
  const struct {
    std::string input;
    Tokens expected;
  } cases[] = {
      {framed("(a" + B + "nb)"), {"TOKEN_STRING:(a\nb)", "TOKEN_EOF"}},
      {framed("(a(b)c)"), {"TOKEN_STRING:(a(b)c)", "TOKEN_EOF"}},
      {framed("(" + B + "101" + B + "10z)"), {"TOKEN_STRING:(A\bz)", "TOKEN_EOF"}},
      {framed("(x" + B + "\ny)"), {"TOKEN_STRING:(xy)", "TOKEN_EOF"}},
      {framed("(" + B + "q)"), {"TOKEN_STRING:(q)", "TOKEN_EOF"}},
      {framed("(a" + B + "(b)"), {"TOKEN_STRING:(a(b)", "TOKEN_EOF"}},
      {framed("<41 42 3>"), {"TOKEN_HEXSTRING:<AB0>", "TOKEN_EOF"}},
      {framed("<4G>"), {"TOKEN_ERROR", "TOKEN_UNKNOWN", "TOKEN_EOF"}},
      {framed("/A#42C"), {"TOKEN_NAME:/ABC", "TOKEN_EOF"}},
      {framed("/A/B"), {"TOKEN_NAME:/A", "TOKEN_NAME:/B", "TOKEN_EOF"}},
      {framed("12.5 -3"), {"TOKEN_NUMBER=12.5", "TOKEN_NUMBER=-3", "TOKEN_EOF"}},
      {framed(".5"), {"TOKEN_UNKNOWN", "TOKEN_NUMBER=5", "TOKEN_EOF"}},
      {framed("7.]"), {"TOKEN_NUMBER=7", "TOKEN_EOF"}},
      {framed("<< >> [ ]"), {"TOKEN_<<:<<", "TOKEN_>>:>>", "TOKEN_[:[", "TOKEN_]:]", "TOKEN_EOF"}},
      {framed("true false null n f R obj endobj"),
       {"TOKEN_TRUE:true", "TOKEN_FALSE:false", "TOKEN_NULL:null", "TOKEN_N:n", "TOKEN_F:f", "TOKEN_R:R",
        "TOKEN_OBJ:obj", "TOKEN_ENDOBJ:endobj", "TOKEN_EOF"}},
      {framed("xref startxref 1 trailer"),
       {"TOKEN_XREF:xref", "TOKEN_STARTXREF:startxref", "TOKEN_NUMBER=1", "TOKEN_TRAILER:trailer", "TOKEN_EOF"}},
      {framed("1 %c\r\n2"), {"TOKEN_NUMBER=1", "TOKEN_NUMBER=2", "TOKEN_EOF"}},
      // At the very ends of the buffer.
      {"%PDF-1.7\n1 0 obj", {"TOKEN_NUMBER=1", "TOKEN_NUMBER=0", "TOKEN_UNKNOWN", "TOKEN_EOF"}},
      {kHeader + "(abc)", {"TOKEN_EOF"}},  // the closing ")" is the last byte
      {kHeader + "/A", {"TOKEN_NAME:/A", "TOKEN_EOF"}},
      {kHeader + "1 trailer", {"TOKEN_NUMBER=1", "TOKEN_UNKNOWN", "TOKEN_EOF"}},
      {kHeader + "1  ", {"TOKEN_NUMBER=1", "TOKEN_UNKNOWN", "TOKEN_EOF"}},  // two trailing blanks
      {kHeader + "1 ", {"TOKEN_NUMBER=1", "TOKEN_EOF"}},
      {"no header at all 1 2 3", {"TOKEN_EOF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lexAll(c.input), c.expected) << c.input;
}

TEST(PdfTokenizer, HeaderSearchSkipsLeadingBytesUpToTheFirstFF) {
  EXPECT_EQ(lexAll(std::string(100, 'x') + "%PDF-1.4\n5 "), (Tokens{"TOKEN_NUMBER=5", "TOKEN_EOF"}));
  // The first 0xFF byte comes before the header: tokens start right after it.
  EXPECT_EQ(lexAll("ab\xFF"
                   "7 %PDF-1.4\n5 "),
            (Tokens{"TOKEN_NUMBER=7", "TOKEN_NUMBER=5", "TOKEN_EOF"}));
}

TEST(PdfTokenizer, StreamDataIsOneLocatedToken) {
  const struct {
    std::string input;
    int64_t position;
    int64_t length;
  } cases[] = {
      {"stream\r\nABCDE\nendstream\nendobj\n", 8, 5},
      {"stream\r\nABCDE\r\nendstream\r\nendobj\r\n", 8, 5},
      // "endstream" inside the data without an end of line before it, or with another byte
      // after it, is data, that byte included.
      {"stream\nABendstream\nCD\nendstream\nendobj\n", 7, 14},
      {"stream\nAB\nendstreamX\nendstream\nendobj\n", 7, 13},
      // A keyword followed directly by data loses the first data byte.
      {"stream1ABC\nendstream\nendobj\n", 7, 3},
  };
  for (const auto& c : cases) {
    std::vector<PdfToken> tokens;
    const Tokens kinds = lexAll(kHeader + c.input + "%%EOF", &tokens);
    ASSERT_GE(tokens.size(), 4u) << c.input;
    EXPECT_EQ(kinds[0], "TOKEN_STREAM:stream");
    EXPECT_EQ(tokens[1].kind, PdfTokenKind::StreamChars) << c.input;
    EXPECT_EQ(tokens[1].position, c.position + static_cast<int64_t>(kHeader.size())) << c.input;
    EXPECT_EQ(tokens[1].length, c.length) << c.input;
    EXPECT_EQ(kinds[2], "TOKEN_ENDSTREAM:endstream") << c.input;
    EXPECT_EQ(kinds[3], "TOKEN_ENDOBJ:endobj") << c.input;
  }
  // No accepted terminator before the end of the buffer.
  EXPECT_EQ(lexAll(kHeader + "stream\nABCDEFGHIJKLMNOP")[1], "TOKEN_ERROR");
}

TEST(PdfTokenizer, HostileBytesNeverReadPastTheBuffer) {
  // Octal escapes and names cut by the end, and a stream without data: every one ends in an end
  // of data token without reading outside the bytes given (the sanitizers watch the reads).
  for (const std::string input : {"(\\1", "(\\12", "/A#4", "/A#", "stream", "stream\n", "(", "<", "<<", "-", "1.", "%",
                                  "\xFF", "endstream", "stream\nendstream\n"}) {
    const std::string copy = kHeader + input;
    const Tokens kinds = lexAll(copy);
    EXPECT_EQ(kinds.back(), "TOKEN_EOF") << input;
  }
}

}  // namespace
