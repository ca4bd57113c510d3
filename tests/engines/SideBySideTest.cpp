#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "engines/SideBySide.h"

namespace {

// With and without a thread of its own, the work is done by the time the caller goes on, and
// a failure in it reaches the caller instead of ending the process.
TEST(BackgroundWork, BothWaysFinishAndReportFailures) {
  for (const bool worthAThread : {true, false}) {
    SCOPED_TRACE(worthAThread ? "on a thread" : "in line");
    std::atomic<int> first{0}, second{0};
    sideBySide(
        worthAThread, [&] { first = 1; }, [&] { second = 2; });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    auto fails = [] { throw std::runtime_error("no memory"); };
    EXPECT_THROW(sideBySide(worthAThread, fails, [] {}), std::runtime_error);
    EXPECT_THROW(
        {
          BackgroundWork work(worthAThread, fails);
          work.wait();
        },
        std::runtime_error);
  }
  // Left without wait(), a failed thread is only joined.
  {
    BackgroundWork work(true, [] { throw std::runtime_error("ignored"); });
  }
}

}  // namespace
