/*
 * Runs the daemon and its client end to end inside a mount namespace of their own.
 * enterPrivateNamespace comes first: it copies the built programs to a tmpfs and covers the system
 * directories, and from then on the path functions name the copies. Tests then start a Daemon and
 * wait on its log, run programs and collect their output, or speak to the control socket directly,
 * with FakeDaemon able to take the daemon's side. The daemon's databases are opened in short-lived
 * child processes, which hand their findings back through a pipe. Waits have a time limit, so a
 * hang turns into a reported failure.
 */
#include "common/BoundedCommand.h"
#include "e2e/support/E2eSupport.h"

#include "common/ProcessReaper.h"

#include "foundation/SqliteEasy.h"
#include "foundation/SqliteException.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {

namespace {

// A bound against a hang, not a speed goal: on a loaded two-core CI machine a daemon start and a
// scan that take a few seconds alone have taken past 30, and at a load of 20 on eight cores a
// step of a few seconds has taken past 90.
constexpr auto kGuard = std::chrono::seconds(240);
// A whole test, several such waits in a row, ends long before the test runner's own limit (see
// tests/CMakeLists.txt), so that whatever hangs is named here rather than killed there.
constexpr auto kTestLimit = std::chrono::seconds(1500);
// Set during static initialisation, so that the listener is in place before main runs; the value
// itself matters to nobody.
[[maybe_unused]] const bool listenerInstalled = reaper::installListener(kTestLimit);

// For messages only: arguments are joined without quoting and cut after 300 characters.
std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& argument : argv) line += (line.empty() ? "" : " ") + argument;
  return line.size() > 300 ? line.substr(0, 300) + "..." : line;
}

// Reads errno, so it has to be called straight after the call that failed.
std::string mountError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Returns an empty string on success and the reason otherwise, as the other mounting helpers do.
std::string mountTmpfs(const char* where, const char* mode) {
  std::string options = std::string("mode=") + mode;
  if (mount("tmpfs", where, "tmpfs", 0, options.c_str()) != 0) return mountError(where);
  return {};
}

// Bind-mounts /bin/true over a program that exists, so that running it does nothing.
std::string neutralise(const char* program) {
  struct stat st;
  // A program this machine lacks needs no covering, so that counts as success.
  if (stat(program, &st) != 0) return {};
  if (mount("/bin/true", program, nullptr, MS_BIND, nullptr) != 0) return mountError(program);
  return {};
}

// Tries the client once, without arguments, and keeps the answer for the life of the process. The
// exec fails with ENOEXEC when the kernel can't run that kind of binary; the child turns this into
// status 126 and other exec failures into 127. Both mean "not native", while a client that started
// and then failed in its own way still counts as native.
bool checkClientRunsNatively() {
  static const bool native = [] {
    const pid_t child = fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string path = clientPath();
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(errno == ENOEXEC ? 126 : 127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return !(WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127));
  }();
  return native;
}

}  // namespace

// The programs under test, copied into the namespace: the build directory itself may lie under
// one of the paths that get a fresh tmpfs.
const char* const kStagedDaemon = "/opt/e2e/VlCcSvcd";
const char* const kStagedClient = "/opt/e2e/quorvexctl";
// The daemon finds its archive helper beside itself; a second copy of the daemon sits beside
// the helper's test build, whose faults marker files set off.
const char* const kStagedHelper = "/opt/e2e/VlCcArcHelper";
// The release tool too: /tmp gets a tmpfs of its own, so a build tree under it is out of sight.
const char* const kStagedBundleTool = "/opt/e2e/bundletool";
const char* const kStagedCryptoExtension = "/opt/e2e/libvexo_crypto_ext.so";
// The tests' FUSE server, which user nobody must be able to run (see HoldingFuseMount.h).
const char* const kStagedHoldFs = "/opt/e2e/holdfs";
const char* const kStagedFaultyDaemon = "/opt/e2e-faults/VlCcSvcd";
const char* const kStagedFaultyHelper = "/opt/e2e-faults/VlCcArcHelper";
// Turned on once all copies are written; the path functions switch from the build directory to the
// copies by it.
bool staged = false;

