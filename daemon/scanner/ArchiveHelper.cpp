/*
 * Runs an archive operation in a separate process and turns whatever happens to it into one
 * outcome record. The parent passes the limits as text in an environment variable, collects
 * "key=value" lines from a pipe on the child's standard output until end of file or a deadline,
 * then reaps the child and combines its wait status with those lines. The encoders and decoders
 * for both texts sit side by side here, so a change to one side of a format needs the same change
 * to the other. The child applies its limits to itself; the parent enforces only the wall-clock
 * bound.
 */
#include "scanner/ArchiveHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "scanner/ArchiveToolRequest.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What a helper may write back; anything beyond is ignored.
constexpr size_t kMaxResultBytes = 65536;

// The CPU time a helper may use: its own figure, or its wall-clock bound rounded up.
rlim_t cpuSecondsOf(const ArchiveLimits& limits) {
  // A zero figure means none was given. The bound then rounds up to whole seconds plus one spare:
  // 1500 ms gives (1500 + 999) / 1000 + 1 = 3 s.
  if (limits.cpuSeconds > 0) return limits.cpuSeconds;
  return (limits.timeLimitMilliseconds + 999) / 1000 + 1;
}

// The helper stops by itself at its time limit; it is killed only when it has not ended a
// moment later.
std::chrono::milliseconds killAfter(const ArchiveLimits& limits) {
  const uint64_t limit = limits.timeLimitMilliseconds;
  // The grace is a tenth of the limit, held between 250 and 2000 ms: a limit of 1000 ms kills at
  // 1250, 10000 at 11000 and 60000 at 62000.
  return std::chrono::milliseconds(limit + std::min<uint64_t>(2000, std::max<uint64_t>(250, limit / 10)));
}

// Owns the two spawn objects for one start. Each has its own ready flag, so the destructor
// destroys just what was initialised, and copying is barred because a copy would destroy them
// twice.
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

  // Standard input and error on /dev/null, standard output to the result pipe, nothing else of
  // the daemon's descriptors; no blocked signals and the default disposition of those the
  // daemon changes.
  bool prepare(int resultFd) {
    if (!actionsReady || !attributesReady) return false;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGXCPU, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, s);
    // The child performs the file actions in the order added, so the pipe must be duplicated onto
    // descriptor 1 before everything from 3 up is closed. The duplicate also loses the
    // close-on-exec flag that the pipe's own descriptors carry. The mask and default set take
    // effect only through the flags set last.
    return posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions, resultFd, 1) == 0 &&
           posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
           posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
           posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
};

// The daemon's environment (the helper takes its locale from it) with the limits added.
std::vector<std::string> helperEnvironment(const ArchiveLimits& limits) {
  std::vector<std::string> entries;
  const std::string prefix = std::string(kArchiveLimitsVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    // An inherited entry for the limits is dropped, so the one appended below is the sole one a
    // lookup can find. The prefix includes the "=", which keeps variables whose names merely begin
    // the same way.
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) entries.emplace_back(*e);
  }
  entries.push_back(prefix + encodeArchiveLimits(limits));
  return entries;
}

// The pointers refer into the given strings, which must stay alive and unchanged until the spawn
// has been made. The closing null ends the vector as exec requires.
std::vector<char*> pointersOf(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads the helper's record until it closes its end or the time is up; false on time-out.
bool readResult(int fd, Clock::time_point deadline, std::string& text) {
  char buffer[4096];
  for (;;) {
    // The time left is worked out afresh on each pass, so interruptions and partial reads cannot
    // extend the deadline. Less than a whole millisecond truncates to zero and counts as time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The wait is cut to at most a minute so that the count fits poll's int; a slice that runs out
    // just loops back to the deadline check.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file ends the record, and so does a read error that is not retried: what has arrived
    // by then is kept.
    if (n <= 0) return true;
    // Reading goes on after the text is full, because a helper blocked on a full pipe could not
    // end. With 65000 bytes held and 4096 read, 536 are kept and the rest dropped.
    if (text.size() < kMaxResultBytes)
      text.append(buffer, std::min(static_cast<size_t>(n), kMaxResultBytes - text.size()));
  }
}

// Accepts plain decimal digits only: no sign, no blanks, no empty text. Twenty digits is the
// length of the largest 64-bit value. On false, `value` may hold a partial result, so callers use
// it only after true.
bool parseNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Fills in what the record names and leaves the other fields as they were. Unknown keys and
// numbers that do not parse are passed over, and a repeated key takes its last value.
void parseResult(const std::string& text, ArchiveHelperOutcome& outcome, bool& hasCode,
                 int32_t& code) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a record cut short counts for nothing
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Splitting at the first "=" lets a value contain further ones.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    uint64_t number = 0;
    if (key == "format") {
      outcome.listing.formatName = fromUtf8(value);
      outcome.hasListing = true;
    } else if (key == "unpacked" && parseNumber(value, number)) {
      outcome.listing.unpackedSize = number;
    } else if (key == "packed" && parseNumber(value, number)) {
      outcome.listing.packedSize = number;
    } else if (key == "written" && parseNumber(value, number)) {
      outcome.writtenBytes = number;
    } else if (key == "code") {
      // Presence is flagged separately because 0 is a valid code. The code is signed, so it is not
      // read with parseNumber, which refuses a minus sign.
      hasCode = true;
      code = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
    }
  }
}

}  // namespace

