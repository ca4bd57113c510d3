#include "scanner/archives/ArchiveHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "scanner/archives/ArchiveHelperProtocol.h"
#include "scanner/archives/ArchiveToolRequest.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Requests one helper serves before a fresh one takes over: whatever a decoder leaves behind
// in a helper's heap does not pile up for the daemon's lifetime.
constexpr uint32_t kRequestsPerHelper = 1000;

// The helper stops an operation by itself at its time limit; it is killed only when it has not
// answered a moment later.
std::chrono::milliseconds killAfter(const ArchiveLimits& limits) {
  const uint64_t limit = limits.timeLimitMilliseconds;
  return std::chrono::milliseconds(limit + std::min<uint64_t>(2000, std::max<uint64_t>(250, limit / 10)));
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actionsReady = false;
  bool attributesReady = false;
  SpawnSetup() {
    actionsReady = posix_spawn_file_actions_init(&actions) == 0;
    attributesReady = posix_spawnattr_init(&attributes) == 0;
  }
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady) posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input and output on the helper's socket, standard error on /dev/null, nothing else
  // of the daemon's descriptors; no blocked signals and the default disposition of those the
  // daemon changes.
  bool prepare(int channelFd) {
    if (!actionsReady || !attributesReady) return false;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGXCPU, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    return posix_spawn_file_actions_adddup2(&actions, channelFd, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions, channelFd, 1) == 0 &&
           posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
           posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
           posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
};

// The helper's end, as far as waiting tells it.
struct ProcessEnd {
  bool known = false;
  bool signalled = false;
  int status = -1;
};

