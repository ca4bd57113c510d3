#include "scanner/ArchiveSignatures.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/UniqueFd.h"

namespace {

bool startsWith(const uint8_t* data, size_t size, const char* magic, size_t length) {
  return size >= length && std::memcmp(data, magic, length) == 0;
}

bool contains(const uint8_t* data, size_t size, const char* magic, size_t length) {
  return size >= length && ::memmem(data, size, magic, length) != nullptr;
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
  return unsignedSum != 256 &&
         (stored == unsignedSum || stored == static_cast<uint32_t>(signedSum));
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
  return size >= 7 && head[2] == '-' && head[3] == 'l' && (head[4] == 'h' || head[4] == 'z') &&
         head[6] == '-';
}

bool hasUuBegin(const uint8_t* head, size_t size) {
  if (startsWith(head, size, "begin ", 6) || startsWith(head, size, "begin-base64 ", 13))
    return true;
  return contains(head, size, "\nbegin ", 7) || contains(head, size, "\nbegin-base64 ", 14);
}

bool isExecutable(const uint8_t* head, size_t size) {
  return startsWith(head, size, "MZ", 2) || startsWith(head, size, "\x7f" "ELF", 4);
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

// Whether some occurrence of magic in the bytes passes check.
template <typename Check>
bool containsChecked(const uint8_t* data, size_t size, const char* magic, size_t length,
                     Check check) {
  const uint8_t* from = data;
  const uint8_t* end = data + size;
  while (static_cast<size_t>(end - from) >= length) {
    const void* found = ::memmem(from, static_cast<size_t>(end - from), magic, length);
    if (!found) return false;
    const uint8_t* at = static_cast<const uint8_t*>(found);
    if (check(at)) return true;
    from = at + 1;
  }
  return false;
}

// Archives carried inside an executable, anywhere in the bytes searched. The short signatures
// count only where a header of their format really starts, so that ordinary programs holding
// those bytes cost no helper.
bool carriesArchive(const uint8_t* head, size_t size) {
  static const struct {
    const char* magic;
    size_t length;
  } kEmbedded[] = {
      {"7z\xBC\xAF\x27\x1C", 6}, {"Rar!\x1a\x07", 6}, {"MSCF\0\0\0\0", 8},
  };
  for (const auto& e : kEmbedded)
    if (contains(head, size, e.magic, e.length)) return true;
  const uint8_t* end = head + size;
  if (containsChecked(head, size, "PK\x03\x04", 4, [&](const uint8_t* at) {
        return isZipLocalHeader(at, static_cast<size_t>(end - at));
      }))
    return true;
  const auto lha = [&](const uint8_t* at) { return isLhaHeaderAt(head, size, at); };
  return containsChecked(head, size, "-lh", 3, lha) || containsChecked(head, size, "-lz", 3, lha);
}

}  // namespace

bool archiveSignatureMatches(const uint8_t* head, size_t headSize, const uint8_t* tail,
                             size_t tailSize) {
  static const struct {
    const char* magic;
    size_t length;
  } kAtStart[] = {
      // Archive formats.
      {"PK\x03\x04", 4}, {"PK\x05\x06", 4}, {"PK\x07\x08", 4}, {"PK00", 4},
      {"7z\xBC\xAF\x27\x1C", 6}, {"Rar!\x1a\x07", 6}, {"MSCF", 4}, {"xar!", 4},
      {"!<arch>\n", 8}, {"070707", 6}, {"070701", 6}, {"070702", 6}, {"\xC7\x71", 2},
      {"\x71\xC7", 2},
      // Compression filters (a single stream, or a compressed tar).
      {"\x1F\x8B", 2}, {"BZh", 3}, {"\xFD" "7zXZ\0", 6}, {"LZIP", 4}, {"\x1F\x9D", 2},
      {"\x28\xB5\x2F\xFD", 4}, {"\x04\x22\x4D\x18", 4}, {"\x02\x21\x4C\x18", 4},
      {"\xED\xAB\xEE\xDB", 4},
  };
  for (const auto& s : kAtStart)
    if (startsWith(head, headSize, s.magic, s.length)) return true;
  if (isTarHeader(head, headSize) || isLzmaAlone(head, headSize) || isLhaHeader(head, headSize) ||
      hasUuBegin(head, std::min(headSize, kArchiveHeadBytes)))
    return true;
  if (headSize >= 32774 && std::memcmp(head + 32769, "CD001", 5) == 0) return true;
  if (isExecutable(head, headSize) && carriesArchive(head, headSize)) return true;
  // A zip's directory is found from its end, whatever comes before it.
  return contains(tail, tailSize, "PK\x05\x06", 4);
}

bool fileMayBeArchive(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> head(std::min<uint64_t>(size, kArchiveHeadBytes));
  ssize_t got = head.empty() ? 0 : ::pread(fd.get(), head.data(), head.size(), 0);
  if (got < 0) return false;
  head.resize(static_cast<size_t>(got));
  if (isExecutable(head.data(), head.size()) && size > head.size()) {
    head.resize(std::min<uint64_t>(size, kArchiveExecutableHeadBytes));
    got = ::pread(fd.get(), head.data(), head.size(), 0);
    if (got < 0) return false;
    head.resize(static_cast<size_t>(got));
  }
  if (size <= head.size())
    return archiveSignatureMatches(head.data(), head.size(), head.data(), head.size());
  std::vector<uint8_t> tail(std::min<uint64_t>(size, kArchiveTailBytes));
  got = ::pread(fd.get(), tail.data(), tail.size(), static_cast<off_t>(size - tail.size()));
  if (got < 0) return false;
  tail.resize(static_cast<size_t>(got));
  return archiveSignatureMatches(head.data(), head.size(), tail.data(), tail.size());
}
