/*
 * Creates a scratch file under a random name, fills it through the creating descriptor and unlinks
 * it at the end. A successful create sets both descriptor and path, and writeAndClose then works
 * once, since it gives the descriptor up whatever the outcome. The path stays, so the written file
 * can be opened by name until remove or the destructor takes it away.
 */
#include "scanner/files/PrivateTempFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr int kNameAttempts = 64;
constexpr int kRandomCharacters = 16;

std::string randomName() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t bytes[kRandomCharacters] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  std::string name = "scan-";
  // The modulus leaves out the literal's closing NUL, so it is 62: byte 61 gives '9' and byte 62
  // starts again at 'a'.
  for (uint8_t b : bytes) name += alphabet[b % (sizeof alphabet - 1)];
  return name;
}

}  // namespace

PrivateTempFile::~PrivateTempFile() {
  closeDescriptor();
  remove();
}

void PrivateTempFile::closeDescriptor() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PrivateTempFile::create(const std::string& directory) {
  closeDescriptor();
  remove();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = randomName();
    if (name.empty()) return false;
    const std::string path = directory + name;
    // O_EXCL with O_CREAT never opens an existing name, a link included.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = path;
      return true;
    }
    // Only a taken name is worth another attempt; other errors would not go away with a new name.
    if (errno != EEXIST) return false;
  }
  return false;
}

bool PrivateTempFile::writeAndClose(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  return ok;
}

bool PrivateTempFile::remove() {
  if (path_.empty()) return true;
  // On any other error the path is kept, so a later call, at the latest the destructor's, tries
  // again.
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) {
    path_.clear();
    return true;
  }
  return false;
}
