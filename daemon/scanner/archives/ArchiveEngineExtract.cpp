#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/StringHelpers.h"
#include "foundation/UniqueFd.h"
#include "scanner/archives/AcceptedArchiveTypes.h"
#include "scanner/archives/ArchiveEngineParts.h"
#include "scanner/archives/ArchiveToolRequest.h"

// Extraction: members become plain files and directories beneath the folder, never anything
// that leads out of it.

namespace archive_engine {

// Splits a member path into components that stay beneath the folder; false for "..",
// absolute paths, empty names and paths too deep to walk.
bool safeComponents(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  if (path.empty() || path[0] == '/') return false;
  for (const std::string& piece : splitString(path, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return false;
    parts.push_back(piece);
  }
  return !parts.empty() && parts.size() <= static_cast<size_t>(kMaxPathDepth);
}

namespace {

// The decompressed file's name for a single-stream archive.
std::string singleStreamOutputName(const std::string& archiveBase) {
  static const struct {
    const char* suffix;
    const char* replacement;
  } kSuffixes[] = {
      {".tgz", ".tar"}, {".taz", ".tar"}, {".tbz2", ".tar"}, {".tbz", ".tar"}, {".tb2", ".tar"}, {".txz", ".tar"},
      {".tlz", ".tar"}, {".gz", ""},      {".bz2", ""},      {".xz", ""},      {".lzma", ""},    {".lz", ""},
      {".zst", ""},     {".lz4", ""},     {".z", ""},        {".uu", ""},
  };
  std::string name = archiveBase;
  for (const auto& s : kSuffixes) {
    if (name.size() > std::strlen(s.suffix) && endsWith(name, s.suffix, true)) {
      name = name.substr(0, name.size() - std::strlen(s.suffix)) + s.replacement;
      return name;
    }
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "data";
  return name + "~";
}

// Opens (making it when missing) the directory chain beneath base, refusing any link on the way.
UniqueFd openDirectoryChain(int base, const std::vector<std::string>& parts, size_t count) {
  UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && current.get() >= 0; ++i) {
    const char* name = parts[i].c_str();
    if (::mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST) return UniqueFd();
    UniqueFd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    current = std::move(next);
  }
  return current;
}

// Creates a new, empty plain file beneath base: an existing plain file or link of that name is
// replaced (extraction overwrites), a directory is left alone.
UniqueFd createMemberFile(int directory, const std::string& name) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return UniqueFd();
    if (::unlinkat(directory, name.c_str(), 0) != 0) return UniqueFd();
  }
  return UniqueFd(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool writeAll(int fd, const void* data, size_t size, int64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Writes the current member's data into fd; the extent (holes of sparse members included)
// counts against the byte budget before anything is written. The data of a member that is not
// sparse must reach the size it declares: one that ends before it (cut short, or damaged so that
// the decoder stops early) was not read whole, and *why says so.
int32_t writeMemberData(archive* a, int fd, Budget& budget, int64_t declaredSize, bool sparse, std::string* why) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int64_t end = 0;
  for (;;) {
    if (budget.expired()) return kArchiveFatal;
    const int r = libArchive().archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return failureCode(a, budget);
    // A member's block offset comes from the archive: one whose end would not fit is refused.
    if (offset < 0 || size > static_cast<uint64_t>(INT64_MAX - offset)) return kArchiveFatal;
    const int64_t blockEnd = offset + static_cast<int64_t>(size);
    if (blockEnd > end) {
      if (!budget.take(static_cast<uint64_t>(blockEnd - end))) return kArchiveFatal;
      end = blockEnd;
    }
    if (size > 0 && !writeAll(fd, block, size, offset)) return kArchiveFatal;
  }
  if (declaredSize > end) {
    if (!sparse) {
      *why = "only " + std::to_string(end) + " of its " + std::to_string(declaredSize) + " bytes could be read";
      return kArchiveFatal;
    }
    if (!budget.take(static_cast<uint64_t>(declaredSize - end))) return kArchiveFatal;
    if (::ftruncate(fd, declaredSize) != 0) return kArchiveFatal;
  }
  return kArchiveOk;
}

// What the library said of its last failure, or empty.
std::string libraryError(archive* a) {
  const char* text = libArchive().archive_error_string(a);
  return text ? text : "";
}

// A member whose data the engine could not decode (a compression method it lists but can't
// undo, damaged data, data cut short) leaves the archive not extracted whole; the first one is
// named, with why (the library's words unless the engine found it itself).
void noteUndecoded(archive* a, const Budget& budget, int32_t code, const std::string& member, const std::string& found,
                   ArchiveOutcome& outcome) {
  if (code == kArchiveOk || code == kArchiveStopped || budget.timedOut || budget.bytesExceeded) return;
  if (!outcome.incomplete.empty()) return;
  const std::string why = found.empty() ? libraryError(a) : found;
  outcome.incomplete = memberNotDecoded(member, why);
}

// The archive's own structure failed after the members read before it (damaged, or cut short
// as an interrupted download leaves it): whatever followed was never reached.
void noteUnreadable(archive* a, const Budget& budget, int32_t code, const std::string& lastMember,
                    ArchiveOutcome& outcome) {
  if (code != kArchiveFatal || budget.timedOut || budget.bytesExceeded || !outcome.incomplete.empty()) return;
  outcome.incomplete = archiveNotReadToItsEnd(lastMember, libraryError(a));
}

// Extracts one member; a refusal counts but is no error. An encrypted member is never decoded.
int32_t extractMember(archive* a, archive_entry* entry, bool encrypted, int folderFd, Budget& budget,
                      ArchiveOutcome& outcome) {
  if (encrypted) return kArchiveStopped;
  const mode_t type = libArchive().archive_entry_filetype(entry);
  // A mode without the bits of a kind of file (a damaged header, or an archiver that writes
  // none) still carries a plain file's data, and unpacking tools make a plain file of it: it is
  // unpacked and scanned as one, never passed over.
  const bool plainFile = type == AE_IFREG || type == 0;
  std::vector<std::string> parts;
  const bool isLink = libArchive().archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK;
  if (isLink || (!plainFile && type != AE_IFDIR) || !safeComponents(memberPath(entry), parts)) {
    ++outcome.refusedMembers;
    return kArchiveOk;
  }
  if (type == AE_IFDIR) {
    if (openDirectoryChain(folderFd, parts, parts.size()).get() < 0) ++outcome.refusedMembers;
    return kArchiveOk;
  }
  UniqueFd directory = openDirectoryChain(folderFd, parts, parts.size() - 1);
  if (directory.get() < 0) {
    ++outcome.refusedMembers;
    return kArchiveOk;
  }
  UniqueFd file = createMemberFile(directory.get(), parts.back());
  if (file.get() < 0) {
    ++outcome.refusedMembers;
    return kArchiveOk;
  }
  const int64_t declared = libArchive().archive_entry_size_is_set(entry) ? libArchive().archive_entry_size(entry) : 0;
  const bool sparse = libArchive().archive_entry_sparse_count(entry) > 0;
  std::string why;
  const int32_t code = writeMemberData(a, file.get(), budget, declared, sparse, &why);
  noteUndecoded(a, budget, code, memberPath(entry), why, outcome);
  if (code != kArchiveOk) {
    // An incomplete member is not left behind to be scanned as if it were whole.
    file.reset();
    ::unlinkat(directory.get(), parts.back().c_str(), 0);
  }
  return code;
}

// The extraction of ArchiveEngine::extract within its budget.
int32_t extractWithin(const ArchiveSource& source, int folderFd, Budget& budget, ArchiveOutcome& outcome) {
  OpenedArchive opened;
  const int32_t opening = openArchive(source, budget, opened);
  outcome.namesEncrypted = opened.namesEncrypted;
  if (opening != kArchiveOk) return opening;
  if (!isAcceptedArchiveType(opened.name)) return kArchiveFatal;
  archive* a = opened.handle.get();
  if (opened.singleStream) {
    const std::string name = singleStreamOutputName(source.baseName);
    UniqueFd file = createMemberFile(folderFd, name);
    if (file.get() < 0) return kArchiveFatal;
    std::string why;
    const int32_t code = writeMemberData(a, file.get(), budget, 0, false, &why);
    noteUndecoded(a, budget, code, name, why, outcome);
    if (code != kArchiveOk) {
      file.reset();
      ::unlinkat(folderFd, name.c_str(), 0);
    }
    return code;
  }
  int r = opened.firstHeader;
  archive_entry* entry = opened.firstEntry;
  int32_t worst = kArchiveOk;
  uint64_t index = 0;
  bool encryptedMet = false;
  std::string lastMember;
  while (r != ARCHIVE_EOF) {
    if (budget.expired() || budget.entriesLeft-- == 0) {
      const int32_t code = failureCode(a, budget);
      return worst == kArchiveStopped ? worst : code;
    }
    if (r < ARCHIVE_WARN) {
      // Past an encrypted member of a solid archive nothing can be read without its password:
      // the encryption is what kept the rest out.
      const int32_t code = failureCode(a, budget, encryptedMet);
      if (worst == kArchiveStopped || code == kArchiveStopped) return kArchiveStopped;
      noteUnreadable(a, budget, code, lastMember, outcome);
      return code;
    }
    const bool encrypted = opened.memberEncrypted(entry, index++);
    encryptedMet = encryptedMet || encrypted;
    lastMember = memberPath(entry);
    const int32_t code = extractMember(a, entry, encrypted, folderFd, budget, outcome);
    if (code == kArchiveNoMemory || budget.timedOut || budget.bytesExceeded)
      return code == kArchiveOk ? kArchiveFatal : code;
    // One encrypted or damaged member does not hide the others: they are still extracted and
    // scanned, and the code tells the caller that something is missing.
    if (code != kArchiveOk && worst != kArchiveStopped) worst = code;
    r = libArchive().archive_read_next_header(a, &entry);
  }
  return worst;
}

}  // namespace

}  // namespace archive_engine

namespace ArchiveEngine {

using namespace archive_engine;

ArchiveOutcome extract(const ArchiveSource& source, int folderFd, const ArchiveLimits& limits) {
  ArchiveOutcome outcome;
  Budget budget(limits);
  try {
    outcome.code = extractWithin(source, folderFd, budget, outcome);
  } catch (const std::bad_alloc&) {
    outcome.code = kArchiveNoMemory;
  }
  outcome.writtenBytes = limits.maxExtractedBytes - budget.bytesLeft;
  outcome.bytesExhausted = budget.bytesExceeded;
  if (budget.timedOut)
    outcome.incomplete = "its time bound ran out";
  else if (outcome.code == kArchiveNoMemory)
    outcome.incomplete = "it ran out of memory";
  return outcome;
}

}  // namespace ArchiveEngine
