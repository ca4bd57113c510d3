// Opening and listing: how the engine sees an archive, and reading it within the budget of one
// operation.
#include "scanner/archives/ArchiveToolEngine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "scanner/archives/ArchiveEngineParts.h"
#include "scanner/archives/ArchiveToolRequest.h"

namespace {

std::string shownMember(const std::string& member) { return cutLogText(member, 1024); }

std::string because(const std::string& why) { return why.empty() ? std::string() : ": " + why; }

}  // namespace

// The name passes through shownMember and an empty why leaves no trailing colon: member "a.txt"
// with why "bad data" gives "member a.txt could not be decoded: bad data".
std::string memberNotDecoded(const std::string& member, const std::string& why) {
  return "member " + shownMember(member) + " could not be decoded" + because(why);
}

// Both arguments may be empty, and each then drops its own part of the sentence, so the shortest
// result is "the archive could not be read to its end".
std::string archiveNotReadToItsEnd(const std::string& lastMember, const std::string& why) {
  return "the archive could not be read to its end" +
         (lastMember.empty() ? std::string() : ", past member " + shownMember(lastMember)) + because(why);
}

namespace archive_engine {

// A buffer wins over the descriptor whenever data is set. A failed fstat gives -1, which
// openReader turns into a fatal failure because its remaining size then comes out negative.
int64_t sourceSize(const ArchiveSource& source) {
  if (source.data) return static_cast<int64_t>(source.size);
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return -1;
  return st.st_size;
}

namespace {

// The library calls these three plain functions with the pointer given to
// archive_read_set_callback_data. All three reach the same SourceReader, so reads, seeks and skips
// move one shared position.
la_ssize_t readCallback(archive* a, void* data, const void** out) {
  return static_cast<SourceReader*>(data)->read(a, out);
}
la_int64_t seekCallback(archive*, void* data, la_int64_t offset, int whence) {
  return static_cast<SourceReader*>(data)->seek(offset, whence);
}
la_int64_t skipCallback(archive*, void* data, la_int64_t request) {
  return static_cast<SourceReader*>(data)->skip(request);
}

// kFormats parses the members of a known container; kRaw only undoes the compression and hands the
// result over as a single member.
enum class OpenMode { kFormats, kRaw };

// Only decoders built into the library are enabled: filters that would start an outside program
// are left out, and no format that reads files named inside the archive from the disk.
void enableFilters(archive* a) {
  libArchive().archive_read_support_filter_gzip(a);
  libArchive().archive_read_support_filter_bzip2(a);
  libArchive().archive_read_support_filter_xz(a);
  libArchive().archive_read_support_filter_lzma(a);
  libArchive().archive_read_support_filter_lzip(a);
  libArchive().archive_read_support_filter_compress(a);
  // Rpm counts as a filter in libarchive: it strips the package's own headers so that the archive
  // behind them can be read. openArchiveAt therefore looks for it among the filters, not the
  // formats.
  libArchive().archive_read_support_filter_rpm(a);
  libArchive().archive_read_support_filter_uu(a);
  libArchive().archive_read_support_filter_zstd(a);
  libArchive().archive_read_support_filter_lz4(a);
}

// The raw format must stay out of this set. It accepts nearly anything, so an unknown file would
// open here as a container instead of failing and being tried in raw mode.
void enableFormats(archive* a) {
  libArchive().archive_read_support_format_zip(a);
  libArchive().archive_read_support_format_7zip(a);
  libArchive().archive_read_support_format_rar(a);
  libArchive().archive_read_support_format_rar5(a);
  libArchive().archive_read_support_format_tar(a);
  libArchive().archive_read_support_format_cpio(a);
  libArchive().archive_read_support_format_iso9660(a);
  libArchive().archive_read_support_format_cab(a);
  libArchive().archive_read_support_format_lha(a);
  libArchive().archive_read_support_format_xar(a);
  libArchive().archive_read_support_format_ar(a);
}

// Opens a read handle on the bytes from start on; null when no format (or, in raw mode, nothing
// at all) recognised them.
ReadHandle openReader(const ArchiveSource& source, int64_t start, OpenMode mode, SourceReader& reader, Budget& budget,
                      int* failure) {
  *failure = 0;
  // The reader sees only the bytes from start to the end, counted from 0: for a source of 1000
  // bytes and a start of 200, its size is 800.
  reader.source = &source;
  reader.budget = &budget;
  reader.start = start;
  reader.position = 0;
  reader.size = sourceSize(source) - start;
  // Reached when the source's size could not be determined, or when start lies past the end.
  if (reader.size < 0) {
    *failure = kArchiveFatal;
    return nullptr;
  }
  ReadHandle a(libArchive().archive_read_new());
  if (!a) {
    *failure = kArchiveNoMemory;
    return nullptr;
  }
  enableFilters(a.get());
  if (mode == OpenMode::kFormats) {
    enableFormats(a.get());
  } else {
    libArchive().archive_read_support_format_raw(a.get());
  }
  // The handle keeps this pointer for its whole life, so the reader must outlive the handle and
  // must not be moved or reused while the handle is open.
  libArchive().archive_read_set_callback_data(a.get(), &reader);
  libArchive().archive_read_set_read_callback(a.get(), readCallback);
  libArchive().archive_read_set_seek_callback(a.get(), seekCallback);
  libArchive().archive_read_set_skip_callback(a.get(), skipCallback);
  // The open itself calls the read callback, since filters and formats are chosen by looking at
  // the first bytes. It can therefore already fail on the budget, on memory or on unknown content.
  if (libArchive().archive_read_open1(a.get()) != ARCHIVE_OK) {
    *failure = libArchive().archive_errno(a.get()) == ENOMEM ? kArchiveNoMemory : kArchiveFatal;
    return nullptr;
  }
  return a;
}

// Rpm is absent on purpose of the caller's logic: a file whose outer filter is one of these is
// treated as a single stream, while an Rpm is listed by the members inside it.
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

// These names end up as the listing's formatName, and "gzip", "bzip2" and "xz" are compared as
// text by extraction (see ArchiveTool.h), so spelling and case matter. An unknown code gives an
// empty name.
std::wstring filterFormatName(int code) {
  switch (code) {
    case ARCHIVE_FILTER_GZIP:
      return L"gzip";
    case ARCHIVE_FILTER_BZIP2:
      return L"bzip2";
    case ARCHIVE_FILTER_XZ:
      return L"xz";
    case ARCHIVE_FILTER_LZMA:
      return L"lzma";
    case ARCHIVE_FILTER_LZIP:
      return L"lzip";
    case ARCHIVE_FILTER_COMPRESS:
      return L"Z";
    case ARCHIVE_FILTER_UU:
      return L"uu";
    case ARCHIVE_FILTER_ZSTD:
      return L"zstd";
    case ARCHIVE_FILTER_LZ4:
      return L"lz4";
    case ARCHIVE_FILTER_RPM:
      return L"Rpm";
    default:
      return L"";
  }
}

// The mask drops the variant bits, so ARCHIVE_FORMAT_TAR_USTAR (0x30001) becomes
// ARCHIVE_FORMAT_TAR (0x30000) and still gives "tar". An empty result makes openArchiveAt refuse
// the archive.
std::wstring archiveFormatName(int code) {
  switch (code & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
      return L"zip";
    case ARCHIVE_FORMAT_7ZIP:
      return L"7z";
    case ARCHIVE_FORMAT_TAR:
      return L"tar";
    case ARCHIVE_FORMAT_CPIO:
      return L"Cpio";
    case ARCHIVE_FORMAT_ISO9660:
      return L"Iso";
    case ARCHIVE_FORMAT_CAB:
      return L"Cab";
    case ARCHIVE_FORMAT_LHA:
      return L"Lzh";
    case ARCHIVE_FORMAT_XAR:
      return L"Xar";
    case ARCHIVE_FORMAT_AR:
      return L"Ar";
    default:
      break;
  }
  if (code == ARCHIVE_FORMAT_RAR) return L"Rar";
  if (code == ARCHIVE_FORMAT_RAR_V5) return L"Rar5";
  return L"";
}

// The filter nearest the file's bytes (the outermost compression), or ARCHIVE_FILTER_NONE.
int outerFilter(archive* a) {
  // The library counts the source itself as a last filter with no compression, hence the minus 2.
  // A plain zip has count 1 and gives none; a tar.gz has count 2 and gives index 0, gzip; an Rpm
  // holding a gzip stream has count 3 and gives index 1, the Rpm filter.
  const int count = libArchive().archive_filter_count(a);
  return count >= 2 ? libArchive().archive_filter_code(a, count - 2) : ARCHIVE_FILTER_NONE;
}

}  // namespace

// The order decides the answer. A spent budget comes first, because an interrupted read says
// nothing about passwords, then memory, then encryption. The library's answer is negative when it
// can't tell, so only a value above 0 counts. The handle may be null.
int32_t failureCode(archive* a, const Budget& budget, bool encryptedMet) {
  if (budget.timedOut || budget.bytesExceeded) return kArchiveFatal;
  if (a && libArchive().archive_errno(a) == ENOMEM) return kArchiveNoMemory;
  if (encryptedMet || (a && libArchive().archive_read_has_encrypted_entries(a) > 0)) return kArchiveStopped;
  return kArchiveFatal;
}

// The index is the member's position in the archive, counted from 0, so callers must count each
// header they read. For archives other than Rar5 the rar5 part stays as default-constructed and
// the library's flag decides.
bool OpenedArchive::memberEncrypted(archive_entry* entry, uint64_t index) const {
  return libArchive().archive_entry_is_encrypted(entry) || rar5.memberEncrypted(index);
}

namespace {

// openArchive on the bytes from start on.
int32_t openArchiveAt(const ArchiveSource& source, int64_t start, Budget& budget, OpenedArchive& out) {
  // Everything from an earlier attempt is cleared first, since openArchive calls this repeatedly
  // with the same object. The handle goes first because its callbacks point into out.reader, which
  // is about to be refilled.
  out.handle.reset();
  out.name.clear();
  out.singleStream = false;
  out.firstEntry = nullptr;
  out.firstHeader = ARCHIVE_EOF;
  int failure = 0;
  out.rar5 = Rar5Encryption();
  out.namesEncrypted = false;
  out.handle = openReader(source, start, OpenMode::kFormats, out.reader, budget, &failure);
  if (out.handle) {
    const int outer = outerFilter(out.handle.get());
    if (!isCompressionFilter(outer)) {
      // The header is read before the format is asked for, because the library sets the format
      // code while reading a header. The entry is kept in firstEntry, as it can't be read a second
      // time. An end of archive here is an empty archive and still succeeds.
      out.firstHeader = libArchive().archive_read_next_header(out.handle.get(), &out.firstEntry);
      const bool rar5 = libArchive().archive_format(out.handle.get()) == ARCHIVE_FORMAT_RAR_V5;
      if (rar5) out.rar5 = readRar5Encryption(source, rar5Start(source, start, budget), budget);
      if (out.firstHeader == ARCHIVE_FATAL) {
        // Not one name could be read: when that takes a password, the names are encrypted.
        const int32_t code = failureCode(out.handle.get(), budget, out.rar5.namesEncrypted);
        out.namesEncrypted = code == kArchiveStopped;
        return code;
      }
      out.name = outer == ARCHIVE_FILTER_RPM ? filterFormatName(outer)
                                             : archiveFormatName(libArchive().archive_format(out.handle.get()));
      if (out.name.empty()) return kArchiveFatal;
      return kArchiveOk;
    }
    // A container was recognised inside a compressed stream, such as the tar in a tar.gz. It is
    // dropped and the file is opened again in raw mode, so that only the outer compression is
    // undone.
    out.handle.reset();
  } else if (failure == kArchiveNoMemory || budget.timedOut) {
    return failure == kArchiveNoMemory ? kArchiveNoMemory : kArchiveFatal;
  }
  out.handle = openReader(source, start, OpenMode::kRaw, out.reader, budget, &failure);
  if (!out.handle) return failure ? failure : kArchiveFatal;
  const int outer = outerFilter(out.handle.get());
  // Raw mode takes nearly any bytes, so without this test an ordinary uncompressed file would pass
  // as a single-stream archive.
  if (!isCompressionFilter(outer)) return kArchiveFatal;
  out.singleStream = true;
  out.name = filterFormatName(outer);
  out.firstHeader = libArchive().archive_read_next_header(out.handle.get(), &out.firstEntry);
  if (out.firstHeader == ARCHIVE_FATAL || out.firstHeader == ARCHIVE_EOF) return failureCode(out.handle.get(), budget);
  return kArchiveOk;
}

bool isRarName(const std::wstring& name) { return name == L"Rar" || name == L"Rar5"; }

// A program may hold the signature bytes among its own, so a few places are kept.
constexpr size_t kMaxRarStarts = 16;
constexpr char kRarSignature[] = "Rar!\x1a\x07";
// sizeof counts the terminating zero of the literal, which is not part of the signature: 7 - 1 = 6
// bytes.
constexpr size_t kRarSignatureSize = sizeof kRarSignature - 1;

}  // namespace

// Returns offsets in ascending order. The search begins at 1 because openArchive has already tried
// offset 0, and it ends early, with what it found so far, on a read error or a spent budget.
std::vector<int64_t> rarStarts(const ArchiveSource& source, Budget& budget) {
  std::vector<int64_t> starts;
  const int64_t size = sourceSize(source);
  std::vector<uint8_t> block(source.data ? 0 : kReadBlock);
  // Blocks overlap by one byte less than the signature, so one that spans two is found once.
  for (int64_t at = 1; at < size && starts.size() < kMaxRarStarts && !budget.expired();) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - at, kReadBlock));
    const uint8_t* bytes = source.data ? source.data + at : block.data();
    size_t got = want;
    if (!source.data) {
      const ssize_t n = ::pread(source.fd, block.data(), want, at);
      // An interrupted read leaves the offset unchanged, so the same block is read again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got = static_cast<size_t>(n);
    }
    // After a match the search resumes one byte further on, which is why found moves on in the
    // loop header rather than after the search.
    for (const uint8_t* found = bytes; starts.size() < kMaxRarStarts; ++found) {
      const size_t left = got - static_cast<size_t>(found - bytes);
      found = static_cast<const uint8_t*>(::memmem(found, left, kRarSignature, kRarSignatureSize));
      if (!found) break;
      starts.push_back(at + (found - bytes));
    }
    if (got < kReadBlock) break;
    // Stepping back 5 bytes keeps a split signature whole in the next block, while a complete one
    // of 6 bytes can't fit in the overlap and be reported twice.
    at += static_cast<int64_t>(got - (kRarSignatureSize - 1));
  }
  return starts;
}

