/*
 * Tests how the service answers control requests, mostly by calling the message handler directly
 * with made-up peer credentials instead of going through a socket. An Exchange runs one request
 * and keeps the replies, the outcome and the captured log, which the tests then compare with
 * tables of cases. The fixture shares one settings database across the suite and gives each test a
 * fresh data directory. Published signature database, log throttle and connection slots are
 * process-wide state, so a test that changes them puts them back before it ends. The last tests
 * cover uptime parsing, connection slots, the per-connection thread and restart delays without the
 * fixture.
 */
#include "service/ControlServer.h"

#include "common/TempDir.h"
#include "foundation/PasswordRecord.h"
#include "foundation/ServiceValues.h"
#include "transfer/ExactTransfer.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/Scanner.h"
#include "service/SignatureReload.h"
#include "scanner/core/SignatureDatabase.h"
#include "service/ServiceBody.h"
#include "settings/ServiceHooks.h"
#include "settings/SettingsDatabase.h"
#include "foundation/UserLines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Expected log lines below spell this value out as "uid 65534", so the two have to change
// together.
constexpr uid_t kNobody = 65534;

// The fixed pid 4242 reappears in the expected refusal lines.
PeerCredentials peerWithUid(uid_t uid) {
  PeerCredentials peer;
  peer.pid = 4242;
  peer.uid = uid;
  peer.gid = uid;
  return peer;
}

std::unique_ptr<ControlMessage> request(std::uint8_t type) {
  auto r = std::make_unique<ControlMessage>();
  r->type = type;
  return r;
}

// Serves one request and keeps copies of everything sent back.
struct Exchange {
  std::vector<std::unique_ptr<ControlMessage>> sent;
  ControlOutcome outcome = ControlOutcome::Continue;
  std::string log;

  // The whole exchange happens in the constructor, so the members hold the final result as soon as
  // the object exists. Stderr is captured only around the handler call; GoogleTest allows one such
  // capture at a time, so an Exchange cannot be built inside another capture.
  Exchange(const ControlMessage& message, const PeerCredentials& peer) {
    auto reply = std::make_unique<ControlMessage>();
    testing::internal::CaptureStderr();
    outcome = handleControlMessage(message, peer, *reply, [this](const ControlMessage& r) {
      // Copied because the handler is given a single reply buffer and may send more than one
      // record, as a scan does; keeping references would leave several entries showing the last
      // contents.
      sent.push_back(std::make_unique<ControlMessage>(r));
      return true;
    });
    log = testing::internal::GetCapturedStderr();
  }
};

// Tests using this fixture share the settings file but not the data directory. Anything a test
// stores in the settings stays for the next one unless SetUp resets it, as it does for the
// password.
class ControlServerTest : public ::testing::Test {
 protected:
  // One settings database for the suite, in a directory of its own.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/control-server-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    settingsDirectory_ = pattern;
    // Every exchange here checks its own log line; the once-a-second limit has its own test.
    userLineThrottle().setInterval(std::chrono::steady_clock::duration::zero());
    SettingsDatabase::instance()->open(settingsDirectory_ + "/vexo_001.dat");
    ASSERT_TRUE(SettingsDatabase::instance()->isOpen());
  }
  static void TearDownTestSuite() {
    userLineThrottle().setInterval(std::chrono::seconds(1));
    SettingsDatabase::instance()->close();
    std::filesystem::remove_all(settingsDirectory_);
  }
  void SetUp() override {
    char pattern[] = "/tmp/control-server-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // Widening char by char is enough here because the generated path is plain ASCII.
    dataDirectory = std::wstring(directory_.begin(), directory_.end()) + L"/";
    // Clears what an earlier password test may have stored, so each test starts with no password
    // set.
    SettingsDatabase::instance()->setText("CC.Password.Value", L"", true);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on. Binary mode and a std::string keep the zero bytes of the
  // header.
  void writeBundle(const std::string& bytes) { std::ofstream(directory_ + "/vexo_003.dat", std::ios::binary) << bytes; }
  std::string directory_;
  static std::string settingsDirectory_;
};
std::string ControlServerTest::settingsDirectory_;

