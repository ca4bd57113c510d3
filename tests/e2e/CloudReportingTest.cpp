// What a manual scan leaves for the cloud senders: the real daemon and client in a private
// mount namespace with a bundle signed by test keys.
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"

#include "cloud/VLCloud.h"
#include "cloud/VLFileCloud.h"
#include "foundation/SqliteEasy.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPatternText = "QVX-E2E-CLOUD-PATTERN-41d2";

// (Type, upper-case SHA-256) of every file-store row of the path, read through the store's own
// layer in a child process; one line each.
std::string fileRowsOf(const std::string& path) {
  return outputOfChild([&] {
    freopen("/dev/null", "w", stderr);
    SqliteEasy::initialize(true);
    VLFileCloud store(L"/etc/vexo/vexo_008.dat");
    CloudFileRecord key;
    key.filePath = fromUtf8(path);
    std::vector<CloudFileRecord> rows;
    store.findFiles(10, key, rows, 2, ByPath);
    std::string lines;
    for (const CloudFileRecord& row : rows) lines += std::to_string(row.Type) + " " + toUpper(row.SHA256) + "\n";
    return lines;
  });
}

// The "Seen" file events of the path among the event rows, read through the store's own layer
// in a child process.
std::vector<json> seenEventsOf(const std::string& path) {
  const std::string lines = outputOfChild([&] {
    freopen("/dev/null", "w", stderr);
    SqliteEasy::initialize(true);
    VLCloud store(L"/etc/vexo/" + fromUtf8(VLCloud::kFileName));
    std::string found;
    const auto statement = store.makeStatement("SELECT `CloudData` FROM `CloudData` WHERE `Type`='Event';");
    if (!statement) return found;
    SqliteEasy::SqliteQuery query = statement->execute();
    while (query.step() == SQLITE_ROW) {
      if (query.isNull(0)) continue;
      const json event = json::parse(query.getText(0), nullptr, false);
      const json::json_pointer filePath("/To/File/Path");
      if (event.is_object() && event.value("Trigger", "") == "Seen" && event.contains(filePath) &&
          event[filePath] == path)
        found += event.dump() + "\n";
    }
    return found;
  });
  std::vector<json> events;
  std::istringstream stream(lines);
  for (std::string line; std::getline(stream, line);) events.push_back(json::parse(line, nullptr, false));
  return events;
}

// The client with its standard output on a pipe that is already full: its first write (the
// flush at its end) blocks, so once its scan is done it stays alive until the pipe is read. The
// daemon names a process only while it can still read it.
class HeldClient {
 public:
  bool start(const std::vector<std::string>& arguments) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd_ = ends[0];
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (write(ends[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    if (!clientRunsNatively()) argv_.push_back("/usr/bin/qemu-i386");
    argv_.push_back(clientPath());
    argv_.insert(argv_.end(), arguments.begin(), arguments.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(ends[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<char*> args;
      for (std::string& argument : argv_) args.push_back(argument.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(122);
    }
    close(ends[1]);
    return pid_ > 0;
  }
  // Reads the pipe to its end and waits for the client: its output after the filler.
  std::string finish() {
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(readEnd_, buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return output.substr(std::min<size_t>(output.size(), 4096));
  }
  ~HeldClient() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (readEnd_ >= 0) close(readEnd_);
  }
  pid_t pid() const { return pid_; }
  // The command line as the kernel shows it: the arguments joined by blanks.
  std::string commandLine() const {
    std::string line;
    for (const std::string& argument : argv_) line += (line.empty() ? "" : " ") + argument;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;
  std::vector<std::string> argv_;
};

// The GUID the daemon's GUID file holds for the pid; empty when none.
std::string guidFileEntryOf(pid_t pid) {
  std::istringstream lines(readWholeFile("/etc/vexo/processGuids"));
  std::string guid;
  for (std::string line; std::getline(lines, line);) {
    const json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("pid", -1) == pid) guid = entry.value("processGuid", "");
  }
  return guid;
}

class CloudReportingTest : public EmptyDataDirectoryTest {
 protected:
  static void installBundle() {
    const std::string signatures =
        "Test.Cloud.3:any,*," + toHexString(kPatternText.data(), static_cast<int>(kPatternText.size())) + "\n";
    ASSERT_EQ(
        writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, {{"test.sig", signatures}}),
        "");
  }
};

TEST_F(CloudReportingTest, ManualScanDetectionLeavesOneDetectedFileRowWithItsDigest) {
  installBundle();
  const std::string path = "/tmp/scan/cloud/found.txt";
  fs::create_directories("/tmp/scan/cloud");
  std::ofstream(path, std::ios::binary) << "before " << kPatternText << " after\n";
  const RunResult digest = run({"/usr/bin/sha256sum", path});
  ASSERT_EQ(digest.exitStatus, 0) << digest.err;
  const std::string sha256 = toUpper(digest.out.substr(0, 64));

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const RunResult scan = runClient({"scan", "/tmp/scan/cloud"});
  ASSERT_NE(scan.out.find("found.txt : Malware Detected"), std::string::npos) << scan.out << daemon.log();

  // The reporter thread hands the event on and the idle-class thread stores it: on a machine busy
  // on every core that thread gets little time, hence the long bound.
  std::string rows;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while ((rows = fileRowsOf(path)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rows, "2 " + sha256 + "\n") << daemon.log();
}

TEST_F(CloudReportingTest, ManualScanOfAScriptLeavesASeenRowNamingTheClientAndItsGuid) {
  installBundle();
  // A script without execute bits: its first line makes it one the machine can run.
  const std::string path = "/tmp/scan/seen/tool.sh";
  fs::create_directories("/tmp/scan/seen");
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\necho seen\n";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

  // The guard would report this test's own writes and reads as well: only the scan's row is
  // wanted, so the guard stays off.
  {
    Daemon first;
    ASSERT_TRUE(first.start()) << first.log();
  }
  settingsInChild({{"SG.Active", 0}, {"private.SG_finishTime", 2000000000}}, {});
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  HeldClient client;
  ASSERT_TRUE(client.start({"scan", path}));
  std::vector<json> events;
  // Stored by the idle-class thread, like the rows above.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while ((events = seenEventsOf(path)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(events.size(), 1u) << "the seen row of " << path << " within 300 s\n" << daemon.log();
  const json& event = events[0];
  EXPECT_EQ(event.value("Engine", ""), "Scanner");
  EXPECT_EQ(event.value("Type", ""), "File");
  EXPECT_EQ(event.value("Detected", true), false);

  const json process = event.value(json::json_pointer("/From/Process"), json::object());
  EXPECT_EQ(process.value("PID", -1), client.pid()) << event.dump();
  EXPECT_EQ(process.value("CommandLine", ""), client.commandLine()) << event.dump();
  const std::string guid = process.value("GUID", "");
  EXPECT_FALSE(guid.empty()) << event.dump();
  EXPECT_EQ(guid, guidFileEntryOf(client.pid())) << "the GUID the daemon keeps for the client";
  EXPECT_EQ(process.value(json::json_pointer("/Parent/PID"), -1), getpid()) << event.dump();
  EXPECT_FALSE(process.value(json::json_pointer("/Parent/GUID"), "").empty()) << event.dump();

  const std::string output = client.finish();
  EXPECT_NE(output.find(path + " : Clean"), std::string::npos) << output;
}

}  // namespace
