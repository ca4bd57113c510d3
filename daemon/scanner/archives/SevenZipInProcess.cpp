#include "scanner/archives/SevenZipInProcess.h"

#include "scanner/archives/SevenZipOpen.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/UniqueFd.h"
#include "scanner/archives/AcceptedArchiveTypes.h"
#include "scanner/archives/ArchiveToolRequest.h"

namespace SevenZip::InProcess {

namespace {

using namespace Abi;
using Clock = std::chrono::steady_clock;

// Deeper member paths are refused rather than walked.
constexpr size_t kMaxPathDepth = 128;

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// ---- Extraction: where each member goes. ----

// The part of a member's path that stays inside the folder: no empty, "." or ".." component, no
// root, no drive letter. False when nothing usable is left, a component is longer than a name
// can be, or the path is too deep.
bool memberComponents(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string piece = path.substr(start, end - start);
    start = end + 1;
    if (parts.empty() && piece.size() >= 2 && piece[1] == ':' && std::isalpha(static_cast<unsigned char>(piece[0])))
      piece.erase(0, 2);
    if (piece.empty() || piece == "." || piece == "..") continue;
    if (piece.size() > NAME_MAX) return false;
    parts.push_back(piece);
  }
  return !parts.empty() && parts.size() <= kMaxPathDepth;
}

// Opens (making them, mode 0700) the directories of parts[0, count) beneath folderFd, never
// following a link; invalid when one of them is something else.
UniqueFd openDirectories(int folderFd, const std::vector<std::string>& parts, size_t count) {
  UniqueFd current;
  for (size_t i = 0; i < count; ++i) {
    const int at = i == 0 ? folderFd : current.get();
    const bool made = ::mkdirat(at, parts[i].c_str(), 0700) == 0;
    UniqueFd next(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return UniqueFd();
    if (made) ::fchmod(next.get(), 0700);
    current = std::move(next);
  }
  return current;
}

// One member's file being written, within the operation's byte budget.
class OutFile final : public ComObject<OutFile, ISequentialOutStream> {
 public:
  OutFile(const Library& library, UniqueFd fd, Bounds& bounds)
      : library_(library), fd_(std::move(fd)), bounds_(bounds) {}
  Result QueryInterface(const Guid& iid, void** object) override {
    const InterfaceIds& ids = library_.ids();
    if (sameGuid(iid, *ids.unknown) || sameGuid(iid, *ids.sequentialOutStream)) {
      AddRef();
      *object = static_cast<ISequentialOutStream*>(this);
      return kOk;
    }
    *object = nullptr;
    return kNoInterface;
  }
  Result Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    if (bounds_.expired()) return kAbort;
    if (size > bounds_.bytesLeft) {
      bounds_.bytesExceeded = true;
      return kFail;
    }
    const auto* bytes = static_cast<const char*>(data);
    uint32_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_.get(), bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kFail;
      done += static_cast<uint32_t>(n);
    }
    bounds_.bytesLeft -= size;
    written += size;
    if (processed) *processed = size;
    return kOk;
  }
  bool close() { return fd_.close(); }
  uint64_t written = 0;

 private:
  const Library& library_;
  UniqueFd fd_;
  Bounds& bounds_;
};

const char* operationText(int32_t result) {
  switch (result) {
    case kOpUnsupportedMethod:
      return "unsupported compression method";
    case kOpDataError:
      return "data error";
    case kOpCrcError:
      return "CRC failed";
    case kOpUnavailable:
      return "unavailable data";
    case kOpUnexpectedEnd:
      return "unexpected end of data";
    case kOpDataAfterEnd:
      return "there are some data after the end of the payload data";
    case kOpIsNotArchive:
      return "is not archive";
    case kOpHeadersError:
      return "headers error";
    case kOpWrongPassword:
      return "wrong password";
    default:
      return "unknown error";
  }
}