ArchiveHelperOutcome runArchiveHelper(const std::string& program,
                                      const std::vector<std::string>& arguments,
                                      const ArchiveLimits& limits) {
  ArchiveHelperOutcome outcome;
  int fds[2];
  // The outcome starts as kNotStarted, so each early return below needs to set only the error
  // number.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.status = errno;
    return outcome;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SpawnSetup setup;
  if (!setup.prepare(writeEnd.get())) {
    outcome.status = ENOMEM;
    return outcome;
  }
  std::vector<std::string> argumentCopies = arguments;
  std::vector<std::string> environmentCopies = helperEnvironment(limits);
  std::vector<char*> argv = pointersOf(argumentCopies);
  std::vector<char*> envp = pointersOf(environmentCopies);
  pid_t child = -1;
  // posix_spawn returns the error number itself instead of setting errno.
  const int spawned = ::posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes,
                                    argv.data(), envp.data());
  if (spawned != 0) {
    outcome.status = spawned;
    return outcome;
  }
  // The parent's write end must be closed before reading: while it is open the pipe never reports
  // end of file, and each run would last until the deadline.
  writeEnd.reset();

  std::string text;
  const bool ended = readResult(readEnd.get(), Clock::now() + killAfter(limits), text);
  // The kill has to precede the wait, which has no time bound of its own.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  bool hasCode = false;
  int32_t reported = kArchiveFatal;
  parseResult(text, outcome, hasCode, reported);
  // Time-out is tested first, since a helper killed above also shows up as ended by a signal.
  if (!ended) {
    outcome.end = ArchiveHelperOutcome::End::kTimedOut;
  } else if (waited == child && WIFSIGNALED(status)) {
    outcome.end = ArchiveHelperOutcome::End::kSignalled;
    outcome.status = WTERMSIG(status);
  } else if (waited == child && WIFEXITED(status)) {
    outcome.end = ArchiveHelperOutcome::End::kExited;
    outcome.status = WEXITSTATUS(status);
    // An exit status keeps only the low 8 bits, so the reported code is preferred: a helper
    // exiting with -1 shows status 255, while its record still says -1.
    outcome.code = hasCode ? reported : outcome.status;
  } else {
    // Its status was collected elsewhere (children reaped automatically): its own word counts.
    outcome.end = ArchiveHelperOutcome::End::kExited;
    // The mask yields the status the exit would have shown, for example 258 becomes 2. Without a
    // reported code, -1 marks the status as unknown.
    outcome.status = hasCode ? (reported & 0xFF) : -1;
    outcome.code = hasCode ? reported : kArchiveFatal;
  }
  // A helper that was cut off may have written part of its record, so its code and listing are not
  // used; the written-bytes figure stays.
  if (outcome.end != ArchiveHelperOutcome::End::kExited) {
    outcome.code = kArchiveFatal;
    outcome.hasListing = false;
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
    case ArchiveHelperOutcome::End::kSignalled:
      // SIGXCPU comes from the soft CPU limit set in applyArchiveHelperLimits. Both places take
      // the figure from cpuSecondsOf, so the message names the limit in force.
      if (outcome.status == SIGXCPU) {
        std::snprintf(text, sizeof text, "was stopped at its CPU-time limit of %llu s",
                      static_cast<unsigned long long>(cpuSecondsOf(limits)));
      } else {
        std::snprintf(text, sizeof text, "was killed by signal %d (%s)", outcome.status,
                      strsignal(outcome.status));
      }
      return text;
    case ArchiveHelperOutcome::End::kExited:
      break;
  }
  // Only helpers that exited get here. The engine's own statuses give an empty text, and an
  // unknown status of -1 falls to the default case.
  switch (outcome.status) {
    case kArchiveOk:
    case kArchiveWarning:
    case kArchiveFatal:
    case kArchiveBadCommand:
    case kArchiveStopped:
      return std::string();
    case kArchiveNoMemory:
      // Shifting by 20 turns bytes into MiB: 268435456 prints as 256.
      std::snprintf(text, sizeof text, "ran out of memory within its limit of %llu MiB",
                    static_cast<unsigned long long>(limits.maxMemoryBytes >> 20));
      return text;
    default:
      std::snprintf(text, sizeof text, "ended with status %d", outcome.status);
      return text;
  }
}

