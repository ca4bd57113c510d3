/*
 * Lists, extracts and rewrites archives through libarchive within a budget of time, bytes and
 * entries. The list, extract and rewrite functions each build one Budget, and openArchive connects
 * the source to libarchive through a SourceReader whose read callback checks the deadline.
 * openArchive also decides whether a file is one compressed stream or a container of members, and
 * reads the first header, from which the callers' loops go on. Extraction works relative to a
 * folder descriptor and refuses member paths that would leave it. Rewriting copies the kept
 * members from reader to writer and then adds files from the disk.
 */
#include "scanner/ArchiveToolEngine.h"
#include "foundation/UniqueFd.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/FileHelpers.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "scanner/AcceptedArchiveTypes.h"
#include "scanner/ArchiveToolRequest.h"

namespace {

using Clock = std::chrono::steady_clock;

// The most data handed to libarchive between two deadline checks of the reader, and also the
// buffer size for disk files and runs of zeros.
constexpr size_t kReadBlock = 65536;
// Deeper member paths are refused rather than walked.
constexpr int kMaxPathDepth = 128;

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadHandle = std::unique_ptr<archive, ArchiveReadDeleter>;
using WriteHandle = std::unique_ptr<archive, ArchiveWriteDeleter>;

// The time and byte budget of one operation.
struct Budget {
  // Taken from the steady clock, so a change of the system time neither shortens nor stretches an
  // operation.
  Clock::time_point deadline;
  // Counts data produced, not archive bytes read: members extracted or copied, streams decoded for
  // a listing, and disk files added.
  uint64_t bytesLeft = 0;
  // The member loops test this with a post-decrement: a limit of 2 lets two members through and
  // fails on a third. An archive with exactly two ends at ARCHIVE_EOF before the test is reached.
  uint64_t entriesLeft = 0;
  bool timedOut = false;
  bool bytesExceeded = false;

  const std::atomic<bool>* cancel = nullptr;

  explicit Budget(const ArchiveLimits& limits)
      : deadline(Clock::now() + std::chrono::milliseconds(limits.timeLimitMilliseconds)),
        bytesLeft(limits.maxExtractedBytes),
        entriesLeft(limits.maxEntries),
        cancel(limits.cancel) {}

  bool expired() {
    // Once set, timedOut stays set. failureCode and writeFailure can thus still see afterwards
    // that the budget ended the run, whatever error libarchive recorded.
    if (!timedOut && (Clock::now() >= deadline || (cancel && cancel->load()))) timedOut = true;
    return timedOut;
  }
  bool take(uint64_t bytes) {
    // An amount that does not fit is refused whole, so bytesLeft cannot wrap: with 100 left,
    // take(101) fails and 100 remain.
    if (bytes > bytesLeft) {
      bytesExceeded = true;
      return false;
    }
    bytesLeft -= bytes;
    return true;
  }
};

// The reader behind every archive handle: a descriptor read with pread, or a buffer, with the
// deadline checked at every block so that a slow decoder is stopped at its next read.
struct SourceReader {
  // source and budget are borrowed and must outlive the archive handle that reads through this
  // object.
  const ArchiveSource* source = nullptr;
  Budget* budget = nullptr;
  int64_t position = 0;
  int64_t size = 0;
  std::vector<uint8_t> buffer;

  la_ssize_t read(archive* a, const void** out) {
    // The error makes the libarchive call in progress fail, which is how the deadline gets out of
    // a long decode.
    if (budget->expired()) {
      archive_set_error(a, ETIMEDOUT, "time limit reached");
      return -1;
    }
    // Zero tells libarchive that the input has ended.
    if (position >= size) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - position, kReadBlock));
    // Memory is handed out in place without a copy, so the caller's bytes must stay alive and
    // unchanged during the operation.
    if (source->data) {
      *out = source->data + position;
      position += static_cast<int64_t>(want);
      return static_cast<la_ssize_t>(want);
    }
    // The buffer is a member because libarchive goes on using the returned block after this
    // function has returned, until it asks for the next one.
    buffer.resize(kReadBlock);
    for (;;) {
      const ssize_t n = ::pread(source->fd, buffer.data(), want, position);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        archive_set_error(a, errno, "read error");
        return -1;
      }
      *out = buffer.data();
      // A short read advances only by what arrived. If the file has shrunk since its size was
      // taken, n is 0 and libarchive sees the end of the input.
      position += n;
      return n;
    }
  }
  // Keeps position between 0 and size, which read and skip rely on when they compute size -
  // position: a negative target fails and one past the end is clamped. With size 1000, an offset
  // of -22 from SEEK_END gives 978.
  la_int64_t seek(la_int64_t offset, int whence) {
    int64_t target = 0;
    switch (whence) {
      case SEEK_SET: target = offset; break;
      case SEEK_CUR: target = position + offset; break;
      case SEEK_END: target = size + offset; break;
      default: return ARCHIVE_FATAL;
    }
    if (target < 0) return ARCHIVE_FATAL;
    position = std::min<int64_t>(target, size);
    return position;
  }
  // May skip less than asked, and libarchive then reads through the rest. At position 90 of 100, a
  // request of 50 returns 10.
  la_int64_t skip(la_int64_t request) {
    if (request <= 0) return 0;
    const int64_t step = std::min<int64_t>(request, size - position);
    position += step;
    return step;
  }
};

