/*
 * Checks the profiler's hit counters, scope timers, report text and log records, plus the
 * millisecond clock helper. The profiler is one shared instance, so the fixture clears it before
 * and after each test and gives each test its own temporary directory. Tests that record first set
 * a log path in that directory, then enable the profiler through the test peer with a chosen start
 * time, and finally compare the report or the log text.
 */
#include "foundation/VlPerfMon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/VlPerfMonTestPeer.h"

namespace {

using VlPerformance::ScopeTimer;
using VlPerformance::VlPerfMon;
using VlPerformance::VlPerfMonTestPeer;

const char kRealLogPath[] = "/quorvex_guard.log";

struct FileState {
  bool exists;
  off_t size;
};

// A path that stat cannot reach yields {false, 0}, so two looks at an absent file compare equal,
// while a file created or appended to in between shows up in one of the fields.
FileState stateOf(const char* path) {
  struct stat info;
  if (::stat(path, &info) != 0) return {false, 0};
  return {true, info.st_size};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vexo-perf-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    VlPerfMonTestPeer::clear(profiler());
  }
  // Counts, timers and the log path would otherwise carry over into the next test through the
  // shared instance.
  void TearDown() override {
    profiler().Disable();
    VlPerfMonTestPeer::setLogPath(profiler(), "");
    VlPerfMonTestPeer::clear(profiler());
    std::filesystem::remove_all(dir_);
  }
  static VlPerfMon& profiler() { return VlPerfMon::GetInstance(); }

  std::string dir_;
};

TEST_F(ProfilerTest, SwitchedOffItRecordsNothingAndTouchesNoFile) {
  const FileState before = stateOf(kRealLogPath);
  {
    ScopeTimer timer = profiler().StartScopeTimer("Scanner.Scan");
    EXPECT_TRUE(timer.empty());
  }
  profiler().AddHitCount("Scanner.Scan.PathExclude", 1);
  profiler().AddHitCount("Scanner.Engine1.Scan.OpenFail", 1);
  EXPECT_EQ(profiler().Report(), "");

  const FileState after = stateOf(kRealLogPath);
  EXPECT_EQ(after.exists, before.exists);
  EXPECT_EQ(after.size, before.size);

  // Switching on afterwards shows that nothing was kept from the switched-off calls.
  VlPerfMonTestPeer::setLogPath(profiler(), dir_ + "/guard.log");
  VlPerfMonTestPeer::enable(profiler(), std::time(nullptr));
  const std::string report = profiler().Report();
  EXPECT_EQ(report.find("Scanner."), std::string::npos) << report;
}

TEST_F(ProfilerTest, HitCountsAppendOneRecordPerUpdate) {
  const std::string log = dir_ + "/guard.log";
  VlPerfMonTestPeer::setLogPath(profiler(), log);
  VlPerfMonTestPeer::enable(profiler(), std::time(nullptr));
  profiler().AddHitCount("Scanner.Engine2.Scan.Whitelist", 1);
  profiler().AddHitCount("Scanner.Engine2.Scan.Whitelist", 1);
  profiler().AddHitCount("BSM_main.SubPatMatch.3", 40);
  // The log is read while the profiler is still enabled, so each record must have reached the file
  // by the time AddHitCount returns. Records carry the running total: the second update by 1 logs
  // 2.
  EXPECT_EQ(readFile(log),
            "\n{\nhitcount_name : Scanner.Engine2.Scan.Whitelist\ntotal_hits : 1\n}\n"
            "\n{\nhitcount_name : Scanner.Engine2.Scan.Whitelist\ntotal_hits : 2\n}\n"
            "\n{\nhitcount_name : BSM_main.SubPatMatch.3\ntotal_hits : 40\n}\n");

  // An unopenable log loses the record but still counts.
  VlPerfMonTestPeer::setLogPath(profiler(), dir_ + "/missing/guard.log");
  profiler().AddHitCount("BSM_main.SubPatMatch.3", 2);
  // 40 from the logged update plus 2 from the unlogged one, right-aligned in ten columns.
  EXPECT_NE(profiler().Report().find("        42\tBSM_main.SubPatMatch.3\r\n"), std::string::npos);
}

