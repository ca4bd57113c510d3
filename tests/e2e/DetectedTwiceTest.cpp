// Files detected twice, through the real supervised daemon guarding a loop-mounted ext4 image in a
// private mount namespace: user nobody writes 300 files the signatures detect into a folder of
// their own and opens each right after writing it, so each is detected once for the write and once
// for the open, and both detections are queued for the final actions. With the default actions
// (a quarantine copy, then deletion) and the quarantine at its default limit of 100 copies, each
// file is copied once and deleted once, and both of its detections are reported as such: no action
// fails on a file the other one removed, and no second copy takes another file's place.
//
// Every file is detected twice for sure: the worker's "clean_job_" threads are stopped (a ptrace
// interrupt of each) while the files are written and opened, and let go afterwards, when the four
// threads take the two detections of a file side by side.
#include "e2e/support/GuardWorkers.h"
#include "e2e/support/GuardedImage.h"
#include "e2e/support/StoppedThreads.h"
#include "foundation/SqliteEasy.h"
#include "settings/SettingsDatabase.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 300;
// CC.Quarantine.MaxFileCount's default.
constexpr size_t kQuarantineLimit = 100;
const char* const kQuarantine = "/etc/vexo/quarantine";

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The original locations of the quarantine's rows, read through the settings' own layer.
std::vector<std::string> quarantinedLocations() {
  const std::string text = outputOfChild([] {
    freopen("/dev/null", "w", stderr);
    SqliteEasy::initialize(false);
    SettingsDatabase* settings = SettingsDatabase::instance();
    settings->open("/etc/vexo/vexo_001.dat");
    std::string found;
    for (const QuarantineEntry& row : settings->listQuarantine()) found += narrow(row.originalLocation) + "\n";
    settings->close();
    return found;
  });
  std::vector<std::string> locations;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) locations.push_back(line);
  return locations;
}

// The malware reports' outcomes (column i1) by path.
std::map<std::string, std::vector<int64_t>> reportedOutcomes() {
  std::map<std::string, std::vector<int64_t>> outcomes;
  for (const std::string& line : describeReports([](const ReportRecord& record) {
         if (record.subType != 1 || record.type == 3) return std::string();
         return narrow(record.w[2]) + "\t" + std::to_string(record.i[1]);
       })) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) outcomes[line.substr(0, tab)].push_back(std::stoll(line.substr(tab + 1)));
  }
  return outcomes;
}

size_t reportCount(const std::map<std::string, std::vector<int64_t>>& outcomes) {
  size_t count = 0;
  for (const auto& [path, list] : outcomes) count += list.size();
  return count;
}

// The ".qrn" copies made in the quarantine folder since the watch began (each copy is a new file).
size_t copiesMade(int watch) {
  size_t copies = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len ? event->name : "";
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".qrn") == 0) ++copies;
      if (event->mask & IN_Q_OVERFLOW) return 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return copies;
}

class DetectedTwiceTest : public GuardedImageTest {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::string(kGuarded) + "/home";
    fs::create_directories(home_);
    ASSERT_EQ(chown(home_.c_str(), kNobody, kNobody), 0);
    // Made before the daemon, as the daemon makes it, so that every copy it makes is seen.
    fs::create_directories(kQuarantine);
    ASSERT_EQ(chmod(kQuarantine, 0700), 0);
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_, 0);
    ASSERT_GE(inotify_add_watch(watch_, kQuarantine, IN_CREATE | IN_MOVED_TO), 0);
  }
  void TearDown() override {
    if (watch_ >= 0) close(watch_);
    GuardedImageTest::TearDown();
  }

  std::string home_;
  int watch_ = -1;
};

TEST_F(DetectedTwiceTest, AFileWrittenThenOpenedIsCopiedAndDeletedOnceAndReportedSoTwice) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  const int worker = lastWorkerPid(daemon.log());
  ASSERT_GT(worker, 0) << daemon.log();
  const std::string flood = home_ + "/flood";

  const auto started = std::chrono::steady_clock::now();
  StoppedThreads cleanJobs;
  ASSERT_TRUE(cleanJobs.stop(worker, "clean_job_", 4)) << "the final actions' threads could not be stopped";
  // Written, then opened: the open is refused at once, and both detections wait in the queue.
  const RunResult writer = writeAndOpenAsNobody(kHashedContent, flood, kFiles);
  ASSERT_EQ(writer.exitStatus, 0) << writer.err;
  // The end: root's own detected file, written and opened too, whose actions queue behind the rest.
  const std::string marker = std::string(kGuarded) + "/marker";
  std::ofstream(marker, std::ios::binary) << kHashedContent;
  EXPECT_EQ(openInChild(marker), EPERM);
  cleanJobs.resume();

  const size_t detections = 2 * (kFiles + 1);
  EXPECT_TRUE(waitFor([&] { return fs::is_empty(flood) && !fs::exists(marker); }, std::chrono::seconds(300)))
      << daemon.log();
  std::map<std::string, std::vector<int64_t>> outcomes;
  EXPECT_TRUE(
      waitFor([&] { return reportCount(outcomes = reportedOutcomes()) >= detections; }, std::chrono::seconds(120)))
      << reportCount(outcomes) << " reports";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::vector<std::string> locations = quarantinedLocations();
  const size_t copies = copiesMade(watch_);
  const std::set<std::string> distinct(locations.begin(), locations.end());
  std::printf(
      "%d files written and opened by one user: %zu reports, %zu quarantine copies made, %zu kept (%zu "
      "distinct files), in %.1f s\n",
      kFiles, reportCount(outcomes), copies, locations.size(), distinct.size(), seconds);

  const std::string log = daemon.log();
  EXPECT_EQ(log.find("Both do actions failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("so ignoring and deleting quarantine"), std::string::npos) << log;
  // Every file gone, each copied once: no second copy, so no copy evicted to make room for one.
  EXPECT_TRUE(fs::is_empty(flood));
  EXPECT_EQ(copies, static_cast<size_t>(kFiles + 1));
  EXPECT_EQ(locations.size(), kQuarantineLimit);
  EXPECT_EQ(distinct.size(), kQuarantineLimit);
  // Both detections of every file reported as copied and deleted (outcome 2): none as failed.
  EXPECT_EQ(reportCount(outcomes), detections);
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = flood + "/f" + std::to_string(i);
    EXPECT_EQ(outcomes[path], (std::vector<int64_t>{2, 2})) << path;
  }
  EXPECT_EQ(outcomes[marker], (std::vector<int64_t>{2, 2}));
}

}  // namespace
