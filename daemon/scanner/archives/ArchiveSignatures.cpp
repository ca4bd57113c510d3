#include "scanner/archives/ArchiveSignatures.h"

#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "foundation/UniqueFd.h"
#include "scanner/files/MappedFile.h"

namespace {

bool startsWith(const uint8_t* data, size_t size, const char* magic, size_t length) {
  return size >= length && std::memcmp(data, magic, length) == 0;
}

// The first place where the `length` bytes of `needle` (at least two) begin, or nullptr. Every
// file's head and tail are searched, most of them holding no candidate at all: looking for the
// first two bytes sixteen places at a time is several times faster there than a general search.
const uint8_t* findBytes(const uint8_t* data, size_t size, const char* needle, size_t length) {
  if (size < length) return nullptr;
  const size_t last = size - length;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  for (; i + 17 <= size && i <= last; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    for (auto mask = static_cast<unsigned>(
             _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
         mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (at > last) return nullptr;
      if (std::memcmp(data + at, needle, length) == 0) return data + at;
    }
  }
#endif
  for (; i <= last; ++i)
    if (data[i] == static_cast<uint8_t>(needle[0]) && std::memcmp(data + i, needle, length) == 0) return data + i;
  return nullptr;
}

bool contains(const uint8_t* data, size_t size, const char* magic, size_t length) {
  return findBytes(data, size, magic, length) != nullptr;
}

// An old or POSIX tar header: no magic is required, the header checksum decides.
bool isTarHeader(const uint8_t* head, size_t size) {
  if (size < 512) return false;
  uint32_t stored = 0;
  size_t i = 148;
  while (i < 156 && head[i] == ' ') ++i;
  bool digits = false;
  for (; i < 156 && head[i] >= '0' && head[i] <= '7'; ++i) {
    stored = stored * 8 + static_cast<uint32_t>(head[i] - '0');
    digits = true;
  }
  if (!digits) return false;
  uint32_t unsignedSum = 0;
  int32_t signedSum = 0;
  for (size_t k = 0; k < 512; ++k) {
    const uint8_t byte = k >= 148 && k < 156 ? ' ' : head[k];
    unsignedSum += byte;
    signedSum += static_cast<int8_t>(byte);
  }
  // An all-zero block sums to 256 (the blank checksum field) and is no header.
  return unsignedSum != 256 && (stored == unsignedSum || stored == static_cast<uint32_t>(signedSum));
}

// A raw lzma stream: a properties byte and a dictionary size of the usual shapes.
bool isLzmaAlone(const uint8_t* head, size_t size) {
  if (size < 13 || head[0] > 224) return false;
  const uint32_t dictionary = head[1] | head[2] << 8 | head[3] << 16 | uint32_t{head[4]} << 24;
  if (dictionary < 4096) return false;
  const uint32_t low = dictionary & (~dictionary + 1);  // lowest set bit
  return dictionary == low || dictionary == low + (low << 1);
}

bool isLhaHeader(const uint8_t* head, size_t size) {
  return size >= 7 && head[2] == '-' && head[3] == 'l' && (head[4] == 'h' || head[4] == 'z') && head[6] == '-';
}

// A uuencoded file's begin line: "begin" or "begin-base64", a space and the octal mode. Prose
// lines that begin with the word ("begin with ...") are no such line.
bool isUuBeginLine(const uint8_t* line, size_t left) {
  for (const auto& [word, length] : {std::pair<const char*, size_t>{"begin ", 6}, {"begin-base64 ", 13}})
    if (left > length && std::memcmp(line, word, length) == 0 && line[length] >= '0' && line[length] <= '7')
      return true;
  return false;
}

bool hasUuBegin(const uint8_t* head, size_t size) {
  if (isUuBeginLine(head, size)) return true;
  const uint8_t* end = head + size;
  for (const uint8_t* at = head; (at = findBytes(at, static_cast<size_t>(end - at), "\nbegin", 6));) {
    ++at;
    if (isUuBeginLine(at, static_cast<size_t>(end - at))) return true;
  }
  return false;
}

bool isExecutable(const uint8_t* head, size_t size) {
  return startsWith(head, size, "MZ", 2) || startsWith(head, size,
                                                       "\x7f"
                                                       "ELF",
                                                       4);
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A zip local header whose compression method is a registered one and which names its member.
// Executables hold the four signature bytes as constants of their own zip code; the fields after
// them then rarely look like this.
bool isZipLocalHeader(const uint8_t* at, size_t left) {
  if (left < 30) return true;  // cut off by the end of the bytes read: maybe
  const uint16_t method = le16(at + 8);
  const bool knownMethod = method <= 20 || (method >= 93 && method <= 99);
  return knownMethod && le16(at + 26) != 0;
}

// An lzh header around the method text at `at` ("-lh5-"): a method letter the format defines, the
// closing dash and a header level the format has; levels 0 and 1 also carry a checksum of the
// header bytes. Linker options ("-lz", "-lzma") and other text rarely pass.
bool isLhaHeaderAt(const uint8_t* start, size_t size, const uint8_t* at) {
  const size_t offset = static_cast<size_t>(at - start);
  if (offset < 2) return false;
  if (size - offset < 19) return true;  // cut off by the end of the bytes read: maybe
  if (at[4] != '-') return false;
  const uint8_t method = at[3];
  const bool known = at[2] == 'h' ? (method >= '0' && method <= '7') || method == 'd'
                                  : method == 's' || method == '4' || method == '5';
  if (!known) return false;
  const uint8_t* header = at - 2;
  const uint8_t level = header[20];
  if (level > 3) return false;
  if (level >= 2) return true;
  const size_t length = header[0];
  if (length < 22) return false;
  if (length > size - offset) return true;  // the checksummed bytes run past those read
  uint8_t sum = 0;
  for (size_t k = 0; k < length; ++k) sum = static_cast<uint8_t>(sum + header[2 + k]);
  return sum == header[1];
}

// The offset of the first place from `from` on where one of the two-byte starts of the
// signatures carriesArchive looks for ("7z", "Ra", "MS", "PK", "-l", an installer's EF BE) begins, or size when there
// is none. Executables are searched over their first megabyte, so the common case (nothing there) is one vector pass
// instead of one search per signature.
size_t nextCandidate(const uint8_t* data, size_t size, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i firsts[] = {_mm_set1_epi8('7'), _mm_set1_epi8('R'), _mm_set1_epi8('M'),
                            _mm_set1_epi8('P'), _mm_set1_epi8('-'), _mm_set1_epi8(static_cast<char>(0xEF))};
  const __m128i seconds[] = {_mm_set1_epi8('z'), _mm_set1_epi8('a'), _mm_set1_epi8('S'),
                             _mm_set1_epi8('K'), _mm_set1_epi8('l'), _mm_set1_epi8(static_cast<char>(0xBE))};
  for (; i + 17 <= size; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 6; ++k)
      any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(a, firsts[k]), _mm_cmpeq_epi8(b, seconds[k])));
    if (const int mask = _mm_movemask_epi8(any))
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i + 1 < size; ++i) {
    const uint8_t a = data[i], b = data[i + 1];
    if ((a == '7' && b == 'z') || (a == 'R' && b == 'a') || (a == 'M' && b == 'S') || (a == 'P' && b == 'K') ||
        (a == '-' && b == 'l') || (a == 0xEF && b == 0xBE))
      return i;
  }
  return size;
}

