#include "engines/matcher/BinarySignatureMatcher.h"
#include "foundation/ThreadName.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "engines/matcher/MatcherIndexFile.h"
#include "engines/matcher/PeRawLayout.h"
#include "engines/pe/PeParser.h"

namespace {

// PatternMatcher offsets are 32-bit within a region, so larger regions are scanned in chunks
// that overlap by the longest possible pattern; a hit that starts in the overlap is left to the
// next chunk, so every occurrence is reported once.
constexpr uint64_t kChunk = uint64_t{1} << 28;
constexpr uint64_t kPatternOverlap = 65536;
constexpr uint64_t kRollingOverlap = 2048;
constexpr int64_t kReportSlack = 65536;

bool stopSet(const int32_t* stop) { return stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0; }

using pe_raw_layout::entryPointRaw;
using pe_raw_layout::roundDown;
using pe_raw_layout::roundUp;

struct Chunk {
  uint64_t offset;   // in the whole buffer
  uint64_t length;   // bytes scanned
  uint64_t keepBelow;  // hits starting at or past this region offset belong to the next chunk
};

std::vector<Chunk> chunksOf(const BinarySignatureMatcher::Region& r, uint64_t overlap) {
  std::vector<Chunk> out;
  uint64_t at = 0;
  do {
    const uint64_t rest = r.length - at;
    if (rest <= kChunk + overlap) {
      out.push_back({r.offset + at, rest, rest});
      break;
    }
    out.push_back({r.offset + at, kChunk + overlap, kChunk});
    at += kChunk;
  } while (at < r.length);
  return out;
}

// The hit array of the calling thread, made once and never zero-filled: a scan thread matches
// file after file, and a fresh array per match (over 100 KiB, zeroed, then handed back to the
// system) cost more than matching a small file. Only the entries below count are ever read.
PatternHitArray& threadHitArray() {
  thread_local const std::unique_ptr<PatternHitArray> hits = std::make_unique_for_overwrite<PatternHitArray>();
  return *hits;
}

// How far a scan handed its hits on. An occurrence of a pattern was handed on when the scan
// completed, or when it starts before the chunk the scan stopped in, or when it starts in that
// chunk's own part (below keepBelow) and the scan's order had passed the position it comes with.
struct ScanProgress {
  bool complete = true;
  uint64_t chunkOffset = 0;
  uint64_t chunkKeepEnd = 0;  // chunkOffset + keepBelow
  uint64_t reportedBelow = 0;  // positions below this (whole buffer) were handed on

  bool handedOn(uint64_t start, uint64_t reportAt) const {
    return complete || start < chunkOffset || (start < chunkKeepEnd && reportAt < reportedBelow);
  }
};

// Scans every region with one automaton and hands each hit (absolute offset) to sink. Returns
// early when stop is seen set. Not reentrant on one thread: sink must not scan again.
template <typename Sink>
ScanProgress scanRegions(const PatternMatcher& matcher, const uint8_t* data,
                         const std::vector<BinarySignatureMatcher::Region>& regions, const int32_t* stop,
                         bool checkStopPerBatch, Sink&& sink) {
  PatternHitArray* const hits = &threadHitArray();
  PatternScanState state(matcher);
  ScanProgress progress;
  for (const auto& region : regions) {
    for (const Chunk& chunk : chunksOf(region, kPatternOverlap)) {
      progress = {false, chunk.offset, chunk.offset + chunk.keepBelow, chunk.offset};
      if (stopSet(stop)) return progress;
      state.setRegion(data + chunk.offset, chunk.length);
      do {
        hits->count = 0;
        matcher.scanRegion(state, *hits, stop);
        if (checkStopPerBatch && stopSet(stop)) return progress;
        for (int32_t i = 0; i < hits->count; ++i) {
          const PatternHit& h = hits->hits[i];
          if (h.offset < 0 || static_cast<uint64_t>(h.offset) >= chunk.keepBelow) continue;
          sink(h.patternId, static_cast<int64_t>(chunk.offset) + h.offset, h.length);
        }
        progress.reportedBelow = chunk.offset + static_cast<uint64_t>(state.cursor - state.regionStart);
      } while (state.cursor != state.regionEnd && !stopSet(stop));
      if (state.cursor != state.regionEnd) return progress;
    }
  }
  return ScanProgress{};
}

}  // namespace

struct BinarySignatureMatcher::ScanJob {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  const PeParser* pe = nullptr;
  std::vector<Region> regions;
  std::vector<SignatureHit> hits;
  std::mutex doneMutex;
  std::condition_variable doneCondition;
  bool done = false;
};

