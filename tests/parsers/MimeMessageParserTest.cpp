/*
 * Checks how MimeMessageParser splits mail into parts and decodes attachments. A message enters
 * through begin or beginFromBuffer, which refuse one that declares no boundary; extractParts is
 * then called until it returns something other than 1, and the parts collected on the way are read
 * from parts(). The decoders for quoted-printable and base64, the test for mailbox files and the
 * size limits are checked by themselves. Expected results include the parser's own stop rules, so
 * a change in one shows as a changed string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/TempDir.h"
#include "parsers/MimeMessageParser.h"
#include "parsers/support/MessageCpuTime.h"
#include "parsers/support/MessageText.h"

namespace {

// Every extractParts result in order, then each part as type/subtype[disposition,encoding]{data}.
std::string walk(const std::string& message) {
  MimeMessageParser parser;
  if (!parser.beginFromBuffer(message)) return "no begin";
  std::string results;
  // One digit is kept per call, and 1 means another part was found, so "112" is two parts followed
  // by the end. The guard bounds the test if the result never stops being 1.
  for (int guard = 0; guard < 100; ++guard) {
    MimePart part;
    const int32_t result = parser.extractParts(part);
    results += std::to_string(result);
    if (result != 1) break;
  }
  std::string out = results;
  for (const MimePart& part : parser.parts()) {
    out += " " + part.contentType + "/" + part.contentSubtype + "[" + part.contentDisposition + "," +
           part.contentTransferEncoding + "]";
    for (const MimeParameter& p : part.parameters) out += ";" + p.name + "=" + p.value;
    out += "{" + visible(part.data) + "}";
  }
  return out;
}

// Declares the quoted boundary XX and ends the header block. Parts then start at lines "--XX" and
// the last ends at "--XX--"; a case appends its own.
const std::string kHead = "From: a@b\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n";

struct WalkCase {
  const char* name;
  std::string message;
  std::string expected;
};

// The parser's documented behaviour, quirks included, one message each.
TEST(MimeMessageParser, WalksMessagesAsTheFormatRulesSay) {
  // Empty brackets or braces mean a field the parser left empty. The nested case gives 11112: the
  // multipart container counts as a part without data, then come its two inner parts, the outer
  // one, and 2 for the end. A header block cut off gives 0 and lists no part.
  const std::vector<WalkCase> cases = {
      {"text part kept as it stands, line end before the boundary included",
       kHead + "--XX\r\nContent-Type: text/plain\r\n\r\nhello\r\n--XX--\r\n\r\n", "12 text/plain[,]{hello\\r\\n}"},
      {"preamble in front of the first boundary is skipped",
       kHead + "This is a preamble.\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n--XX--\r\n\r\n",
       "12 text/plain[,]{hi\\r\\n}"},
      {"more headers after the boundary parameter, then a preamble line by line",
       "Content-Type: multipart/mixed; boundary=\"XX\"\r\nSubject: s\r\n\r\npre\r\n--XX\r\n"
       "Content-Type: text/plain\r\n\r\nhi\r\n--XX--\r\n\r\n",
       "12 text/plain[,]{hi\\r\\n}"},
      {"unquoted boundary",
       "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: a/b\r\n\r\n"
       "one\r\n--XX\r\nContent-Type: c/d\r\n\r\ntwo\r\n--XX--\r\n\r\n",
       // The first boundary line is taken for an ordinary word, so the walk starts at the second.
       "12 c/d[,]{two\\r\\n}"},
      {"unquoted boundary runs to the end of its line",
       "Content-Type: multipart/mixed; boundary=XX; charset=x\r\n\r\n--XX; charset=x\r\n"
       "Content-Type: a/b\r\n\r\none\r\n--XX; charset=x\r\nContent-Type: c/d\r\n\r\ntwo\r\n"
       "--XX; charset=x--\r\n\r\n",
       "12 c/d[,]{two\\r\\n}"},
      {"base64 attachment decoded across lines",
       kHead + "--XX\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"f\"\r\n"
               "\r\nSGVsbG8s\r\nIHdvcmxk\r\nIQ==\r\n--XX--\r\n\r\n",
       "12 /[attachment,base64]{Hello, world!}"},
      {"base64 without attachment disposition stays text",
       kHead + "--XX\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8s\r\n--XX--\r\n\r\n",
       "12 /[,base64]{SGVsbG8s\\r\\n}"},
      {"quoted-printable attachment",
       kHead + "--XX\r\nContent-Disposition: attachment\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
               "a=3Db=\r\nc\r\n--XX--\r\n\r\n",
       "12 /[attachment,quoted-printable]{a=bc\\r\\n}"},
      {"Content-Type parameters, quoted value keeps its quotes",
       kHead + "--XX\r\nContent-Type: text/plain; charset=\"us-ascii\"; format=flowed\r\n\r\nx y\r\n--XX--\r\n\r\n",
       "12 text/plain[,];charset=\"us-ascii\";format=flowed{x y\\r\\n}"},
      {"Content-ID stops the header block and the data is skipped by the next call",
       kHead + "--XX\r\nContent-Type: a/b\r\nContent-ID: <1@x>\r\n\r\nlost\r\n--XX\r\nContent-Type: c/d\r\n\r\n"
               "kept\r\n--XX--\r\n\r\n",
       "112 a/b[,]{} c/d[,]{kept\\r\\n}"},
      {"nested multipart flattened in order",
       kHead + "--XX\r\nContent-Type: multipart/alternative; boundary=\"YY\"\r\n\r\n--YY\r\nContent-Type: a/b\r\n\r\n"
               "in1\r\n--YY\r\nContent-Type: c/d\r\n\r\nin2\r\n--YY--\r\n\r\n--XX\r\nContent-Type: e/f\r\n\r\n"
               "out\r\n--XX--\r\n\r\n",
       "11112 multipart/alternative[,];boundary=\"YY\"{} a/b[,]{in1\\r\\n} c/d[,]{in2\\r\\n} "
       "e/f[,]{out\\r\\n}"},
      {"the word boundary in a header value hides the real boundary",
       kHead + "--XX\r\nContent-Type: a/b\r\nContent-Description: boundary=\"ZZ\"\r\n\r\nd1\r\n--XX\r\n"
               "Content-Type: c/d\r\n\r\nd2\r\n--XX--\r\n\r\n",
       "12 a/b[,]{}"},
      {"truncated message loses its last part's data",
       kHead + "--XX\r\nContent-Type: a/b\r\n\r\nfirst\r\n--XX\r\nContent-Type: c/d\r\n\r\nno closing line",
       "112 a/b[,]{first\\r\\n} c/d[,]{}"},
      {"bytes from 0x80 up at the start of part data are skipped like blanks",
       kHead + "--XX\r\nContent-Type: a/b\r\n\r\n\x80\xFF"
               "data\r\n--XX--\r\n\r\n",
       "12 a/b[,]{data\\r\\n}"},
      {"closing boundary right after a part without data", kHead + "--XX\r\nContent-Type: a/b\r\n\r\n--XX--\r\n\r\n",
       "12 a/b[,]{}"},
      {"empty quoted boundary value declares the boundary line --",
       "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\nContent-Type: a/b\r\n\r\nx\r\n----\r\n\r\n",
       "12 a/b[,]{x\\r\\n}"},
      {"header block cut off inside a known header",
       kHead + "--XX\r\nContent-Type: a/b\r\nContent-Disposition: attachment;", "0"},
      {"LF-only mail has no blank line and is never split",
       "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: a/b\n\nhello\n--XX--\n", "2"},
      {"no boundary declared", "From: a@b\r\nContent-Type: text/plain\r\n\r\nhello\r\n", "no begin"},
      {"empty message", "", "no begin"},
      {"boundary word at the very end", "Content-Type: multipart/mixed; boundary", "no begin"},
  };
  for (const WalkCase& c : cases) EXPECT_EQ(walk(c.message), c.expected) << c.name;
}

TEST(MimeMessageParser, DecodersFollowTheirStopRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An = with two hex digits in either case is one byte, and an = at a line end vanishes with the
  // line end, bare LF included. Anything else after = stops decoding, so "a=ZZb" gives "a".
  const Case quotedPrintable[] = {
      {"a=3Db=\r\nc", "a=bc"}, {"a=ZZb", "a"}, {"lower=3d=3f", "lower=?"}, {"cut=4", "cut"}, {"end=", "end"},
      {"bare=\nx", "bare"},    {"=\r", ""},    {"plain", "plain"},
  };
  for (const Case& c : quotedPrintable) EXPECT_EQ(MimeMessageParser::decodeQuotedPrintable(c.in), c.out) << c.in;
  // Long inputs are moved a block at a time: escapes at every distance from one another, the
  // output falling behind the input by less and by more than a block, and a bad escape late.
  for (std::size_t gap = 0; gap <= 20; ++gap) {
    // Fourteen escapes make ten "=3D", two bytes shorter each once decoded, and four soft breaks,
    // three bytes shorter each, so the output ends 32 bytes behind the input. The gap sets the
    // plain run before each escape.
    std::string in, out;
    for (int i = 0; i < 14; ++i) {
      in += std::string(gap, static_cast<char>('a' + i)) + (i % 3 == 2 ? "=\r\n" : "=3D");
      out += std::string(gap, static_cast<char>('a' + i)) + (i % 3 == 2 ? "" : "=");
    }
    in += "and a plain tail";
    out += "and a plain tail";
    EXPECT_EQ(MimeMessageParser::decodeQuotedPrintable(in), out) << gap;
    // "=G0" is no escape, so decoding stops there and the second copy must add nothing.
    EXPECT_EQ(MimeMessageParser::decodeQuotedPrintable(in + "=G0" + in), out) << gap;
  }

  // Decoding ends at the first = or at the *, and padding may be missing. Two leftover characters
  // give one byte and three give two, but a single one holds just 6 bits and gives none: "SGVsb"
  // is "Hel".
  const Case base64[] = {
      {"SGVsbG8=", "Hello"},
      {"SGVsbG8", "Hello"},
      {"SGVsbA", "Hell"},
      {"SGVsb", "Hel"},
      {"SGVs*bG8", "Hel"},
      {"", ""},
      {"Q", ""},
      {"SGVsbG8=IGxvc3Q=", "Hello"},
  };
  for (const Case& c : base64) EXPECT_EQ(mimeBase64Decode(c.in), c.out) << c.in;
  // Line ends are taken into groups as the index 255 unless the filter removed them first.
  EXPECT_EQ(visible(mimeBase64Decode("QU\r\nJD")), "A\\x7F\\xFF$");
  // The filter keeps the base64 letters and =, and drops line ends, blanks, signs such as ! and @,
  // and the byte 0x80. It has to run before the decoder when data spans lines.
  EXPECT_EQ(mimeBase64Filter("QU\r\nJD !@=\x80"), "QUJD=");
  EXPECT_EQ(mimeBase64Decode(mimeBase64Filter("QU\r\nJD")), "ABC");

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Steps of 37 give lengths from 0 to 222, whose remainders by 3 run through 0, 1 and 2, so each
  // padding form comes up.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    const std::string encoded =
        mimeBase64Encode(reinterpret_cast<const uint8_t*>(all.data()), static_cast<uint32_t>(length));
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(mimeBase64Decode(encoded), all.substr(0, length)) << length;
  }
  EXPECT_EQ(mimeBase64Encode(reinterpret_cast<const uint8_t*>("Hi!?"), 4), "SGkhPw==");
}

TEST(MimeMessageParser, RecognisesMailboxFilesByTheirFirstHeader) {
  TempDir dir;
  // The match is on the exact header name with its colon: a value may be empty, but without the
  // colon or in lower case the file is not a mailbox.
  const struct {
    const char* content;
    bool mailbox;
  } cases[] = {
      {"X-Mozilla-Status: 0001\r\n", true},
      {"X-Apparently-To: a@b\r\n", true},
      {"X-Account-Key: account1", true},
      {"X-Account-Key:", true},
      {"X-Account-Key", false},
      {"x-mozilla-status: 1", false},
      {"From: a@b\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMailboxFile(dir.write("box", c.content)), c.mailbox) << c.content;
  EXPECT_FALSE(isMailboxFile(dir / "missing"));
}

TEST(MimeMessageParser, ReadsMessageFiles) {
  TempDir dir;
  MimeMessageParser parser;
  // The same parser is used again after a failed begin, so a failure must leave it able to start
  // afresh.
  EXPECT_FALSE(parser.begin(dir / "missing"));
  ASSERT_TRUE(parser.begin(dir.write("m.eml", kHead + "--XX\r\nContent-Type: a/b\r\n\r\nx\r\n--XX--\r\n\r\n")));
  MimePart part;
  EXPECT_EQ(parser.extractParts(part), 1);
  // The part handed in is filled too, not just the parser's own list, and the line end before the
  // boundary belongs to the data.
  EXPECT_EQ(part.data, "x\r\n");
}

// Positions are 32-bit, so a message of 2 GiB is refused before anything is read.
TEST(MimeMessageParser, RefusesMessagesOfTwoGibibytes) {
  TempDir dir;
  const std::string path = dir.write("huge.eml", kHead);
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 31), 0);
  MimeMessageParser parser;
  EXPECT_FALSE(parser.begin(path));
}

// A boundary value is kept to 256 bytes however long its line, and the search for it is one
// pass, so data full of near-boundaries costs no more than other data.
TEST(MimeMessageParser, LongBoundaryStaysLinear) {
  // At 65,536 bytes the value is far over the limit; makeBoundaryStrings must return the two
  // dashes and only the first kMaxMimeBoundaryBytes of it.
  const std::string value(64 << 10, 'y');
  std::string near = "--" + std::string(300, 'y') + "x\r\n";
  std::string message =
      "Content-Type: multipart/mixed; boundary=\"" + value + "\"\r\n\r\n--" + value + "\r\nContent-Type: a/b\r\n\r\n";
  while (message.size() < (1u << 20)) message += near;
  message += "\r\n--" + value + "--\r\n\r\n";
  const double start = threadCpuMilliseconds();
  MimeMessageParser parser;
  ASSERT_TRUE(parser.beginFromBuffer(message));
  EXPECT_EQ(parser.makeBoundaryStrings(), "--" + value.substr(0, kMaxMimeBoundaryBytes));
  MimePart part;
  int32_t result = 0;
  // The calls happen in the loop condition, so the body is empty. Ten turns are allowed, and the
  // check below wants the walk to have ended with 2 before they ran out.
  for (int guard = 0; guard < 10 && (result = parser.extractParts(part)) == 1; ++guard) {
  }
  EXPECT_EQ(result, 2);
  EXPECT_LT(threadCpuMilliseconds() - start, 100 * kBuildSlowdown);
}

}  // namespace
