/*
 * Builds an archive on a caller's descriptor through libarchive, from nothing or from an open one.
 * The read format or the requested type name picks a WriteType. Kept members are then copied in
 * their old order, files from the disk follow, and closing the writer finishes the archive. One
 * Budget is shared by reading, copying and adding, so time and bytes are counted over the whole
 * operation. Member names are compared in normalized form, both for deletions and for members that
 * an added file replaces.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/FileHelpers.h"
#include "foundation/StringHelpers.h"
#include "foundation/UniqueFd.h"
#include "scanner/archives/ArchiveEngineParts.h"
#include "scanner/archives/ArchiveToolRequest.h"

// Writing: a new archive from the members of an existing one (less those deleted) and files
// added from the disk.

namespace archive_engine {

namespace {

// A libarchive format code with the compression filter around it. ARCHIVE_FORMAT_RAW with a filter
// means a bare compressed stream with no member table, as in a .gz file; the container formats
// here go without a filter.
struct WriteType {
  int format = 0;
  int filter = ARCHIVE_FILTER_NONE;
};

// Matches the lower-cased name, so "GZ" and "gzip" give the same pair. An unknown or empty name
// returns false and leaves type as it was.
bool lookUpWriteType(const std::string& name, WriteType& type) {
  const std::string t = toLower(name);
  if (t == "gzip" || t == "gz")
    type = {ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_GZIP};
  else if (t == "bzip2" || t == "bz2")
    type = {ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_BZIP2};
  else if (t == "xz")
    type = {ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_XZ};
  else if (t == "zip")
    type = {ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE};
  else if (t == "7z")
    type = {ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE};
  else if (t == "tar")
    type = {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_NONE};
  else if (t == "cpio")
    type = {ARCHIVE_FORMAT_CPIO_POSIX, ARCHIVE_FILTER_NONE};
  else if (t == "xar")
    type = {ARCHIVE_FORMAT_XAR, ARCHIVE_FILTER_NONE};
  else
    return false;
  return true;
}

// The write type that rewrites an archive of the given read format in place.
bool rewriteTypeFor(int readFormat, WriteType& type) {
  // The mask strips the variant from the code, so ustar and GNU tar both arrive at the
  // ARCHIVE_FORMAT_TAR case.
  switch (readFormat & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
      type = {ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE};
      return true;
    case ARCHIVE_FORMAT_7ZIP:
      type = {ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE};
      return true;
    case ARCHIVE_FORMAT_XAR:
      type = {ARCHIVE_FORMAT_XAR, ARCHIVE_FILTER_NONE};
      return true;
    case ARCHIVE_FORMAT_TAR:
      // A specific variant is kept, so a GNU tar stays GNU tar. The bare family code names no
      // variant to write, and restricted pax takes its place; cpio below does the same with the
      // POSIX variant.
      type = {readFormat == ARCHIVE_FORMAT_TAR ? ARCHIVE_FORMAT_TAR_PAX_RESTRICTED : readFormat, ARCHIVE_FILTER_NONE};
      return true;
    case ARCHIVE_FORMAT_CPIO:
      type = {readFormat == ARCHIVE_FORMAT_CPIO ? ARCHIVE_FORMAT_CPIO_POSIX : readFormat, ARCHIVE_FILTER_NONE};
      return true;
    default:
      return false;
  }
}

// Brings names to one spelling for comparison: "./docs/" and "/docs" both become "docs". A path of
// slashes alone becomes empty.
std::string normalizedMember(std::string path) {
  while (startsWith(path, "./")) path.erase(0, 2);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// A removal name covers the member itself and everything below it. The added "/" keeps "docs" from
// matching "docs2/a.txt" while "docs/a.txt" still goes.
bool isRemoved(const std::string& member, const std::set<std::string>& removed) {
  const std::string name = normalizedMember(member);
  for (const std::string& r : removed) {
    const std::string target = normalizedMember(r);
    // A name such as "/" normalizes to nothing and must select nothing, or it would match members
    // whose own name normalizes to empty.
    if (target.empty()) continue;
    if (name == target || startsWith(name, target + "/")) return true;
  }
  return false;
}

// An exhausted budget is looked at first, so that the writer's errno decides only when no limit
// was the cause.
int32_t writeFailure(archive* w, const Budget& budget) {
  if (budget.timedOut || budget.bytesExceeded) return kArchiveFatal;
  return libArchive().archive_errno(w) == ENOMEM ? kArchiveNoMemory : kArchiveFatal;
}

// Copies the current member's data into the writer.
int32_t copyMemberData(archive* r, archive* w, Budget& budget) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  std::vector<uint8_t> zeros;
  // End of the data written so far, in the member's own offsets; a block starting beyond it leaves
  // a hole to fill.
  int64_t end = 0;
  for (;;) {
    if (budget.expired()) return kArchiveFatal;
    const int rc = libArchive().archive_read_data_block(r, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return kArchiveOk;
    if (rc < ARCHIVE_WARN) return failureCode(r, budget);
    // Blocks must move forward without overlap, and offset plus size must fit in int64_t, since
    // end takes that sum below. As end starts at 0, the first test refuses negative offsets too.
    if (offset < end || size > static_cast<uint64_t>(INT64_MAX - offset)) return kArchiveFatal;
    // The hole is charged along with the data, before any zero is written: with end 100, offset
    // 4096 and size 512 the budget gives up 3996 + 512 = 4508 bytes. A tiny archive describing a
    // huge hole therefore stops at the byte limit.
    if (!budget.take(static_cast<uint64_t>(offset - end) + size)) return kArchiveFatal;
    // Holes are written out as zeros: not every writer keeps sparse maps.
    while (end < offset) {
      // Zeros go out in pieces of at most kReadBlock, so memory use doesn't grow with the hole.
      const size_t n = static_cast<size_t>(std::min<int64_t>(offset - end, kReadBlock));
      zeros.assign(n, 0);
      if (libArchive().archive_write_data(w, zeros.data(), n) < 0) return writeFailure(w, budget);
      end += static_cast<int64_t>(n);
    }
    if (size > 0 && libArchive().archive_write_data(w, block, size) < 0) return writeFailure(w, budget);
    end += static_cast<int64_t>(size);
  }
}

// Adds one file or directory tree from the disk; links and special files are skipped (and
// reported as unreadable), never followed.
int32_t addDiskPath(archive* w, const std::string& diskPath, const std::string& entryName, Budget& budget,
                    bool& unreadable, int depth) {
  if (budget.expired()) return kArchiveFatal;
  struct stat st {};
  // The path given by the caller is depth 0. Something unreadable or too deep doesn't end the
  // operation: it sets the flag, which rewrite turns into kArchiveWarning once the rest is
  // written.
  if (::lstat(diskPath.c_str(), &st) != 0 || depth > kMaxPathDepth) {
    unreadable = true;
    return kArchiveOk;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    unreadable = true;
    return kArchiveOk;
  }
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(libArchive().archive_entry_new(),
                                                                 libArchive().archive_entry_free);
  if (!entry) return kArchiveNoMemory;
  libArchive().archive_entry_copy_pathname(entry.get(), entryName.c_str());
  libArchive().archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
  if (S_ISDIR(st.st_mode)) {
    libArchive().archive_entry_set_filetype(entry.get(), AE_IFDIR);
    // Directories get 0755 and files 0644, whatever their modes on the disk.
    libArchive().archive_entry_set_perm(entry.get(), 0755);
    // The header goes out before the directory is opened, so a directory that can't be listed
    // still appears as an entry.
    if (libArchive().archive_write_header(w, entry.get()) < ARCHIVE_WARN) return writeFailure(w, budget);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(diskPath.c_str()), ::closedir);
    if (!dir) {
      unreadable = true;
      return kArchiveOk;
    }
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir.get())) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    }
    // readdir promises no order; sorting makes the entry order depend on the names alone.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const int32_t code = addDiskPath(w, diskPath + "/" + n, entryName + "/" + n, budget, unreadable, depth + 1);
      if (code != kArchiveOk) return code;
    }
    return kArchiveOk;
  }
  // O_NOFOLLOW covers the time since lstat: if the path has become a symbolic link meanwhile, the
  // open fails and the file counts as unreadable.
  UniqueFd fd(::open(diskPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    unreadable = true;
    return kArchiveOk;
  }
  libArchive().archive_entry_set_filetype(entry.get(), AE_IFREG);
  libArchive().archive_entry_set_perm(entry.get(), 0644);
  // The size has to be set before the header is written, because formats such as tar store it
  // ahead of the data.
  libArchive().archive_entry_set_size(entry.get(), st.st_size);
  if (libArchive().archive_write_header(w, entry.get()) < ARCHIVE_WARN) return writeFailure(w, budget);
  std::vector<uint8_t> buffer(kReadBlock);
  for (;;) {
    if (budget.expired()) return kArchiveFatal;
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // Unlike a failed open, a failed read is fatal: the member's header is already in the archive
    // and can't be taken back.
    if (n < 0) return kArchiveFatal;
    if (n == 0) break;
    if (!budget.take(static_cast<uint64_t>(n))) return kArchiveFatal;
    if (libArchive().archive_write_data(w, buffer.data(), static_cast<size_t>(n)) < 0) return writeFailure(w, budget);
  }
  return kArchiveOk;
}

// The name a file added from the disk gets inside the archive.
std::string entryNameFor(const std::string& diskPath) {
  // Trailing slashes are cut, except that a lone "/" stays.
  std::string trimmed = diskPath;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // An absolute path, or a relative one that safeComponents refuses, keeps only its base name.
  // Otherwise the parts are joined again, "docs" and "a.txt" giving "docs/a.txt".
  if (!trimmed.empty() && trimmed[0] == '/') return baseName(trimmed);
  std::vector<std::string> parts;
  if (!safeComponents(trimmed, parts)) return baseName(trimmed);
  std::string name;
  for (const std::string& p : parts) name += (name.empty() ? "" : "/") + p;
  return name;
}

}  // namespace

}  // namespace archive_engine

namespace ArchiveEngine {

using namespace archive_engine;

// Writes to outFd without closing it. After a failure the descriptor may already hold part of an
// archive, so its content counts only with kArchiveOk or kArchiveWarning.
ArchiveOutcome rewrite(const ArchiveSource* existing, int outFd, const std::string& writeType,
                       const std::set<std::string>& removeMembers, const std::vector<std::string>& addPaths,
                       const ArchiveLimits& limits) {
  ArchiveOutcome outcome;
  if (!loadLibArchive()) {
    outcome.code = kArchiveFatal;
    return outcome;
  }
  try {
    Budget budget(limits);
    OpenedArchive opened;
    WriteType type;
    if (existing) {
      outcome.code = openArchive(*existing, budget, opened);
      if (outcome.code != kArchiveOk) return outcome;
      WriteType sourceType;
      if (opened.singleStream || !rewriteTypeFor(libArchive().archive_format(opened.handle.get()), sourceType)) {
        outcome.code = kArchiveFatal;  // this format cannot be updated
        return outcome;
      }
      type = sourceType;
      WriteType asked;
      // For an existing archive the requested type can only confirm the format. Comparing families
      // lets "tar" agree with any tar variant, while "zip" for a tar archive fails.
      if (!writeType.empty() && (!lookUpWriteType(writeType, asked) || (asked.format & ARCHIVE_FORMAT_BASE_MASK) !=
                                                                           (type.format & ARCHIVE_FORMAT_BASE_MASK))) {
        outcome.code = kArchiveFatal;
        return outcome;
      }
    } else if (!lookUpWriteType(writeType, type)) {
      outcome.code = kArchiveBadCommand;
      return outcome;
    }
    if (type.format == ARCHIVE_FORMAT_RAW && (existing || addPaths.size() != 1)) {
      outcome.code = kArchiveFatal;  // a single-stream file holds exactly one file
      return outcome;
    }

    // Names replaced by an added file are dropped from the copy.
    std::set<std::string> dropped = removeMembers;
    // The added names go into a copy, leaving removeMembers as the record of what the caller asked
    // to delete; the test for outcome.changed needs that difference.
    for (const std::string& p : addPaths) dropped.insert(entryNameFor(p));

    WriteHandle w(libArchive().archive_write_new());
    if (!w) {
      outcome.code = kArchiveNoMemory;
      return outcome;
    }
    // Format and filter must be set before the writer is opened. A last-block size of 1 keeps the
    // output from being padded to a full block.
    if (libArchive().archive_write_set_format(w.get(), type.format) != ARCHIVE_OK ||
        (type.filter != ARCHIVE_FILTER_NONE &&
         libArchive().archive_write_add_filter(w.get(), type.filter) != ARCHIVE_OK) ||
        libArchive().archive_write_set_bytes_in_last_block(w.get(), 1) != ARCHIVE_OK ||
        libArchive().archive_write_open_fd(w.get(), outFd) != ARCHIVE_OK) {
      outcome.code = writeFailure(w.get(), budget);
      return outcome;
    }

    if (existing) {
      archive* r = opened.handle.get();
      // openArchive has already read the first header, so the loop starts from its result; reading
      // another here would lose the first member.
      int rc = opened.firstHeader;
      archive_entry* entry = opened.firstEntry;
      while (rc != ARCHIVE_EOF) {
        // Dropped members count towards the entry limit as well. With entriesLeft at 2, two
        // members pass and a third ends the operation.
        if (rc < ARCHIVE_WARN || budget.expired() || budget.entriesLeft-- == 0) {
          outcome.code = failureCode(r, budget);
          return outcome;
        }
        if (isRemoved(memberPath(entry), dropped)) {
          // Replacing a member doesn't count as a change here; the added file reports it further
          // down.
          outcome.changed = outcome.changed || isRemoved(memberPath(entry), removeMembers);
        } else {
          if (libArchive().archive_entry_is_encrypted(entry)) {
            outcome.code = kArchiveStopped;
            return outcome;
          }
          if (libArchive().archive_write_header(w.get(), entry) < ARCHIVE_WARN) {
            outcome.code = writeFailure(w.get(), budget);
            return outcome;
          }
          if (libArchive().archive_entry_size_is_set(entry) && libArchive().archive_entry_size(entry) > 0) {
            const int32_t code = copyMemberData(r, w.get(), budget);
            if (code != kArchiveOk) {
              outcome.code = code;
              return outcome;
            }
          }
        }
        // Moving to the next header skips whatever data of the current member was not read, so
        // dropped members need no reading of their own.
        rc = libArchive().archive_read_next_header(r, &entry);
      }
    }

    bool unreadable = false;
    for (const std::string& p : addPaths) {
      const int32_t code = addDiskPath(w.get(), p, entryNameFor(p), budget, unreadable, 0);
      if (code != kArchiveOk) {
        outcome.code = code;
        return outcome;
      }
      outcome.changed = true;
    }
    if (!existing) outcome.changed = true;
    // Closing writes what belongs at the end, such as a zip's central directory, so the archive
    // isn't complete before it and its result must be checked here.
    if (libArchive().archive_write_close(w.get()) != ARCHIVE_OK) {
      outcome.code = writeFailure(w.get(), budget);
      return outcome;
    }
    outcome.code = unreadable ? kArchiveWarning : kArchiveOk;
  } catch (const std::bad_alloc&) {
    outcome.code = kArchiveNoMemory;
  }
  return outcome;
}

// The result is a name that lookUpWriteType knows. "a.tar.gz" gives "gzip", a single-stream type,
// and ".tgz" needs its own row because it doesn't end in ".gz". An unknown suffix gives "7z".
std::string writeTypeForName(const std::string& archivePath) {
  static const struct {
    const char* suffix;
    const char* type;
  } kTypes[] = {{".zip", "zip"},  {".7z", "7z"},     {".tar", "tar"},    {".gz", "gzip"},
                {".tgz", "gzip"}, {".bz2", "bzip2"}, {".tbz2", "bzip2"}, {".tbz", "bzip2"},
                {".xz", "xz"},    {".txz", "xz"},    {".cpio", "cpio"},  {".xar", "xar"}};
  for (const auto& t : kTypes) {
    if (endsWith(archivePath, t.suffix, true)) return t.type;
  }
  return "7z";
}

// Asks the same table that rewrite uses, so the two can't disagree about a name.
bool isWritableType(const std::string& writeType) {
  WriteType type;
  return lookUpWriteType(writeType, type);
}

}  // namespace ArchiveEngine
