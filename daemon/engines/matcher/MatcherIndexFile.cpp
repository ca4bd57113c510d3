#include "engines/matcher/MatcherIndexFile.h"
#include "engines/matcher/LittleEndianOut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/BoundedReader.h"
#include "engines/LargePageAllocator.h"
#include "engines/SideBySide.h"
#include "engines/matcher/MatcherFileKeys.h"
#include "engines/matcher/ScrambledBlockLoad.h"
#include "foundation/UniqueFd.h"
#include "foundation/UniqueFile.h"

namespace {

using little_endian_out::putLE16;
using little_endian_out::putLE32;

constexpr size_t kHeaderSize = 8;
constexpr size_t kPartLinkSize = 16;
constexpr uint64_t kMaxIndexFile = uint64_t(1) << 34;
constexpr int32_t kEntriesWorthAThread = 1024;

// Memory for the whole file, left uninitialised: zeroing it first would be one more pass over
// tens of megabytes.
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t size) : size_(size), data_(LargePageAllocator<uint8_t>().allocate(size)) {}
  ~ReadBuffer() { LargePageAllocator<uint8_t>().deallocate(data_, size_); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  uint8_t* data() const { return data_; }

 private:
  size_t size_;
  uint8_t* data_;
};

bool readWhole(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or a file that shrank since it was measured
    done += static_cast<size_t>(n);
  }
  return true;
}

bool validRecordOffset(int32_t offset, uint64_t recordFileSize) {
  // A record has at least its length word and 16 block bytes after the 8-byte header.
  return offset >= 8 && uint64_t(offset) + 20 <= recordFileSize;
}

}  // namespace

namespace MatcherIndexFile {

bool write(const std::string& path, const PatternMatcher& partMatcher, const PatternMatcher& singlePartMatcher,
           RollingChecksumIndex& rolling, const MatcherTables& tables) {
  std::vector<uint8_t> out;
  putLE32(out, MatcherFileKeys::kVersion);
  putLE32(out, 0);
  partMatcher.save(out);
  singlePartMatcher.save(out);
  rolling.save(out);
  putLE32(out, static_cast<uint32_t>(tables.nextMatchId));
  putLE32(out, static_cast<uint32_t>(tables.signatureCount));
  putLE32(out, static_cast<uint32_t>(tables.recordOffsets.size()));
  for (int32_t o : tables.recordOffsets) putLE32(out, static_cast<uint32_t>(o));
  putLE32(out, static_cast<uint32_t>(tables.partLinks.size()));
  for (const auto& list : tables.partLinks) {
    putLE32(out, static_cast<uint32_t>(list.size()));
    for (const PartLink& k : list) {
      putLE32(out, k.previousMatchId);
      putLE16(out, k.minimumGap);
      putLE16(out, k.maximumGap);
      putLE32(out, k.matchId);
      putLE32(out, static_cast<uint32_t>(k.recordOffset));
    }
  }
  if (out.size() > 0xFFFFFFFFu) return false;  // the size word is 32 bits
  const uint32_t size = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  xorBytes(out.data() + kHeaderSize, out.size() - kHeaderSize, MatcherFileKeys::kIndexKey);
  UniqueFile f(std::fopen(path.c_str(), "wb"));
  if (!f) return false;
  if (std::fwrite(out.data(), 1, out.size(), f.get()) != out.size()) return false;
  return std::fclose(f.release()) == 0;
}

namespace {

// Checks the header of the whole file; false when its words do not describe size bytes.
bool validHeader(const uint8_t* bytes, size_t size) {
  BoundedReader header(bytes, size);
  return size >= kHeaderSize && header.le32(0) == MatcherFileKeys::kVersion && header.le32(4) == size;
}

// The file from offset 8 on, already unscrambled.
bool parseBody(const uint8_t* plain, size_t size, PatternMatcher& partMatcher, PatternMatcher& singlePartMatcher,
               RollingChecksumIndex& rolling, MatcherTables& tables, uint64_t recordFileSize) {
  BoundedReader r(plain, size);
  if (!partMatcher.readBlock(r)) return false;
  const int32_t highestPartId = partMatcher.highestPatternId();  // asked before the matcher is shared
  // Deriving a matcher's scan tables is most of a load's time, and the part matcher's need
  // nothing that follows its block: they are derived while the rest is read, and the
  // single-part matcher's then alongside them. A load that fails later still waits for them.
  BackgroundWork partTables(partMatcher.count() >= kEntriesWorthAThread, [&partMatcher] { partMatcher.finishLoad(); });
  if (!singlePartMatcher.readBlock(r) || !rolling.load(r)) return false;

  MatcherTables t;
  uint32_t nextMatchId = 0, signatureCount = 0, n = 0, m = 0;
  if (!r.nextLE32(nextMatchId) || !r.nextLE32(signatureCount) || !r.nextLE32(n)) return false;
  if (nextMatchId < 1 || nextMatchId > 0x7FFFFFFFu || n == 0 || uint64_t(n) * 4 > r.remaining()) return false;
  t.nextMatchId = static_cast<int32_t>(nextMatchId);
  t.signatureCount = static_cast<int32_t>(signatureCount);
  t.recordOffsets.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t o = 0;
    r.nextLE32(o);
    t.recordOffsets[i] = static_cast<int32_t>(o);
    if (i > 0 && !validRecordOffset(t.recordOffsets[i], recordFileSize)) return false;
  }
  if (!r.nextLE32(m) || m == 0 || uint64_t(m) * 4 > r.remaining()) return false;
  t.partLinks.assign(m, {});
  for (uint32_t i = 0; i < m; ++i) {
    uint32_t c = 0;
    if (!r.nextLE32(c) || uint64_t(c) * kPartLinkSize > r.remaining()) return false;
    auto& list = t.partLinks[i];
    list.resize(c);
    for (uint32_t j = 0; j < c; ++j) {
      const uint8_t* p = r.next(kPartLinkSize);
      BoundedReader link(p, kPartLinkSize);
      PartLink& k = list[j];
      k.previousMatchId = link.le32(0);
      k.minimumGap = link.le16(4);
      k.maximumGap = link.le16(6);
      k.matchId = link.le32(8);
      k.recordOffset = static_cast<int32_t>(link.le32(12));
      if (k.matchId == 0 || k.matchId >= nextMatchId || k.previousMatchId >= nextMatchId) return false;
      if (k.recordOffset != -1 && !validRecordOffset(k.recordOffset, recordFileSize)) return false;
    }
  }
  if (r.remaining() != 0) return false;
  // Every pattern id the automata can report must index the tables.
  if (singlePartMatcher.highestPatternId() >= static_cast<int32_t>(n) || highestPartId >= static_cast<int32_t>(m))
    return false;
  singlePartMatcher.finishLoad();
  partTables.wait();
  tables = std::move(t);
  return true;
}

}  // namespace

