#include "protection/FileChangeDispatcher.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/caches/FileHashCache.h"
#include "scanner/support/FileHashCacheTestPeer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A seen record's report hashes its file into the process's hash cache, which is made in the data
// directory of its first use: here that is a folder of the test's own, never the machine's.
class PrivateDataDirectory : public ::testing::Environment {
 public:
  void SetUp() override { dataDirectory = fromUtf8(folder_.path() + "/"); }

 private:
  TempDir folder_;
};
[[maybe_unused]] ::testing::Environment* const kPrivateDataDirectory =
    ::testing::AddGlobalTestEnvironment(new PrivateDataDirectory);

// Polls until the condition holds; a hang guard only, never a speed check.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class RecordingLog {
 public:
  void note(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(FileChangeDispatcherTest, ChangeReachesTheListenersInTableOrder) {
  RecordingLog log;
  std::vector<FileChangeListener> listeners;
  std::vector<std::string> names;
  for (const FileChangeListener& listener : fileChangeListeners()) {
    names.push_back(listener.name);
    const std::string name = listener.name;
    listeners.push_back({listener.name, [&log, name](const std::string& path) { log.note(name + " " + path); }});
  }
  const std::vector<std::string> expectedNames{"FileHashCache",           "ServicesMonitor",      "CronjobMonitor",
                                               "UserAndGroupMonitor",     "KernelModulesMonitor", "AutorunMonitor",
                                               "InstalledPackagesMonitor"};
  ASSERT_EQ(names, expectedNames);

  FileChangeDispatcher dispatcher(listeners);
  dispatcher.postChange({2, "/etc/passwd", 1});
  ASSERT_TRUE(waitFor([&] { return dispatcher.counters().changesHandled == 1; }));
  std::vector<std::string> expected;
  for (const std::string& name : expectedNames) expected.push_back(name + " /etc/passwd");
  EXPECT_EQ(log.entries(), expected);
}

// The hash cache forgets a changed file's hashes at its next flush, so a file rewritten since
// its last scan is hashed (and scanned) again.
TEST(FileChangeDispatcherTest, ChangedFileLeavesTheHashCacheAtTheNextFlush) {
  TempDir dir;
  const std::string kept = dir.path() + "/kept";
  const std::string changed = dir.path() + "/changed";
  std::ofstream(kept) << "abc";
  std::ofstream(changed) << "abc";
  {
    FileHashCache cache(fromUtf8(dir.path() + "/"));
    // Ahead of the file times, so the files count as settled.
    FileHashCacheTestPeer::setClock(cache, [] { return static_cast<int64_t>(std::time(nullptr)) + 100; });
    ASSERT_TRUE(cache.dbInUse());
    ASSERT_TRUE(cache.markClean(kept, "", "", "", 1, ""));
    ASSERT_TRUE(cache.markClean(changed, "", "", "", 1, ""));

    std::vector<FileChangeListener> listeners = fileChangeListeners();
    ASSERT_STREQ(listeners.front().name, "FileHashCache");
    listeners.front().onFileChanged = [&cache](const std::string& path) { cache.markChanged(path); };
    FileChangeDispatcher dispatcher(listeners);
    dispatcher.postChange({2, changed, 1});
    ASSERT_TRUE(waitFor([&] { return dispatcher.counters().changesHandled == 1; }));
    EXPECT_FALSE(cache.isKnownClean(changed));
    EXPECT_TRUE(cache.isKnownClean(kept));
    cache.flush();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() + "/vexo_010_003.dat").c_str(), &db), SQLITE_OK);
  std::vector<std::string> paths;
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Path FROM FileHashCache", -1, &statement, nullptr), SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW)
    paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  EXPECT_EQ(paths, std::vector<std::string>{kept});
}