// The log shows the type byte as a signed 8-bit number, so 200 appears as 200 - 256 = -56 and 255
// as -1. Root sends these, so the lack of a reply is due to the type and not to missing
// privileges.
TEST_F(ControlServerTest, TypesOutsideTheTableAreLoggedSignedAndGetNoReply) {
  struct Case {
    std::uint8_t type;
    const char* logged;
  } cases[] = {
      {1, "Invalid message type: 1\n"},    {6, "Invalid message type: 6\n"},   {2, "Invalid message type: 2\n"},
      {39, "Invalid message type: 39\n"},  {40, "Invalid message type: 40\n"}, {200, "Invalid message type: -56\n"},
      {255, "Invalid message type: -1\n"},
  };
  for (const Case& c : cases) {
    Exchange exchange(*request(c.type), peerWithUid(0));
    EXPECT_TRUE(exchange.sent.empty()) << int(c.type);
    EXPECT_EQ(exchange.outcome, ControlOutcome::Continue);
    EXPECT_NE(exchange.log.find(std::string("| ERROR | ") + c.logged), std::string::npos) << exchange.log;
  }
}

// One user cycling through every kind of refusal (types outside the table, malformed records,
// requests refused to them) gets about one line a second, the next one saying how many were held
// back; each other user's refusals still get their own line meanwhile.
TEST_F(ControlServerTest, APeersRefusalsAreOneLineASecondForItsUserAlone) {
  using namespace std::chrono_literals;
  // Five refusals of different kinds from one user: two unknown types, a malformed record and two
  // requests that need privileges. They must share one limit instead of getting a line each.
  std::vector<std::unique_ptr<ControlMessage>> kinds;
  kinds.push_back(request(200));
  kinds.push_back(request(1));
  kinds.push_back(request(kManualScanRequest));
  // Fills the path to its last byte, leaving no terminator, which is what makes this record
  // malformed.
  std::memset(kinds.back()->payload.manualScan.path, 'x', sizeof kinds.back()->payload.manualScan.path);
  kinds.push_back(request(kListProcessesRequest));
  kinds.push_back(request(kDeviceEventRequest));
  const auto count = [](const std::string& log, const std::string& line) {
    size_t found = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  };
  // The suite runs with the limit switched off; this test needs the one-second interval and sets
  // it back to zero once its last exchange is done.
  userLineThrottle().setInterval(1s);
  const auto started = std::chrono::steady_clock::now();
  std::string flood;
  constexpr int kRounds = 60;
  // The refusals since the flood's last line: how many the next line must count (none when a slow
  // machine took a second over the flood's last ones, and the last of them was said).
  size_t heldAtEnd = 0;
  for (int i = 0; i < kRounds; ++i)
    for (const auto& kind : kinds) {
      const std::string log = Exchange(*kind, peerWithUid(kNobody)).log;
      // An empty log means the refusal was held back. A written line reports those held before it,
      // so the count starts again from zero.
      heldAtEnd = log.empty() ? heldAtEnd + 1 : 0;
      flood += log;
    }
  // Three other users, each refused for the first time, while the flooding user is still being
  // limited. Their lines must come out despite the flood.
  const std::string others = Exchange(*request(200), peerWithUid(1000)).log +
                             Exchange(*request(kListUsersRequest), peerWithUid(1001)).log +
                             Exchange(*request(7), peerWithUid(0)).log;
  // Taken before the sleep, so it spans the flood alone apart from the three exchanges above.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  // Slightly longer than the one-second interval, so the next refusal is due a line of its own.
  std::this_thread::sleep_for(1100ms);
  const std::string after = Exchange(*request(kListGroupsRequest), peerWithUid(kNobody)).log;
  userLineThrottle().setInterval(std::chrono::steady_clock::duration::zero());

  // The first of the flood is written in full, at once.
  EXPECT_EQ(flood.find("| ERROR | Invalid message type: -56\n"), flood.find("| ERROR | ")) << flood;
  const size_t lines = count(flood, "| ERROR | ");
  EXPECT_GE(lines, 1u);
  // One line at once plus one for each full second: a flood lasting 2.7 s truncates to 2 and may
  // hold at most 3 lines.
  EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 1) << flood;
  EXPECT_EQ(count(others, "| ERROR | Invalid message type: -56\n"), 1u) << others;
  EXPECT_EQ(count(others, "| ERROR | Control request 20 refused for uid 1001 (pid 4242)\n"), 1u) << others;
  EXPECT_EQ(count(others, "| ERROR | Invalid message type: 7\n"), 1u) << others;
  // Past a quiet second the next refusal has its line, and every refusal of the flood not
  // written is counted on a line after it.
  const std::string line =
      "| ERROR | Control request " + std::to_string(kListGroupsRequest) + " refused for uid 65534 (pid 4242)" +
      (heldAtEnd == 0 ? "" : " (" + std::to_string(heldAtEnd) + " more like it held back since the last)") + "\n";
  EXPECT_EQ(count(after, line), 1u) << after;
  // Adds up the held-back counts from the flood and from the line after it. With the flood's own
  // lines, they must account for all 60 * 5 = 300 refusals, so none vanishes uncounted.
  size_t counted = 0;
  const std::string tail = " more like it held back since the last)\n";
  const std::string all = flood + after;
  // The last '(' before the tail opens the count, not the pid: in "(pid 4242) (12 more like it"
  // the search backwards stops at the second one, and stoul reads 12 up to the space.
  for (size_t at = all.find(tail); at != std::string::npos; at = all.find(tail, at + 1))
    counted += std::stoul(all.substr(all.rfind('(', at) + 1));
  EXPECT_EQ(counted + lines, kRounds * kinds.size()) << all;
}

