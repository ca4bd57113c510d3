// The real i386 control client against a stand-in daemon that answers with chosen records, so
// that every output form of the client can be seen.
#include "e2e/support/E2eSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <memory>
#include <regex>

using namespace e2e;

namespace {

// Runs the real client program and checks its exit status and the exact text it prints. In most
// tests a FakeDaemon is started first with a callback that receives the client's request and sends
// back ControlMessage records built by the helpers below; runClient then returns once the client
// has exited. Control therefore passes from test to client, to callback, and back through the
// client's output. Two tests start no daemon, to see what the client does alone. Cases in a loop
// get a daemon of their own, so nothing carries over between them.
class ClientTest : public PrivateNamespaceTest {};

// make_unique without arguments value-initialises the record, so callers set only the fields their
// case is about.
std::unique_ptr<ControlMessage> record(std::uint8_t type) {
  auto r = std::make_unique<ControlMessage>();
  r->type = type;
  return r;
}

// One file's outcome within a scan, as opposed to the end record. snprintf bounds both texts by
// their fields and terminates them, so an overlong path or name would be cut, not overflow.
std::unique_ptr<ControlMessage> scanResult(const char* path, int result, int percent, const char* name) {
  auto r = record(kManualScanReply);
  r->payload.scanProgress.state = kScanStateFile;
  r->payload.scanProgress.result = result;
  r->payload.scanProgress.percent = percent;
  std::snprintf(r->payload.scanProgress.path, sizeof r->payload.scanProgress.path, "%s", path);
  std::snprintf(r->payload.scanProgress.malwareName, sizeof r->payload.scanProgress.malwareName, "%s", name);
  return r;
}

// Answers a scan request with one record per result code the client knows, and one it doesn't.
void answerScan(const ControlMessage& request, const FakeDaemon::Sender& send) {
  if (request.type != kManualScanRequest) return;
  send(*scanResult("/srv/clean", kScanResultClean, 0, ""));
  send(*scanResult("/srv/denied", kScanResultNotScanned, 0, ""));
  send(*scanResult("/srv/bad", kScanResultInfected, 87, ""));
  send(*scanResult("/srv/evil", kScanResultInfected, 100, "Trojan.Test"));
  send(*scanResult("/srv/theirs", kScanResultUnauthorized, 0, ""));
  // A number outside the named results, to reach the client's fallback wording: "Bad Response
  // (77)" in normal mode, "Cannot Scan (77)" in mail mode.
  send(*scanResult("/srv/odd", 77, 0, ""));
  // The end state closes the scan. Its totals agree with the records above: six files, of which
  // /srv/bad and /srv/evil are infected.
  auto end = record(kManualScanReply);
  end->payload.scanProgress.state = kScanStateEnd;
  end->payload.scanProgress.totalScanned = 6;
  end->payload.scanProgress.totalInfected = 2;
  send(*end);
}

// The same answers go through both output modes. Mail mode leaves out the clean file, the
// percentages and the final totals, and an infected file without a name keeps its empty field,
// giving "INFECTED::::/srv/bad".
TEST_F(ClientTest, ScanPrintsEveryResultFormInNormalAndMailMode) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {{"scan", "/"},
       "\n"
       "/srv/clean : Clean\n"
       "/srv/denied : Access Denied\n"
       "/srv/bad : Malware Detected (87%)\n"
       "/srv/evil : Malware Detected (100%) - Trojan.Test\n"
       "/srv/theirs : Unauthorized\n"
       "/srv/odd : Bad Response (77)\n"
       "-----------------------------------------------------------------------\n"
       "Final scan Result: total scanned files: 6, total infected files: 2\n\n"},
      {{"mailscanner", "-x", "-y", "/"},
       "ERROR::Access Denied::/srv/denied\n"
       "INFECTED::::/srv/bad\n"
       "INFECTED::Trojan.Test::/srv/evil\n"
       "ERROR::Unauthorized::/srv/theirs\n"
       "ERROR::Cannot Scan (77)::/srv/odd\n"},
  };
  for (const Case& c : cases) {
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start(answerScan));
    RunResult result = runClient(c.arguments);
    EXPECT_EQ(result.exitStatus, 0) << c.arguments[0];
    EXPECT_EQ(result.out, c.expected) << c.arguments[0];
  }
}

