#include "engines/matcher/PatternMatcher.h"
#include "engines/matcher/PatternMatcherInternals.h"

#include <algorithm>
#include <array>
#include <cstring>

using namespace pattern_matcher_detail;

namespace {

constexpr int kFrequencyPasses = 100;

}  // namespace

// ---- lifecycle ----

PatternMatcher::PatternMatcher(uint8_t window) : window_(window), pending_(new PendingStore) {}

PatternMatcher::~PatternMatcher() = default;

void PatternMatcher::clear() {
  built_ = false;
  pending_.reset(new PendingStore);
  entries_.clear();
  entryData_.clear();
  nodes_.clear();
  scan_.reset();
}

// A matcher whose block was read but not yet finished already holds its placed table.
int32_t PatternMatcher::count() const {
  return !nodes_.empty() ? static_cast<int32_t>(entries_.size())
                         : static_cast<int32_t>(pending_ ? pending_->patterns.size() : 0);
}

int32_t PatternMatcher::highestPatternId() const {
  int32_t highest = 0;
  if (!nodes_.empty()) {
    for (const Entry& e : entries_) highest = std::max(highest, e.id & 0x7FFFFFFF);
  } else if (pending_) {
    highest = static_cast<int32_t>(pending_->patterns.size());
  }
  return highest;
}

// ---- adding ----

int32_t PatternMatcher::addPattern(uint16_t length, const uint8_t* bytes, const uint8_t* mask) {
  if (built_ || !pending_) return -1;
  PendingStore& store = *pending_;
  // Patterns are only collected here; the table is put in its order once, at the build.
  const uint32_t offset = static_cast<uint32_t>(store.data.size());
  if (length) store.data.insert(store.data.end(), bytes, bytes + length);
  if (mask && length) store.data.insert(store.data.end(), mask, mask + length);
  const uint32_t index = static_cast<uint32_t>(store.patterns.size());
  store.patterns.push_back(Pending{static_cast<int32_t>(index + 1), length, mask != nullptr, offset});
  auto [it, inserted] = store.index.insert(index);
  if (!inserted) {
    store.patterns.pop_back();
    store.data.resize(offset);
    return store.patterns[*it].id;
  }
  return static_cast<int32_t>(index + 1);
}

// ---- building ----

