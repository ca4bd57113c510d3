/*
 * Drives the packet handlers that answer requests for reports and quarantine entries, and checks
 * the bytes they put on a TLS connection. Test data goes into the settings and report databases, a
 * request goes through a handler, and the reply body is handed to a Python decoder whose JSON
 * lines are compared with what was stored. Replies leave their header's length in lastLength,
 * which means bytes for reports but records for quarantine entries, so it must be read right after
 * the reply it belongs to. Reports are wiped before each test while quarantine entries are not, so
 * the quarantine tests count from the last id they find.
 */
#include "management/QuarantineTransfer.h"
#include "management/ReportTransfer.h"
#include "management/ServerConnection.h"

#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "management/support/ManagementTestSupport.h"
#include "service/QuarantineStore.h"
#include "settings/QuarantineEntry.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using nlohmann::json;

// Eight bytes: the id to continue after, which is itself excluded, then the largest number of
// records wanted. A count of -1 asks for all that follow, as far as the reply limit allows.
std::string requestBody(std::int32_t afterId, std::int32_t count) {
  const std::int32_t words[2] = {afterId, count};
  return bytesOf(words);
}

// Gives each test its own data directory and an empty report table. Ids need not restart at 1
// after the wipe, so the tests work from the ids they get back.
class ReportTransferTest : public ManagementDatabaseSuite {
 protected:
  void SetUp() override {
    ReportDatabase::instance()->deleteAllReports();
    // The handlers find the stored copies through this global, so it has to point into the
    // temporary directory before a request runs.
    dataDirectory = fromUtf8(data_.path() + "/");
    std::filesystem::create_directories(data_.path() + "/quarantine");
  }

  // Runs a handler for one request; the bytes it sent, its result in *result.
  std::string exchange(std::int16_t type, const std::string& request, int* result) {
    TlsPair tls(certificates());
    const ManagementPacketHeader header = makePacketHeader(type, static_cast<std::int32_t>(request.size()));
    const ManagementPacketHandler handler = findPacketHandler(type);
    EXPECT_NE(handler, nullptr) << type;
    // EXPECT_NE does not leave the function, so this return keeps a missing handler from being
    // called.
    if (handler == nullptr) return {};
    return tls.exchange(
        request, [&](SSL* client) { return handler(client, header); }, result);
  }

  // A reply whose header checks out; its body.
  std::string replyBody(std::int16_t type, const std::string& request, std::int16_t replyType) {
    // Starts at a value no handler is expected to return, so a result that is never written fails
    // the check for 0.
    int result = -1;
    const std::string sent = exchange(type, request, &result);
    EXPECT_EQ(result, 0);
    if (sent.size() < sizeof(ManagementPacketHeader)) {
      ADD_FAILURE() << "no reply header";
      return {};
    }
    ManagementPacketHeader header;
    // Copied rather than cast, because the bytes of a string carry no alignment promise for the
    // header type.
    std::memcpy(&header, sent.data(), sizeof header);
    EXPECT_EQ(header.type, replyType);
    EXPECT_EQ(header.checksum, checksumPacketHeader(header));
    // Kept outside the return value because its meaning depends on the reply: body bytes for
    // reports, number of records for 5019.
    lastLength = header.length;
    return sent.substr(sizeof header);
  }

  // What the independent decoder reads from the bytes, one object per record.
  std::vector<json> decode(const std::string& kind, int type, const std::string& bytes, int count = 0) {
    const std::string path = data_.file("wire.bin");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the decoder opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    const std::string command = "python3 " VEXO_SOURCE_DIR "/tests/management/support/wire_records.py " + kind + " " +
                                std::to_string(type) + " " + path + " " + std::to_string(count);
    std::string output;
    FILE* pipe = popen(boundedCommand(command).c_str(), "r");
    char piece[65536];
    // Reads until end of file before pclose waits for the process. Waiting first could hang, as a
    // decoder with a full pipe would never finish.
    for (std::size_t got; pipe != nullptr && (got = std::fread(piece, 1, sizeof piece, pipe)) > 0;)
      output.append(piece, got);
    const int status = pipe == nullptr ? -1 : pclose(pipe);
    EXPECT_EQ(status, 0) << "the decoder refused the bytes";
    std::vector<json> records;
    std::istringstream lines(output);
    // The decoder prints one JSON object per line, so the number of lines is the number of
    // records.
    for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
    return records;
  }

  static std::int32_t addReport(const ReportRecord& record) {
    ReportDatabase::instance()->insert(record, true);
    return ReportDatabase::instance()->lastReportId();
  }

  TempDir data_;
  std::int32_t lastLength = -1;
};