// A relative argument is joined to the working directory. A leading "./" is dropped only when
// something follows it: "./Temp" becomes /etc/vexo/Temp, while "./" is sent as /etc/vexo/./
// unchanged.
TEST_F(ClientTest, ScanSendsAnAbsolutePathAndTheCallersIdentity) {
  struct Case {
    std::string argument;
    std::string sent;
  } cases[] = {
      {"Temp", "/etc/vexo/Temp"}, {"./Temp", "/etc/vexo/Temp"},         {"./", "/etc/vexo/./"},
      {".", "/etc/vexo/."},       {"/etc/vexo/Temp", "/etc/vexo/Temp"},
  };
  // The folder has to exist, since the client refuses a missing path before it contacts the
  // daemon. One left by an earlier run is accepted.
  ASSERT_EQ(mkdir("/etc/vexo/Temp", 0755) == 0 || errno == EEXIST, true);
  for (const Case& c : cases) {
    // Declared before the daemon because its callback writes to them by reference: locals are
    // destroyed in reverse order, so they outlive it.
    std::string path, user;
    int pid = 0;
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start([&](const ControlMessage& request, const FakeDaemon::Sender& send) {
      path = request.payload.manualScan.path;
      user = request.payload.manualScan.userName;
      pid = request.payload.manualScan.pid;
      auto end = record(kManualScanReply);
      // An end record with no file records before it is enough to let the client finish.
      end->payload.scanProgress.state = kScanStateEnd;
      send(*end);
    }));
    RunResult result = runClient({"scan", c.argument}, inDirectory("/etc/vexo"));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(path, c.sent) << c.argument;
    EXPECT_EQ(user, "root");
    EXPECT_GT(pid, 0);
  }
}

// No daemon is started here, so a connection attempt would show up as different output. The path
// is printed as typed, and the exit status is 0 even though nothing was scanned.
TEST_F(ClientTest, ScanOfMissingPathIsReportedWithoutContactingTheDaemon) {
  RunResult normal = runClient({"scan", "no-such-file"}, inDirectory("/etc/vexo"));
  EXPECT_EQ(normal.exitStatus, 0);
  EXPECT_EQ(normal.out, "Path not found (no-such-file)\n");
  RunResult mail = runClient({"mailscanner", "/no/such/file"});
  EXPECT_EQ(mail.exitStatus, 0);
  EXPECT_EQ(mail.out, "ERROR::Path not found (/no/such/file)\n");
}

TEST_F(ClientTest, StatusAsksForStatusThenVersionOnOneConnection) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.start([](const ControlMessage& request, const FakeDaemon::Sender& send) {
    if (request.type == kStatusRequest) {
      auto reply = record(kStatusReply);
      reply->payload.status.managed = 1;
      // 90061 seconds is 25 hours, 1 minute and 1 second, printed as 25:01:01: hours run past 24
      // instead of turning into days.
      reply->payload.status.serviceUptime = 90061;
      reply->payload.status.systemUptime = 59;
      reply->payload.status.configTimeStamp = 0;
      std::strcpy(reply->payload.status.serverAddress, "10.1.2.3");
      send(*reply);
    } else if (request.type == kVersionRequest) {
      auto reply = record(kVersionReply);
      const std::int32_t version[4] = {3, 2, 5, 351};
      std::memcpy(reply->payload.version.version, version, sizeof version);
      send(*reply);
    }
  }));
  // The zone is fixed because the timestamp is printed as local time; 0 gives 01 Jan 1970 00:00:00
  // only in UTC.
  RunResult result = runClient({"status"}, withEnvironment("TZ=UTC"));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out,
            "Connected to QMS: Yes\n"
            "QMS Address: 10.1.2.3\n"
            "Version: 3.2.5.351\n"
            "System Uptime: 00:00:59\n"
            "Quorvex Service Uptime: 25:01:01\n"
            "Last Config TimeStamp: 01 Jan 1970 00:00:00\n");
  EXPECT_EQ(daemon.receivedTypes(), (std::vector<std::uint8_t>{kStatusRequest, kVersionRequest}));
}

TEST_F(ClientTest, SingleAnswerCommands) {
  struct Case {
    const char* command;
    std::function<void(ControlMessage&)> fill;
    std::string expected;
  } cases[] = {
      {"dbver",
       [](ControlMessage& r) {
         // With ok at 0 the client prints just "Fail", although a time is filled in too.
         r.payload.bundleHeader.ok = 0;
         r.payload.bundleHeader.bundleTime = 5;
       },
       "Fail\n"},
      {"dbver",
       [](ControlMessage& r) {
         r.payload.bundleHeader.ok = 1;
         r.payload.bundleHeader.bundleTime = 1700000000;
         // Each word packs two version parts of 16 bits, high half first: 0x00010002 gives 1.2 and
         // 0x00030004 gives 3.4.
         r.payload.bundleHeader.bundleVersion1 = 0x00010002;
         r.payload.bundleHeader.bundleVersion2 = 0x00030004;
       },
       "Success, Version: 1.2.3.4 Timestamp: 1700000000 (2023-11-14 22:13:20)\n"},
      {"sigcount", [](ControlMessage& r) { r.payload.signatureCount.count = 1234; }, "Count: 1234\n"},
      {"ver",
       [](ControlMessage& r) {
         const std::int32_t version[4] = {9, 8, 7, 6};
         std::memcpy(r.payload.version.version, version, sizeof version);
       },
       "Version: 9.8.7.6\n"},
  };
  for (const Case& c : cases) {
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start([&c](const ControlMessage& request, const FakeDaemon::Sender& send) {
      // One responder serves all these commands because their reply type is the request type plus
      // one.
      auto reply = record(static_cast<std::uint8_t>(request.type + 1));
      c.fill(*reply);
      send(*reply);
    }));
    RunResult result = runClient({c.command}, withEnvironment("TZ=UTC"));
    EXPECT_EQ(result.exitStatus, 0) << c.command;
    EXPECT_EQ(result.out, c.expected) << c.command;
  }
}