// The ends that chains of each match id reached, for one match call. The result only says
// whether a signature was found, and every chain kept here starts where its signature's
// location accepts it, so which start reached an end does not matter: an end is kept once.
// A match id keeps its ends as runs of consecutive offsets (a zero run is one entry); one whose
// ends are too scattered for that (a part repeating every few bytes) switches to a bitmap over
// the span a later part can still reach, so its memory stays fixed whatever the data.
struct BinarySignatureMatcher::ChainState {
  struct Run {
    int64_t first;
    int64_t last;
    int64_t start;
  };
  static constexpr size_t kRunsBeforeBitmap = 1024;
  // Live ends lie within the widest gap plus twice the longest pattern of the newest hit start.
  static constexpr int64_t kBitmapSpan = int64_t{1} << 18;
  static constexpr size_t kBitmapWords = static_cast<size_t>(kBitmapSpan / 64);
  static constexpr size_t kBitmapCost = kBitmapWords * 8 / sizeof(Run);  // in runs, for the budget

  struct Chains {
    std::vector<Run> runs;  // ascending, disjoint and not touching, from index head on
    size_t head = 0;
    int64_t reach = 0;  // the widest gap the next part allows
    std::unique_ptr<uint64_t[]> bits;  // bit (end mod kBitmapSpan), for ends from bitsFrom on
    int64_t bitsFrom = 0;
    int64_t bitsStart = 0;  // the start of one of the chains in the bitmap
    int64_t prunedAt = -1;  // the value of now at the last prune
  };

  std::vector<Chains> chains;
  std::vector<uint32_t> ids;        // the match id of each chains entry
  std::vector<uint32_t> slotKey;    // open addressing by match id; 0 is free (ids start at 1)
  std::vector<uint32_t> slotIndex;  // into chains
  // Which keys below keySpace have an entry, a bit each. Most lookups are for a part whose
  // predecessor never hit in this buffer; the bit answers those without probing the table.
  // Keys at or past keySpace (all of them when it is 0) are always probed.
  size_t keySpace = 0;
  std::vector<uint64_t> held;  // allocated with the first entry
  size_t total = 0;  // live runs, a bitmap counting as kBitmapCost
  int64_t now = 0;   // the furthest hit start so far
  int64_t lastSweep = INT64_MIN / 2;

  static size_t slotOf(uint32_t id, size_t mask) { return (id * 0x9E3779B1u) & mask; }

  Chains* lookup(uint32_t id) {
    if (slotKey.empty()) return nullptr;
    const size_t mask = slotKey.size() - 1;
    for (size_t i = slotOf(id, mask);; i = (i + 1) & mask) {
      if (slotKey[i] == id) return &chains[slotIndex[i]];
      if (slotKey[i] == 0) return nullptr;
    }
  }

  Chains& obtain(uint32_t id) {
    if (Chains* c = lookup(id)) return *c;
    if ((chains.size() + 1) * 2 > slotKey.size()) {
      const size_t size = slotKey.empty() ? 64 : slotKey.size() * 2;
      slotKey.assign(size, 0);
      slotIndex.assign(size, 0);
      for (size_t n = 0; n < chains.size(); ++n) place(ids[n], n);
    }
    if (id < keySpace) {
      if (held.empty()) held.assign((keySpace + 63) / 64, 0);
      held[id / 64] |= uint64_t{1} << (id % 64);
    }
    chains.emplace_back();
    ids.push_back(id);
    place(id, chains.size() - 1);
    return chains.back();
  }

  void place(uint32_t id, size_t n) {
    const size_t mask = slotKey.size() - 1;
    size_t i = slotOf(id, mask);
    while (slotKey[i] != 0) i = (i + 1) & mask;
    slotKey[i] = id;
    slotIndex[i] = static_cast<uint32_t>(n);
  }

  size_t live(const Chains& c) const { return c.runs.size() - c.head; }

  static uint64_t& word(Chains& c, int64_t end) {
    return c.bits[static_cast<size_t>(end % kBitmapSpan) / 64];
  }

  // Hits arrive by ascending report position, and a hit starts at most one pattern length
  // (16-bit) before any hit reported earlier, so no later part can reach an end older than this.
  // Ends that died since the last prune are harmless to a search (no later part reaches them,
  // and the bitmap's span leaves room for kPruneStep of lag), so a prune runs only once the
  // newest start has moved kPruneStep past the last one, unless the count must be exact.
  static constexpr int64_t kPruneStep = 4096;
  static_assert(kBitmapSpan > kOpenGapWindow + kReportSlack + 65535 + kPruneStep);
  // Called on every insert and lookup, and nearly always with nothing to do: the test stays
  // inline and the work does not.
  void prune(Chains& c, bool exact = false) {
    if (c.prunedAt == now) return;
    if (!exact && c.prunedAt >= 0 && now - c.prunedAt < kPruneStep) return;
    pruneNow(c);
  }