// Without rarInside the attempt from offset 0 is final. With it, another format found at the
// start, such as a zip, does not count, and the signature offsets are tried in turn, each attempt
// overwriting out.
int32_t openArchive(const ArchiveSource& source, Budget& budget, OpenedArchive& out) {
  if (!loadLibArchive()) return kArchiveFatal;
  const int32_t whole = openArchiveAt(source, 0, budget, out);
  if (!source.rarInside) return whole;
  if (whole == kArchiveOk && (out.singleStream || isRarName(out.name))) return whole;
  if (whole == kArchiveNoMemory || budget.timedOut) return whole;
  // Behind bytes the library does not take for a program: the Rar is read from its signature.
  for (const int64_t start : rarStarts(source, budget)) {
    const int32_t code = openArchiveAt(source, start, budget, out);
    if (code == kArchiveOk && isRarName(out.name)) return code;
    // Encrypted names mean a real Rar was met here, so the search ends and the need for a password
    // is reported.
    if (code == kArchiveStopped && out.namesEncrypted) return code;
    if (code == kArchiveNoMemory || budget.timedOut) return code;
  }
  out.handle.reset();
  // A successful open of some other format must not be returned as success, since its handle is
  // gone and it was not the Rar looked for.
  return whole == kArchiveOk ? kArchiveFatal : whole;
}

