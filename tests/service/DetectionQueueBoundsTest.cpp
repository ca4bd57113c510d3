// The queues of the detection road (final actions waiting, reports waiting) hold each user's
// items within a share of their own and everyone's within a whole: one user's burst past the
// share is counted and told in one line charged to that user, and another user's item still goes
// in.
#include "service/CleanJobs.h"
#include "service/QueueShares.h"
#include "service/ThreatReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/UserLineInterval.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 30s;

size_t linesWith(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

TEST(QueueSharesTest, EachUserWithinTheirShareAndEveryoneWithinTheWhole) {
  // Shares of 3 items or 1000 bytes, a whole of 5 items or 2500 bytes.
  const QueueBounds bounds{3, 1000, 5, 2500};
  struct Step {
    const char* what;
    int32_t user;
    size_t bytes;
    bool admitted;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a user's fourth item",
       {{"", 1, 10, true},
        {"", 1, 10, true},
        {"", 1, 10, true},
        {"past the share", 1, 10, false},
        {"another user's", 2, 10, true}}},
      {"a user's bytes",
       {{"", 1, 600, true},
        {"past the share's bytes", 1, 600, false},
        {"still fits", 1, 400, true},
        {"another user's", 2, 600, true}}},
      {"an item alone larger than a share",
       {{"into an empty share", 1, 1500, true}, {"nothing more beside it", 1, 1, false}, {"", 2, 10, true}}},
      {"the whole",
       {{"", 1, 10, true},
        {"", 1, 10, true},
        {"", 2, 10, true},
        {"", 2, 10, true},
        {"", 3, 10, true},
        {"past the whole, within the share", 4, 10, false}}},
      {"the whole's bytes",
       {{"", 1, 900, true}, {"", 2, 900, true}, {"past the whole's bytes", 3, 900, false}, {"", 3, 600, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueShares shares(bounds);
    std::map<int32_t, uint64_t> refused;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      EXPECT_EQ(shares.admit(step.user, step.bytes), step.admitted);
      if (!step.admitted) ++refused[step.user];
    }
    uint64_t all = 0;
    for (const auto& [user, count] : refused) {
      EXPECT_EQ(shares.refused(user), count);
      all += count;
    }
    EXPECT_EQ(shares.refused(), all);
  }

  // What leaves the queue gives its room back.
  QueueShares shares(bounds);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(shares.admit(1, 100));
  EXPECT_FALSE(shares.admit(1, 100));
  shares.release(1, 100);
  EXPECT_EQ(shares.items(1), 2u);
  EXPECT_EQ(shares.bytes(1), 200u);
  EXPECT_TRUE(shares.admit(1, 100));
  EXPECT_EQ(shares.refused(1), 1u) << "the count stays while the user has items queued";
  for (int i = 0; i < 3; ++i) shares.release(1, 100);
  EXPECT_EQ(shares.items(), 0u);
  EXPECT_EQ(shares.bytes(), 0u);
}

// An on-access detection of a file the scan saw owned by `owner`.
CleanJobItem detectionOf(int32_t owner, int32_t taskId) {
  CleanJobItem item;
  item.source = kCleanSourceOnAccess;
  item.taskId = taskId;
  item.path = L"/home/u" + std::to_wstring(owner) + L"/f" + std::to_wstring(taskId);
  item.identity.known = true;
  item.identity.owner = static_cast<uid_t>(owner);
  return item;
}

TEST(CleanJobQueueBoundsTest, BurstPastAUsersShareIsCountedAndToldOnceAndOthersStillQueue) {
  std::atomic<bool> running{true};
  CleanJobQueue queue(running, 1s, QueueBounds{3, 16 << 20, 6, 64 << 20});
  const UserLineInterval oneASecond(1s);

  testing::internal::CaptureStderr();
  int32_t task = 0;
  for (int i = 0; i < 10; ++i) queue.enqueue(detectionOf(1000, ++task));
  const bool othersKept = queue.enqueue(detectionOf(1001, ++task));
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(othersKept);
  EXPECT_EQ(queue.pending(), 4u);
  EXPECT_EQ(queue.refused(1000), 7u);
  EXPECT_EQ(queue.refused(1001), 0u);
  EXPECT_EQ(queue.refused(), 7u);
  EXPECT_EQ(linesWith(log, "| ERROR | Detection of uid 1000 not acted on: 3 of their detections"), 1u) << log;
  EXPECT_NE(log.find("/home/u1000/f4 stays as it is, its opens refused while it is detected, 1 so far"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("uid 1001"), std::string::npos) << log;

  // The whole: two more users' items fill it, the next user is refused within their share.
  EXPECT_TRUE(queue.enqueue(detectionOf(1002, ++task)));
  EXPECT_TRUE(queue.enqueue(detectionOf(1003, ++task)));
  EXPECT_FALSE(queue.enqueue(detectionOf(1004, ++task)));
  EXPECT_EQ(queue.refused(1004), 1u);

  // The four threads take what was kept, in arrival order, and the share is free again.
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int32_t> taken;
  queue.start(
      [&](CleanJobItem& item) {
        std::lock_guard<std::mutex> lock(mutex);
        taken.push_back(item.taskId);
        done.notify_all();
      },
      1);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kHangGuard, [&] { return taken.size() == 6; }));
  }
  EXPECT_EQ(taken, (std::vector<int32_t>{1, 2, 3, 11, 12, 13}));
  EXPECT_TRUE(queue.enqueue(detectionOf(1000, ++task)));
  queue.stop();
}