  [[gnu::noinline]] void pruneNow(Chains& c) {
    c.prunedAt = now;
    const int64_t dead = std::max<int64_t>(0, now - c.reach - kReportSlack);
    if (c.bits) {
      if (dead <= c.bitsFrom) return;
      if (dead - c.bitsFrom >= kBitmapSpan) {
        std::fill(c.bits.get(), c.bits.get() + kBitmapWords, 0);
      } else {
        for (int64_t e = c.bitsFrom; e < dead;) {
          const int64_t bit = e % 64;
          const int64_t n = std::min<int64_t>(64 - bit, dead - e);
          const uint64_t ones = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << bit;
          word(c, e) &= ~ones;
          e += n;
        }
      }
      c.bitsFrom = dead;
      return;
    }
    while (c.head < c.runs.size() && c.runs[c.head].last < dead) {
      ++c.head;
      --total;
    }
    if (c.head == c.runs.size()) {
      c.runs.clear();
      c.head = 0;
    } else if (c.head >= 64 && c.head * 2 >= c.runs.size()) {
      c.runs.erase(c.runs.begin(), c.runs.begin() + static_cast<std::ptrdiff_t>(c.head));
      c.head = 0;
    }
  }

  void insert(uint32_t matchId, int64_t reach, int64_t end, int64_t start) {
    if (matchId == 0) return;
    Chains& c = obtain(matchId);
    c.reach = std::min<int64_t>(reach, kOpenGapWindow);
    prune(c);
    if (c.bits) {
      if (end >= c.bitsFrom && end - c.bitsFrom < kBitmapSpan) word(c, end) |= uint64_t{1} << (end % 64);
      return;
    }
    auto full = [&] { return total >= kMaxChainPerCall && live(c) >= kChainQuotaPerMatchId; };
    if (full()) {
      // Sweep every match id at most once per window of progress, so sweeps stay linear.
      if (now - lastSweep > kOpenGapWindow) {
        lastSweep = now;
        for (Chains& other : chains) prune(other, true);
      }
      prune(c, true);
      if (full()) return;
    }
    add(c, end, start);
    if (live(c) > kRunsBeforeBitmap) {
      prune(c, true);
      if (live(c) > kRunsBeforeBitmap) toBitmap(c);
    }
  }

  void toBitmap(Chains& c) {
    c.bits = std::make_unique<uint64_t[]>(kBitmapWords);  // zeroed
    c.bitsFrom = std::max<int64_t>(0, now - c.reach - kReportSlack);
    c.bitsStart = c.runs[c.head].start;
    for (size_t i = c.head; i < c.runs.size(); ++i) {
      // A long run (zeros) may reach past the span the bitmap covers.
      const int64_t last = std::min(c.runs[i].last, c.bitsFrom + kBitmapSpan - 1);
      for (int64_t e = std::max(c.runs[i].first, c.bitsFrom); e <= last; ++e) word(c, e) |= uint64_t{1} << (e % 64);
    }
    total -= live(c);
    total += kBitmapCost;
    std::vector<Run>().swap(c.runs);
    c.head = 0;
  }

  void add(Chains& c, int64_t end, int64_t start) {
    std::vector<Run>& v = c.runs;
    if (c.head == v.size() || end > v.back().last + 1) {
      v.push_back({end, end, start});
      ++total;
      return;
    }
    if (end == v.back().last + 1) {
      v.back().last = end;
      return;
    }
    // An end behind the newest run (a longer pattern reported later): the first run that
    // touches or lies after it.
    auto at = std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(c.head), v.end(), end,
                               [](const Run& r, int64_t e) { return r.last + 1 < e; });
    if (end >= at->first && end <= at->last) return;
    if (end == at->last + 1) {
      at->last = end;
      auto next = at + 1;
      if (next != v.end() && next->first == end + 1) {
        at->last = next->last;
        v.erase(next);
        --total;
      }
      return;
    }
    if (end + 1 == at->first) {
      at->first = end;
      return;
    }
    v.insert(at, {end, end, start});
    ++total;
  }

  // A start of a chain of matchId whose end lies in [lo, hi].
  bool mayHold(uint32_t id) const {
    return id >= keySpace || (!held.empty() && (held[id / 64] >> (id % 64) & 1));
  }

  bool find(uint32_t matchId, int64_t lo, int64_t hi, int64_t& start) {
    Chains* found = lookup(matchId);
    if (!found) return false;
    Chains& c = *found;
    prune(c);
    if (c.bits) {
      lo = std::max(lo, c.bitsFrom);
      hi = std::min(hi, c.bitsFrom + kBitmapSpan - 1);
      // The newest end first, a word at a time.
      for (int64_t e = hi; e >= lo;) {
        const int64_t bit = e % 64;
        const int64_t low = std::max<int64_t>(0, lo - (e - bit));
        uint64_t w = word(c, e) >> low << low;
        if (bit < 63) w &= (uint64_t{2} << bit) - 1;
        if (w) {
          start = c.bitsStart;
          return true;
        }
        e -= bit + 1;
      }
      return false;
    }
    if (c.head == c.runs.size() || c.runs.back().last < lo) return false;
    const auto begin = c.runs.begin() + static_cast<std::ptrdiff_t>(c.head);
    auto after = std::upper_bound(begin, c.runs.end(), hi, [](int64_t h, const Run& r) { return h < r.first; });
    if (after == begin) return false;
    --after;
    if (after->last < lo) return false;
    start = after->start;
    return true;
  }
};

