#include "engines/matcher/PatternMatcher.h"
#include "engines/matcher/PatternMatcherInternals.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace pattern_matcher_detail;

namespace {

constexpr size_t kStopCheckStride = 65536;

const char kTooManyMatches[] =
    "\n\n\n\n==============\nWarning: Too many matches found! Ignoring the rest!\n"
    "================\n\n";

inline bool stopRequested(const int32_t* stop) { return stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0; }

#if defined(__x86_64__)
// The group test of the scan, eight positions at a time, on processors that have the wide
// instructions: from p (at least 2) while p <= last, the first group of eight positions of
// which one is marked (bit i: position p + i), as the scalar loop marks them. Reads the
// sixteen bytes from p - 2, so last + 14 must lie within the region.
__attribute__((target("avx2"))) size_t nextMarkedGroup(const uint8_t* region, size_t p, size_t last,
                                                       const uint64_t* tails, unsigned shift, const uint64_t* pairs,
                                                       uint32_t& marked) {
  const __m256i tailBytes = _mm256_setr_epi8(0, 1, 2, -1, 1, 2, 3, -1, 2, 3, 4, -1, 3, 4, 5, -1, 4, 5, 6, -1, 5, 6, 7,
                                             -1, 6, 7, 8, -1, 7, 8, 9, -1);
  const __m256i pairBytes = _mm256_setr_epi8(1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1, 4, 5, -1, -1, 5, 6, -1, -1, 6, 7,
                                             -1, -1, 7, 8, -1, -1, 8, 9, -1, -1);
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
  const __m128i shiftBy = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m256i low5 = _mm256_set1_epi32(31);
  const int* tailWords = reinterpret_cast<const int*>(tails);
  const int* pairWords = reinterpret_cast<const int*>(pairs);
  for (; p <= last; p += 8) {
    const __m256i bytes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(region + p - 2)));
    const __m256i h = _mm256_srl_epi32(_mm256_mullo_epi32(_mm256_shuffle_epi8(bytes, tailBytes), multiplier), shiftBy);
    __m256i bit =
        _mm256_srlv_epi32(_mm256_i32gather_epi32(tailWords, _mm256_srli_epi32(h, 5), 4), _mm256_and_si256(h, low5));
    if (pairs) {
      const __m256i k = _mm256_shuffle_epi8(bytes, pairBytes);
      bit = _mm256_or_si256(bit, _mm256_srlv_epi32(_mm256_i32gather_epi32(pairWords, _mm256_srli_epi32(k, 5), 4),
                                                   _mm256_and_si256(k, low5)));
    }
    const uint32_t m = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(bit, 31))));
    if (m) {
      marked = m;
      return p;
    }
  }
  marked = 0;
  return p;
}

// The pair-table test (see ScanIndex::pairBuckets) over the count positions from p (at least
// 4; count a multiple of 16): bit i of marks (count / 8 bytes) is set where position p + i may
// end a searched window. Reads the bytes from p - 4 to p + count - 1.
inline uint32_t pairEntry(const uint8_t* region, size_t q, const uint32_t* table, unsigned shift) {
  const uint32_t pair = uint32_t(region[q - 1]) | uint32_t(region[q]) << 8;
  return table[pairSlot(pair, shift)];
}

