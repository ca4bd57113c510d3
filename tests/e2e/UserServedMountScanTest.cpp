// Root's manual scan of a folder that holds a FUSE file system user nobody serves, whose server
// holds every request of root's until the test releases it: the real supervised daemon and client
// in a private mount namespace, the guard confined to a loop-mounted ext4 image.
#include "e2e/support/GuardedImage.h"
#include "e2e/support/HoldingFuseMount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kRule = "-----------------------------------------------------------------------\n";

std::string finalLine(int scanned, int infected) {
  return "Final scan Result: total scanned files: " + std::to_string(scanned) +
         ", total infected files: " + std::to_string(infected) + "\n\n";
}

// The progress lines of a scan's output, in a set (the walk's order is the folder's).
std::multiset<std::string> progressLines(const std::string& out) {
  std::multiset<std::string> lines;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);  // the blank line the client prints first
  while (std::getline(in, line) && line + "\n" != kRule) lines.insert(line);
  return lines;
}

void writeReadable(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), 0644);
}

// The last worker the supervisor started, from its log; -1 before the first.
int lastWorkerPid(const std::string& log) {
  static const std::regex line("Server: Client as PID (\\d+)");
  int pid = -1;
  for (std::sregex_iterator at(log.begin(), log.end(), line), end; at != end; ++at) pid = std::stoi((*at)[1]);
  return pid;
}

class UserServedMountScanTest : public GuardedImageTest {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A detected file the guard meets stays where it is (its open is refused, nothing is moved).
    settingsInChild({{"SG.DefAct.Sig.1", 2}, {"SG.DefAct.Sig.2", 1}, {"SG.DefAct.Sig.Quarantine", 0}}, {});
  }
};

// The scan ends: it passes over the mount, naming it in the log, and scans everything else; a
// scan of a file on the mount (named through a link, which root's client looks at without
// following) prints Access Denied. No thread of the daemon asked the mount anything, and while
// the server still holds whatever root might ask it, root's opens of fresh files on the guarded
// image get their verdicts: a clean file is read, a detected one refused.
TEST_F(UserServedMountScanTest, RootsScanPassesOverTheMountAndTheGuardKeepsAnswering) {
  const std::string folder = std::string(kGuarded) + "/scanned";
  writeReadable(folder + "/clean.txt", "nothing to see\n");
  writeReadable(folder + "/sub/deeper.txt", "nothing here either\n");
  writeReadable(folder + "/detected.bin", kHashedContent);
  const std::string mountPoint = folder + "/remote";
  fs::create_directories(mountPoint);
  // fusermount3 mounts only where the user may write.
  ASSERT_EQ(chown(mountPoint.c_str(), 65534, 65534), 0);
  const std::string link = std::string(kGuarded) + "/to-remote-file";
  fs::create_symlink(mountPoint + "/file", link);
  // What the mount mirrors, off the guarded image: were it scanned, the detected file would show.
  const std::string source = "/tmp/remote-source";
  fs::remove_all(source);
  writeReadable(source + "/file", kHashedContent);
  writeReadable(source + "/inner/other.txt", "mirrored\n");
  chmod(source.c_str(), 0755);
  chmod((source + "/inner").c_str(), 0755);

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  HoldingFuseMount mount;
  ASSERT_EQ(mount.start(source, mountPoint), "");

  const RunResult scan = runClient({"scan", folder});
  EXPECT_EQ(scan.exitStatus, 0) << scan.err << daemon.log();
  EXPECT_EQ(progressLines(scan.out),
            (std::multiset<std::string>{folder + "/clean.txt : Clean", folder + "/sub/deeper.txt : Clean",
                                        folder + "/detected.bin : Malware Detected (100%) - Test.Hash.5"}))
      << scan.out << daemon.log();
  EXPECT_NE(scan.out.find(std::string(kRule) + finalLine(3, 1)), std::string::npos) << scan.out;

  const RunResult onMount = runClient({"scan", link});
  EXPECT_EQ(onMount.out, "\n" + link + " : Access Denied\n" + kRule + finalLine(1, 0)) << onMount.err << daemon.log();

  const std::string log = daemon.log();
  EXPECT_EQ(countOccurrences(log, "| INFO  | Scan (0) did not walk into " + mountPoint +
                                      ": it is a FUSE file system that user 65534 serves\n"),
            1)
      << log;
  EXPECT_EQ(countOccurrences(log, "| INFO  | Scan (0) did not scan " + link +
                                      ": it leads onto a FUSE file system that user 65534 serves\n"),
            1)
      << log;
  // Nothing of root's reached the server, and no thread of the daemon waits on it.
  EXPECT_TRUE(mount.heldRequests().empty()) << mount.heldLog();
  const int worker = lastWorkerPid(log);
  ASSERT_GT(worker, 0) << log;
  for (const pid_t pid : {daemon.pid(), static_cast<pid_t>(worker)})
    EXPECT_TRUE(threadsWaitingOnFuse(pid).empty()) << pid;

  // Fresh files, each opened once, while the server would still hold root.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const std::string clean = std::string(kGuarded) + "/fresh" + std::to_string(i) + ".txt";
    const std::string detected = std::string(kGuarded) + "/fresh" + std::to_string(i) + ".bin";
    writeReadable(clean, "fresh words " + std::to_string(i) + "\n");
    writeReadable(detected, kHashedContent);
    const OpenOutcome read = openedInChild(clean, false, 60);
    const OpenOutcome refused = openedInChild(detected, false, 60);
    EXPECT_EQ(read.result, 0) << daemon.log();
    EXPECT_EQ(read.content, "fresh words " + std::to_string(i) + "\n");
    EXPECT_EQ(refused.result, EPERM) << daemon.log();
    std::printf("root's opens answered in %lld ms (clean) and %lld ms (detected)\n",
                static_cast<long long>(read.waited.count()), static_cast<long long>(refused.waited.count()));
  }
  EXPECT_TRUE(mount.heldRequests().empty()) << mount.heldLog();
  EXPECT_EQ(mount.end(), "");
}

}  // namespace