bool parse(const uint8_t* bytes, size_t size, PatternMatcher& partMatcher, PatternMatcher& singlePartMatcher,
           RollingChecksumIndex& rolling, MatcherTables& tables, uint64_t recordFileSize) {
  if (!validHeader(bytes, size)) return false;
  std::vector<uint8_t> plain(bytes + kHeaderSize, bytes + size);
  xorBytes(plain.data(), plain.size(), MatcherFileKeys::kIndexKey);
  return parseBody(plain.data(), plain.size(), partMatcher, singlePartMatcher, rolling, tables, recordFileSize);
}

bool read(const std::string& path, PatternMatcher& partMatcher, PatternMatcher& singlePartMatcher,
          RollingChecksumIndex& rolling, MatcherTables& tables, uint64_t recordFileSize) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) > kMaxIndexFile) return false;
  // Read once, and unscrambled where it lies: the file is tens of megabytes for a large
  // signature set, and every extra pass over it costs as much as the read itself.
  const size_t size = static_cast<size_t>(st.st_size);
  try {
    ReadBuffer buffer(size);
    if (!readWhole(fd.get(), buffer.data(), size) || !validHeader(buffer.data(), size)) return false;
    xorBytes(buffer.data() + kHeaderSize, size - kHeaderSize, MatcherFileKeys::kIndexKey);
    return parseBody(buffer.data() + kHeaderSize, size - kHeaderSize, partMatcher, singlePartMatcher, rolling, tables,
                     recordFileSize);
  } catch (const std::bad_alloc&) {
    return false;  // a file, or tables from it, the memory cannot hold: the caller discards what was read
  }
}

}  // namespace MatcherIndexFile
