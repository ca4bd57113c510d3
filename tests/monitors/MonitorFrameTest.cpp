/*
 * Checks three building blocks apart from any real monitor: a diff that pairs old and fresh
 * entries by key, a throttle that spaces scans, and a thread that repeats a pass with a sleep in
 * between. The diff tests use small keyed entries and record what the callbacks receive. The
 * throttle and thread tests run on real time, so they wait with generous limits and share state
 * with the worker through atomics.
 */
#include "monitors/MonitorFrame.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The value is no part of the match; it shows which of several entries with the same key was
// reported.
struct Entry {
  int key;
  std::string value;
};

struct DiffOutcome {
  std::vector<std::string> added;
  std::vector<std::string> gone;
};

// Takes the old list by value because diffByKey removes matched entries from it, and the caller's
// table must stay intact.
DiffOutcome diff(std::vector<Entry> current, const std::vector<Entry>& fresh) {
  DiffOutcome outcome;
  diffByKey(
      current, fresh, [](const Entry& a, const Entry& b) { return a.key == b.key; },
      [&](const Entry& e, const std::vector<Entry>&) { outcome.added.push_back(e.value); },
      [&](const Entry& e, const std::vector<Entry>&) { outcome.gone.push_back(e.value); });
  return outcome;
}

TEST(MonitorFrame, DiffMatchesByKeyAlone) {
  struct Case {
    const char* what;
    std::vector<Entry> current, fresh;
    std::vector<std::string> added, gone;
  };
  // Duplicates pair off one to one, oldest first: with old x, y and fresh z under one key, z takes
  // x and y is gone.
  const Case cases[] = {
      {"first pass", {}, {{1, "a"}, {2, "b"}}, {"a", "b"}, {}},
      {"unchanged", {{1, "a"}}, {{1, "a"}}, {}, {}},
      {"changed fields are the same object", {{1, "a"}}, {{1, "a2"}}, {}, {}},
      {"gone in list order", {{3, "c"}, {1, "a"}, {2, "b"}}, {{1, "a"}}, {}, {"c", "b"}},
      {"each duplicate takes one old entry", {{1, "x"}}, {{1, "y"}, {1, "z"}}, {"z"}, {}},
      {"old duplicates beyond the new ones are gone", {{1, "x"}, {1, "y"}}, {{1, "z"}}, {}, {"y"}},
      {"new and gone together", {{1, "a"}, {2, "b"}}, {{2, "b"}, {3, "c"}}, {"c"}, {"a"}},
  };
  for (const Case& c : cases) {
    const DiffOutcome outcome = diff(c.current, c.fresh);
    EXPECT_EQ(outcome.added, c.added) << c.what;
    EXPECT_EQ(outcome.gone, c.gone) << c.what;
  }
}

TEST(MonitorFrame, NewEntriesSeeWhatIsLeftOfTheOldList) {
  std::vector<Entry> current{{1, "a"}, {2, "b"}, {3, "c"}};
  std::vector<size_t> leftAtNew;
  // Key 2 is matched and taken out first, so key 9 sees two entries left, 1 and 3. Those stay in
  // the list afterwards and the new entry is not put in, so storing the fresh list is up to the
  // caller.
  diffByKey(
      current, std::vector<Entry>{{2, "b"}, {9, "n"}}, [](const Entry& a, const Entry& b) { return a.key == b.key; },
      [&](const Entry&, const std::vector<Entry>& left) { leftAtNew.push_back(left.size()); },
      [](const Entry&, const std::vector<Entry>&) {});
  EXPECT_EQ(leftAtNew, std::vector<size_t>{2});
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].key, 1);
  EXPECT_EQ(current[1].key, 3);
}

TEST(MonitorFrame, ThrottleHoldsScansWithinTheInterval) {
  ScanThrottle throttle(std::chrono::milliseconds(200));
  EXPECT_TRUE(throttle.due()) << "nothing scanned yet";
  throttle.markScanned();
  EXPECT_FALSE(throttle.due());
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(throttle.due());
  // An hour makes the next check independent of how slowly the test runs.
  throttle.setMinimumInterval(std::chrono::hours(1));
  throttle.markScanned();
  EXPECT_FALSE(throttle.due());
}

TEST(MonitorFrame, ThreadRunsPassesAndStopsWithoutWaitingOutItsSleep) {
  std::atomic<int> passes{0};
  MonitorThread thread;
  thread.start("FrameTest", std::chrono::milliseconds(10), [&] { ++passes; });
  for (int i = 0; i < 500 && passes < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(passes.load(), 3);
  thread.stop();
  // Read only after stop() has returned; the 50 ms that follow would hold several more passes at a
  // 10 ms interval.
  const int after = passes;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passes.load(), after) << "no pass after stop";

  MonitorThread sleeper;
  sleeper.start("FrameSleeper", std::chrono::hours(1), [] {});
  ASSERT_TRUE(sleeper.running());
  const auto begin = std::chrono::steady_clock::now();
  sleeper.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << "stop wakes a thread in its sleep";
  EXPECT_FALSE(sleeper.running());
}

// The kernel keeps 15 characters of a thread's name and refuses a longer one whole: most monitors'
// names are longer, and their threads went unnamed.
TEST(MonitorFrame, ThreadCarriesTheMonitorsNameCutToWhatTheKernelKeeps) {
  // One name fits whole; the other has 24 characters and must come back as "InstalledPackag".
  for (const std::string name : {"FrameTest", "InstalledPackagesMonitor"}) {
    std::atomic<bool> named{false};
    std::string seen;
    MonitorThread thread;
    thread.start(name, std::chrono::hours(1), [&] {
      // Room for 15 characters and the terminating zero.
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      seen = buffer;
      // Set after the string is written, so a test that sees the flag finds the name complete.
      named = true;
    });
    // Asks for a pass at once, so the test does not depend on the one-hour interval.
    thread.runSoon(std::chrono::milliseconds(0));
    for (int i = 0; i < 3000 && !named; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    thread.stop();
    ASSERT_TRUE(named) << name << ": no pass within 30 s";
    EXPECT_EQ(seen, name.substr(0, 15));
  }
}

}  // namespace
