#include "monitors/ProcessRecord.h"

#include "foundation/CommandLineText.h"
#include "foundation/FileHelpers.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <ctime>
#include <memory>

namespace {

const int32_t theClockTicksPerSecond = static_cast<int32_t>(sysconf(_SC_CLK_TCK));
std::atomic<int64_t> theBootTime{0};

std::string procPath(int32_t pid, const char* leaf) { return systemPath("/proc/" + std::to_string(pid) + leaf); }

// Closes a descriptor at the end of a scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// readlink into a buffer of at most 2,048 bytes: a longer target is cut at capacity - 1.
// `name` is relative to `directory` (AT_FDCWD for a whole path).
bool readLinkAt(int directory, const char* name, std::string& target, size_t capacity) {
  char buffer[2048];
  capacity = std::min(capacity, sizeof buffer);
  const ssize_t length = readlinkat(directory, name, buffer, capacity - 1);
  if (length < 0) return false;
  target.assign(buffer, static_cast<size_t>(length));
  return true;
}

// A whole /proc file through one descriptor: these files are small, and a scan reads three of
// them for every process every second. The bytes go straight into `text`, which keeps its
// storage from one file to the next. The kernel fills a read of these files as far as it has
// bytes, so a short read is the end: no second call that would only answer 0.
bool readProcFileAt(int directory, const char* name, std::string& text, size_t limit = 1u << 20) {
  const int fd = openat(directory, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ScopedFd owner(fd);
  size_t used = 0;
  text.resize(std::min<size_t>(4096, limit));
  while (used < limit) {
    if (used == text.size()) text.resize(std::min(text.size() * 2, limit));
    const size_t wanted = text.size() - used;
    const ssize_t got = read(fd, text.data() + used, wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < wanted) break;
  }
  text.resize(used);
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

int32_t clockTicksPerSecond() { return theClockTicksPerSecond; }
int64_t bootTime() { return theBootTime.load(); }
void setBootTime(int64_t seconds) { theBootTime.store(seconds); }

int64_t readBootTime() {
  // The kernel's own boot time first: "now minus uptime" in whole seconds moves by one
  // second depending on when it is taken, and every start time (and so every GUID key)
  // would move with it across a restart of the daemon.
  std::string stat;
  if (readSystemFile("/proc/stat", stat, 1u << 20)) {
    const size_t at = stat.find("\nbtime ");
    if (at != std::string::npos) {
      const long long value = std::strtoll(stat.c_str() + at + 7, nullptr, 10);
      if (value > 0) return value;
    }
  }
  std::string text;
  if (!readSystemFile("/proc/uptime", text, 4096) || text.empty()) return 0;
  int64_t uptime = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    if (uptime > (INT64_MAX - 9) / 10) return 0;
    uptime = uptime * 10 + (c - '0');
  }
  return static_cast<int64_t>(std::time(nullptr)) - uptime;
}

bool processDirectoryExists(int32_t pid) { return isDirectory(systemPath("/proc/" + std::to_string(pid))); }

namespace {

// The single-field readers below work relative to a process's own directory: one descriptor
// per process instead of a walk of "/proc/<pid>/..." per field, and every field then comes
// from the process that directory was opened for, even if the pid is reused meanwhile.

void readExeAt(int process, std::string& output) {
  std::string target;
  output = readLinkAt(process, "exe", target, 2048) ? target : "-";
}

}  // namespace

ProgramImage readProgramImageAt(int processDirectory) {
  ProgramImage image;
  struct statx status {};
  // Following the magic link reaches the very file the process maps; the cached status keeps a
  // scan, and a verdict naming its opener, from waiting on a file system a user serves.
  if (statx(processDirectory, "exe", AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &status) != 0 || !S_ISREG(status.stx_mode))
    return image;
  image.known = true;
  image.device = makedev(status.stx_dev_major, status.stx_dev_minor);
  image.inode = status.stx_ino;
  image.size = static_cast<int64_t>(status.stx_size);
  image.modifiedNs = status.stx_mtime.tv_sec * 1000000000LL + status.stx_mtime.tv_nsec;
  image.changedNs = status.stx_ctime.tv_sec * 1000000000LL + status.stx_ctime.tv_nsec;
  return image;
}

namespace {

void readCwdAt(int process, std::string& output) {
  std::string target;
  if (readLinkAt(process, "cwd", target, 2048)) output = target;
}

void readCommandLineAt(int process, std::string& output, std::string& scratch) {
  // Only what is kept is read: the kernel copies the arguments out of the process's memory on
  // every read, and the scan reads every process once a second.
  if (readProcFileAt(process, "cmdline", scratch, kCommandLineReadBytes)) output = commandLineFromCmdline(scratch);
}

void readStartTimeAt(int process, int64_t& output, std::string& scratch) {
  if (!readProcFileAt(process, "stat", scratch, 4096) || scratch.empty()) return;
  scratch.resize(std::min(scratch.find('\n'), scratch.size()));
  int64_t value = 0;
  if (startTimeFromStatLine(scratch, clockTicksPerSecond(), bootTime(), value)) output = value;
}

bool readSocketInodesAt(int process, std::vector<uint64_t>& output) {
  output.clear();
  const int descriptors = openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptors < 0) return false;
  ScopedFd owner(descriptors);
  static constexpr char kPrefix[] = "socket:[";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  // The entries are read straight from the descriptor: a directory stream would cost two
  // more calls and an allocation for each process.
  alignas(dirent64) char entries[8192];
  for (;;) {
    const ssize_t filled = getdents64(descriptors, entries, sizeof entries);
    if (filled < 0 && errno == EINTR) continue;
    if (filled <= 0) break;
    for (ssize_t at = 0; at < filled;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_reclen == 0) break;
      if (entry->d_name[0] == '.') continue;
      char link[256];
      const ssize_t length = readlinkat(descriptors, entry->d_name, link, sizeof link - 1);
      // Most descriptors are files and pipes: only a socket link becomes a text.
      if (length <= static_cast<ssize_t>(kPrefixLength) || std::memcmp(link, kPrefix, kPrefixLength) != 0) continue;
      uint64_t inode = 0;
      if (socketInodeFromLink(std::string(link, static_cast<size_t>(length)), inode)) output.push_back(inode);
    }
  }
  return true;
}

int openProcessDirectory(int32_t pid) {
  return open(systemPath("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

void readProcessExe(std::string* output, int32_t pid) {
  if (output == nullptr) return;
  std::string target;
  *output = readLinkAt(AT_FDCWD, procPath(pid, "/exe").c_str(), target, 2048) ? target : "-";
}

void readProcessCwd(std::string* output, int32_t pid) {
  if (output == nullptr) return;
  std::string target;
  if (readLinkAt(AT_FDCWD, procPath(pid, "/cwd").c_str(), target, 2048)) *output = target;
}

std::string commandLineFromCmdline(const std::string& bytes) {
  std::string text;
  text.reserve(std::min(bytes.size(), kCommandLineReadBytes));
  size_t start = 0;
  // Past kCommandLineKeep + 1 bytes the text is cut whatever follows: no more is joined.
  while (start < bytes.size() && text.size() <= kCommandLineKeep + 1) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    text.append(bytes, start, std::min(end - start, kCommandLineKeep + 2));
    text.push_back(' ');
    start = end + 1;
  }
  if (!text.empty()) text.pop_back();
  return cutCommandLine(std::move(text));
}

void readProcessCommandLine(std::string* output, int32_t pid) {
  if (output == nullptr) return;
  std::string bytes;
  if (readProcFileAt(AT_FDCWD, procPath(pid, "/cmdline").c_str(), bytes, kCommandLineReadBytes))
    *output = commandLineFromCmdline(bytes);
}

bool startTimeFromStatLine(const std::string& line, int32_t ticksPerSecond, int64_t boot, int64_t& output) {
  const size_t close = line.rfind(')');
  if (close == std::string::npos || ticksPerSecond <= 0) return false;
  // After ")" come field 3 (state) onwards, so the start time (field 22) is the 20th.
  size_t at = close + 1;
  std::string_view token;
  for (int index = 3; index <= 22; ++index) {
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size()) return false;
    const size_t begin = at;
    while (at < line.size() && !isBlank(line[at])) ++at;
    token = std::string_view(line).substr(begin, at - begin);
  }
  if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const float ticks = std::strtof(std::string(token).c_str(), nullptr);
  const float seconds = ticks / static_cast<float>(ticksPerSecond);
  // A count beyond any 64-bit number of seconds is no start time.
  if (!(seconds < 9.0e18f)) return false;
  output = static_cast<int64_t>(seconds) + boot;
  return true;
}

void readProcessStartTime(int64_t* output, int32_t pid) {
  if (output == nullptr) return;
  std::string line;
  ScopedFd process(openProcessDirectory(pid));
  if (process.get() >= 0) readStartTimeAt(process.get(), *output, line);
}

bool socketInodeFromLink(const std::string& link, uint64_t& inode) {
  static const std::string prefix = "socket:[";
  if (link.size() <= prefix.size() || link.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  inode = 0;
  if (!allDigits(digits) || digits.size() > 20) return true;
  errno = 0;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno == 0) inode = value;
  return true;
}

bool readProcessSocketInodes(std::vector<uint64_t>* output, int32_t pid) {
  if (output == nullptr) return false;
  output->clear();
  ScopedFd process(openProcessDirectory(pid));
  return process.get() >= 0 && readSocketInodesAt(process.get(), *output);
}

namespace {

// The number after a status key as sscanf's "%d" reads it: blanks, a sign, digits.
bool statusNumber(std::string_view rest, int& number) {
  char digits[32];
  const size_t length = std::min(rest.size(), sizeof digits - 1);
  std::memcpy(digits, rest.data(), length);
  digits[length] = '\0';
  char* end = nullptr;
  const long value = std::strtol(digits, &end, 10);
  if (end == digits) return false;
  number = static_cast<int>(value);
  return true;
}

}  // namespace

bool parseProcessStatusText(const std::string& text, ProcessRecord& record) {
  bool uidSeen = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    // A line ends at a NUL byte as a C text would.
    line = line.substr(0, line.find('\0'));
    int number = 0;
    if (line.substr(0, 5) == "PPid:") {
      if (statusNumber(line.substr(5), number)) record.ppid = number;
    } else if (line.substr(0, 4) == "Uid:") {
      if (statusNumber(line.substr(4), number)) {
        record.uid = number;
        uidSeen = true;
      }
    } else if (line.substr(0, 5) == "Name:") {
      // The first word of the name, at most 1,023 bytes.
      size_t at = 5;
      while (at < line.size() && isBlank(line[at])) ++at;
      size_t stop = at;
      while (stop < line.size() && !isBlank(line[stop]) && stop - at < 1023) ++stop;
      if (stop > at) record.name.assign(line.substr(at, stop - at));
    }
  }
  return uidSeen;
}

namespace {

bool lookUpAccountName(int32_t uid, std::string& name) {
  // The reentrant form: many threads ask for process facts at once.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_name == nullptr) return false;
  name = found->pw_name;
  return true;
}

}  // namespace

bool accountNameOfUid(int32_t uid, std::string& name) {
  // A scan asks for the same few uids thousands of times a second, and each look-up reads
  // the password database afresh. Answers are kept per thread for one second, which an
  // account change can wait for.
  struct Cache {
    std::chrono::steady_clock::time_point filled;
    std::unordered_map<int32_t, std::pair<bool, std::string>> names;
  };
  thread_local Cache cache;
  const auto now = std::chrono::steady_clock::now();
  if (now - cache.filled > std::chrono::seconds(1)) {
    cache.names.clear();
    cache.filled = now;
  }
  auto found = cache.names.find(uid);
  if (found == cache.names.end()) {
    std::string looked;
    const bool known = lookUpAccountName(uid, looked);
    found = cache.names.emplace(uid, std::make_pair(known, std::move(looked))).first;
  }
  if (!found->second.first) return false;
  name = found->second.second;
  return true;
}

namespace {

bool readProcessRecordIn(int process, int32_t pid, ProcessRecord& record, bool withSockets) {
  // One scratch text per thread for the files that are parsed and dropped.
  thread_local std::string scratch;
  record.pid = pid;
  readExeAt(process, record.exePath);
  record.image = readProgramImageAt(process);
  readCwdAt(process, record.cwd);
  readCommandLineAt(process, record.commandLine, scratch);
  readStartTimeAt(process, record.startTime, scratch);
  if (withSockets) readSocketInodesAt(process, record.socketInodes);
  if (readProcFileAt(process, "status", scratch, 65536)) {
    std::string account;
    if (parseProcessStatusText(scratch, record) && accountNameOfUid(record.uid, account)) record.userName = account;
  }
  if (record.name == "-") record.name = baseName(record.exePath);
  return true;
}

}  // namespace

bool readProcessRecord(int32_t pid, ProcessRecord& record, bool withSockets) {
  ScopedFd process(openProcessDirectory(pid));
  if (process.get() < 0) return false;
  return readProcessRecordIn(process.get(), pid, record, withSockets);
}

bool readProcessRecordAt(int procDirectory, int32_t pid, ProcessRecord& record, bool withSockets) {
  char name[16];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  ScopedFd process(openat(procDirectory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (process.get() < 0) return false;
  return readProcessRecordIn(process.get(), pid, record, withSockets);
}

size_t heldBytes(const ProcessRecord& record) {
  return heldBytes(record.userName) + heldBytes(record.commandLine) + heldBytes(record.name) +
         heldBytes(record.exePath) + heldBytes(record.cwd) + record.socketInodes.capacity() * sizeof(uint64_t);
}
