// The real daemon, configured for a management server, connects to the scripted fake server:
// the client's status shows the connection, and signature updates the server pushes are
// installed, used by the next scan and reported back.
#include "common/BoundedCommand.h"
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"

#include "common/TempDir.h"
#include "foundation/StringHelpers.h"
#include "management/ManagementPacket.h"
#include "management/support/ManagementTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

class ManagementConnectionTest : public EmptyDataDirectoryTest {
 protected:
  static void SetUpTestSuite() {
    FakeManagementServer::script();  // before /tmp, which may hold the sources, is hidden
    EmptyDataDirectoryTest::SetUpTestSuite();
  }
  void SetUp() override {
    EmptyDataDirectoryTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(makeTestCertificates(certificates_.path()), "");
  }
  void writeConfig(int port) {
    const char* path = "/etc/vexo/management.json";
    std::ofstream(path) << "{\"host\":\"127.0.0.1\",\"port\":" << port << ",\"caCertificate\":\""
                        << certificates_.file("ca.pem") << "\"}";
    chmod(path, 0600);
  }
  TempDir certificates_;
};

TEST_F(ManagementConnectionTest, StatusShowsTheConnectionToTheConfiguredServer) {
  TempDir serverDirectory;
  FakeManagementServer server(serverDirectory.path(), certificates_.file("server.pem"),
                              certificates_.file("server.key"), "[[]]");
  writeConfig(server.port());
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(server.waitForEvent("ready 1", 20)) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Managed thread started\n")) << daemon.log();

  RunResult status;
  for (int i = 0; i < 50; ++i) {
    status = runClient({"status"});
    if (status.out.find("Connected to QMS: Yes\n") != std::string::npos) break;
    usleep(100000);
  }
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_TRUE(std::regex_search(status.out, std::regex("Connected to QMS: Yes\nQMS Address: 127\\.0\\.0\\.1\n")))
      << status.out << daemon.log();
}

// Without the configuration file the daemon runs unmanaged and never connects.
TEST_F(ManagementConnectionTest, WithoutConfigurationNothingConnects) {
  TempDir serverDirectory;
  FakeManagementServer server(serverDirectory.path(), certificates_.file("server.pem"),
                              certificates_.file("server.key"), "[[]]");
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Managed thread started\n")) << daemon.log();
  const RunResult status = runClient({"status"});
  EXPECT_NE(status.out.find("Connected to QMS: No\n"), std::string::npos) << status.out;
  EXPECT_FALSE(server.waitForEvent("accepted", 1));
}

// A packet as the server sends it, in the script's hex: the header, then the body.
std::string packetStep(std::int16_t type, const std::string& body) {
  const ManagementPacketHeader header = makePacketHeader(type, static_cast<std::int32_t>(body.size()));
  const std::string bytes = std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
  return "\"send:" + toHexString(bytes.data(), static_cast<int>(bytes.size())) + "\"";
}

struct UpdateReport {
  std::int32_t type, subType;
  std::int32_t i1;
  std::u16string w1;
};

// The records of a 5005 reply (header included) with the fields an update report fills.
std::vector<UpdateReport> narrowReports(const std::string& reply) {
  std::vector<UpdateReport> reports;
  const auto int32At = [&](std::size_t at) {
    std::int32_t value = 0;
    if (at + 4 <= reply.size()) std::memcpy(&value, reply.data() + at, 4);
    return value;
  };
  for (std::size_t at = sizeof(ManagementPacketHeader); at + 16 + 7 * 4 <= reply.size();) {
    UpdateReport report{int32At(at + 8), int32At(at + 12), int32At(at + 16), {}};
    at += 16 + 7 * 4;
    for (int text = 0; text < 7; ++text) {
      const auto units = static_cast<std::size_t>(std::max(0, int32At(at)));
      at += 4;
      if (text == 0 && units > 0 && at + 2 * units <= reply.size()) {
        report.w1.resize(units - 1);
        std::memcpy(report.w1.data(), reply.data() + at, 2 * (units - 1));
      }
      at += 2 * units;
    }
    reports.push_back(report);
  }
  return reports;
}

