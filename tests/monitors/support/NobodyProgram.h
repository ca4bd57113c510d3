#pragma once

// A program run by user nobody (uid 65534), as a hostile local user would run it, for tests of
// what the daemon reads of a process's program.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

constexpr uid_t kNobody = 65534;

// A copy of sleep at `path`, mode 0755; with `sparseSize`, stretched to that many bytes by a
// hole at its end (the program still runs: what the kernel loads lies at the front).
inline bool copySleepProgram(const std::string& path, int64_t sparseSize = 0) {
  std::ifstream in("/bin/sleep", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0 || bytes.empty()) return false;
  bool good = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (sparseSize > 0) good = good && ftruncate(fd, sparseSize) == 0;
  good = close(fd) == 0 && good;
  return good && chmod(path.c_str(), 0755) == 0;
}

// Runs `program 600` as nobody. With `bindSource`, the child first takes a mount namespace of its
// own and binds that directory over `bindTarget` there, so `program` (under `bindTarget`) is a
// file the test's own namespace does not see under that name.
class NobodyProgram {
 public:
  explicit NobodyProgram(const std::string& program, const std::string& bindSource = "",
                         const std::string& bindTarget = "")
      : program_(program) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (!bindSource.empty()) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(bindSource.c_str(), bindTarget.c_str(), nullptr, MS_BIND, nullptr) != 0)
          _exit(126);
      }
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0)
        _exit(125);
      execl(program.c_str(), "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~NobodyProgram() { end(); }
  NobodyProgram(const NobodyProgram&) = delete;
  NobodyProgram& operator=(const NobodyProgram&) = delete;

  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits (at most 30 s) until the child runs the program: its exe link names it.
  bool waitExec() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    while (std::chrono::steady_clock::now() < limit) {
      char target[4096] = {};
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && program_ == target) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string program_;
  pid_t pid_ = -1;
};