TEST(FileChangeDispatcherTest, SeenRecordIsTakenAtTheNextPassOnePerPass) {
  FileChangeDispatcher dispatcher({});
  SeenFileRecord record;
  record.path = "/bin/true";
  const auto posted = Clock::now();
  dispatcher.postSeenFile(record);
  ASSERT_TRUE(waitFor([&] { return dispatcher.counters().seenTaken == 1; }));
  // 200 ms between passes; the bound only tells the next pass from a much longer wait, with
  // room for a loaded machine.
  EXPECT_LT(Clock::now() - posted, 3s);

  // Posting wakes nothing: ten records leave at one per pass, and passes come only from the
  // handler's own 200 ms clock. The first record's report may still be running (it hashes the
  // file), so the window is counted in passes, not in a fixed sleep.
  const FileChangeDispatcherCounters before = dispatcher.counters();
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    record.pid = 100 + i;  // ten records of their own, none covering another
    dispatcher.postSeenFile(record);
  }
  ASSERT_TRUE(waitFor([&] { return dispatcher.counters().seenPasses - before.seenPasses >= 2; }));
  const FileChangeDispatcherCounters after = dispatcher.counters();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const uint64_t passes = after.seenPasses - before.seenPasses;
  EXPECT_LE(passes, static_cast<uint64_t>(elapsed.count() / 200 + 1));
  EXPECT_EQ(after.seenTaken - before.seenTaken, passes);
  EXPECT_EQ(after.seenQueued, 10 - passes);
}

// A file written through a guard is posted at its close and again by its scan: while one record
// waits, another for the same file, process and source adds nothing but a second report.
TEST(FileChangeDispatcherTest, SeenRecordWaitingCoversTheSameFileProcessAndSource) {
  FileChangeDispatcherLimits limits;
  limits.seenPeriod = 60s;
  FileChangeDispatcher dispatcher({}, limits);
  SeenFileRecord written;
  written.path = "/srv/build/app";
  written.pid = 4321;
  written.source = 2;
  struct Post {
    const char* name;
    std::function<void(SeenFileRecord&)> change;
    bool queued;
  } posts[] = {
      {"first", [](SeenFileRecord&) {}, true},
      {"the same again", [](SeenFileRecord&) {}, false},
      {"same but its kind and time",
       [](SeenFileRecord& r) {
         r.kind = 0;
         r.timeQueued = 99;
       },
       false},
      {"another process", [](SeenFileRecord& r) { r.pid = 4322; }, true},
      {"a manual scan", [](SeenFileRecord& r) { r.source = 0; }, true},
      {"another file", [](SeenFileRecord& r) { r.path += "2"; }, true},
      {"a path that only starts alike", [](SeenFileRecord& r) { r.path = "/srv/build/ap"; }, true},
  };
  size_t queued = 0;
  uint64_t coalesced = 0;
  for (const Post& post : posts) {
    SeenFileRecord record = written;
    post.change(record);
    dispatcher.postSeenFile(record);
    queued += post.queued ? 1 : 0;
    coalesced += post.queued ? 0 : 1;
    const FileChangeDispatcherCounters counters = dispatcher.counters();
    EXPECT_EQ(counters.seenQueued, queued) << post.name;
    EXPECT_EQ(counters.seenCoalesced, coalesced) << post.name;
  }
}

// A build or an unpacked tree writes thousands of files in a burst while the handler takes five
// a second: the files a guard's descriptor shows to be no program stay out of the queue, so a
// program written late in the burst still finds room, and nothing is dropped.
TEST(FileChangeDispatcherTest, WrittenBurstOfNonProgramsLeavesRoomForTheProgramAfterIt) {
  FileChangeDispatcherLimits limits;
  limits.seenQueueCap = 16;
  limits.seenPeriod = 60s;
  FileChangeDispatcher dispatcher({}, limits);
  TempDir dir;
  auto postWritten = [&](const std::string& name, const std::string& content) {
    const std::string path = dir.write(name, content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    dispatcher.postWrittenFile({2, path, 4321}, fd);
    ::close(fd);
  };
  std::string relocatable(64, '\0');
  relocatable.replace(0, 4,
                      "\x7f"
                      "ELF");
  relocatable[16] = 1;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "burst-" + std::to_string(i);
    if (i % 4 == 3)
      postWritten(name + ".o", relocatable);
    else
      postWritten(name + ".txt", "line " + std::to_string(i) + "\n");
  }
  postWritten("late-tool.sh", "#!/bin/sh\necho late\n");
  FileChangeDispatcherCounters counters = dispatcher.counters();
  EXPECT_EQ(counters.seenQueued, 1u);
  EXPECT_EQ(counters.seenDropped, 0u);

  // Without a descriptor (a guard that names the file only), every written file is queued as
  // before, up to the cap.
  for (int i = 0; i < 20; ++i) dispatcher.postWrittenFile({2, dir.file("burst-" + std::to_string(i) + ".txt"), 4321});
  counters = dispatcher.counters();
  EXPECT_EQ(counters.seenQueued, limits.seenQueueCap);
  EXPECT_EQ(counters.seenDropped, 5u);
}