// Takes each member the library extracts: plain files and directories are made beneath the
// folder; links, devices, pipes, hard links and alternate streams are never made. An encrypted
// member is given the empty password: it fails as with a wrong one, nobody is ever asked, and
// the others still come out.
class ExtractCallback final : public ComObject<ExtractCallback, IArchiveExtractCallback, ICryptoGetTextPassword> {
 public:
  ExtractCallback(const Library& library, IInArchive* archive, int folderFd, Bounds& bounds,
                  const std::wstring& streamName)
      : library_(library), archive_(archive), folderFd_(folderFd), bounds_(bounds), streamName_(streamName) {}
  Result QueryInterface(const Guid& iid, void** object) override {
    const InterfaceIds& ids = library_.ids();
    *object = nullptr;
    if (sameGuid(iid, *ids.unknown) || sameGuid(iid, *ids.progress) || sameGuid(iid, *ids.extractCallback))
      *object = static_cast<IArchiveExtractCallback*>(this);
    else if (sameGuid(iid, *ids.getTextPassword))
      *object = static_cast<ICryptoGetTextPassword*>(this);
    if (!*object) return kNoInterface;
    AddRef();
    return kOk;
  }
  Result SetTotal(uint64_t) override { return kOk; }
  Result SetCompleted(const uint64_t*) override { return bounds_.expired() ? kAbort : kOk; }
  Result PrepareOperation(int32_t) override { return kOk; }
  Result CryptoGetTextPassword(wchar_t** password) override {
    *password = library_.allocString(L"");
    return *password ? kOk : kOutOfMemory;
  }

