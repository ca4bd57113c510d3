/*
 * Packs names into raw blocks of up to 4 MiB, compresses each block into a names file and finds a
 * name again by its offset in the uncompressed stream. A build runs setPath, create, addName for
 * each name and then finish; a reader runs setPath and load instead. Both phases share one buffer:
 * it holds the block being filled until finish and the last inflated block afterwards, so stored
 * names can't be looked up before finish or load. A failed block write clears ok_, which finish
 * turns into a size word of 0 that load refuses.
 */
#include "signatures/NameCache.h"

#include <sys/types.h>
#include <zlib.h>

#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "scanner/files/ScrambledFile.h"
#include "scanner/files/TextHelpers.h"

namespace {

constexpr uint32_t kFileVersion = 1;
constexpr int kCompressionLevel = 1;
// Largest compressed block a lookup accepts: what compressing a full buffer can produce.
const uint64_t kMaxCompressedBlock = compressBound(NameCache::kBufferSize) + 100;

bool writeLE32(FILE* file, uint32_t value) { return ScrambledFileWriter(file, 0).writeU32(value); }

uint64_t fileSize(FILE* file) {
  // Rewinds first, so that the bytes left are those of the whole file.
  if (!file || fseeko(file, 0, SEEK_SET) != 0) return 0;
  return bytesLeftInFile(file);
}

}  // namespace

NameCache::NameCache() : buffer_(new uint8_t[kBufferSize]) {}

NameCache::~NameCache() = default;

void NameCache::setPath(const std::string& base) {
  namesPath_ = base + "_nc.dat";
  indexPath_ = base + "_mc.dat";
}

bool NameCache::create() {
  namesFile_.reset(std::fopen(namesPath_.c_str(), "w+b"));
  if (!namesFile_) return false;
  // The size word stays 0 until finish fills it in. A build that stops halfway therefore leaves a
  // file whose real size, at least 8, differs from its size word, and load turns it down.
  if (!writeLE32(namesFile_.get(), kFileVersion) || !writeLE32(namesFile_.get(), 0)) {
    ok_ = false;
    return false;
  }
  return true;
}

bool NameCache::writeBlock(const char* failureFormat, const std::string& name) {
  uLongf compressedLength = static_cast<uLongf>(compressBound(fill_) + 100);
  std::vector<uint8_t> compressed(compressedLength);
  // fill_ still holds the raw length here; it is the block's size in the index and must not be
  // cleared before it has been recorded below.
  if (compress2(compressed.data(), &compressedLength, buffer_.get(), fill_, kCompressionLevel) != Z_OK) {
    debugTrace(failureFormat, name.c_str());
    ok_ = false;
    compressedLength = 0;
  }
  // The block is recorded whatever happens to it, so the ids of later blocks stay right; a
  // block that did not reach the file clears the ok flag, so a later load refuses these files.
  const off_t offset = namesFile_ ? ftello(namesFile_.get()) : -1;
  if (offset < 0 || static_cast<uint64_t>(offset) > 0xFFFFFFFFull) ok_ = false;
  if (!namesFile_ || !writeLE32(namesFile_.get(), static_cast<uint32_t>(compressedLength)) ||
      std::fwrite(compressed.data(), 1, compressedLength, namesFile_.get()) != compressedLength) {
    ok_ = false;
  }
  rawSizes_[blockCount_] = fill_;
  fileOffsets_[blockCount_] = static_cast<uint32_t>(offset < 0 ? 0 : offset);
  ++blockCount_;
  fill_ = 0;
  return ok_;
}