template <bool Direct>
__attribute__((target("avx2"))) void markPairs8(const uint8_t* region, size_t p, size_t count, const uint32_t* table,
                                                unsigned shift, uint8_t* marks) {
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
  const __m128i shiftBy = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m256i back1 = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6), back2 = _mm256_setr_epi32(6, 7, 0, 1, 2, 3, 4, 5),
                back3 = _mm256_setr_epi32(5, 6, 7, 0, 1, 2, 3, 4);
  const int* words = reinterpret_cast<const int*>(table);
  // Entries of the pairs ending at p - 3, p - 2 and p - 1, in the top lanes.
  __m256i before = _mm256_setr_epi32(0, 0, 0, 0, 0, static_cast<int>(pairEntry(region, p - 3, table, shift)),
                                     static_cast<int>(pairEntry(region, p - 2, table, shift)),
                                     static_cast<int>(pairEntry(region, p - 1, table, shift)));
  for (size_t i = 0; i < count; i += 8) {
    const uint8_t* at = region + p + i;
    uint64_t firstBytes, secondBytes;
    std::memcpy(&firstBytes, at - 1, 8);
    std::memcpy(&secondBytes, at, 8);
    __m256i e;
    if (firstBytes == secondBytes) {
      // Inside a run of one value (zero fill, padding) every pair is the same: one load.
      e = _mm256_set1_epi32(static_cast<int>(pairEntry(region, p + i, table, shift)));
    } else {
      const __m256i first = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(firstBytes)));
      const __m256i second = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(secondBytes)));
      const __m256i pairs = _mm256_or_si256(first, _mm256_slli_epi32(second, 8));
      e = _mm256_i32gather_epi32(words,
                                 Direct ? pairs : _mm256_srl_epi32(_mm256_mullo_epi32(pairs, multiplier), shiftBy), 4);
    }
    const __m256i e1 =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(e, back1), _mm256_permutevar8x32_epi32(before, back1), 1);
    const __m256i e2 =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(e, back2), _mm256_permutevar8x32_epi32(before, back2), 3);
    const __m256i e3 =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(e, back3), _mm256_permutevar8x32_epi32(before, back3), 7);
    // Entry byte 3 shifted down leaves only the low byte, which is all the test looks at.
    const __m256i all = _mm256_and_si256(_mm256_and_si256(e2, _mm256_srli_epi32(e1, 8)),
                                         _mm256_and_si256(_mm256_srli_epi32(e, 16), _mm256_srli_epi32(e3, 24)));
    marks[i / 8] = static_cast<uint8_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(all, _mm256_setzero_si256()))) ^ 0xFF);
    before = e;
  }
}

// The compiler's own wide intrinsics start from a deliberately undefined register, which its
// uninitialised-use check reports at every call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <bool Direct>
__attribute__((target("avx512f"))) void markPairs16(const uint8_t* region, size_t p, size_t count,
                                                    const uint32_t* table, unsigned shift, uint8_t* marks) {
  const __m512i multiplier = _mm512_set1_epi32(static_cast<int>(0x9E3779B1u));
  const __m128i shiftBy = _mm_cvtsi32_si128(static_cast<int>(shift));
  __m512i before = _mm512_inserti32x4(_mm512_setzero_si512(),
                                      _mm_setr_epi32(0, static_cast<int>(pairEntry(region, p - 3, table, shift)),
                                                     static_cast<int>(pairEntry(region, p - 2, table, shift)),
                                                     static_cast<int>(pairEntry(region, p - 1, table, shift))),
                                      3);
  for (size_t i = 0; i < count; i += 16) {
    const uint8_t* at = region + p + i;
    const __m128i firstBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
    const __m128i secondBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m512i e;
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(firstBytes, secondBytes)) == 0xFFFF) {
      // Inside a run of one value (zero fill, padding) every pair is the same: one load.
      e = _mm512_set1_epi32(static_cast<int>(pairEntry(region, p + i, table, shift)));
    } else {
      const __m512i pairs =
          _mm512_or_si512(_mm512_cvtepu8_epi32(firstBytes), _mm512_slli_epi32(_mm512_cvtepu8_epi32(secondBytes), 8));
      e = _mm512_i32gather_epi32(Direct ? pairs : _mm512_srl_epi32(_mm512_mullo_epi32(pairs, multiplier), shiftBy),
                                 table, 4);
    }
    const __m512i e1 = _mm512_alignr_epi32(e, before, 15), e2 = _mm512_alignr_epi32(e, before, 14),
                  e3 = _mm512_alignr_epi32(e, before, 13);
    // Entry byte 3 shifted down leaves only the low byte, which is all the test looks at.
    const __m512i all = _mm512_ternarylogic_epi32(e2, _mm512_srli_epi32(e1, 8), _mm512_srli_epi32(e, 16), 0x80);
    const uint16_t m = _mm512_test_epi32_mask(all, _mm512_srli_epi32(e3, 24));
    std::memcpy(marks + i / 8, &m, 2);
    before = e;
  }
}
#pragma GCC diagnostic pop

// Asked once, before any scan; the feature probe is initialised first since this may run
// before the constructors that would do it.
const bool kWideGroups = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
const bool kWidestGroups = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}();
#else
const bool kWideGroups = false;
const bool kWidestGroups = false;
#endif

std::atomic<int> wideScanCap{2};

}  // namespace

// ---- scanning ----

void PatternMatcher::capWideScan(int level) { wideScanCap.store(level, std::memory_order_relaxed); }