TEST_F(ClientTest, TextFieldsFilledToTheBrimAreCutAtTheFieldEnd) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.start([](const ControlMessage& request, const FakeDaemon::Sender& send) {
    if (request.type != kManualScanRequest) return;
    // Every byte of the record set, so no field carries a terminator of its own.
    auto reply = record(kManualScanReply);
    // This overwrites the state and result as well, so both must be set again afterwards.
    std::memset(&reply->payload, 'A', sizeof reply->payload);
    reply->payload.scanProgress.state = kScanStateFile;
    reply->payload.scanProgress.result = kScanResultClean;
    send(*reply);
    auto end = record(kManualScanReply);
    end->payload.scanProgress.state = kScanStateEnd;
    send(*end);
  }));
  RunResult result = runClient({"scan", "/"});
  EXPECT_EQ(result.exitStatus, 0);
  // The newline and " : Clean" on either side pin the run to exactly 4095 characters; one more or
  // one fewer would not match.
  EXPECT_NE(result.out.find("\n" + std::string(4095, 'A') + " : Clean\n"), std::string::npos);
}

TEST_F(ClientTest, DaemonThatClosesWithoutAnswerEndsTheClientWithStatusOne) {
  struct Case {
    const char* command;
    const char* prefix;
  } cases[] = {
      {"ver", "recv: "},
      {"scan", "Unable to contact quorvex server (recv)!\n: "},
  };
  for (const Case& c : cases) {
    // Held by pointer so that the thread below can destroy it while runClient is still waiting for
    // the client.
    auto daemon = std::make_unique<FakeDaemon>();
    ASSERT_TRUE(daemon->start([](const ControlMessage&, const FakeDaemon::Sender&) {}));
    std::vector<std::string> arguments{c.command};
    if (std::strcmp(c.command, "scan") == 0) arguments.push_back("/");
    // The responder answers nothing; the connection closes when the stand-in goes away,
    // which happens once the client's request is in.
    std::thread stop([&daemon] {
      while (daemon->receivedTypes().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      daemon.reset();
    });
    RunResult result = runClient(arguments);
    // The thread uses this iteration's daemon pointer by reference, so it must end before the
    // pointer goes out of scope.
    stop.join();
    EXPECT_EQ(result.exitStatus, 1) << c.command;
    // rfind from position 0 tests for a prefix; the system's error text after it is left open.
    EXPECT_EQ(result.err.rfind(c.prefix, 0), 0u) << c.command << ": " << result.err;
  }
}

TEST_F(ClientTest, UsageTextForEveryMalformedCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"scan"},
      {"list"},
      {"mailscanner"},
      {"scan", "a", "b"},
      {"list", "bogus"},
      {"bogus"},
      {"ver", "extra"},
      {"list", "nothing", "-a"},
  };
  for (const auto& arguments : cases) {
    RunResult result = runClient(arguments);
    EXPECT_EQ(result.exitStatus, 255) << ::testing::PrintToString(arguments);
    EXPECT_EQ(result.out.rfind("Usage:\n\tquorvexctl <command>\n\nCommands:\n", 0), 0u);
    // A line from further down, showing that the command list follows the heading.
    EXPECT_NE(result.out.find("\tquorvexctl list connections -t6\n"), std::string::npos);
  }
}

TEST_F(ClientTest, WithoutDaemonEveryTryIsReportedAndTheClientFails) {
  // The short pause keeps the twelve failed tries quick. They are reported on standard error,
  // while the closing message goes to standard output.
  RunResult result = runClient({"ver"}, withEnvironment("VEXO_TEST_CONNECT_PAUSE_MS=1"));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(countOccurrences(result.err, "connect!: No such file or directory\n"), 12);
  EXPECT_EQ(result.out, "Can not connect to service.\n");
}

}  // namespace
