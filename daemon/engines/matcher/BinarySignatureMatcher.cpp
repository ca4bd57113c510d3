#include "engines/matcher/BinarySignatureMatcher.h"
#include "foundation/ThreadName.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <utility>

#include "engines/matcher/MatcherIndexFile.h"
#include "engines/pe/PeParser.h"

namespace {

constexpr uint16_t kNoGap = 0xFFFF;
constexpr int64_t kOpenGapWindow = 65536;
// PatternMatcher offsets are 32-bit within a region, so larger regions are scanned in chunks
// that overlap by the longest possible pattern; a hit that starts in the overlap is left to the
// next chunk, so every occurrence is reported once.
constexpr uint64_t kChunk = uint64_t{1} << 28;
constexpr uint64_t kPatternOverlap = 65536;
constexpr uint64_t kRollingOverlap = 2048;

bool stopSet(const int32_t* stop) { return stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0; }

uint64_t roundDown(uint64_t v, uint64_t a) { return a ? v / a * a : v; }
uint64_t roundUp(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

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

// Scans every region with one automaton and hands each hit (absolute offset) to sink. Returns
// early when stop is seen set.
template <typename Sink>
void scanRegions(const PatternMatcher& matcher, const uint8_t* data,
                 const std::vector<BinarySignatureMatcher::Region>& regions, const int32_t* stop,
                 bool checkStopPerBatch, Sink&& sink) {
  auto hits = std::make_unique<PatternHitArray>();
  PatternScanState state(matcher);
  for (const auto& region : regions) {
    for (const Chunk& chunk : chunksOf(region, kPatternOverlap)) {
      if (stopSet(stop)) return;
      state.setRegion(data + chunk.offset, chunk.length);
      do {
        hits->count = 0;
        matcher.scanRegion(state, *hits, stop);
        if (checkStopPerBatch && stopSet(stop)) return;
        for (int32_t i = 0; i < hits->count; ++i) {
          const PatternHit& h = hits->hits[i];
          if (h.offset < 0 || static_cast<uint64_t>(h.offset) >= chunk.keepBelow) continue;
          sink(h.patternId, static_cast<int64_t>(chunk.offset) + h.offset, h.length);
        }
      } while (state.cursor != state.regionEnd && !stopSet(stop));
    }
  }
}

}  // namespace

struct BinarySignatureMatcher::ScanJob {
  const uint8_t* data = nullptr;
  std::vector<Region> regions;
  std::vector<SignatureHit> hits;
  std::mutex doneMutex;
  std::condition_variable doneCondition;
  bool done = false;
};

struct BinarySignatureMatcher::ChainState {
  std::unordered_map<uint32_t, std::set<std::pair<int64_t, int64_t>>> sets;
  size_t total = 0;
  int64_t lastSweep = INT64_MIN / 2;

  void pruneBefore(std::set<std::pair<int64_t, int64_t>>& set, int64_t dead) {
    const size_t before = set.size();
    set.erase(set.begin(), set.lower_bound({dead, INT64_MIN}));
    total -= before - set.size();
  }

  // Inserts (end, start) unless a bound is reached. A full set first drops the entries that
  // no later hit can reach: hits arrive by ascending region position, a hit starts at most one
  // pattern length before that position, and no gap exceeds 65536.
  void insert(uint32_t matchId, int64_t end, int64_t start, int64_t now) {
    auto& set = sets[matchId];
    auto full = [&] {
      return set.size() >= kMaxChainPerMatchId ||
             (total >= kMaxChainPerCall && set.size() >= kChainQuotaPerMatchId);
    };
    if (full()) {
      const int64_t dead = now - 3 * kOpenGapWindow;
      // A spent budget is mostly held by chains no later hit can reach: sweep every set, at
      // most once per window of progress so the sweeps stay linear in the data.
      if (total >= kMaxChainPerCall && now - lastSweep > kOpenGapWindow) {
        lastSweep = now;
        for (auto& entry : sets) pruneBefore(entry.second, dead);
      } else {
        pruneBefore(set, dead);
      }
      if (full()) return;
    }
    size_t sameEnd = 0;
    for (auto it = set.lower_bound({end, INT64_MIN}); it != set.end() && it->first == end; ++it)
      if (++sameEnd >= kMaxStartsPerEnd) return;
    if (set.emplace(end, start).second) ++total;
  }
};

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
  committed = true;
}

int BinarySignatureMatcher::load() {
  if (recordFile.open(recordPath) &&
      MatcherIndexFile::read(indexPath, *partMatcher, *singlePartMatcher, *rollingIndex, tables, recordFile.size())) {
    committed = true;
    return 1;
  }
  recordFile.close();
  singlePartMatcher = std::make_unique<PatternMatcher>(4);
  partMatcher = std::make_unique<PatternMatcher>(4);
  rollingIndex = std::make_unique<RollingChecksumIndex>();
  tables = MatcherTables{};
  return 0;
}

