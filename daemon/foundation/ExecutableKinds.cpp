#include "foundation/ExecutableKinds.h"

#include "foundation/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace

bool isElfExecutableFd(int fd) {
  if (fd < 0) return false;
  unsigned char header[64];
  const ssize_t got = readFully(fd, header, sizeof header);
  if (got < 18) return false;
  if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return false;
  const unsigned type = header[16] | (static_cast<unsigned>(header[17]) << 8);
  return type == 2 || type == 3;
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
  std::string line;
  char buffer[4096];
  size_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        continue;
      }
      if (line.empty()) continue;
      // A line made only of blanks stays whole, so it never starts with "#!".
      size_t start = 0;
      while (start < line.size() && isBlank(line[start])) ++start;
      if (start == line.size()) start = 0;
      return line.compare(start, 2, "#!") == 0;
    }
    if (total > kMaxScanBytes) break;
  }
  // The last line has no newline, or the first line that is not empty is too long to read
  // whole: judge what was read. End of file before any such line is no script.
  if (line.empty()) return false;
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  if (start == line.size()) return false;
  return line.compare(start, 2, "#!") == 0;
}

bool isScriptFile(const std::string& path) {
  UniqueFd fd(openForReading(path));
  return isScriptFileFd(fd.get());
}
