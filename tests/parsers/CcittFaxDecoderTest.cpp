/*
 * Runs CCITT fax decoding on small hand-written bit strings and compares the packed rows that come
 * out. The table of cases goes through PdfStreamDecoders with the filter name and a parameter
 * list, so it covers the parameter checks as well as the codes. The other two tests drive
 * CcittFaxDecoder directly, in the order parameters, optional output limit, allocateImage, decode,
 * because they need its row count and its limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "parsers/CcittFaxDecoder.h"
#include "parsers/PdfStreamDecoders.h"
#include "parsers/support/PdfFixtures.h"

namespace {

// Bits written as text ("0011 0101", spaces ignored), padded with zeros to whole bytes.
std::string bits(const std::string& text) {
  std::string out;
  int n = 0;
  uint8_t acc = 0;
  for (const char c : text) {
    if (c != '0' && c != '1') continue;
    acc = static_cast<uint8_t>((acc << 1) | (c == '1'));
    if (++n == 8) {
      out += static_cast<char>(acc);
      n = 0;
      acc = 0;
    }
  }
  // A last partial byte is moved up to the high end, since codes are read from the top bit down:
  // "10011" leaves n at 5 and acc at 0x13, and the shift by 3 gives 0x98.
  if (n) out += static_cast<char>(acc << (8 - n));
  return out;
}

struct Result {
  bool ok;
  std::string output;
};

Result fax(const std::string& data, const std::vector<std::pair<std::string, float>>& parameters) {
  // The filler text shows whether a refused call wrote to its output: refused cases expect it back
  // unchanged, while an accepted call without rows must replace it with an empty string.
  std::string output = "untouched";
  const bool ok = PdfStreamDecoders::decodeWithParameters("CCITTFaxDecode", data, output, pdfParameters(parameters));
  return {ok, output};
}

// A coded row opens with a white run, so one that starts black needs this zero-length white code
// first.
constexpr const char* kWhite0 = "00110101";
constexpr const char* kWhite8 = "10011";
constexpr const char* kBlack8 = "000101";
constexpr const char* kBlack16 = "0000010111";
constexpr const char* kEol = "000000000001";

TEST(CcittFaxDecoder, DecodesOneDimensionalRows) {
  const std::string w0 = kWhite0;
  // Eight columns pack into one byte, first pixel in the top bit, so 00111000 is 0x38. Without
  // /BlackIs1 a black pixel is a 0 bit, and the zero byte is built with a count because a literal
  // would end at it. The "too large" case asks for 1728 / 8 * 500000 = 108,000,000 bytes, above
  // the 104,857,600 that the next test gets accepted.
  const struct {
    const char* what;
    std::string data;
    std::vector<std::pair<std::string, float>> parameters;
    bool ok;
    std::string expected;
  } cases[] = {
      {"no parameters: no rows", bits("1010"), {}, true, ""},
      {"white row only", bits(kWhite8), {{"/Columns", 8}, {"/Rows", 1}}, true, ""},
      {"black row, painted", bits(w0 + kBlack8), {{"/Columns", 8}, {"/Rows", 1}, {"/BlackIs1", 1}}, true, "\xFF"},
      {"black row, inverted", bits(w0 + kBlack8), {{"/Columns", 8}, {"/Rows", 1}}, true, std::string(1, '\0')},
      {"zero is not black-is-1",
       bits(w0 + kBlack8),
       {{"/Columns", 8}, {"/Rows", 1}, {"/BlackIs1", 0}},
       true,
       std::string(1, '\0')},
      {"black run into the next row",
       bits(w0 + kBlack16),
       {{"/Columns", 8}, {"/Rows", 2}, {"/BlackIs1", 1}},
       true,
       "\xFF\xFF"},
      {"end of line before the row",
       bits(std::string(kEol) + w0 + kBlack8),
       {{"/Columns", 8}, {"/Rows", 1}, {"/BlackIs1", 1}},
       true,
       "\xFF"},
      {"fill before end of line",
       bits(std::string("0000") + kEol + w0 + kBlack8),
       {{"/Columns", 8}, {"/Rows", 1}, {"/BlackIs1", 1}},
       true,
       ""},
      // White 2 (0111), black 3 (10), white 3 (1000): row 00111000; then again.
      {"rows follow bit by bit",
       bits("0111 10 1000 0111 10 1000"),
       {{"/Columns", 8}, {"/Rows", 2}, {"/BlackIs1", 1}},
       true,
       "\x38\x38"},
      {"rows start on a byte",
       bits("0111 10 1000 000000 0111 10 1000"),
       {{"/Columns", 8}, {"/Rows", 2}, {"/BlackIs1", 1}, {"/EncodedByteAlign", 1}},
       true,
       "\x38\x38"},
      // A makeup code that reaches the width is still followed by its terminating code.
      {"makeup runs to the row end",
       bits("11011 00110101 00110101 0000001111 0000110111"),
       {{"/Columns", 64}, {"/Rows", 2}, {"/BlackIs1", 1}},
       true,
       std::string(8, '\0') + std::string(8, '\xFF')},
      {"truncated columns", bits(w0 + kBlack8), {{"/Columns", 8.7f}, {"/Rows", 1}, {"/BlackIs1", 1}}, true, "\xFF"},
      {"group 4", bits(w0), {{"/K", -1}, {"/Columns", 8}, {"/Rows", 1}}, false, "untouched"},
      {"mixed coding", bits(w0), {{"/K", 4}, {"/Columns", 8}, {"/Rows", 1}}, false, "untouched"},
      {"too wide", bits(w0), {{"/Columns", 30000000}, {"/Rows", 0}}, false, "untouched"},
      {"too large", bits(w0), {{"/Columns", 1728}, {"/Rows", 500000}}, false, "untouched"},
      {"negative columns", bits(w0), {{"/Columns", -8}, {"/Rows", 1}}, false, "untouched"},
      {"negative rows", bits(w0), {{"/Columns", 8}, {"/Rows", -1}}, false, "untouched"},
      {"NaN-free overflow", bits(w0), {{"/Columns", 1e30f}, {"/Rows", 1e30f}}, false, "untouched"},
  };
  for (const auto& c : cases) {
    const Result r = fax(c.data, c.parameters);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.output, c.expected) << c.what;
  }
}

TEST(CcittFaxDecoder, RowsPastTheDataCostNothing) {
  // 100 MiB of rows over a few bytes of data, and rows that take no bits: both stop at once,
  // after the rows the data holds, not after a hundred million empty ones.
  for (const std::string& data : {bits(std::string(kWhite0) + kBlack8), std::string(64, '\0')}) {
    CcittFaxDecoder decoder(data);
    decoder.setParameters(pdfParameters({{"/Columns", 8}, {"/Rows", 104857600}, {"/BlackIs1", 1}}));
    ASSERT_TRUE(decoder.allocateImage());
    std::string output;
    EXPECT_TRUE(decoder.decode(output));
    // The first input holds one black row, hence one byte; the second holds no run code at all.
    // The row count may go one past that row, for the attempt that finds no more data.
    EXPECT_LE(output.size(), 1u);
    EXPECT_LE(decoder.rowsWalked(), 2);
  }
}

TEST(CcittFaxDecoder, PaintingPastTheOutputLimitFails) {
  CcittFaxDecoder decoder(bits(std::string(kWhite0) + kBlack16));
  decoder.setParameters(pdfParameters({{"/Columns", 8}, {"/Rows", 4}}));
  // Sixteen black pixels fill two rows of one byte, so the second row crosses a limit of 1.
  // allocateImage still succeeds with four rows asked for; the limit acts in decode, which must
  // leave the caller's string alone.
  decoder.setOutputLimit(1);
  ASSERT_TRUE(decoder.allocateImage());
  std::string output = "kept";
  EXPECT_FALSE(decoder.decode(output));
  EXPECT_EQ(output, "kept");
}

}  // namespace