TEST_F(ReportTransferTest, HighestIdsAreZeroWhenEmptyAndTheLastIdOtherwise) {
  int result = -1;
  // The explicit length 11 is needed because the literal contains zero bytes. The type 5004 is
  // 0x138c, sent low byte first; the length is 0; the checksum 0x9f is 0x8c + 0x13. The four bytes
  // of the id follow although the length field says 0.
  EXPECT_EQ(exchange(5003, "", &result), std::string("\x8c\x13\x00\x00\x00\x00\x9f\x00\x00\x00\x00", 11));
  EXPECT_EQ(result, 0);
  ReportRecord record;
  addReport(record);
  const std::int32_t last = addReport(record);
  EXPECT_EQ(exchange(5003, "", &result), packetHeaderBytes(5004, 0) + bytesOf(last));

  QuarantineEntry entry;
  entry.filename = L"a";
  const std::int32_t quarantined = SettingsDatabase::instance()->addQuarantineEntry(entry);
  ASSERT_GT(quarantined, 0);
  const std::string reply = exchange(5016, "", &result);
  // Same shape for 5017, which is 0x1399: 0x99 + 0x13 gives the checksum 0xac.
  EXPECT_EQ(reply, std::string("\x99\x13\x00\x00\x00\x00\xac", 7) + bytesOf(quarantined));
}

// Empty texts cost 6 bytes each, so a report's size shows the whole layout; an empty table
// gives a header of length 0 and no body.
TEST_F(ReportTransferTest, EachLayoutHasItsSizeAndAnEmptyListIsAnEmptyReply) {
  EXPECT_EQ(replyBody(5005, requestBody(0, -1), 5006), "");
  EXPECT_EQ(lastLength, 0);

  const std::int32_t id = addReport(ReportRecord{});
  const struct {
    std::int16_t type;
    std::size_t size;
  } layouts[] = {{5005, 86}, {5053, 148}, {5106, 610}};
  for (const auto& layout : layouts) {
    // Each reply type is its request type plus one, for example 5054 for 5053.
    const std::string body = replyBody(layout.type, requestBody(0, 10), static_cast<std::int16_t>(layout.type + 1));
    EXPECT_EQ(body.size(), layout.size) << layout.type;
    EXPECT_EQ(lastLength, static_cast<std::int32_t>(layout.size)) << layout.type;
    const std::vector<json> records = decode("report", layout.type, body);
    ASSERT_EQ(records.size(), 1u) << layout.type;
    EXPECT_EQ(records[0]["id"], id);
  }
}

// Every field lands where the independent decoder looks for it; the narrow layout keeps the
// low 32 bits of the integers, the wide ones all of them.
TEST_F(ReportTransferTest, FieldsDecodeInEveryLayout) {
  ReportRecord record;
  record.type = 3;
  record.subType = 7;
  record.date = 1700000000;
  // This is 2^32 + 1, so the narrow layout must deliver 1 and the wide ones the full number. Slots
  // count from 1 here and from 0 in the decoder's output: i[1] is read back as i[0].
  record.i[1] = 4294967297LL;
  record.i[7] = -5;
  record.i[40] = 1LL << 40;
  record.w[1] = L"detected";
  record.w[7] = std::wstring(L"x") + wchar_t(0xD83D) + wchar_t(0xDE00);  // a pair of UTF-16 units
  record.w[40] = L"last";
  record.consoleUsername = L"root";
  record.firstMacAddress = {1, 2, 3, 4, 5, 6};
  record.guid[0] = 0xAB;
  record.guid[15] = 0xCD;
  record.hddSerial = "SER\xff";  // no valid UTF-8: sent empty
  const std::int32_t id = addReport(record);

  // The request names the id before the wanted one because the start is exclusive; a count of 1
  // then selects exactly this report.
  const std::string narrow = replyBody(5005, requestBody(id - 1, 1), 5006);
  std::vector<json> decoded = decode("report", 5005, narrow);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0]["date"], 1700000000);
  EXPECT_EQ(decoded[0]["type"], 3);
  EXPECT_EQ(decoded[0]["subType"], 7);
  EXPECT_EQ(decoded[0]["i"][0], 1);
  EXPECT_EQ(decoded[0]["i"][6], -5);
  EXPECT_EQ(decoded[0]["w"][0], "detected");
  // The pair D83D DE00 is the single character U+1F600, whose UTF-8 form is these four bytes.
  // Units converted one by one would not give it.
  EXPECT_EQ(decoded[0]["w"][6], "x\xF0\x9F\x98\x80");
  EXPECT_FALSE(decoded[0].contains("consoleUsername"));

  for (const std::int16_t type : {std::int16_t{5053}, std::int16_t{5106}}) {
    decoded = decode("report", type, replyBody(type, requestBody(id - 1, 1), static_cast<std::int16_t>(type + 1)));
    ASSERT_EQ(decoded.size(), 1u) << type;
    EXPECT_EQ(decoded[0]["i"][0], 4294967297LL) << type;
    EXPECT_EQ(decoded[0]["i"][6], -5) << type;
    EXPECT_EQ(decoded[0]["consoleUsername"], "root") << type;
    EXPECT_EQ(decoded[0]["mac"], "010203040506") << type;
    EXPECT_EQ(decoded[0]["guid"], "ab0000000000000000000000000000cd") << type;
    EXPECT_EQ(decoded[0]["hddSerial"], "") << type;
  }
  // After the loop, decoded still holds the 5106 reply, the last type in the list. Moving 5106
  // away from the end would make these checks of slot 40 look at the other layout.
  EXPECT_EQ(decoded[0]["i"].size(), 40u);
  EXPECT_EQ(decoded[0]["i"][39], 1LL << 40);
  EXPECT_EQ(decoded[0]["w"][39], "last");
}

