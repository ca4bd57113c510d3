#pragma once

// Runs checks that must never wait on a FUSE file system a user serves: in a forked child, in a
// mount namespace of its own (where a check makes its SilentFuseMount, so nothing of it is seen
// outside), each check under a watchdog of its own. A check that asked such a mount would wait
// for good; the watchdog ends the child and the run reports the check that was running, so a
// wait shows as a failure naming the step instead of a hung test. Fork it from a test whose
// process runs no other thread yet: the child takes no lock another thread could have held.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/SilentFuseMount.h"

// One check: empty when it found what it should, else what went wrong.
using NamespaceCheck = std::pair<std::string, std::function<std::string()>>;

// The failures of the checks, one line each; a check the watchdog ended (or a child that died)
// gives "waited on a mount nobody serves (or died) in: <check>". Each check has `seconds`.
inline std::vector<std::string> runChecksInPrivateNamespace(const std::vector<NamespaceCheck>& checks,
                                                            unsigned seconds = 20) {
  std::vector<std::string> failures;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {"setup: pipe"};
  const pid_t child = ::fork();
  if (child < 0) return {"setup: fork"};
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
    for (const auto& [name, check] : checks) {
      say("running " + name);
      ::alarm(seconds);
      const std::string failure = check();
      ::alarm(0);
      if (!failure.empty()) say("FAILED " + name + ": " + failure);
    }
    say("done");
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
