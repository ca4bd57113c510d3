#include "foundation/ExecutableKinds.h"

#include "foundation/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kBlanks = " \t\n\r\f\v";
// A first line longer than this is no script header anyone writes; reading on would let one
// huge file without a newline hold the caller.
constexpr size_t kMaxScanBytes = 64 * 1024;

int openForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Reads until the buffer is full or the file ends; -1 on a read error.
ssize_t readFully(int fd, unsigned char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool isBlank(char c) { return c != '\0' && std::strchr(kBlanks, c) != nullptr; }

enum class HeadVerdict { kYes, kNo, kUndecided };

// Whether the first line that is not empty begins with "#!" once its leading blanks are gone,
// judged from the file's first bytes; `whole` when nothing follows them, so that a line they
// cut counts as ending there.
HeadVerdict scriptHead(std::string_view head, bool whole) {
  const size_t begin = head.find_first_not_of('\n');
  if (begin == std::string_view::npos) return whole ? HeadVerdict::kNo : HeadVerdict::kUndecided;
  const size_t newline = head.find('\n', begin);
  const bool lineEnds = whole || newline != std::string_view::npos;
  const std::string_view line = head.substr(begin, newline == std::string_view::npos ? newline : newline - begin);
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  // A line made only of blanks stays whole, so it never starts with "#!".
  if (start == line.size()) return lineEnds ? HeadVerdict::kNo : HeadVerdict::kUndecided;
  if (line[start] != '#') return HeadVerdict::kNo;
  if (start + 1 == line.size()) return lineEnds ? HeadVerdict::kNo : HeadVerdict::kUndecided;
  return line[start + 1] == '!' ? HeadVerdict::kYes : HeadVerdict::kNo;
}

}  // namespace

bool isElfExecutableHead(const unsigned char* head, size_t size) {
  if (size < 18) return false;
  if (head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return false;
  const unsigned type = head[16] | (static_cast<unsigned>(head[17]) << 8);
  return type == 2 || type == 3;
}

bool mayBeProgramFd(int fd) {
  struct stat info {};
  // What cannot be looked at here is left to the report's own look.
  if (fd < 0 || ::fstat(fd, &info) != 0) return true;
  if (!S_ISREG(info.st_mode)) return false;
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  unsigned char head[4096];
  ssize_t got;
  do got = ::pread(fd, head, sizeof head, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return true;
  if (isElfExecutableHead(head, static_cast<size_t>(got))) return true;
  const bool whole = static_cast<size_t>(got) < sizeof head && got >= info.st_size;
  return scriptHead(std::string_view(reinterpret_cast<const char*>(head), static_cast<size_t>(got)), whole) !=
         HeadVerdict::kNo;
}

bool isElfExecutableFd(int fd) {
  if (fd < 0) return false;
  unsigned char header[64];
  const ssize_t got = readFully(fd, header, sizeof header);
  return got >= 0 && isElfExecutableHead(header, static_cast<size_t>(got));
}

bool isElfExecutable(const std::string& path) {
  UniqueFd fd(openForReading(path));
  return isElfExecutableFd(fd.get());
}

bool hasExecuteBitsFd(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return false;
  return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool hasExecuteBits(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool isScriptFileFd(int fd) {
  if (fd < 0) return false;
  std::string head;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The last line has no newline, or the first line that is not empty is too long to read
    // whole: what was read is judged.
    if (got == 0) return scriptHead(head, true) == HeadVerdict::kYes;
    head.append(buffer, static_cast<size_t>(got));
    if (const HeadVerdict verdict = scriptHead(head, head.size() > kMaxScanBytes); verdict != HeadVerdict::kUndecided)
      return verdict == HeadVerdict::kYes;
  }
}

bool isScriptFile(const std::string& path) {
  UniqueFd fd(openForReading(path));
  return isScriptFileFd(fd.get());
}