// Asked once as root and once as an unprivileged user, because the answer must not depend on who
// asks.
TEST_F(ControlServerTest, VersionRepliesAreIdenticalAndCarryTheProgramVersion) {
  Exchange first(*request(kVersionRequest), peerWithUid(0));
  Exchange second(*request(kVersionRequest), peerWithUid(kNobody));
  ASSERT_EQ(first.sent.size(), 1u);
  ASSERT_EQ(second.sent.size(), 1u);
  // Compares the full records, so bytes outside the version fields must match too and stale memory
  // in a reply would show up.
  EXPECT_EQ(std::memcmp(first.sent[0].get(), second.sent[0].get(), sizeof(ControlMessage)), 0);
  const ControlMessage& reply = *first.sent[0];
  EXPECT_EQ(reply.type, kVersionReply);
  EXPECT_EQ(reply.payload.version.version[0], 3);
  EXPECT_EQ(reply.payload.version.version[1], 2);
  EXPECT_EQ(reply.payload.version.version[2], 5);
  EXPECT_EQ(reply.payload.version.version[3], 351);
}

// A valid header is 25 bytes: 12 of magic, one version byte and three little-endian 32-bit words.
// A good header alone is not enough for ok; the database in service must hold signatures and have
// the generation the header names.
TEST_F(ControlServerTest, BundleHeaderReplyReadsOnlyAWellFormedHeader) {
  // The explicit length keeps the trailing zero byte, which a plain C string conversion would
  // drop. The same goes for the words below.
  const std::string magic("VLBUNDLE!\r\n\0", 12);
  const std::string words(
      "\x00\xf1\x53\x65"
      "\x02\x00\x01\x00"
      "\x04\x00\x03\x00",
      12);
  // The generation in service: the one built from this header, another one, an empty
  // database, or none at all.
  enum InService { kThisBundle, kOtherBundle, kEmpty, kNothing };
  struct Case {
    const char* name;
    std::string bytes;
    bool present;
    InService inService;
    std::int32_t ok;
  } cases[] = {
      {"missing", "", false, kThisBundle, 0},
      {"valid", magic + '\x01' + words, true, kThisBundle, 1},
      {"valid with entries after it", magic + '\x01' + words + "more", true, kThisBundle, 1},
      {"version 2", magic + '\x02' + words, true, kThisBundle, 0},
      {"shorter than 25 bytes", magic + '\x01' + words.substr(0, 11), true, kThisBundle, 0},
      {"wrong magic", "VLBUNDLE?\r\n" + std::string(1, '\0') + '\x01' + words, true, kThisBundle, 0},
      // A valid header whose bundle did not load is no version of the signatures in use.
      {"valid, an older bundle in service", magic + '\x01' + words, true, kOtherBundle, 0},
      {"valid, no signatures in service", magic + '\x01' + words, true, kEmpty, 0},
      {"valid, no database at all", magic + '\x01' + words, true, kNothing, 0},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file, so a case with present unset really runs without one.
    std::remove((directory_ + "/vexo_003.dat").c_str());
    if (c.present) writeBundle(c.bytes);
    SignatureDatabase* database = c.inService == kNothing ? nullptr : new SignatureDatabase();
    if (database != nullptr) {
      // 1700000000 is 0x6553f100, the header's first word (00 f1 53 65) read little-endian, so it
      // marks this bundle as the one in service; 1600000000 stands for an older one. The empty
      // database keeps the matching generation, so only holdsSignatures can make that case fail.
      database->generation = c.inService == kOtherBundle ? 1600000000u : 1700000000u;
      database->holdsSignatures = c.inService != kEmpty;
    }
    Scanner::publishDatabase(database);
    Exchange exchange(*request(kBundleHeaderRequest), peerWithUid(kNobody));
    ASSERT_EQ(exchange.sent.size(), 1u) << c.name;
    const BundleHeaderReply& header = exchange.sent[0]->payload.bundleHeader;
    EXPECT_EQ(exchange.sent[0]->type, kBundleHeaderReply);
    EXPECT_EQ(header.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(header.bundleTime, 1700000000u);
      // The bytes 02 00 01 00 read little-endian give 0x00010002.
      EXPECT_EQ(header.bundleVersion1, 0x00010002u);
      EXPECT_EQ(header.bundleVersion2, 0x00030004u);
      EXPECT_EQ(signatureBundleVersion.load(), 1700000000u);
    }
  }
  // Withdraws the last database, since later tests count on none being published.
  Scanner::publishDatabase(nullptr);
}

