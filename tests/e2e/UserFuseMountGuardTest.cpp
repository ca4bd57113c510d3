// The real supervised daemon, guarding a loop-mounted ext4 image, beside a FUSE file system user
// nobody serves that holds every request of root until the test releases it
// (support/HoldingFuseMount.h): whatever nobody does with it, nothing of the daemon asks it
// anything, and root's opens of fresh files on the image get their verdicts from the worker
// meanwhile (a clean file read, the detected one refused), never the denial at the answer bound
// that a stalled guard leaves.
#include "e2e/support/GuardedImage.h"
#include "e2e/support/HoldingFuseMount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder nobody owns (fusermount3 mounts only where the user may write).
std::string nobodysFolder(const std::string& folder) {
  fs::create_directories(folder);
  chown(folder.c_str(), 65534, 65534);
  chmod(folder.c_str(), 0755);
  return folder;
}

// A process of user nobody that waits for a byte on `go` and then runs `step`; ends with the test.
pid_t nobodysProcess(int go, const std::function<int()>& before, const std::function<int()>& step) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(124);
    // After the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    alarm(300);
    if (const int failed = before(); failed != 0) _exit(failed);
    char byte = 0;
    if (read(go, &byte, 1) != 1) _exit(123);
    _exit(step());
  }
  return child;
}

// What nobody's server holds of the requests of the daemon's own processes (its group: the
// supervisor, the worker and their helpers). Other daemons of the machine (other tests') see
// nobody's program in /proc too, and may ask for it; a held request's thread waits until the
// release, so its process can be looked up now.
std::string heldForTheDaemon(const HoldingFuseMount& mount, const Daemon& daemon) {
  std::string held;
  for (const HeldRequest& request : mount.heldRequests()) {
    const std::string status = readWholeFile("/proc/" + std::to_string(request.pid) + "/status");
    const size_t at = status.find("\nTgid:");
    const pid_t process = at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 6);
    if (process > 0 && getpgid(process) == daemon.pid())
      held += request.operation + " " + request.path + " (thread " + std::to_string(request.pid) + ")\n";
  }
  return held;
}

// The child's exit status once it ended within the bound; -1 otherwise.
int exitStatusWithin(pid_t child, std::chrono::milliseconds limit) {
  int status = 0;
  if (!waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, limit)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UserFuseMountGuardTest : public GuardedImageTest {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (holdFsPath().empty()) GTEST_SKIP() << "the tests' FUSE server was not built";
    // The detected file stays where it is: each open of it is refused again.
    settingsInChild({{"SG.DefAct.Sig.1", 2}, {"SG.DefAct.Sig.2", 1}, {"SG.DefAct.Sig.Quarantine", 0}}, {});
    // What nobody's server mirrors, off the guarded image (its own reads must not wait on the
    // guard): a file, and a program nobody may run.
    fs::create_directories(source_ + "/sub");
    std::ofstream(source_ + "/sub/file") << "mirrored\n";
    fs::copy_file("/bin/sleep", source_ + "/program", fs::copy_options::overwrite_existing);
    for (const std::string& path : {source_, source_ + "/sub", source_ + "/program"}) chmod(path.c_str(), 0755);
    chmod((source_ + "/sub/file").c_str(), 0644);
  }

  // Root's open of a fresh clean file, and of the detected one, each get the worker's verdict.
  void expectVerdicts(const Daemon& daemon, const std::string& name) {
    const std::string clean = std::string(kGuarded) + "/" + name + "-clean.txt";
    const std::string detected = std::string(kGuarded) + "/" + name + "-detected.bin";
    std::ofstream(clean, std::ios::binary) << "nothing to see in " << name << "\n";
    std::ofstream(detected, std::ios::binary) << kHashedContent;
    const OpenOutcome cleanOpen = openedInChild(clean, false, 120);
    const OpenOutcome detectedOpen = openedInChild(detected, false, 120);
    EXPECT_EQ(cleanOpen.result, 0) << "waited " << cleanOpen.waited.count() << " ms\n" << daemon.log();
    EXPECT_EQ(detectedOpen.result, EPERM) << "waited " << detectedOpen.waited.count() << " ms\n" << daemon.log();
    std::printf("%s: root's opens answered after %lld ms (clean) and %lld ms (detected)\n", name.c_str(),
                static_cast<long long>(cleanOpen.waited.count()), static_cast<long long>(detectedOpen.waited.count()));
  }

  const std::string source_ = "/tmp/user-fuse-source";
};

