// 5020: writes a file the management server sends onto the machine.
#include "management/RemoteCommands.h"

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"
#include "foundation/UserServedMounts.h"
#include "foundation/VerifiedPath.h"
#include "transfer/ExactTransfer.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <random>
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
// the target is untouched; a file never put in place is removed with this object. The target's
// folder is held from the first look on, and every later step is taken in it, never by the name
// again; nothing on the way is looked up on a FUSE file system a user serves (its server could
// hold the management thread for good), and a target there is refused with a line saying so.
class StagedFile {
 public:
  explicit StagedFile(const std::string& target) {
    if (target.empty()) return;
    // A link stays a link: the file it names is the one replaced. A target that does not exist
    // yet is made in its folder, the folder's own links followed. A relative one is taken from
    // the daemon's working folder, as the system takes it.
    std::string absolute = target;
    if (absolute.front() != '/') {
      char working[PATH_MAX];
      if (::getcwd(working, sizeof working) == nullptr) return;
      absolute = std::string(working) + "/" + target;
    }
    MountServer server;
    std::string resolved = resolvedPath(absolute, &server);
    std::size_t slash = resolved.rfind('/');
    if (!server.userServed && slash != std::string::npos) {
      name_ = resolved.substr(slash + 1);
      resolved = resolvedPath(slash == 0 ? "/" : resolved.substr(0, slash), &server);
    }
    // The server's commands, not a user, decide how many of these lines come: each is written.
    if (server.userServed) {
      logRefusedAction(target, PathCheck::UserServed, kRootAsked);
      return;
    }
    if (name_.empty() || name_ == "." || name_ == "..") return;
    PathCheck reached = PathCheck::Failed;
    folder_.reset(openFolderNoLinks(resolved, O_PATH, &reached));
    if (!folder_.valid()) {
      if (reached == PathCheck::UserServed) logRefusedAction(target, reached, kRootAsked);
      return;
    }
    struct stat existing {};
    bool exists = false;
    switch (lookAtEntry(folder_.get(), name_.c_str(), existing)) {
      case EntryLook::Looked:
        // A link left here leads nowhere: it is replaced as itself.
        exists = !S_ISLNK(existing.st_mode);
        break;
      case EntryLook::UserServed:
        logRefusedAction(target, PathCheck::UserServed, kRootAsked);
        return;
      case EntryLook::Failed:
        break;
    }
    if (exists && !S_ISREG(existing.st_mode)) return;
    fd_ = createBeside();
    if (fd_ < 0) return;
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
    if (!temporary_.empty()) ::unlinkat(folder_.get(), temporary_.c_str(), 0);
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
    if (!synced || !closed || ::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0)
      return false;
    temporary_.clear();
    return true;
  }

 private:
  // A fresh ".put-XXXXXX" in the folder, made by this call alone (never an existing name, never
  // through a link): its descriptor, or -1.
  int createBeside() {
    static const char kLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device source;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = ".put-";
      for (int n = 0; n < 6; ++n) name += kLetters[source() % (sizeof kLetters - 1)];
      const int fd =
          ::openat(folder_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
      if (fd >= 0) {
        temporary_ = name;
        return fd;
      }
      if (errno != EEXIST) return -1;
    }
    return -1;
  }

  UniqueFd folder_;
  std::string name_;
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
