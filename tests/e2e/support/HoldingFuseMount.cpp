#include "e2e/support/HoldingFuseMount.h"

#include "common/ProcessReaper.h"
#include "common/ProcessStat.h"
#include "e2e/support/E2eSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// Bounds against a hang, not speed goals: a mount through fusermount3 takes milliseconds alone
// and seconds on a loaded machine.
constexpr auto kMountBound = std::chrono::seconds(120);
constexpr auto kEndBound = std::chrono::seconds(60);
// The namespace's own files of the fixture: the fuse.conf and the device node bound over the
// machine's.
const char* const kFixtureFolder = "/opt/e2e-fuse";

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string namespaceOf(const char* process) {
  std::error_code error;
  return std::filesystem::read_symlink(std::string("/proc/") + process + "/ns/mnt", error).string();
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return whole;
}

}  // namespace

std::string allowUserFuseMounts() {
  static const std::string error = []() -> std::string {
    const std::string own = namespaceOf("self");
    if (own.empty() || own == namespaceOf("1"))
      return "not in a private mount namespace (enterPrivateNamespace first): the machine's /etc/fuse.conf and "
             "/dev/fuse stay as they are";
    mkdir(kFixtureFolder, 0755);
    if (mount("tmpfs", kFixtureFolder, "tmpfs", MS_NOSUID, "mode=755") != 0) return failure(kFixtureFolder);
    const std::string conf = std::string(kFixtureFolder) + "/fuse.conf";
    if (!writeFile(conf, "user_allow_other\n", 0644)) return failure(conf);
    if (access("/etc/fuse.conf", F_OK) != 0 && !writeFile("/etc/fuse.conf", "", 0644)) return failure("/etc/fuse.conf");
    if (mount(conf.c_str(), "/etc/fuse.conf", nullptr, MS_BIND, nullptr) != 0) return failure("bind /etc/fuse.conf");
    // A user's server opens /dev/fuse itself first and, refused, gives up rather than asking
    // fusermount3; a stock machine's node is 0666.
    struct stat device;
    if (stat("/dev/fuse", &device) != 0 || !S_ISCHR(device.st_mode)) return failure("/dev/fuse");
    if ((device.st_mode & 0666) != 0666) {
      const std::string node = std::string(kFixtureFolder) + "/fuse";
      if (mknod(node.c_str(), S_IFCHR | 0666, device.st_rdev) != 0 || chmod(node.c_str(), 0666) != 0)
        return failure(node);
      if (mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) != 0) return failure("bind /dev/fuse");
    }
    return {};
  }();
  return error;
}

