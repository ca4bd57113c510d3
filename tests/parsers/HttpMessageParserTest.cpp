/*
 * Checks HttpMessageParser from start line to decoded body, with exact expected results even for
 * odd input. Most tests follow one path: begin on a file or beginFromBuffer on a string, then
 * parseMessage, whose 0 means a body may be asked for, then extractBody, which undoes chunking and
 * compression. The static decoders are also called alone for framing and cut-off streams.
 * Compressed input is made on the spot by zlib and the gzip program, and two tests bound the CPU
 * time spent on input built to be expensive.
 */
#include "common/BoundedCommand.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "parsers/HttpMessageParser.h"
#include "parsers/support/MessageCpuTime.h"
#include "parsers/support/MessageText.h"

namespace {

// parseMessage's result, the message type, the headers as name=value (Cookie values as
// type=sub, with parameters), the content type with its parameters, and the body or "-" when
// extractBody refuses.
std::string parse(const std::string& message) {
  HttpMessageParser parser;
  if (!parser.beginFromBuffer(message)) return "no begin";
  HttpMessage m;
  const int32_t result = parser.parseMessage(m);
  std::string out = std::to_string(result) + " " + m.messageType + " [" + visible(m.startLine.text) + "]";
  for (const HttpHeader& h : m.headers) {
    out += " " + visible(h.name.text);
    // An empty value or sub-value is left out with its separator, which is why a Content-Type
    // header shows as a bare name here and its type follows after CT.
    if (!h.value.text.empty()) out += "=" + visible(h.value.text);
    if (!h.subValue.text.empty()) out += "/" + visible(h.subValue.text);
    for (const HttpParameter& p : h.parameters) out += ";" + p.name.text + "=" + visible(p.value.text);
  }
  if (!m.contentType.text.empty() || !m.contentSubtype.text.empty())
    out += " CT " + visible(m.contentType.text) + "/" + visible(m.contentSubtype.text);
  for (const HttpParameter& p : m.contentTypeParameters) out += ";" + p.name.text + "=" + visible(p.value.text);
  // extractBody is asked only after result 0. The filler would show up in the text if it returned
  // true without setting the body, so "body{}" really means an empty result.
  if (result == 0) {
    std::string body = "unchanged";
    out += parser.extractBody(m, body) ? " body{" + visible(body) + "}" : " -";
  }
  return out;
}

struct ParseCase {
  const char* name;
  std::string message;
  std::string expected;
};

// The parser's documented behaviour, quirks included, one message each.
TEST(HttpMessageParser, ParsesMessagesAsTheFormatRulesSay) {
  // Blanks in the expected text count: the value "x y " keeps its trailing blank, so two spaces
  // stand before body. In these cases result 1 goes with a malformed header and 2 with headers
  // that end without a usable body, and neither is followed by a body or a dash.
  const std::vector<ParseCase> cases = {
      {"response", "HTTP/1.1 200 OK\r\nServer: x y \r\n\r\nbody",
       "0 response [HTTP/1.1 200 OK] Server=x y  body{body}"},
      {"request, leading blank lines skipped", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\nabc",
       "0 request [GET / HTTP/1.1] Host=h body{abc}"},
      {"only the first four bytes decide", "HTTPX\r\nA: b\r\n\r\nabc", "0 response [HTTPX] A=b body{abc}"},
      {"short start line is a request", "HT\r\nA: b\r\n\r\nabc", "0 request [HT] A=b body{abc}"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nA: b\nC: d\n\nbody", "0 response [HTTP/1.1 200 OK] A=b C=d body{body}"},
      {"one bare LF among CR LF lines ends the headers early", "HTTP/1.1 200 OK\r\nA: b\nC: d\r\nE: f\r\n\r\nbody",
       "0 response [HTTP/1.1 200 OK] A=b C=d body{E: f\\r\\n\\r\\nbody}"},
      {"blank line right after the start line does not open the body",
       "HTTP/1.1 200 OK\r\n\r\nbody text: more\r\n\r\nxyz", "0 response [HTTP/1.1 200 OK] body text=more body{xyz}"},
      {"two-byte body is lost", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxy", "2 response [HTTP/1.1 200 OK] A=b"},
      {"three-byte body is kept", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxyz", "0 response [HTTP/1.1 200 OK] A=b body{xyz}"},
      {"last value without a line end loses two bytes", "HTTP/1.1 200 OK\r\nA: bcdef",
       "2 response [HTTP/1.1 200 OK] A=bcd"},
      {"no headers and no body", "HTTP/1.1 204 No Content\r\n\r\n", "no begin"},
      {"start line without a line end", "HTTP/1.1 200 OK", "no begin"},
      {"content type without parameters", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nbody",
       "0 response [HTTP/1.1 200 OK] Content-Type CT text/html body{body}"},
      {"content type parameters", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8; q=1\r\n\r\nbody",
       "0 response [HTTP/1.1 200 OK] Content-Type CT text/html;charset=utf-8;q=1 body{body}"},
      {"type text runs across lines to a slash", "HTTP/1.1 200 OK\r\nContent-Type: text\r\nX-A: b/c\r\n\r\nbody",
       "0 response [HTTP/1.1 200 OK] Content-Type CT text\\r\\nX-A: b/c body{body}"},
      {"empty subtype", "HTTP/1.1 200 OK\r\nContent-Type: text/; charset=x\r\n\r\nbody",
       "0 response [HTTP/1.1 200 OK] Content-Type CT text/;charset=x body{body}"},
      {"empty parameter value", "HTTP/1.1 200 OK\r\nContent-Type: a/b; c=; d=e\r\n\r\nbody",
       "0 response [HTTP/1.1 200 OK] Content-Type CT a/b;c=;d=e body{body}"},
      {"blank after = is the whole value", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset= utf-8\r\n\r\nbody",
       "1 response [HTTP/1.1 200 OK] Content-Type CT text/html;charset= "},
      {"cookie", "HTTP/1.1 200 OK\r\nCookie: a=b; c=d\r\n\r\nbody",
       "0 response [HTTP/1.1 200 OK] Cookie=a/b;c=d body{body}"},
      {"cookie needs =", "HTTP/1.1 200 OK\r\nCookie: a/b\r\n\r\nbody", "1 response [HTTP/1.1 200 OK]"},
      {"lower-case content-type is an ordinary header",
       "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=x\r\n\r\nbody",
       "0 response [HTTP/1.1 200 OK] content-type=text/html; charset=x body{body}"},
      {"value starting with =", "HTTP/1.1 200 OK\r\nX: =y\r\n\r\nbody", "1 response [HTTP/1.1 200 OK]"},
      {"high bytes between tokens are blanks and end a parameter value",
       "HTTP/1.1 200 OK\r\nX:\xFF\x80val\r\nContent-Type: a/b; c=d\x80\r\n\r\nbody",
       "0 response [HTTP/1.1 200 OK] X=val Content-Type CT a/b;c=d body{body}"},
      {"coding with a trailing blank is not undone", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip \r\n\r\nnot gzip",
       "0 response [HTTP/1.1 200 OK] Content-Encoding=gzip  body{not gzip}"},
      {"damaged deflate body fails", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\nnot deflate",
       "0 response [HTTP/1.1 200 OK] Content-Encoding=deflate -"},
      {"damaged gzip body yields nothing but succeeds", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nnot gzip",
       "0 response [HTTP/1.1 200 OK] Content-Encoding=gzip body{}"},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "0 response [HTTP/1.1 200 OK] Transfer-Encoding=chunked body{hello world}"},
      {"not a message", "\x01\x02\x03", "no begin"},
      {"header line without colon", "HTTP/1.1 200 OK\r\nno colon at all\r\n", "1 response [HTTP/1.1 200 OK]"},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(parse(c.message), c.expected) << c.name;
}

TEST(HttpMessageParser, DecodesChunkedFraming) {
  // A size is hex digits, then two bytes are skipped and that many bytes copied, cut to what is
  // left. In the extension case 5 skips ";e" and copies "xt=1\r"; after the next two bytes, the
  // "e" of "hello" reads as size 14, "ll" is skipped and the remaining 8 bytes are copied.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"hex size", "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "abcdefghijklmnopqrstuvwxyz"},
      {"upper-case hex", "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n", "abcdefghijklmnopqrstuvwxyz"},
      {"extension: data two bytes after the size, then a size line read from the data", "5;ext=1\r\nhello\r\n0\r\n\r\n",
       "xt=1\ro\r\n0\r\n\r\n"},
      {"trailer ignored", "3\r\nabc\r\n0\r\nX-T: y\r\n\r\n", "abc"},
      {"no size", "zz\r\nabc", ""},
      {"size larger than the rest", "10\r\nabc", "abc"},
      {"size that wrapped a 32-bit index", "FFFFFFFC\r\nabcdefgh\r\n0\r\n\r\n", "abcdefgh\r\n0\r\n\r\n"},
      {"size beyond 64 bits", "FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc", "abc"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // decodeChunked rewrites its argument, so each case works on a copy. It returns true even for
    // input without a size, where the body becomes empty.
    std::string body = c.in;
    EXPECT_TRUE(HttpMessageParser::decodeChunked(body)) << c.name;
    EXPECT_EQ(body, c.out) << c.name;
  }
  EXPECT_EQ(HttpMessageParser::hexDigitValue('f'), 15);
  EXPECT_EQ(HttpMessageParser::hexDigitValue('G'), -1);
}

// Compresses in one call. windowBits picks the wrapper as zlib defines it: 15 gives a zlib stream,
// 31 (15 + 16) a gzip stream with header and trailer.
std::string zlibCompress(const std::string& data, int windowBits) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Z_FINISH must end the stream in a single deflate call, which needs room for the worst case;
  // total_out then trims the unused tail.
  std::string out(deflateBound(&s, data.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Cuts the body into chunks of 1 to 5000 bytes, with size lines in lower or upper case hex at
// random, and closes with the zero chunk. An empty body gives the zero chunk alone.
std::string chunkRandomly(const std::string& body, std::mt19937& rng) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t n = std::min<std::size_t>(body.size() - at, rng() % 5000 + 1);
    char size[32];
    std::snprintf(size, sizeof size, rng() % 2 ? "%zx\r\n" : "%zX\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

// Binary mode keeps the bytes as stored. A file that can't be opened reads as an empty string,
// which the size check after the gzip run would catch.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bodies compressed by the gzip program and by zlib, sent whole or in random chunks, come back
// byte for byte.
TEST(HttpMessageParser, UndoesContentAndTransferCodings) {
  TempDir dir;
  std::mt19937 rng(35);
  std::string text;
  while (text.size() < 300000) text += "line " + std::to_string(rng()) + " of some body text\n";
  // Repetitive text compresses well and random bytes hardly at all, so the streams hold both kinds
  // of data; the noise can also contain CR LF and zero bytes, which must not end a body early.
  std::string noise(100000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string original = text + noise;

  const std::string plainPath = dir.write("plain", original);
  ASSERT_EQ(runBounded("gzip -c -9 " + plainPath + " > " + dir / "plain.gz"), 0);
  const std::string gzipped = readFile(dir / "plain.gz");
  ASSERT_GT(gzipped.size(), 100u);

  // Each header line carries its own CR LF, and the one added when the message is written makes
  // the blank line. The last two cases name the two headers in opposite order, yet chunking must
  // be undone before inflating both times.
  const struct {
    const char* name;
    std::string headers;
    std::string body;
  } cases[] = {
      {"gzip program", "Content-Encoding: gzip\r\n", gzipped},
      {"zlib gzip", "Content-Encoding: gzip\r\n", zlibCompress(original, 31)},
      {"zlib deflate", "Content-Encoding: deflate\r\n", zlibCompress(original, 15)},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunkRandomly(original, rng)},
      {"chunked as content coding", "Content-Encoding: chunked\r\n", chunkRandomly(original, rng)},
      {"chunked gzip", "Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n", chunkRandomly(gzipped, rng)},
      {"chunked deflate", "Content-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n",
       chunkRandomly(zlibCompress(original, 15), rng)},
  };
  for (const auto& c : cases) {
    HttpMessageParser parser;
    ASSERT_TRUE(parser.begin(dir.write("message", "HTTP/1.1 200 OK\r\n" + c.headers + "\r\n" + c.body))) << c.name;
    HttpMessage message;
    ASSERT_EQ(parser.parseMessage(message), 0) << c.name;
    std::string body;
    ASSERT_TRUE(parser.extractBody(message, body)) << c.name;
    // A plain comparison keeps about 400 KB of binary out of the failure text; only the size is
    // printed.
    EXPECT_TRUE(body == original) << c.name << ": " << body.size() << " bytes";
  }

  // A gzip stream cut short gives what was inflated before the cut.
  std::string out;
  int32_t length = -1;
  ASSERT_TRUE(HttpMessageParser::decodeGzip(gzipped.substr(0, gzipped.size() / 2), out, length));
  EXPECT_GT(out.size(), 0u);
  EXPECT_EQ(out, original.substr(0, out.size()));
  EXPECT_EQ(length, static_cast<int32_t>(out.size()));
  // Empty input counts as a gzip stream with nothing in it, while decodeDeflate refuses it below.
  ASSERT_TRUE(HttpMessageParser::decodeGzip("", out, length));
  EXPECT_EQ(length, 0);
  // An incomplete deflate stream fails, leaving the body as it was.
  std::string cut = zlibCompress(original, 15).substr(0, 1000);
  const std::string before = cut;
  EXPECT_FALSE(HttpMessageParser::decodeDeflate(cut));
  EXPECT_EQ(cut, before);
  std::string empty;
  EXPECT_FALSE(HttpMessageParser::decodeDeflate(empty));
}

// A small body that inflates without end stops at the output cap. Inflating the 50 MiB up to the
// cap is real work, so the bound here is loose; what matters is that it is reached.
TEST(HttpMessageParser, CompressionBombsStopAtTheCap) {
  // Eight MiB more than the cap, so inflating must be cut off rather than end by itself; the zeros
  // shrink to under 100,000 bytes.
  const std::string zeros(kMaxDecodedBodyBytes + (8u << 20), '\0');
  for (const int windowBits : {31, 15}) {
    const std::string bomb = zlibCompress(zeros, windowBits);
    ASSERT_LT(bomb.size(), 100000u);
    const std::string message =
        "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(windowBits == 31 ? "gzip" : "deflate") + "\r\n\r\n" +
        bomb;
    const double start = threadCpuMilliseconds();
    HttpMessageParser parser;
    ASSERT_TRUE(parser.beginFromBuffer(message));
    HttpMessage parsed;
    ASSERT_EQ(parser.parseMessage(parsed), 0);
    std::string body;
    // Reaching the cap is a success: the body comes back cut to exactly kMaxDecodedBodyBytes for
    // both wrappers.
    ASSERT_TRUE(parser.extractBody(parsed, body));
    EXPECT_LT(threadCpuMilliseconds() - start, 3000 * kBuildSlowdown) << windowBits;
    EXPECT_EQ(body.size(), kMaxDecodedBodyBytes);
  }
}

// A chunk size of FFFFFFFC used to move the index back onto the same size line for ever.
TEST(HttpMessageParser, HostileChunkSizesFinish) {
  std::string body;
  // Each turn adds 16 bytes, ten of size line and six of data. The first size far exceeds the
  // rest, so everything after its size line is one chunk: 16,000 - 10 = 15,990 bytes, later size
  // lines included.
  for (int i = 0; i < 1000; ++i) body += "FFFFFFFC\r\nabcd\r\n";
  const std::string message = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
  const double start = threadCpuMilliseconds();
  HttpMessageParser parser;
  ASSERT_TRUE(parser.beginFromBuffer(message));
  HttpMessage parsed;
  ASSERT_EQ(parser.parseMessage(parsed), 0);
  std::string out;
  ASSERT_TRUE(parser.extractBody(parsed, out));
  EXPECT_LT(threadCpuMilliseconds() - start, 100 * kBuildSlowdown);
  EXPECT_EQ(out, body.substr(10));
}

TEST(HttpMessageParser, ReadsMessageFiles) {
  TempDir dir;
  HttpMessageParser parser;
  // A missing file and a directory are both refused. The parser must still answer afterwards:
  // parseMessage gives 1 and nextToken an error token instead of reading absent data.
  EXPECT_FALSE(parser.begin(dir / "missing"));
  EXPECT_FALSE(parser.begin(dir.path()));
  HttpMessage message;
  EXPECT_EQ(parser.parseMessage(message), 1);
  EXPECT_EQ(parser.nextToken().kind, "TOKEN_ERROR");

  // The text is a valid message, so size alone can cause the refusal. truncate extends the file to
  // 2,147,483,648 bytes, one more than the largest signed 32-bit position.
  const std::string huge = dir.write("huge", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody");
  // Positions are 32-bit, so a message of 2 GiB is refused before anything is read.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 31), 0);
  EXPECT_FALSE(parser.begin(huge));
}

// Names match by case and full length. "T" must not pass as the start of "TE", nor "Server " with
// its blank, and the 6-byte "Allow" with a trailing zero byte would pass if compared as a C
// string.
TEST(HttpMessageParser, HeaderTablesMatchExactly) {
  EXPECT_EQ(isGeneralHeader("Transfer-Encoding"), 1);
  EXPECT_EQ(isGeneralHeader("transfer-encoding"), 0);
  EXPECT_EQ(isRequestHeader("Content-Encoding"), 1);
  EXPECT_EQ(isRequestHeader("TE"), 1);
  EXPECT_EQ(isRequestHeader("T"), 0);
  EXPECT_EQ(isResponseHeader("Last-Modified"), 1);
  EXPECT_EQ(isResponseHeader("Server "), 0);
  EXPECT_EQ(isEntityHeader("Content-MD5"), 1);
  EXPECT_EQ(isEntityHeader(std::string("Allow\0", 6)), 0);
}

}  // namespace
