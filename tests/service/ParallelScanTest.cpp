// A walk scanned on several threads reports to its progress callback exactly what a walk on
// one thread reports, in the same order, and acts on each detection once.
#include "common/BoundedCommand.h"
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/archives/ArchiveTool.h"
#include "service/ScanRequest.h"
#include "settings/SettingsDatabase.h"

namespace {

namespace fs = std::filesystem;

// What one progress call showed: the path, the result, the detection's name and score.
using Line = std::tuple<std::string, int32_t, std::string, int32_t>;

struct WalkOutcome {
  std::vector<Line> lines;
  int32_t scanned = 0;
  int32_t infected = 0;
  std::vector<std::string> actions;  // paths of the final actions, sorted
  size_t stopAfter = 0;
  size_t throwAfter = 0;
  std::string error;  // what the walk threw
};

void record(ScanRequest& request, int32_t result, const DetectionRecord& detection, void* context) {
  auto* run = static_cast<WalkOutcome*>(context);
  run->lines.emplace_back(request.path, result, toUtf8(std::wstring(detection.nameView())), detection.score);
  if (run->stopAfter && run->lines.size() >= run->stopAfter) request.stop = 1;
  if (run->throwAfter && run->lines.size() >= run->throwAfter) throw std::runtime_error("progress failed");
}

// Content beginning with "EVIL" is detected. A file named "vanish*" is removed just before it
// would be opened, as when it goes away between the walk and the scan.
int32_t fakeScanner(const FileScanRequest& request, FileScanResult& result) {
  const std::string file = pathFromWide(request.path);
  if (fs::path(file).filename().string().rfind("vanish", 0) == 0) ::unlink(file.c_str());
  std::ifstream in(file, std::ios::binary);
  if (!in) return 2;  // not opened
  std::string head(4, '\0');
  in.read(head.data(), 4);
  result.done = 1;
  if (in && head == "EVIL") {
    result.verdict = kDetected;
    DetectionRecord detection = DetectionRecord::forSignature(L"Test.Evil." + std::to_wstring(file.size() % 7));
    detection.score = static_cast<int32_t>(50 + file.size() % 50);
    result.detections.append(detection);
  }
  return 4;
}

class ParallelScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    fs::create_directories(dir_->file("data/Temp"));
    dataDirectory = fromUtf8(dir_->file("data/"));
    ArchiveTool::setHelperProgram(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelper");
    const std::string root = dir_->file("tree");
    // A few hundred files over nested folders: clean and detected ones, zips holding both,
    // a nested zip, files that vanish, links that go nowhere or back up, a FIFO and a file
    // nobody may read.
    for (int i = 0; i < 300; ++i) {
      const std::string folder = root + "/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3);
      const std::string name = folder + "/f" + std::to_string(i);
      if (i % 11 == 0)
        dir_->write("tree/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
                    "EVIL number " + std::to_string(i));
      else if (i % 37 == 0)
        dir_->write("tree/d" + std::to_string(i % 7) + "/vanish" + std::to_string(i), "EVIL but gone");
      else
        dir_->write("tree/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
                    std::string(static_cast<size_t>(i * 13 % 5000), 'a' + static_cast<char>(i % 26)));
    }
    dir_->write("stage/inner/bad.txt", "EVIL inside");
    dir_->write("stage/inner/good.txt", "fine");
    dir_->write("stage/top.txt", "EVIL on top");
    const std::string stage = dir_->file("stage");
    for (int i = 0; i < 6; ++i) {
      const std::string zip = root + "/d" + std::to_string(i) + "/pack" + std::to_string(i) + ".zip";
      const std::string make = "cd " + stage + "/inner && zip -q ../inner.zip bad.txt good.txt && cd .. && zip -q " +
                               zip + (i % 2 ? " inner.zip top.txt" : " inner/good.txt") + " && rm -f inner.zip";
      ASSERT_EQ(runBounded(make), 0);
    }
    ASSERT_EQ(mkfifo((root + "/d1/pipe").c_str(), 0600), 0);
    dir_->write("tree/d2/locked.txt", "EVIL locked");
    ::chmod(dir_->file("tree/d2/locked.txt").c_str(), 0);
    fs::create_symlink(dir_->file("nowhere"), root + "/d3/dangling");
    fs::create_directory_symlink(root, root + "/d4/loop");
    fs::create_symlink(root + "/d0/e0/f0.txt", root + "/d5/link-to-evil");
  }
  static void TearDownTestSuite() { delete dir_; }

