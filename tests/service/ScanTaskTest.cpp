/*
 * Runs scan tasks from request to report against a three-file tree and the databases of
 * ServiceDatabases. buildScanTaskRequest turns a type and callbacks into a request, runScanTask
 * consumes it, and the outcome is read from the callbacks' log, the scanner counter, stderr and
 * the statistics rows. Both scanners are replaced through the context's prepare hook, so the tests
 * can tell which one a task type uses. startScanTask does the same work on another thread, and
 * there the test waits for the finished hook before it looks at any result.
 */
#include "service/ScanTask.h"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "service/support/ServiceDatabases.h"

namespace {

TEST(ScanKindOfTypeTest, FixedMapping) {
  // Several types share a kind: 1 and 8 give 1, 2 and 9 give 2, 5 and 10 give 4. The values just
  // outside 1 to 10, and -1, fall back to 0.
  const std::pair<int32_t, int32_t> cases[] = {{1, 1}, {2, 2}, {3, 8},  {4, 5}, {5, 4},  {6, 6}, {7, 3},
                                               {8, 1}, {9, 2}, {10, 4}, {0, 0}, {11, 0}, {-1, 0}};
  for (const auto& [type, kind] : cases) EXPECT_EQ(scanKindOfType(type), kind) << type;
}

// What the callables of a rule scan saw; lives outside the callbacks object, which the task
// frees.
struct RuleScanLog {
  std::vector<std::string> files;
  int finished = 0;
};

// The lambdas hold log by reference and the object keeps paths as a bare pointer, so both must
// outlive the task. A null paths is fine for types that take no list.
ScanTaskCallbacks* ruleCallbacks(RuleScanLog& log, std::vector<std::string>* paths) {
  auto* callbacks = new ScanTaskCallbacks;
  callbacks->text = "request text";
  callbacks->pathList = paths;
  callbacks->onFile = [&log](const std::string& path, const std::vector<std::string>& rules, void* context) {
    EXPECT_EQ(rules, std::vector<std::string>{"rule_one"});
    EXPECT_NE(context, nullptr);
    log.files.push_back(path);
  };
  // Reading text through self shows that the callbacks object is still alive when this is called;
  // the task may free it only afterwards.
  callbacks->onFinished = [&log](ScanTaskCallbacks* self) {
    EXPECT_EQ(self->text, "request text");
    ++log.finished;
  };
  return callbacks;
}

class ScanTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected counts below rest on this layout: three files in the whole tree, one of them
    // under sub.
    tree_ = databases_.root() + "/tree";
    std::filesystem::create_directories(tree_ + "/sub");
    std::ofstream(tree_ + "/a.txt") << "clean";
    std::ofstream(tree_ + "/sub/b.txt") << "clean too";
    std::ofstream(tree_ + "/c.txt") << "clean";
  }

  // The hooks capture the fixture, so a context must not be used after the test ends. prepare gets
  // the already built request, which lets it replace the scanners and the start path.
  ScanTaskContext context() {
    ScanTaskContext c;
    c.settings = &databases_.settings();
    c.reports = &databases_.reports();
    c.prepare = [this](ScanRequest& request) {
      request.fileScanner = [this](const FileScanRequest&, FileScanResult& result) {
        ++signatureScans_;
        result.done = 1;
        return 4;
      };
      // A stand-in rule set with one rule that matches every file.
      request.ruleScanner = [](const std::string& path, const YaraRuleSet::MatchCallback& onMatch, void* context) {
        onMatch(path, {"rule_one"}, context);
      };
      if (!pathOverride_.empty()) request.setPath(pathOverride_);
    };
    return c;
  }

  ServiceDatabases databases_;
  std::string tree_;
  std::string pathOverride_;
  int signatureScans_ = 0;
};

// The same two-entry list is offered to every type, so a listed count of 0 shows that the type
// ignores it; of these types only 10 takes it over.
TEST_F(ScanTaskTest, RequestIsBuiltByType) {
  std::vector<std::string> paths{"/a", "/b"};
  const struct {
    int32_t type;
    const char* path;
    size_t listed;
  } cases[] = {{1, "/home/", 0}, {8, "/home/", 0}, {2, "/", 0}, {9, "/", 0}, {10, "", 2}, {5, "", 0}, {3, "", 0}};
  for (const auto& c : cases) {
    // A stack object will do because the request is built but never run: it stores just the
    // pointer, and nothing here frees it.
    ScanTaskCallbacks callbacks;
    callbacks.pathList = &paths;
    databases_.settings().setInt("Scan.ScanCompressedDepth", 3, true);
    databases_.settings().setInt("Scan.ScanCompressedSizeLimit", 1, true);
    databases_.settings().setInt("Scan.ScanCompressedMaxSizeLimit", 5000, true);
    auto request = buildScanTaskRequest(c.type, 42, 17, &callbacks, databases_.settings());
    EXPECT_STREQ(request->path, c.path) << c.type;
    EXPECT_EQ(request->pathList.size(), c.listed) << c.type;
    EXPECT_EQ(request->source, kCleanSourceScanTask);
    EXPECT_EQ(request->taskId, 42);
    EXPECT_EQ(request->origin, 17);
    EXPECT_EQ(request->callbacks, &callbacks);
    EXPECT_EQ(request->process.pid, getpid());
    EXPECT_EQ(request->maxDepth, 3);
    EXPECT_TRUE(request->sizeLimitOn);
    // The setting counts units of 1048576 bytes: 5000 of them make 5242880000, while 32 bits end
    // at 4294967295. The ull suffixes keep this multiplication in 64 bits too.
    EXPECT_EQ(request->sizeLimit, 5000ull * 1048576ull);  // beyond 32 bits
  }
}