namespace {

// /proc/self/mountinfo writes space, tab, newline and backslash in paths as octal escapes.
std::string unescaped(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        text += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

struct MountLine {
  int id = -1;
  std::string mountPoint;
  std::string type;
  std::string line;
};

std::vector<MountLine> mountLines() {
  std::vector<MountLine> lines;
  std::ifstream file("/proc/self/mountinfo");
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    MountLine entry;
    std::string parent, device, root, point;
    if (!(fields >> entry.id >> parent >> device >> root >> point)) continue;
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    after >> entry.type;
    entry.mountPoint = unescaped(point);
    entry.line = line;
    lines.push_back(std::move(entry));
  }
  return lines;
}

// The id of the topmost holdfs mount at the folder, -1 when there is none.
int holdFsMountAt(const std::string& mountPoint, std::string* line = nullptr) {
  int id = -1;
  for (const MountLine& entry : mountLines()) {
    if (entry.mountPoint != mountPoint) continue;
    // A later line at the same place is mounted over the earlier ones.
    id = entry.type == "fuse.holdfs" ? entry.id : -1;
    if (line != nullptr) *line = entry.line;
  }
  return id;
}

bool mountListed(int id) {
  for (const MountLine& entry : mountLines())
    if (entry.id == id) return true;
  return false;
}

std::string wholeMemfd(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  return text;
}

// A descriptor moved above the ones the child sets up, so no dup2 there lands on itself (which
// would keep its close-on-exec flag).
int above(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// True once the child has ended: reaped here, or already by someone else (the reaper ends and
// reaps every process a test left when the test ends, and a fixture may outlive a test).
bool reaped(pid_t child, int* status = nullptr) {
  const pid_t got = waitpid(child, status, WNOHANG);
  return got == child || (got < 0 && errno == ECHILD);
}

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string HoldingFuseMount::start(const std::string& source, const std::string& mountPoint) {
  return start(source, mountPoint, Options{});
}

std::string HoldingFuseMount::start(const std::string& source, const std::string& mountPoint, const Options& options) {
  if (server_ > 0) return "already started";
  if (std::string error = allowUserFuseMounts(); !error.empty()) return error;
  const std::string program = holdFsPath();
  if (program.empty()) return "holdfs was not built (add it to the test's dependencies)";
  std::error_code error;
  mountPoint_ = std::filesystem::canonical(mountPoint, error).string();
  if (error) return mountPoint + ": " + error.message();
  const int before = holdFsMountAt(mountPoint_);

  closeIfOpen(logFd_);
  logFd_ = memfd_create("holdfs-log", MFD_CLOEXEC);
  errorFd_ = memfd_create("holdfs-errors", MFD_CLOEXEC);
  // A socket rather than a pipe: a release after the server died must not raise SIGPIPE here.
  int releasePair[2];
  if (logFd_ < 0 || errorFd_ < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, releasePair) != 0) {
    const std::string why = failure("holdfs descriptors");
    end();
    return why;
  }
  releaseFd_ = releasePair[1];
  const int releaseRead = above(releasePair[0]), log = above(logFd_), errors = above(errorFd_);
  close(releasePair[0]);

  std::vector<std::string> arguments{program, "--source=" + source, "--release-fd=3", "--log-fd=4"};
  for (const uid_t uid : options.heldUids) arguments.push_back("--hold-uid=" + std::to_string(uid));
  arguments.push_back(mountPoint_);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  reaper::adopt();
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    reaper::inSpawnedChild(parent);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(errors, 2) != 2 || dup2(releaseRead, 3) != 3 ||
        dup2(log, 4) != 4)
      _exit(121);
    close_range(5, ~0U, 0);
    if (!options.byRoot) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(124);
      // A change of user clears the parent-death signal.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(125);
    }
    execv(argv[0], argv.data());
    _exit(122);
  }
  close(releaseRead);
  close(log);
  close(errors);
  if (child < 0) {
    const std::string why = failure("fork for holdfs");
    end();
    return why;
  }
  setpgid(child, child);
  reaper::watchGroup(child);
  server_ = child;

  const reaper::Waiting waiting("holdfs to mount over " + mountPoint_);
  const auto deadline = std::chrono::steady_clock::now() + kMountBound;
  for (;;) {
    if (const int id = holdFsMountAt(mountPoint_); id >= 0 && id != before) {
      mountId_ = id;
      return {};
    }
    int status = 0;
    const bool ended = reaped(server_, &status);
    if (ended || std::chrono::steady_clock::now() > deadline) {
      if (ended) server_ = -1;
      const std::string why = (ended ? "holdfs ended (status " + std::to_string(status) + ")"
                                     : "holdfs did not mount within " + std::to_string(kMountBound.count()) + " s") +
                              " over " + mountPoint_ + "; it said: " + wholeMemfd(errorFd_);
      end();
      return why;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HoldingFuseMount::release() {
  if (releaseFd_ < 0) return;
  // The byte releases even where a forked child of the test holds a copy of this end.
  const char byte = 'r';
  if (send(releaseFd_, &byte, 1, MSG_NOSIGNAL) != 1 && errno != EPIPE)
    std::fprintf(stderr, "holdfs: release: %s\n", std::strerror(errno));
  closeIfOpen(releaseFd_);
}

std::string HoldingFuseMount::stopServer() {
  if (server_ <= 0) return {};
  // The group: the server and a fusermount3 it may still be running.
  const pid_t group = server_;
  kill(server_, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + kEndBound;
  while (!reaped(server_)) {
    if (std::chrono::steady_clock::now() > deadline)
      return "holdfs (pid " + std::to_string(server_) + ") still there " + std::to_string(kEndBound.count()) +
             " s after SIGKILL";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server_ = -1;
  return reaper::endGroup(group, kEndBound) ? std::string() : "holdfs's process group outlived it";
}

std::string HoldingFuseMount::end() {
  release();
  std::string left;
  // Detached before the server dies, so nothing new walks in; what is inside fails once the
  // server's end aborts the connection.
  if (mountId_ >= 0 && holdFsMountAt(mountPoint_) == mountId_ &&
      umount2(mountPoint_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
    left += failure("unmount " + mountPoint_) + "; ";
  if (std::string server = stopServer(); !server.empty()) left += server + "; ";
  if (mountId_ >= 0 && mountListed(mountId_)) left += "the mount over " + mountPoint_ + " is still listed; ";
  mountId_ = -1;
  closeIfOpen(errorFd_);
  return left;
}

HoldingFuseMount::~HoldingFuseMount() {
  end();
  closeIfOpen(logFd_);
}

std::string HoldingFuseMount::heldLog() const { return logFd_ < 0 ? std::string() : wholeMemfd(logFd_); }

std::vector<HeldRequest> HoldingFuseMount::heldRequests() const {
  std::vector<HeldRequest> requests;
  std::istringstream lines(heldLog());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    HeldRequest request;
    if (!(fields >> request.operation >> request.uid >> request.pid)) continue;
    fields.get();  // the one space before the path, which may hold spaces of its own
    std::getline(fields, request.path);
    requests.push_back(std::move(request));
  }
  return requests;
}

bool HoldingFuseMount::waitForHeld(const std::function<bool(const HeldRequest&)>& wanted,
                                   std::chrono::milliseconds limit) const {
  const reaper::Waiting waiting("a request held by holdfs over " + mountPoint_);
  return waitFor(
      [&] {
        for (const HeldRequest& request : heldRequests())
          if (wanted(request)) return true;
        return false;
      },
      limit);
}

std::string HoldingFuseMount::mountInfoLine() const {
  std::string line;
  if (mountId_ < 0) return line;
  for (const MountLine& entry : mountLines())
    if (entry.id == mountId_) line = entry.line;
  return line;
}

bool waitingOnFuse(pid_t tid) {
  std::string channel;
  std::getline(std::ifstream("/proc/" + std::to_string(tid) + "/wchan"), channel);
  return channel == "request_wait_answer";
}

bool waitUntilWaitingOnFuse(pid_t tid, std::chrono::milliseconds limit) {
  const reaper::Waiting waiting("thread " + std::to_string(tid) + " to wait on a FUSE server");
  return waitFor([tid] { return waitingOnFuse(tid) || taskState(tid) == 0 || taskState(tid) == 'Z'; }, limit) &&
         waitingOnFuse(tid);
}

std::vector<pid_t> threadsWaitingOnFuse(pid_t pid) {
  std::vector<pid_t> waiting;
  for (const pid_t tid : threadsOf(pid))
    if (waitingOnFuse(tid)) waiting.push_back(tid);
  return waiting;
}

char taskState(pid_t tid) {
  ProcessStat stat;
  return readProcessStat(tid, &stat) ? stat.state : 0;
}

}  // namespace e2e
