#include "engines/matcher/PatternPendingRing.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The hold as it was first written: a binary heap on (position, anchor length, table order),
// emptied position by position.
class HeapHold {
 public:
  void push(const PatternPendingHit& h) {
    heap_.push_back(h);
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  bool empty() const { return heap_.empty(); }
  template <typename Take, typename PauseAfter>
  bool release(uint64_t upTo, Take&& take, PauseAfter&& pauseAfter) {
    while (!heap_.empty() && heap_.front().reportAt <= upTo) {
      const uint64_t at = heap_.front().reportAt;
      while (!heap_.empty() && heap_.front().reportAt == at) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        take(heap_.back());
        heap_.pop_back();
      }
      if (pauseAfter(at)) return true;
    }
    return false;
  }

 private:
  static bool later(const PatternPendingHit& a, const PatternPendingHit& b) {
    return std::tie(a.reportAt, a.shorterFirst, a.entry) > std::tie(b.reportAt, b.shorterFirst, b.entry);
  }
  std::vector<PatternPendingHit> heap_;
};

struct HoldCase {
  const char* name;
  uint32_t delay;             // how far behind the scan a hit may be reported
  uint32_t ahead;             // how far ahead of it
  size_t planned;             // the span the ring is sized for (smaller than delay + ahead: shared buckets)
  int perPosition;            // most hits found at one position
  int pauseAbove;             // released hits that pause a release (0: never)
  uint64_t releaseEvery = 1;  // positions between releases (hits held far ahead of the last)
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class PatternPendingRingOrder : public ::testing::TestWithParam<HoldCase> {};

// A scan in miniature: hits found at each position with report positions around it, released
// once the scan is far enough past them, paused as the scan pauses, and the rest released at
// the end. Every hit and every pause must come out as the heap gave them.
TEST_P(PatternPendingRingOrder, ReleasesExactlyAsTheHeap) {
  const HoldCase& c = GetParam();
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    HeapHold heap;
    PatternPendingRing ring;
    ring.plan(c.planned);
    using Event = std::tuple<int, uint64_t, uint64_t, uint32_t, uint16_t>;  // 0 hit, 1 pause
    std::vector<Event> want, got;
    int sinceHeap = 0, sinceRing = 0;
    // A paused release is called again before the scan moves on, as the scanner does.
    auto drain = [&](auto& hold, std::vector<Event>& events, int& since, uint64_t upTo) {
      while (hold.release(
          upTo,
          [&](const PatternPendingHit& h) {
            events.emplace_back(0, h.reportAt, h.start, h.entry, h.shorterFirst), ++since;
          },
          [&](uint64_t at) {
            if (!c.pauseAbove || since <= c.pauseAbove) return false;
            events.emplace_back(1, at, 0, 0, 0);
            since = 0;
            return true;
          })) {
      }
    };
    auto releaseBoth = [&](uint64_t upTo) {
      drain(heap, want, sinceHeap, upTo);
      drain(ring, got, sinceRing, upTo);
    };
    std::set<std::tuple<uint64_t, uint16_t, uint32_t>> used;
    const uint64_t length = 3000;
    for (uint64_t p = 0; p < length; ++p) {
      // Bursts and quiet stretches, so that the ring empties and refills.
      const int found = (p / 97) % 3 == 1 ? 0 : static_cast<int>(rng() % (c.perPosition + 1));
      for (int k = 0; k < found; ++k) {
        const uint64_t low = p >= c.delay ? p - c.delay : 0;
        const uint64_t at = low + rng() % (p + c.ahead - low + 1);
        const auto shorter = static_cast<uint16_t>(65535 - 2 - rng() % 3);
        const auto entry = static_cast<uint32_t>(rng() % 50);
        if (!used.emplace(at, shorter, entry).second) continue;  // one pattern, one place: once
        const PatternPendingHit h{at, at + 7 - rng() % 8, entry, shorter};
        heap.push(h);
        ring.push(h);
      }
      if (p + 1 >= c.delay + 1 && p % c.releaseEvery == 0) releaseBoth(p - c.delay);
      ASSERT_EQ(ring.empty(), heap.empty()) << "seed " << seed << " position " << p;
    }
    releaseBoth(UINT64_MAX);
    EXPECT_TRUE(ring.empty());
    ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "seed " << seed << " event " << i;
    EXPECT_GT(want.size(), 1000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holds, PatternPendingRingOrder,
    ::testing::Values(HoldCase{"behind_only", 36, 0, 38, 4, 0}, HoldCase{"ahead_only", 0, 36, 38, 4, 0},
                      HoldCase{"both_ways", 20, 30, 52, 6, 0}, HoldCase{"pauses", 20, 30, 52, 12, 25},
                      // A ring smaller than the distance between held hits: buckets are shared.
                      HoldCase{"shared_buckets", 300, 200, 16, 3, 0},
                      HoldCase{"shared_buckets_pauses", 300, 200, 16, 8, 40}, HoldCase{"span_one", 0, 0, 1, 5, 7},
                      // Released seldom: many laps of the ring lie between a release and the
                      // next held hit.
                      HoldCase{"seldom_released", 20, 30, 52, 2, 0, 700},
                      HoldCase{"seldom_released_pauses", 20, 30, 52, 4, 25, 450},
                      // A large ring reaching far both ways: the next held hit is looked up
                      // among the items, freed ones between them, rather than walked to.
                      HoldCase{"wide_reach", 900, 1100, 2048, 2, 0},
                      HoldCase{"wide_reach_pauses", 900, 1100, 2048, 2, 30, 3}),
    [](const ::testing::TestParamInfo<HoldCase>& i) { return std::string(i.param.name); });

// A ring reused after clear() holds nothing of before, and a new plan takes effect once empty.
TEST(PatternPendingRing, ClearAndReplanStartAfresh) {
  PatternPendingRing ring;
  ring.plan(64);
  for (uint64_t at = 10; at < 40; ++at) ring.push({at, at, 0, 0});
  ring.clear();
  EXPECT_TRUE(ring.empty());
  ring.plan(5000);
  std::vector<uint64_t> out;
  ring.push({9000, 1, 0, 0});
  ring.push({2, 1, 0, 0});
  EXPECT_FALSE(ring.release(
      8999, [&](const PatternPendingHit& h) { out.push_back(h.reportAt); }, [](uint64_t) { return false; }));
  EXPECT_EQ(out, std::vector<uint64_t>{2});
  EXPECT_FALSE(ring.empty());
  EXPECT_FALSE(ring.release(
      9000, [&](const PatternPendingHit& h) { out.push_back(h.reportAt); }, [](uint64_t) { return false; }));
  EXPECT_EQ(out, (std::vector<uint64_t>{2, 9000}));
  EXPECT_TRUE(ring.empty());
}

}  // namespace
