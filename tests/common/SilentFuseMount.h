#pragma once

// A FUSE mount that nobody serves, with the options a user's mount carries: made by this (root)
// process straight through mount(2) on a /dev/fuse descriptor it then never reads. Whatever
// asks the file system anything waits for an answer that never comes (killably: no server ever
// took the request), so a test that must not ask it can run its code in a child with a
// watchdog and tell a wait from an answer without timing anything. Mount it only in a mount
// namespace of the test's own (see inPrivateMountNamespace). On destruction its device is closed
// first, which fails every request still waiting and any made later, and it is then unmounted
// lazily.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

class SilentFuseMount {
 public:
  // `user` is what the mount names as its user ("user_id"): another user's than root's makes
  // it a mount a user serves; 0 makes it root's. A regular file's place takes a file root.
  SilentFuseMount(const std::string& at, uid_t user, bool fileRoot = false) : at_(at) {
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) {
      error_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string options = "fd=" + std::to_string(device_) + ",rootmode=" + (fileRoot ? "100000" : "40000") +
                                ",user_id=" + std::to_string(user) + ",group_id=" + std::to_string(user) +
                                ",allow_other";
    if (::mount("silent", at.c_str(), "fuse.silent", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = "cannot mount a FUSE file system on " + at + ": " + std::strerror(errno);
      ::close(device_);
      device_ = -1;
      return;
    }
    mounted_ = true;
  }
  ~SilentFuseMount() {
    // The unmount looks its place up: by then the mount answers every request at once.
    if (device_ >= 0) ::close(device_);
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SilentFuseMount(const SilentFuseMount&) = delete;
  SilentFuseMount& operator=(const SilentFuseMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string at_;
  int device_ = -1;
  bool mounted_ = false;
  std::string error_;
};

// Moves the calling process (a forked child, single-threaded) into a mount namespace of its own
// whose mounts propagate nowhere; an empty text, or why not.
inline std::string inPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("make-rprivate: ") + std::strerror(errno);
  return {};
}