void PatternMatcher::chooseAnchors(std::vector<uint16_t>& start, std::vector<uint16_t>& length) const {
  const PendingStore& store = *pending_;
  const size_t n = store.patterns.size();
  const uint32_t W = window_;
  start.assign(n, 0);
  length.assign(n, 0);
  std::vector<uint8_t> chosen(n, 0);

  // cleanRun[j]: fully given bytes from j on; a window (j, w) is clean when cleanRun[j] >= w.
  auto cleanRuns = [&](size_t k, std::vector<uint32_t>& run) {
    const Pending& p = store.patterns[k];
    const uint8_t* m = p.masked ? store.data.data() + p.dataOffset + p.length : nullptr;
    run.assign(p.length + 1u, 0);
    for (size_t j = p.length; j-- > 0;) run[j] = (!m || m[j] == 0xFF) ? run[j + 1] + 1 : 0;
  };

  // Good windows, by pattern: (start, first byte) in ascending start order.
  std::vector<uint32_t> goodBegin(n + 1, 0);
  std::vector<std::pair<uint16_t, uint8_t>> good;
  std::array<std::vector<uint32_t>, 256> byFirstByte;
  std::array<int64_t, 256> histogram{};
  std::vector<uint32_t> run;
  for (size_t k = 0; k < n; ++k) {
    goodBegin[k] = static_cast<uint32_t>(good.size());
    const Pending& p = store.patterns[k];
    if (W == 0 || p.length < W) continue;
    cleanRuns(k, run);
    const uint8_t* b = store.data.data() + p.dataOffset;
    std::array<bool, 256> seen{};
    for (uint32_t j = 0; j + W <= p.length; ++j) {
      if (run[j] < W) continue;
      bool repeats = false;
      for (uint32_t i = 1; i < W && !repeats; ++i) repeats = b[j + i] == b[j];
      if (repeats) continue;
      good.emplace_back(static_cast<uint16_t>(j), b[j]);
      ++histogram[b[j]];
      if (!seen[b[j]]) {
        seen[b[j]] = true;
        byFirstByte[b[j]].push_back(static_cast<uint32_t>(k));
      }
    }
  }
  goodBegin[n] = static_cast<uint32_t>(good.size());

  // Frequency passes: each pass anchors every remaining pattern that has a good window
  // starting with the most frequent first byte, so those patterns share one depth-1 node.
  for (int pass = 0; pass < kFrequencyPasses; ++pass) {
    int best = 0;
    for (int b = 1; b < 256; ++b)
      if (histogram[b] > histogram[best]) best = b;
    if (histogram[best] == 0) break;  // every later pass would assign nothing as well
    for (uint32_t k : byFirstByte[best]) {
      if (chosen[k]) continue;
      for (uint32_t g = goodBegin[k]; g < goodBegin[k + 1]; ++g) {
        if (good[g].second == best) {
          start[k] = good[g].first;
          length[k] = static_cast<uint16_t>(W);
          chosen[k] = 1;
          break;
        }
      }
      for (uint32_t g = goodBegin[k]; g < goodBegin[k + 1]; ++g) --histogram[good[g].second];
    }
    byFirstByte[best].clear();
  }

  for (size_t k = 0; k < n; ++k) {
    if (chosen[k]) continue;
    const Pending& p = store.patterns[k];
    cleanRuns(k, run);
    if (p.length >= W) {
      // First clean window of the full width.
      for (uint32_t j = 0; j + W <= p.length; ++j) {
        if (run[j] >= W) {
          start[k] = static_cast<uint16_t>(j);
          length[k] = static_cast<uint16_t>(W);
          chosen[k] = 1;
          break;
        }
      }
    } else if (run[0] >= p.length) {
      start[k] = 0;  // short and fully given: the whole pattern is its anchor
      length[k] = p.length;
      chosen[k] = 1;
    }
    // Short windows: the rightmost clean window of the widest width that has one.
    for (uint32_t w = W; !chosen[k] && w >= 2; --w) {
      for (uint32_t j = p.length >= w ? p.length - w + 1 : 0; j-- > 0;) {
        if (run[j] >= w) {
          start[k] = static_cast<uint16_t>(j);
          length[k] = static_cast<uint16_t>(w);
          chosen[k] = 1;
          break;
        }
      }
    }
  }
}