uint32_t NameCache::addName(std::string& name, const std::string& tag, int count, const uint32_t* values) {
  if (name == "whitelist.cache") return kWhitelistCacheId;
  // This id reads back as "whitelist.sigdb", not as the text that was passed in.
  if (name == "!!WL") return kWhitelistSigdbId;
  // With the values 1 and 2, "ACC.X" becomes "ACC.X.1|2"; the tag "t" then makes it
  // "v2,t,ACC.X.1|2".
  if (count > 0 && values && startsWith(name, "ACC.", true)) {
    name += '.';
    for (int i = 0; i < count; ++i) {
      if (i > 0) name += '|';
      name += std::to_string(values[i]);
    }
  }
  if (!tag.empty()) name = "v2," + tag + "," + name;

  // A record never straddles two blocks, so one that can't fit an empty block can't be kept,
  // and the index has room for a fixed number of blocks.
  const uint64_t recordLength = 4 + static_cast<uint64_t>(name.size());
  if (recordLength > kMaxBlockFill) {
    debugTrace("Name too long for the name cache: %.64s\n", name.c_str());
    return kNotStoredId;
  }
  // With 4194300 bytes in the buffer, a record of 10 would end at 4194310, past the limit of
  // 4194303, so the block is written out and the record opens the next one.
  if (fill_ + recordLength > kMaxBlockFill) {
    // One index slot stays free for the partly filled block that finish still has to write: with
    // 511 blocks written nothing more is flushed, and finish may then add the 512th.
    if (blockCount_ + 1 >= kMaxBlocks) {
      debugTrace("Name cache is full, not caching %s\n", name.c_str());
      return kNotStoredId;
    }
    writeBlock("Error in name cache compression while caching %s\n", name);
  }
  const uint32_t length = static_cast<uint32_t>(name.size());
  uint8_t* record = buffer_.get() + fill_;
  // The length is laid down byte by byte in little-endian order, as nameOf reads it back, whatever
  // the host's byte order. "abc" takes 7 bytes, so the next id is 7 higher.
  record[0] = static_cast<uint8_t>(length);
  record[1] = static_cast<uint8_t>(length >> 8);
  record[2] = static_cast<uint8_t>(length >> 16);
  record[3] = static_cast<uint8_t>(length >> 24);
  std::copy(name.begin(), name.end(), record + 4);
  fill_ += static_cast<uint32_t>(recordLength);
  // The id equals the raw sizes of the written blocks plus the record's place in the buffer. 512
  // blocks of at most 4194303 bytes end at 0x7FFFFE00, so an offset never reaches the reserved
  // ids.
  const uint32_t id = nextId_;
  nextId_ += static_cast<uint32_t>(recordLength);
  return id;
}

bool NameCache::finish() {
  if (loaded_) return true;
  if (fill_ > 0) writeBlock("Error in name cache compression (last)\n", std::string());
  bool written = false;
  if (namesFile_ && fseeko(namesFile_.get(), 0, SEEK_END) == 0) {
    const off_t size = ftello(namesFile_.get());
    // The size word goes in last, after the blocks, and is 0 when a block was lost. The seek to 4
    // steps over the version word.
    written = size >= 8 && fseeko(namesFile_.get(), 4, SEEK_SET) == 0 &&
              writeLE32(namesFile_.get(), ok_ ? static_cast<uint32_t>(size) : 0) && std::fflush(namesFile_.get()) == 0;
    namesFileSize_ = size > 0 ? static_cast<uint64_t>(size) : 0;
  }

  UniqueFile index(std::fopen(indexPath_.c_str(), "w+b"));
  bool indexWritten = index && writeLE32(index.get(), kFileVersion) && writeLE32(index.get(), 0);
  for (uint32_t i = 0; indexWritten && i < kMaxBlocks; ++i) indexWritten = writeLE32(index.get(), rawSizes_[i]);
  for (uint32_t i = 0; indexWritten && i < kMaxBlocks; ++i) indexWritten = writeLE32(index.get(), fileOffsets_[i]);
  indexWritten = indexWritten && writeLE32(index.get(), blockCount_);
  if (indexWritten) {
    const off_t size = ftello(index.get());
    // 8 bytes of head, two tables of 512 words and the block count make 8 + 4096 + 4 = 4108. The
    // size word is filled in only when exactly that much was written.
    indexWritten = size == kIndexFileSize && fseeko(index.get(), 4, SEEK_SET) == 0 &&
                   writeLE32(index.get(), static_cast<uint32_t>(size));
  }
  if (index) indexWritten = std::fflush(index.get()) == 0 && indexWritten;

  finished_ = true;
  // From here on the buffer belongs to lookups, and what it holds is the last raw block, not one
  // that readBlock has registered.
  cachedBlock_ = -1;
  return ok_ && written && indexWritten;
}

// Tells only that both files can be opened; their content is judged by load.
bool NameCache::exists() const {
  UniqueFile names(std::fopen(namesPath_.c_str(), "rb"));
  UniqueFile index(std::fopen(indexPath_.c_str(), "rb"));
  return names && index;
}

