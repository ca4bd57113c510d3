/*
 * Checks the stream decoders on small inputs whose output can be worked out by hand, then on
 * inputs built to expand enormously. decode picks a decoder by filter name, while decodeFlate also
 * takes parameters and passes the inflated bytes on to the predictor. Input that stops early still
 * succeeds with what was decoded so far. Output past the limit makes the call return false and
 * leaves the caller's string as it was, which the tests detect by filling it with "kept" first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/PdfStreamDecoders.h"
#include "parsers/support/PdfFixtures.h"

namespace {

using namespace PdfStreamDecoders;

// Takes integers so that zero bytes and values above 0x7F can be listed directly; a plain literal
// would end at its first zero when turned into a string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

std::string decoded(const std::string& filter, const std::string& input) {
  // The starting text exposes a decoder that reports success without setting the output, which
  // matters for the cases that expect an empty result.
  std::string output = "untouched";
  EXPECT_TRUE(decode(filter, input, output)) << filter;
  return output;
}

// In hex, an odd last digit before ">" is padded with zero, so "7>" gives 0x70, "p"; without the
// ">" it is dropped. In run-length data a length byte below 0x80 copies that many bytes plus one,
// 0x80 ends the data, and a higher one repeats the next byte 257 minus its value times, so 0xFE
// gives three. A copy cut short yields the bytes that are there.
TEST(PdfStreamDecoders, AsciiFilters) {
  // An ASCII85 group of n characters gives n - 1 bytes, so a lone "8" gives none. A short group is
  // filled up with the highest digit, 84: "8," has digits 23 and 11, which makes 1207983874, whose
  // top byte is 72, "H". Filling with zeros would give 71 instead. A "z" inside a group, a byte
  // outside the alphabet or "~" ends decoding.
  const struct {
    const char* filter;
    std::string input;
    std::string expected;
  } cases[] = {
      {"ASCIIHexDecode", "48656C6C6F>", "Hello"},
      {"ASCIIHexDecode", "48656C6C6F7>", "Hellop"},
      {"ASCIIHexDecode", "48656C6C6F7", "Hello"},
      {"ASCIIHexDecode",
       "48 65\n6C\x80"
       "6C 6F>",
       "Hello"},
      {"ASCIIHexDecode", "4G41", ""},
      {"ASCIIHexDecode", "", ""},
      {"ASCII85Decode", "87cURD]i,\"Ebo80", "Hello World!"},
      {"ASCII85Decode", "8,", "H"},
      {"ASCII85Decode", "88/", "Hi"},
      {"ASCII85Decode", "87cUR", "Hell"},
      {"ASCII85Decode", "8", ""},
      {"ASCII85Decode", "z", std::string(4, '\0')},
      {"ASCII85Decode", "!!z", std::string(1, '\0')},
      {"ASCII85Decode", "s8W-\"", std::string(4, '\0')},  // 2^32 wraps instead of failing
      {"ASCII85Decode",
       "87cUR\xE0"
       "D]i,",
       "Hell"},
      {"ASCII85Decode", "87cUR~>D]i,", "Hell"},
      {"RunLengthDecode", bytes({0x02, 'a', 'b', 'c', 0x80, 'z', 'z'}), "abc"},
      {"RunLengthDecode", bytes({0xFE, 'x'}), "xxx"},
      {"RunLengthDecode", bytes({0x00, 'q', 0x05}), "q"},
      {"RunLengthDecode", bytes({0x05, 'a', 'b'}), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.filter, c.input), c.expected) << c.filter << " " << c.input;
  std::string output = "kept";
  // A filter name that decode does not handle counts as success and leaves the output alone, so
  // true does not prove that anything was decoded.
  EXPECT_TRUE(decode("DCTDecode", "abc", output));
  EXPECT_EQ(output, "kept");
}

// Packs codes of the given widths most significant bit first.
std::string packCodes(const std::vector<std::pair<int, int>>& codes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const auto& [code, width] : codes) {
    // At most 7 bits are pending here, so a 12-bit code needs 19 of the 32; older bits shift out
    // of the top harmlessly.
    acc = (acc << width) | static_cast<uint32_t>(code);
    bits += width;
    while (bits >= 8) {
      out += static_cast<char>((acc >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  // The last byte is filled with zero bits on the right.
  if (bits > 0) out += static_cast<char>((acc << (8 - bits)) & 0xFF);
  return out;
}

TEST(PdfStreamDecoders, Lzw) {
  std::vector<std::pair<int, int>> codes;
  // 256 clears the table, 257 ends the data and 258 is the first free entry. The first 258 arrives
  // before its entry exists, so it means the previous string plus its own first byte: 45 45. The
  // second one outputs 45 45 again and adds 259 as 45 45 45.
  for (const int c : {256, 45, 258, 258, 65, 259, 66, 257}) codes.emplace_back(c, 9);
  EXPECT_EQ(decoded("LZWDecode", packCodes(codes)), bytes({45, 45, 45, 45, 45, 65, 45, 45, 45, 66}));
  // Without a leading clear code the first code still adds an entry, made of a zero byte.
  EXPECT_EQ(decoded("LZWDecode", packCodes({{65, 9}, {258, 9}, {257, 9}})), bytes({65, 0, 65}));
  // Data that end inside a code end decoding.
  EXPECT_EQ(decoded("LZWDecode", packCodes({{256, 9}, {72, 9}, {105, 9}}).substr(0, 3)), "H");
}

TEST(PdfStreamDecoders, LzwTableStopsGrowingAndOutputIsCapped) {
  // Repeating the newest code makes each entry one byte longer than the last: output grows with
  // the square of the codes. The table stops at 4096 entries and the output at the limit.
  std::vector<std::pair<int, int>> codes = {{256, 9}, {65, 9}};
  int next = 258;
  int width = 9;
  for (int i = 0; i < 6000; ++i) {
    // Once the table is full, the last entry, 4095, is repeated.
    codes.emplace_back(std::min(next, 4095), width);
    if (next < 4096) ++next;
    // Widths grow one code early: 511 already goes out in 10 bits although 9 would hold it. The
    // decoder must switch at the same points or it loses its place.
    if (next == 511) width = 10;
    if (next == 1023) width = 11;
    if (next == 2047) width = 12;
  }
  std::string output = "kept";
  EXPECT_FALSE(decode("LZWDecode", packCodes(codes), output, 1000000));
  EXPECT_EQ(output, "kept");
  EXPECT_TRUE(decode("LZWDecode", packCodes(codes), output, 100000000));
  // The codes up to 4095 give 7370880 bytes, so passing 8000000 shows that decoding goes on after
  // the table is full.
  EXPECT_GT(output.size(), 8000000u);
}

TEST(PdfStreamDecoders, RunLengthOutputIsCapped) {
  std::string bomb;
  for (int i = 0; i < 10000; ++i) bomb += bytes({0x81, 'A'});  // 128 bytes from every 2
  std::string output = "kept";
  // The full output is 10000 * 128 = 1280000 bytes, which lies between the two limits tried here.
  EXPECT_FALSE(decode("RunLengthDecode", bomb, output, 1000000));
  EXPECT_EQ(output, "kept");
  EXPECT_TRUE(decode("RunLengthDecode", bomb, output, 2000000));
  EXPECT_EQ(output, std::string(1280000, 'A'));
}

TEST(PdfStreamDecoders, Flate) {
  const PdfParameters none;
  const std::string text = "stream text, stream text, stream text and some more";
  std::string output;
  ASSERT_TRUE(decodeFlate(zlibCompressed(text), output, none));
  EXPECT_EQ(output, text);
  ASSERT_TRUE(decodeFlate("", output, none));
  EXPECT_EQ(output, "");

  const std::string big(200000, 'x');
  const std::string packed = zlibCompressed(big + "tail of the data");
  // A cut stream is no error: the part that could be inflated is returned.
  ASSERT_TRUE(decodeFlate(packed.substr(0, packed.size() / 2), output, none));  // cut short
  ASSERT_GT(output.size(), 1000u);
  EXPECT_EQ(output.substr(0, 1000), big.substr(0, 1000));
  ASSERT_TRUE(decodeFlate("junk" + zlibCompressed(text), output, none));  // retried from the first 0x78
  EXPECT_EQ(output, text);

  output = "kept";
  // None of these bytes is 0x78, so there is no place to retry from and the call fails.
  EXPECT_FALSE(decodeFlate(std::string(3000000, 'a'), output, none));
  EXPECT_FALSE(decodeFlate(zlibCompressed(std::string(53000000, '\0'), 9), output, none));  // a bomb
  EXPECT_FALSE(decodeFlate(zlibCompressed(big), output, none, 1000));                       // past the caller's limit
  EXPECT_EQ(output, "kept");

  // Flate goes on to the predictor.
  const std::string rows = bytes({2, 1, 2, 3, 4, 2, 1, 1, 1, 1});
  ASSERT_TRUE(decodeFlate(zlibCompressed(rows), output, pdfParameters({{"/Predictor", 12}, {"/Columns", 4}})));
  // Each row is a tag and four bytes. Tag 2 adds the row above, so 1 1 1 1 becomes 2 3 4 5.
  EXPECT_EQ(output, bytes({1, 2, 3, 4, 2, 3, 4, 5}));
}

// With the PNG predictors the tag before each row selects the method. Average, tag 3: after the
// row 2 3, the zeros become (0 + 2) / 2 = 1 and (1 + 3) / 2 = 2. An unknown tag such as 5 outputs
// the previous row, zeros at the start. After tag FF no more tags are read, so 9 9 and 0 7 both
// count as rows.
TEST(PdfStreamDecoders, Predictors) {
  auto predicted = [](const std::string& data, const PdfParameters& p) {
    return applyPredictor(reinterpret_cast<const uint8_t*>(data.data()), data.size(), p);
  };
  // TIFF prediction has no tags and adds the byte one pixel back, here three bytes for three
  // colours. Three columns of 1 bit make no whole byte, so that data pass through unchanged.
  const struct {
    const char* what;
    std::string data;
    PdfParameters parameters;
    std::string expected;
  } cases[] = {
      {"png up", bytes({2, 1, 2, 3, 4, 2, 1, 1, 1, 1}), pdfParameters({{"/Predictor", 12}, {"/Columns", 4}}),
       bytes({1, 2, 3, 4, 2, 3, 4, 5})},
      {"no predictor", bytes({0, 5, 0}), pdfParameters({{"/Columns", 4}}), bytes({0, 5, 0})},
      {"no parameters", bytes({0, 5, 0}), {}, bytes({0, 5, 0})},
      {"partial row dropped", bytes({0, 1, 2, 0, 3}), pdfParameters({{"/Predictor", 10}, {"/Columns", 2}}),
       bytes({1, 2})},
      {"png sub", bytes({1, 1, 1, 1}), pdfParameters({{"/Predictor", 11}, {"/Columns", 3}}), bytes({1, 2, 3})},
      {"png average", bytes({3, 2, 2, 3, 0, 0}), pdfParameters({{"/Predictor", 13}, {"/Columns", 2}}),
       bytes({2, 3, 1, 2})},
      {"png paeth", bytes({4, 1, 2, 4, 1, 1}), pdfParameters({{"/Predictor", 14}, {"/Columns", 2}}),
       bytes({1, 3, 2, 4})},
      {"tag 5 keeps the row, tags go on", bytes({5, 9, 9, 0, 7, 8}),
       pdfParameters({{"/Predictor", 10}, {"/Columns", 2}}), bytes({0, 0, 7, 8})},
      {"tag FF sticks without tags", bytes({0xFF, 9, 9, 0, 7}), pdfParameters({{"/Predictor", 10}, {"/Columns", 2}}),
       bytes({0, 0, 0, 0})},
      {"tiff colours 3", bytes({1, 2, 3, 1, 1, 1}), pdfParameters({{"/Predictor", 2}, {"/Colors", 3}, {"/Columns", 2}}),
       bytes({1, 2, 3, 2, 3, 4})},
      {"earlier key wins", bytes({2, 1, 2, 3, 4}),
       pdfParameters({{"/Predictor", 12}, {"/Columns", 4}, {"/Columns", 2}}), bytes({1, 2, 3, 4})},
      // Sizes a row can't have leave the data unpredicted.
      {"negative columns", bytes({2, 1, 2}), pdfParameters({{"/Predictor", 12}, {"/Columns", -4}, {"/Colors", -3}}),
       bytes({2, 1, 2})},
      {"zero columns", bytes({2, 1, 2}), pdfParameters({{"/Predictor", 12}, {"/Columns", 0}}), bytes({2, 1, 2})},
      {"row under one byte", bytes({2, 1, 2}),
       pdfParameters({{"/Predictor", 12}, {"/Columns", 3}, {"/BitsPerComponent", 1}}), bytes({2, 1, 2})},
      {"colours past 32", bytes({2, 1, 2}), pdfParameters({{"/Predictor", 12}, {"/Colors", 33}}), bytes({2, 1, 2})},
      {"odd bits", bytes({2, 1, 2}), pdfParameters({{"/Predictor", 12}, {"/BitsPerComponent", 3}}), bytes({2, 1, 2})},
      {"infinite columns", bytes({2, 1, 2}), pdfParameters({{"/Predictor", 12}, {"/Columns", 1e30f}}),
       bytes({2, 1, 2})},
  };
  for (const auto& c : cases) EXPECT_EQ(predicted(c.data, c.parameters), c.expected) << c.what;
}

}  // namespace
