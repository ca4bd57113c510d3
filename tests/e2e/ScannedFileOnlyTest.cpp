// The root daemon acts only on the file it scanned, end to end: an unprivileged account swaps
// its folder for a link to a system folder while the daemon handles a detection in it, and a
// detected file far deeper than PATH_MAX is still found, reported and quarantined.
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"

#include "common/DeepNest.h"
#include "foundation/FileHelpers.h"
#include "foundation/StringHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

const std::string kPatternText = "QVX-E2E-PATTERN-7f3a9c";
const char* const kVictims = "/etc/e2e-victims";

void installBundle() {
  const std::string signatures =
      "Test.Pattern.7:any,*," + toHexString(kPatternText.data(), static_cast<int>(kPatternText.size())) + "\n";
  ASSERT_EQ(writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, {{"test.sig", signatures}}),
            "");
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every regular file under a folder with its bytes, device and inode: what "unchanged" means.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    files[entry.path().string()] = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                                   std::to_string(status.st_mode) + ":" + readWholeFile(entry.path().string());
  }
  return files;
}

// The account's own process: waits for the given close of `name` in `folder` and then swaps
// the folder for a link to `target`, as fast as a user can. Runs as that account (a child that
// drops root for good); reports on the pipe whether it swapped.
pid_t startSwapper(const passwd& account, const std::string& folder, const std::string& name, const std::string& target,
                   int atClose, int report) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(account.pw_gid, account.pw_gid, account.pw_gid) != 0 ||
      ::setresuid(account.pw_uid, account.pw_uid, account.pw_uid) != 0)
    ::_exit(2);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) ::_exit(3);
  ::write(report, "R", 1);  // armed
  int closes = 0;
  alignas(inotify_event) char buffer[4096];
  while (closes < atClose) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 30000) <= 0) ::_exit(4);
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && name == event->name) ++closes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  const std::string moved = folder + ".moved";
  if (::rename(folder.c_str(), moved.c_str()) == 0 && ::symlink(target.c_str(), folder.c_str()) == 0)
    ::write(report, "S", 1);
  ::_exit(0);
}

class ScannedFileOnlyTest : public EmptyDataDirectoryTest {
 protected:
  void SetUp() override {
    EmptyDataDirectoryTest::SetUp();
    if (IsSkipped()) return;
    std::error_code ignored;
    fs::remove_all("/tmp/scan", ignored);
    fs::create_directories("/tmp/scan");
    fs::remove_all(kVictims, ignored);
  }
};

TEST_F(ScannedFileOnlyTest, FolderSwappedForALinkDuringTheScanChangesNothingOutsideTheTree) {
  const passwd* found = ::getpwnam("nobody");
  ASSERT_NE(found, nullptr);
  const passwd account = *found;
  installBundle();
  // The system folder the account aims at: files named as the account's, detected as well,
  // so that following the link would find something to act on.
  for (const char* name : {"evil.txt", "passwd-like"})
    writeFile(std::string(kVictims) + "/" + name, "precious " + kPatternText + " " + name);
  const auto victimsBefore = snapshot(kVictims);
  const auto etcVexoBefore = snapshot("/etc/vexo/quarantine");

  // The victims sit on a file system the guard would mark, and they hold detected content: with
  // the guard on, this test's own look at them would have them quarantined. The manual scan's
  // actions are what is tested, so the guard stays off.
  {
    Daemon first;
    ASSERT_TRUE(first.start()) << first.log();
  }
  settingsInChild({{"SG.Active", 0}, {"private.SG_finishTime", 2000000000}}, {});
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  constexpr int kRounds = 20;
  int swapped = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A folder of its own each round: the daemon's seen-file handler still reads the files
    // of earlier rounds by name a while after their scans, and its closes on a name reused
    // would trigger the swap before this round's walk has passed the folder.
    const std::string home = "/tmp/scan/home" + std::to_string(round);
    const std::string box = home + "/box";
    std::error_code ignored;
    fs::remove_all(home, ignored);
    writeFile(box + "/evil.txt", "the account's " + kPatternText);
    for (const std::string& path : {home, box, box + "/evil.txt"})
      ASSERT_EQ(::chown(path.c_str(), account.pw_uid, account.pw_gid), 0);

    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // The second close follows the scan's own read; the first comes earlier still, and
    // alternating the two spreads the swaps over the whole way from scan to action.
    const pid_t swapper = startSwapper(account, box, "evil.txt", kVictims, round % 2 == 0 ? 2 : 1, pipeFds[1]);
    ::close(pipeFds[1]);
    char armed = 0;
    ASSERT_EQ(::read(pipeFds[0], &armed, 1), 1);
    ASSERT_EQ(armed, 'R');

    const RunResult scan = runClient({"scan", home});
    EXPECT_EQ(scan.exitStatus, 0) << scan.err;

    ::kill(swapper, SIGKILL);
    int status = 0;
    ::waitpid(swapper, &status, 0);
    char outcome = 0;
    if (::read(pipeFds[0], &outcome, 1) == 1 && outcome == 'S') ++swapped;
    ::close(pipeFds[0]);

    // Nothing outside the account's tree changed, and no copy of a system file was made.
    EXPECT_EQ(snapshot(kVictims), victimsBefore) << daemon.log();
    for (const auto& [path, facts] : snapshot("/etc/vexo/quarantine")) {
      if (etcVexoBefore.count(path)) continue;
      std::string bytes = readWholeFile(path);
      for (char& byte : bytes) byte = static_cast<char>(byte ^ 0x6B);
      EXPECT_EQ(bytes.find("precious"), std::string::npos) << path;
    }
  }
  // The swap must have been made in some rounds for the test to have tried anything.
  EXPECT_GT(swapped, 0) << daemon.log();
  std::printf("folder swapped in %d of %d rounds; refusals logged: %d\n", swapped, kRounds,
              countOccurrences(daemon.log(), "| ERROR | Not acting on /tmp/scan/home"));
}

TEST_F(ScannedFileOnlyTest, DetectedFileFarBelowPathMaxIsFoundReportedAndQuarantined) {
  installBundle();
  constexpr int kLevels = 2100;
  fs::create_directories("/tmp/scan/deep");
  const std::string deepest = makeDeepNest("/tmp/scan/deep", kLevels, "ddd");
  ASSERT_FALSE(deepest.empty());
  ASSERT_TRUE(writeIntoDeepNest("/tmp/scan/deep", kLevels, "evil.txt", "deep " + kPatternText, "ddd"));
  const std::string file = deepest + "/evil.txt";
  ASSERT_GT(file.size(), 8192u);

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const RunResult scan = runClient({"scan", "/tmp/scan/deep"});
  EXPECT_EQ(scan.exitStatus, 0) << scan.err;
  EXPECT_NE(scan.out.find("Malware Detected (100%) - Test.Pattern.7"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("Final scan Result: total scanned files: 1, total infected files: 1"), std::string::npos)
      << scan.out;
  // The log names the whole path; the default actions copy the file, then delete it.
  EXPECT_NE(daemon.log().find(file), std::string::npos);
  EXPECT_FALSE(existsInDeepNest("/tmp/scan/deep", kLevels, "evil.txt", "ddd"));
  EXPECT_EQ(quarantinedFileCount(), 1u) << daemon.log().substr(0, 4000);
  const auto reports = malwareReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "Test.Pattern.7");
  EXPECT_EQ(reports[0].second.rfind("/tmp/scan/deep/ddd/ddd/", 0), 0u);
  removeRecursive("/tmp/scan/deep");
}

}  // namespace