TEST(FileChangeDispatcherTest, SeenRecordTakenLetsTheSameFileBePostedAgain) {
  FileChangeDispatcher dispatcher({});
  SeenFileRecord record;
  record.path = "/nonexistent/seen-again";
  record.pid = 77;
  dispatcher.postSeenFile(record);
  ASSERT_TRUE(waitFor([&] { return dispatcher.counters().seenTaken == 1; }));
  dispatcher.postSeenFile(record);
  EXPECT_EQ(dispatcher.counters().seenQueued + dispatcher.counters().seenTaken, 2u);
  EXPECT_EQ(dispatcher.counters().seenCoalesced, 0u);
}

TEST(FileChangeDispatcherTest, StoppingAnIdleDispatcherDoesNotWaitOutThePeriod) {
  FileChangeDispatcherLimits limits;
  limits.seenPeriod = 30s;
  auto dispatcher = std::make_unique<FileChangeDispatcher>(std::vector<FileChangeListener>{}, limits);
  std::this_thread::sleep_for(20ms);  // both threads asleep
  const auto start = Clock::now();
  dispatcher.reset();
  EXPECT_LT(Clock::now() - start, 5s);
}

// Writers that never stop (a log file rewritten in a loop, a build tree) while the listeners
// are stuck: the queues stay at their caps, every post is counted, and each queue logs once.
TEST(FileChangeDispatcherTest, MillionPostsStayWithinTheCaps) {
  std::mutex gateMutex;
  std::condition_variable gateOpened;
  bool open = false;
  std::vector<FileChangeListener> listeners{{"Stuck", [&](const std::string&) {
                                               std::unique_lock lock(gateMutex);
                                               gateOpened.wait(lock, [&] { return open; });
                                             }}};
  FileChangeDispatcherLimits limits;
  limits.changeQueueCap = 100;
  limits.seenQueueCap = 100;
  limits.seenPeriod = 60s;
  FileChangeDispatcher dispatcher(listeners, limits);

  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) paths.push_back("/var/lib/app/state/file-" + std::to_string(i) + ".dat");
  constexpr uint64_t kPosts = 500000;
  const long residentBefore = residentKib();
  ::testing::internal::CaptureStderr();
  for (uint64_t i = 0; i < kPosts; ++i) {
    const FileEvent event{2, paths[i % paths.size()], 1234};
    dispatcher.postChange(event);
    dispatcher.postWrittenFile(event);
  }
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  const long residentAfter = residentKib();

  FileChangeDispatcherCounters counters = dispatcher.counters();
  EXPECT_LE(counters.changeQueued, limits.changeQueueCap);
  EXPECT_EQ(counters.seenQueued, limits.seenQueueCap);
  EXPECT_GT(counters.seenDropped, 0u);
  EXPECT_EQ(counters.seenDropped + counters.seenCoalesced, kPosts - limits.seenQueueCap);
  EXPECT_GT(counters.changesDropped, 0u);
  EXPECT_GT(counters.changesCoalesced, 0u);
  EXPECT_EQ(countOf(stderrText, "| ERROR | File change queue full (100), "), 1u) << stderrText;
  EXPECT_EQ(countOf(stderrText, "| ERROR | Seen file queue full (100), "), 1u) << stderrText;
#if !defined(__SANITIZE_ADDRESS__)
  // A queue that grew with the posts would hold hundreds of megabytes here.
  EXPECT_LT(residentAfter - residentBefore, 32 * 1024);
#else
  (void)residentBefore;
  (void)residentAfter;
#endif

  {
    std::lock_guard lock(gateMutex);
    open = true;
  }
  gateOpened.notify_all();
  // Every change that was neither coalesced nor dropped is handled, each path once.
  ASSERT_TRUE(waitFor([&] { return dispatcher.counters().changeQueued == 0; }));
  ASSERT_TRUE(waitFor([&] {
    counters = dispatcher.counters();
    return counters.changesHandled == kPosts - counters.changesDropped - counters.changesCoalesced;
  }));
  EXPECT_LE(counters.changesHandled, limits.changeQueueCap + 1);
}

}  // namespace