// libarchive takes plain functions, so these three turn the data pointer set in openReader back
// into its SourceReader.
la_ssize_t readCallback(archive* a, void* data, const void** out) {
  return static_cast<SourceReader*>(data)->read(a, out);
}
la_int64_t seekCallback(archive*, void* data, la_int64_t offset, int whence) {
  return static_cast<SourceReader*>(data)->seek(offset, whence);
}
la_int64_t skipCallback(archive*, void* data, la_int64_t request) {
  return static_cast<SourceReader*>(data)->skip(request);
}

// kFormats looks for a container with members. kRaw enables only libarchive's raw format, which
// presents whatever the filters decode as one member.
enum class OpenMode { kFormats, kRaw };

// Only decoders built into the library are enabled: filters that would start an outside program
// are left out, and no format that reads files named inside the archive from the disk.
void enableFilters(archive* a) {
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_lzma(a);
  archive_read_support_filter_lzip(a);
  archive_read_support_filter_compress(a);
  // libarchive treats an rpm as a filter: it strips the package headers, and the payload behind
  // them is detected by further filters and a format.
  archive_read_support_filter_rpm(a);
  archive_read_support_filter_uu(a);
  archive_read_support_filter_zstd(a);
  archive_read_support_filter_lz4(a);
}

// The raw format is not enabled here because it accepts almost any input, and a file that no real
// format recognises would then open successfully.
void enableFormats(archive* a) {
  archive_read_support_format_zip(a);
  archive_read_support_format_7zip(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_cpio(a);
  archive_read_support_format_iso9660(a);
  archive_read_support_format_cab(a);
  archive_read_support_format_lha(a);
  archive_read_support_format_xar(a);
  archive_read_support_format_ar(a);
}

// Returns -1 when fstat fails, which openReader reports as kArchiveFatal.
int64_t sourceSize(const ArchiveSource& source) {
  if (source.data) return static_cast<int64_t>(source.size);
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return -1;
  return st.st_size;
}

// Opens a read handle; null when no format (or, in raw mode, nothing at all) recognised it.
ReadHandle openReader(const ArchiveSource& source, OpenMode mode, SourceReader& reader,
                      Budget& budget, int* failure) {
  *failure = 0;
  reader.source = &source;
  reader.budget = &budget;
  // openArchive may open the same source twice with one reader, so each attempt starts again at
  // the first byte.
  reader.position = 0;
  reader.size = sourceSize(source);
  if (reader.size < 0) {
    *failure = kArchiveFatal;
    return nullptr;
  }
  ReadHandle a(archive_read_new());
  if (!a) {
    *failure = kArchiveNoMemory;
    return nullptr;
  }
  enableFilters(a.get());
  if (mode == OpenMode::kFormats) {
    enableFormats(a.get());
  } else {
    archive_read_support_format_raw(a.get());
  }
  archive_read_set_callback_data(a.get(), &reader);
  archive_read_set_read_callback(a.get(), readCallback);
  archive_read_set_seek_callback(a.get(), seekCallback);
  archive_read_set_skip_callback(a.get(), skipCallback);
  // libarchive detects filters and format during this call. It therefore already reads through the
  // callbacks and can fail because the time ran out, not only because the format is unknown.
  if (archive_read_open1(a.get()) != ARCHIVE_OK) {
    *failure = archive_errno(a.get()) == ENOMEM ? kArchiveNoMemory : kArchiveFatal;
    return nullptr;
  }
  return a;
}

// ARCHIVE_FILTER_RPM is not listed, so openArchive treats an rpm as a container and goes straight
// to the members of its payload.
bool isCompressionFilter(int code) {
  switch (code) {
    case ARCHIVE_FILTER_GZIP:
    case ARCHIVE_FILTER_BZIP2:
    case ARCHIVE_FILTER_XZ:
    case ARCHIVE_FILTER_LZMA:
    case ARCHIVE_FILTER_LZIP:
    case ARCHIVE_FILTER_COMPRESS:
    case ARCHIVE_FILTER_UU:
    case ARCHIVE_FILTER_ZSTD:
    case ARCHIVE_FILTER_LZ4:
      return true;
    default:
      return false;
  }
}

std::wstring filterFormatName(int code) {
  switch (code) {
    case ARCHIVE_FILTER_GZIP: return L"gzip";
    case ARCHIVE_FILTER_BZIP2: return L"bzip2";
    case ARCHIVE_FILTER_XZ: return L"xz";
    case ARCHIVE_FILTER_LZMA: return L"lzma";
    case ARCHIVE_FILTER_LZIP: return L"lzip";
    case ARCHIVE_FILTER_COMPRESS: return L"Z";
    case ARCHIVE_FILTER_UU: return L"uu";
    case ARCHIVE_FILTER_ZSTD: return L"zstd";
    case ARCHIVE_FILTER_LZ4: return L"lz4";
    case ARCHIVE_FILTER_RPM: return L"Rpm";
    default: return L"";
  }
}

// The mask drops the variant bits, so ustar, pax and GNU tar all give "tar". An empty result makes
// openArchive fail.
std::wstring archiveFormatName(int code) {
  switch (code & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP: return L"zip";
    case ARCHIVE_FORMAT_7ZIP: return L"7z";
    case ARCHIVE_FORMAT_TAR: return L"tar";
    case ARCHIVE_FORMAT_CPIO: return L"Cpio";
    case ARCHIVE_FORMAT_ISO9660: return L"Iso";
    case ARCHIVE_FORMAT_CAB: return L"Cab";
    case ARCHIVE_FORMAT_LHA: return L"Lzh";
    case ARCHIVE_FORMAT_XAR: return L"Xar";
    case ARCHIVE_FORMAT_AR: return L"Ar";
    default: break;
  }
  if (code == ARCHIVE_FORMAT_RAR) return L"Rar";
  if (code == ARCHIVE_FORMAT_RAR_V5) return L"Rar5";
  return L"";
}

// The filter nearest the file's bytes (the outermost compression), or ARCHIVE_FILTER_NONE.
int outerFilter(archive* a) {
  // Filters are numbered from the one nearest the decoded data, and the last one counted stands
  // for the reading callbacks. Index count - 2 is therefore the filter applied directly to the
  // file: gzip (count 2, index 0) for x.tar.gz, uu (count 3, index 1) for a uuencoded gzip file. A
  // plain zip has a count of 1.
  const int count = archive_filter_count(a);
  return count >= 2 ? archive_filter_code(a, count - 2) : ARCHIVE_FILTER_NONE;
}

// The order matters. A run ended by its budget gives kArchiveFatal whatever libarchive reports,
// then lack of memory is told apart, and only then does an archive with encrypted entries give
// kArchiveStopped.
int32_t failureCode(archive* a, const Budget& budget) {
  if (budget.timedOut || budget.bytesExceeded) return kArchiveFatal;
  if (a && archive_errno(a) == ENOMEM) return kArchiveNoMemory;
  if (a && archive_read_has_encrypted_entries(a) > 0) return kArchiveStopped;
  return kArchiveFatal;
}

// An opened archive with its first header read, and how the engine sees it.
struct OpenedArchive {
  // Declared before handle and so destroyed after it: libarchive holds a pointer to reader and may
  // use it while the handle is being freed. For the same reason this struct must not be moved or
  // copied once it is open.
  SourceReader reader;
  ReadHandle handle;
  std::wstring name;
  bool singleStream = false;
  // Owned by libarchive and valid only until the next header is read from handle.
  archive_entry* firstEntry = nullptr;
  // The result that came with firstEntry. Loops over the members must start from it, because the
  // first header has been consumed and reading another would lose that member.
  int firstHeader = ARCHIVE_EOF;
};

// Opens the archive the way listing, extraction and deletion all see it: a file whose
// outermost layer is a compression filter is one stream of that name (so x.tar.gz is "gzip",
// holding x.tar); anything else is named by its format. Returns 0 or an exit code.
int32_t openArchive(const ArchiveSource& source, Budget& budget, OpenedArchive& out) {
  int failure = 0;
  out.handle = openReader(source, OpenMode::kFormats, out.reader, budget, &failure);
  if (out.handle) {
    const int outer = outerFilter(out.handle.get());
    if (!isCompressionFilter(outer)) {
      out.firstHeader = archive_read_next_header(out.handle.get(), &out.firstEntry);
      // Only ARCHIVE_FATAL ends the opening. ARCHIVE_EOF is a valid archive without members, and
      // lesser errors are left to the caller's loop.
      if (out.firstHeader == ARCHIVE_FATAL) return failureCode(out.handle.get(), budget);
      // The format is asked for only now because libarchive settles its exact code while reading
      // the first header.
      out.name = outer == ARCHIVE_FILTER_RPM ? filterFormatName(outer)
                                             : archiveFormatName(archive_format(out.handle.get()));
      if (out.name.empty()) return kArchiveFatal;
      return kArchiveOk;
    }
    // The outermost layer is a compression, so the file is opened again from the start in raw
    // mode, which gives the decompressed stream without parsing what is in it.
    out.handle.reset();
  } else if (failure == kArchiveNoMemory || budget.timedOut) {
    // A file without a known format may still be a compressed plain file, so only lack of memory
    // or time gives up before the raw attempt.
    return failure == kArchiveNoMemory ? kArchiveNoMemory : kArchiveFatal;
  }
  out.handle = openReader(source, OpenMode::kRaw, out.reader, budget, &failure);
  if (!out.handle) return failure ? failure : kArchiveFatal;
  const int outer = outerFilter(out.handle.get());
  // The raw format also accepts data that is not compressed at all, so without a compression
  // filter the file is not treated as an archive.
  if (!isCompressionFilter(outer)) return kArchiveFatal;
  out.singleStream = true;
  out.name = filterFormatName(outer);
  out.firstHeader = archive_read_next_header(out.handle.get(), &out.firstEntry);
  // Unlike for a container, ARCHIVE_EOF is a failure here, as a stream has to provide its one
  // member.
  if (out.firstHeader == ARCHIVE_FATAL || out.firstHeader == ARCHIVE_EOF)
    return failureCode(out.handle.get(), budget);
  return kArchiveOk;
}

// Reads a member's data to its end without keeping it, within the budget.
int32_t drainData(archive* a, Budget& budget, uint64_t* total) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    if (budget.expired()) return kArchiveFatal;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return kArchiveOk;
    // The codes below ARCHIVE_WARN are ARCHIVE_FAILED and ARCHIVE_FATAL. A warning does not stop
    // the loop.
    if (r < ARCHIVE_WARN) return failureCode(a, budget);
    if (!budget.take(size)) return kArchiveFatal;
    *total += size;
  }
}

