// The parser's own file reading: its size cap, the /Length shortcut it may take, and the
// pairing of scripts with their source strings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/TempDir.h"
#include "parsers/PdfParser.h"

namespace {

std::wstring wide(const std::string& path) { return std::filesystem::path(path).wstring(); }

TEST(PdfFileInterface, PairsScriptsWithTheirStrings) {
  TempDir dir;
  const std::string path = dir.write("scripts.pdf",
                                     "%PDF-1.4\n1 0 obj\n<< /S /JavaScript /JS 7 0 R /Next 8 0 R >>\nendobj\n"
                                     "7 0 obj\n(alert)\nendobj\n8 0 obj\n<< /JS 9 0 R >>\nendobj\n"
                                     "9 0 obj\n<< /Length 4 >>\nstream\ndata\nendstream\nendobj\n");
  // Object 1 points at object 7, a string, and object 8 points at object 9, a stream. Only the
  // string's text is expected in the results, so both lists hold one entry.
  PdfParser parser;
  PdfDocument document;
  ASSERT_TRUE(parser.parseFile(wide(path), document));
  EXPECT_EQ(document.scriptStrings, std::vector<std::string>{"alert"});
  ASSERT_EQ(document.scriptSources.size(), 1u);
  EXPECT_EQ(document.scriptSources[0], (std::pair<std::string, std::string>{"alert", "javascript"}));

  PdfDocument missing;
  EXPECT_FALSE(parser.parseFile(wide(dir / "absent.pdf"), missing));
  // The path's temporary string lives until the end of this declaration, long enough for open. The
  // test keeps ownership of the descriptor and closes it after the parse.
  const int empty = ::open(dir.write("empty.pdf", "").c_str(), O_RDONLY);
  EXPECT_FALSE(parser.parseDescriptor(empty, missing));
  ::close(empty);
}

TEST(PdfFileInterface, TrustsLengthOnlyWhenItFitsTheImage) {
  // "endstream" without an end of line before it: only a /Length that lands on it finds the end.
  const std::string body =
      "1 0 obj\n<< /Length 5 >>\nstream\r\nABCDEendstream\nendobj\n"
      "2 0 obj\n<< /Length -5 >>\nstream\r\nABCDE\nendstream\nendobj\n"
      "3 0 obj\n<< /Length 99999 >>\nstream\r\nXY\nendstream\nendobj\n";
  TempDir dir;
  const std::string path = dir.write("lengths.pdf", "%PDF-1.4\n" + body + "%%EOF\n");
  PdfParser parser;
  PdfDocument document;
  ASSERT_TRUE(parser.parseFile(wide(path), document));
  ASSERT_EQ(document.objects.size(), 3u);
  EXPECT_EQ(document.objects[0].dataLength, 5u);
  // The negative length and the one past the end of the image are both passed over, and the data
  // ends at "endstream" instead. The line break before that word is not counted, which leaves 5
  // bytes for ABCDE and 2 for XY.
  EXPECT_EQ(document.objects[1].dataLength, 5u);
  EXPECT_EQ(document.objects[2].dataLength, 2u);
}

TEST(PdfFileInterface, ReadsAtMostTwoMillionBytes) {
  TempDir dir;
  // Object 2 starts at byte 2100026, behind the padding, so finding only object 1 shows that
  // reading stopped earlier. A cap anywhere within the spaces would pass too; the exact limit is
  // not pinned here. Cutting the file short is not an error, as parseFile must still return true.
  const std::string path =
      dir.write("big.pdf", "%PDF-1.4\n1 0 obj 1 endobj\n" + std::string(2100000, ' ') + "2 0 obj 2 endobj\n");
  PdfParser parser;
  PdfDocument document;
  ASSERT_TRUE(parser.parseFile(wide(path), document));
  EXPECT_EQ(document.objects.size(), 1u);
}

}  // namespace