bool matchesAt(const uint8_t* at, size_t left, const char* magic, size_t length) {
  return left >= length && std::memcmp(at, magic, length) == 0;
}

// Archives carried inside an executable, anywhere in the bytes searched. The short signatures
// count only where a header of their format really starts, so that ordinary programs holding
// those bytes cost no helper.
bool carriesArchive(const uint8_t* head, size_t size) {
  for (size_t i = nextCandidate(head, size, 0); i < size; i = nextCandidate(head, size, i + 1)) {
    const uint8_t* at = head + i;
    const size_t left = size - i;
    if (matchesAt(at, left, "7z\xBC\xAF\x27\x1C", 6) || matchesAt(at, left, "Rar!\x1a\x07", 6) ||
        matchesAt(at, left, "MSCF\0\0\0\0", 8) || matchesAt(at, left, "\xEF\xBE\xAD\xDENullsoftInst", 16))
      return true;
    if (matchesAt(at, left, "PK\x03\x04", 4) && isZipLocalHeader(at, left)) return true;
    if ((matchesAt(at, left, "-lh", 3) || matchesAt(at, left, "-lz", 3)) && isLhaHeaderAt(head, size, at)) return true;
  }
  return false;
}

}  // namespace

bool archiveSignatureMatches(const uint8_t* head, size_t headSize, const uint8_t* tail, size_t tailSize) {
  static const struct {
    const char* magic;
    size_t length;
  } kAtStart[] = {
      // Archive formats.
      {"PK\x03\x04", 4},
      {"PK\x05\x06", 4},
      {"PK\x07\x08", 4},
      {"PK00", 4},
      // Not ar ("!<arch>"): the engine lists it, but the scan never unpacks it, so a library
      // archive would cost a helper for a plain scan all the same.
      {"7z\xBC\xAF\x27\x1C", 6},
      {"Rar!\x1a\x07", 6},
      {"MSCF", 4},
      {"xar!", 4},
      {"070707", 6},
      {"070701", 6},
      {"070702", 6},
      {"\xC7\x71", 2},
      {"\x71\xC7", 2},
      // Compression filters (a single stream, or a compressed tar).
      {"\x1F\x8B", 2},
      {"BZh", 3},
      {"\xFD"
       "7zXZ\0",
       6},
      {"LZIP", 4},
      {"\x1F\x9D", 2},
      {"\x28\xB5\x2F\xFD", 4},
      {"\x04\x22\x4D\x18", 4},
      {"\x02\x21\x4C\x18", 4},
      {"\xED\xAB\xEE\xDB", 4},
      // Images, installers and containers the engine opens.
      {"\x60\xEA", 2},
      {"hsqs", 4},
      {"sqsh", 4},
      {"\x45\x3D\xCD\x28", 4},
      {"\x28\xCD\x3D\x45", 4},
      // Not ELF: every program and library of the system is one, and unpacking each into its
      // sections would cost two engine runs for bytes its own scan reads whole anyway.
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8},
      {"\xFE\xED\xFA\xCE", 4},
      {"\xFE\xED\xFA\xCF", 4},
      {"\xCE\xFA\xED\xFE", 4},
      {"\xCF\xFA\xED\xFE", 4},
      {"FLV\x01", 4},
      {"SZDD\x88\xF0\x27\x33", 8},
      {"KWAJ\x88\xF0\x27\xD1", 8},
      {"\x8F\xAF\xAC\x84", 4},
      {"conectix", 8},
      {"MSWIM\0\0\0", 8},
  };
  for (const auto& s : kAtStart)
    if (startsWith(head, headSize, s.magic, s.length)) return true;
  if (isTarHeader(head, headSize) || isLzmaAlone(head, headSize) || isLhaHeader(head, headSize) ||
      hasUuBegin(head, std::min(headSize, kArchiveHeadBytes)))
    return true;
  if (headSize >= 32774 && (std::memcmp(head + 32769, "CD001", 5) == 0 || std::memcmp(head + 32769, "BEA01", 5) == 0))
    return true;
  // An lzma86 stream: a filter byte before the lzma header.
  if (headSize > 1 && head[0] <= 1 && isLzmaAlone(head + 1, headSize - 1)) return true;
  // A universal Mach-O file: its count of programs, where a Java class file (same magic) holds its
  // version, 45 or more.
  if (startsWith(head, headSize, "\xCA\xFE\xBA\xBE", 4) && headSize >= 8 && head[4] == 0 && head[5] == 0 &&
      head[6] == 0 && head[7] > 0 && head[7] < 45)
    return true;
  // An Apple partition map: a driver descriptor, then the map's first entry.
  if (headSize >= 514 && head[0] == 'E' && head[1] == 'R' && head[512] == 'P' && head[513] == 'M') return true;
  // A boot record's partition table (MBR), an HFS or HFS+ volume header.
  if (headSize >= 512 && head[510] == 0x55 && head[511] == 0xAA) return true;
  if (headSize >= 1026 && (std::memcmp(head + 1024, "H+", 2) == 0 || std::memcmp(head + 1024, "HX", 2) == 0 ||
                           std::memcmp(head + 1024, "BD", 2) == 0))
    return true;
  // Images described by their last sector: a Dmg's "koly" block, a fixed VHD's footer.
  if (tailSize >= 512 &&
      (std::memcmp(tail + tailSize - 512, "koly", 4) == 0 || std::memcmp(tail + tailSize - 512, "conectix", 8) == 0))
    return true;
  if (isExecutable(head, headSize) && carriesArchive(head, headSize)) return true;
  // A zip's directory is found from its end, whatever comes before it.
  return contains(tail, tailSize, "PK\x05\x06", 4);
}