std::string memberPath(archive_entry* entry) {
  // The UTF-8 form is null when the stored name can't be converted; the raw bytes are used then.
  // The result is empty when the entry has no name at all.
  const char* utf8 = libArchive().archive_entry_pathname_utf8(entry);
  if (utf8) return utf8;
  const char* raw = libArchive().archive_entry_pathname(entry);
  return raw ? raw : "";
}

namespace {

// Reads a member's data to its end without keeping it, within the budget.
int32_t drainData(archive* a, Budget& budget, uint64_t* total) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    if (budget.expired()) return kArchiveFatal;
    const int r = libArchive().archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return kArchiveOk;
    // Failures lie below ARCHIVE_WARN, so a block that came with a mere warning is still counted.
    if (r < ARCHIVE_WARN) return failureCode(a, budget);
    if (!budget.take(size)) return kArchiveFatal;
    *total += size;
  }
}

}  // namespace

}  // namespace archive_engine

namespace ArchiveEngine {

using namespace archive_engine;

ArchiveOutcome list(const ArchiveSource& source, const ArchiveLimits& limits) {
  ArchiveOutcome outcome;
  try {
    Budget budget(limits);
    // The reader inside opened keeps a pointer to budget, so budget is declared first and
    // destroyed last.
    OpenedArchive opened;
    outcome.code = openArchive(source, budget, opened);
    outcome.namesEncrypted = opened.namesEncrypted;
    if (outcome.code != kArchiveOk) return outcome;
    archive* a = opened.handle.get();
    uint64_t unpacked = 0;
    if (opened.singleStream) {
      // The total of a single stream is found by decoding all of it. It is measured, unlike the
      // sum of declared sizes used for containers below.
      outcome.code = drainData(a, budget, &unpacked);
      if (outcome.code != kArchiveOk) return outcome;
    } else {
      // openArchive has already read the first header, so the loop starts from it; asking for the
      // next one here would lose the first member.
      int r = opened.firstHeader;
      archive_entry* entry = opened.firstEntry;
      uint64_t listed = 0;
      bool encryptedMet = false;
      while (r != ARCHIVE_EOF) {
        // The end of the archive is tested before the count. With entriesLeft at 2, an archive of
        // two members is listed whole, and a third header ends the listing with a failure.
        if (budget.expired() || budget.entriesLeft-- == 0) {
          outcome.code = failureCode(a, budget);
          return outcome;
        }
        if (r < ARCHIVE_WARN) {
          // Passing encryptedMet makes a break after an encrypted member count as a need for a
          // password, which returns at once instead of giving a partial listing.
          outcome.code = failureCode(a, budget, encryptedMet);
          // Damaged or cut short after members it named: what was named is listed, and the
          // extraction says what could not be read.
          if (outcome.code != kArchiveFatal || listed == 0) return outcome;
          break;
        }
        // Must come before listed is raised, as listed is still this member's index from 0.
        encryptedMet = encryptedMet || opened.memberEncrypted(entry, listed);
        ++listed;
        // Members with no declared size add nothing, so the total can be lower than what an
        // extraction writes.
        if (libArchive().archive_entry_size_is_set(entry) && libArchive().archive_entry_size(entry) > 0)
          unpacked += static_cast<uint64_t>(libArchive().archive_entry_size(entry));
        r = libArchive().archive_read_next_header(a, &entry);
      }
    }
    outcome.listing.formatName = opened.name;
    outcome.listing.unpackedSize = unpacked;
    // Filter -1 is the library's name for the last one, next to the source, so this counts packed
    // bytes, not decoded ones.
    const la_int64_t packed = libArchive().archive_filter_bytes(a, -1);
    outcome.listing.packedSize = packed > 0 ? static_cast<uint64_t>(packed) : 0;
    // Also turns the fatal code of a listing cut short after some members into success.
    outcome.code = kArchiveOk;
  } catch (const std::bad_alloc&) {
    outcome.code = kArchiveNoMemory;
  }
  return outcome;
}

// Only the end of the name counts, so "backup.tar.gz" gives "gzip" and "photos.rar" falls through
// to "7z". Each suffix starts with its dot, so no entry can hide another and their order is free.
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

}  // namespace ArchiveEngine