bool PatternMatcher::matchesAt(const Entry& e, const uint8_t* region, size_t regionLength, size_t s) const {
  if (e.noCompare) return true;
  if (e.length > regionLength - s) return false;  // the region ends inside the pattern
  const uint8_t* d = region + s;
  if (regionLength - s >= 8) {
    uint64_t v;
    std::memcpy(&v, d, 8);
    if ((v & e.quickMask) != e.quickBytes) return false;
  }
  const uint8_t* b = entryData_.data() + e.dataOffset;
  if (!e.masked) return std::memcmp(d, b, e.length) == 0;
  const uint8_t* m = b + roundUp4(e.length);
  uint32_t k = 0;
  for (; k + 8 <= e.length; k += 8) {
    uint64_t dv, mv, bv;
    std::memcpy(&dv, d + k, 8);
    std::memcpy(&mv, m + k, 8);
    std::memcpy(&bv, b + k, 8);
    if ((dv & mv) != bv) return false;
  }
  for (; k < e.length; ++k)
    if ((d[k] & m[k]) != b[k]) return false;
  return true;
}

bool PatternMatcher::report(const Entry& e, size_t start, PatternHitArray& hits) {
  if (hits.count >= PatternHitArray::kCapacity) {
    fputs(kTooManyMatches, stdout);
    return false;
  }
  hits.hits[hits.count++] = PatternHit{e.id & 0x7FFFFFFF, static_cast<int32_t>(start), static_cast<uint16_t>(e.length)};
  return true;
}

bool PatternMatcher::verifyEntries(uint32_t first, uint32_t count, size_t cursorOffset, size_t regionLength,
                                   const uint8_t* region, PatternHitArray& hits) const {
  bool any = false;
  for (uint32_t i = first; i < first + count; ++i) {
    const Entry& e = entries_[i];
    if (cursorOffset < e.back) continue;  // the pattern would begin before the region
    const size_t s = cursorOffset - e.back;
    if (!matchesAt(e, region, regionLength, s)) continue;
    any = true;
    report(e, s, hits);
  }
  return any;
}

// Every anchor that ends with the byte at `position`, longest first, exactly the order in
// which the automaton meets a node and then its failure chain. With Reorder the hits go to
// the pending list instead, keyed by where the automaton would report them.
// passed, when given, receives the index of every check that led to a hit, in order.
template <bool Reorder>
bool PatternMatcher::verifyAtPosition(const uint8_t* region, size_t regionLength, size_t position,
                                      PatternHitArray& hits, PatternPendingRing& pending,
                                      std::vector<uint32_t>* passed) const {
  const ScanIndex& idx = *scan_;
  const size_t available = position + 1;
  uint32_t w = 0;
  for (size_t i = 0; i < 4 && i < available; ++i) w |= uint32_t(region[position - i]) << (24 - 8 * i);
  const size_t cursor = position + 1;
  bool any = false;
  auto verify = [&](uint32_t first, uint32_t count) {
    for (uint32_t x = first; x < first + count; ++x) {
      const ScanIndex::Check& c = idx.checks[x];
      if (cursor < c.triggerBack) continue;  // the pattern would begin before the region
      const size_t s = cursor - c.triggerBack;
      if (c.length > regionLength - s) continue;  // or end after it
      if (c.mask) {                               // a short pattern has no eight bytes of its own to load
        uint64_t v;
        std::memcpy(&v, region + cursor + c.at, 8);
        if ((v & c.mask) != c.bytes) continue;
      }
      const uint32_t k = c.entry;
      const Entry& e = entries_[k];
      if (!matchesAt(e, region, regionLength, s)) continue;
      any = true;
      if (passed) passed->push_back(x);
      if (Reorder) {
        pending.push(PatternPendingHit{s + e.back - 1, s, k, static_cast<uint16_t>(65535 - e.anchorLength)});
      } else {
        report(e, s, hits);
      }
    }
  };
  // The filters are tested first: a table probe is a likely cache miss, a filter bit is not.
  if (idx.has4 && available >= 4 && idx.filter4.test(w)) {
    if (const AnchorTable::Slot* s = idx.table4.find(w)) {
      if (idx.directSlots) {
        verify(s->begin, s->count);
      } else {
        for (uint32_t a = s->begin; a < s->begin + s->count; ++a) {
          const ScanAnchor& an = idx.anchors[a];
          if (an.depth > available) continue;
          if (an.depth > 4 &&
              std::memcmp(region + cursor - an.depth, idx.anchorPaths.data() + an.pathOffset, an.depth - 4) != 0)
            continue;
          verify(an.firstEntry, an.entryCount);
        }
      }
    }
  }
  auto verifySlot = [&](const AnchorTable::Slot* s) {
    if (!s) return;
    if (idx.directSlots)
      verify(s->begin, s->count);
    else
      verify(idx.anchors[s->begin].firstEntry, idx.anchors[s->begin].entryCount);
  };
  if (idx.has3 && available >= 3 && idx.filter3.test(w >> 8)) verifySlot(idx.table3.find(w >> 8));
  if (idx.has2 && available >= 2 && ((idx.filter2[w >> 22] >> ((w >> 16) & 63)) & 1))
    verifySlot(idx.table2.find(w >> 16));
  return any;
}

