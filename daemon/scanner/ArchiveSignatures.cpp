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

// Archives carried inside an executable, anywhere in the bytes searched.
bool carriesArchive(const uint8_t* head, size_t size) {
  static const struct {
    const char* magic;
    size_t length;
  } kEmbedded[] = {
      {"7z\xBC\xAF\x27\x1C", 6}, {"Rar!\x1a\x07", 6}, {"MSCF\0\0\0\0", 8},
      {"PK\x03\x04", 4},         {"-lh", 3},          {"-lz", 3},
  };
  for (const auto& e : kEmbedded)
    if (contains(head, size, e.magic, e.length)) return true;
  return false;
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
