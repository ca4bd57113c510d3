#include "engines/matcher/PatternMatcher.h"
#include "engines/matcher/LittleEndianOut.h"
#include "engines/matcher/PatternMatcherInternals.h"
#include "engines/matcher/ScrambledBlockLoad.h"

#include <algorithm>
#include <array>
#include <cstring>

using namespace pattern_matcher_detail;

namespace {

using little_endian_out::putLE16;
using little_endian_out::putLE32;
using little_endian_out::putLE64;

constexpr size_t kNodeRecordSize = 40;

// The node record's reference fields mean nothing to a reader, so they are written as zeros.
// The output count's high half goes into the two spare bytes after its low half; files whose
// spare bytes are zero read the same as before.
void putNodeRecord(std::vector<uint8_t>& out, uint8_t kind, uint32_t firstOutput, uint32_t outputCount) {
  out.push_back(kind);
  out.insert(out.end(), 31, 0);
  putLE32(out, outputCount ? firstOutput : 0);
  putLE16(out, static_cast<uint16_t>(outputCount));
  putLE16(out, static_cast<uint16_t>(outputCount >> 16));
}

}  // namespace

// ---- saving ----

void PatternMatcher::save(std::vector<uint8_t>& out) const {
  if (!built_) {
    putLE32(out, 0);
    return;
  }
  putLE32(out, 1);
  out.push_back(window_);
  putLE32(out, static_cast<uint32_t>(entries_.size()));
  auto record = [&](uint32_t i) { putNodeRecord(out, nodes_[i].kind, nodes_[i].firstOutput, nodes_[i].outputCount); };
  auto body = [&](uint32_t i) {
    const Node& n = nodes_[i];
    if (n.kind == kTableKind) {
      std::array<uint64_t, 256> slots{};
      for (uint32_t c = n.firstChild; c < n.firstChild + n.childCount; ++c) slots[nodes_[c].key] = 1;
      for (uint64_t s : slots) putLE64(out, s);
    } else {
      for (uint32_t c = n.firstChild; c < n.firstChild + n.childCount; ++c) out.push_back(nodes_[c].key);
    }
    for (uint32_t c = n.firstChild; c < n.firstChild + n.childCount; ++c) record(c);
  };
  record(0);
  body(0);
  for (uint32_t i = 1; i < nodes_.size(); ++i) body(i);
  for (const Entry& e : entries_) {
    // The size word is 16 bits; a reader recomputes the size from the entry's own fields, so
    // a long masked pattern whose size does not fit still round-trips.
    putLE16(out, static_cast<uint16_t>(entrySize(e.length, e.masked)));
    putLE32(out, static_cast<uint32_t>(e.id));
    putLE32(out, e.length);
    putLE32(out, uint32_t(e.anchorStart) << 16 | e.anchorLength);
    const uint8_t* d = entryData_.data() + e.dataOffset;
    out.insert(out.end(), d, d + roundUp4(e.length) + (e.masked ? e.length : 0));
  }
}

int PatternMatcher::save(FILE* file, uint8_t key) const {
  if (!file) return 0;
  std::vector<uint8_t> block;
  save(block);
  xorBytes(block.data(), block.size(), key);
  return std::fwrite(block.data(), 1, block.size(), file) == block.size() ? 1 : 0;
}

// ---- loading ----

namespace {

// Bytes of pattern data the next count entries at the reader's position hold, as far as their
// headers can be read; only a size to reserve, the entries themselves are checked as they are
// taken.
size_t entryDataBytes(BoundedReader r, uint32_t count) {
  uint64_t total = 0;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t id = 0, len = 0;
    if (!r.readLE32(r.position() + 2, id) || !r.readLE32(r.position() + 6, len) || len > 0xFFFF) break;
    const uint32_t dataBytes = roundUp4(len) + ((id & 0x80000000u) == 0 ? len : 0);
    if (!r.skip(14 + uint64_t(dataBytes))) break;
    total += dataBytes;
  }
  return static_cast<size_t>(total);
}

}  // namespace