std::string scanLine(const std::string& path) {
  const RunResult scan = runClient({"scan", path});
  const auto at = scan.out.find(path + " : ");
  return at == std::string::npos ? scan.out : scan.out.substr(at, scan.out.find('\n', at) - at);
}

// The server pushes a newer whole bundle (5002), then a patch on top of it (5037): each is
// installed in place of the last and reloaded, so the next scan finds what only it detects
// and the version shows it; both updates are reported, and the server pages the reports out.
TEST_F(ManagementConnectionTest, PushedSignatureUpdatesAreInstalledUsedAndReported) {
  const std::string pattern = "QVX-E2E-UPDATE-PATTERN-51c0";
  const std::string hashed = "this content is listed by its MD5 only in the patched bundle\n";
  const std::string otherPattern = "QVX-E2E-NEVER-MET-0d2e";
  const auto sig = [](const std::string& name, const std::string& text) {
    return name + ":any,*," + toHexString(text.data(), static_cast<int>(text.size())) + "\n";
  };
  TempDir work;
  const std::string whole = work.file("whole.dat"), next = work.file("next.dat"), patch = work.file("patch.dat");
  ASSERT_EQ(writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                              {{"test.sig", sig("Test.Other.1", otherPattern)}}),
            "");
  ASSERT_EQ(
      writeSignedBundle(whole, 1700000100, 0x00010002, 0x00030005, {{"test.sig", sig("Test.Pattern.8", pattern)}}), "");
  ASSERT_EQ(writeSignedBundle(next, 1700000200, 0x00010002, 0x00030006,
                              {{"test.sig", sig("Test.Pattern.8", pattern)},
                               {"test.bmd5_v2", hashRecordWithTag("Test.Hash.9", "any", hashed)}}),
            "");
  ASSERT_EQ(writeSignedPatch(whole, next, patch), "");
  std::filesystem::create_directories("/tmp/scan");
  std::ofstream("/tmp/scan/pattern.txt") << "before " << pattern << " after\n";
  std::ofstream("/tmp/scan/hashed.bin") << hashed;

  const std::string begin = work.file("begin"), wholeDone = work.file("whole.done"),
                    patchDone = work.file("patch.done");
  const std::string reply = work.file("reports.bin");
  const std::int32_t reportRequest[2] = {0, -1};
  const std::string script =
      "[[\"await:" + begin + "\"," + packetStep(5002, readWholeFile(whole)) + ",\"await:" + wholeDone + "\"," +
      packetStep(5037, readWholeFile(patch)) + ",\"await:" + patchDone + "\"," +
      packetStep(5005, std::string(reinterpret_cast<const char*>(reportRequest), 8)) + ",\"reply:" + reply + "\"]]";
  TempDir serverDirectory;
  FakeManagementServer server(serverDirectory.path(), certificates_.file("server.pem"),
                              certificates_.file("server.key"), script);
  writeConfig(server.port());
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(server.waitForEvent("ready 1", 20)) << daemon.log();
  EXPECT_EQ(scanLine("/tmp/scan/pattern.txt"), "/tmp/scan/pattern.txt : Clean");
  std::ofstream(begin) << "";

  // Each update in turn: the version shows as soon as the reload reads the new header; the
  // scan waits for the new signatures to be in service.
  const struct {
    const char* logLine;
    int reloads;
    const char* version;
    const char* scanned;
    const char* detection;
    std::string done;
  } steps[] = {
      {"| INFO  | Full update from /etc/vexo/vexo_101.dat\n", 2,
       "Success, Version: 1.2.3.5 Timestamp: 1700000100 (2023-11-14 22:15:00)\n", "/tmp/scan/pattern.txt",
       "Test.Pattern.8", wholeDone},
      {"| INFO  | Patch update from /etc/vexo/vexo_103.dat\n", 3,
       "Success, Version: 1.2.3.6 Timestamp: 1700000200 (2023-11-14 22:16:40)\n", "/tmp/scan/hashed.bin", "Test.Hash.9",
       patchDone},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.logLine);
    ASSERT_TRUE(daemon.waitForLog(step.logLine)) << daemon.log();
    ASSERT_TRUE(daemon.waitForLog("Scanner ready !\n", step.reloads)) << daemon.log();
    RunResult version;
    for (int i = 0; i < 100 && version.out != step.version; ++i) {
      if (i > 0) usleep(100000);
      version = runClient({"dbver"}, withEnvironment("TZ=UTC"));
    }
    EXPECT_EQ(version.out, step.version) << daemon.log();
    EXPECT_EQ(scanLine(step.scanned), std::string(step.scanned) + " : Malware Detected (100%) - " + step.detection)
        << daemon.log();
    std::ofstream(step.done) << "";
  }

  ASSERT_TRUE(server.waitForEvent("received 1", 30)) << daemon.log();
  int updates = 0;
  for (const UpdateReport& report : narrowReports(readWholeFile(reply)))
    if (report.type == 2 && report.subType == 3) {
      ++updates;
      EXPECT_EQ(report.w1, u"SYSTEM");
      EXPECT_EQ(report.i1, 1);
    }
  EXPECT_EQ(updates, 2) << daemon.log();
  // Neither work file is left behind.
  for (const char* name : {"/etc/vexo/vexo_101.dat", "/etc/vexo/vexo_103.dat", "/etc/vexo/vexo_103_2.dat"})
    EXPECT_FALSE(std::filesystem::exists(name)) << name;
}

