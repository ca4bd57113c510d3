// A user's FUSE mount that never answers root, for the end-to-end tests: the fixture behind the
// tests of a daemon that must not wait on a file system whose server a user runs.
//
// Inside the private mount namespace of the e2e tests (enterPrivateNamespace), start() mounts
// the tests' holdfs server (tests/e2e/holdfs) over a folder: a read-only mirror of `source`
// whose requests from the held uids (root by default) wait, each on a thread of the server,
// until release(); requests of other users are answered meanwhile. The machine is set up, in the
// namespace only, as one where users may mount with allow_other:
//   - /etc/fuse.conf is a bound file holding `user_allow_other`;
//   - where the machine's /dev/fuse is not world read-writable, a 0666 node of the same device,
//     made in a tmpfs of the namespace, is bound over it: a server run by a user then mounts
//     through the setuid fusermount3, as on a stock machine.
// Mounted by nobody (the default), the mount's line in /proc/self/mountinfo reads
//   ... - fuse.holdfs holdfs ro,user_id=65534,group_id=65534,default_permissions,allow_other
// and by root (Options::byRoot) it carries user_id=0: a file system the daemon still reads, to
// make one of its threads wait in the kernel.
//
// Which request a held access shows: the kernel checks permissions on every step of a path walk
// and caches no attributes, so a walk into the mount (a stat, an open by name, a scan's descent)
// is held at its first step, "getattr /" (the mount's root), and holds no lock that another
// user's request would wait behind; an access that starts at the file itself is held at the
// file's own request (an open of /proc/<pid>/exe at "getattr /program", then "open /program";
// an fstat or a read of a descriptor at "getattr /file" or "read /file").
//
// What a held request looks like: the caller's thread sits in request_wait_answer, in state S
// (its wait can still be interrupted); once it has taken a signal, SIGKILL included, it waits in
// state D, and no kill ends it until the server answers (release()) or dies. waitingOnFuse()
// tells such a thread from others.
//
// The server runs with a process group of its own, a parent-death signal and the reaper's
// watch (common/ProcessReaper.h), and it is released when the test process ends (it waits on a
// socket whose other end only this process holds, and a dead server takes every wait with it).
// The destructor releases, lazily unmounts and kills the server, so no process is left in D on
// the mount after the test; call start() on the thread that lives as long as the mount should
// (the test's own): the parent-death signal comes when that thread ends.
//
// Use (the test's target depends on holdfs, beside the daemon's programs):
//   HoldingFuseMount mount;
//   ASSERT_EQ(mount.start("/tmp/source", "/opt/guarded/dir"), "");   // nobody's mount, root held
//   ... root's access of /opt/guarded/dir/file now waits; mount.heldRequests() has its line ...
//   mount.release();                                                    // or let it go out of scope
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// One line of the server's log, written as a request from a held uid begins to wait.
struct HeldRequest {
  std::string operation;  // the server's name for it: getattr, open, read, readdir, opendir, ...
  uid_t uid = 0;
  pid_t pid = 0;     // the caller's thread as the kernel names it
  std::string path;  // below the mount, starting with "/"
};

class HoldingFuseMount {
 public:
  struct Options {
    bool byRoot = false;             // the server runs as root (user_id=0), else as nobody
    std::vector<uid_t> heldUids{0};  // whose requests wait until release()
  };

  HoldingFuseMount() = default;
  ~HoldingFuseMount();  // end(), then the log goes too
  HoldingFuseMount(const HoldingFuseMount&) = delete;
  HoldingFuseMount& operator=(const HoldingFuseMount&) = delete;

  // Mounts a mirror of `source` (a folder the server's user can read; keep it off the guarded
  // image, or the server's own reads wait on the daemon's guard) over `mountPoint` (an existing
  // folder, which may lie on the guarded image; for nobody's mount, one nobody may write to, as
  // fusermount3 asks) and waits,
  // within a generous bound, until the mount is in /proc/self/mountinfo. Empty on success, else
  // why not (the server's own error output included); a failed start leaves nothing behind.
  std::string start(const std::string& source, const std::string& mountPoint);
  std::string start(const std::string& source, const std::string& mountPoint, const Options& options);

  // Held requests are answered, and later ones are not held. Once only; later calls do nothing.
  void release();

  // Releases, detaches the mount and kills the server (bounded). Empty when nothing is left of
  // it (server reaped, mount gone), else what is.
  std::string end();

  // What the server logged of the requests it held, in the order they began to wait; still
  // there after end().
  std::vector<HeldRequest> heldRequests() const;
  std::string heldLog() const;
  // Polls the held requests until one satisfies `wanted`; false after `limit`.
  bool waitForHeld(const std::function<bool(const HeldRequest&)>& wanted,
                   std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

  // The mount's line in /proc/self/mountinfo; empty once it is gone.
  std::string mountInfoLine() const;
  const std::string& mountPoint() const { return mountPoint_; }
  pid_t serverPid() const { return server_; }

 private:
  std::string stopServer();

  std::string mountPoint_;
  int mountId_ = -1;
  pid_t server_ = -1;
  int releaseFd_ = -1;  // this end of the server's release socket
  int logFd_ = -1;      // memfd the server appends held requests to
  int errorFd_ = -1;    // memfd of the server's standard error
};

// Once per process (the namespace is the process's): binds what lets users mount FUSE file
// systems with allow_other, as described above. Refuses outside a private mount namespace, where
// it would change the machine. Empty on success, else why not.
std::string allowUserFuseMounts();

// True while the thread waits for an answer of a FUSE server (its wait channel is
// request_wait_answer), in state S or D.
bool waitingOnFuse(pid_t tid);
// Polls until the thread waits for a FUSE server; false after `limit` or when the thread ends.
bool waitUntilWaitingOnFuse(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(120));
// The threads of the process that wait for a FUSE server.
std::vector<pid_t> threadsWaitingOnFuse(pid_t pid);
// The state letter of the thread (R, S, D, Z, ...); 0 when it is gone.
char taskState(pid_t tid);

}  // namespace e2e