// A position inside a run, with runBack[v] bytes of the run behind it and runAhead[v] ahead,
// looks up windows made of the run's bytes only, and every check they lead to tests bytes of the
// pattern it stands for, which lies inside the run: what passes there passes at every such
// position. So one position of a long enough run made up here finds them, through the very
// tests the scan makes.
// Only for keys that each have one anchor: a longer anchor's own bytes would be tested too.
void PatternMatcher::planRunChecks() {
  ScanIndex& idx = *scan_;
  if (!idx.steppingRuns || !idx.directSlots) return;
  std::unique_ptr<PatternHitArray> hits;
  PatternPendingRing pending;
  std::vector<uint8_t> run;
  for (int v = 0; v < 256; ++v) {
    if (idx.runWithoutHits[v]) continue;
    if (!hits) hits = std::make_unique<PatternHitArray>();
    const size_t at = idx.runBack[v] + 8;
    run.assign(at + idx.runAhead[v] + 8, static_cast<uint8_t>(v));
    hits->count = 0;
    verifyAtPosition<false>(run.data(), run.size(), at, *hits, pending, &idx.runChecks[v]);
  }
}

// Reports the held hits whose automaton position is at most upTo, position by position, and
// pauses exactly where the automaton would: after a position that leaves more than
// kPauseAbove hits waiting.
bool PatternMatcher::releasePending(PatternScanState& state, size_t upTo, PatternHitArray& hits) const {
  return state.pending.release(
      upTo, [&](const PatternPendingHit& h) { report(entries_[h.entry], h.start, hits); },
      [&](uint64_t at) {
        if (hits.count <= PatternHitArray::kPauseAbove) return false;
        state.cursor = state.regionStart + at + 1;
        return true;
      });
}

