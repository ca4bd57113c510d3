#pragma once

// What the guard's end-to-end tests share: a loop-mounted image the guard keeps to, a bundle
// that lists one content by its digest, and opens made in a child (the guard vets those).
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace e2e {

inline const std::string kHashedContent = "this exact content is listed by its MD5 digest\n";
inline const char* const kGuarded = "/opt/guarded";

struct OpenOutcome {
  int result = -1;  // 0 (read whole), the open's errno, or 255 when the child did not end well
  std::chrono::milliseconds waited{0};
  std::string content;
};

// Opens and reads the file in a child, which is what the guard vets; as user nobody when asked.
// The alarm is the watchdog: a wait that never ends is killed (255), and the test fails.
inline OpenOutcome openedInChild(const std::string& path, bool asNobody, unsigned alarmSeconds) {
  const auto started = std::chrono::steady_clock::now();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    alarm(alarmSeconds);
    // Only its own end of its own pipe: a pipe end of another thread's opener, kept here, would
    // hold that opener's read open until this child ends.
    if (dup2(pipeFds[1], 3) != 3) _exit(121);
    close_range(4, ~0U, 0);
    if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(124);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) _exit(errno);
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
      if (write(3, buffer, static_cast<size_t>(got)) != got) _exit(121);
    _exit(0);
  }
  close(pipeFds[1]);
  OpenOutcome outcome;
  char buffer[4096];
  for (ssize_t got; child > 0 && (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    outcome.content.append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return {};
  outcome.result = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  outcome.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return outcome;
}

// 0 or the open's errno; the bytes read go to `content` when given.
inline int openInChild(const std::string& path, std::string* content = nullptr) {
  OpenOutcome outcome = openedInChild(path, false, 60);
  if (content) *content = std::move(outcome.content);
  return outcome.result;
}

inline OpenOutcome openAsNobody(const std::string& path) { return openedInChild(path, true, 120); }

// The guard confined to an image mounted at kGuarded, and a bundle that detects kHashedContent.
class GuardedImageTest : public EmptyDataDirectoryTest {
 protected:
  void SetUp() override {
    EmptyDataDirectoryTest::SetUp();
    if (IsSkipped()) return;
    if (!mountGuardedImage("/opt/guarded.img", kGuarded, "/opt/")) GTEST_SKIP() << "cannot loop-mount an ext4 image";
    const std::string hashes = hashRecordWithTag("Test.Hash.5", "any", kHashedContent);
    ASSERT_EQ(
        writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, {{"test.bmd5_v2", hashes}}),
        "");
  }
  void TearDown() override {
    umount2(kGuarded, MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove("/opt/guarded.img", ignored);
  }
};

}  // namespace e2e