bool PatternMatcher::parseBlock(BoundedReader& r) {
  uint32_t builtWord = 0;
  if (!r.nextLE32(builtWord)) return false;
  if (builtWord == 0) return true;
  if (builtWord != 1) return false;
  const uint8_t* head = r.next(5);
  if (!head) return false;
  window_ = head[0];
  const uint32_t count = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16 | uint32_t(head[4]) << 24;
  // Every entry takes at least 14 bytes of the block; nothing is allocated beyond that.
  if (count > 0x7FFFFFFFu || uint64_t(count) * 14 > r.remaining()) return false;

  auto readRecord = [&](Node& n) {
    const uint8_t* rec = r.next(kNodeRecordSize);
    if (!rec) return false;
    n.kind = rec[0];
    if (n.kind > 3 && n.kind != kTableKind) return false;
    n.firstOutput = uint32_t(rec[32]) | uint32_t(rec[33]) << 8 | uint32_t(rec[34]) << 16 | uint32_t(rec[35]) << 24;
    n.outputCount = uint32_t(rec[36]) | uint32_t(rec[37]) << 8 | uint32_t(rec[38]) << 16 | uint32_t(rec[39]) << 24;
    return true;
  };

  nodes_.clear();
  // Every node is one record of the block, which bounds how many there can be; reserving that
  // much only claims address space, and spares copying the table each time it would grow.
  nodes_.reserve(static_cast<size_t>(std::min<uint64_t>(r.remaining() / kNodeRecordSize + 1, 0x7FFFFFFF)));
  nodes_.push_back(Node{});
  if (!readRecord(nodes_[0]) || nodes_[0].kind != kTableKind || nodes_[0].outputCount != 0) return false;
  uint64_t placed = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Every node is one 40-byte record of the block, so the node count is bounded by it.
    std::array<uint8_t, 256> keys;
    uint32_t childCount = 0;
    const uint8_t kind = nodes_[i].kind;
    if (kind == kTableKind) {
      const uint8_t* slots = r.next(256 * 8);
      if (!slots) return false;
      // Mostly zeros: eight slots are tested at once and skipped together.
      for (uint32_t group = 0; group < 256; group += 8) {
        uint64_t words[8];
        std::memcpy(words, slots + 8 * group, sizeof words);
        if ((words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] | words[7]) == 0) continue;
        for (uint32_t b = 0; b < 8; ++b)
          if (words[b] != 0) keys[childCount++] = static_cast<uint8_t>(group + b);
      }
    } else if (kind > 0) {
      const uint8_t* k = r.next(kind);
      if (!k) return false;
      for (uint32_t j = 0; j < kind; ++j) {
        if (j > 0 && k[j] <= k[j - 1]) return false;
        keys[childCount++] = k[j];
      }
    }
    if (uint64_t(childCount) * kNodeRecordSize > r.remaining()) return false;
    if (childCount && nodes_[i].depth >= window_) return false;  // anchors are at most W bytes
    nodes_[i].firstChild = static_cast<uint32_t>(nodes_.size());
    nodes_[i].childCount = childCount;
    const uint16_t depth = nodes_[i].depth;
    for (uint32_t j = 0; j < childCount; ++j) {
      Node child{};
      if (!readRecord(child)) return false;
      child.key = keys[j];
      child.depth = static_cast<uint16_t>(depth + 1);
      nodes_.push_back(child);
    }
    // Outputs take consecutive table ranges in node order and cover the table exactly.
    Node& n = nodes_[i];
    if (n.outputCount) {
      if (n.firstOutput != placed || n.outputCount > count - placed) return false;
      placed += n.outputCount;
    } else {
      n.firstOutput = 0;
    }
  }
  if (placed != count) return false;

  // Entries; each is checked against the node that owns it.
  // Entries come in table order (outputs were checked to be consecutive in node order), and
  // their bytes are measured first, so neither table grows by copying itself.
  entries_.clear();
  entries_.reserve(count);
  entryData_.clear();
  entryData_.resize(entryDataBytes(r, count));
  size_t dataUsed = 0;
  std::vector<uint8_t> path;
  std::vector<uint32_t> parent(nodes_.size(), 0);
  for (uint32_t i = 0; i < nodes_.size(); ++i)
    for (uint32_t c = nodes_[i].firstChild; c < nodes_[i].firstChild + nodes_[i].childCount; ++c) parent[c] = i;
  for (uint32_t i = 1; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (!n.outputCount) continue;
    path.assign(n.depth, 0);
    for (uint32_t x = i, d = n.depth; x != 0; x = parent[x]) path[--d] = nodes_[x].key;
    for (uint32_t k = n.firstOutput; k < n.firstOutput + n.outputCount; ++k) {
      uint32_t storedSize = 0, id = 0, len = 0, anchor = 0;
      uint16_t size16 = 0;
      if (!r.readLE16(r.position(), size16) || !r.skip(2)) return false;
      storedSize = size16;
      if (!r.nextLE32(id) || !r.nextLE32(len) || !r.nextLE32(anchor)) return false;
      if (k != entries_.size()) return false;
      Entry& e = entries_.emplace_back();
      e.id = static_cast<int32_t>(id);
      e.masked = (id & 0x80000000u) == 0;
      if ((id & 0x7FFFFFFFu) == 0 || len == 0 || len > 0xFFFF) return false;
      if ((entrySize(len, e.masked) & 0xFFFFu) != storedSize) return false;
      e.length = len;
      e.anchorStart = static_cast<uint16_t>(anchor >> 16);
      e.anchorLength = static_cast<uint16_t>(anchor);
      if (e.anchorLength != n.depth || uint32_t(e.anchorStart) + e.anchorLength > len) return false;
      const uint32_t dataBytes = roundUp4(len) + (e.masked ? len : 0);
      const uint8_t* d = r.next(dataBytes);
      if (!d) return false;
      // The anchor must be the node's own bytes, fully given, or the scan would report
      // patterns it never compared.
      if (std::memcmp(d + e.anchorStart, path.data(), n.depth) != 0) return false;
      if (e.masked) {
        const uint8_t* m = d + roundUp4(len);
        for (uint32_t j = 0; j < n.depth; ++j)
          if (m[e.anchorStart + j] != 0xFF) return false;
      }
      e.back = uint32_t(e.anchorStart) + e.anchorLength;
      e.noCompare = !e.masked && e.anchorLength < window_;
      if (e.noCompare && (e.anchorStart != 0 || e.anchorLength != len)) return false;
      // Measured over these same entries, so they fit; the check keeps a damaged block from
      // ever writing past the table.
      if (dataBytes > entryData_.size() - dataUsed) return false;
      e.dataOffset = static_cast<uint32_t>(dataUsed);
      std::memcpy(entryData_.data() + dataUsed, d, dataBytes);
      dataUsed += dataBytes;
    }
  }
  return true;
}

bool PatternMatcher::load(BoundedReader& reader) {
  if (!readBlock(reader)) return false;
  finishLoad();
  return true;
}

bool PatternMatcher::readBlock(BoundedReader& reader) {
  const uint8_t createdWindow = window_;
  clear();
  pending_.reset();
  if (!parseBlock(reader)) {
    clear();
    window_ = createdWindow;
    return false;
  }
  if (nodes_.empty()) pending_.reset(new PendingStore);  // an unbuilt block
  return true;
}

void PatternMatcher::finishLoad() {
  if (built_ || nodes_.empty()) return;
  computeFailureLinks();
  buildScanIndex();
  built_ = true;
}

int PatternMatcher::load(FILE* file, uint8_t key) {
  return loadScrambledBlock(file, key, [this](BoundedReader& reader) { return load(reader); });
}
