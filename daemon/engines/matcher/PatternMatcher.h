#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/BoundedReader.h"
#include "engines/LargePageAllocator.h"
#include "engines/matcher/PatternHit.h"
#include "engines/matcher/PatternScanState.h"

// Finds, in one pass over a region, every occurrence of any of a large set of byte patterns
// whose bytes may carry masks. Each pattern gets an anchor: a short run of fully given bytes
// (normally four). The anchors form a trie with failure links; a scan locates anchor ends and
// verifies each pattern that owns the anchor in full, with its masks, against the data.
//
// Patterns are collected, then built once; a built matcher is read only and may be scanned by
// any number of threads at once, each with its own PatternScanState and PatternHitArray.
// Adding, building, saving and loading happen on one thread before the matcher is shared.
class PatternMatcher {
 public:
  explicit PatternMatcher(uint8_t window);
  ~PatternMatcher();
  PatternMatcher(const PatternMatcher&) = delete;
  PatternMatcher& operator=(const PatternMatcher&) = delete;

  // The pattern's id (the n-th distinct pattern gets n; a repeat gets the first one's id), or
  // -1 once the matcher is built. mask may be null; both arrays are copied.
  int32_t addPattern(uint16_t length, const uint8_t* bytes, const uint8_t* mask);

  // Chooses the anchors and builds the automaton. Nothing happens when already built or when
  // nothing was added (an empty matcher stays unbuilt and finds nothing).
  void build();

  // Scans the state's region from its cursor. Returns when the region is exhausted, when the
  // stop flag is seen set, or when more than PatternHitArray::kPauseAbove hits wait; the
  // caller then empties the array and calls again to resume where the scan paused.
  void scanRegion(PatternScanState& state, PatternHitArray& hits, const int32_t* stop) const;

  // Matcher block as the index file holds it, before scrambling. An unbuilt matcher writes
  // only its first word.
  void save(std::vector<uint8_t>& out) const;
  // 1 on success, 0 on a failed write; the block is XORed with key.
  int save(FILE* file, uint8_t key) const;

  // Reads a matcher block (unscrambled) at the reader's position into this freshly created
  // matcher and advances the reader past it. Every count, kind, index and anchor is checked
  // against the block and against the rest of the structure; false leaves the matcher empty
  // and unbuilt, and it must not be scanned for anything but nothing.
  bool load(BoundedReader& reader);
  // 1 on success, 0 on a short or inconsistent block read from the file's position.
  int load(FILE* file, uint8_t key);
  // load in two steps, so that several matchers read from one file can derive their scan
  // tables side by side: readBlock checks and takes the block exactly as load does;
  // finishLoad then builds what the scan needs. Until it has run the matcher finds nothing.
  bool readBlock(BoundedReader& reader);
  void finishLoad();

  // A pattern of one byte value repeated and given in full (no mask bit left open). Its hit at
  // start s comes in the scan's order as the hits of position s + reportBack - 1 do.
  struct ByteRun {
    int32_t id;
    uint8_t value;
    uint16_t length;
    uint32_t reportBack;
  };
  // Every such pattern of a built matcher, by ascending id.
  std::vector<ByteRun> byteRuns() const;
  // A pattern placed once whose scan window is one byte value repeated: the scan finds it
  // wherever that value runs (zero fill, padding, spaces), so most data holds it many times.
  // Its bytes, and its mask (0xFF where a byte is given in full).
  struct DenseWindow {
    int32_t id;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> mask;
  };
  // Every such pattern of a built matcher, by ascending id.
  std::vector<DenseWindow> denseWindows() const;
  // Leaves the given patterns out of every later scan: they are never found, and every other
  // pattern is found as before, in the same order. An empty list takes every pattern back in.
  // False, and nothing changes, when the matcher is unbuilt or its scan walks the automaton
  // (it then has one-byte anchors and finds every pattern).
  bool silence(std::vector<int32_t> ids);
  const std::vector<int32_t>& silenced() const { return silenced_; }

  // Caps the processor features every later scan may use: 0 none of the wide instructions,
  // 1 eight positions at a time, 2 whatever the processor has (the default). Results never
  // depend on it; tests use it to run each path on one machine.
  static void capWideScan(int level);

