// One user's flood of detected files whose final actions are all refused, through the real
// supervised daemon guarding a loop-mounted ext4 image in a private mount namespace: user nobody
// writes 1,500 files the signatures detect into a folder of their own on the image and opens
// each, and before the queued final actions run, swaps the folder for a symbolic link to it, or
// mounts a FUSE file system of their own (the tests' server) over it. Every action is refused,
// rightly; the lines that say so are the user's, charged to the user's bound like their other
// lines, so six rounds of this grow the log by no more than the bound allows, and a refused file
// is still named with its reason.
//
// The final actions are held back deterministically: the test stops the worker's "clean_job_"
// threads (a ptrace interrupt of each, which stops that thread alone) while the flood is written
// and the folder swapped, and lets them go on afterwards.
#include "e2e/support/GuardWorkers.h"
#include "e2e/support/GuardedImage.h"
#include "e2e/support/HoldingFuseMount.h"
#include "e2e/support/StoppedThreads.h"
#include "foundation/Log.h"
#include "foundation/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1500;
constexpr int kRounds = 6;

enum class Swap { Link, FuseMount };

class RefusedActionFloodTest : public GuardedImageTest, public ::testing::WithParamInterface<Swap> {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == Swap::FuseMount && holdFsPath().empty()) GTEST_SKIP() << "the tests' FUSE server was not built";
    // The image holds six rounds only when each round's files go afterwards; a folder of nobody's
    // own, where nobody may rename what they made.
    home_ = std::string(kGuarded) + "/home";
    fs::create_directories(home_);
    ASSERT_EQ(chown(home_.c_str(), kNobody, kNobody), 0);
  }

  std::string home_;
};

// Removes the files of the folder open at `folder`, reached through it even when a mount covers
// the folder's path; how many it removed.
int removeEntries(int folder) {
  const int listed = dup(folder);
  DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
  if (entries == nullptr) return -1;
  int removed = 0;
  while (const dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && unlinkat(folder, name.c_str(), 0) == 0) ++removed;
  }
  closedir(entries);
  return removed;
}

// The lines of the log by what they say, without time and path: what a failure shows first.
std::string tallyOfLines(const std::string& log) {
  std::map<std::string, size_t> bytes;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const size_t start = line.find(" | ");
    std::string kind = start == std::string::npos ? line : line.substr(start + 3);
    kind = kind.substr(0, std::min<size_t>(kind.size(), 40));
    // Process ids and counts apart, one kind of line is one entry.
    std::string shape;
    for (const char c : kind)
      if (!std::isdigit(static_cast<unsigned char>(c)) || shape.empty() || shape.back() != 'N')
        shape += std::isdigit(static_cast<unsigned char>(c)) ? 'N' : c;
    bytes[shape] += line.size() + 1;
  }
  std::string tally;
  for (const auto& [kind, count] : bytes) tally += std::to_string(count) + " B: " + kind + "\n";
  return tally;
}

TEST_P(RefusedActionFloodTest, RefusedActionsOfOneUsersFloodStayWithinTheirBound) {
  const bool link = GetParam() == Swap::Link;
  const std::string reason = link ? "a symbolic link is on its way" : "it is on a FUSE file system that a user serves";
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  const int worker = lastWorkerPid(daemon.log());
  ASSERT_GT(worker, 0) << daemon.log();
  // An empty folder nobody's server mirrors, off the image: its own reads are never vetted.
  const std::string mirrored = "/tmp/mirrored";
  fs::create_directories(mirrored);
  chmod(mirrored.c_str(), 0755);

  const size_t before = daemon.log().size();
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration busy{};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string flood = home_ + "/flood" + std::to_string(round);
    const std::string away = home_ + "/away" + std::to_string(round);
    const auto roundStarted = std::chrono::steady_clock::now();
    StoppedThreads cleanJobs;
    ASSERT_TRUE(cleanJobs.stop(worker, "clean_job_", 4)) << "the final actions' threads could not be stopped";
    // Written and opened: each open is refused at once, its final action waits in the queue.
    const RunResult writer = writeAndOpenAsNobody(kHashedContent, flood, kFiles);
    ASSERT_EQ(writer.exitStatus, 0) << writer.err;
    HoldingFuseMount mount;
    // The folder itself, under the mount to come: its files are counted and removed through it
    // while the mount still stands (see below).
    const UniqueFd folder(link ? -1 : open(flood.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(link || folder.valid()) << flood;
    if (link) {
      const RunResult swap = run({"sh", "-c", "mv \"$0\" \"$1\" && ln -s \"$1\" \"$0\"", flood, away}, asNobody());
      ASSERT_EQ(swap.exitStatus, 0) << swap.err;
    } else {
      ASSERT_EQ(mount.start(mirrored, flood), "");
    }
    // The round's end: root's own detected file, whose actions queue behind the flood's.
    const std::string marker = std::string(kGuarded) + "/marker" + std::to_string(round);
    std::ofstream(marker, std::ios::binary) << kHashedContent;
    EXPECT_EQ(openInChild(marker), EPERM);
    cleanJobs.resume();
    EXPECT_TRUE(waitFor([&] { return !fs::exists(marker); }, std::chrono::seconds(300))) << daemon.log();
    busy += std::chrono::steady_clock::now() - roundStarted;
    // Refused, all of them: not one file of the flood was moved or deleted. The marker's actions
    // may end before the last of the flood's (four threads take them side by side), so the
    // flood's files go before the mount does: once it is gone, a late action rightly finds a
    // detected file with nothing in its way.
    if (link) {
      EXPECT_EQ(std::distance(fs::directory_iterator(away), fs::directory_iterator()), kFiles);
    } else {
      EXPECT_EQ(removeEntries(folder.get()), kFiles);
      EXPECT_EQ(mount.end(), "");
    }
    std::error_code ignored;
    fs::remove_all(link ? away : flood, ignored);
    fs::remove(flood, ignored);
  }
  const std::string log = daemon.log().substr(before);
  const double seconds = std::chrono::duration<double>(busy).count();
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "%d rounds of %d refused files (%s): the log grew by %zu bytes in %.1f s of rounds (%.0f B/s), "
      "%.1f s in all\n",
      kRounds, kFiles, link ? "link" : "FUSE mount", log.size(), seconds, log.size() / seconds, whole);
  EXPECT_LT(log.size(), static_cast<size_t>((kUserLineBound + kOwnLinesBound) * (seconds + 1))) << tallyOfLines(log);
  // A refused file is still named, with why, and the refusals held back are counted.
  const std::string named = "| ERROR | Not acting on " + home_ + "/flood";
  const size_t at = log.find(named);
  ASSERT_NE(at, std::string::npos) << tallyOfLines(log);
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(": " + reason), std::string::npos) << log.substr(at, 400);
  bool counted = false;
  for (size_t next = log.find(": " + reason + " ("); next != std::string::npos && !counted;
       next = log.find(": " + reason + " (", next + 1))
    counted = log.substr(next, log.find('\n', next) - next).find(" more like it held back since the last)") !=
              std::string::npos;
  EXPECT_TRUE(counted) << tallyOfLines(log);
}

INSTANTIATE_TEST_SUITE_P(Swaps, RefusedActionFloodTest, ::testing::Values(Swap::Link, Swap::FuseMount),
                         [](const ::testing::TestParamInfo<Swap>& info) {
                           return info.param == Swap::Link ? "LinkSwappedIn" : "UsersFuseMountOverIt";
                         });

}  // namespace
