#pragma once

// Checks of code that must never ask a FUSE file system a user serves, run beside mounts nobody
// serves (SilentFuseMount.h): in a process of the test's own, in a mount namespace of its own,
// each check under a watchdog. A check that asked such a mount waits for good; the watchdog then
// ends that process and the failure names the check that was running, instead of a hung test.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/SilentFuseMount.h"

// One mount nobody serves: where, whose ("user_id"), and whether a regular file's place takes a
// file root.
struct SilentMountSpec {
  std::string at;
  uid_t user = 65534;
  bool fileRoot = false;
};

// One check: empty when it found what it should, else what it found instead.
using SilentMountCheck = std::function<std::string()>;

// Whether this process may make such mounts (root, with /dev/fuse); the reason to skip if not.
inline std::string silentMountsUnavailable() {
  if (::geteuid() != 0) return "needs root for a private mount namespace and a FUSE mount";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  return {};
}

// Descriptors opened on "/" before the process left its mount namespace (a root a path road
// keeps open for its walks, made by an earlier test of the same program) still lead into the old
// namespace, where none of the new mounts is: each is put on this namespace's root instead, with
// the flags it had.
inline std::string moveRootDescriptorsHere() {
  DIR* open = ::opendir("/proc/self/fd");
  if (!open) return "cannot list /proc/self/fd";
  std::vector<int> found;
  while (const dirent* entry = ::readdir(open)) {
    const int fd = std::atoi(entry->d_name);
    char target[8] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (entry->d_name[0] != '.' && fd != ::dirfd(open) && ::readlink(link.c_str(), target, sizeof target) == 1 &&
        target[0] == '/')
      found.push_back(fd);
  }
  ::closedir(open);
  for (const int fd : found) {
    const int flags = ::fcntl(fd, F_GETFL);
    const int descriptorFlags = ::fcntl(fd, F_GETFD);
    const int fresh = ::open("/", (flags & (O_PATH | O_ACCMODE)) | O_DIRECTORY | O_CLOEXEC);
    if (flags < 0 || descriptorFlags < 0 || fresh < 0) return "cannot reopen the root at " + std::to_string(fd);
    const bool moved = ::dup3(fresh, fd, (descriptorFlags & FD_CLOEXEC) ? O_CLOEXEC : 0) == fd;
    ::close(fresh);
    if (!moved) return "cannot move the root onto " + std::to_string(fd);
  }
  return {};
}

// Where the checks of a test run: the test's own program, started afresh for that one test, with
// this variable naming the descriptor its report goes to. A child forked from a test program that
// earlier tests left threads in (a dispatcher's, a cache's) could inherit a lock one of them held
// at that moment and wait on it for good, as if on a mount; a program started afresh holds only
// what this test made.
constexpr const char* kSilentMountReport = "VEXO_SILENT_MOUNT_REPORT";

// The checks run here, in this fresh program: in a mount namespace of its own, beside the
// mounts, each under its watchdog; every line goes to the report, which is closed once they are
// done. The mounts are then dropped, and the test goes on as any test does, so that what it made
// (its folders) is torn down as usual; what it finds from here on is read by nobody.
inline void runChecksHere(int report, const std::vector<SilentMountSpec>& mounts,
                          const std::vector<std::pair<std::string, SilentMountCheck>>& checks,
                          unsigned watchdogSeconds) {
  const auto say = [report](const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(report, text.data(), text.size());
  };
  // A program a check starts must not keep the report open past this program's end.
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  for (const std::string& error : {inPrivateMountNamespace(), moveRootDescriptorsHere()})
    if (!error.empty()) {
      say("setup: " + error);
      _exit(3);
    }
  std::vector<std::unique_ptr<SilentFuseMount>> made;
  for (const SilentMountSpec& spec : mounts) {
    made.push_back(std::make_unique<SilentFuseMount>(spec.at, spec.user, spec.fileRoot));
    if (!made.back()->ok()) {
      say("setup: " + made.back()->error());
      _exit(3);
    }
  }
  for (const auto& [name, check] : checks) {
    say("running " + name);
    ::alarm(watchdogSeconds);
    std::string failure;
    try {
      failure = check();
    } catch (const std::exception& error) {
      failure = std::string("threw: ") + error.what();
    }
    ::alarm(0);
    if (!failure.empty()) say("FAILED " + name + ": " + failure);
  }
  say("done");
  ::close(report);
  // A test's tear-down that waits on anything ends this program all the same.
  ::alarm(watchdogSeconds);
  made.clear();
}

// Runs the checks, in order, beside the mounts, in a fresh start of this test program that runs
// only the current test (and, in it, only the checks); returns what went wrong (empty: nothing).
// Each check has `watchdogSeconds` (far more than any of them takes when it asks no such mount).
// Call it from the test's body, after what the checks need is made: the fresh start makes it
// again, on paths of its own.
inline std::vector<std::string> runBesideSilentMounts(
    const std::vector<SilentMountSpec>& mounts, const std::vector<std::pair<std::string, SilentMountCheck>>& checks,
    unsigned watchdogSeconds = 60) {
  if (const char* inherited = std::getenv(kSilentMountReport)) {
    const int report = std::atoi(inherited);
    // Programs the test starts from here are no fresh starts of its own.
    ::unsetenv(kSilentMountReport);
    runChecksHere(report, mounts, checks, watchdogSeconds);
    return {};
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!test) return {"setup: not inside a test"};
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> failures;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {"setup: pipe"};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return {"setup: fork"};
  if (child == 0) {
    // The child ends with the test, whatever becomes of it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(125);
    constexpr int kReport = 3;
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || ::dup2(quiet, 1) != 1 || ::dup2(report[1], kReport) != kReport) _exit(124);
    ::close_range(kReport + 1, ~0U, 0);
    ::setenv(kSilentMountReport, std::to_string(kReport).c_str(), 1);
    char self[] = "/proc/self/exe";
    char* const argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
    ::execv(self, argv);
    _exit(126);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string running;
  bool done = false;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind("running ", 0) == 0) running = line.substr(8);
    if (line.rfind("FAILED ", 0) == 0 || line.rfind("setup: ", 0) == 0) failures.push_back(line);
    if (line == "done") done = true;
  }
  if (!done && WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    failures.push_back("waited on a mount nobody serves in: " + running);
  else if (!done)
    failures.push_back("ended (status " + std::to_string(status) + ") in: " + (running.empty() ? "setup" : running));
  return failures;
}

// This process's standard error (where the daemon's log lines go), kept from construction on
// and put back at destruction; text() is what was written meanwhile.
class KeptStderr {
 public:
  KeptStderr() {
    ::fflush(stderr);
    kept_ = ::memfd_create("kept-stderr", MFD_CLOEXEC);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (kept_ >= 0 && saved_ >= 0) ::dup2(kept_, 2);
  }
  ~KeptStderr() {
    ::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    if (kept_ >= 0) ::close(kept_);
  }
  KeptStderr(const KeptStderr&) = delete;
  KeptStderr& operator=(const KeptStderr&) = delete;

  std::string text() const {
    ::fflush(stderr);
    std::string all;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(kept_, buffer, sizeof buffer, at);
      if (got <= 0) break;
      all.append(buffer, static_cast<size_t>(got));
      at += got;
    }
    return all;
  }

 private:
  int kept_ = -1;
  int saved_ = -1;
};

// How often `part` occurs in `text`.
inline size_t occurrencesOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}