template <bool Reorder, bool Has4, bool Has3, bool Has2>
void PatternMatcher::scanAnchors(PatternScanState& state, PatternHitArray& hits, const int32_t* stop) const {
  const ScanIndex& idx = *scan_;
  const uint8_t* region = state.regionStart;
  const size_t length = static_cast<size_t>(state.regionEnd - region);
  const size_t delay = idx.delay;
  size_t p = Reorder ? state.scanned : static_cast<size_t>(state.cursor - region);
  if (Reorder) state.pending.plan(idx.pendingSpan);
  // Held hits may be released once the scan is `delay` positions past them.
  auto release = [&](size_t searchedUpTo) {  // positions [0, searchedUpTo) searched
    if (!Reorder || state.pending.empty()) return false;
    if (searchedUpTo >= length) return releasePending(state, length, hits);
    if (searchedUpTo < delay + 1) return false;
    return releasePending(state, searchedUpTo - 1 - delay, hits);
  };
  auto pauseHere = [&](size_t next) {
    if (Reorder)
      state.scanned = next;
    else
      state.cursor = region + next;
  };
  if (Reorder && release(p)) return;
  // Locals, so that the loop keeps its tables in registers instead of reloading them through
  // the index after every store.
  const uint64_t* const suffix2 = idx.suffix2.data();
  const uint64_t* const bits4 = idx.filter4.data();
  const uint64_t* const bits3 = idx.filter3.data();
  const uint64_t* const bits2 = idx.filter2.data();
  const unsigned shift4 = idx.filter4.shift(), shift3 = idx.filter3.shift();
  const bool sparse = idx.sparseTails;
  const uint64_t* const tail3 = idx.tail3.data();
  const unsigned shift3s = idx.tail3Shift;
  const bool pairsInGroups = idx.pairsInGroups;
  const int cap = wideScanCap.load(std::memory_order_relaxed);
  const bool wideGroups = kWideGroups && cap >= 1, widestGroups = kWidestGroups && cap >= 2;
  const uint32_t* const pairBuckets = idx.pairBuckets.empty() ? nullptr : idx.pairBuckets.data();
  const unsigned pairShift = idx.pairBucketShift;
  const bool pairsDirect = pairShift == kDirectPairShift;
  auto candidate = [&](uint32_t w) {
    // Evaluated without branches: a mispredicted branch costs more than the extra loads.
    uint64_t c = 0;
    if (Has4) {
      const uint32_t h = (w * 0x9E3779B1u) >> shift4;
      c |= bits4[h >> 6] >> (h & 63);
    }
    if (Has3) {
      const uint32_t h = ((w >> 8) * 0x9E3779B1u) >> shift3;
      c |= bits3[h >> 6] >> (h & 63);
    }
    if (Has2) c |= bits2[w >> 22] >> ((w >> 16) & 63);
    return (c & (suffix2[w >> 22] >> ((w >> 16) & 63)) & 1) != 0;
  };
  auto afterHits = [&](size_t next) {
    if (Reorder) {
      if (release(next)) {
        state.scanned = next;
        return true;
      }
      return false;
    }
    if (hits.count > PatternHitArray::kPauseAbove) {
      state.cursor = region + next;
      return true;
    }
    return false;
  };
  // The run of one value last measured: it reaches up to runEnd, and positions [skipFrom,
  // skipTo) inside it see only bytes of the run, and find the checks of runChecks[runValue].
  const bool steppingRuns = idx.steppingRuns;
  size_t runEnd = 0, skipFrom = 0, skipTo = 0;
  const std::vector<uint32_t>* runChecks = nullptr;
  // Hands on the hits of a position inside the run, as position() below would have found them.
  auto replayRun = [&](size_t at) {  // true when the scan must return
    const size_t cursor = at + 1;
    for (const uint32_t x : *runChecks) {
      const ScanIndex::Check& c = idx.checks[x];
      const size_t s = cursor - c.triggerBack;
      const Entry& e = entries_[c.entry];
      if (Reorder) {
        state.pending.push(
            PatternPendingHit{s + e.back - 1, s, c.entry, static_cast<uint16_t>(65535 - e.anchorLength)});
      } else {
        report(e, s, hits);
      }
    }
    if (afterHits(at + 1)) return true;
    if (stopRequested(stop)) {
      pauseHere(at + 1);
      return true;
    }
    return false;
  };
  enum class Stepped { no, yes, returning };
  // Called for a group at p (at least 2) of which some position passed the group test; moves
  // p past the part of a run that can hold no hit, or hands on that part's hits, if the group
  // lies in one.
  auto stepOverRun = [&](size_t& p, size_t chunkEnd) {
    if (!steppingRuns) return Stepped::no;
    if (p >= runEnd) {
      uint64_t x;
      std::memcpy(&x, region + p - 2, 8);
      const uint8_t v = static_cast<uint8_t>(x);
      const uint64_t all = v * 0x0101010101010101ull;
      if (x != all) return Stepped::no;
      // A run whose hits were not planned (see planRunChecks) is searched position by position.
      if (!idx.runWithoutHits[v] && idx.runChecks[v].empty()) return Stepped::no;
      runChecks = idx.runWithoutHits[v] ? nullptr : &idx.runChecks[v];
      const size_t back = idx.runBack[v], ahead = idx.runAhead[v];
      size_t start = p - 2;
      while (start > 0 && region[start - 1] == v && p - start < back) --start;
      runEnd = p + 6;
      for (uint64_t y; runEnd + 8 <= length && (std::memcpy(&y, region + runEnd, 8), y == all);) runEnd += 8;
      while (runEnd < length && region[runEnd] == v) ++runEnd;
      skipFrom = start + back;
      skipTo = runEnd > ahead ? runEnd - ahead : 0;
    }
    if (p < skipFrom || p >= skipTo) return Stepped::no;
    const size_t to = std::min(skipTo, chunkEnd);
    if (runChecks) {
      for (; p < to; ++p)
        if (replayRun(p)) return Stepped::returning;
    }
    p = to;
    return Stepped::yes;
  };
  // The first four positions have fewer bytes behind them than the filter word and the pair
  // test hold.
  auto verified = [&](size_t at) {  // true when the scan must return
    if (!verifyAtPosition<Reorder>(region, length, at, hits, state.pending)) return false;
    if (afterHits(at + 1)) return true;
    if (stopRequested(stop)) {
      pauseHere(at + 1);
      return true;
    }
    return false;
  };
  for (; p < length && p < 4; ++p)
    if (verified(p)) return;
  auto position = [&](size_t at) { return candidate(load32(region + at - 3)) && verified(at); };
  while (p < length) {
    const size_t chunkEnd = std::min(length, p + kStopCheckStride);
#if defined(__x86_64__)
    if (pairBuckets && wideGroups) {
      // Blocks of positions are marked first and then visited mark by mark, so that the wide
      // loop runs without a branch that goes either way.
      constexpr size_t kBlock = 1024;
      uint64_t marks[kBlock / 64];
      // The run test reads eight bytes from two before a marked position.
      while (p + kBlock <= chunkEnd && p + kBlock + 8 <= length) {
        uint8_t* const markBytes = reinterpret_cast<uint8_t*>(marks);
        if (widestGroups && pairsDirect)
          markPairs16<true>(region, p, kBlock, pairBuckets, pairShift, markBytes);
        else if (widestGroups)
          markPairs16<false>(region, p, kBlock, pairBuckets, pairShift, markBytes);
        else if (pairsDirect)
          markPairs8<true>(region, p, kBlock, pairBuckets, pairShift, markBytes);
        else
          markPairs8<false>(region, p, kBlock, pairBuckets, pairShift, markBytes);
        const size_t blockStart = p;
        p += kBlock;
        bool stepped = false;
        for (size_t w = 0; w < kBlock / 64 && !stepped; ++w) {
          for (uint64_t m = marks[w]; m; m &= m - 1) {
            size_t at = blockStart + 64 * w + static_cast<size_t>(__builtin_ctzll(m));
            if (steppingRuns) {
              // Only a mark inside the run last measured or at the start of a new one can be
              // stepped over; the test spares the call everywhere else.
              uint64_t x;
              std::memcpy(&x, region + at - 2, 8);
              if (at < runEnd || x == (x & 0xFF) * 0x0101010101010101ull) {
                const Stepped step = stepOverRun(at, chunkEnd);
                if (step == Stepped::returning) return;
                if (step == Stepped::yes) {
                  p = at;  // past the run's quiet part: marked again from there
                  stepped = true;
                  break;
                }
              }
            }
            if (position(at)) return;
          }
        }
      }
    }
#endif
    if (sparse) {
      // Groups of positions: the three bytes ending at each position are looked up together
      // in a hashed table of the last three bytes of every searched window; loads are
      // independent of one another, and the full test runs only where one passes. Eight
      // positions per step where the processor allows, else six per 8-byte load.
#if defined(__x86_64__)
      if (wideGroups && chunkEnd >= 8 && length >= 14) {
        const size_t last = std::min(chunkEnd - 8, length - 14);
        while (p <= last) {
          uint32_t marked;
          p = nextMarkedGroup(region, p, last, tail3, shift3s, Has2 && pairsInGroups ? bits2 : nullptr, marked);
          if (marked) {
            const Stepped stepped = stepOverRun(p, chunkEnd);
            if (stepped == Stepped::returning) return;
            if (stepped == Stepped::yes) continue;
          }
          for (; marked; marked &= marked - 1)
            if (position(p + static_cast<size_t>(__builtin_ctz(marked)))) return;
          if (p <= last) p += 8;
        }
      }
#endif
      while (p + 6 <= chunkEnd) {
        uint64_t x;
        std::memcpy(&x, region + p - 2, 8);
        // Bit i: a searched window may end at position p + i. Where none may, the full test
        // could only fail, so only the marked positions get it, in order.
        uint64_t marked = 0;
        for (int i = 0; i < 6; ++i) {
          const uint32_t h = ((static_cast<uint32_t>(x >> (8 * i)) & 0xFFFFFF) * 0x9E3779B1u) >> shift3s;
          uint64_t bit = tail3[h >> 6] >> (h & 63);
          if (Has2 && pairsInGroups) {
            const uint32_t k = static_cast<uint32_t>(x >> (8 * i + 8)) & 0xFFFF;
            bit |= bits2[k >> 6] >> (k & 63);
          }
          marked |= (bit & 1) << i;
        }
        if (marked) {
          const Stepped stepped = stepOverRun(p, chunkEnd);
          if (stepped == Stepped::returning) return;
          if (stepped == Stepped::yes) continue;
        }
        for (; marked; marked &= marked - 1)
          if (position(p + static_cast<size_t>(__builtin_ctzll(marked)))) return;
        p += 6;
      }
    }
    for (; p < chunkEnd; ++p)
      if (position(p)) return;
    if (afterHits(p)) return;
    if (p < length && stopRequested(stop)) {
      pauseHere(p);
      return;
    }
  }
  if (Reorder) {
    state.scanned = length;
    if (release(length)) return;
  }
  state.cursor = state.regionEnd;
}

