// 5020: writes a file the management server sends onto the machine.
#include "management/RemoteCommands.h"

#include "foundation/Log.h"
#include "transfer/ExactTransfer.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptor names the content length in 32 bits; the content streams to disk, so any
// such length is taken.
constexpr std::int64_t kMaxPutFileContent = 0xFFFFFFFFLL;
constexpr std::size_t kMaxTargetBytes = 511;
// A new target gets the mode files usually get; an existing one keeps its mode and owner.
constexpr mode_t kNewFileMode = 0644;

// The content's new file, beside the target so that one rename puts it in place. Until then
// the target is untouched; a file never put in place is removed with this object.
class StagedFile {
 public:
  explicit StagedFile(const std::string& target) {
    if (target.empty()) return;
    // A link stays a link: the file it names is the one replaced.
    char resolved[PATH_MAX];
    final_ = ::realpath(target.c_str(), resolved) != nullptr ? std::string(resolved) : target;
    struct stat existing;
    const bool exists = ::stat(final_.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) return;
    const std::size_t slash = final_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "" : final_.substr(0, slash);
    std::string pattern = folder + "/.put-XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return;
    temporary_ = pattern;
    if (exists) {
      ::fchmod(fd_, existing.st_mode & 07777);
      if (::fchown(fd_, existing.st_uid, existing.st_gid) != 0)
        ::fchmod(fd_, existing.st_mode & 0777);  // no set-id bits for another owner
    } else {
      ::fchmod(fd_, kNewFileMode);
    }
  }
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int fd() const { return fd_; }

  // Makes the content durable and puts it in place of the target; false when any step failed,
  // and the target is then as it was.
  bool putInPlace() {
    if (fd_ < 0) return false;
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed || ::rename(temporary_.c_str(), final_.c_str()) != 0) return false;
    temporary_.clear();
    return true;
  }

 private:
  std::string final_;
  std::string temporary_;
  int fd_ = -1;
};

// Appends the UTF-8 form of one character, 1 to 4 bytes.
void appendUtf8(std::string& out, std::uint32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | value >> 6);
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | value >> 12);
    out += static_cast<char>(0x80 | (value >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | value >> 18);
    out += static_cast<char>(0x80 | (value >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (value >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

}  // namespace

std::string putFileTarget(const PutFileDescriptor& descriptor) {
  constexpr std::size_t kUnits = sizeof descriptor.path / sizeof descriptor.path[0];
  std::uint16_t units[kUnits];
  // The packed field may be unaligned.
  std::memcpy(units, reinterpret_cast<const char*>(&descriptor) + offsetof(PutFileDescriptor, path), sizeof units);
  std::string target;
  for (std::size_t n = 0; n < kUnits && units[n] != 0; ++n) {
    std::uint32_t value = units[n];
    if (value >= 0xD800 && value <= 0xDBFF && n + 1 < kUnits && units[n + 1] >= 0xDC00 && units[n + 1] <= 0xDFFF)
      value = 0x10000 + ((value - 0xD800) << 10) + (units[++n] - 0xDC00);
    else if (value >= 0xD800 && value <= 0xDFFF)
      break;
    std::string character;
    appendUtf8(character, value);
    if (target.size() + character.size() > kMaxTargetBytes) break;
    target += character;
  }
  return target;
}

int handlePutFilePacket(SSL* tls, ManagementPacketHeader) {
  PutFileDescriptor descriptor;
  if (sslReceiveExactly(tls, &descriptor, sizeof descriptor, kBodyIdleSeconds) != sizeof descriptor) return 1;
  StagedFile staged(putFileTarget(descriptor));
  // Without a file the content is still read off the stream, and dropped.
  const BodyRead read = receiveBodyToFile(tls, descriptor.contentLength, staged.fd(), kMaxPutFileContent);
  if (read != BodyRead::Complete && read != BodyRead::Unwritten) return 1;
  const bool placed = read == BodyRead::Complete && staged.putInPlace();
  sendInt32Reply(tls, 5021, placed ? 0 : 1);
  return 0;
}