// The runs of the bytes that run parts are made of, in the buffer of one match call, found the
// first time a search needs them: maximal runs at least as long as the byte's shortest run part,
// each cut to the scanned region it lies in (an occurrence counts only inside one region, as the
// automaton sees it). Also the signatures a forward search found, which count once the scan has
// passed the place where the run would have been found.
struct BinarySignatureMatcher::RunSearch {
  struct Found {
    uint64_t start;
    uint64_t reportAt;
    int32_t recordOffset;
    int32_t signatureRecord;
    int64_t chainStart;
  };

  RunSearch(const uint8_t* d, const std::vector<Region>& r, const std::array<uint16_t, 256>& s)
      : data(d), regions(r), shortest(s) {}

  // The least end in [lo, hi] of a run of value at least length bytes long, or -1.
  int64_t firstEnd(uint8_t value, uint16_t length, int64_t lo, int64_t hi) {
    const std::vector<Run>& runs = runsOf(value);
    auto it = std::lower_bound(runs.begin(), runs.end(), lo, [](const Run& r, int64_t at) { return r.end < at; });
    for (; it != runs.end() && it->start + length <= hi; ++it) {
      if (it->end - it->start < length) continue;
      const int64_t end = std::max<int64_t>(it->start + length, lo);
      if (end <= std::min<int64_t>(it->end, hi)) return end;
    }
    return -1;
  }

  // Keeps, per signature, the find the scan reaches first: it is handed on whenever any is, and
  // a part common in the buffer adds one entry, not one per occurrence.
  void note(const Found& f) {
    const auto [at, fresh] = foundOf.try_emplace(f.recordOffset, found.size());
    if (fresh)
      found.push_back(f);
    else if (f.reportAt < found[at->second].reportAt)
      found[at->second] = f;
  }

  std::vector<Found> found;

 private:
  std::unordered_map<int32_t, size_t> foundOf;
  struct Run {
    int64_t start;
    int64_t end;  // past the last byte
  };

  const std::vector<Run>& runsOf(uint8_t value) {
    // A buffer meets runs of one or two values; most meet none.
    for (const auto& [known, runs] : byValue)
      if (known == value) return runs;
    std::vector<Run>& runs = byValue.emplace_back(value, std::vector<Run>()).second;
    const uint64_t least = std::max<uint16_t>(shortest[value], 1);
    const uint64_t repeated = value * 0x0101010101010101ull;
    for (const Region& region : regions) {
      const uint64_t first = region.offset, end = region.offset + region.length;
      // Every run of at least `least` bytes holds one of the positions looked at.
      for (uint64_t at = first; at < end;) {
        if (data[at] != value) {
          at += least;
          continue;
        }
        uint64_t from = at;
        while (from > first && data[from - 1] == value) --from;
        uint64_t to = at + 1;
        for (uint64_t word; to + 8 <= end && (std::memcpy(&word, data + to, 8), word == repeated);) to += 8;
        while (to < end && data[to] == value) ++to;
        if (to - from >= least) runs.push_back({static_cast<int64_t>(from), static_cast<int64_t>(to)});
        at = to + 1;
      }
    }
    return runs;
  }

  const uint8_t* data;
  const std::vector<Region>& regions;
  const std::array<uint16_t, 256>& shortest;
  std::vector<std::pair<uint8_t, std::vector<Run>>> byValue;
};

namespace {
std::atomic<int> poolThreads{0};
}  // namespace

BinarySignatureMatcher::PoolThread::PoolThread() { ++poolThreads; }
BinarySignatureMatcher::PoolThread::~PoolThread() { --poolThreads; }