bool NameCache::load() {
  UniqueFile names(std::fopen(namesPath_.c_str(), "rb"));
  UniqueFile index(std::fopen(indexPath_.c_str(), "rb"));
  if (!names || !index) return false;

  const uint64_t namesSize = fileSize(names.get());
  ScrambledFileReader namesIn(names.get(), 0);
  uint32_t version = 0;
  uint32_t sizeWord = 0;
  if (!namesIn.readU32(version) || version != kFileVersion || !namesIn.readU32(sizeWord) || sizeWord != namesSize) {
    return false;
  }

  const uint64_t indexSize = fileSize(index.get());
  ScrambledFileReader indexIn(index.get(), 0);
  if (!indexIn.readU32(version) || version != kFileVersion || !indexIn.readU32(sizeWord) || sizeWord != indexSize) {
    return false;
  }
  // The index is read into local tables first, so a short or inconsistent file leaves the members
  // as they were.
  uint32_t rawSizes[kMaxBlocks];
  uint32_t offsets[kMaxBlocks];
  uint32_t count = 0;
  for (uint32_t& v : rawSizes) {
    if (!indexIn.readU32(v)) return false;
  }
  for (uint32_t& v : offsets) {
    if (!indexIn.readU32(v)) return false;
  }
  if (!indexIn.readU32(count) || count > kMaxBlocks) return false;

  std::copy(rawSizes, rawSizes + kMaxBlocks, rawSizes_);
  std::copy(offsets, offsets + kMaxBlocks, fileOffsets_);
  blockCount_ = count;
  namesFile_ = std::move(names);
  namesFileSize_ = namesSize;
  cachedBlock_ = -1;
  fill_ = 0;
  loaded_ = true;
  return true;
}

bool NameCache::readBlock(uint32_t block) {
  const uint64_t offset = fileOffsets_[block];
  // The offset comes from the index file, so it is checked against the names file's size;
  // subtracting after the first comparison keeps the test from wrapping.
  if (!namesFile_ || offset > namesFileSize_ || namesFileSize_ - offset < 4) return false;
  if (fseeko(namesFile_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  ScrambledFileReader in(namesFile_.get(), 0);
  uint32_t compressedLength = 0;
  std::vector<uint8_t> compressed;
  if (!in.readU32(compressedLength) || compressedLength > kMaxCompressedBlock ||
      !in.readBytes(compressed, compressedLength)) {
    return false;
  }
  uLongf inflated = kBufferSize;
  // Inflating overwrites the shared buffer even when it fails, which is why nameOf then forgets
  // the cached block.
  if (uncompress(buffer_.get(), &inflated, compressed.data(), compressedLength) != Z_OK) {
    debugTrace("Error in name cache decompression\n");
    return false;
  }
  cachedLength_ = static_cast<uint32_t>(inflated);
  cachedBlock_ = static_cast<int32_t>(block);
  return true;
}

std::string NameCache::nameOf(uint32_t id) {
  if (id == kWhitelistCacheId) return "whitelist.cache";
  if (id == kWhitelistSigdbId) return "whitelist.sigdb";
  std::lock_guard<std::mutex> lock(mutex_);
  // While names are still added the buffer holds the block being filled.
  if (!finished_ && !loaded_) return std::string();

  uint64_t start = 0;
  uint32_t block = 0;
  for (; block < blockCount_; ++block) {
    // With raw sizes 4194000 and 1000, id 4194010 passes the first block and lands in the second
    // at offset 10. kNotStoredId lies beyond the blocks of a build and ends up in the failure
    // branch.
    if (id < start + rawSizes_[block]) break;
    start += rawSizes_[block];
  }
  auto fail = [this] {
    cachedBlock_ = -1;
    return std::string();
  };
  if (block >= blockCount_) return fail();
  if (static_cast<int32_t>(block) != cachedBlock_ && !readBlock(block)) return fail();

  const uint64_t at = id - start;
  // The bound is the length the inflate really produced, not the raw size the index claims.
  if (at + 4 > cachedLength_) return fail();
  const uint8_t* record = buffer_.get() + at;
  const uint32_t length = static_cast<uint32_t>(record[0]) | static_cast<uint32_t>(record[1]) << 8 |
                          static_cast<uint32_t>(record[2]) << 16 | static_cast<uint32_t>(record[3]) << 24;
  if (length > kMaxNameLength || at + 4 + length > cachedLength_) return fail();
  return std::string(reinterpret_cast<const char*>(record + 4), length);
}

std::string NameCache::nameAndTagOf(uint32_t id, std::string& tag) {
  std::string name = nameOf(id);
  if (!startsWith(name, "v2,", true)) return name;
  const std::vector<std::string> parts = splitAtChar(name, ',');
  // A name that holds a comma itself, such as "a,b" under the tag "t", splits into four pieces and
  // comes back with its prefix.
  if (parts.size() != 3) return name;
  tag = parts[1];
  return parts[2];
}
