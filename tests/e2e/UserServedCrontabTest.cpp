// A crontab that names a file on a user's FUSE file system whose server holds every request of
// root's: the real supervised daemon, in a private mount namespace, guarding a loop-mounted ext4
// image, never asks that mount anything. Its guard gives root's opens of fresh files their
// verdicts, its crontab listing answers, and none of its threads waits on the server.
#include "common/ProcessReaper.h"
#include "e2e/support/GuardedImage.h"
#include "e2e/support/HoldingFuseMount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
const char* const kSpool = "/var/spool";
const std::string kMountPoint = "/tmp/nobody-mount";

void writeFile(const std::string& path, const std::string& content, mode_t mode, uid_t owner) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
  if (chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << path;
}

class UserServedCrontabTest : public GuardedImageTest {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (holdFsPath().empty()) GTEST_SKIP() << "the tests' FUSE server was not built";
    // The crontab folders of the namespace's own: the machine's /var is never written.
    ASSERT_EQ(mount("tmpfs", kSpool, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    spoolMounted_ = true;
  }
  void TearDown() override {
    if (spoolMounted_) umount2(kSpool, MNT_DETACH);
    GuardedImageTest::TearDown();
  }

 private:
  bool spoolMounted_ = false;
};

// Nobody's crontab names a script on nobody's mount, and so does root's (a job an administrator
// runs from a user's folder). While the server holds every request of root's: a fresh clean file
// on the image is read and the detected one refused, `quorvexctl list crontabs` lists both jobs,
// and the server saw no request of root's at all.
TEST_F(UserServedCrontabTest, AFileOnNobodysMountNamedByACrontabHoldsNothing) {
  const std::string source = "/tmp/nobody-source";
  writeFile(source + "/job.sh", "#!/bin/sh\necho job\n", 0755, kNobody);
  chmod(source.c_str(), 0755);
  fs::create_directories(kMountPoint);
  ASSERT_EQ(chown(kMountPoint.c_str(), kNobody, kNobody), 0);
  writeFile(std::string(kSpool) + "/cron/crontabs/nobody", "* * * * * " + kMountPoint + "/job.sh\n", 0600, kNobody);
  writeFile(std::string(kSpool) + "/cron/crontabs/root", "7 * * * * " + kMountPoint + "/job.sh --as-root\n", 0600, 0);
  const std::string clean = std::string(kGuarded) + "/fresh-clean.txt";
  const std::string detected = std::string(kGuarded) + "/fresh-detected.bin";
  writeFile(clean, "nothing to see\n", 0644, 0);
  writeFile(detected, kHashedContent, 0644, 0);

  // Ended in reverse: the mount's end releases whatever might still wait on it, and the daemon's
  // end then waits on nothing.
  Daemon daemon;
  HoldingFuseMount mount;
  ASSERT_EQ(mount.start(source, kMountPoint), "");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  // A worker's start on a loaded machine has taken past half a minute.
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string log = daemon.log();
        return log.find("| INFO  | Daemon ready.\n") != std::string::npos &&
               log.find("| INFO  | Going to start Guard...\n") != std::string::npos;
      },
      120s))
      << daemon.log();

  // Root's opens, each with its own watchdog; a guard that waited on the server would deny the
  // clean file at its answer bound instead of letting it be read.
  const OpenOutcome cleanOpen = openedInChild(clean, false, 120);
  EXPECT_EQ(cleanOpen.result, 0) << "after " << cleanOpen.waited.count() << " ms\n" << daemon.log();
  EXPECT_EQ(cleanOpen.content, "nothing to see\n");
  const OpenOutcome detectedOpen = openedInChild(detected, false, 120);
  EXPECT_EQ(detectedOpen.result, EPERM) << "after " << detectedOpen.waited.count() << " ms\n" << daemon.log();

  const RunResult listing = runClient({"list", "crontabs"});
  EXPECT_EQ(listing.exitStatus, 0) << listing.err << daemon.log();
  EXPECT_NE(listing.out.find(kMountPoint + "/job.sh\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find(kMountPoint + "/job.sh --as-root\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("Total : 2\n"), std::string::npos) << listing.out;

  EXPECT_TRUE(mount.heldRequests().empty()) << mount.heldLog();
  std::vector<pid_t> waiting;
  for (const pid_t pid : reaper::descendants())
    if (!threadsWaitingOnFuse(pid).empty()) waiting.push_back(pid);
  EXPECT_EQ(waiting, std::vector<pid_t>{}) << mount.heldLog();
}

}  // namespace
