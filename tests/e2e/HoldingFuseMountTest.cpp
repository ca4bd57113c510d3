// The fixture of a user's FUSE mount that never answers root (support/HoldingFuseMount.h): root's
// accesses wait in the kernel until the test releases them, other users are answered meanwhile,
// the mount carries the user's id as a real one does, and nothing of it outlives the fixture or
// the test process that made it.
#include "e2e/support/HoldingFuseMount.h"

#include "common/ProcessReaper.h"
#include "e2e/support/E2eSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kContent = "mirrored content\n";

// A folder for the server to mirror, which nobody can read: a file, a program and a subfolder.
std::string makeSource(const std::string& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder + "/sub");
  std::ofstream(folder + "/file") << kContent;
  std::ofstream(folder + "/sub/deeper") << kContent;
  fs::copy_file("/usr/bin/true", folder + "/program");
  chmod(folder.c_str(), 0755);
  chmod((folder + "/sub").c_str(), 0755);
  chmod((folder + "/program").c_str(), 0755);
  return folder;
}

std::string makeMountPoint(const std::string& folder) {
  fs::create_directories(folder);
  // fusermount3 mounts only where the user may write.
  chown(folder.c_str(), 65534, 65534);
  return folder;
}

// Root stats the path in a child; its exit status is 0 or the errno.
pid_t statInChild(const std::string& path) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    struct stat st;
    _exit(stat(path.c_str(), &st) == 0 ? 0 : errno);
  }
  return child;
}

// The child's wait status once it ended, or -1 when it did not within the bound.
int statusWithin(pid_t child, std::chrono::milliseconds limit) {
  int status = -1;
  const reaper::Waiting waiting("child " + std::to_string(child) + " to end");
  if (!waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, limit)) return -1;
  return status;
}

bool holdFsMountedAt(const std::string& mountPoint) {
  std::ifstream file("/proc/self/mountinfo");
  for (std::string line; std::getline(file, line);)
    if (line.find(" " + mountPoint + " ") != std::string::npos && line.find(" - fuse.holdfs ") != std::string::npos)
      return true;
  return false;
}

// Of this test's processes, those with a thread that waits for a FUSE server (in S, or in D once
// killed). Not any thread in D: a process that pages in its program is there for a moment.
std::vector<pid_t> descendantsWaitingOnFuse() {
  std::vector<pid_t> waiting;
  for (const pid_t pid : reaper::descendants())
    if (!threadsWaitingOnFuse(pid).empty()) waiting.push_back(pid);
  return waiting;
}

class HoldingFuseMountTest : public PrivateNamespaceTest {
 protected:
  void TearDown() override {
    umount2("/opt/holdfs-image", MNT_DETACH);
    std::error_code ignored;
    fs::remove("/opt/holdfs-image.img", ignored);
  }
};

// For each of nobody's mount over a tmpfs folder and over a folder of an ext4 image (as the
// guard's tests mount it), and root's mount: root's stat waits for the server (and, once killed,
// waits on in state D), while nobody reads a file and runs a program from the mount; the log
// names the held request; the mountinfo line carries the mounting user's id and allow_other;
// release answers the held requests and later ones; the fixture's end leaves no server, no mount
// and no waiting process.
TEST_F(HoldingFuseMountTest, RootWaitsUntilReleaseWhileOthersAreAnswered) {
  ASSERT_TRUE(mountGuardedImage("/opt/holdfs-image.img", "/opt/holdfs-image", "/opt/holdfs-image"));
  const std::string source = makeSource("/tmp/holdfs-source");
  const struct {
    const char* name;
    std::string mountPoint;
    bool byRoot;
    const char* userOption;
  } cases[] = {
      {"nobody over tmpfs", makeMountPoint("/tmp/holdfs-mount"), false, "user_id=65534"},
      {"nobody over ext4", makeMountPoint("/opt/holdfs-image/folder"), false, "user_id=65534"},
      {"root over tmpfs", makeMountPoint("/tmp/holdfs-root-mount"), true, "user_id=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingFuseMount mount;
    ASSERT_EQ(mount.start(source, c.mountPoint, {.byRoot = c.byRoot}), "");
    const std::string line = mount.mountInfoLine();
    EXPECT_NE(line.find(" - fuse.holdfs holdfs "), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(",") + c.userOption + ","), std::string::npos) << line;
    EXPECT_NE(line.find(",allow_other"), std::string::npos) << line;

    const pid_t answered = statInChild(c.mountPoint + "/sub/deeper");
    const pid_t killed = statInChild(c.mountPoint + "/file");
    ASSERT_GT(answered, 0);
    ASSERT_GT(killed, 0);
    EXPECT_TRUE(waitUntilWaitingOnFuse(answered)) << "state " << taskState(answered);
    EXPECT_TRUE(waitUntilWaitingOnFuse(killed)) << "state " << taskState(killed);
    EXPECT_TRUE(mount.waitForHeld([&](const HeldRequest& r) { return r.pid == killed && r.uid == 0; }))
        << mount.heldLog();

    const RunResult read = run({"/bin/cat", c.mountPoint + "/file"}, asNobody());
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, kContent);
    const RunResult program = run({c.mountPoint + "/program"}, asNobody());
    EXPECT_EQ(program.exitStatus, 0) << program.err;
    for (const HeldRequest& request : mount.heldRequests()) EXPECT_EQ(request.uid, 0u) << mount.heldLog();

    // A kill does not end a wait the server has been handed.
    kill(killed, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return taskState(killed) == 'D'; }, 120s)) << "state " << taskState(killed);
    EXPECT_EQ(waitpid(killed, nullptr, WNOHANG), 0);
    EXPECT_EQ(waitpid(answered, nullptr, WNOHANG), 0);

    mount.release();
    const int killedStatus = statusWithin(killed, 120s);
    EXPECT_TRUE(WIFSIGNALED(killedStatus) && WTERMSIG(killedStatus) == SIGKILL) << killedStatus;
    EXPECT_EQ(statusWithin(answered, 120s), 0);
    EXPECT_EQ(statusWithin(statInChild(c.mountPoint + "/file"), 120s), 0);

    const pid_t server = mount.serverPid();
    EXPECT_EQ(mount.end(), "");
    EXPECT_FALSE(mount.heldRequests().empty());
    EXPECT_EQ(kill(server, 0), -1);
    EXPECT_FALSE(holdFsMountedAt(c.mountPoint));
    EXPECT_EQ(descendantsWaitingOnFuse(), std::vector<pid_t>{});
  }
}

