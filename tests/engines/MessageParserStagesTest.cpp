/*
 * Runs the stages that take an HTTP message or a mail apart, on small files written for each case.
 * Both stages return 0 when they have produced their output and another value when the input is
 * missing or unsuitable. In the failing cases the caller's output must stay as it was, which the
 * tests check by filling or clearing it beforehand.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "units/EngineStages.h"
#include "units/MessageParserStages.h"
#include "scanner/core/ScanStageTable.h"

namespace {

TEST(MessageParserStages, AreRegistered) {
  ScanStageTable table;
  registerEngineStages(table);
  EXPECT_EQ(table.httpMessageBody, &httpMessageBodyStage);
  EXPECT_EQ(table.mimeAttachments, &mimePartsStage);
}

TEST(MessageParserStages, HttpBodyOfResponsesOnly) {
  TempDir dir;
  std::string packed(64, '\0');
  // compress takes the buffer's capacity here and puts the real length in its place. The string is
  // cut to that length below, so no spare zeros end up in the message body.
  uLongf packedSize = packed.size();
  ASSERT_EQ(
      compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>("payload"), 7),
      Z_OK);
  packed.resize(packedSize);
  // Result 0 means that the body was replaced, if only by an empty one, as for the request.
  const struct {
    const char* name;
    std::string message;
    int result;
    std::string body;
  } cases[] = {
      {"response", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\n" + packed, 0, "payload"},
      {"request has an empty body", "POST /x HTTP/1.1\r\nHost: h\r\n\r\nform=data", 0, ""},
      {"no body", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxy", 1, "untouched"},
      {"malformed header", "HTTP/1.1 200 OK\r\nX: =y\r\n\r\nbody", 1, "untouched"},
      {"body that can't be decoded", "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\nnot deflate", 1, "untouched"},
      {"empty file", "", 1, "untouched"},
  };
  for (const auto& c : cases) {
    // The marker is set anew for each case, so a body left by an earlier one can't pass for a
    // result.
    std::string body = "untouched";
    EXPECT_EQ(httpMessageBodyStage(dir.write("message", c.message), body), c.result) << c.name;
    EXPECT_EQ(body, c.result == 0 ? c.body : "untouched") << c.name;
  }
  std::string body;
  EXPECT_NE(httpMessageBodyStage(dir / "missing", body), 0);
}

// Every part's data goes to the scanner, attachments decoded and the other parts as they stand.
TEST(MessageParserStages, MimeHandsOverEveryPart) {
  TempDir dir;
  const std::string path = dir.write(
      "mail.eml",
      "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--XX\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment\r\n\r\nTVpQAA==\r\n"
      "--XX\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n--XX--\r\n\r\n");
  const std::atomic<int32_t> running{0}, stopped{1};
  std::vector<std::string> parts;
  ASSERT_EQ(mimePartsStage(path, running, parts), 0);
  // The plain part keeps the line break before its boundary. The base64 part becomes four bytes,
  // the last a NUL, hence the explicit length.
  EXPECT_EQ(parts, (std::vector<std::string>{"hello\r\n", std::string("MZP\0", 4), "<b>x</b>\r\n"}));

  // A raised stop flag ends the walk after the part in hand.
  parts.clear();
  // Being stopped is no failure: the result is still 0 and the first part has been delivered.
  ASSERT_EQ(mimePartsStage(path, stopped, parts), 0);
  EXPECT_EQ(parts, std::vector<std::string>{"hello\r\n"});

  parts.clear();
  EXPECT_NE(mimePartsStage(dir.write("plain.eml", "Subject: x\r\n\r\nno parts\r\n"), running, parts), 0);
  EXPECT_NE(mimePartsStage(dir / "missing", running, parts), 0);
  EXPECT_TRUE(parts.empty());
}

}  // namespace