// A pushed bundle whose signing key the trusted master key does not vouch for is refused
// ("Open bundle failed!"), consumed whole, and the connection goes on: the packet behind it is
// read and installed.
TEST_F(ManagementConnectionTest, RefusedBundleKeepsTheConnection) {
  const std::string pattern = "QVX-E2E-REFUSED-THEN-GOOD-91aa";
  TempDir work;
  const std::string good = work.file("good.dat");
  ASSERT_EQ(writeSignedBundle(good, 1700000100, 0x00010002, 0x00030005,
                              {{"test.sig", "Test.Pattern.8:any,*," +
                                                toHexString(pattern.data(), static_cast<int>(pattern.size())) + "\n"}}),
            "");
  std::filesystem::create_directories("/tmp/scan");
  std::ofstream("/tmp/scan/pattern.txt") << "before " << pattern << " after\n";
  const std::string begin = work.file("begin"), restored = work.file("restored");
  const std::string bytes = readWholeFile(good);
  const std::string script = "[[\"await:" + begin + "\"," + packetStep(5002, bytes) + ",\"await:" + restored + "\"," +
                             packetStep(5002, bytes) + ",\"sleep:30\"]]";
  TempDir serverDirectory;
  FakeManagementServer server(serverDirectory.path(), certificates_.file("server.pem"),
                              certificates_.file("server.key"), script);
  writeConfig(server.port());
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(server.waitForEvent("ready 1", 20)) << daemon.log();

  // Another master key: the bundle's signing key is vouched for by nobody the daemon trusts.
  const std::string master = "/opt/quorvex/keys/master.der";
  std::filesystem::copy_file(master, work.file("master.der"));
  ASSERT_EQ(
      runBounded("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + work.file("other.pem") +
                 " 2>/dev/null && openssl pkey -in " + work.file("other.pem") + " -pubout -outform DER -out " + master),
      0);
  std::ofstream(begin) << "";
  ASSERT_TRUE(daemon.waitForLog("| ERROR | Open bundle failed!\n")) << daemon.log();
  std::filesystem::copy_file(work.file("master.der"), master, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(restored) << "";

  ASSERT_TRUE(daemon.waitForLog("| INFO  | Full update from /etc/vexo/vexo_101.dat\n", 2)) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("Scanner ready !\n")) << daemon.log();
  EXPECT_EQ(scanLine("/tmp/scan/pattern.txt"), "/tmp/scan/pattern.txt : Malware Detected (100%) - Test.Pattern.8")
      << daemon.log();
  EXPECT_EQ(countOccurrences(daemon.log(), "Error in recv"), 0) << daemon.log();
  EXPECT_EQ(countOccurrences(daemon.log(), "Managed thread started"), 1) << daemon.log();
}