TEST_F(ProfilerTest, ReportListsNamesInByteOrder) {
  VlPerfMonTestPeer::setLogPath(profiler(), dir_ + "/guard.log");
  // Starts the clock 7384 seconds ago, which reads 2:03:04. The prefix checked below leaves out
  // the last digit, so the report may come up to five seconds late.
  VlPerfMonTestPeer::enable(profiler(), std::time(nullptr) - (2 * 3600 + 3 * 60 + 4));
  profiler().AddHitCount("Scanner.Scan.PathExclude", 1);
  profiler().AddHitCount("Scanner.Engine1.Scan.OpenFail", 3);
  // The handle is destroyed at the end of each pass, giving three samples under one name.
  for (int i = 0; i < 3; ++i) ScopeTimer timer = profiler().StartScopeTimer("Scanner.Scan.CalcHash1");
  { ScopeTimer timer = profiler().StartScopeTimer("Scanner.Scan"); }
  {
    // A moved handle records once, when its last owner lets go.
    ScopeTimer first = profiler().StartScopeTimer("ScN_Block 1");
    ScopeTimer second = std::move(first);
    EXPECT_TRUE(first.empty());
    EXPECT_FALSE(second.empty());
  }

  const std::string report = profiler().Report();
  // The run time is checked by its shape; a second may pass between setting and reporting.
  ASSERT_EQ(report.rfind("\nRun time: 2:03:0", 0), 0u) << report;
  const std::string rest = report.substr(report.find("\r\n"));
  // Names were added in another order. "ScN_Block 1" precedes "Scanner.Scan" because 'N' sorts
  // before 'a' in byte order.
  EXPECT_EQ(rest,
            "\r\n"
            "\r\nHit Counts:\r\n\r\n"
            "Hit  Count\tName\r\n"
            "         3\tScanner.Engine1.Scan.OpenFail\r\n"
            "         1\tScanner.Scan.PathExclude\r\n"
            "\r\nTimers:\r\n\r\n"
            "Min   (ms)\tMax   (ms)\tRunAvg(ms)\tTotal (ms)\tAvg   (ms)\tSamples  #\tName\r\n"
            "     0.000\t     0.000\t     0.000\t     0.000\t     0.000\t         1\tScN_Block 1\r\n"
            "     0.000\t     0.000\t     0.000\t     0.000\t     0.000\t         1\tScanner.Scan\r\n"
            "     0.000\t     0.000\t     0.000\t     0.000\t     0.000\t         3\tScanner.Scan.CalcHash1\r\n");

  profiler().Disable();
  EXPECT_EQ(profiler().Report(), "");
  { ScopeTimer timer = profiler().StartScopeTimer("Scanner.Scan"); }
  VlPerfMonTestPeer::enable(profiler(), std::time(nullptr));
  // Disabling keeps earlier totals, so the one sample from before is still there; a recorded
  // second handle would make it 2. The trailing line end keeps "Scanner.Scan.CalcHash1" from
  // matching.
  EXPECT_NE(profiler().Report().find("         1\tScanner.Scan\r\n"), std::string::npos)
      << "a handle taken while off records nothing";
}

TEST(MonotonicMillisTest, WritesThroughThePointerOnly) {
  uint64_t first = 0;
  uint64_t second = 0;
  VlPerformance::monotonicMillis(&first);
  VlPerformance::monotonicMillis(&second);
  EXPECT_GT(first, 0u);
  // Equality is allowed because both calls can fall within the same millisecond.
  EXPECT_GE(second, first);
  VlPerformance::monotonicMillis(nullptr);
}

}  // namespace
