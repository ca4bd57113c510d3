#pragma once

// Runs checks of code that must never ask a FUSE file system a user serves: in a forked child, in
// a mount namespace of the child's own, with FUSE mounts nobody serves (common/SilentFuseMount.h)
// made on places of a fixture tree. A check that asks one waits for good; a watchdog then ends
// the child, and the failure names the check that was running, instead of a hung test.
// A descriptor the test process opened before the fork still leads into the first namespace,
// past the child's mounts (the path roads let go of the "/" and mount table they keep at a fork).

#include "common/SilentFuseMount.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One mount to make: where, whose it says it is ("user_id"), and whether it takes a regular
// file's place.
struct SilentMountPlace {
  std::string at;
  uid_t user = 0;
  bool fileRoot = false;
};

// A check: empty when it found what it should, else what went wrong.
using ChildCheck = std::function<std::string()>;

// Why these tests can't run here; empty when they can.
inline std::string silentMountsUnavailable() {
  if (::geteuid() != 0) return "needs root for a private mount namespace and a FUSE mount";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  return {};
}

// Each check gets this long; only a check that waits on a mount comes near it.
constexpr unsigned kChildCheckWatchdogSeconds = 60;

// Runs the checks in order in one child with the mounts made; the failures, in order.
inline std::vector<std::string> runWithSilentMounts(const std::vector<SilentMountPlace>& places,
                                                    const std::vector<std::pair<std::string, ChildCheck>>& checks) {
  std::vector<std::string> failures;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {"setup: pipe"};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return {"setup: fork"};
  }
  if (child == 0) {
    ::close(report[0]);
    const auto say = [&](const std::string& line) {
      const std::string text = line + "\n";
      (void)!::write(report[1], text.data(), text.size());
    };
    if (const std::string error = inPrivateMountNamespace(); !error.empty()) {
      say("setup: " + error);
      ::_exit(3);
    }
    std::vector<std::unique_ptr<SilentFuseMount>> mounts;
    for (const SilentMountPlace& place : places) {
      mounts.push_back(std::make_unique<SilentFuseMount>(place.at, place.user, place.fileRoot));
      if (!mounts.back()->ok()) {
        say("setup: " + mounts.back()->error());
        ::_exit(3);
      }
    }
    for (const auto& [name, check] : checks) {
      say("running " + name);
      ::alarm(kChildCheckWatchdogSeconds);
      const std::string failure = check();
      ::alarm(0);
      if (!failure.empty()) say("FAILED " + name + ": " + failure);
    }
    say("done");
    // No destructor of the parent's objects runs in the child.
    ::_exit(0);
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
  if (!done) failures.push_back("waited on a mount nobody serves (or died) in: " + running);
  return failures;
}
