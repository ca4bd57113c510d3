#include "foundation/LogThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = LogThrottle::Clock;

TEST(LogThrottleTest, EachLineOnceAnIntervalWithTheCountHeldBack) {
  struct Step {
    const char* key;
    Clock::duration at;  // since the start
    bool admitted;
    std::uint64_t heldBack;  // reported with an admitted line
  } steps[] = {
      {"a", 0ms, true, 0},    {"a", 10ms, false, 0},   {"a", 999ms, false, 0},
      {"b", 999ms, true, 0},  // another line has a count of its own
      {"a", 1000ms, true, 2}, {"a", 1500ms, false, 0}, {"a", 5000ms, true, 1},
      {"a", 6000ms, true, 0}, {"b", 6000ms, true, 0},
  };
  LogThrottle throttle(1s);
  const Clock::time_point start{};
  for (const Step& step : steps) {
    std::uint64_t heldBack = 777;
    EXPECT_EQ(throttle.admit(step.key, &heldBack, start + step.at), step.admitted)
        << step.key << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count();
    if (step.admitted) {
      EXPECT_EQ(heldBack, step.heldBack) << step.key;
    }
  }
}

TEST(LogThrottleTest, EverNewLinesShareOneSlotBeyondTheLimit) {
  LogThrottle throttle(1s);
  const Clock::time_point start{};
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += throttle.admit("line " + std::to_string(i), nullptr, start) ? 1 : 0;
  // kMaxKeys lines of their own, then one for all the rest.
  EXPECT_EQ(admitted, static_cast<int>(LogThrottle::kMaxKeys) + 1);
  // Once their interval is over, the lines seen before are let go and new ones are followed.
  std::uint64_t heldBack = 0;
  EXPECT_TRUE(throttle.admit("line 5000", &heldBack, start + 2s));
  EXPECT_EQ(heldBack, 0u);
}

TEST(LogThrottleTest, ZeroIntervalWritesEveryLine) {
  LogThrottle throttle(0s);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.admit("x", nullptr, Clock::time_point{}));
}

TEST(LogThrottleTest, NoteNamesTheCount) {
  EXPECT_EQ(heldBackNote(0), "");
  EXPECT_EQ(heldBackNote(4289), " (4289 more like it held back since the last)");
}

}  // namespace