// A start that fails says why (the server's own words) and leaves nothing; a server that dies
// while it holds root's stat ends that wait, and the fixture's end still leaves nothing, without
// taking the test down as it releases a server that is gone.
TEST_F(HoldingFuseMountTest, FailedStartAndDeadServerLeaveNothing) {
  const std::string mountPoint = makeMountPoint("/tmp/holdfs-failing");
  {
    HoldingFuseMount mount;
    const std::string error = mount.start("/tmp/holdfs-no-such-source", mountPoint);
    EXPECT_NE(error.find("holdfs-no-such-source"), std::string::npos) << error;
    EXPECT_EQ(mount.serverPid(), -1);
    EXPECT_FALSE(holdFsMountedAt(mountPoint));
  }
  HoldingFuseMount mount;
  ASSERT_EQ(mount.start(makeSource("/tmp/holdfs-source"), mountPoint), "");
  const pid_t waiter = statInChild(mountPoint + "/file");
  ASSERT_GT(waiter, 0);
  ASSERT_TRUE(waitUntilWaitingOnFuse(waiter)) << "state " << taskState(waiter);
  kill(mount.serverPid(), SIGKILL);
  const int status = statusWithin(waiter, 120s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_EQ(mount.end(), "");
  EXPECT_FALSE(holdFsMountedAt(mountPoint));
  EXPECT_EQ(descendantsWaitingOnFuse(), std::vector<pid_t>{});
}

// A test process killed while the server holds root's request: its server goes with it (or
// answers), the waiting stat ends, and no process of the server is left.
TEST_F(HoldingFuseMountTest, KilledTestProcessTakesItsServerAlong) {
  const std::string source = makeSource("/tmp/holdfs-source");
  const std::string mountPoint = makeMountPoint("/tmp/holdfs-orphan");
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t parent = getpid();
  const pid_t testProcess = fork();
  if (testProcess == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    HoldingFuseMount mount;
    const pid_t server = mount.start(source, mountPoint).empty() ? mount.serverPid() : -1;
    if (write(report[1], &server, sizeof server) != sizeof server) _exit(121);
    pause();
    _exit(0);
  }
  ASSERT_GT(testProcess, 0);
  close(report[1]);
  pid_t server = -1;
  ASSERT_EQ(read(report[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  close(report[0]);
  ASSERT_GT(server, 0);

  const pid_t waiter = statInChild(mountPoint + "/file");
  ASSERT_GT(waiter, 0);
  ASSERT_TRUE(waitUntilWaitingOnFuse(waiter)) << "state " << taskState(waiter);
  kill(testProcess, SIGKILL);
  EXPECT_EQ(statusWithin(testProcess, 120s), SIGKILL);
  EXPECT_NE(statusWithin(waiter, 120s), -1) << "the stat still waits: state " << taskState(waiter);
  // The server, orphaned to this process (the reaper), ends of its parent's death.
  EXPECT_NE(statusWithin(server, 120s), -1) << "holdfs lives on: state " << taskState(server);
  EXPECT_EQ(descendantsWaitingOnFuse(), std::vector<pid_t>{});
  umount2(mountPoint.c_str(), MNT_DETACH);
}

}  // namespace
