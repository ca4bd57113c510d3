// A daemon in a container of its own (new pid and mount namespaces, its own /proc, as
// `unshare -pfm --mount-proc` makes) with a folder of the machine bound in: its guard marks the
// container's mounts only, so the machine's own opens of that file system never wait on it. Its
// process 1 is the container's, which says nothing of the machine.
//
// The container's root is a tmpfs holding copies of the daemon's libraries: the only file system
// of the machine it sees is the test's own image, so a guard that took itself for the machine's
// would mark nothing but that image.
#include "common/ProcessReaper.h"
#include "common/ProcessStat.h"
#include "e2e/support/GuardedImage.h"
#include "e2e/support/SignedBundle.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kRoot = "/tmp/container-root";
const char* const kLog = "/opt/contained-daemon.log";

// The shared libraries the program loads, with the loader, as ldd lists them.
std::vector<std::string> librariesOf(const std::string& program) {
  const RunResult listed = run({"/usr/bin/ldd", program});
  std::vector<std::string> libraries;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    for (std::string word; words >> word;)
      if (!word.empty() && word[0] == '/') libraries.push_back(word);
  }
  return libraries;
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The fdinfo text of every fanotify descriptor the process holds.
std::vector<std::string> fanotifyGroupsOf(pid_t pid) {
  std::vector<std::string> groups;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    char target[256] = {};
    if (readlink(entry.path().c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target) != "anon_inode:[fanotify]") continue;
    groups.push_back(fileText("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string()));
  }
  return groups;
}

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// What the container's process 1 is given: the daemon, its libraries, and a socket on which it
// is asked to open the guarded file from inside.
struct Container {
  std::string daemon;
  std::vector<std::string> libraries;
  int requests = -1;
};

bool bindInto(const char* from, const std::string& to, unsigned long flags = 0) {
  fs::create_directories(to);
  return mount(from, to.c_str(), nullptr, MS_BIND | flags, nullptr) == 0;
}

// Process 1 of the container: lays out its root, starts the supervised daemon in it, then opens
// the guarded file once for each byte it is sent and answers with the result.
int containerMain(void* argument) {
  const Container& given = *static_cast<const Container*>(argument);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
  fs::create_directories(kRoot);
  if (mount("tmpfs", kRoot, "tmpfs", 0, "mode=755") != 0) return 11;
  const std::string root = kRoot;
  std::error_code error;
  for (const std::string& library : given.libraries) {
    fs::create_directories(root + fs::path(library).parent_path().string(), error);
    if (!fs::copy_file(library, root + library, fs::copy_options::overwrite_existing, error)) return 12;
  }
  fs::create_directories(root + "/etc", error);
  fs::copy_file("/etc/ld.so.cache", root + "/etc/ld.so.cache", error);
  // The test's own /opt (its tmpfs, with the programs, the keys and the guarded image in it),
  // the data directory and the devices: no file system of the machine's own.
  if (!bindInto("/opt", root + "/opt", MS_REC) || !bindInto("/etc/vexo", root + "/etc/vexo") ||
      !bindInto("/dev", root + "/dev", MS_REC))
    return 13;
  fs::create_directories(root + "/proc");
  fs::create_directories(root + "/tmp");
  fs::create_directories(root + "/old");
  if (syscall(SYS_pivot_root, kRoot, (root + "/old").c_str()) != 0 || chdir("/") != 0) return 14;
  if (umount2("/old", MNT_DETACH) != 0) return 15;
  rmdir("/old");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
    return 16;

  const pid_t daemon = fork();
  if (daemon == 0) execDaemonLoggingTo(kLog, given.daemon);
  for (char asked; read(given.requests, &asked, 1) == 1;) {
    // The container's zombies are its own to reap.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const int result = openInChild(std::string(kGuarded) + "/listed.bin");
    if (write(given.requests, &result, sizeof result) != sizeof result) break;
  }
  return 0;
}

class ContainedDaemonGuardTest : public GuardedImageTest {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Not confined: a confined daemon may mark whole file systems wherever it runs.
    confineGuardTo("");
    // The detected file stays where it is, for the opens after the first denial.
    settingsInChild({{"SG.DefAct.Sig.1", 2}, {"SG.DefAct.Sig.2", 1}, {"SG.DefAct.Sig.Quarantine", 0}}, {});
  }
  void TearDown() override {
    if (container_ > 0) {
      // Process 1 of a pid namespace takes every process of it along.
      kill(container_, SIGKILL);
      waitpid(container_, nullptr, 0);
      waitFor([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }, 30s);
    }
    if (requests_ >= 0) close(requests_);
    if (stack_ != nullptr) munmap(stack_, kStackSize);
    GuardedImageTest::TearDown();
    std::error_code ignored;
    fs::remove(kLog, ignored);
  }

  // Starts the container; its process 1's pid here, or -1.
  pid_t startContainer() {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
    requests_ = channel[0];
    given_.daemon = daemonPath();
    given_.libraries = librariesOf(given_.daemon);
    given_.requests = channel[1];
    if (given_.libraries.empty()) return -1;
    stack_ = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack_ == MAP_FAILED) {
      stack_ = nullptr;
      return -1;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    container_ =
        clone(containerMain, static_cast<char*>(stack_) + kStackSize, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, &given_);
    close(channel[1]);
    // Its own group, which the test support kills should this process die: killing the
    // container's first process ends everything in its pid namespace.
    if (container_ > 0) {
      setpgid(container_, container_);
      reaper::watchGroup(container_);
    }
    return container_;
  }

  // An open of the guarded file from inside the container; its result.
  int openInside() {
    const char ask = 'o';
    int result = -1;
    if (write(requests_, &ask, 1) != 1 || read(requests_, &result, sizeof result) != sizeof result) return -1;
    return result;
  }

  static constexpr size_t kStackSize = 1 << 20;
  Container given_;
  void* stack_ = nullptr;
  pid_t container_ = -1;
  int requests_ = -1;
};