BinarySignatureMatcher::BinarySignatureMatcher(const std::string& name)
    : name_(name),
      singlePartMatcher(std::make_unique<PatternMatcher>(4)),
      partMatcher(std::make_unique<PatternMatcher>(4)),
      rollingIndex(std::make_unique<RollingChecksumIndex>()) {
  workers.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back([this, i] { workerMain(i); });
}

BinarySignatureMatcher::~BinarySignatureMatcher() {
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    stopping = true;
  }
  poolCondition.notify_all();
  for (auto& t : workers)
    if (t.joinable()) t.join();
}

void BinarySignatureMatcher::workerMain(int index) {
  char threadName[50];
  std::snprintf(threadName, sizeof threadName, "BSM_%d", index);
  setThreadName(pthread_self(), threadName);
  for (;;) {
    ScanJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(poolMutex);
      poolCondition.wait(lock, [this] { return stopping || !jobQueue.empty(); });
      if (stopping) return;
      job = jobQueue.front();
      jobQueue.pop_front();
    }
    runJob(*job);
    std::lock_guard<std::mutex> lock(job->doneMutex);
    job->done = true;
    job->doneCondition.notify_one();
  }
}

void BinarySignatureMatcher::setVerbose(bool on) {
  if (verbose == on) return;
  verbose = on;
  if (committed) planRuns();
}

void BinarySignatureMatcher::setPath(const std::string& base) {
  recordPath = base + "_vd.dat";
  indexPath = base + "_mc.dat";
}

int BinarySignatureMatcher::exists() const {
  FILE* index = std::fopen(indexPath.c_str(), "rb");
  if (!index) return 0;
  std::fclose(index);
  FILE* records = std::fopen(recordPath.c_str(), "rb");
  if (!records) return 0;
  std::fclose(records);
  return 1;
}

int BinarySignatureMatcher::create() { return recordFile.create(recordPath) ? 1 : 0; }

void BinarySignatureMatcher::save() {
  if (committed) return;
  singlePartMatcher->build();
  partMatcher->build();
  recordFile.finish();
  MatcherIndexFile::write(indexPath, *partMatcher, *singlePartMatcher, *rollingIndex, tables);
  planChains();
  committed = true;
}

int BinarySignatureMatcher::load() {
  if (recordFile.open(recordPath) &&
      MatcherIndexFile::read(indexPath, *partMatcher, *singlePartMatcher, *rollingIndex, tables, recordFile.size())) {
    planChains();
    committed = true;
    return 1;
  }
  recordFile.close();
  singlePartMatcher = std::make_unique<PatternMatcher>(4);
  partMatcher = std::make_unique<PatternMatcher>(4);
  rollingIndex = std::make_unique<RollingChecksumIndex>();
  tables = MatcherTables{};
  runParts.clear();
  forwardRuns.clear();
  shortestRun.fill(0);
  linkPlans.clear();
  planStart.clear();
  sharedStarts.clear();
  chainKeySpace = 0;
  return 0;
}