// One helper process and the daemon's end of its socket.
class HelperProcess {
 public:
  HelperProcess() = default;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // An idle helper ends with the thread that owns it.
  ~HelperProcess() { stop(); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& program() const { return program_; }
  bool worn() const { return served_ >= kRequestsPerHelper; }

  // 0, or the errno value of the failure.
  int start(const std::string& program) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
    UniqueFd mine(ends[0]);
    UniqueFd theirs(ends[1]);
    SpawnSetup setup;
    if (!setup.prepare(theirs.get())) return ENOMEM;
    // The daemon's environment: the helper takes its locale from it. Its scratch files go to the
    // data directory's "Temp/", not to the machine's shared temporary folder.
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) environment.emplace_back(*e);
    if (!dataDirectory.empty()) environment.push_back("TMPDIR=" + wideToNarrow(dataDirectory) + "Temp");
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string label = "ArchiveHelper";
    std::string serve = kArchiveHelperServeArgument;
    char* argv[] = {label.data(), serve.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv, envp.data());
    if (spawned != 0) return spawned;
    pid_ = child;
    owner_ = ::getpid();
    channel_ = std::move(mine);
    program_ = program;
    served_ = 0;
    return 0;
  }

  // True when the helper ended while idle (killed from outside): it is collected, so that the
  // next request goes to a fresh one without blaming that request's file.
  bool endedWhileIdle() {
    if (!running()) return false;
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
    if (waited == 0) return false;
    // With children reaped by the kernel only a signal test tells whether it is still there.
    if (waited < 0 && errno == ECHILD && ::kill(pid_, 0) == 0) return false;
    forget();
    return true;
  }

  bool send(const std::string& frame) {
    ++served_;
    return writeArchiveFrame(channel_.get(), frame);
  }

  enum class Heard { kReply, kClosed, kTimedOut, kMalformed };

  // Waits for one reply until the deadline.
  Heard receive(Clock::time_point deadline, std::string& body) {
    std::string buffer;
    char block[4096];
    for (;;) {
      if (buffer.size() >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(buffer.data());
        const uint32_t size = h[0] | h[1] << 8 | h[2] << 16 | uint32_t{h[3]} << 24;
        if (size > kMaxArchiveReplyBytes) return Heard::kMalformed;
        if (buffer.size() - 4 >= size) {
          body = buffer.substr(4, size);
          // More than one reply is no reply.
          return buffer.size() - 4 == size ? Heard::kReply : Heard::kMalformed;
        }
      }
      const auto now = Clock::now();
      if (now >= deadline) return Heard::kTimedOut;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      pollfd p{channel_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (ready < 0 && errno != EINTR) return Heard::kMalformed;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(channel_.get(), block, sizeof block, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Heard::kClosed;
      buffer.append(block, static_cast<size_t>(n));
    }
  }

  // Waits for a helper that closed its end to finish ending; it is killed when it has not by the
  // deadline.
  ProcessEnd collect(Clock::time_point deadline) {
    channel_.reset();
    ProcessEnd end;
    int status = 0;
    pid_t waited;
    for (;;) {
      waited = ::waitpid(pid_, &status, WNOHANG);
      if (waited != 0 || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (waited == 0) return kill();
    if (waited == pid_) end = endOf(status);
    forget();
    return end;
  }

  // Kills the helper and collects it.
  ProcessEnd kill() {
    ProcessEnd end;
    if (!running()) return end;
    channel_.reset();
    // A forked copy of the daemon that ends never takes the daemon's helper with it.
    if (owner_ != ::getpid()) {
      forget();
      return end;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == pid_) end = endOf(status);
    forget();
    return end;
  }

  void stop() { kill(); }

 private:
  static ProcessEnd endOf(int status) {
    ProcessEnd end;
    end.known = WIFSIGNALED(status) || WIFEXITED(status);
    end.signalled = WIFSIGNALED(status);
    end.status = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    return end;
  }
  void forget() {
    channel_.reset();
    pid_ = -1;
  }

  pid_t pid_ = -1;
  pid_t owner_ = -1;
  UniqueFd channel_;
  std::string program_;
  uint32_t served_ = 0;
};

thread_local HelperProcess threadHelper;

// The helper of the calling thread for the program, started when it has none; 0 or errno.
int readyHelper(const std::string& program) {
  HelperProcess& helper = threadHelper;
  if (helper.running() && (helper.program() != program || helper.worn())) helper.stop();
  helper.endedWhileIdle();
  return helper.running() ? 0 : helper.start(program);
}

}  // namespace

ArchiveHelperOutcome runArchiveHelper(const std::string& program, const std::vector<std::string>& arguments,
                                      const ArchiveLimits& limits) {
  ArchiveHelperOutcome outcome;
  HelperProcess& helper = threadHelper;
  const std::string request = encodeArchiveRequest(arguments, limits);
  bool sent = false;
  // A helper that went away between two requests (killed from outside) gets one successor.
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    const int started = readyHelper(program);
    if (started != 0) {
      outcome.status = started;
      return outcome;
    }
    sent = helper.send(request);
    if (!sent) helper.stop();
  }
  if (!sent) {
    outcome.status = EPIPE;
    return outcome;
  }

  const Clock::time_point deadline = Clock::now() + killAfter(limits);
  std::string body;
  ArchiveReply reply;
  const HelperProcess::Heard heard = helper.receive(deadline, body);
  if (heard == HelperProcess::Heard::kReply && decodeArchiveReply(body, reply)) {
    outcome.end = ArchiveHelperOutcome::End::kReplied;
    outcome.code = reply.code;
    outcome.status = reply.code & 0xFF;
    outcome.hasListing = reply.hasListing && reply.code == kArchiveOk;
    outcome.listing = reply.listing;
    outcome.writtenBytes = reply.writtenBytes;
    outcome.incomplete = reply.incomplete;
    outcome.bytesExhausted = reply.bytesExhausted;
    outcome.namesEncrypted = reply.namesEncrypted;
    // Out of memory leaves a heap nobody should trust with the next archive.
    if (reply.code == kArchiveNoMemory) helper.stop();
    return outcome;
  }
  outcome.code = kArchiveFatal;
  if (heard != HelperProcess::Heard::kClosed) {
    helper.kill();
    outcome.end = heard == HelperProcess::Heard::kTimedOut ? ArchiveHelperOutcome::End::kTimedOut
                                                           : ArchiveHelperOutcome::End::kMalformed;
    return outcome;
  }
  const ProcessEnd end = helper.collect(deadline);
  if (end.known && end.signalled) {
    outcome.end = ArchiveHelperOutcome::End::kSignalled;
    outcome.status = end.status;
  } else {
    // Ended without a word (or its status was collected elsewhere): its exit status counts.
    outcome.end = ArchiveHelperOutcome::End::kExited;
    outcome.status = end.status;
    if (end.known && end.status == kArchiveNoMemory) outcome.code = kArchiveNoMemory;
  }
  return outcome;
}

std::string describeAbnormalEnd(const ArchiveHelperOutcome& outcome, const ArchiveLimits& limits) {
  char text[256];
  switch (outcome.end) {
    case ArchiveHelperOutcome::End::kNotStarted:
      std::snprintf(text, sizeof text, "could not be started (%s)", std::strerror(outcome.status));
      return text;
    case ArchiveHelperOutcome::End::kTimedOut:
      std::snprintf(text, sizeof text, "was killed after its time bound of %" PRIu32 " ms",
                    limits.timeLimitMilliseconds);
      return text;
    case ArchiveHelperOutcome::End::kMalformed:
      return "gave no proper reply and was killed";
    case ArchiveHelperOutcome::End::kSignalled:
      if (outcome.status == SIGXCPU) {
        std::snprintf(text, sizeof text, "was stopped at its CPU-time limit of %" PRIu64 " s",
                      archiveCpuSeconds(limits));
      } else {
        std::snprintf(text, sizeof text, "was killed by signal %d (%s)", outcome.status, strsignal(outcome.status));
      }
      return text;
    case ArchiveHelperOutcome::End::kExited:
    case ArchiveHelperOutcome::End::kReplied:
      break;
  }
  if (outcome.status == kArchiveNoMemory) {
    std::snprintf(text, sizeof text, "ran out of memory within its limit of %llu MiB",
                  static_cast<unsigned long long>(limits.maxMemoryBytes >> 20));
    return text;
  }
  if (outcome.end == ArchiveHelperOutcome::End::kReplied) return std::string();
  std::snprintf(text, sizeof text, "ended with status %d without a reply", outcome.status);
  return text;
}

int archiveHelperProcessId() { return threadHelper.running() ? threadHelper.pid() : -1; }