  bool built() const { return built_; }
  uint8_t window() const { return window_; }
  // Entries in the table: distinct patterns before the build, placed patterns after it.
  int32_t count() const;
  // Highest pattern id the table holds (0 when empty); callers size id-indexed tables by it.
  int32_t highestPatternId() const;

 private:
  struct Pending {
    int32_t id;
    uint16_t length;
    bool masked;
    uint32_t dataOffset;  // bytes, then the mask when masked, in pending_.data
  };
  struct PendingStore;

  struct Entry {
    int32_t id;  // bit 31 set when there is no mask
    uint32_t length;
    uint16_t anchorStart;
    uint16_t anchorLength;
    uint32_t back;        // anchorStart + anchorLength: distance from cursor to pattern start
    uint32_t dataOffset;  // bytes, then the mask when masked, in entryData_
    bool noCompare;       // unmasked whole-pattern anchor shorter than the window
    bool masked;
    uint16_t triggerStart;  // the window the scan looks for (see buildScanIndex)
    uint16_t triggerLength;
    uint64_t quickMask;  // the first (up to) eight pattern bytes, for a cheap first test
    uint64_t quickBytes;
  };

  // Node arrays, indexed in breadth-first order (0 is the root); a node's children are
  // consecutive indices with ascending keys.
  struct Node {
    uint8_t kind;
    uint8_t key;  // byte on the edge from the parent
    uint16_t depth;
    uint32_t firstChild;
    uint32_t childCount;
    uint32_t fail;
    uint32_t firstOutput;
    uint32_t outputCount;  // 32 bits: a popular anchor may own more than 65535 patterns
  };

  struct ScanAnchor {
    uint32_t firstEntry;  // into ScanIndex::entries
    uint32_t entryCount;
    uint32_t depth;
    uint32_t pathOffset;  // anchor bytes in anchorPaths_
  };

  class AnchorFilter;
  class AnchorTable;
  struct ScanIndex;

  void clear();
  void chooseAnchors(std::vector<uint16_t>& start, std::vector<uint16_t>& length) const;
  void computeFailureLinks();
  void buildScanIndex();
  void buildPairBuckets(ScanIndex& idx, const std::vector<uint32_t>& windows) const;
  bool isSilenced(const Entry& e) const;
  // The keys the scan looks the entry's window up by: one per value its open bits allow.
  void windowKeys(const Entry& e, std::vector<uint32_t>& keys) const;
  uint32_t childOf(uint32_t node, uint8_t byte) const;
  bool matchesAt(const Entry& e, const uint8_t* region, size_t regionLength, size_t start) const;
  static bool report(const Entry& e, size_t start, PatternHitArray& hits);
  bool verifyEntries(uint32_t first, uint32_t count, size_t cursorOffset, size_t regionLength, const uint8_t* region,
                     PatternHitArray& hits) const;
  template <bool Reorder>
  bool verifyAtPosition(const uint8_t* region, size_t regionLength, size_t position, PatternHitArray& hits,
                        PatternPendingRing& pending, std::vector<uint32_t>* passed = nullptr) const;
  void planRunChecks();
  bool releasePending(PatternScanState& state, size_t upTo, PatternHitArray& hits) const;
  template <bool Reorder, bool Has4, bool Has3, bool Has2>
  void scanAnchors(PatternScanState& state, PatternHitArray& hits, const int32_t* stop) const;
  void scanAutomaton(PatternScanState& state, PatternHitArray& hits, const int32_t* stop) const;
  bool parseBlock(BoundedReader& reader);

  uint8_t window_;
  bool built_ = false;

  std::unique_ptr<PendingStore> pending_;

  std::vector<Entry, LargePageAllocator<Entry>> entries_;
  std::vector<uint8_t, LargePageAllocator<uint8_t>> entryData_;
  std::vector<Node, LargePageAllocator<Node>> nodes_;
  std::unique_ptr<ScanIndex> scan_;
  std::vector<int32_t> silenced_;  // pattern ids, ascending
};