// Nobody keeps a file of the image open for writing, mounts their file system over a folder of
// that file's path, then writes and closes it: the guard names the closed file without looking
// into the mount, and goes on answering.
TEST_F(UserFuseMountGuardTest, AFileWrittenBelowAUsersMountKeepsTheGuardAnswering) {
  nobodysFolder(std::string(kGuarded) + "/home");
  const std::string covered = nobodysFolder(std::string(kGuarded) + "/home/dir");
  nobodysFolder(covered + "/sub");
  const std::string written = covered + "/sub/written.txt";
  std::ofstream(written) << "";
  chown(written.c_str(), 65534, 65534);

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("Going to start Guard...")) << daemon.log();

  int go[2], opened[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(opened, O_CLOEXEC), 0);
  int fd = -1;
  const pid_t writer = nobodysProcess(
      go[0],
      [&] {
        fd = ::open(written.c_str(), O_WRONLY | O_CLOEXEC);
        const char byte = fd >= 0 ? 'o' : 'f';
        return write(opened[1], &byte, 1) == 1 && fd >= 0 ? 0 : 120;
      },
      [&] {
        const std::string bytes = "written below nobody's mount\n";
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 121;
        return close(fd) == 0 ? 0 : 122;
      });
  ASSERT_GT(writer, 0);
  char byte = 0;
  ASSERT_EQ(read(opened[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'o') << "nobody's open for writing";

  HoldingFuseMount mount;
  ASSERT_EQ(mount.start(source_, covered), "");
  ASSERT_EQ(write(go[1], "w", 1), 1);
  EXPECT_EQ(exitStatusWithin(writer, 120s), 0) << "nobody's write and close";

  expectVerdicts(daemon, "after-the-close");
  EXPECT_EQ(heldForTheDaemon(mount, daemon), "") << "the daemon asked nobody's server";
  EXPECT_EQ(daemon.log().find("has not served the guard"), std::string::npos) << daemon.log();
  EXPECT_EQ(mount.end(), "");
}

// Nobody runs a program from their file system: the process monitor gives it the facts of an
// unreadable file without opening it, says so, and the guard goes on answering.
TEST_F(UserFuseMountGuardTest, AProgramRunFromAUsersMountIsNeverOpened) {
  const std::string mountPoint = nobodysFolder("/tmp/user-fuse-mount");
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("Going to start Guard...")) << daemon.log();
  HoldingFuseMount mount;
  ASSERT_EQ(mount.start(source_, mountPoint), "");

  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const std::string program = mountPoint + "/program";
  const pid_t runner = nobodysProcess(
      go[0], [] { return 0; },
      [&] {
        execl(program.c_str(), "program", "600", static_cast<char*>(nullptr));
        return 127;
      });
  ASSERT_GT(runner, 0);
  ASSERT_EQ(write(go[1], "r", 1), 1);
  EXPECT_TRUE(daemon.waitForLog("Program of process " + std::to_string(runner) + " not read: " + program +
                                " is on a FUSE file system that user 65534 serves"))
      << mount.heldLog();

  expectVerdicts(daemon, "beside-the-program");
  EXPECT_EQ(heldForTheDaemon(mount, daemon), "") << "the daemon asked nobody's server";
  EXPECT_EQ(daemon.log().find("has not served the guard"), std::string::npos) << daemon.log();
  kill(runner, SIGKILL);
  waitpid(runner, nullptr, 0);
  EXPECT_EQ(mount.end(), "");
}

}  // namespace