bool writeExecutable(const char* path, const std::string& bytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  // A short write counts as a failure, since a program cut off in the middle must not be started.
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// Gives an empty string on success, or the reason why the tests can't run here. The steps depend
// on their order: read the programs, leave the shared mounts, put a tmpfs on /opt, write the
// copies there, and only then cover /etc and /tmp.
std::string enterPrivateNamespace() {
  if (geteuid() != 0) return "needs root";
  // Everything is read into memory before the first mount, because a build tree under /opt or /tmp
  // disappears from view afterwards.
  const std::string daemonBytes = readWholeFile(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcSvcd");
  const std::string clientBytes = readWholeFile(std::string(VEXO_BINARY_DIR) + "/ctl/quorvexctl");
  const std::string helperBytes = readWholeFile(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelper");
  const std::string faultyBytes = readWholeFile(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelperFaulty");
  const std::string toolBytes = readWholeFile(std::string(VEXO_BINARY_DIR) + "/tools/bundletool/bundletool");
  const std::string extensionBytes =
      readWholeFile(std::string(VEXO_BINARY_DIR) + "/tools/crypto_ext/libvexo_crypto_ext.so");
  const std::string holdFsBytes = readWholeFile(std::string(VEXO_BINARY_DIR) + "/tests/holdfs");
  // Only these four are required. The release tool, the crypto extension and the FUSE server are
  // staged when they were built and passed over when their bytes are empty.
  if (daemonBytes.empty() || clientBytes.empty() || helperBytes.empty() || faultyBytes.empty())
    return "the daemon, its archive helpers and the client must be built first";
  if (unshare(CLONE_NEWNS) != 0) return mountError("unshare");
  // A new namespace still shares mount events with the old one where / is a shared mount. Without
  // this step the mounts below could show up on the real system.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return mountError("make-rprivate");
  // /etc/vexo may not exist on this machine; an overlay over /etc, whose upper layer lives in
  // a tmpfs, lets the namespace have it without creating anything in the real /etc.
  std::string error = mountTmpfs("/opt", "755");
  if (!error.empty()) return error;
  // An overlay needs its upper and work directories on the same filesystem, so both are made in
  // the new tmpfs.
  mkdir("/opt/upper", 0755);
  mkdir("/opt/work", 0755);
  mkdir("/opt/e2e", 0755);
  mkdir("/opt/e2e-faults", 0755);
  if (!writeExecutable(kStagedDaemon, daemonBytes) || !writeExecutable(kStagedClient, clientBytes) ||
      !writeExecutable(kStagedHelper, helperBytes) || !writeExecutable(kStagedFaultyDaemon, daemonBytes) ||
      !writeExecutable(kStagedFaultyHelper, faultyBytes) ||
      (!toolBytes.empty() && !writeExecutable(kStagedBundleTool, toolBytes)) ||
      (!extensionBytes.empty() && !writeExecutable(kStagedCryptoExtension, extensionBytes)) ||
      (!holdFsBytes.empty() && !writeExecutable(kStagedHoldFs, holdFsBytes)))
    return "cannot stage the programs";
  staged = true;
  if (mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/opt/upper,workdir=/opt/work") != 0)
    return mountError("overlay /etc");
  // Lands in the overlay's upper layer, and so has to come after the overlay mount. The directory
  // may exist already, so the result is not looked at; the tmpfs mount that follows fails if there
  // is none.
  mkdir("/etc/vexo", 0755);
  // /opt keeps its tmpfs from above, which holds nothing the daemon looks for.
  for (const auto& [where, mode] : {std::pair{"/etc/vexo", "755"}, std::pair{"/tmp", "1777"}}) {
    error = mountTmpfs(where, mode);
    if (!error.empty()) return error;
  }
  for (const char* program : {"/usr/bin/udevadm", "/sbin/udevadm"}) {
    error = neutralise(program);
    if (!error.empty()) return error;
  }
  return {};
}

std::string daemonPath() { return staged ? kStagedDaemon : std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcSvcd"; }

// Has no fallback in the build directory: the path exists only after enterPrivateNamespace.
std::string faultyDaemonPath() { return kStagedFaultyDaemon; }

// An empty string says that the server was not staged, so that a test can tell before it tries to
// mount anything.
std::string holdFsPath() {
  struct stat st;
  return staged && stat(kStagedHoldFs, &st) == 0 ? kStagedHoldFs : std::string();
}

// Replaces the calling process and never returns, so it belongs in a forked child. Status 122
// means that the program could not be executed.
void execDaemonLoggingTo(const char* log, const std::string& program) {
  const int logFd = ::open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  dup2(logFd, 2);
  const int null = ::open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  // Closes every descriptor above the three standard ones, including the log's and /dev/null's
  // first numbers, which dup2 has already copied.
  close_range(3, ~0U, 0);
  execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
  _exit(122);
}

bool clientRunsNatively() { return checkClientRunsNatively(); }

std::string cryptoExtensionPath() {
  return staged ? kStagedCryptoExtension : std::string(VEXO_BINARY_DIR) + "/tools/crypto_ext/libvexo_crypto_ext.so";
}

std::string clientPath() { return staged ? kStagedClient : std::string(VEXO_BINARY_DIR) + "/ctl/quorvexctl"; }

// Runs a program to its end and returns its two outputs and its exit status. One deadline covers
// both the reading and the wait for the exit: if the outputs stay open for 200 s, 40 s are left. A
// status of -1 means ended by a signal; 121 comes from a failed chdir and 122 from a failed exec
// in the child.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int outPipe[2], errPipe[2];
  RunResult result;
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
  reaper::adopt();
  const reaper::Waiting waiting("the end of " + commandLine(argv));
  // Taken before the fork, so that the child has its parent's id to hand to inSpawnedChild.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    reaper::inSpawnedChild(parent);
    // dup2 leaves the close-on-exec flag off the copies, so the program gets these two ends and
    // none of the other pipe descriptors.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(121);
    // putenv keeps the pointer instead of copying the text; the strings in options stay alive
    // until the exec.
    for (const std::string& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<std::string> full;
    // execv does not search PATH, so runuser is given in full. A plain name such as "sh" in argv
    // works only in this case, where runuser does the looking up.
    if (options.asNobody) full = {"/usr/sbin/runuser", "-u", "nobody", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(122);
  }
  // The parent's copies of the write ends have to go, or the reads below would never see the end
  // of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (child < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    result.err = "e2e::run: cannot fork for " + commandLine(argv);
    return result;
  }
  // Puts the child at the head of its own group, which the kill of -child further down relies on
  // to reach whatever the program has started.
  setpgid(child, child);
  reaper::watchGroup(child);
  // Read both pipes as they fill, so a chatty program never blocks on a full pipe.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // The short timeout brings the loop back to its deadline test even when the program stays
    // silent.
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is accepted too, as a closed pipe may report it without POLLIN; the read then
      // returns 0 and the pipe is counted as finished.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll passes over negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  // Both outputs closed: the program has ended, or is about to, within the same bound.
  int status = 0;
  bool ended = false;
  // Without blocking, so that a program which closes its outputs and stays alive still meets the
  // deadline.
  while (!(ended = waitpid(child, &status, WNOHANG) == child) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!ended) {
    const std::string note = "e2e::run: `" + commandLine(argv) + "` did not end within " +
                             std::to_string(kGuard.count()) + " s; killed with its process group";
    std::fprintf(stderr, "%s\n", note.c_str());
    result.err += "\n[" + note + "]\n";
    // The negative id reaches the whole group; the second kill covers the child itself in case the
    // group was never formed.
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
  }
  // After SIGKILL a blocking wait is short, and it leaves no zombie behind.
  if (!ended) ended = waitpid(child, &status, 0) == child;
  result.exitStatus = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The entry has the form NAME=value, as it goes to putenv unchanged.
RunOptions withEnvironment(std::string entry) {
  RunOptions options;
  options.environment.push_back(std::move(entry));
  return options;
}

RunOptions inDirectory(std::string directory) {
  RunOptions options;
  options.workingDirectory = std::move(directory);
  return options;
}

RunOptions asNobody() {
  RunOptions options;
  options.asNobody = true;
  return options;
}

RunResult runClient(const std::vector<std::string>& arguments, const RunOptions& options) {
  std::vector<std::string> argv;
  // A client the kernel can't run goes through the i386 emulator, with the same arguments and
  // options.
  if (!clientRunsNatively()) argv.push_back("/usr/bin/qemu-i386");
  argv.push_back(clientPath());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, options);
}

RunResult writeAndOpenAsNobody(const std::string& content, const std::string& folder, int files) {
  return run({"sh", "-c",
              "mkdir \"$1\" && i=0; while [ $i -lt $2 ]; do printf '%s' \"$0\" >\"$1/f$i\"; "
              "true <\"$1/f$i\" 2>/dev/null; i=$((i + 1)); done",
              content, folder, std::to_string(files)},
             asNobody());
}

// Lies in the tmpfs that enterPrivateNamespace puts on /opt, so that has to come before a start.
Daemon::Daemon() : logPath_("/opt/daemon.log") {}

Daemon::~Daemon() {
  if (pid_ <= 0) return;
  // The supervisor first, so that it forks no new worker; its worker, reparented to us (we are a
  // subreaper), and whatever else the group holds are ended with it. Other processes of the test
  // (another daemon, a fake server) are left to their own owners.
  kill(pid_, SIGKILL);
  // Reaps the supervisor before the rest of its group is ended.
  waitpid(pid_, nullptr, 0);
  reaper::endGroup(pid_);
}

// Returns true once the log holds "Daemon ready.". If the program can't be executed the child ends
// with 122, but the log shows nothing, so false comes only after the full wait.
bool Daemon::start(const std::vector<std::string>& arguments) {
  reaper::adopt();
  // A log left by an earlier daemon must not answer for this one.
  unlink(logPath_.c_str());
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Its own group, which its worker and helpers join, and its end with this test's.
    reaper::inSpawnedChild(parent);
    const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    dup2(log, 2);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // The daemon starts with the three standard descriptors only, as a service would.
    close_range(3, ~0U, 0);
    // program_ takes the place of the usual daemon when it is set, for example to one beside other
    // helpers.
    std::vector<std::string> full{program_.empty() ? daemonPath() : program_};
    full.insert(full.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(122);
  }
  setpgid(child, child);
  reaper::watchGroup(child);
  pid_ = child;
  return waitForLog("Daemon ready.");
}

// The count covers the whole log since the start, not just what is new. To wait for a second
// "Daemon ready." after start has returned, pass 2. The log is read afresh every 20 ms, and count
// 1 returns at once if the text is already there.
bool Daemon::waitForLog(const std::string& text, int count) const {
  const reaper::Waiting waiting("the daemon's log to hold \"" + text + "\" " + std::to_string(count) + " time(s)");
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  int found = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    found = countOccurrences(log(), text);
    if (found >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "e2e: waited %lld s for the daemon's log to hold \"%s\" %d time(s); it holds it %d time(s)\n",
               static_cast<long long>(kGuard.count()), text.c_str(), count, found);
  return false;
}

std::string Daemon::log() const {
  std::ifstream file(logPath_);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Gives a connected descriptor that the caller has to close, or -1.
int connectRaw() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit sun_path with its final zero, as strcpy checks no length.
  std::strcpy(address.sun_path, kControlSocketPath);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // A reply that never comes fails the receive (and the test, by name) instead of hanging it.
  const timeval bound{static_cast<time_t>(kGuard.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return fd;
}

// Sends the record as it lies in memory, so both ends need the same layout. A stream socket may
// take only part of it at a time, hence the loop.
bool sendRecord(int fd, const ControlMessage& record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  std::size_t sent = 0;
  while (sent < sizeof record) {
    // If the peer has closed the connection, MSG_NOSIGNAL turns the SIGPIPE that would end the
    // test into a plain error.
    ssize_t n = send(fd, bytes + sent, sizeof record - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns the full record size for a whole record, a smaller number (0 included) if the peer
// closed early, and -1 on an error or a timeout. Callers compare with sizeof, since a positive
// result alone can mean half a record.
long receiveRecord(int fd, ControlMessage& record) {
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  std::size_t got = 0;
  while (got < sizeof record) {
    ssize_t n = recv(fd, bytes + got, sizeof record - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      std::fprintf(stderr, "e2e: no whole record on the control connection within %lld s (%zu of %zu bytes)\n",
                   static_cast<long long>(kGuard.count()), got, sizeof record);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

// The thread may be blocked in accept or in a receive, and shutdown wakes it where a close would
// not. The listener is closed only after the join, so its number can't be given to another file
// while the thread still uses it. The thread closes the connection itself.
FakeDaemon::~FakeDaemon() {
  if (const int connection = connection_.load(); connection >= 0) shutdown(connection, SHUT_RDWR);
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  unlink(kControlSocketPath);
}

// Serves one connection: the thread accepts a single client, hands each whole record to the
// responder and ends when the client leaves. The responder runs on that thread, so whatever it
// shares with the test needs its own protection.
bool FakeDaemon::start(Responder responder) {
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kControlSocketPath);
  // A socket file left by an earlier server would make bind fail.
  unlink(kControlSocketPath);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 5) != 0)
    return false;
  // Connecting to a Unix socket takes write permission on its file, which the umask may have
  // removed for other users.
  chmod(kControlSocketPath, 0777);
  thread_ = std::thread([this, responder = std::move(responder)] {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    connection_ = fd;
    auto request = std::make_unique<ControlMessage>();
    const auto send = [fd](const ControlMessage& record) { return sendRecord(fd, record); };
    while (receiveRecord(fd, *request) == static_cast<long>(sizeof *request)) {
      {
        // The lock ends before the responder runs, so the responder may call receivedTypes itself.
        // The type is stored first, so a client that has its reply will find the request listed.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(request->type);
      }
      responder(*request, send);
    }
    // Cleared before the close, so that connection_ does not keep the number of a closed
    // descriptor.
    connection_ = -1;
    close(fd);
  });
  return true;
}

std::vector<std::uint8_t> FakeDaemon::receivedTypes() const {
  // Returns a copy made under the lock, as the thread may add more types meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Deletes everything inside /etc/vexo but keeps the directory, which is a mount point here. Call
// it only after enterPrivateNamespace has succeeded, or it would empty the machine's real
// directory. If the directory is missing, nothing happens.
void clearDataDirectory() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/vexo", ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

size_t quarantinedFileCount() {
  size_t count = 0;
  std::error_code ignored;
  // Looks at the top level only, and a missing quarantine directory counts as 0.
  for (const auto& entry : std::filesystem::directory_iterator("/etc/vexo/quarantine", ignored))
    count += entry.is_regular_file();
  return count;
}

// Counts without overlap: "aa" is found twice in "aaaa", at 0 and 2. The needle must not be empty,
// or the search would stay at the same place for ever.
int countOccurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// An empty result can mean an empty file as well as an unreadable one.
std::string readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Runs body in a forked child and returns the text it gives. Whatever body opens, caches or
// changes in memory ends with the child, so only the returned text and changes to files reach the
// caller. If the pipe or the fork fails the result is empty; after a timeout it is whatever had
// arrived.
std::string outputOfChild(const std::function<std::string()>& body) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) return {};
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before prctl took effect, and then no signal would come; a changed
    // parent id shows that.
    if (getppid() != parent) _exit(1);
    close(channel[0]);
    const std::string text = body();
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = write(channel[1], text.data() + sent, text.size() - sent);
      if (n <= 0) _exit(1);
      sent += static_cast<size_t>(n);
    }
    // Leaves without running exit handlers or flushing stdio buffers, which are copies of the
    // parent's.
    _exit(0);
  }
  // As long as the parent held this end open, its read would never report the end of the text.
  close(channel[1]);
  std::string text;
  if (child > 0) {
    const reaper::Waiting waiting("a look at the data directory's stores in a child process");
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    pollfd fd{channel[0], POLLIN, 0};
    char buffer[4096];
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&fd, 1, 200) <= 0) continue;
      const ssize_t n = read(channel[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    if (!ended) {
      std::fprintf(stderr, "e2e: a look at the stores in a child process did not end within %lld s; killed\n",
                   static_cast<long long>(kGuard.count()));
      kill(child, SIGKILL);
    }
    // Reaps the child on both paths, whether it ended by itself or was killed.
    waitpid(child, nullptr, 0);
  }
  close(channel[0]);
  return text;
}

// describe runs in the child, so values it stores in captured variables are lost; only its
// returned text counts. Each record gives one line, an empty text leaves the record out, and a
// line break inside a text would split it in two.
std::vector<std::string> describeReports(const std::function<std::string(const ReportRecord&)>& describe) {
  const std::string text = outputOfChild([&] {
    freopen("/dev/null", "w", stderr);
    SqliteEasy::initialize(false);
    ReportDatabase reports([] { return ReportIdentity{}; }, [] { return std::chrono::steady_clock::now(); });
    reports.open("/etc/vexo/vexo_002.dat");
    std::string found;
    for (const ReportRecord& record : reports.listAllReports()) {
      const std::string line = describe(record);
      if (!line.empty()) found += line + "\n";
    }
    reports.finalize();
    return found;
  });
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Looks at the database again and again until it holds enough reports. After 120 s it returns what
// there is, so the caller has to check the number. With wanted at 0, the first look is returned.
std::vector<std::pair<std::string, std::string>> malwareReports(size_t wanted) {
  const reaper::Waiting waiting(std::to_string(wanted) + " malware report(s) in the report database");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const std::vector<std::string> lines = describeReports([](const ReportRecord& record) {
      if (record.subType != 1 || record.type == 3) return std::string();  // scan statistics and other kinds
      return std::string(record.w[1].begin(), record.w[1].end()) + "\t" +
             std::string(record.w[2].begin(), record.w[2].end());
    });
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& line : lines) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) found.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    if (found.size() >= wanted || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Returns the type and the data of each filled row. If the store can't be opened or queried, the
// exception ends in the child and the rows read until then are returned, often none.
std::vector<std::pair<std::string, std::string>> cloudStoreRows() {
  const std::string lines = outputOfChild([] {
    (void)!freopen("/dev/null", "w", stderr);
    SqliteEasy::initialize(true);
    std::string found;
    try {
      const auto database = SqliteEasy::openDatabase("/etc/vexo/vexo_007_03.dat", false, false, true);
      SqliteEasy::SqliteStatement statement(
          database, std::string("SELECT `Type`, `CloudData` FROM `CloudData` WHERE `CloudData` IS NOT NULL;"), true);
      SqliteEasy::SqliteQuery query = statement.execute();
      // Event texts are written on one line each.
      while (query.step() == SQLITE_ROW) found += query.getText(0) + "\t" + query.getText(1) + "\n";
    } catch (const SqliteEasy::SqliteException&) {
    }
    return found;
  });
  std::vector<std::pair<std::string, std::string>> rows;
  std::istringstream stream(lines);
  for (std::string line; std::getline(stream, line);) {
    // Split at the first tab, so further tabs stay in the data: "3\ta\tb" gives "3" and "a\tb".
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return rows;
}

// Puts the given program in rpm's place for as long as the object lives. Every rpm found is
// covered by a bind mount, which leaves the real file as it is. Where there is none, an overlay on
// /usr/local/bin lets one appear there. A failure is kept in error_, and the destructor still
// undoes the steps that were done.
StandInRpm::StandInRpm(const std::string& program) {
  const char* const kProgram = "/opt/rpm";
  const auto write = [&](const std::string& path) {
    std::ofstream(path, std::ios::binary) << program;
    // The stream's own errors are not looked at; comparing the size on disk catches an incomplete
    // write.
    return chmod(path.c_str(), 0755) == 0 && std::filesystem::file_size(path) == program.size();
  };
  if (!write(kProgram)) {
    error_ = std::string("cannot write ") + kProgram;
    return;
  }
  for (const char* candidate : {"/bin/rpm", "/usr/bin/rpm", "/sbin/rpm"}) {
    char real[PATH_MAX];
    // Several of these names can lead to one file through links, as where /bin points to /usr/bin.
    // Binding it twice would stack two mounts, while the destructor takes off one per entry.
    if (realpath(candidate, real) == nullptr || std::find(binds_.begin(), binds_.end(), real) != binds_.end()) continue;
    if (mount(kProgram, real, nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("cannot bind the stand-in over ") + real + ": " + std::strerror(errno);
      return;
    }
    binds_.push_back(real);
  }
  if (!binds_.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories("/opt/lbin-upper", ignored);
  std::filesystem::create_directories("/opt/lbin-work", ignored);
  if (mount("overlay", "/usr/local/bin", "overlay", 0,
            "lowerdir=/usr/local/bin,upperdir=/opt/lbin-upper,workdir=/opt/lbin-work") != 0) {
    error_ = std::string("cannot overlay /usr/local/bin: ") + std::strerror(errno);
    return;
  }
  overlaid_ = true;
  if (!write("/usr/local/bin/rpm")) error_ = "cannot write /usr/local/bin/rpm";
}

StandInRpm::~StandInRpm() {
  // MNT_DETACH takes the mount away even while a program is still running from it. The directories
  // below can only be removed after that, as the overlay uses them.
  for (const std::string& bound : binds_) umount2(bound.c_str(), MNT_DETACH);
  if (overlaid_) umount2("/usr/local/bin", MNT_DETACH);
  std::error_code ignored;
  for (const char* made : {"/opt/rpm", "/opt/lbin-upper", "/opt/lbin-work"}) std::filesystem::remove_all(made, ignored);
}

// Reads (after writing) settings in a child process: the settings object keeps its cache for
// the life of its process, and every look here must see the file as the daemon left it.
bool mountGuardedImage(const std::string& image, const std::string& mountPoint, const std::string& guardedPrefix) {
  // Takes away a mount left from an earlier call; if there is none, the call fails without effect.
  umount2(mountPoint.c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::create_directories(mountPoint, ignored);
  // The paths go into the shell line without quotes, so they must hold no spaces or special
  // characters. truncate makes a sparse file of 32 MB, and the && chain stops at the first
  // failure.
  const std::string make = "truncate -s 32M " + image + " && timeout -k 10 120 mkfs.ext4 -q -F " + image +
                           " >/dev/null 2>&1 && timeout -k 10 120 mount -o loop " + image + " " + mountPoint;
  if (runBounded(make) != 0) {
    std::fprintf(stderr, "e2e: could not make and loop-mount %s on %s (within 120 s each)\n", image.c_str(),
                 mountPoint.c_str());
    return false;
  }
  // Comes last, so the setting is changed only when the mount is there.
  confineGuardTo(guardedPrefix);
  return true;
}

// Writes the setting to the database file from a child, so this process never fills its own
// settings cache. No result comes back.
void confineGuardTo(const std::string& guardedPrefix) {
  outputOfChild([&] {
    SqliteEasy::initialize(false);
    SettingsDatabase* settings = SettingsDatabase::instance();
    settings->open("/etc/vexo/vexo_001.dat");
    settings->setString("private.SG.GuardedMounts", guardedPrefix, true);
    settings->close();
    return std::string();
  });
}

// Applies all writes first and then reads, so a key in both lists gives its new value. The results
// stand in the order of reads. In them -99 means that the setting had no value, and -98 that the
// child did not deliver one: with three reads and 8 bytes received, the third stays -98.
std::vector<std::int32_t> settingsInChild(const std::vector<std::pair<const char*, std::int32_t>>& writes,
                                          const std::vector<const char*>& reads) {
  const std::string bytes = outputOfChild([&] {
    SqliteEasy::initialize(false);
    SettingsDatabase* settings = SettingsDatabase::instance();
    settings->open("/etc/vexo/vexo_001.dat");
    settings->listEntries();  // numbers are answered from the loaded cache
    for (const auto& [key, value] : writes) settings->setInt(key, value, true);
    std::string read;
    for (const char* key : reads) {
      const std::int32_t value = settings->getInt(key, -99);
      // Raw bytes are enough, as the child and the parent are the same program on the same
      // machine.
      read.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    settings->close();
    return read;
  });
  std::vector<std::int32_t> values(reads.size(), -98);
  // Counts whole values only, so a number cut off in the middle is dropped.
  const size_t whole = std::min(bytes.size() / sizeof(std::int32_t), values.size());
  for (size_t i = 0; i < whole; ++i)
    std::memcpy(&values[i], bytes.data() + i * sizeof(std::int32_t), sizeof(std::int32_t));
  return values;
}

// The condition is tested before the clock, so it runs at least once even with a limit of 0. A
// slow condition can overrun the limit, as it is never interrupted.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace e2e