// The decompressed file's name for a single-stream archive.
std::string singleStreamOutputName(const std::string& archiveBase) {
  static const struct {
    const char* suffix;
    const char* replacement;
  } kSuffixes[] = {
      {".tgz", ".tar"}, {".taz", ".tar"}, {".tbz2", ".tar"}, {".tbz", ".tar"}, {".tb2", ".tar"},
      {".txz", ".tar"}, {".tlz", ".tar"}, {".gz", ""},      {".bz2", ""},     {".xz", ""},
      {".lzma", ""},    {".lz", ""},      {".zst", ""},     {".lz4", ""},     {".z", ""},
      {".uu", ""},
  };
  std::string name = archiveBase;
  // x.tar.gz and x.tgz both become x.tar, and x.foo, which matches nothing, becomes x.foo~. The
  // strict comparison keeps a file called just ".gz" from getting an empty name; it becomes
  // ".gz~".
  for (const auto& s : kSuffixes) {
    if (name.size() > std::strlen(s.suffix) && endsWith(name, s.suffix, true)) {
      name = name.substr(0, name.size() - std::strlen(s.suffix)) + s.replacement;
      return name;
    }
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return "data";
  return name + "~";
}

// Splits a member path into components that stay beneath the folder; false for "..",
// absolute paths, empty names and paths too deep to walk.
bool safeComponents(const std::string& path, std::vector<std::string>& parts) {
  // "a/./b//c" gives a, b and c. "a/../b" is refused although it would stay inside, and "./" is
  // refused because no component is left.
  parts.clear();
  if (path.empty() || path[0] == '/') return false;
  for (const std::string& piece : splitString(path, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return false;
    parts.push_back(piece);
  }
  return !parts.empty() && parts.size() <= static_cast<size_t>(kMaxPathDepth);
}

// Opens (making it when missing) the directory chain beneath base, refusing any link on the way.
UniqueFd openDirectoryChain(int base, const std::vector<std::string>& parts, size_t count) {
  // Walks on a duplicate, so that base stays open when current is replaced. A count of 0 returns
  // that duplicate, which is the case of a file at the top level.
  UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && current.get() >= 0; ++i) {
    const char* name = parts[i].c_str();
    // EEXIST says only that the name is taken. The openat below then fails if it is a link or not
    // a directory, and the loop ends with an invalid descriptor.
    if (::mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST) return UniqueFd();
    UniqueFd next(
        ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  // With O_EXCL, a name that reappears after the unlink makes the call fail, so data is not
  // written into something that already exists.
  return UniqueFd(::openat(directory, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool writeAll(int fd, const void* data, size_t size, int64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  // pwrite may take only part of the data, so the loop goes on behind it. A result of 0 counts as
  // failure, as the loop might otherwise not end.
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
// counts against the byte budget before anything is written.
int32_t writeMemberData(archive* a, int fd, Budget& budget, int64_t declaredSize) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int64_t end = 0;
  for (;;) {
    if (budget.expired()) return kArchiveFatal;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return failureCode(a, budget);
    // A member's block offset comes from the archive: one whose end would not fit is refused.
    if (offset < 0 || size > static_cast<uint64_t>(INT64_MAX - offset)) return kArchiveFatal;
    const int64_t blockEnd = offset + static_cast<int64_t>(size);
    // Only growth beyond the furthest end so far is charged. A block of 4096 bytes at offset 0
    // costs 4096, and another at offset 1048576 then costs 1048576, hole included. Blocks that
    // rewrite earlier parts cost nothing.
    if (blockEnd > end) {
      if (!budget.take(static_cast<uint64_t>(blockEnd - end))) return kArchiveFatal;
      end = blockEnd;
    }
    // Holes are not written: a pwrite beyond the end of the file leaves a gap that reads as zeros.
    if (size > 0 && !writeAll(fd, block, size, offset)) return kArchiveFatal;
  }
  // A sparse member can end in a hole that no block covers. The file is then extended to the
  // declared size, which is charged like data.
  if (declaredSize > end) {
    if (!budget.take(static_cast<uint64_t>(declaredSize - end))) return kArchiveFatal;
    if (::ftruncate(fd, declaredSize) != 0) return kArchiveFatal;
  }
  return kArchiveOk;
}

// Falls back to the raw bytes when the name has no UTF-8 form. An entry without any name gives an
// empty string, which safeComponents refuses.
std::string memberPath(archive_entry* entry) {
  const char* utf8 = archive_entry_pathname_utf8(entry);
  if (utf8) return utf8;
  const char* raw = archive_entry_pathname(entry);
  return raw ? raw : "";
}

// Extracts one member; a refusal counts but is no error.
int32_t extractMember(archive* a, archive_entry* entry, int folderFd, Budget& budget,
                      ArchiveOutcome& outcome) {
  // Returns before a file is created, so an encrypted member leaves no empty file behind.
  if (archive_entry_is_encrypted(entry)) return kArchiveStopped;
  const mode_t type = archive_entry_filetype(entry);
  std::vector<std::string> parts;
  // A hard link can carry the type of an ordinary file, so the link target has to be tested as
  // well as the type.
  const bool isLink = archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK;
  if (isLink || (type != AE_IFREG && type != AE_IFDIR) || !safeComponents(memberPath(entry), parts)) {
    ++outcome.refusedMembers;
    return kArchiveOk;
  }
  if (type == AE_IFDIR) {
    if (openDirectoryChain(folderFd, parts, parts.size()).get() < 0) ++outcome.refusedMembers;
    return kArchiveOk;
  }
  // Parents are made on demand because an archive need not list a directory before the files in
  // it.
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
  // With 0 for an unknown size, writeMemberData goes by the data blocks alone.
  const int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  const int32_t code = writeMemberData(a, file.get(), budget, declared);
  if (code != kArchiveOk) {
    // An incomplete member is not left behind to be scanned as if it were whole.
    file.reset();
    ::unlinkat(directory.get(), parts.back().c_str(), 0);
  }
  return code;
}

// The raw format together with a filter stands for a single compressed file. The containers are
// written without a filter.
struct WriteType {
  int format = 0;
  int filter = ARCHIVE_FILTER_NONE;
};

// Leaves type unchanged when the name is unknown.
bool lookUpWriteType(const std::string& name, WriteType& type) {
  const std::string t = toLower(name);
  if (t == "gzip" || t == "gz") type = {ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_GZIP};
  else if (t == "bzip2" || t == "bz2") type = {ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_BZIP2};
  else if (t == "xz") type = {ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_XZ};
  else if (t == "zip") type = {ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE};
  else if (t == "7z") type = {ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE};
  else if (t == "tar") type = {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_NONE};
  else if (t == "cpio") type = {ARCHIVE_FORMAT_CPIO_POSIX, ARCHIVE_FILTER_NONE};
  else if (t == "xar") type = {ARCHIVE_FORMAT_XAR, ARCHIVE_FILTER_NONE};
  else return false;
  return true;
}

// The write type that rewrites an archive of the given read format in place.
bool rewriteTypeFor(int readFormat, WriteType& type) {
  switch (readFormat & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP: type = {ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE}; return true;
    case ARCHIVE_FORMAT_7ZIP: type = {ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE}; return true;
    case ARCHIVE_FORMAT_XAR: type = {ARCHIVE_FORMAT_XAR, ARCHIVE_FILTER_NONE}; return true;
    case ARCHIVE_FORMAT_TAR:
      // A tar variant found in the archive is kept. Only the bare base code, which names no
      // variant, is replaced by restricted pax; cpio is handled the same way below.
      type = {readFormat == ARCHIVE_FORMAT_TAR ? ARCHIVE_FORMAT_TAR_PAX_RESTRICTED : readFormat,
              ARCHIVE_FILTER_NONE};
      return true;
    case ARCHIVE_FORMAT_CPIO:
      type = {readFormat == ARCHIVE_FORMAT_CPIO ? ARCHIVE_FORMAT_CPIO_POSIX : readFormat,
              ARCHIVE_FILTER_NONE};
      return true;
    // Rar, cab, iso, lha and ar archives end up here: they can be read but not updated.
    default:
      return false;
  }
}

// Makes the spellings of one member compare equal: "./a/b/", "/a/b" and "a/b" all give "a/b".
std::string normalizedMember(std::string path) {
  while (startsWith(path, "./")) path.erase(0, 2);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Removing a folder takes its contents along: "docs" matches "docs/a.txt" but not "docs2", because
// of the added slash. A target that is empty once normalized, such as "/", matches nothing.
bool isRemoved(const std::string& member, const std::set<std::string>& removed) {
  const std::string name = normalizedMember(member);
  for (const std::string& r : removed) {
    const std::string target = normalizedMember(r);
    if (target.empty()) continue;
    if (name == target || startsWith(name, target + "/")) return true;
  }
  return false;
}

// The writer's counterpart of failureCode, with the budget likewise judged before libarchive's own
// error.
int32_t writeFailure(archive* w, const Budget& budget) {
  if (budget.timedOut || budget.bytesExceeded) return kArchiveFatal;
  return archive_errno(w) == ENOMEM ? kArchiveNoMemory : kArchiveFatal;
}

// Copies the current member's data into the writer.
int32_t copyMemberData(archive* r, archive* w, Budget& budget) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  std::vector<uint8_t> zeros;
  int64_t end = 0;
  for (;;) {
    if (budget.expired()) return kArchiveFatal;
    const int rc = archive_read_data_block(r, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return kArchiveOk;
    if (rc < ARCHIVE_WARN) return failureCode(r, budget);
    // The writer can only append, so a block that starts before end is refused, whereas
    // writeMemberData can place blocks in any order.
    if (offset < end || size > static_cast<uint64_t>(INT64_MAX - offset)) return kArchiveFatal;
    // Charges the hole together with the block. With end at 100, a block of 50 at offset 300 costs
    // 250, and 200 zeros go out before it.
    if (!budget.take(static_cast<uint64_t>(offset - end) + size)) return kArchiveFatal;
    // Holes are written out as zeros: not every writer keeps sparse maps.
    while (end < offset) {
      // Written in pieces of at most kReadBlock, so a huge hole does not need a buffer of its
      // size.
      const size_t n = static_cast<size_t>(std::min<int64_t>(offset - end, kReadBlock));
      zeros.assign(n, 0);
      if (archive_write_data(w, zeros.data(), n) < 0) return writeFailure(w, budget);
      end += static_cast<int64_t>(n);
    }
    if (size > 0 && archive_write_data(w, block, size) < 0) return writeFailure(w, budget);
    end += static_cast<int64_t>(size);
  }
}

// Adds one file or directory tree from the disk; links and special files are skipped (and
// reported as unreadable), never followed.
int32_t addDiskPath(archive* w, const std::string& diskPath, const std::string& entryName,
                    Budget& budget, bool& unreadable, int depth) {
  if (budget.expired()) return kArchiveFatal;
  struct stat st {};
  // depth is 0 for the path the caller named. A path that has vanished or lies too deep is noted
  // in unreadable and skipped, and the rest is still added.
  if (::lstat(diskPath.c_str(), &st) != 0 || depth > kMaxPathDepth) {
    unreadable = true;
    return kArchiveOk;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    unreadable = true;
    return kArchiveOk;
  }
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                  archive_entry_free);
  if (!entry) return kArchiveNoMemory;
  archive_entry_copy_pathname(entry.get(), entryName.c_str());
  archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
  if (S_ISDIR(st.st_mode)) {
    archive_entry_set_filetype(entry.get(), AE_IFDIR);
    // Permissions are fixed values and not the ones on the disk, here and for files below.
    archive_entry_set_perm(entry.get(), 0755);
    if (archive_write_header(w, entry.get()) < ARCHIVE_WARN) return writeFailure(w, budget);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(diskPath.c_str()), ::closedir);
    if (!dir) {
      unreadable = true;
      return kArchiveOk;
    }
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir.get())) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
        names.emplace_back(d->d_name);
    }
    // Sorting makes the order of the members independent of the order in which readdir returns
    // them.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const int32_t code =
          addDiskPath(w, diskPath + "/" + n, entryName + "/" + n, budget, unreadable, depth + 1);
      if (code != kArchiveOk) return code;
    }
    return kArchiveOk;
  }
  // The path may have changed since the lstat, so O_NOFOLLOW refuses a link in its last component
  // once more.
  UniqueFd fd(::open(diskPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    unreadable = true;
    return kArchiveOk;
  }
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  // The header is written before the data, so the size has to be declared here, from the earlier
  // lstat.
  archive_entry_set_size(entry.get(), st.st_size);
  if (archive_write_header(w, entry.get()) < ARCHIVE_WARN) return writeFailure(w, budget);
  std::vector<uint8_t> buffer(kReadBlock);
  for (;;) {
    if (budget.expired()) return kArchiveFatal;
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The member's header is already written, so the file can no longer be skipped as unreadable;
    // the whole rewrite fails.
    if (n < 0) return kArchiveFatal;
    if (n == 0) break;
    if (!budget.take(static_cast<uint64_t>(n))) return kArchiveFatal;
    if (archive_write_data(w, buffer.data(), static_cast<size_t>(n)) < 0)
      return writeFailure(w, budget);
  }
  return kArchiveOk;
}

// The name a file added from the disk gets inside the archive.
std::string entryNameFor(const std::string& diskPath) {
  // An absolute path is cut to its last component and a relative one keeps its folders:
  // "/a/b/c.txt" becomes "c.txt" and "./b/c.txt" becomes "b/c.txt". One that safeComponents
  // refuses, such as "../c.txt", is cut to "c.txt".
  std::string trimmed = diskPath;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (!trimmed.empty() && trimmed[0] == '/') return baseName(trimmed);
  std::vector<std::string> parts;
  if (!safeComponents(trimmed, parts)) return baseName(trimmed);
  std::string name;
  for (const std::string& p : parts) name += (name.empty() ? "" : "/") + p;
  return name;
}

// The extraction of ArchiveEngine::extract within its budget.
int32_t extractWithin(const ArchiveSource& source, int folderFd, Budget& budget,
                      ArchiveOutcome& outcome) {
  OpenedArchive opened;
  const int32_t opening = openArchive(source, budget, opened);
  if (opening != kArchiveOk) return opening;
  // Tested before any file is created, so an unaccepted type leaves the folder as it was.
  if (!isAcceptedArchiveType(opened.name)) return kArchiveFatal;
  archive* a = opened.handle.get();
  if (opened.singleStream) {
    const std::string name = singleStreamOutputName(source.baseName);
    UniqueFd file = createMemberFile(folderFd, name);
    if (file.get() < 0) return kArchiveFatal;
    // A raw stream does not announce its size, so 0 is passed and the blocks alone set the length.
    const int32_t code = writeMemberData(a, file.get(), budget, 0);
    if (code != kArchiveOk) {
      file.reset();
      ::unlinkat(folderFd, name.c_str(), 0);
    }
    return code;
  }
  int r = opened.firstHeader;
  archive_entry* entry = opened.firstEntry;
  int32_t worst = kArchiveOk;
  while (r != ARCHIVE_EOF) {
    // Reaching a limit while members remain is a failure, not a quiet end, so a partial extraction
    // is not reported as complete.
    if (r < ARCHIVE_WARN || budget.expired() || budget.entriesLeft-- == 0) {
      const int32_t code = failureCode(a, budget);
      // An encrypted member met earlier takes precedence: kArchiveStopped is kept even when the
      // run then breaks off at a damaged header or a limit.
      return worst == kArchiveStopped ? worst : code;
    }
    const int32_t code = extractMember(a, entry, folderFd, budget, outcome);
    // Going on cannot help once memory or the budget has run out. The code is forced to
    // kArchiveFatal in case the member itself ended well.
    if (code == kArchiveNoMemory || budget.timedOut || budget.bytesExceeded)
      return code == kArchiveOk ? kArchiveFatal : code;
    // One encrypted or damaged member does not hide the others: they are still extracted and
    // scanned, and the code tells the caller that something is missing.
    if (code != kArchiveOk && worst != kArchiveStopped) worst = code;
    r = archive_read_next_header(a, &entry);
  }
  return worst;
}

}  // namespace

namespace ArchiveEngine {

ArchiveOutcome list(const ArchiveSource& source, const ArchiveLimits& limits) {
  ArchiveOutcome outcome;
  try {
    Budget budget(limits);
    OpenedArchive opened;
    outcome.code = openArchive(source, budget, opened);
    if (outcome.code != kArchiveOk) return outcome;
    archive* a = opened.handle.get();
    uint64_t unpacked = 0;
    if (opened.singleStream) {
      // A stream has no header that gives its size, so its data is decoded and counted against the
      // budget. For a container, the declared sizes are added up without extracting the members.
      outcome.code = drainData(a, budget, &unpacked);
      if (outcome.code != kArchiveOk) return outcome;
    } else {
      int r = opened.firstHeader;
      archive_entry* entry = opened.firstEntry;
      while (r != ARCHIVE_EOF) {
        if (r < ARCHIVE_WARN || budget.expired() || budget.entriesLeft-- == 0) {
          outcome.code = failureCode(a, budget);
          return outcome;
        }
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
          unpacked += static_cast<uint64_t>(archive_entry_size(entry));
        r = archive_read_next_header(a, &entry);
      }
    }
    outcome.listing.formatName = opened.name;
    outcome.listing.unpackedSize = unpacked;
    // The index -1 asks for the bytes taken from the source itself. The figure is complete only
    // after the last block or header has been read, so this must stay behind both branches.
    const la_int64_t packed = archive_filter_bytes(a, -1);
    outcome.listing.packedSize = packed > 0 ? static_cast<uint64_t>(packed) : 0;
    outcome.code = kArchiveOk;
  } catch (const std::bad_alloc&) {
    // An exception leaving the worker thread would end the process, so it is turned into a code
    // here, as in extract and rewrite.
    outcome.code = kArchiveNoMemory;
  }
  return outcome;
}

ArchiveOutcome extract(const ArchiveSource& source, int folderFd, const ArchiveLimits& limits) {
  ArchiveOutcome outcome;
  // Built outside the try block because bytesLeft is needed below even after a failed allocation.
  Budget budget(limits);
  try {
    outcome.code = extractWithin(source, folderFd, budget, outcome);
  } catch (const std::bad_alloc&) {
    outcome.code = kArchiveNoMemory;
  }
  // This is what was charged, including holes and members removed again after a failure, so it can
  // exceed what remains on the disk.
  outcome.writtenBytes = limits.maxExtractedBytes - budget.bytesLeft;
  return outcome;
}

// Writes a whole new archive to outFd: the members of existing that are not dropped, then
// addPaths. With a null existing it starts from addPaths alone. The output is usable only if the
// code is kArchiveOk or kArchiveWarning, since other exits can leave it half written.
ArchiveOutcome rewrite(const ArchiveSource* existing, int outFd, const std::string& writeType,
                       const std::set<std::string>& removeMembers,
                       const std::vector<std::string>& addPaths, const ArchiveLimits& limits) {
  ArchiveOutcome outcome;
  try {
    Budget budget(limits);
    OpenedArchive opened;
    WriteType type;
    if (existing) {
      outcome.code = openArchive(*existing, budget, opened);
      if (outcome.code != kArchiveOk) return outcome;
      WriteType sourceType;
      if (opened.singleStream || !rewriteTypeFor(archive_format(opened.handle.get()), sourceType)) {
        outcome.code = kArchiveFatal;  // this format cannot be updated
        return outcome;
      }
      type = sourceType;
      // A type that is asked for must belong to the archive's own family, as a rewrite does not
      // convert. "tar" fits a GNU tar archive, and the variant found there is still the one
      // written.
      WriteType asked;
      if (!writeType.empty() &&
          (!lookUpWriteType(writeType, asked) || (asked.format & ARCHIVE_FORMAT_BASE_MASK) !=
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
    for (const std::string& p : addPaths) dropped.insert(entryNameFor(p));

    WriteHandle w(archive_write_new());
    if (!w) {
      outcome.code = kArchiveNoMemory;
      return outcome;
    }
    // These settings have to come before the open, after which libarchive no longer accepts them.
    // A last block size of 1 turns off the padding at the end of the file.
    if (archive_write_set_format(w.get(), type.format) != ARCHIVE_OK ||
        (type.filter != ARCHIVE_FILTER_NONE &&
         archive_write_add_filter(w.get(), type.filter) != ARCHIVE_OK) ||
        archive_write_set_bytes_in_last_block(w.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(w.get(), outFd) != ARCHIVE_OK) {
      outcome.code = writeFailure(w.get(), budget);
      return outcome;
    }

    if (existing) {
      archive* r = opened.handle.get();
      int rc = opened.firstHeader;
      archive_entry* entry = opened.firstEntry;
      while (rc != ARCHIVE_EOF) {
        if (rc < ARCHIVE_WARN || budget.expired() || budget.entriesLeft-- == 0) {
          outcome.code = failureCode(r, budget);
          return outcome;
        }
        if (isRemoved(memberPath(entry), dropped)) {
          // A member dropped only because an added file replaces it does not count here. That way
          // a delete whose names match nothing leaves changed unset, and runRewrite keeps the old
          // archive.
          outcome.changed = outcome.changed || isRemoved(memberPath(entry), removeMembers);
        } else {
          // An encrypted member cannot be decoded for copying, so the rewrite stops. One that is
          // being dropped does not get this far and can be deleted.
          if (archive_entry_is_encrypted(entry)) {
            outcome.code = kArchiveStopped;
            return outcome;
          }
          if (archive_write_header(w.get(), entry) < ARCHIVE_WARN) {
            outcome.code = writeFailure(w.get(), budget);
            return outcome;
          }
          if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            const int32_t code = copyMemberData(r, w.get(), budget);
            if (code != kArchiveOk) {
              outcome.code = code;
              return outcome;
            }
          }
        }
        rc = archive_read_next_header(r, &entry);
      }
    }

    // addDiskPath sets this for a path it had to skip. The remaining paths are still added, and
    // the final code becomes kArchiveWarning.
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
    // Closing writes what comes last, such as a zip's directory, so the archive is complete only
    // if this succeeds.
    if (archive_write_close(w.get()) != ARCHIVE_OK) {
      outcome.code = writeFailure(w.get(), budget);
      return outcome;
    }
    outcome.code = unreadable ? kArchiveWarning : kArchiveOk;
  } catch (const std::bad_alloc&) {
    outcome.code = kArchiveNoMemory;
  }
  return outcome;
}

std::string writeTypeForName(const std::string& archivePath) {
  static const struct {
    const char* suffix;
    const char* type;
  } kTypes[] = {{".zip", "zip"}, {".7z", "7z"},       {".tar", "tar"},    {".gz", "gzip"},
                {".tgz", "gzip"}, {".bz2", "bzip2"},  {".tbz2", "bzip2"}, {".tbz", "bzip2"},
                {".xz", "xz"},   {".txz", "xz"},      {".cpio", "cpio"},  {".xar", "xar"}};
  // The last suffix decides, so x.tar.gz gives "gzip". A name without a listed suffix gets "7z".
  for (const auto& t : kTypes) {
    if (endsWith(archivePath, t.suffix, true)) return t.type;
  }
  return "7z";
}

bool isWritableType(const std::string& writeType) {
  WriteType type;
  // Uses the same lookup as rewrite, so a name accepted here is also known there.
  return lookUpWriteType(writeType, type);
}

}  // namespace ArchiveEngine