std::vector<BinarySignatureMatcher::Region> BinarySignatureMatcher::chooseRegions(uint64_t m, const PeParser* pe) {
  if (m <= kWholeScanLimit) return {{0, m}};
  std::vector<Region> ranges;
  auto take = [&](uint64_t lo, uint64_t hi) {
    if (lo < hi) ranges.push_back({lo, hi - lo});
  };
  take(0, kEdge);
  if (pe && pe->optionalHeader32) {
    const uint64_t F = pe->fileAlignment() ? pe->fileAlignment() : 512;
    const uint64_t A = pe->sectionAlignment();
    const uint64_t e = pe->addressOfEntryPoint();
    for (int32_t k = 0; k < pe->sectionCount; ++k) {
      const PeSectionHeader s = pe->section(k);
      if (s.sizeOfRawData == 0) continue;
      const uint64_t raw = roundDown(s.pointerToRawData, F);
      const uint64_t va = roundDown(s.virtualAddress, A);
      const uint64_t size = roundUp(s.virtualSize, A);
      if (raw < m && va <= e && e < va + size) {
        const uint64_t r = raw + e - va;
        const uint64_t lo = r > kEdge ? r - kEdge : 0;
        const uint64_t hi = std::min(r + kEdge, m - 1);
        if (lo < hi) take(lo, hi + 1);
        break;
      }
    }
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

// Records read during one scan, by offset: a signature that occurs many times in a buffer is
// read from the file once.
struct BinarySignatureMatcher::RecordCache {
  struct Entry {
    bool valid;
    SignatureRecord record;
  };
  std::unordered_map<int32_t, Entry> entries;
};

bool BinarySignatureMatcher::readHit(RecordCache& cache, int32_t recordOffset, int64_t offset,
                                     SignatureHit& hit) const {
  auto it = cache.entries.find(recordOffset);
  if (it == cache.entries.end()) {
    RecordCache::Entry e;
    e.valid = recordFile.read(recordOffset, e.record);  // a damaged record is passed over
    if (e.valid) e.record.location = e.record.location.substr(0, e.record.location.find('\0'));
    it = cache.entries.emplace(recordOffset, std::move(e)).first;
  }
  if (!it->second.valid) return false;
  hit.location = it->second.record.location;
  hit.signatureId = static_cast<uint32_t>(it->second.record.signatureId);
  hit.rollingId = static_cast<uint32_t>(it->second.record.rollingId);
  hit.offset = offset;
  return true;
}

void BinarySignatureMatcher::runJob(ScanJob& job) const {
  RecordCache cache;
  scanRegions(*singlePartMatcher, job.data, job.regions, nullptr, false,
              [&](int32_t patternId, int64_t offset, uint16_t) {
                if (patternId <= 0 || static_cast<size_t>(patternId) >= tables.recordOffsets.size()) return;
                SignatureHit hit;
                if (readHit(cache, tables.recordOffsets[static_cast<size_t>(patternId)], offset, hit))
                  job.hits.push_back(std::move(hit));
              });
}

void BinarySignatureMatcher::chainHit(ChainState& chain, RecordCache& cache, uint32_t patternId, int64_t offset, uint16_t length,
                                      std::vector<SignatureHit>& out) const {
  if (patternId == 0 || patternId >= tables.partLinks.size()) return;
  std::vector<std::pair<int64_t, int64_t>> found;
  for (const PartLink& k : tables.partLinks[patternId]) {
    if (k.previousMatchId == 0) {
      SignatureHit hit;
      // A part that carries the record ends its signature; nothing chains from it.
      if (k.recordOffset != -1) {
        if (readHit(cache, k.recordOffset, offset, hit)) out.push_back(std::move(hit));
      } else {
        chain.insert(k.matchId, offset + length, offset, offset);
      }
      continue;
    }
    auto prev = chain.sets.find(k.previousMatchId);
    if (prev == chain.sets.end()) continue;
    int64_t lo = offset - (k.maximumGap == kNoGap ? kOpenGapWindow : k.maximumGap);
    if (lo < 0) lo = 0;
    const int64_t hi = offset - (k.minimumGap == kNoGap ? 1 : k.minimumGap);
    if (hi < lo) continue;
    found.clear();
    size_t visited = 0;
    for (auto it = prev->second.lower_bound({lo, INT64_MIN}); it != prev->second.end() && it->first <= hi; ++it) {
      // One hit continues at most kMaxStartsPerEnd chains per link, the same bound its own
      // end gets in the chain set.
      if (found.size() >= kMaxStartsPerEnd || ++visited > kMaxStepsPerLookup) break;
      const int64_t gap = offset - it->first;
      if (k.minimumGap != kNoGap && gap < k.minimumGap) continue;
      if (k.maximumGap != kNoGap && gap > k.maximumGap) continue;
      found.push_back(*it);
    }
    for (const auto& [end, start] : found) {
      SignatureHit hit;
      if (k.recordOffset != -1) {
        if (readHit(cache, k.recordOffset, start, hit)) out.push_back(std::move(hit));
      } else {
        chain.insert(k.matchId, offset + length, start, offset);
      }
    }
  }
}

void BinarySignatureMatcher::printHit(const SignatureHit& hit, const PeParser* pe) const {
  std::printf("Sig %d @ offset(s) %lld", static_cast<int>(hit.signatureId), static_cast<long long>(hit.offset));
  if (pe && pe->optionalHeader) {
    const uint64_t F = pe->fileAlignment() ? pe->fileAlignment() : 512;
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
  job.regions = regions;
  const bool inlineJob = total <= kInlineScanBytes;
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
  RecordCache cache;
  scanRegions(*partMatcher, data, regions, stop, true, [&](int32_t patternId, int64_t offset, uint16_t length) {
    chainHit(chain, cache, static_cast<uint32_t>(patternId), offset, length, callerHits);
  });
  chain.sets.clear();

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