// 1,524 empty narrow records fill 131,064 bytes; the 1,525th would pass the limit and waits for
// the next request, which continues after the last id sent.
TEST_F(ReportTransferTest, RepliesStopAtTheLimitAndTheNextRequestContinues) {
  {
    // The inner block ends the batch before the last id is read.
    ReportDatabase::Batch batch(ReportDatabase::instance());
    for (int n = 0; n < 2000; ++n) ReportDatabase::instance()->insert(ReportRecord{}, true);
  }
  const std::int32_t last = ReportDatabase::instance()->lastReportId();
  const std::int32_t first = last - 1999;
  const std::string body = replyBody(5005, requestBody(first - 1, 2000), 5006);
  // 1524 * 86 = 131064, while one more record would make 131150, so the limit lies between the
  // two. Only whole records are sent.
  EXPECT_EQ(body.size(), 131064u);
  const std::vector<json> page = decode("report", 5005, body);
  ASSERT_EQ(page.size(), 1524u);
  EXPECT_EQ(page.front()["id"], first);
  const std::int32_t lastSent = page.back()["id"];
  EXPECT_EQ(lastSent, first + 1523);

  const std::vector<json> rest = decode("report", 5005, replyBody(5005, requestBody(lastSent, -1), 5006));
  // 2000 - 1524 = 476 records remain, and they fit in one reply, so -1 brings them all.
  ASSERT_EQ(rest.size(), 476u);
  EXPECT_EQ(rest.front()["id"], lastSent + 1);
  EXPECT_EQ(rest.back()["id"], last);
}

TEST_F(ReportTransferTest, AReportLargerThanTheLimitGivesAnEmptyReply) {
  ReportRecord huge;
  // At two bytes per UTF-16 unit the text alone takes 140000 bytes, more than a reply may hold.
  // The answer then looks the same as one for an empty table.
  huge.w[1] = std::wstring(70000, L'a');
  const std::int32_t id = addReport(huge);
  EXPECT_EQ(replyBody(5005, requestBody(id - 1, -1), 5006), "");
  EXPECT_EQ(lastLength, 0);
}

// A request body cut short ends the connection with nothing sent.
TEST_F(ReportTransferTest, AShortRequestEndsTheConnectionSilently) {
  for (const std::int16_t type : {std::int16_t{5005}, std::int16_t{5053}, std::int16_t{5106}, std::int16_t{5018}}) {
    TlsPair tls(certificates());
    // The header below promises 8 bytes, but only 3 arrive before the connection closes. Both
    // steps come before the handler runs, so it meets the end of the data instead of waiting for
    // more.
    ASSERT_TRUE(tls.serverSends(std::string("\x01\x00\x00", 3)));
    tls.serverCloses();
    const int result = findPacketHandler(type)(tls.client, makePacketHeader(type, 8));
    char byte;
    // The handler works on the client end, so anything it sent would be readable here; zero or
    // less means that not one byte came.
    const std::string sent = SSL_read(tls.server, &byte, 1) > 0 ? "something" : "";
    EXPECT_EQ(result, 1) << type;
    EXPECT_EQ(sent, "") << type;
  }
}