TEST_F(ContainedDaemonGuardTest, MarksItsOwnMountsOnlyAndTheMachinesOpensRaiseNoEvent) {
  const std::string detected = std::string(kGuarded) + "/listed.bin";
  std::ofstream(detected, std::ios::binary) << kHashedContent;
  ASSERT_GT(startContainer(), 0) << "cannot start the container";
  ASSERT_TRUE(waitFor([] { return countOf(fileText(kLog), "| INFO  | Daemon ready.\n") > 0; }, 90s))
      << "the contained daemon's readiness:\n"
      << fileText(kLog);
  ASSERT_TRUE(
      waitFor([] { return countOf(fileText(kLog), "| INFO  | Guard blocks detected files on open (") > 0; }, 90s))
      << "the contained guard's marks:\n"
      << fileText(kLog);
  const std::string log = fileText(kLog);
  EXPECT_NE(log.find("| INFO  | Guard runs in a pid namespace of its own: only its mounts are marked\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string("| INFO  | Marked: ") + kGuarded + " 0,0\n"), std::string::npos) << log;

  // Inside, the guard vets: the detected file is denied there.
  EXPECT_EQ(openInside(), EPERM) << fileText(kLog);

  // The group the supervisor and its worker share holds mount marks only.
  std::vector<pid_t> daemons = childrenOf(container_);
  for (size_t i = 0, count = daemons.size(); i < count; ++i)
    for (pid_t worker : childrenOf(daemons[i])) daemons.push_back(worker);
  int groups = 0;
  for (pid_t pid : daemons)
    for (const std::string& info : fanotifyGroupsOf(pid)) {
      ++groups;
      EXPECT_GE(countOf(info, "fanotify mnt_id:"), 1) << info;
      EXPECT_EQ(countOf(info, "fanotify sdev:"), 0) << info;
    }
  EXPECT_GE(groups, 1) << "no fanotify group among the contained daemon's processes";

  // Outside, the machine's own open of that file system raises no event: read whole.
  EXPECT_EQ(openInChild(detected), 0) << fileText(kLog);
  EXPECT_EQ(openInside(), EPERM) << fileText(kLog);
}

}  // namespace