TEST_F(ControlServerTest, StatusReplyWithoutManagementServer) {
  // 90061 seconds is one day, one hour, one minute and one second. The check below is a lower
  // bound because the clock may move on before the reply is built.
  processStartTime = std::time(nullptr) - 90061;
  // A published database is needed for managed to be 0; with none, status reports
  // kStatusNoSignatures instead.
  auto* database = new SignatureDatabase();
  database->generation = 1700000000u;
  Scanner::publishDatabase(database);
  Exchange exchange(*request(kStatusRequest), peerWithUid(kNobody));
  Scanner::publishDatabase(nullptr);
  ASSERT_EQ(exchange.sent.size(), 1u);
  const StatusReply& status = exchange.sent[0]->payload.status;
  EXPECT_EQ(exchange.sent[0]->type, kStatusReply);
  EXPECT_EQ(status.managed, 0);
  EXPECT_GE(status.serviceUptime, 90061);
  EXPECT_EQ(status.configTimeStamp, 0);
  EXPECT_STREQ(status.serverAddress, " - ");
}

// Status says when nothing is matched against signatures: no database, or the empty one.
TEST_F(ControlServerTest, StatusReplySaysWhenNoSignaturesAreInService) {
  // False publishes no database at all, true publishes one that holds no signatures. Clients get
  // the same status for both.
  for (const bool empty : {false, true}) {
    SignatureDatabase* database = nullptr;
    if (empty) {
      database = new SignatureDatabase();
      database->holdsSignatures = false;
    }
    Scanner::publishDatabase(database);
    Exchange exchange(*request(kStatusRequest), peerWithUid(kNobody));
    Scanner::publishDatabase(nullptr);
    ASSERT_EQ(exchange.sent.size(), 1u);
    EXPECT_EQ(exchange.sent[0]->payload.status.managed, kStatusNoSignatures) << empty;
  }
}