// The automaton walked byte by byte as built: the root step verifies a depth-2 node alone,
// deeper transitions verify the node and its whole failure chain.
void PatternMatcher::scanAutomaton(PatternScanState& state, PatternHitArray& hits, const int32_t* stop) const {
  const uint8_t* region = state.regionStart;
  const size_t length = static_cast<size_t>(state.regionEnd - region);
  size_t p = static_cast<size_t>(state.cursor - region);
  uint32_t node = state.node;
  auto save = [&] {
    state.cursor = region + p;
    state.node = node;
  };
  auto verifyNode = [&](uint32_t n) {
    verifyEntries(nodes_[n].firstOutput, nodes_[n].outputCount, p, length, region, hits);
  };
  while (p < length) {
    uint8_t c = region[p++];
    bool rootStep = node == 0;
    for (;;) {
      if (rootStep) {
        uint32_t d1 = childOf(0, c);
        if (p >= length) {
          node = 0;
          save();
          return;
        }
        c = region[p++];
        uint32_t d2 = d1 == kNoNode ? kNoNode : childOf(d1, c);
        if (d2 == kNoNode) continue;
        node = d2;
        verifyNode(node);
        if (hits.count > PatternHitArray::kPauseAbove || p >= length) {
          save();
          return;
        }
        c = region[p++];
        rootStep = false;
      }
      uint32_t next = childOf(node, c);
      while (next == kNoNode && node != 0) {
        node = nodes_[node].fail;
        if (node != 0) next = childOf(node, c);
      }
      if (next == kNoNode) {
        rootStep = true;  // reached the root: the root step takes the same byte
        continue;
      }
      node = next;
      for (uint32_t n = node; n != 0; n = nodes_[n].fail) verifyNode(n);
      break;
    }
    if (hits.count > PatternHitArray::kPauseAbove || stopRequested(stop)) {
      save();
      return;
    }
  }
  save();
}