  // Scans the tree once (the vanishing files are made again first) with the given threads.
  WalkOutcome scan(int32_t threads, size_t stopAfter = 0, size_t throwAfter = 0) {
    for (int i = 37; i < 300; i += 37)
      if (i % 11 != 0) dir_->write("tree/d" + std::to_string(i % 7) + "/vanish" + std::to_string(i), "EVIL but gone");
    WalkOutcome run;
    run.stopAfter = stopAfter;
    run.throwAfter = throwAfter;
    std::mutex actionsMutex;
    ScanRequest request;
    request.type = 5;
    request.origin = 5;
    request.setPath(dir_->file("tree"));
    request.maxDepth = 3;
    request.scanThreads = threads;
    request.settings = &settings_;
    request.fileScanner = fakeScanner;
    request.finalAction = [&](const CleanJobItem& item) {
      std::lock_guard<std::mutex> lock(actionsMutex);
      run.actions.push_back(toUtf8(item.path));
    };
    try {
      request.scanPath(record, &run);
    } catch (const std::runtime_error& error) {
      run.error = error.what();
    }
    run.scanned = request.scannedCount;
    run.infected = request.infectedCount;
    std::sort(run.actions.begin(), run.actions.end());
    EXPECT_TRUE(fs::is_empty(dir_->file("data/Temp")));
    return run;
  }

  static inline TempDir* dir_ = nullptr;
  SettingsDatabase settings_;  // never opened: every key reads as its default
};

TEST_F(ParallelScanTest, EightThreadsReportWhatOneThreadReports) {
  const WalkOutcome one = scan(1);
  // The tree holds what the test means it to: detections inside archives, vanished files.
  ASSERT_GT(one.lines.size(), 300u);
  EXPECT_GT(std::count_if(one.lines.begin(), one.lines.end(),
                          [](const Line& line) { return std::get<0>(line).find(".zip:/") != std::string::npos; }),
            10);
  EXPECT_GT(std::count_if(one.lines.begin(), one.lines.end(),
                          [](const Line& line) {
                            return std::get<0>(line).find("vanish") != std::string::npos &&
                                   std::get<1>(line) == kResultNotScanned;
                          }),
            5);
  EXPECT_GT(one.infected, 30);
  for (int round = 0; round < 3; ++round) {
    const WalkOutcome eight = scan(8);
    EXPECT_EQ(eight.lines, one.lines);
    EXPECT_EQ(eight.scanned, one.scanned);
    EXPECT_EQ(eight.infected, one.infected);
    // Once per detection, no more, no less.
    EXPECT_EQ(eight.actions, one.actions);
  }
}

// A callback that stops the walk (the client went away) on a file outside any archive: the
// same lines and counts, and nothing after the stop.
TEST_F(ParallelScanTest, StoppedWalkReportsWhatOneThreadReports) {
  const WalkOutcome whole = scan(1);
  for (size_t from : {0u, 40u, 200u}) {
    size_t stopAfter = from + 1;
    while (stopAfter < whole.lines.size() && std::get<0>(whole.lines[stopAfter - 1]).find(".zip:") != std::string::npos)
      ++stopAfter;
    const WalkOutcome one = scan(1, stopAfter);
    const WalkOutcome eight = scan(8, stopAfter);
    EXPECT_EQ(one.lines.size(), stopAfter);
    EXPECT_EQ(eight.lines, one.lines) << stopAfter;
    EXPECT_EQ(eight.scanned, one.scanned) << stopAfter;
    EXPECT_EQ(eight.infected, one.infected) << stopAfter;
  }
}

// A callback that throws (say, out of memory) ends the walk with its error, and hears of nothing
// after it, whichever thread calls it.
TEST_F(ParallelScanTest, CallbackErrorEndsTheWalkAsOnOneThread) {
  const WalkOutcome whole = scan(1);
  for (size_t from : {0u, 150u}) {
    size_t throwAfter = from + 1;
    while (throwAfter < whole.lines.size() &&
           std::get<0>(whole.lines[throwAfter - 1]).find(".zip:") != std::string::npos)
      ++throwAfter;
    const WalkOutcome one = scan(1, 0, throwAfter);
    const WalkOutcome eight = scan(8, 0, throwAfter);
    EXPECT_EQ(one.error, "progress failed");
    EXPECT_EQ(eight.error, one.error);
    EXPECT_EQ(one.lines.size(), throwAfter);
    EXPECT_EQ(eight.lines, one.lines) << throwAfter;
  }
}

TEST(ScanThreads, CountIsBoundedAndCanBeForced) {
  unsetenv("VEXO_SCAN_THREADS");
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(scanThreadCount(), std::clamp<long>(online, 1, kMaxScanThreads));
  for (const auto& [text, expected] :
       std::vector<std::pair<const char*, long>>{{"1", 1},
                                                 {"8", 8},
                                                 {"0", std::clamp<long>(online, 1, 8)},
                                                 {"9", std::clamp<long>(online, 1, 8)},
                                                 {"x", std::clamp<long>(online, 1, 8)}}) {
    setenv("VEXO_SCAN_THREADS", text, 1);
    EXPECT_EQ(scanThreadCount(), expected) << text;
  }
  unsetenv("VEXO_SCAN_THREADS");
}

}  // namespace