// With signatures in service, a reload that refused the installed bundle leaves them there and
// status says they are not current.
TEST_F(ControlServerTest, StatusReplySaysWhenTheInstalledBundleDidNotLoad) {
  // A header with nothing behind it reads, but never opens as a bundle.
  writeBundle(std::string("VLBUNDLE!\r\n\0", 12) + '\x01' +
              std::string("\x00\xf1\x53\x65"
                          "\x02\x00\x01\x00"
                          "\x04\x00\x03\x00",
                          12));
  // Stubs stand in for the effects of a reload. Reporting signatures in service makes the failed
  // load a case of old signatures staying in use.
  SignatureReloadActions actions;
  actions.signaturesInService = [] { return true; };
  actions.clearHashCache = [] {};
  actions.scheduleRetry = [] {};
  auto* database = new SignatureDatabase();
  // Older than the 1700000000 in the bundle header written above, as if the installed file were
  // newer than what is loaded.
  database->generation = 1600000000u;
  Scanner::publishDatabase(database);
  ::testing::internal::CaptureStderr();
  reloadSignatures(fromUtf8(directory_ + "/vexo_003.dat"), nullptr, actions);
  ::testing::internal::GetCapturedStderr();
  Exchange exchange(*request(kStatusRequest), peerWithUid(kNobody));
  Scanner::publishDatabase(nullptr);
  ASSERT_EQ(exchange.sent.size(), 1u);
  EXPECT_EQ(exchange.sent[0]->payload.status.managed, kStatusSignaturesNotCurrent);
  // A reload without a bundle file ends the failed state for the tests after this one.
  std::remove((directory_ + "/vexo_003.dat").c_str());
  // Supplied only for the second reload, which finds no bundle file.
  actions.initNoSig = [] { return true; };
  ::testing::internal::CaptureStderr();
  reloadSignatures(fromUtf8(directory_ + "/vexo_003.dat"), nullptr, actions);
  ::testing::internal::GetCapturedStderr();
  // The failed state outlives this test's objects, so the clean-up is checked; left set, it would
  // alter the status later tests see.
  EXPECT_FALSE(signaturesNotCurrent());
}

// Refusal takes three forms here. Listings and device events get no reply and the connection is
// closed, while a scan gets two records and a password reset one, both leaving the connection open
// so the client can read the result.
TEST_F(ControlServerTest, UsersWithoutPrivilegesAreRefusedAllButTheOpenRequests) {
  struct Case {
    std::uint8_t type;
    std::size_t replies;
    ControlOutcome outcome;
  } cases[] = {
      {kVersionRequest, 1, ControlOutcome::Continue},        {kBundleHeaderRequest, 1, ControlOutcome::Continue},
      {kSignatureCountRequest, 1, ControlOutcome::Continue}, {kStatusRequest, 1, ControlOutcome::Continue},
      {kManualScanRequest, 2, ControlOutcome::Continue},     {kPasswordResetRequest, 1, ControlOutcome::Continue},
      {kDeviceEventRequest, 0, ControlOutcome::Close},       {kListProcessesRequest, 0, ControlOutcome::Close},
      {kListUsersRequest, 0, ControlOutcome::Close},         {kListConnectionsRequest, 0, ControlOutcome::Close},
      {kListPackagesRequest, 0, ControlOutcome::Close},
  };
  for (const Case& c : cases) {
    Exchange exchange(*request(c.type), peerWithUid(kNobody));
    EXPECT_EQ(exchange.sent.size(), c.replies) << int(c.type);
    EXPECT_EQ(exchange.outcome, c.outcome) << int(c.type);
    // A single reply means the request was served, except for a password reset, whose one reply
    // carries the refusal. A scan's two replies therefore count as refused and the version
    // request's one does not.
    const bool refused = c.replies != 1 || c.type == kPasswordResetRequest;
    const std::string line =
        "| ERROR | Control request " + std::to_string(c.type) + " refused for uid 65534 (pid 4242)\n";
    // Works in both directions: a refused request must have its log line, and a served one must
    // not.
    EXPECT_EQ(exchange.log.find(line) != std::string::npos, refused) << exchange.log;
  }
}

