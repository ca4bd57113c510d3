#include "protection/AfterAnswerWork.h"
#include "protection/support/GuardRequestCases.h"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A gate the first item waits at, so that what is posted meanwhile queues behind it.
struct Gate {
  std::atomic<bool> open{false};
  void wait() const {
    waitFor([this] { return open.load(); });
  }
};

std::vector<std::function<void()>> items(std::initializer_list<std::function<void()>> list) { return list; }

// Items run in order at the idle class, one that throws costs the rest nothing, and past the
// bound new items are dropped, counted, and released at once.
TEST(AfterAnswerWorkTest, RunsInOrderAtIdleClassWithinItsBound) {
  AfterAnswerWork work(3);
  work.start();
  Gate gate;
  std::vector<int> ran;  // read once `finished` says the items ran
  std::atomic<int> finished{0};
  std::atomic<int> policy{-1};
  auto held = std::make_shared<int>(0);
  std::vector<std::function<void()>> batch = items({
      [&] {
        policy = sched_getscheduler(0);
        gate.wait();
        ran.push_back(1);
        ++finished;
      },
  });
  work.post(batch);
  EXPECT_TRUE(batch.empty());
  // The first item is running (or about to): three more fit, the fourth and fifth do not.
  while (policy.load() == -1) std::this_thread::sleep_for(1ms);
  batch = items({[] { throw std::runtime_error("failed"); }, [&] { ran.push_back(2), ++finished; },
                 [&] { ran.push_back(3), ++finished; }, [&, held] { ran.push_back(4), ++finished; },
                 [&, held] { ran.push_back(5), ++finished; }});
  work.post(batch);
  EXPECT_EQ(work.dropped(), 2u);
  EXPECT_EQ(held.use_count(), 1) << "dropped items keep nothing";
  gate.open = true;
  ASSERT_TRUE(waitFor([&] { return finished.load() >= 3; }));
  work.stop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(policy.load(), SCHED_IDLE);
}

// Stopping waits for the item running and drops what waits; nothing runs while stopped, and a
// new start runs again.
TEST(AfterAnswerWorkTest, StopDropsWhatWaitsAndStartRunsAgain) {
  AfterAnswerWork work;
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  std::vector<std::function<void()>> batch = items({[&, held] { ++ran; }});
  work.post(batch);  // not started: dropped
  EXPECT_EQ(held.use_count(), 1);

  work.start();
  Gate gate;
  std::atomic<bool> started{false};
  batch = items({[&] {
                   started = true;
                   gate.wait();
                   ++ran;
                 },
                 [&, held] { ++ran; }});
  work.post(batch);
  while (!started.load()) std::this_thread::sleep_for(1ms);
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.open = true;
  });
  work.stop();
  opener.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(work.dropped(), 0u);

  work.start();
  batch = items({[&] { ++ran; }});
  work.post(batch);
  EXPECT_TRUE(waitFor([&] { return ran.load() >= 2; }));
}

}  // namespace