  Result GetStream(uint32_t index, ISequentialOutStream** stream, int32_t askMode) override {
    *stream = nullptr;
    try {
      finishMember(kOpOk);
      if (askMode != kAskExtract && askMode != kAskTest) return kOk;
      if (bounds_.expired()) return kAbort;
      std::wstring path = itemPath(library_, archive_, index);
      if (path.empty()) path = unnamedItemName(streamName_);
      // A member the library only tests (it could not set up its decoding, a password it
      // lacks) still counts: its result says what was left out.
      pending_ = true;
      currentPath_ = nameToUtf8(path);
      currentEncrypted_ = itemFlag(index, kpidEncrypted);
      if (askMode != kAskExtract) return kOk;
      return openMember(index, stream);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
  }

  Result SetOperationResult(int32_t result) override {
    try {
      finishMember(result);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    return kOk;
  }

  uint32_t refused = 0;
  uint64_t written = 0;
  bool wrongPassword = false;
  std::string firstFailure;

 private:
  bool itemFlag(uint32_t index, uint32_t id) {
    Property value(library_);
    return archive_->GetProperty(index, id, value.out()) == kOk && value.flag();
  }
  bool itemHasText(uint32_t index, uint32_t id) {
    Property value(library_);
    return archive_->GetProperty(index, id, value.out()) == kOk && !value.text().empty();
  }
  // The kind of file a member says it is, from its POSIX mode where it gives one.
  bool isSpecial(uint32_t index) {
    Property value(library_);
    uint32_t mode = 0;
    if (archive_->GetProperty(index, kpidPosixAttrib, value.out()) == kOk && value.isNumber()) {
      mode = static_cast<uint32_t>(value.number());
    } else if (archive_->GetProperty(index, kpidAttrib, value.out()) == kOk && value.isNumber() &&
               (value.number() & 0x8000) != 0) {
      mode = static_cast<uint32_t>(value.number() >> 16);
    }
    const uint32_t type = mode & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
  }

  // Refused members are never made, and what the library says of them does not count.
  Result refuse() {
    ++refused;
    pending_ = false;
    return kOk;
  }

  Result openMember(uint32_t index, ISequentialOutStream** stream) {
    const bool directory = itemFlag(index, kpidIsDir);
    if (itemHasText(index, kpidSymLink) || itemHasText(index, kpidHardLink) || itemFlag(index, kpidIsAltStream) ||
        isSpecial(index))
      return refuse();
    std::vector<std::string> parts;
    if (!memberComponents(currentPath_, parts)) return refuse();
    if (directory) return openDirectories(folderFd_, parts, parts.size()).valid() ? kOk : refuse();
    // The folder itself holds a member at the top.
    UniqueFd parentOwned = parts.size() > 1 ? openDirectories(folderFd_, parts, parts.size() - 1) : UniqueFd();
    const int parent = parts.size() > 1 ? parentOwned.get() : folderFd_;
    const char* leaf = parts.back().c_str();
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd file(parent >= 0 ? ::openat(parent, leaf, kCreate, 0600) : -1);
    struct stat st {};
    // A later member of the same name replaces a file, never a directory.
    if (!file.valid() && parent >= 0 && errno == EEXIST && ::fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode) && ::unlinkat(parent, leaf, 0) == 0)
      file.reset(::openat(parent, leaf, kCreate, 0600));
    if (!file.valid()) return refuse();
    current_ = ComPtr<OutFile>(new OutFile(library_, std::move(file), bounds_));
    currentParentOwned_ = std::move(parentOwned);
    currentParent_ = parent;
    currentLeaf_ = leaf;
    current_->AddRef();
    *stream = current_.get();
    return kOk;
  }

  // Ends the member being written or tested: what was left of a member that failed is removed,
  // so that it is never scanned as if it were whole.
  void finishMember(int32_t result) {
    const bool hadFile = static_cast<bool>(current_);
    bool closed = true;
    uint64_t bytes = 0;
    if (hadFile) {
      closed = current_->close();
      bytes = current_->written;
      current_.reset();
    }
    if (!pending_) return;
    pending_ = false;
    // Data after the end of a member's stream (bytes behind a gzip's end) leave what it holds
    // whole: the member came out to its end.
    if ((result == kOpOk || result == kOpDataAfterEnd) && closed) {
      written += bytes;
    } else {
      if (hadFile) ::unlinkat(currentParent_, currentLeaf_.c_str(), 0);
      if (currentEncrypted_ || result == kOpWrongPassword) {
        wrongPassword = true;
      } else if (firstFailure.empty() && !bounds_.bytesExceeded && !bounds_.timedOut) {
        firstFailure = memberNotDecoded(currentPath_, closed ? operationText(result) : "write error");
      }
    }
    currentParentOwned_.reset();
  }

  const Library& library_;
  IInArchive* archive_;
  int folderFd_;
  Bounds& bounds_;
  std::wstring streamName_;
  ComPtr<OutFile> current_;
  UniqueFd currentParentOwned_;
  int currentParent_ = -1;
  std::string currentLeaf_;
  std::string currentPath_;
  bool currentEncrypted_ = false;
  bool pending_ = false;
};

// Opens the archive within the limits and hands its last archive, with its member count, to the
// work; the failures on the way are the operation's outcome.
template <class Work>
ArchiveOutcome withOpenedArchive(const Library& library, int fd, int archiveFolderFd, const std::string& archivePath,
                                 const ArchiveLimits& limits, Work work) {
  ArchiveOutcome outcome;
  outcome.code = kArchiveFatal;
  try {
    Bounds bounds(limits);
    OpenedChain chain(library, bounds);
    const Result opened = chain.open(fd, archiveFolderFd, archivePath);
    if (opened != kOk) {
      outcome.code = chain.failureCode(opened);
      // The engine asks for a password while opening only to read encrypted headers.
      outcome.namesEncrypted = outcome.code == kArchiveStopped;
      if (bounds.timedOut) {
        outcome.incomplete = "its time bound ran out";
      } else if (outcome.code == kArchiveFatal && !chain.damage().empty()) {
        // An archive all the same (its format took it), of which not even a name could be read.
        outcome.incomplete = archiveNotReadToItsEnd("", chain.damage());
      }
      return outcome;
    }
    // Debian's build of the engine leaves out the Rar decoder: such an archive, wherever the
    // chain found it, is the archive library's.
    const std::string& format = chain.last().format->name;
    if (format == "Rar" || format == "Rar5") {
      outcome.rarForArchiveLibrary = true;
      return outcome;
    }
    uint32_t count = 0;
    if (chain.last().archive->GetNumberOfItems(&count) != kOk || count > limits.maxEntries) return outcome;
    work(chain.last(), count, bounds, outcome);
  } catch (const std::bad_alloc&) {
    outcome.code = kArchiveNoMemory;
  }
  return outcome;
}

// The format name and totals of the last archive.
void listTotals(const Library& library, int fd, const Level& last, uint32_t count, ArchiveOutcome& outcome) {
  IInArchive* archive = last.archive.get();
  uint64_t unpacked = 0;
  uint64_t packed = 0;
  Property value(library);
  for (uint32_t i = 0; i < count; ++i) {
    if (archive->GetProperty(i, kpidSize, value.out()) == kOk) unpacked = saturatingAdd(unpacked, value.number());
    if (archive->GetProperty(i, kpidPackSize, value.out()) == kOk) packed = saturatingAdd(packed, value.number());
  }
  // Single streams and images give no packed size per member: the archive's own size counts.
  if (packed == 0 && archive->GetArchiveProperty(kpidPhySize, value.out()) == kOk) packed = value.number();
  struct stat st {};
  if (packed == 0 && ::fstat(fd, &st) == 0) packed = static_cast<uint64_t>(st.st_size);
  outcome.listing.formatName = std::wstring(last.format->name.begin(), last.format->name.end());
  outcome.listing.unpackedSize = unpacked;
  outcome.listing.packedSize = packed;
  outcome.code = kArchiveOk;
}

// Why the archive's own structure, as its extraction leaves it, was not read whole; the last
// member it lists is the last one known to have been read.
std::string archiveDamage(const Library& library, const Level& last, uint32_t count) {
  const std::string damage = damageOf(library, last.archive.get());
  if (damage.empty()) return damage;
  const std::string lastMember = count > 0 ? nameToUtf8(itemPath(library, last.archive.get(), count - 1)) : "";
  return archiveNotReadToItsEnd(lastMember, damage);
}

// Every member of the last archive into the folder, when its format is an accepted one.
void extractMembers(const Library& library, int folderFd, const Level& last, uint32_t count, Bounds& bounds,
                    ArchiveOutcome& outcome) {
  // A format outside the accepted list: nothing of it reaches the folder.
  if (!isAcceptedArchiveType(std::wstring(last.format->name.begin(), last.format->name.end()))) return;
  ComPtr<ExtractCallback> callback(new ExtractCallback(library, last.archive.get(), folderFd, bounds, last.name));
  const Result result = last.archive->Extract(nullptr, UINT32_MAX, 0, callback.get());
  callback->SetOperationResult(result == kOk ? kOpOk : kOpDataError);
  outcome.refusedMembers = callback->refused;
  outcome.writtenBytes = callback->written;
  outcome.bytesExhausted = bounds.bytesExceeded;
  if (bounds.bytesExceeded) {
    outcome.code = kArchiveFatal;
  } else if (bounds.timedOut) {
    outcome.code = kArchiveFatal;
    outcome.incomplete = "its time bound ran out";
  } else if (result == kOutOfMemory) {
    outcome.code = kArchiveNoMemory;
    outcome.incomplete = "it ran out of memory";
  } else if (callback->wrongPassword) {
    outcome.code = kArchiveStopped;
  } else if (!callback->firstFailure.empty()) {
    outcome.code = kArchiveFatal;
    outcome.incomplete = callback->firstFailure;
  } else if (const std::string damage = archiveDamage(library, last, count); !damage.empty()) {
    // Every member it lists came out, but the archive ends early or is damaged where it lists
    // nothing more: what lay past that was never reached.
    outcome.code = kArchiveFatal;
    outcome.incomplete = damage;
  } else if (result != kOk) {
    outcome.code = kArchiveFatal;
    outcome.incomplete = archiveNotReadToItsEnd("", "");
  } else {
    outcome.code = kArchiveOk;
  }
}

}  // namespace

ArchiveOutcome list(const Library& library, int fd, int archiveFolderFd, const std::string& archivePath,
                    const ArchiveLimits& limits) {
  return withOpenedArchive(library, fd, archiveFolderFd, archivePath, limits,
                           [&](const Level& last, uint32_t count, Bounds&, ArchiveOutcome& outcome) {
                             listTotals(library, fd, last, count, outcome);
                           });
}

ArchiveOutcome extract(const Library& library, int fd, int archiveFolderFd, const std::string& archivePath,
                       int folderFd, const ArchiveLimits& limits) {
  return withOpenedArchive(library, fd, archiveFolderFd, archivePath, limits,
                           [&](const Level& last, uint32_t count, Bounds& bounds, ArchiveOutcome& outcome) {
                             extractMembers(library, folderFd, last, count, bounds, outcome);
                           });
}

}  // namespace SevenZip::InProcess