void PatternMatcher::build() {
  if (built_ || !pending_ || pending_->patterns.empty()) return;
  PendingStore& store = *pending_;
  std::vector<Pending>& pats = store.patterns;
  const uint8_t* data = store.data.data();

  // The table's order: length, bytes, masked before unmasked, then the mask bytes.
  std::sort(pats.begin(), pats.end(), [data](const Pending& a, const Pending& b) {
    if (a.length != b.length) return a.length < b.length;
    if (int c = std::memcmp(data + a.dataOffset, data + b.dataOffset, a.length)) return c < 0;
    if (a.masked != b.masked) return a.masked;
    if (!a.masked) return false;
    return std::memcmp(data + a.dataOffset + a.length, data + b.dataOffset + b.length, a.length) < 0;
  });

  std::vector<uint16_t> anchorStart, anchorLength;
  chooseAnchors(anchorStart, anchorLength);

  // Temporary trie over the anchors; each node lists its patterns in table order. A pattern
  // without an anchor of at least one byte is attached nowhere: it can never be found, and it
  // takes no place in the final table, so the table's count is what was actually placed.
  struct TempNode {
    std::vector<std::pair<uint8_t, uint32_t>> children;  // ascending bytes
    std::vector<uint32_t> outputs;
  };
  std::vector<TempNode> temp(1);
  for (size_t k = 0; k < pats.size(); ++k) {
    if (anchorLength[k] == 0) continue;
    const uint8_t* a = data + pats[k].dataOffset + anchorStart[k];
    uint32_t node = 0;
    for (uint32_t i = 0; i < anchorLength[k]; ++i) {
      auto& ch = temp[node].children;
      auto it = std::lower_bound(ch.begin(), ch.end(), a[i], [](const auto& c, uint8_t v) { return c.first < v; });
      if (it != ch.end() && it->first == a[i]) {
        node = it->second;
      } else {
        uint32_t fresh = static_cast<uint32_t>(temp.size());
        ch.insert(it, {a[i], fresh});
        temp.emplace_back();
        node = fresh;
      }
    }
    temp[node].outputs.push_back(static_cast<uint32_t>(k));
  }

  // Breadth-first numbering: children of one node get consecutive indices in byte order, and
  // each node's patterns take the next free range of the table.
  std::vector<uint32_t> order{0};
  nodes_.clear();
  nodes_.push_back(Node{kTableKind, 0, 0, 1, 0, 0, 0, 0});
  entries_.clear();
  entryData_.clear();
  for (size_t i = 0; i < order.size(); ++i) {
    TempNode& t = temp[order[i]];
    Node& node = nodes_[i];
    if (i != 0 && !t.outputs.empty()) {
      node.firstOutput = static_cast<uint32_t>(entries_.size());
      node.outputCount = static_cast<uint32_t>(t.outputs.size());
      for (uint32_t k : t.outputs) {
        const Pending& p = pats[k];
        Entry e{};
        e.id = p.id | (p.masked ? 0 : static_cast<int32_t>(0x80000000u));
        e.length = p.length;
        e.anchorStart = anchorStart[k];
        e.anchorLength = anchorLength[k];
        e.masked = p.masked;
        e.dataOffset = static_cast<uint32_t>(entryData_.size());
        const uint8_t* b = data + p.dataOffset;
        entryData_.insert(entryData_.end(), b, b + p.length);
        entryData_.insert(entryData_.end(), roundUp4(p.length) - p.length, 0);
        if (p.masked) entryData_.insert(entryData_.end(), b + p.length, b + 2 * p.length);
        entries_.push_back(e);
      }
    }
    const uint32_t childCount = static_cast<uint32_t>(t.children.size());
    const uint16_t depth = node.depth;
    if (i != 0) node.kind = (childCount > 3 || depth == 1) ? kTableKind : static_cast<uint8_t>(childCount);
    nodes_[i].firstChild = static_cast<uint32_t>(nodes_.size());
    nodes_[i].childCount = childCount;
    for (auto& [byte, child] : t.children) {
      order.push_back(child);
      nodes_.push_back(Node{0, byte, static_cast<uint16_t>(depth + 1), 0, 0, 0, 0, 0});
    }
    std::vector<std::pair<uint8_t, uint32_t>>().swap(t.children);
    std::vector<uint32_t>().swap(t.outputs);
  }
  for (Entry& e : entries_) {
    e.back = uint32_t(e.anchorStart) + e.anchorLength;
    e.noCompare = !e.masked && e.anchorLength < window_;
  }
  pending_.reset();
  computeFailureLinks();
  buildScanIndex();
  built_ = true;
}

uint32_t PatternMatcher::childOf(uint32_t node, uint8_t byte) const {
  const Node& n = nodes_[node];
  uint32_t lo = n.firstChild, hi = n.firstChild + n.childCount;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (nodes_[mid].key < byte)
      lo = mid + 1;
    else
      hi = mid;
  }
  return (lo < n.firstChild + n.childCount && nodes_[lo].key == byte) ? lo : kNoNode;
}

void PatternMatcher::computeFailureLinks() {
  // Breadth first, so every node's link is known before its children need it. Every chain
  // ends at the root, whose children are looked up in a direct table; other nodes' children
  // are searched in a packed copy of the edge bytes rather than through the wide node table.
  const size_t count = nodes_.size();
  std::vector<uint8_t> keys(count);
  for (size_t i = 0; i < count; ++i) keys[i] = nodes_[i].key;
  std::array<uint32_t, 256> rootChild{};  // 0 where the root has no child: no child is node 0
  for (uint32_t c = nodes_[0].firstChild; c < nodes_[0].firstChild + nodes_[0].childCount; ++c) {
    rootChild[keys[c]] = c;
    nodes_[c].fail = 0;
  }
  nodes_[0].fail = 0;
  for (uint32_t i = 1; i < count; ++i) {
    const Node& n = nodes_[i];
    for (uint32_t c = n.firstChild; c < n.firstChild + n.childCount; ++c) {
      const uint8_t key = keys[c];
      uint32_t f = n.fail;
      uint32_t link = 0;
      for (;;) {
        if (f == 0) {
          link = rootChild[key];
          break;
        }
        const Node& fn = nodes_[f];
        const uint8_t* first = keys.data() + fn.firstChild;
        const uint8_t* last = first + fn.childCount;
        const uint8_t* at = std::lower_bound(first, last, key);
        if (at != last && *at == key) {
          link = fn.firstChild + static_cast<uint32_t>(at - first);
          break;
        }
        f = fn.fail;
      }
      nodes_[c].fail = link;
    }
  }
}