void PatternMatcher::scanRegion(PatternScanState& state, PatternHitArray& hits, const int32_t* stop) const {
  if (!built_ || !scan_ || nodes_.empty() || nodes_[0].kind == 0 || !state.regionStart) {
    state.cursor = state.regionEnd;
    return;
  }
  const ScanIndex& idx = *scan_;
  if (idx.walkAutomaton) return scanAutomaton(state, hits, stop);
  const int mode = (idx.reorder ? 8 : 0) | (idx.has4 ? 4 : 0) | (idx.has3 ? 2 : 0) | (idx.has2 ? 1 : 0);
  switch (mode) {
    case 15:
      return scanAnchors<true, true, true, true>(state, hits, stop);
    case 14:
      return scanAnchors<true, true, true, false>(state, hits, stop);
    case 13:
      return scanAnchors<true, true, false, true>(state, hits, stop);
    case 12:
      return scanAnchors<true, true, false, false>(state, hits, stop);
    case 11:
      return scanAnchors<true, false, true, true>(state, hits, stop);
    case 10:
      return scanAnchors<true, false, true, false>(state, hits, stop);
    case 9:
      return scanAnchors<true, false, false, true>(state, hits, stop);
    case 7:
      return scanAnchors<false, true, true, true>(state, hits, stop);
    case 6:
      return scanAnchors<false, true, true, false>(state, hits, stop);
    case 5:
      return scanAnchors<false, true, false, true>(state, hits, stop);
    case 4:
      return scanAnchors<false, true, false, false>(state, hits, stop);
    case 3:
      return scanAnchors<false, false, true, true>(state, hits, stop);
    case 2:
      return scanAnchors<false, false, true, false>(state, hits, stop);
    case 1:
      return scanAnchors<false, false, false, true>(state, hits, stop);
    default:
      state.cursor = state.regionEnd;
      return;
  }
}