// The refusal has the same shape as a scan result, a file record followed by an end record, so a
// client reading until the end state still finishes. The requested path is echoed back, and zero
// totals show nothing was counted.
TEST_F(ControlServerTest, ScanFromUserWithoutPrivilegesIsUnauthorizedAndNotWalked) {
  auto scan = request(kManualScanRequest);
  std::strcpy(scan->payload.manualScan.path, "/root/secret");
  Exchange exchange(*scan, peerWithUid(1000));
  ASSERT_EQ(exchange.sent.size(), 2u);
  const ScanProgressReply& result = exchange.sent[0]->payload.scanProgress;
  EXPECT_EQ(exchange.sent[0]->type, kManualScanReply);
  EXPECT_EQ(result.state, kScanStateFile);
  EXPECT_EQ(result.result, kScanResultUnauthorized);
  EXPECT_STREQ(result.path, "/root/secret");
  const ScanProgressReply& end = exchange.sent[1]->payload.scanProgress;
  EXPECT_EQ(exchange.sent[1]->type, kManualScanReply);
  EXPECT_EQ(end.state, kScanStateEnd);
  EXPECT_EQ(end.totalScanned, 0);
  EXPECT_EQ(end.totalInfected, 0);
}

// The user id of the peer decides, not the pid written in the request: claiming pid 1 does not
// help a user who is not root, even with the right password. Root may clear an empty setting
// outright but needs the matching password once one is stored.
TEST_F(ControlServerTest, PasswordResetTrustsThePeerNotTheRequest) {
  // The array is zero-padded to 16 bytes, so the record is made from "secret" followed by ten
  // zeros.
  const std::uint8_t secret[16] = {'s', 'e', 'c', 'r', 'e', 't'};
  const std::string record = makePasswordRecord(secret);
  // The result is 1 when the password was cleared. 102 covers both a peer who is not root and a
  // wrong password, while 110 is for root offering none although one is stored.
  struct Case {
    const char* name;
    uid_t uid;
    std::int32_t claimedPid;
    const char* stored;
    const char* offered;
    std::int32_t result;
    bool cleared;
  } cases[] = {
      {"non-root claiming pid 1, nothing stored", kNobody, 1, "", "", 102, false},
      {"non-root with the right password", kNobody, 1, record.c_str(), "secret", 102, false},
      {"root, nothing stored", 0, 0, "", "", 1, true},
      {"root, stored, none offered", 0, 0, record.c_str(), "", 110, false},
      {"root, wrong password", 0, 0, record.c_str(), "secreT", 102, false},
      {"root, right password", 0, 0, record.c_str(), "secret", 1, true},
  };
  for (const Case& c : cases) {
    SettingsDatabase::instance()->setText("CC.Password.Value", std::wstring(c.stored, c.stored + std::strlen(c.stored)),
                                          true);
    auto reset = request(kPasswordResetRequest);
    reset->payload.passwordReset.pid = c.claimedPid;
    std::strcpy(reset->payload.passwordReset.password, c.offered);
    Exchange exchange(*reset, peerWithUid(c.uid));
    ASSERT_EQ(exchange.sent.size(), 1u) << c.name;
    EXPECT_EQ(exchange.sent[0]->type, kPasswordResetReply) << c.name;
    EXPECT_EQ(exchange.sent[0]->payload.passwordResetReply.result, c.result) << c.name;
    // A refused reset must leave the stored record exactly as it was, so the setting is read back
    // as well as the reply.
    EXPECT_EQ(SettingsDatabase::instance()->getString("CC.Password.Value", "?"),
              c.cleared ? std::string() : std::string(c.stored))
        << c.name;
  }
}

// Root sends these, so the refusal can only come from the missing terminator.
TEST_F(ControlServerTest, UnterminatedTextFieldsAreRefusedBeforeUse) {
  struct Case {
    std::uint8_t type;
    std::size_t offset;
    std::size_t length;
  } cases[] = {
      {kManualScanRequest, offsetof(ControlMessage, payload.manualScan.path), 4096},
      {kManualScanRequest, offsetof(ControlMessage, payload.manualScan.userName), 1024},
      {kPasswordResetRequest, offsetof(ControlMessage, payload.passwordReset.password), 4096},
  };
  for (const Case& c : cases) {
    auto message = request(c.type);
    // Writing by byte offset lets one loop cover fields of different payload types. The fill takes
    // the full length of the field and no zero byte is left in it.
    std::memset(reinterpret_cast<unsigned char*>(message.get()) + c.offset, 'x', c.length);
    EXPECT_FALSE(isWellFormedRequest(*message));
    Exchange exchange(*message, peerWithUid(0));
    EXPECT_TRUE(exchange.sent.empty()) << int(c.type);
    EXPECT_NE(exchange.log.find("Malformed control message of type " + std::to_string(c.type)), std::string::npos);
    // One byte shorter leaves the field terminated, and the request is served.
    reinterpret_cast<unsigned char*>(message.get())[c.offset + c.length - 1] = '\0';
    EXPECT_TRUE(isWellFormedRequest(*message));
  }
}