// Adds stored copies to the report fixture. The recorded size and the real size of a copy are set
// separately, so tests can make them disagree.
class QuarantineTransferTest : public ReportTransferTest {
 protected:
  // Adds an entry whose stored copy holds `content` (none when null) and records `filesize`.
  std::int32_t addEntry(const std::wstring& filename, const std::string* content, std::int32_t filesize,
                        const std::wstring& malwareName = L"Test.Malware") {
    QuarantineEntry entry;
    entry.filename = filename;
    entry.originalLocation = L"/home/user/" + filename;
    // The counter gives each entry its own copy name, so two entries with the same filename would
    // not share a stored file.
    entry.curname = L"copy" + std::to_wstring(++copies_) + L".qrn";
    entry.filesize = filesize;
    entry.malwareName = malwareName;
    if (content != nullptr)
      std::ofstream(data_.file("quarantine/" + toUtf8(entry.curname)), std::ios::binary) << *content;
    return SettingsDatabase::instance()->addQuarantineEntry(entry);
  }

  // The entries after `afterId` as the decoder reads them; checks the header's count.
  std::vector<json> listAfter(std::int32_t afterId, std::size_t expected) {
    const std::string body = replyBody(5018, requestBody(afterId, -1), 5019);
    // The 5019 header counts records, not bytes. The decoder needs that count, so it is passed on
    // below.
    EXPECT_EQ(lastLength, static_cast<std::int32_t>(expected));
    return decode("quarantine", 5018, body, lastLength);
  }

  int copies_ = 0;
};

// Record, then exactly `filesize` bytes of the copy as stored; a missing copy announces 0 bytes
// and the next record follows at once.
TEST_F(QuarantineTransferTest, EntriesComeWithTheirStoredCopies) {
  const std::int32_t before = SettingsDatabase::instance()->lastQuarantineId();
  // Larger than a report reply may be, which shows that this limit does not hold back a stored
  // copy.
  std::string big(200000, '\0');
  // As 7 is odd, n * 7 runs through all 256 byte values before repeating, zero bytes included.
  for (std::size_t n = 0; n < big.size(); ++n) big[n] = static_cast<char>(n * 7);
  const std::string small = "scrambled bytes";
  const std::int32_t first = addEntry(L"big.exe", &big, static_cast<std::int32_t>(big.size()));
  // Recorded as 1000 bytes but stored nowhere. The reply must say 0, or the reader would take the
  // next record for content.
  addEntry(L"gone.exe", nullptr, 1000);
  addEntry(L"small.doc", &small, static_cast<std::int32_t>(small.size()));

  const std::vector<json> entries = listAfter(before, 3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["id"], first);
  EXPECT_EQ(entries[0]["filename"], "big.exe");
  EXPECT_EQ(entries[0]["originalLocation"], "/home/user/big.exe");
  EXPECT_EQ(entries[0]["malwareName"], "Test.Malware");
  std::string hex;
  // The unsigned type matters: a negative char would be widened with its sign and print as
  // ffffff.. instead of two digits.
  for (unsigned char c : big) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  EXPECT_EQ(entries[0]["content"], hex);
  EXPECT_EQ(entries[1]["filesize"], 0);
  EXPECT_EQ(entries[1]["content"], "");
  EXPECT_EQ(entries[2]["content"], "736372616d626c6564206279746573");

  EXPECT_EQ(listAfter(first, 2).size(), 2u);
}

// The record's length rules the stream: a copy shorter than recorded is made up with zeros, a
// longer one is cut.
TEST_F(QuarantineTransferTest, CopiesOfAnotherLengthAreMadeUpOrCut) {
  const std::int32_t before = SettingsDatabase::instance()->lastQuarantineId();
  const std::string shorter = "abc";
  const std::string longer = "abcdefgh";
  addEntry(L"short", &shorter, 6);
  addEntry(L"long", &longer, 2);
  const std::vector<json> entries = listAfter(before, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["filesize"], 6);
  EXPECT_EQ(entries[0]["content"], "616263000000");
  EXPECT_EQ(entries[1]["filesize"], 2);
  EXPECT_EQ(entries[1]["content"], "6162");
}

TEST_F(QuarantineTransferTest, NamesAreCutToTheirFields) {
  const std::int32_t before = SettingsDatabase::instance()->lastQuarantineId();
  const std::string content = "x";
  addEntry(std::wstring(300, L'n'), &content, 1, std::wstring(200, L'm'));
  const std::vector<json> entries = listAfter(before, 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["filename"], std::string(255, 'n'));
  // The path is cut to 259 characters as a whole. Its prefix /home/user/ takes 11 of them, leaving
  // 248 of the 300 letters.
  EXPECT_EQ(entries[0]["originalLocation"], "/home/user/" + std::string(259 - 11, 'n'));
  EXPECT_EQ(entries[0]["malwareName"], std::string(127, 'm'));
}

}  // namespace