std::vector<BinarySignatureMatcher::Region> BinarySignatureMatcher::chooseRegions(uint64_t m, const PeParser* pe) {
  if (m <= kWholeScanLimit) return {{0, m}};
  std::vector<Region> ranges;
  auto take = [&](uint64_t lo, uint64_t hi) {
    if (lo < hi) ranges.push_back({lo, hi - lo});
  };
  take(0, kEdge);
  uint64_t r = 0;
  if (pe && pe->optionalHeader32 && entryPointRaw(*pe, m, r)) {
    const uint64_t lo = r > kEdge ? r - kEdge : 0;
    const uint64_t hi = std::min(r + kEdge, m - 1);
    if (lo < hi) take(lo, hi + 1);
  }
  if (pe) {
    uint64_t F = pe->fileAlignment();
    if (!pe->optionalHeader32 && !pe->optionalHeader64) F = 0;
    if (F == 0) F = 512;
    for (int32_t k = 0; k < pe->sectionCount; ++k) {
      const PeSectionHeader s = pe->section(k);
      if (s.sizeOfRawData == 0) continue;
      const uint64_t start = roundDown(s.pointerToRawData, F);
      if (start >= m) continue;
      uint64_t size = roundUp(s.sizeOfRawData, F);
      if (start + s.sizeOfRawData == m && start + size > m) size = s.sizeOfRawData;
      const uint64_t end = start + size;
      if (end > m) continue;
      uint64_t lo = std::max(start, kEdge);
      const uint64_t hi = std::min(end, m - kEdge);
      const bool lastCode = k == pe->sectionCount - 1 && (s.characteristics & 0x20000020u) != 0;
      if (size > kWholeScanLimit && !lastCode) {
        take(lo, std::min(start + kEdge, m - kEdge));
        lo = std::max(end - kEdge, kEdge);
      }
      take(lo, hi);
    }
  }
  take(m - kEdge, m);

  std::sort(ranges.begin(), ranges.end(),
            [](const Region& a, const Region& b) { return a.offset < b.offset; });
  std::vector<Region> merged;
  for (const Region& r : ranges) {
    if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
      Region& last = merged.back();
      last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Records read during one match call, by offset: a signature that occurs many times in a
// buffer is read from the file once, and its location is evaluated once.
struct BinarySignatureMatcher::RecordCache {
  // What a hit needs to know of its signature; the record itself lies apart, so that the
  // entries a hit looks at stay small and close together.
  struct Entry {
    int32_t key = 0;      // the record offset
    bool valid = false;   // a damaged record is passed over
    bool placed = false;  // the location accepts some offsets: from .. from + span
    bool done = false;    // a hit was handed on; further hits cannot change the result
    uint32_t record = 0;  // into records
    uint64_t from = 0;
    uint64_t span = 0;

    bool accepts(int64_t offset) const {
      return placed && offset >= 0 && static_cast<uint64_t>(offset) >= from &&
             static_cast<uint64_t>(offset) - from <= span;
    }
  };

  RecordCache(const SignatureRecordFile& f, uint64_t size, const PeParser* image)
      : file(f), dataSize(size), pe(image) {}

  // The entry stays valid until the next call: the table may move it.
  Entry& at(int32_t recordOffset) {
    if (last != kNone && lastOffset == recordOffset) return entries[last];
    if ((entries.size() + 1) * 2 > slots.size()) grow();
    const size_t mask = slots.size() - 1;
    size_t i = slotOf(recordOffset, mask);
    while (slots[i].index != kNone && slots[i].key != recordOffset) i = (i + 1) & mask;
    if (slots[i].index == kNone) {
      slots[i] = {recordOffset, static_cast<uint32_t>(entries.size())};
      Entry& e = entries.emplace_back();
      e.key = recordOffset;
      e.record = static_cast<uint32_t>(records.size());
      SignatureRecord& record = records.emplace_back();
      e.valid = file.read(recordOffset, record);
      if (e.valid) {
        record.location = record.location.substr(0, record.location.find('\0'));
        e.placed = locationWindow(dataSize, pe, record.location, e.from, e.span);
      }
    }
    lastOffset = recordOffset;
    last = slots[i].index;
    return entries[last];
  }
  const SignatureRecord& recordOf(const Entry& e) const { return records[e.record]; }

  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    int32_t key;
    uint32_t index;  // into entries; kNone: free
  };
  static size_t slotOf(int32_t key, size_t mask) {
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(key)) * 0x9E3779B97F4A7C15ull) >> 40) & mask;
  }
  void grow() {
    const size_t size = slots.empty() ? 64 : slots.size() * 2;
    slots.assign(size, Slot{0, kNone});
    for (size_t n = 0; n < entries.size(); ++n) {
      size_t i = slotOf(entries[n].key, size - 1);
      while (slots[i].index != kNone) i = (i + 1) & (size - 1);
      slots[i] = {entries[n].key, static_cast<uint32_t>(n)};
    }
  }

  const SignatureRecordFile& file;
  uint64_t dataSize;
  const PeParser* pe;
  // Open addressing by record offset over the entries read so far: a hit of a common part
  // looks its record up with one probe into a small flat table.
  std::vector<Slot> slots;
  std::vector<Entry> entries;
  std::vector<SignatureRecord> records;
  int32_t lastOffset = 0;
  uint32_t last = kNone;
};

// Hands on a hit of the signature whose record is at recordOffset, unless the location turns
// it down or an earlier hit of the same signature was handed on. The acceptance checks left
// (the rolling condition) do not depend on the offset, so one hit per signature decides it;
// verbose mode prints every hit and so keeps them all.
void BinarySignatureMatcher::emitHit(RecordCache& cache, int32_t recordOffset, int64_t offset,
                                     std::vector<SignatureHit>& out) const {
  RecordCache::Entry& e = cache.at(recordOffset);
  if (!e.valid || (e.done && !verbose) || !e.accepts(offset)) return;
  e.done = true;
  SignatureHit hit;
  const SignatureRecord& record = cache.recordOf(e);
  hit.location = record.location;
  hit.signatureId = static_cast<uint32_t>(record.signatureId);
  hit.rollingId = static_cast<uint32_t>(record.rollingId);
  hit.offset = offset;
  out.push_back(std::move(hit));
}

