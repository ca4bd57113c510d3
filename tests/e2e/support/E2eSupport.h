// Helpers of the end-to-end tests: a private mount namespace with empty /etc/vexo, /tmp and /opt,
// and running the real programs in it.
#pragma once

#include <gtest/gtest.h>

#include "settings/ReportRecord.h"
#include "shared/ControlMessage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace e2e {

// The unprivileged user the tests act as: the account every machine has.
constexpr uid_t kNobody = 65534;
// What one user's lines may add to the daemon's log in a second (its bound for them), and what
// the daemon's own lines and root's few may add beside them while a test floods it.
constexpr size_t kUserLineBound = 2048;
constexpr size_t kOwnLinesBound = 1024;

// Moves this process into its own mount namespace and lays tmpfs over /etc/vexo, /tmp and /opt
// (and stubs out udevadm, so the daemon never replays the machine's device events). Returns an
// empty string on success, else why it could not (the caller skips).
std::string enterPrivateNamespace();

std::string daemonPath();
// The daemon beside the archive helper's test build (staged in the namespace only).
std::string faultyDaemonPath();
std::string clientPath();
// The tests' FUSE server staged in the namespace; empty when it was not built.
std::string holdFsPath();
// In a forked child: becomes `program`, with standard error appended to `log` (made anew),
// standard input and output on /dev/null and no other descriptor.
[[noreturn]] void execDaemonLoggingTo(const char* log, const std::string& program);
// The sqlite extension that reads the scrambled stores (staged in the namespace when built).
std::string cryptoExtensionPath();
// True when this kernel runs the i386 client itself (else it runs through qemu-i386).
bool clientRunsNatively();

struct RunResult {
  int exitStatus = -1;  // -1 when the program did not end normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> environment;  // "NAME=value" added to the current environment
  std::string workingDirectory;
  bool asNobody = false;  // through runuser -u nobody
};

RunOptions withEnvironment(std::string entry);
RunOptions inDirectory(std::string directory);
RunOptions asNobody();

// Runs a program to its end, capturing both outputs. A program that hangs is killed, with its
// process group, after a generous bound (exit status -1, and the error output says so) so that a
// broken build fails by name instead of stalling the suite. The program has a process group of
// its own and dies with this process (see common/ProcessReaper.h).
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the i386 client with the given arguments, through qemu-i386 when this kernel does not
// run i386 programs itself.
RunResult runClient(const std::vector<std::string>& arguments, const RunOptions& options = {});

// As user nobody: makes `folder` and writes `content` into `files` files in it, opening each
// once written (under the guard the open of a detected file is refused, and it is not an error).
RunResult writeAndOpenAsNobody(const std::string& content, const std::string& folder, int files);

// The daemon started in supervisor mode in its own process group, standard error to a file. The
// group (supervisor, worker, helpers and what they start) ends with the object, with the test
// (every e2e test ends each process it left) and with this process, even when it is killed.
class Daemon {
 public:
  Daemon();
  // Runs the given daemon program instead of daemonPath().
  explicit Daemon(std::string program) : Daemon() { program_ = std::move(program); }
  ~Daemon();  // kills the whole group: supervisor and worker
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Call it on the thread that lives as long as the daemon should (the test's own): the daemon
  // gets a parent-death signal, which the kernel sends when the thread that forked it ends.
  bool start(const std::vector<std::string>& arguments = {});
  // Polls the log until it holds the text `count` times; false after a generous bound runs out,
  // having said on standard error what it waited for.
  bool waitForLog(const std::string& text, int count = 1) const;
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  std::string program_;
};

// A connection of our own to the control socket, and whole records over it.
int connectRaw();
bool sendRecord(int fd, const ControlMessage& record);
long receiveRecord(int fd, ControlMessage& record);  // bytes received; short when closed

// Listens on the control socket in place of the daemon and serves one connection: every record
// received is handed to the responder, which answers through the sender it gets.
class FakeDaemon {
 public:
  using Sender = std::function<bool(const ControlMessage&)>;
  using Responder = std::function<void(const ControlMessage& request, const Sender& send)>;

