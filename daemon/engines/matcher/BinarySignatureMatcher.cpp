#include "engines/matcher/BinarySignatureMatcher.h"
#include "foundation/ThreadName.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include "engines/matcher/MatchCallState.h"
#include "engines/matcher/MatcherIndexFile.h"
#include "engines/matcher/PeRawLayout.h"
#include "parsers/pe/PeParser.h"

namespace {

// PatternMatcher offsets are 32-bit within a region, so larger regions are scanned in chunks
// that overlap by the longest possible pattern; a hit that starts in the overlap is left to the
// next chunk, so every occurrence is reported once.
constexpr uint64_t kChunk = uint64_t{1} << 28;
constexpr uint64_t kPatternOverlap = 65536;
constexpr uint64_t kRollingOverlap = 2048;

bool stopSet(const int32_t* stop) { return stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0; }

using pe_raw_layout::entryPointRaw;
using pe_raw_layout::roundDown;
using pe_raw_layout::roundUp;

struct Chunk {
  uint64_t offset;     // in the whole buffer
  uint64_t length;     // bytes scanned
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
  uint64_t chunkKeepEnd = 0;   // chunkOffset + keepBelow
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
  searchedParts.clear();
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

  std::sort(ranges.begin(), ranges.end(), [](const Region& a, const Region& b) { return a.offset < b.offset; });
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
    const int64_t runEnd =
        runs.firstEnd(f.run.value, f.run.length, end + f.nearest + f.run.length, end + f.farthest + f.run.length);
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
  if (patternId < sharedStarts.size() && sharedStarts[patternId].key != 0 && !sharedStarts[patternId].searched) {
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
    } else if (plan->searchedPart >= 0) {
      const SearchedPart& part = searchedParts[static_cast<size_t>(plan->searchedPart)];
      const int64_t end = runs.partEnd(part, lo, hi);
      if (end < 0) continue;
      start = end - static_cast<int64_t>(part.bytes.size());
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
