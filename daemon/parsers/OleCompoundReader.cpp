#include "parsers/OleCompoundReader.h"

#include <algorithm>
#include <cstring>

#include "foundation/Log.h"

namespace {

constexpr uint64_t kHeaderSize = 512;
constexpr uint32_t kHeaderMsatCount = 109;
constexpr uint32_t kMaxSatSectors = 51200;
constexpr uint32_t kFirstSpecialId = 0x80000000;  // free, end of chain, SAT and MSAT markers
constexpr uint32_t kEndOfChainId = 0xFFFFFFFE;
constexpr uint64_t kMaxImageSize = 0xFFFFFFFFull;
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kEntrySize = 128;

bool testBit(const std::vector<uint64_t>& bits, uint64_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }
void setBit(std::vector<uint64_t>& bits, uint64_t i) { bits[i >> 6] |= uint64_t{1} << (i & 63); }
void clearBit(std::vector<uint64_t>& bits, uint64_t i) { bits[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
size_t bitWords(uint64_t count) { return static_cast<size_t>((count + 63) / 64); }

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Decodes one raw directory entry; false for a named entry of an unknown type.
bool decodeEntry(const uint8_t* raw, OleDirectoryEntry& entry) {
  const uint32_t nameLength = static_cast<uint32_t>(raw[64]) | static_cast<uint32_t>(raw[65]) << 8;
  entry.size = le32(raw + 120);
  entry.startSector = le32(raw + 116);
  if (nameLength == 0) {
    // Unused slots carry no name; they are only reached through damaged links, and are then
    // taken as empty entries without links of their own.
    entry.name.assign(1, L'\0');
    entry.type = 0;
    entry.left = entry.right = -1;
    entry.child = 0xFFFFFFFF;
    return true;
  }
  const uint32_t chars = nameLength > 64 ? 31 : (nameLength < 2 ? 0 : (nameLength - 2) / 2);
  entry.name.resize(chars);
  for (uint32_t i = 0; i < chars; ++i) {
    entry.name[i] =
        static_cast<wchar_t>(static_cast<uint32_t>(raw[2 * i]) | static_cast<uint32_t>(raw[2 * i + 1]) << 8);
  }
  entry.type = raw[66];
  if (entry.type > 5) return false;
  entry.left = static_cast<int32_t>(le32(raw + 68));
  entry.right = static_cast<int32_t>(le32(raw + 72));
  entry.child = le32(raw + 76);
  return true;
}

}  // namespace

bool OleCompoundReader::parse(const uint8_t* image, uint64_t size, const std::wstring& name) {
  debugTraceWide(L"OLE Parser: start of parsing of %ls", name.c_str());
  image_ = BoundedReader(image, size);
  if (!image || size < kHeaderSize || size > kMaxImageSize) return false;

  std::memcpy(signature_.data(), image, signature_.size());
  sectorShift_ = image_.le16(30);
  miniSectorShift_ = image_.le16(32);
  satSectorCount_ = image_.le32(44);
  firstDirectorySector_ = image_.le32(48);
  miniStreamCutoff_ = image_.le32(56);
  firstShortSatSector_ = image_.le32(60);
  shortSatSectorCount_ = image_.le32(64);
  firstMsatSector_ = image_.le32(68);
  msatSectorCount_ = image_.le32(72);
  for (uint32_t i = 0; i < kHeaderMsatCount; ++i) headerMsat_[i] = image_.le32(76 + 4 * i);
  if (sectorShift_ < 9 || sectorShift_ > 12 || miniSectorShift_ > 9 || satSectorCount_ > kMaxSatSectors) return false;

  sectorSize_ = 1u << sectorShift_;
  miniSectorSize_ = 1u << miniSectorShift_;
  idsPerSector_ = sectorSize_ / 4;
  entriesPerSector_ = sectorSize_ / kEntrySize;
  sectorsInImage_ = (size - kHeaderSize) / sectorSize_;

  if (std::memcmp(signature_.data(), kSignature, sizeof kSignature) != 0) {
    debugTrace("This file is not an OLE");
    return false;
  }
  if (!loadMsat()) {
    debugTrace("Loading MSAT failed");
    return false;
  }
  if (!loadSat()) {
    debugTrace("Loading SAT failed");
    return false;
  }
  if (!loadShortSat()) {
    debugTrace("Loading shortSAT failed");
    return false;
  }
  if (!loadDirectory()) {
    debugTrace("Loading directory tree failed");
    return false;
  }
  if (!loadShortStreamContainer()) {
    debugTrace("Loading short-stream container failed");
    return false;
  }
  if (!buildTree()) {
    debugTrace("Creating OLE Tree failed");
    return false;
  }
  return true;
}

const uint8_t* OleCompoundReader::sector(uint32_t id) const {
  return image_.take(kHeaderSize + static_cast<uint64_t>(id) * sectorSize_, sectorSize_);
}

// Short sectors never straddle a sector: both sizes are powers of two, the short one the smaller.
const uint8_t* OleCompoundReader::shortSector(uint32_t id) const {
  if (id >= shortSectorsInContainer_) return nullptr;
  const uint64_t offset = static_cast<uint64_t>(id) * miniSectorSize_;
  const uint8_t* data = sector(containerChain_[static_cast<size_t>(offset / sectorSize_)]);
  return data ? data + offset % sectorSize_ : nullptr;
}

uint32_t OleCompoundReader::nextId(Table table, uint32_t id) const {
  if (table == Table::Sat) return sat_[id];
  const uint8_t* data = sector(shortSatChain_[id / idsPerSector_]);
  return data ? le32(data + 4 * (id % idsPerSector_)) : kEndOfChainId;
}

// A chain starts at a valid id and follows the table until an id that is special, out of the
// table, or already in the chain (a loop), or until maxLength ids. An id that is in the table but
// names a unit that does not exist makes the chain unreadable, so the walk fails there.
bool OleCompoundReader::walkChain(Table table, uint32_t start, uint64_t maxLength, std::vector<uint32_t>& chain) const {
  chain.clear();
  const bool isSat = table == Table::Sat;
  const uint64_t logicalCount = isSat ? satCount_ : shortSatCount_;
  const uint64_t readableCount = isSat ? sat_.size() : std::min(shortSatCount_, shortSectorsInContainer_);
  if (start >= logicalCount || start >= kFirstSpecialId || start >= readableCount) return false;
  std::vector<uint64_t>& visited = isSat ? satVisited_ : shortVisited_;
  if (visited.size() < bitWords(readableCount)) visited.assign(bitWords(readableCount), 0);
  bool readable = true;
  chain.push_back(start);
  setBit(visited, start);
  while (chain.size() < maxLength) {
    const uint32_t next = nextId(table, chain.back());
    if (next >= logicalCount || next >= kFirstSpecialId || (next < readableCount && testBit(visited, next))) break;
    if (next >= readableCount) {
      readable = false;
      break;
    }
    chain.push_back(next);
    setBit(visited, next);
  }
  for (const uint32_t id : chain) clearBit(visited, id);
  return readable;
}

bool OleCompoundReader::loadMsat() {
  const uint32_t n = satSectorCount_;
  msat_.assign(n, 0);
  std::copy_n(headerMsat_.begin(), std::min(n, kHeaderMsatCount), msat_.begin());
  if (n <= kHeaderMsatCount || msatSectorCount_ == 0) return true;
  uint32_t filled = kHeaderMsatCount;
  uint32_t current = firstMsatSector_;
  // Every extension sector fills idsPerSector - 1 ids or ends the load, so the walk is short
  // whatever the header claims.
  for (uint32_t k = 0; k < msatSectorCount_; ++k) {
    const uint8_t* data = sector(current);
    if (!data) return false;
    for (uint32_t j = 0; j + 1 < idsPerSector_; ++j) {
      if (filled == n) return true;
      msat_[filled++] = le32(data + 4 * j);
    }
    current = le32(data + 4 * (idsPerSector_ - 1));
  }
  return true;
}

bool OleCompoundReader::loadSat() {
  if (msat_.empty()) return false;
  satCount_ = static_cast<uint64_t>(msat_.size()) * idsPerSector_;
  // Entries past the last sector of the image could only lead a chain to a sector that cannot
  // be read, so they are not kept; a header that names the same SAT sector thousands of times
  // thus costs nothing. Every named SAT sector must still exist.
  const uint64_t kept = std::min<uint64_t>(satCount_, sectorsInImage_);
  sat_.assign(static_cast<size_t>(kept), 0);
  for (size_t i = 0; i < msat_.size(); ++i) {
    const uint8_t* data = sector(msat_[i]);
    if (!data) return false;
    const uint64_t first = static_cast<uint64_t>(i) * idsPerSector_;
    for (uint64_t j = 0; j < idsPerSector_ && first + j < kept; ++j) sat_[first + j] = le32(data + 4 * j);
  }
  satVisited_.assign(bitWords(sat_.size()), 0);
  return true;
}

bool OleCompoundReader::loadShortSat() {
  if (satCount_ == 0) return false;
  if (!walkChain(Table::Sat, firstShortSatSector_, UINT64_MAX, shortSatChain_)) return false;
  shortSatCount_ = static_cast<uint64_t>(shortSatChain_.size()) * idsPerSector_;
  return true;
}

bool OleCompoundReader::loadDirectory() {
  std::vector<uint32_t> chain;
  if (!walkChain(Table::Sat, firstDirectorySector_, UINT64_MAX, chain)) return false;
  entries_.assign(chain.size() * entriesPerSector_, OleDirectoryEntry{});
  for (size_t i = 0; i < chain.size(); ++i) {
    const uint8_t* data = sector(chain[i]);
    if (!data) return false;
    for (uint32_t j = 0; j < entriesPerSector_; ++j) {
      if (!decodeEntry(data + j * kEntrySize, entries_[i * entriesPerSector_ + j])) return false;
    }
  }
  return true;
}

bool OleCompoundReader::loadShortStreamContainer() {
  if (entries_.empty()) return false;
  const OleDirectoryEntry& rootEntry = entries_[0];
  if (!walkChain(Table::Sat, rootEntry.startSector, UINT64_MAX, containerChain_)) return false;
  const uint64_t containerSize = static_cast<uint64_t>(containerChain_.size()) * sectorSize_;
  if (containerSize < rootEntry.size) return false;
  shortSectorsInContainer_ = containerSize / miniSectorSize_;
  shortVisited_.assign(bitWords(std::min(shortSatCount_, shortSectorsInContainer_)), 0);
  return true;
}

bool OleCompoundReader::readStream(const OleStreamRef& ref, std::vector<uint8_t>& out) const {
  if (!image_.data() || sat_.empty()) return false;
  const bool isShort = ref.size < miniStreamCutoff_;
  const uint32_t unit = isShort ? miniSectorSize_ : sectorSize_;
  // Only the units the size needs are followed, so a long or looping chain costs no more than
  // the stream is worth.
  const uint64_t needed = std::max<uint64_t>(1, (static_cast<uint64_t>(ref.size) + unit - 1) / unit);
  std::vector<uint32_t> chain;
  if (!walkChain(isShort ? Table::ShortSat : Table::Sat, ref.startSector, needed, chain)) return false;
  if (static_cast<uint64_t>(chain.size()) * unit < ref.size) return false;

  std::vector<uint8_t> bytes(ref.size);
  uint64_t written = 0;
  for (const uint32_t id : chain) {
    const uint64_t take = std::min<uint64_t>(unit, ref.size - written);
    if (take == 0) break;
    const uint8_t* data = isShort ? shortSector(id) : sector(id);
    if (!data) return false;
    std::memcpy(bytes.data() + written, data, static_cast<size_t>(take));
    written += take;
  }
  out.swap(bytes);
  return true;
}
