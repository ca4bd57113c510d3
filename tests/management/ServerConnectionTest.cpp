/*
 * Runs the management connection thread against a scripted local TLS server and judges it by its
 * log lines, the stored connection reports and the bytes the server got back. The fixture points
 * the global data directory at a temporary folder, shortens the global timings and clears what an
 * earlier connection stored. A typical test starts a server, writes a configuration with that
 * server's port, then lets one helper start the thread, poll for a server event, stop the thread
 * and return the log. That order matters: the port is known once the server exists, and the log is
 * complete once the thread has been joined.
 */
#include "management/ServerConnection.h"

#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "management/ManagementSession.h"
#include "management/support/ManagementTestSupport.h"
#include "service/ManagementHooks.h"
#include "service/ServiceBody.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// Atomic because a test thread changes it while the connection thread reads the clock.
std::atomic<std::time_t> clockOffset{0};

// Has the signature of std::time, so it can stand in for it as the clock of the timings.
std::time_t shiftedClock(std::time_t* out) {
  const std::time_t value = std::time(nullptr) + clockOffset.load();
  if (out != nullptr) *out = value;
  return value;
}

// An empty part is found in any text, so a table row with "" as its expected wording passes
// whatever the text is.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ServerConnectionTest : public ManagementDatabaseSuite {
 protected:
  void SetUp() override {
    dataDirectory = fromUtf8(data_.path() + "/");
    ManagementTimings& timings = managementTimings();
    // Starts from the defaults, so a value changed by one test cannot reach the next.
    timings = ManagementTimings{};
    timings.headerIdleSeconds = 1;
    // Three header time-outs of 1 s fit into the silence limit, which lets the silence test see
    // the connection outlive single time-outs.
    timings.silenceSeconds = 3;
    timings.failedAttemptPauseMilliseconds = 1500;
    timings.packetPauseMilliseconds = 10;
    timings.idlePauseMilliseconds = 50;
    timings.connectSeconds = 5;
    timings.clock = shiftedClock;
    clockOffset = 0;
    ReportDatabase::instance()->deleteAllReports();
    // With no earlier connection on record, the first report of a test has to give a gap of 0.
    SettingsDatabase::instance()->setInt("private.managedLastConnect", 0, true);
  }
  void TearDown() override { managementTimings() = ManagementTimings{}; }

  void writeConfig(int port, const std::string& host = "localhost") {
    const std::string path = data_.file("management.json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the mode is changed and before the thread can read it.
    std::ofstream(path) << nlohmann::json{{"host", host}, {"port", port}, {"caCertificate", certificate("ca.pem")}};
    // A configuration that others can read is refused, and then the client would not connect at
    // all.
    chmod(path.c_str(), 0600);
  }

  // Runs the connection thread until `done` holds (or 20 s), then stops it; returns its log.
  std::string runConnectionUntil(const std::function<bool()>& done) {
    // Capturing starts before the thread does, so its first line is included.
    testing::internal::CaptureStderr();
    // Must be set before the thread starts, because the thread runs only as long as this flag
    // holds.
    serviceRunning = true;
    std::thread connection(runServerConnection);
    // Running into the limit is not reported here: the log is returned either way, and the
    // caller's own checks have to fail.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    serviceRunning = false;
    // The join comes before the capture ends, so lines and reports written while the thread shuts
    // down are there for the caller.
    connection.join();
    return testing::internal::GetCapturedStderr();
  }

  static std::vector<std::pair<int, std::int64_t>> connectionReports() {
    std::vector<ReportRecord> records = ReportDatabase::instance()->listReportsOfType(2);
    // Sorted by id to get the order in which the reports were made, whatever order the database
    // lists them in.
    std::sort(records.begin(), records.end(), [](const ReportRecord& a, const ReportRecord& b) { return a.id < b.id; });
    std::vector<std::pair<int, std::int64_t>> reports;
    // Keeps subtype 11, a connection made, and 12, a connection ended. The second half of each
    // pair is the gap in seconds for an 11.
    for (const ReportRecord& record : records)
      if (record.subType == 11 || record.subType == 12) reports.emplace_back(record.subType, record.i[4]);
    return reports;
  }

  static std::string certificate(const std::string& name) { return certificates() + "/" + name; }

  TempDir data_;
};