// The field order is the one decodeArchiveLimits reads by position. At full width the text takes
// 84 characters, well inside the buffer.
std::string encodeArchiveLimits(const ArchiveLimits& limits) {
  char text[160];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%" PRIu64 ":%" PRIu32 ":%" PRIu32 ":%" PRIu64,
                limits.maxExtractedBytes, limits.maxEntries, limits.timeLimitMilliseconds,
                limits.cpuSeconds, limits.maxMemoryBytes);
  return text;
}

bool decodeArchiveLimits(const std::string& text, ArchiveLimits& limits) {
  uint64_t values[5];
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    // The last field takes all the remaining text, so a sixth field leaves a colon in it and
    // parseNumber refuses the whole. Too few fields fail on the missing colon.
    const size_t end = i == 4 ? text.size() : text.find(':', start);
    if (end == std::string::npos || !parseNumber(text.substr(start, end - start), values[i]))
      return false;
    start = end + 1;
  }
  // The two 32-bit fields are checked before narrowing, and `limits` is written only once
  // everything has passed, so a failure leaves it untouched.
  if (values[2] > UINT32_MAX || values[3] > UINT32_MAX) return false;
  limits.maxExtractedBytes = values[0];
  limits.maxEntries = values[1];
  limits.timeLimitMilliseconds = static_cast<uint32_t>(values[2]);
  limits.cpuSeconds = static_cast<uint32_t>(values[3]);
  limits.maxMemoryBytes = values[4];
  return true;
}

// Meant for the helper process, as the limits bind whoever calls it. The death signal follows the
// thread that spawned the helper, which in runArchiveHelper is the one waiting for it.
void applyArchiveHelperLimits(const ArchiveLimits& limits) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  const rlim_t cpu = cpuSecondsOf(limits);
  // The soft limit raises SIGXCPU, which describeAbnormalEnd can name; the hard limit one second
  // later kills a process that survives it.
  const rlimit cpuLimit{cpu, cpu + 1};
  ::setrlimit(RLIMIT_CPU, &cpuLimit);
  // Zero means no memory limit. Beyond the limit allocations fail rather than the process being
  // killed, which lets a helper report kArchiveNoMemory.
  if (limits.maxMemoryBytes > 0 && archiveHelperMemoryLimitApplies()) {
    const rlimit memory{limits.maxMemoryBytes, limits.maxMemoryBytes};
    ::setrlimit(RLIMIT_AS, &memory);
  }
}

// Settled at compile time. The __has_feature test is nested because a compiler lacking that
// operator could not parse it in the same condition.
bool archiveHelperMemoryLimitApplies() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

std::string encodeArchiveHelperResult(int32_t code, const ArchiveListing* listing,
                                      uint64_t writtenBytes) {
  std::string text;
  // Without a listing the format line is absent, which leaves hasListing false on the reading
  // side.
  if (listing) {
    text += "format=" + toUtf8(listing->formatName) + "\n";
    text += "unpacked=" + std::to_string(listing->unpackedSize) + "\n";
    text += "packed=" + std::to_string(listing->packedSize) + "\n";
  }
  text += "written=" + std::to_string(writtenBytes) + "\n";
  // Each line needs its newline, as parseResult ignores an unfinished one. With the code last, a
  // record that was cut short carries no code.
  text += "code=" + std::to_string(code) + "\n";
  return text;
}