// Whether a chain of a signature that starts at start can still add to the result.
bool BinarySignatureMatcher::chainCanComplete(RecordCache& cache, int32_t signatureRecord, int64_t start) const {
  if (signatureRecord == LinkPlan::kNoRecord) return false;
  if (signatureRecord == LinkPlan::kAnyRecord) return true;
  const RecordCache::Entry& e = cache.at(signatureRecord);
  return e.valid && !(e.done && !verbose) && e.accepts(start);
}

void BinarySignatureMatcher::runJob(ScanJob& job) const {
  RecordCache cache(recordFile, job.size, job.pe);
  scanRegions(*singlePartMatcher, job.data, job.regions, nullptr, false,
              [&](int32_t patternId, int64_t offset, uint16_t) {
                if (patternId <= 0 || static_cast<size_t>(patternId) >= tables.recordOffsets.size()) return;
                emitHit(cache, tables.recordOffsets[static_cast<size_t>(patternId)], offset, job.hits);
              });
}

void BinarySignatureMatcher::keepEnd(ChainState& chain, RunSearch& runs, uint32_t key, int64_t reach, int64_t end,
                                     int64_t start, uint32_t forwardFirst, uint32_t forwardCount) const {
  chain.insert(key, reach, end, start);
  for (uint32_t i = forwardFirst; i < forwardFirst + forwardCount; ++i) {
    const ForwardRun& f = forwardRuns[i];
    // The run part's hit at s would find this end when nearest <= s - end <= farthest.
    const int64_t runEnd = runs.firstEnd(f.run.value, f.run.length, end + f.nearest + f.run.length,
                                         end + f.farthest + f.run.length);
    if (runEnd < 0) continue;
    const uint64_t runStart = static_cast<uint64_t>(runEnd - f.run.length);
    runs.note({runStart, runStart + f.reportBack - 1, f.recordOffset, f.signatureRecord, start});
  }
}

void BinarySignatureMatcher::chainHit(ChainState& chain, RecordCache& cache, RunSearch& runs, uint32_t patternId,
                                      int64_t offset, uint16_t length, std::vector<SignatureHit>& out) const {
  // planStart has an entry past every part's steps.
  if (patternId == 0 || patternId + 1 >= planStart.size()) return;
  chain.now = std::max(chain.now, offset);
  if (patternId < sharedStarts.size() && sharedStarts[patternId].key != 0) {
    const SharedStart& shared = sharedStarts[patternId];
    keepEnd(chain, runs, shared.key, shared.reach, offset + length, offset, shared.forwardFirst, shared.forwardCount);
  }
  const LinkPlan* const last = linkPlans.data() + planStart[patternId + 1];
  for (const LinkPlan* plan = linkPlans.data() + planStart[patternId]; plan != last; ++plan) {
    if (plan->previousKey == 0) {
      // A part that carries the record ends its signature; nothing chains from it.
      if (plan->recordOffset != -1) {
        emitHit(cache, plan->recordOffset, offset, out);
      } else if (chainCanComplete(cache, plan->signatureRecord, offset)) {
        keepEnd(chain, runs, plan->matchId, plan->reach, offset + length, offset, plan->forwardFirst,
                plan->forwardCount);
      }
      continue;
    }
    const int64_t lo = std::max<int64_t>(0, offset - plan->farthest);
    const int64_t hi = offset - plan->nearest;
    if (hi < lo) continue;
    int64_t start = 0;
    if (plan->runPart >= 0) {
      // The part before is a run part, which the automaton no longer finds: a run of its byte
      // ending in the window stands for its hit (the signatures it begins take any start).
      const RunPart& run = runParts[static_cast<size_t>(plan->runPart)];
      const int64_t end = runs.firstEnd(run.value, run.length, lo, hi);
      if (end < 0) continue;
      start = end - run.length;
    } else if (!chain.mayHold(plan->previousKey) || !chain.find(plan->previousKey, lo, hi, start)) {
      continue;
    }
    // The record is read only once a chain reaches this part.
    if (plan->signatureRecord >= 0) {
      const RecordCache::Entry& e = cache.at(plan->signatureRecord);
      if (!e.valid || (e.done && !verbose)) continue;
    }
    if (plan->recordOffset != -1) {
      emitHit(cache, plan->recordOffset, start, out);
    } else {
      keepEnd(chain, runs, plan->matchId, plan->reach, offset + length, start, plan->forwardFirst, plan->forwardCount);
    }
  }
}

