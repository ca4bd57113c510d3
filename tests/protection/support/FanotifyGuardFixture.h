// The fanotify guard on real loop-mounted ext4 images, in a private mount namespace: the fixture
// shared by the guard's test programs, with a verdict function that blocks files holding "bad".
#pragma once

#include "common/BoundedCommand.h"
#include "protection/FanotifyAccessGuard.h"
#include "protection/FileChangeDispatcher.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fanotifytest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the verdict function saw, and how slow it is.
inline std::mutex verdictMutex;
inline std::vector<AccessEvent> verdictEvents;
inline std::atomic<int> verdictDelayMs{0};

// Blocks a file whose bytes hold "bad", read as a scanner would: through the guard's descriptor
// when it gives one, else by the name.
inline int32_t blockInfected(const AccessEvent& event) {
  {
    std::lock_guard lock(verdictMutex);
    verdictEvents.push_back(event);
  }
  if (verdictDelayMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(verdictDelayMs.load()));
  // One buffer per worker, not a fresh megabyte zeroed for every open: under the sanitizers that
  // was a mapping made and unmapped per verdict, in a process of a hundred threads.
  thread_local std::string bytes;
  bytes.resize(1 << 20);
  ssize_t got = -1;
  if (event.descriptor >= 0) {
    got = pread(event.descriptor, bytes.data(), bytes.size(), 0);
  } else if (const int fd = ::open(event.path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    got = read(fd, bytes.data(), bytes.size());
    close(fd);
  }
  const std::string_view read(bytes.data(), got > 0 ? static_cast<size_t>(got) : 0);
  return read.find("bad") != std::string_view::npos ? 1 : 0;
}

inline std::vector<AccessEvent> eventsFor(const std::string& path) {
  std::lock_guard lock(verdictMutex);
  std::vector<AccessEvent> found;
  for (const AccessEvent& event : verdictEvents)
    if (event.path == path) found.push_back(event);
  return found;
}

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// This process's fanotify descriptors (a guard's group), looked up before a fork.
inline std::vector<int> fanotifyDescriptors() {
  std::vector<int> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ignored)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable).string() == "anon_inode:[fanotify]")
      found.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return found;
}

// Runs body in a grandchild and returns its exit status (255 when it did not exit). The guard
// lets its own process and the helpers it spawned through unvetted, so accesses to vet are made
// one generation further down. Neither keeps the guard's group: should this process end, the
// kernel must drop it and let every waiting opener through, or openers and their parents would
// wait on each other for good. After the fork only calls that take no lock are made (the
// sanitizers' allocator has no fork handlers), and so must the body: a lock another thread held
// at the fork would hang it.
inline int inGrandchild(const std::function<int()>& body) {
  const std::vector<int> groups = fanotifyDescriptors();
  const pid_t child = fork();
  if (child == 0) {
    for (const int fd : groups) close(fd);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      // An open the guard never answers ends here (status 255) instead of hanging the test; a
      // body may set a bound of its own.
      alarm(120);
      _exit(body());
    }
    int status = 0;
    waitpid(grandchild, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Opens the file in another process and returns 0 or the errno of the open. With `text`, writes
// it and closes; else only opens and closes.
inline int openInChild(const std::string& path, const char* text = nullptr) {
  return inGrandchild([&]() -> int {
    const int fd = text ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    if (text && write(fd, text, strlen(text)) < 0) return 120;
    close(fd);
    return 0;
  });
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FanotifyGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      setupError_ = "needs root";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      setupError_ = "no private mount namespace";
      return;
    }
    // A hang must not outlive the test: ending the process closes the fanotify descriptor, and
    // the kernel then lets every waiting opener through.
    std::thread([] {
      std::this_thread::sleep_for(300s);
      std::fprintf(stderr, "watchdog: the guard test hung\n");
      _exit(3);
    }).detach();
    char pattern[] = "/tmp/vexo-fanotify-XXXXXX";
    if (!mkdtemp(pattern)) {
      setupError_ = "mkdtemp";
      return;
    }
    base_ = pattern;
    // Reachable by an unprivileged opener too.
    chmod(base_.c_str(), 0755);
    for (const char* name : {"first", "second"}) {
      const std::string image = base_ + "/" + name + ".img";
      const std::string make =
          "truncate -s 64M " + image + " && mkfs.ext4 -q -F -N 20000 " + image + " >/dev/null 2>&1";
      if (runBounded(make) != 0) {
        setupError_ = "mkfs.ext4";
        return;
      }
      fs::create_directories(base_ + "/mnt/" + name);
    }
    if (!mountImage("first")) {
      setupError_ = "cannot loop-mount an image";
      return;
    }
    const std::string first = base_ + "/mnt/first";
    std::ofstream(first + "/clean.txt") << "clean bytes";
    std::ofstream(first + "/infected.txt") << "bad bytes";
    fs::create_directories(first + "/burst");
    for (int i = 0; i < kBurstFiles; ++i) std::ofstream(first + "/burst/f" + std::to_string(i));
  }
  static void TearDownTestSuite() {
    if (base_.empty()) return;
    umount2((base_ + "/mnt/second").c_str(), MNT_DETACH);
    umount2((base_ + "/mnt/first").c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  static bool mountImage(const std::string& name) {
    const std::string command =
        "mount -o loop " + base_ + "/" + name + ".img " + base_ + "/mnt/" + name + " >/dev/null 2>&1";
    return runBounded(command) == 0;
  }

  void SetUp() override {
    if (!setupError_.empty()) GTEST_SKIP() << setupError_;
    std::lock_guard lock(verdictMutex);
    verdictEvents.clear();
    verdictDelayMs = 0;
  }

  // A guard whose marks stay on this suite's images, started unless told otherwise.
  std::unique_ptr<FanotifyAccessGuard> makeGuard(bool started = true, size_t pendingCap = 0,
                                                 FanotifyMarkCall markCall = {}) {
    FanotifyGuardOptions options;
    options.mountPrefix = base_ + "/mnt/";
    options.pendingCap = pendingCap;
    options.dispatcher = &dispatcher_;
    options.markCall = std::move(markCall);
    auto guard = std::make_unique<FanotifyAccessGuard>(options);
    guard->init(&slot_);
    EXPECT_TRUE(guard->waitUntilReady(10s));
    if (started) guard->start();
    return guard;
  }

  static constexpr int kBurstFiles = 10000;
  static inline std::string setupError_;
  static inline std::string base_;
  AccessVerdictFn slot_ = blockInfected;
  std::mutex changedMutex_;
  std::vector<std::string> changed_;
  // Its seen handler never takes a record while a test runs: the report of a program would hash
  // it into the process-wide hash cache, which lives in the machine's data directory.
  static FileChangeDispatcherLimits quietSeenHandler() {
    FileChangeDispatcherLimits limits;
    limits.seenPeriod = std::chrono::hours(1);
    return limits;
  }
  FileChangeDispatcher dispatcher_{{{"Recorder",
                                     [this](const std::string& path) {
                                       std::lock_guard lock(changedMutex_);
                                       changed_.push_back(path);
                                     }}},
                                   quietSeenHandler()};
};

}  // namespace fanotifytest
