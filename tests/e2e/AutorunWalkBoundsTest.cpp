// What one user's home can make the autorun monitor do, through the real supervised daemon
// guarding a loop-mounted ext4 image in a private mount namespace. User nobody is made an ordinary
// login account (a shell, a home on the image) in the namespace's own /etc/passwd, and fills
// ~/.config/autostart with what a hostile user would: one small desktop entry whose lines name one
// file thousands of times, a 2 MiB one of paths with 24,000 components each, and 2,000 folders one
// level past the walk's depth limit with paths of 3.4 KB. The worker's memory, root's status and
// listing, and the log each stay within their bounds, and the log still names what it left out.
#include "e2e/support/GuardWorkers.h"
#include "e2e/support/GuardedImage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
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
using Clock = std::chrono::steady_clock;

const std::string kHome = std::string(kGuarded) + "/home/nobody";
const std::string kAutostart = kHome + "/.config/autostart";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Owned by nobody, as if nobody had made it: every folder from the home down.
void giveToNobody(const std::string& path) {
  for (fs::path at = path; at.string().size() >= kHome.size(); at = at.parent_path())
    if (lchown(at.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << at;
}

class AutorunWalkBoundsTest : public GuardedImageTest {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The namespace's /etc is an overlay of its own: nobody gets a shell and a home on the image
    // there, and the machine's account database is untouched.
    passwd_ = readWholeFile("/etc/passwd");
    ASSERT_FALSE(passwd_.empty());
    std::istringstream lines(passwd_);
    std::string changed;
    for (std::string line; std::getline(lines, line);)
      changed += (line.rfind("nobody:", 0) == 0 ? "nobody:x:65534:65534:nobody:" + kHome + ":/bin/sh" : line) + "\n";
    std::ofstream("/etc/passwd", std::ios::trunc) << changed;
    fs::create_directories(kAutostart);
    giveToNobody(kAutostart);
  }
  void TearDown() override {
    if (!passwd_.empty()) std::ofstream("/etc/passwd", std::ios::trunc) << passwd_;
    GuardedImageTest::TearDown();
  }

  // The autorun listing, timed, and how many of its items were found in `file`; its exit status.
  int listAutoruns(double* seconds = nullptr, const std::string& file = "", size_t* items = nullptr) {
    const auto started = Clock::now();
    const RunResult listed = runClient({"list", "autorunList"});
    if (seconds != nullptr) *seconds = secondsSince(started);
    if (items != nullptr) *items = static_cast<size_t>(countOccurrences(listed.out, "| filePath : " + file + " "));
    return listed.exitStatus;
  }

  std::string passwd_;
};

// One 131 KB desktop entry of four 32 KB lines, each naming /etc/issue some 3,000 times.
TEST_F(AutorunWalkBoundsTest, OneSmallFileOfManyReferencesKeepsTheWorkerSmall) {
  if (!fs::exists("/etc/issue")) std::ofstream("/etc/issue") << "banner\n";
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const int worker = lastWorkerPid(daemon.log());
  ASSERT_GT(worker, 0) << daemon.log();
  ASSERT_EQ(listAutoruns(), 0);
  const int64_t before = residentBytes(worker);

  std::string line = "Exec=";
  while (line.size() < 32 * 1024) line += "/etc/issue ";
  std::string content;
  for (int i = 0; i < 4; ++i) content += line + "\n";
  const std::string file = kAutostart + "/m.desktop";
  std::ofstream(file, std::ios::binary) << content;
  giveToNobody(file);

  // The peak is taken while root lists, which walks again and copies the list.
  ResidentPeak peak(worker, std::chrono::milliseconds(20));
  // A pass of the monitor's own under way when root asks is not waited for: root then gets the
  // pass before, and asks again.
  double seconds = 0;
  size_t items = 0;
  int listed = -1;
  const auto asked = Clock::now();
  while ((listed = listAutoruns(&seconds, file, &items)) == 0 && items == 0 && secondsSince(asked) < 90)
    std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t highest = peak.end();
  const int64_t after = residentBytes(worker);
  std::printf(
      "131 KB desktop entry: %zu items listed in %.1f s; worker RSS %.1f MB before, %.1f MB at most while "
      "listing, %.1f MB after\n",
      items, seconds, before / 1e6, highest / 1e6, after / 1e6);
  EXPECT_EQ(listed, 0);
  EXPECT_GT(items, 0u);
  EXPECT_LT(highest, before + 150 * 1000 * 1000);
  EXPECT_NE(daemon.log().find("| ERROR | Autorun file read in part, too many paths or items in it: " + file),
            std::string::npos)
      << daemon.log();
}

// A 2 MiB desktop entry of 34 lines, each one path of 24,000 components, there before the start.
TEST_F(AutorunWalkBoundsTest, LongPathsAtTheStartKeepRootsRequestsAnswered) {
  const std::string maze = "/tmp/m/home/nobody";
  fs::create_directories(maze + "/a");
  for (fs::path at = maze + "/a"; at != "/tmp"; at = at.parent_path()) chmod(at.c_str(), 0755);
  std::string path = maze;
  while (path.size() < 60 * 1000) path += "/a/..";
  std::string content;
  for (int i = 0; i < 34; ++i) content += path + "\n";
  const std::string file = kAutostart + "/x.desktop";
  std::ofstream(file, std::ios::binary) << content;
  giveToNobody(file);

  const auto started = Clock::now();
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  double statusAfter = -1;
  while (secondsSince(started) < 120) {
    if (runClient({"status"}).exitStatus == 0) {
      statusAfter = secondsSince(started);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  double listingTook = 0;
  const int listed = listAutoruns(&listingTook);
  const double listedAfter = secondsSince(started);
  std::printf(
      "2 MiB desktop entry of long paths: status answered %.1f s after the start, the autorun listing "
      "%.1f s after it (the listing itself took %.1f s)\n",
      statusAfter, listedAfter, listingTook);
  EXPECT_GE(statusAfter, 0) << daemon.log();
  EXPECT_LT(statusAfter, 20) << daemon.log();
  EXPECT_EQ(listed, 0);
  EXPECT_LT(listedAfter, 60) << daemon.log();
  EXPECT_NE(daemon.log().find("| ERROR | Autorun path too long to look at: /tmp/m/home/nobody/a/../a/.."),
            std::string::npos)
      << daemon.log();
}

// 2,000 folders one level past the depth limit, each path 3.4 KB long, left there for two passes.
TEST_F(AutorunWalkBoundsTest, FoldersTooDeepAreOneLineAPass) {
  constexpr int kFolders = 2000;
  // Sixteen levels of 200-byte names, walked; their folders are one level too deep.
  std::string chain = kAutostart;
  for (int level = 0; level < 16; ++level) chain += "/" + std::string(199, 'a' + level) + "L";
  fs::create_directories(chain);
  giveToNobody(chain);
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = chain + "/" + std::string(150, 'z') + std::to_string(i);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    ASSERT_EQ(lchown(folder.c_str(), kNobody, kNobody), 0);
  }
  const size_t pathBytes = chain.size() + 1 + 150 + 4;

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_EQ(listAutoruns(), 0);
  const size_t before = daemon.log().size();
  const auto started = Clock::now();
  // Two of the monitor's own passes (30 s apart), and root's listings between them.
  while (secondsSince(started) < 65) {
    ASSERT_EQ(listAutoruns(), 0);
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  const std::string log = daemon.log();
  const double seconds = secondsSince(started);
  const size_t grown = log.size() - before;
  std::printf("%d folders too deep (paths of %zu bytes): the log grew by %zu bytes in %.1f s (%.0f B/s)\n", kFolders,
              pathBytes, grown, seconds, grown / seconds);
  // One user's bound, and the daemon's own lines beside it.
  EXPECT_LT(grown, static_cast<size_t>((kUserLineBound + kOwnLinesBound) * seconds)) << log.substr(before, 4000);
  const size_t first = log.find("| ERROR | Autorun folder too deep, not walked: " + kAutostart + "/");
  ASSERT_NE(first, std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.substr(first, log.find('\n', first) - first).find(" such in " + kAutostart + " this pass)"),
            std::string::npos)
      << log.substr(first, 600);
}

}  // namespace