namespace {

// Reads up to n bytes at offset into bytes; the count read, or -1 on a read error.
ssize_t readAt(int fd, uint8_t* bytes, size_t n, uint64_t offset) {
  size_t count = 0;
  while (count < n) {
    const ssize_t got = ::pread(fd, bytes + count, n - count, static_cast<off_t>(offset + count));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return count > 0 ? static_cast<ssize_t>(count) : -1;
    if (got == 0) break;
    count += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(count);
}

// The test on an open regular file, read with pread alone so that its offset stays at 0.
bool openFileMayBeArchive(int fd, const struct stat& st) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Kept by the thread: a walk tests file after file, and only the bytes read are looked at.
  thread_local const std::unique_ptr<uint8_t[]> head(new uint8_t[kArchiveExecutableHeadBytes]);
  thread_local const std::unique_ptr<uint8_t[]> tail(new uint8_t[kArchiveTailBytes]);
  ssize_t got = readAt(fd, head.get(), static_cast<size_t>(std::min<uint64_t>(size, kArchiveHeadBytes)), 0);
  if (got < 0) return false;
  auto headSize = static_cast<size_t>(got);
  if (isExecutable(head.get(), headSize) && size > headSize) {
    const size_t more = static_cast<size_t>(std::min<uint64_t>(size, kArchiveExecutableHeadBytes)) - headSize;
    got = readAt(fd, head.get() + headSize, more, headSize);
    if (got < 0) return false;
    headSize += static_cast<size_t>(got);
  }
  if (size <= headSize) {
    // Read whole: the scan that usually follows need not read it again.
    if (headSize == size) offerWholeFile(st, head.get(), headSize);
    return archiveSignatureMatches(head.get(), headSize, head.get(), headSize);
  }
  const auto tailWanted = static_cast<size_t>(std::min<uint64_t>(size, kArchiveTailBytes));
  got = readAt(fd, tail.get(), tailWanted, size - tailWanted);
  if (got < 0) return false;
  return archiveSignatureMatches(head.get(), headSize, tail.get(), static_cast<size_t>(got));
}

}  // namespace

bool fileMayBeArchive(const std::string& path, int* opened) {
  // The head buffer is about to change under any offer of it.
  withdrawWholeFile();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const bool may = openFileMayBeArchive(fd.get(), st);
  if (opened) *opened = fd.release();
  return may;
}

bool descriptorMayBeArchive(int fd) {
  withdrawWholeFile();
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return openFileMayBeArchive(fd, st);
}
