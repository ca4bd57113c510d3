/*
 * Exercises a queue of clean jobs with real threads and no sleeps. A Recorder supplies the action
 * run on each item; it records task and thread ids under one mutex, and the test thread blocks on
 * the same condition variable until the recorded state is what it expects. Started held, the
 * Recorder parks threads inside the action, which makes "all threads busy" a state a test can wait
 * for. The running flag is declared before the queue built on it, so it outlives that queue.
 */
#include "service/CleanJobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Guards against a hang only; every wait below ends as soon as its condition holds.
constexpr auto kHangGuard = std::chrono::seconds(30);

CleanJobItem itemWithTask(int32_t taskId) {
  CleanJobItem item;
  item.taskId = taskId;
  item.source = kCleanSourceOnAccess;
  item.path = L"/some/file";
  return item;
}

// Records what the clean-job threads did; optionally holds each action until released.
class Recorder {
 public:
  explicit Recorder(bool hold) : held_(hold) {}

  // The returned action captures this, so the Recorder has to outlive the threads that run it.
  CleanJobAction action() {
    return [this](CleanJobItem& item) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++inside_;
      changed_.notify_all();
      // The wait gives up the mutex while held_ is set, so several threads can be inside at once;
      // without that, inside_ could not pass 1 and waiting for 4 would time out.
      changed_.wait(lock, [this] { return !held_; });
      --inside_;
      tasks_.push_back(item.taskId);
      threads_.insert(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // The condition runs with mutex_ held, so it may read the fields directly but must not lock
  // mutex_ itself. False means the guard time ran out.
  bool waitUntil(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, condition);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_;
  int inside_ = 0;
  std::vector<int32_t> tasks_;
  std::set<std::thread::id> threads_;
};

TEST(CleanJobsTest, FourThreadsDrainTheQueueAndAFifthItemWaits) {
  std::atomic<bool> running{true};
  CleanJobQueue queue(running);
  Recorder recorder(true);
  queue.start(recorder.action());
  ASSERT_EQ(queue.threadIds().size(), 4u);

  for (int32_t task = 1; task <= 5; ++task) queue.enqueue(itemWithTask(task));
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.inside_ == 4; }));
  // All four threads are busy, so the fifth item is still queued.
  EXPECT_EQ(queue.pending(), 1u);

  recorder.release();
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.tasks_.size() == 5; }));
  EXPECT_EQ(std::set<int32_t>(recorder.tasks_.begin(), recorder.tasks_.end()), (std::set<int32_t>{1, 2, 3, 4, 5}));
  // Each of the four threads was parked with one item before the release, so all four ids are
  // recorded whoever takes the fifth.
  EXPECT_EQ(recorder.threads_.size(), 4u);
  EXPECT_EQ(queue.pending(), 0u);
  queue.stop();
}

TEST(CleanJobsTest, OneThreadTakesItemsInArrivalOrder) {
  std::atomic<bool> running{true};
  CleanJobQueue queue(running);
  Recorder recorder(false);
  // Queued before the only thread starts, so arrival order is settled and the recorded order can
  // be compared exactly.
  for (int32_t task = 1; task <= 20; ++task) queue.enqueue(itemWithTask(task));
  queue.start(recorder.action(), 1);
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.tasks_.size() == 20; }));
  for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(recorder.tasks_[static_cast<size_t>(i)], i + 1);
  queue.stop();
}

TEST(CleanJobsTest, ThreadsEndWhenTheRunningFlagClears) {
  std::atomic<bool> running{true};
  // The short interval lets idle threads notice the cleared flag soon, since this test calls join
  // without stop.
  CleanJobQueue queue(running, std::chrono::milliseconds(5));
  Recorder recorder(false);
  queue.start(recorder.action());
  queue.enqueue(itemWithTask(1));
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.tasks_.size() == 1; }));

  running = false;
  queue.join();  // returns only once every thread has seen the flag
  queue.enqueue(itemWithTask(2));
  EXPECT_EQ(queue.pending(), 1u);
  EXPECT_EQ(recorder.tasks_.size(), 1u);
}

TEST(CleanJobsTest, StopWakesIdleThreadsAtOnce) {
  std::atomic<bool> running{true};
  // Idle threads would otherwise sleep for an hour before looking at anything.
  CleanJobQueue queue(running, std::chrono::hours(1));
  Recorder recorder(false);
  queue.start(recorder.action());
  queue.stop();
  // A default-constructed id stands for no thread, which is what a joined std::thread reports.
  for (const std::thread::id& id : queue.threadIds()) EXPECT_EQ(id, std::thread::id());
}

TEST(CleanJobsTest, AnItemIsACopyOwnedByTheThread) {
  std::atomic<bool> running{true};
  CleanJobQueue queue(running);
  Recorder recorder(false);
  std::wstring seenPath;
  queue.start([&](CleanJobItem& item) {
    item.path += L".touched";
    {
      // This lock must end before recorder.action() runs, because that takes the same
      // non-recursive mutex and would deadlock. Writing seenPath under it, ahead of the push to
      // tasks_, makes the value visible to the test once waitUntil succeeds.
      std::lock_guard<std::mutex> lock(recorder.mutex_);
      seenPath = item.path;
    }
    recorder.action()(item);
  });
  CleanJobItem item = itemWithTask(7);
  queue.enqueue(item);
  item.path = L"/changed/after/enqueue";
  ASSERT_TRUE(recorder.waitUntil([&] { return recorder.tasks_.size() == 1; }));
  EXPECT_EQ(seenPath, L"/some/file.touched");
  queue.stop();
}

}  // namespace