void BinarySignatureMatcher::printHit(const SignatureHit& hit, const PeParser* pe) const {
  std::printf("Sig %d @ offset(s) %lld", static_cast<int>(hit.signatureId), static_cast<long long>(hit.offset));
  if (pe && pe->optionalHeader) {
    const uint64_t F = pe_raw_layout::fileAlignmentOr512(*pe);
    const uint64_t off = static_cast<uint64_t>(hit.offset);
    const uint64_t e = pe->addressOfEntryPoint();
    const uint64_t A = pe->sectionAlignment();
    bool entryDone = false;
    for (int32_t k = 0; k < pe->sectionCount; ++k) {
      const PeSectionHeader s = pe->section(k);
      if (s.sizeOfRawData == 0) continue;
      const uint64_t raw = roundDown(s.pointerToRawData, F);
      if (raw >= pe->imageSize) continue;
      const uint64_t rawEnd = raw + roundUp(s.sizeOfRawData, F);
      const uint64_t va = roundDown(s.virtualAddress, A);
      if (!entryDone && va <= e && e < va + roundUp(s.virtualSize, A)) {
        entryDone = true;
        const uint64_t rawEntry = raw + e - va;
        if (raw <= off && off < rawEnd)
          std::printf(" EP%+lld (EP is at %lld raw)", static_cast<long long>(off - rawEntry),
                      static_cast<long long>(rawEntry));
      }
      if (raw <= off && off < rawEnd) std::printf(" S%d%+lld", k, static_cast<long long>(off - raw));
    }
  }
  std::printf("\n");
}

std::vector<uint32_t> BinarySignatureMatcher::match(const uint8_t* data, uint64_t size, const PeParser* pe,
                                                    const int32_t* stop, bool suppress) {
  if (stopSet(stop)) return {};
  if (!committed || !data || size == 0) return {};
  const std::vector<Region> regions = chooseRegions(size, pe);
  uint64_t total = 0;
  for (const Region& r : regions) total += r.length;

  ScanJob job;
  job.data = data;
  job.size = size;
  job.pe = pe;
  job.regions = regions;
  // Callers that fill half the processors between them gain nothing from a second thread each.
  static const int busyCallers = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  struct Counted {
    std::atomic<int>& calls;
    const int concurrent = ++calls;
    ~Counted() { --calls; }
  } counted{matchCalls};
  const bool inlineJob =
      total <= kInlineScanBytes || counted.concurrent + poolThreads.load(std::memory_order_relaxed) > busyCallers;
  if (inlineJob) {
    runJob(job);
  } else {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      jobQueue.push_back(&job);
    }
    poolCondition.notify_one();
  }

  std::vector<SignatureHit> callerHits;
  ChainState chain;
  chain.keySpace = chainKeySpace;
  RecordCache cache(recordFile, size, pe);
  RunSearch runs(data, regions, shortestRun);
  const ScanProgress progress =
      scanRegions(*partMatcher, data, regions, stop, true, [&](int32_t patternId, int64_t offset, uint16_t length) {
        chainHit(chain, cache, runs, static_cast<uint32_t>(patternId), offset, length, callerHits);
      });
  // A run part found after the part before it counts as its hit would have: only where the scan
  // got that far.
  for (const RunSearch::Found& found : runs.found) {
    if (!progress.handedOn(found.start, found.reportAt)) continue;
    if (found.signatureRecord >= 0) {
      const RecordCache::Entry& e = cache.at(found.signatureRecord);
      if (!e.valid || (e.done && !verbose)) continue;
    }
    emitHit(cache, found.recordOffset, found.chainStart, callerHits);
  }

  if (!inlineJob) {
    std::unique_lock<std::mutex> lock(job.doneMutex);
    job.doneCondition.wait(lock, [&] { return job.done; });
  }

  std::set<uint32_t> result;
  bool rollingScanned = false;
  std::set<uint32_t> rollingFound;
  auto accept = [&](const SignatureHit& hit) {
    if (!locationMatches(size, pe, static_cast<uint64_t>(hit.offset), hit.location)) return;
    if (hit.rollingId != 0) {
      if (!rollingScanned) {
        rollingScanned = true;
        std::vector<RollingHit> found;
        for (const Region& region : regions) {
          for (const Chunk& chunk : chunksOf(region, kRollingOverlap)) {
            found.clear();
            rollingIndex->scan(data + chunk.offset, static_cast<int32_t>(chunk.length), found);
            for (const RollingHit& r : found) {
              rollingFound.insert(static_cast<uint32_t>(r.rollingId));
              if (verbose) std::printf("Rolling hash id %d matched at offset %d\n", r.rollingId, r.offset);
            }
          }
        }
      }
      if (!rollingFound.count(hit.rollingId)) return;
    }
    if (verbose && hit.location == "*") printHit(hit, pe);
    result.insert(hit.signatureId);
  };
  for (const SignatureHit& hit : job.hits) accept(hit);
  for (const SignatureHit& hit : callerHits) accept(hit);
  if (suppress) return {};
  return std::vector<uint32_t>(result.begin(), result.end());
}