TEST(CleanJobQueueBoundsTest, LongNamesFillAShareByTheirBytes) {
  std::atomic<bool> running{true};
  CleanJobQueue queue(running, 1s, QueueBounds{1000, 1 << 20, 8000, 64 << 20});
  const UserLineInterval countEach(0s);
  testing::internal::CaptureStderr();
  // A name of 4000 characters is 16 KB in a wide text, twice in an item: about 30 of them fit.
  size_t kept = 0;
  for (int i = 0; i < 100; ++i) {
    CleanJobItem item = detectionOf(1000, i);
    item.path += L"/" + std::wstring(4000, L'x');
    item.pathCopy = item.path;
    if (queue.enqueue(item)) ++kept;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GE(kept, 20u);
  EXPECT_LE(kept, 33u);
  EXPECT_EQ(queue.refused(1000), 100 - kept);
  // Each line cuts the long name.
  EXPECT_EQ(linesWith(log, "Detection of uid 1000 not acted on"), 100 - kept);
  EXPECT_EQ(log.find(std::string(1000, 'x')), std::string::npos);
}

ThreatRecord reportOf(int32_t user, int32_t taskId) {
  ThreatRecord record;
  record.path = L"/home/u" + std::to_wstring(user) + L"/f" + std::to_wstring(taskId);
  record.taskId = taskId;
  record.outcome = 2;
  record.lineUser = user;
  return record;
}

TEST(ThreatQueueBoundsTest, BurstPastAUsersShareIsCountedAndToldOnceAndOthersStillQueue) {
  ThreatQueue queue(QueueBounds{3, 16 << 20, 100, 64 << 20});
  const UserLineInterval oneASecond(1s);
  testing::internal::CaptureStderr();
  for (int32_t task = 1; task <= 10; ++task) queue.push(reportOf(1000, task));
  const bool othersKept = queue.push(reportOf(1001, 11));
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(othersKept);
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.refused(1000), 7u);
  EXPECT_EQ(queue.refused(1001), 0u);
  EXPECT_EQ(linesWith(log, "| ERROR | Detection of uid 1000 not reported: 3 of their reports"), 1u) << log;
  EXPECT_NE(log.find("/home/u1000/f4 (final action 2) has no report, 1 so far"), std::string::npos) << log;

  std::vector<ThreatRecord> taken;
  ASSERT_TRUE(queue.popSome(taken, 10, 0ms));
  std::vector<int32_t> tasks;
  for (const ThreatRecord& record : taken) tasks.push_back(record.taskId);
  EXPECT_EQ(tasks, (std::vector<int32_t>{1, 2, 3, 11}));
  EXPECT_TRUE(queue.push(reportOf(1000, 12))) << "taken records give their room back";
}

// Root's own scans, whose threads can outrun the writer, wait for room instead of losing their
// reports; a writer that makes none within the wait costs the next ones no wait until it takes
// records again.
TEST(ThreatQueueBoundsTest, RootsScansWaitForTheWriterToMakeRoom) {
  {
    ThreatQueue queue(QueueBounds{2, 16 << 20, 100, 64 << 20}, 60s);
    ASSERT_TRUE(queue.push(reportOf(kRootAsked, 1)));
    ASSERT_TRUE(queue.push(reportOf(kRootAsked, 2)));
    std::atomic<bool> third{false};
    std::thread scan([&] { third = queue.push(reportOf(kRootAsked, 3)); });
    // The scan's third report is (most likely) waiting by now; the writer takes one.
    std::this_thread::sleep_for(200ms);
    std::vector<ThreatRecord> taken;
    ASSERT_TRUE(queue.popSome(taken, 1, 0ms));
    scan.join();
    EXPECT_TRUE(third);
    EXPECT_EQ(queue.refused(kRootAsked), 0u);
    EXPECT_EQ(queue.size(), 2u);
  }
  {
    ThreatQueue queue(QueueBounds{1, 16 << 20, 100, 64 << 20}, 50ms);
    ASSERT_TRUE(queue.push(reportOf(kRootAsked, 1)));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(queue.push(reportOf(kRootAsked, 2)));
    EXPECT_FALSE(queue.push(reportOf(kRootAsked, 3)));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(queue.refused(kRootAsked), 2u);
    EXPECT_NE(log.find("| ERROR | Detection of root's scans not reported: "), std::string::npos) << log;
    std::vector<ThreatRecord> taken;
    ASSERT_TRUE(queue.popSome(taken, 1, 0ms));
    EXPECT_TRUE(queue.push(reportOf(kRootAsked, 4)));
  }
}

}  // namespace