TEST_F(ScanTaskTest, RuleScanOfAPathListHandsEveryFileToTheRulesAndFinishesOnce) {
  // One entry is a file and the other a directory that has to be walked. c.txt is in neither, so
  // it must not turn up.
  std::vector<std::string> paths{tree_ + "/a.txt", tree_ + "/sub"};
  RuleScanLog log;
  auto request = buildScanTaskRequest(10, 7, 17, ruleCallbacks(log, &paths), databases_.settings());
  ::testing::internal::CaptureStderr();
  runScanTask(std::move(request), context());
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  // Compared as sets because the order of the files is not part of the contract.
  EXPECT_EQ(std::set<std::string>(log.files.begin(), log.files.end()),
            (std::set<std::string>{tree_ + "/a.txt", tree_ + "/sub/b.txt"}));
  EXPECT_EQ(log.finished, 1);
  EXPECT_EQ(signatureScans_, 0);
  // A path-list task has no path of its own to name.
  EXPECT_NE(stderrText.find("| INFO  | Scanning  for taskId 7\n"), std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find("| INFO  | Finished Scanning  for taskId 7\n"), std::string::npos) << stderrText;
  const std::vector<ReportRecord> reports = databases_.scanStatistics();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].w[1], L"Server");
  EXPECT_EQ(reports[0].w[2], L"7");
  // The row carries the task's type in i[1], the number of files walked in i[6] and the origin
  // passed to the build call in i[8].
  EXPECT_EQ(reports[0].i[1], 10);
  EXPECT_EQ(reports[0].i[6], 2);
  EXPECT_EQ(reports[0].i[7], 0);
  EXPECT_EQ(reports[0].i[8], 17);
}

// A listed path the request can't hold whole is skipped: cut to fit, this one would name a.txt.
TEST_F(ScanTaskTest, ListedPathTooLongForTheRequestIsSkippedNotCut) {
  std::string cutToA = tree_;
  // Repeated slashes count as one, so the padding lengthens the path without changing the file it
  // names. The result is exactly one byte short of the capacity, and the "-not-a" added below lies
  // wholly past the point where a cut would fall.
  cutToA.append(kScanPathCapacity - 1 - tree_.size() - std::string("/a.txt").size(), '/');
  cutToA += "/a.txt";
  ASSERT_EQ(cutToA.size(), kScanPathCapacity - 1);
  std::vector<std::string> paths{cutToA + "-not-a", tree_ + "/sub"};
  RuleScanLog log;
  auto request = buildScanTaskRequest(10, 8, 17, ruleCallbacks(log, &paths), databases_.settings());
  ::testing::internal::CaptureStderr();
  runScanTask(std::move(request), context());
  const std::string stderrText = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(log.files, std::vector<std::string>{tree_ + "/sub/b.txt"});
  EXPECT_EQ(log.finished, 1);
  EXPECT_NE(stderrText.find("| INFO  | Skipping a path longer than 4095 bytes\n"), std::string::npos) << stderrText;
}

TEST_F(ScanTaskTest, SignatureScanNeverCallsTheCallablesAndUnknownTypesWalkNothing) {
  // Type 1 sends the three files of the tree to the signature scanner. Type 3 has an empty path
  // and no list, so neither scanner is called, yet it still leaves a statistics row with zero
  // files.
  const struct {
    int32_t type;
    int32_t scanned;
  } cases[] = {{1, 3}, {3, 0}};
  for (const auto& c : cases) {
    RuleScanLog log;
    signatureScans_ = 0;
    // The home folders of this machine stay out of the test: the walk goes over the tree.
    pathOverride_ = c.type == 1 ? tree_ : "";
    auto request = buildScanTaskRequest(c.type, 9, 11, ruleCallbacks(log, nullptr), databases_.settings());
    runScanTask(std::move(request), context());
    EXPECT_TRUE(log.files.empty()) << c.type;
    EXPECT_EQ(log.finished, 0) << c.type;
    EXPECT_EQ(signatureScans_, c.scanned) << c.type;
  }
  const std::vector<ReportRecord> reports = databases_.scanStatistics();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].i[1], 1);
  EXPECT_EQ(reports[0].i[6], 3);
  EXPECT_EQ(reports[0].w[1], L"Server");
  EXPECT_EQ(reports[1].i[1], 3);
  EXPECT_EQ(reports[1].i[6], 0);
  EXPECT_EQ(reports[1].i[7], 0);
}

TEST_F(ScanTaskTest, TaskRunsOnItsOwnThreadNamedScan) {
  std::vector<std::string> paths{tree_};
  RuleScanLog log;
  std::promise<std::string> done;
  ScanTaskContext c = context();
  // The log is filled on the scan thread without a lock. Setting the promise here and getting the
  // future below orders those writes before the checks, which also need this hook to come after
  // onFinished.
  c.finished = [&done](const ScanRequest&) {
    // Linux limits thread names to 16 bytes with the terminator, and pthread_getname_np fails with
    // a smaller buffer.
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    done.set_value(name);
  };
  ASSERT_TRUE(startScanTask(10, 5, 17, ruleCallbacks(log, &paths), c));
  std::future<std::string> name = done.get_future();
  ASSERT_EQ(name.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(name.get(), "scan");
  EXPECT_EQ(log.files.size(), 3u);
  EXPECT_EQ(log.finished, 1);
}

}  // namespace