// The first connection reports 0 s of disconnection; after a drop and a refused attempt, the
// reconnect reports the real gap. The flag is up only while connected.
TEST_F(ServerConnectionTest, ConnectionsAreReportedWithTheGapBeforeThem) {
  // The outer list of the script has one entry per connection, and each entry lists the steps for
  // that connection: here a drop after half a second, a refusal, then nothing.
  FakeManagementServer server(data_.path(), certificate("server.pem"), certificate("server.key"),
                              R"([["sleep:0.5", "close"], ["reject"], []])");
  writeConfig(server.port());
  bool sawConnected = false;
  const std::string log = runConnectionUntil([&] {
    if (server.waitForEvent("ready 3", 0)) {
      // The server is ready once its side of the handshake is done; the client raises the
      // flag after its own, which a loaded machine may take a while to finish.
      const auto end = std::chrono::steady_clock::now() + 10s;
      // The assignment inside the condition keeps the last value read, so the result survives the
      // thread being stopped.
      while (!(sawConnected = managementConnected.load()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
      // Returns true even if the flag never rose; the check of sawConnected then fails without
      // waiting for the outer limit.
      return true;
    }
    return false;
  });
  EXPECT_TRUE(sawConnected) << log;
  // The thread has been joined by now, so stopping the service must have lowered the flag too.
  EXPECT_FALSE(managementConnected.load());
  EXPECT_TRUE(contains(log, "| INFO  | Managed thread started\n")) << log;
  EXPECT_TRUE(contains(log, "| INFO  | Peer disconnected\n")) << log;
  EXPECT_TRUE(contains(log, "| ERROR | MC_ConnFail, connstatus: 5\n")) << log;
  const auto reports = connectionReports();
  // Two connections give two pairs of reports, and the refused attempt adds none. This is an
  // ASSERT because the lines below index the list.
  ASSERT_EQ(reports.size(), 4u) << log;
  EXPECT_EQ(reports[0], std::make_pair(11, std::int64_t(0)));
  EXPECT_EQ(reports[1].first, 12);
  EXPECT_EQ(reports[2].first, 11);
  EXPECT_GE(reports[2].second, 1);  // the refused attempt's pause of 1.5 s
  EXPECT_EQ(reports[3].first, 12);
  // SetUp stored 0, so a number this large shows that the connection saved a clock time.
  EXPECT_GT(SettingsDatabase::instance()->getInt("private.managedLastConnect", 0), 1700000000);
}

// What arrives on the line, and what the connection makes of it. Every case ends the first
// connection; the client then reconnects at once.
TEST_F(ServerConnectionTest, PacketStreamCases) {
  // A header is seven bytes: type and length in little-endian order, then the low byte of the sum
  // of the six before it. For 87 13 00 00 00 00 the type is 0x1387 = 4999, the length is 0 and the
  // checksum is 0x87 + 0x13 = 0x9a, so 9b must be rejected.
  const struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> present;
    // For the close inside a header nothing is listed as present, so this list carries the whole
    // check: such an end is logged with none of these lines.
    std::vector<std::string> absent;
  } cases[] = {
      {"unknown type",
       R"(["send:871300000000 9a"])",
       {"| INFO  | Packet 4999 0\n", "| ERROR | Unknown command -> 4999\n"},
       {"Invalid packet"}},
      {"header in two pieces",
       R"(["send:871300", "sleep:0.3", "send:0000009a"])",
       {"| INFO  | Packet 4999 0\n", "| ERROR | Unknown command -> 4999\n"},
       {"Invalid packet"}},
      {"checksum off by one",
       R"(["send:871300000000 9b"])",
       {"| ERROR | Invalid packet\n"},
       {"Packet 4999", "Unknown command"}},
      {"peer closes inside a header",
       R"(["send:871300", "close"])",
       {},
       {"Packet 4999", "Invalid packet", "Peer disconnected", "Error in recv", "Unknown command"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = c.script;
    // The spaces only set the checksum apart for the reader. They are all removed, so no step in
    // this table may depend on one.
    script.erase(std::remove(script.begin(), script.end(), ' '), script.end());
    FakeManagementServer server(data_.path(), certificate("server.pem"), certificate("server.key"),
                                "[" + script + ", []]");
    writeConfig(server.port());
    // One thread serves both connections in turn, so when the second is ready, everything about
    // the first has been logged.
    const std::string log = runConnectionUntil([&] { return server.waitForEvent("ready 2", 0); });
    for (const std::string& line : c.present) EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    for (const std::string& line : c.absent) EXPECT_FALSE(contains(log, line)) << line << "\n" << log;
  }
}

// Rows of the packet table reach their handlers through the loop, and the stream stays in step
// from one packet to the next.
TEST_F(ServerConnectionTest, TransferPacketsAreAnsweredThroughTheLoop) {
  const std::string idReply = data_.file("id.bin");
  const std::string listReply = data_.file("list.bin");
  // The first packet is type 5003 without a body. The second is 5005 with eight body bytes, which
  // are 2147483647 and -1 as little-endian numbers; its checksum is 0x8d + 0x13 + 0x08 = 0xa8.
  // Each "expect" gives a byte count and the file that receives those bytes.
  const std::string script = "[[\"send:8b13000000009e\", \"expect:11:" + idReply +
                             "\", \"send:8d1308000000a8ffffff7fffffffff\", \"expect:7:" + listReply +
                             "\", \"sleep:0.2\", \"close\"], []]";
  FakeManagementServer server(data_.path(), certificate("server.pem"), certificate("server.key"), script);
  writeConfig(server.port());
  const std::string log = runConnectionUntil([&] { return server.waitForEvent("received 1 7", 0); });
  const std::string id = readWholeFile(idReply);
  // Seven header bytes and a four-byte id. The size must hold before the substr and memcpy below
  // may read that far.
  ASSERT_EQ(id.size(), 11u) << log;
  // The length is given explicitly because the literal contains zero bytes. The header's length
  // field is 0 although the id follows, so a receiver has to know the size of this reply from its
  // type, 5004.
  EXPECT_EQ(id.substr(0, 7), std::string("\x8c\x13\x00\x00\x00\x00\x9f", 7));
  std::int32_t lastId = 0;
  std::memcpy(&lastId, id.data() + 7, 4);
  // The last report while connected is the connection's own.
  const std::vector<ReportRecord> last = ReportDatabase::instance()->listReportsAfter(lastId - 1, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].id, lastId);
  EXPECT_EQ(last[0].subType, 11);
  EXPECT_EQ(readWholeFile(listReply), std::string("\x8e\x13\x00\x00\x00\x00\xa1", 7)) << log;
}

// A fixed answer keeps the connection for the next packet; a scan of a type not supported ends
// it after its line, before the server's next packet is read.
TEST_F(ServerConnectionTest, RemoteCommandsAreAnsweredThroughTheLoop) {
  const std::string answer = data_.file("answer.bin");
  // Type 5064 is sent, then 5014 with the numbers 5 and 2 as its body, then 5064 again. The third
  // packet is already on its way when the client hangs up, so a loop that went on reading would
  // log it.
  const std::string script = "[[\"send:c81300000000db\", \"expect:8:" + answer +
                             "\", \"send:961308000000b10500000002000000\", \"send:c81300000000db\", \"wait-eof\"], []]";
  FakeManagementServer server(data_.path(), certificate("server.pem"), certificate("server.key"), script);
  writeConfig(server.port());
  const std::string log = runConnectionUntil([&] { return server.waitForEvent("ready 2", 0); });
  // The answer is a header of type 5044 followed by a single byte, 1.
  EXPECT_EQ(readWholeFile(answer), std::string("\xb4\x13\x00\x00\x00\x00\xc7\x01", 8)) << log;
  EXPECT_TRUE(contains(log, "| INFO  | Scan type not supported: task id = 5, scan type = 2\n")) << log;
  // The second 5064 was never read: one answer only, and the line of the second packet is absent.
  const std::size_t first = log.find("Packet 5064 0");
  EXPECT_NE(first, std::string::npos) << log;
  // If the first search found nothing, npos + 1 wraps to 0 and this one starts at the beginning,
  // so only the check above fails.
  EXPECT_EQ(log.find("Packet 5064 0", first + 1), std::string::npos) << log;
}

// A silent server is dropped at the first header time-out past the silence limit; a clock set
// back restarts the silence timer instead.
TEST_F(ServerConnectionTest, SilenceEndsTheConnectionUnlessTheClockWentBack) {
  // Seconds the first connection lasted, index 0 with a steady clock and index 1 with the step
  // back. A missing event leaves 0, which fails the checks below.
  double lasted[2] = {0, 0};
  for (int stepBack = 0; stepBack < 2; ++stepBack) {
    FakeManagementServer server(data_.path(), certificate("server.pem"), certificate("server.key"),
                                R"([["wait-eof"], []])");
    writeConfig(server.port());
    std::thread stepper([&] {
      if (stepBack) {
        // Late enough that much of the silence has been counted, yet before the limit of 3 s would
        // end the connection.
        std::this_thread::sleep_for(2500ms);
        clockOffset = -100;
      }
    });
    runConnectionUntil([&] { return server.waitForEvent("eof 1", 0); });
    stepper.join();
    // Put back only after both threads have ended, so neither pass sees the clock jump forward.
    clockOffset = 0;
    // The event text is "eof 1 " and the duration in seconds; that prefix is six characters long.
    for (const std::string& event : server.events())
      if (event.rfind("eof 1 ", 0) == 0) lasted[stepBack] = std::stod(event.substr(6));
  }
  EXPECT_GE(lasted[0], 3.0);
  // At least 2.5 s before the step and a full 3 s of silence after it.
  EXPECT_GE(lasted[1], 5.5);
  EXPECT_LT(lasted[0], lasted[1]);
}

// Only a server whose certificate chains to the configured CA and names the configured host
// gets a connection; anything else is one "MC_ConnFail" line per attempt and no packet.
TEST_F(ServerConnectionTest, UnverifiedServersGetNoConnection) {
  const struct Case {
    const char* name;
    const char* certificate;
    bool plain;
    const char* host;
    int status;
  } cases[] = {
      {"another CA", "foreign.pem", false, "localhost", kConnectUnverified},
      {"another host", "otherhost.pem", false, "localhost", kConnectUnverified},
      {"address not in the certificate", "otherhost.pem", false, "127.0.0.1", kConnectUnverified},
      {"expired", "expired.pem", false, "localhost", kConnectUnverified},
      {"plain TCP", "server.pem", true, "localhost", kConnectHandshake},
  };
  // Every case goes through a failed attempt, so the pause of 1.5 s from SetUp is shortened.
  managementTimings().failedAttemptPauseMilliseconds = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same key is used with each certificate. The scripted packet would show up in the log if
    // a connection were made in spite of the certificate.
    FakeManagementServer server(data_.path(), certificate(c.certificate), certificate("server.key"),
                                R"([["send:871300000000 9a"]])", c.plain);
    writeConfig(server.port(), c.host);
    // Waits for the accept, since "ready" belongs to a finished handshake. The attempt may still
    // be under way at this point; joining the thread lets its log line arrive.
    const std::string log = runConnectionUntil([&] { return server.waitForEvent("accepted 1", 0); });
    EXPECT_TRUE(contains(log, "| ERROR | MC_ConnFail, connstatus: " + std::to_string(c.status) + "\n")) << log;
    EXPECT_FALSE(contains(log, "Packet ")) << log;
    // Reports are cleared once per test and not per case, so this also covers the cases before.
    EXPECT_TRUE(connectionReports().empty());
  }

  // The address itself verifies when the certificate lists it.
  FakeManagementServer server(data_.path(), certificate("server.pem"), certificate("server.key"), "[[]]");
  // The same address failed above with a certificate that does not list it, so the certificate
  // makes the difference.
  writeConfig(server.port(), "127.0.0.1");
  const std::string log = runConnectionUntil([&] { return server.waitForEvent("ready 1", 0); });
  EXPECT_FALSE(contains(log, "MC_ConnFail")) << log;
}

TEST_F(ServerConnectionTest, ConfigurationDecidesManagedMode) {
  const std::string path = data_.file("management.json");
  const std::string ca = certificate("ca.pem");
  const struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    bool managed;
    // A part of the expected message. It is empty for valid files, where the text is not checked.
    const char* problem;
  } cases[] = {
      {"complete", R"({"host":"h","port":7,"caCertificate":")" + ca + "\"}", 0600, true, ""},
      {"with a client certificate",
       R"({"host":"h","port":7,"caCertificate":"c","clientCertificate":"a","clientKey":"b"})", 0600, true, ""},
      {"readable by others", R"({"host":"h","port":7,"caCertificate":"c"})", 0644, false, "open to nobody else"},
      {"not JSON", "host=h", 0600, false, "is not a JSON object"},
      {"no port", R"({"host":"h","caCertificate":"c"})", 0600, false, "\"port\" from 1 to 65535"},
      {"port too large", R"({"host":"h","port":70000,"caCertificate":"c"})", 0600, false, "from 1 to 65535"},
      {"no CA", R"({"host":"h","port":7})", 0600, false, "needs \"caCertificate\""},
      {"key without certificate", R"({"host":"h","port":7,"caCertificate":"c","clientKey":"b"})", 0600, false,
       "or neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << c.text;
    // Truncating a file keeps its mode, so without this the 0644 of one case would carry over to
    // the next.
    chmod(path.c_str(), c.mode);
    std::string problem;
    EXPECT_EQ(readManagementConfig(path, &problem).has_value(), c.managed);
    EXPECT_TRUE(contains(problem, c.problem)) << problem;
    // Takes no path: it finds the same file through the data directory set in SetUp.
    EXPECT_EQ(isManagedMode(), c.managed);
  }
  std::remove(path.c_str());
  // Starts with old text to show that a missing file clears it: having no configuration means
  // unmanaged mode and is not a problem to report.
  std::string problem = "stale";
  EXPECT_FALSE(readManagementConfig(path, &problem));
  EXPECT_EQ(problem, "");
  EXPECT_EQ(managementServerName(), "");
  int status = 0;
  // Without a configuration no session is opened, and the status tells this apart from a failed
  // connection.
  EXPECT_EQ(openManagementSession(status), nullptr);
  EXPECT_EQ(status, kConnectNoConfiguration);
}

TEST_F(ServerConnectionTest, TheThreadStartsOnce) {
  serviceRunning = true;
  testing::internal::CaptureStderr();
  startServerConnection();
  // Called without waiting for the first thread, so the running mark alone has to keep a second
  // one from working.
  startServerConnection();
  serviceRunning = false;
  // There is no thread handle to join, so the mark is polled for up to 500 times 10 ms, or 5 s.
  for (int i = 0; i < 500 && serverConnectionRunning.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  // Read after the wait, because the thread may still write to stderr until it ends.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(serverConnectionRunning.load(), 0);
  EXPECT_TRUE(contains(log, "| INFO  | Managed thread already running.\n")) << log;
}

}  // namespace