// What the settings store holds, read with the sqlite3 command through the loadable scrambling
// layer (or plainly, for a store not scrambled); "error: ..." when neither reads it.
std::string storeQuery(const std::string& path, const std::string& sql) {
  const std::string extension = std::string(VEXO_BINARY_DIR) + "/tools/crypto_ext/libvexo_crypto_ext";
  std::string last;
  for (const char* vfs : {"crypto", "unix"}) {
    const RunResult result = run({"/usr/bin/sqlite3", "-bail", "-cmd", ".load " + extension, "-cmd",
                                  ".open file:" + path + "?vfs=" + vfs, ":memory:", sql});
    if (result.exitStatus == 0) return result.out;
    last = "error: " + result.out + result.err;
  }
  return last;
}

// A settings list of `count` keys, all set to value.
std::string settingsList(int count, std::int32_t value) {
  std::string body = bytesOf(static_cast<std::uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "E2eKill.Key%04d", i);
    body += bytesOf(static_cast<std::uint32_t>(std::strlen(name))) + name + bytesOf(std::uint32_t{1}) + bytesOf(value);
  }
  return body;
}

// kill -9 of the worker at random moments while it applies a pushed settings list: after each
// kill the store holds the list before or the new one, never a mixture.
TEST_F(ManagementConnectionTest, SettingsListCutByKillsHoldsOldOrNewWhole) {
  constexpr int kRounds = 10, kKeys = 300;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const std::string query =
      "SELECT count(*), count(DISTINCT valueInt), ifnull(min(valueInt), 0) FROM configs2 WHERE name LIKE "
      "'E2eKill.Key%';";
  int lastValue = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    {
      // A server and a daemon of their own each round: a supervisor waits longer before
      // each restart of a worker that keeps dying.
      TempDir work, serverDirectory;
      const std::string go = work.file("go");
      FakeManagementServer server(
          serverDirectory.path(), certificates_.file("server.pem"), certificates_.file("server.key"),
          "[[\"await:" + go + "\"," + packetStep(5012, settingsList(kKeys, round)) + ",\"sleep:60\"]]");
      writeConfig(server.port());
      Daemon daemon;
      ASSERT_TRUE(daemon.start()) << daemon.log();
      ASSERT_TRUE(server.waitForEvent("ready 1", 30)) << daemon.log();
      std::ofstream(go) << "";
      usleep(static_cast<useconds_t>(std::rand() % 400000));
      // Supervisor and worker at once: no new worker comes between the kill and the look.
      ASSERT_EQ(kill(-daemon.pid(), SIGKILL), 0);
    }
    const std::string seen = storeQuery("/etc/vexo/vexo_001.dat", query);
    // Whole lists only: no key, or all of them with one value (this round's or the last's).
    const bool none = seen == "0|0|0\n" && lastValue == 0;
    const bool whole = seen == std::to_string(kKeys) + "|1|" + std::to_string(round) + "\n" ||
                       seen == std::to_string(kKeys) + "|1|" + std::to_string(lastValue) + "\n";
    EXPECT_TRUE(none || whole) << seen;
    if (seen.rfind(std::to_string(kKeys) + "|1|", 0) == 0)
      lastValue = std::atoi(seen.c_str() + std::to_string(kKeys).size() + 3);
  }
}

}  // namespace