  FakeDaemon() = default;
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  bool start(Responder responder);
  std::vector<std::uint8_t> receivedTypes() const;

 private:
  int listener_ = -1;
  std::atomic<int> connection_{-1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> received_;
};

int countOccurrences(const std::string& text, const std::string& needle);

// Empties the data directory (the private namespace's own tmpfs over it), so a test starts
// with no settings, bundle, reports or quarantine left by the one before.
void clearDataDirectory();

// Regular files in the data directory's quarantine; 0 when it doesn't exist.
size_t quarantinedFileCount();

// The file's whole content; empty when it can't be read.
std::string readWholeFile(const std::string& path);

// Polls the condition until it holds (true) or the bound runs out (false). The default is meant
// for a loaded machine; the caller's message says what was waited for.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs body in a forked child and returns the bytes it returned (what got through when the
// child failed to send them all). For looks at the databases through their own layers, whose
// process-wide state must not outlive the look.
std::string outputOfChild(const std::function<std::string()>& body);

// The report rows of the report database, read through its own layer in a child process, newest
// first; each is the line (without a newline) that describe makes of it, and a row
// described as empty is left out.
std::vector<std::string> describeReports(const std::function<std::string(const ReportRecord&)>& describe);

// Writes then reads settings of the data directory's settings file, in a child process: the
// settings object keeps its cache for the life of its process, and every look must see the file
// as the daemon left it. The values read, in order (-99 when missing).
std::vector<std::int32_t> settingsInChild(const std::vector<std::pair<const char*, std::int32_t>>& writes,
                                          const std::vector<const char*>& reads);

// Loop-mounts a fresh 32 MiB ext4 image (made at `image`) on `mountPoint` and keeps the guard of
// the next daemon to mounts whose mount point begins with `guardedPrefix`: a filesystem mark on
// the machine's own file system would reach every process of the machine. False when the image
// cannot be made or mounted.
bool mountGuardedImage(const std::string& image, const std::string& mountPoint, const std::string& guardedPrefix);
// Keeps the guard of the next daemon to mounts whose mount point begins with `guardedPrefix`
// (written to the data directory's settings in a child process).
void confineGuardTo(const std::string& guardedPrefix);

// A stand-in for rpm where the installed packages monitor looks for it, in the private
// namespace: bound over every rpm the machine has or, where it has none, written into an overlay
// of /usr/local/bin of the namespace's own. The monitor prefers rpm wherever one is found. Gone
// with the object.
class StandInRpm {
 public:
  // `program`: the stand-in's whole text, a script with its "#!" line.
  explicit StandInRpm(const std::string& program);
  ~StandInRpm();
  StandInRpm(const StandInRpm&) = delete;
  StandInRpm& operator=(const StandInRpm&) = delete;
  // Empty when the stand-in is in place, else why not.
  const std::string& error() const { return error_; }

 private:
  std::vector<std::string> binds_;
  bool overlaid_ = false;
  std::string error_;
};

// Malware reports (name, path) of the report database, read through its own layer in a child
// process, waiting up to 120 seconds for `wanted` of them (the reporter thread writes them; a
// loaded machine can take a while).
std::vector<std::pair<std::string, std::string>> malwareReports(size_t wanted);

// Every row of the cloud data store that still holds its event, as (row type, event text), read
// through the store's own file layer in a child process.
std::vector<std::pair<std::string, std::string>> cloudStoreRows();

// Every test of a suite runs inside the one private mount namespace its process entered; a
// machine that can't make one skips the suite.
class PrivateNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const std::string error = enterPrivateNamespace();
    namespaceError_ = error;
  }
  void SetUp() override {
    if (!namespaceError_.empty()) GTEST_SKIP() << "no private mount namespace: " << namespaceError_;
  }
  static inline std::string namespaceError_;
};

// The same, each test starting from an empty data directory.
class EmptyDataDirectoryTest : public PrivateNamespaceTest {
 protected:
  void SetUp() override {
    PrivateNamespaceTest::SetUp();
    if (!IsSkipped()) clearDataDirectory();
  }
};

}  // namespace e2e