// Unlike the text fields above, an unterminated device event passes the well-formed check and is
// refused by its own handler, which still owes the client a reply.
TEST_F(ControlServerTest, UnterminatedDeviceEventIsAnsweredWithoutActing) {
  auto message = request(kDeviceEventRequest);
  const char add[] = "{\"ACTION\":\"add\",\"ID_TYPE\":\"cd\",\"DEVNAME\":\"/dev/sr9\"}";
  std::memset(message->payload.deviceEvent.json, ' ', sizeof message->payload.deviceEvent.json);
  // Copies the JSON without its terminator, so the field holds a valid "add" event followed by
  // spaces and no zero byte. Only the missing terminator stands in the way of acting on it.
  std::memcpy(message->payload.deviceEvent.json, add, sizeof add - 1);
  EXPECT_TRUE(isWellFormedRequest(*message));
  Exchange exchange(*message, peerWithUid(0));
  ASSERT_EQ(exchange.sent.size(), 1u);
  EXPECT_EQ(exchange.sent[0]->type, kDeviceEventReply);
  EXPECT_EQ(exchange.sent[0]->payload.deviceEvent.result, 1);
  // The reply alone would not show whether the event was acted on; the absence of this log text
  // does.
  EXPECT_EQ(exchange.log.find("New device"), std::string::npos) << exchange.log;
}

// The listings ask the machine's monitors: they are served end to end in the e2e tests.
TEST_F(ControlServerTest, RootScanWalksThePath) {
  // No signature database is published here, so the one file is reported as not scanned,
  // then the end record counts it.
  TempDir tree;
  const std::string file = tree.write("only.txt", "text");
  auto scan = request(kManualScanRequest);
  std::strcpy(scan->payload.manualScan.path, tree.path().c_str());
  Exchange exchange(*scan, peerWithUid(0));
  // One record for the single file and one to end the scan; the directory itself gets none.
  ASSERT_EQ(exchange.sent.size(), 2u);
  EXPECT_EQ(exchange.sent[0]->payload.scanProgress.state, kScanStateFile);
  EXPECT_EQ(exchange.sent[0]->payload.scanProgress.result, kScanResultNotScanned);
  EXPECT_STREQ(exchange.sent[0]->payload.scanProgress.path, file.c_str());
  EXPECT_EQ(exchange.sent[1]->payload.scanProgress.state, kScanStateEnd);
  // A file counts here although it was reported as not scanned.
  EXPECT_EQ(exchange.sent[1]->payload.scanProgress.totalScanned, 1);
  EXPECT_EQ(exchange.sent[1]->payload.scanProgress.totalInfected, 0);
}

// The fraction is cut off, not rounded: 90061.73 gives 90061. Text that is no number, negative
// values and values too large for 32 bits, such as 99999999999, all give 0.
TEST(SystemUptimeTest, ReadsTheWholeSecondsOfTheFirstNumber) {
  struct Case {
    const char* content;
    std::int32_t expected;
  } cases[] = {
      {"90061.73 1234.00\n", 90061}, {"7 8\n", 7}, {"garbage\n", 0}, {"", 0}, {"-5.0 1\n", 0}, {"99999999999.5 1\n", 0},
  };
  char path[] = "/tmp/uptime-test-XXXXXX";
  // mkstemp creates the file and opens it. Only the name is needed, so the descriptor is closed at
  // once.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Case& c : cases) {
    // Opening truncates the file, so nothing of a longer earlier case remains, and the temporary
    // stream closes before the read on the next line.
    std::ofstream(path) << c.content;
    EXPECT_EQ(readSystemUptime(path), c.expected) << c.content;
  }
  std::remove(path);
  // With the file gone, the uptime is 0 as well.
  EXPECT_EQ(readSystemUptime(path), 0);
}

// Slots are counted for the whole process, so the exact totals hold only if no slot is taken when
// the test starts.
TEST(ConnectionSlotTest, UsersWithoutPrivilegesCannotCrowdOutRoot) {
  const PeerCredentials user = peerWithUid(1000);
  const PeerCredentials root = peerWithUid(0);
  int users = 0;
  while (takeConnectionSlot(user)) ++users;
  EXPECT_EQ(users, kMaxUserConnections);
  int roots = 0;
  while (takeConnectionSlot(root)) ++roots;
  // Root gets what the users' limit leaves of the overall maximum, even after users have taken all
  // they can.
  EXPECT_EQ(roots, kMaxControlConnections - kMaxUserConnections);
  EXPECT_FALSE(takeConnectionSlot(user));
  // A freed slot can be taken again.
  releaseConnectionSlot(user);
  EXPECT_TRUE(takeConnectionSlot(user));
  // One user slot was freed and taken again, so the number to give back is still users. Releasing
  // exactly what was taken leaves the counts as they were for later tests.
  for (int i = 0; i < roots; ++i) releaseConnectionSlot(root);
  for (int i = 0; i < users; ++i) releaseConnectionSlot(user);
}

TEST(ClientHandlerTest, ServesRequestsInOrderAndDropsARecordCutShort) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto* connection = new ControlConnection;
  connection->fd = pair[0];
  // Both ends of a socketpair belong to this process, so the peer the kernel reports is the test
  // itself.
  ASSERT_TRUE(readPeerCredentials(pair[0], connection->peer));
  EXPECT_EQ(connection->peer.uid, geteuid());
  EXPECT_EQ(connection->peer.pid, getpid());
  ASSERT_TRUE(takeConnectionSlot(connection->peer));
  std::thread handler(runClientHandler, connection);

  auto message = request(kVersionRequest);
  auto reply = std::make_unique<ControlMessage>();
  // Two rounds on one connection show that the handler goes back to reading after a reply.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(sendExactly(pair[1], nullptr, message.get(), sizeof *message), std::int32_t(sizeof *message));
    ASSERT_EQ(receiveExactly(pair[1], nullptr, reply.get(), sizeof *reply, 60), std::int32_t(sizeof *reply));
    EXPECT_EQ(reply->type, kVersionReply);
  }
  // Half a record, then the peer goes: nothing is answered and the thread ends.
  ASSERT_EQ(sendExactly(pair[1], nullptr, message.get(), 1000), 1000);
  // Closes only the sending direction. The handler sees the stream end inside a record, while this
  // side can still read and so notice an unwanted reply.
  shutdown(pair[1], SHUT_WR);
  EXPECT_EQ(receiveExactly(pair[1], nullptr, reply.get(), sizeof *reply, 60), 0);
  // Returns only if the handler ended on the cut-off record; one still waiting for the rest would
  // hang here.
  handler.join();
  close(pair[1]);
}

// The delay starts at 1, doubles after each early death and stops at 64. A worker that lived 30
// seconds or got as far as serving puts it back to 1: after 16, living 29 s gives 32, whereas
// after 64, living 30 s gives 1.
TEST(RestartDelayTest, BacksOffWhileWorkersDieAtStart) {
  struct Case {
    unsigned previous;
    std::time_t lived;
    unsigned expected;
    // The worker got as far as serving: its end is no start-up failure, however soon.
    bool served = false;
  } cases[] = {
      {0, 0, 1},   {0, 500, 1}, {1, 0, 2},    {2, 1, 4},        {16, 29, 32},    {32, 0, 64},
      {64, 0, 64}, {64, 30, 1}, {8, 3600, 1}, {32, 2, 1, true}, {1, 0, 1, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nextRestartDelay(c.previous, c.lived, c.served), c.expected)
        << c.previous << " after " << c.lived << " s" << (c.served ? ", served" : "");
}

}  // namespace
