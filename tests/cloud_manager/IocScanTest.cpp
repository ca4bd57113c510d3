// IOC scans with pushed rules: the command's checks, the rule set's update flag as the one lock,
// the typed results and when they reach the fake EDR server, and the report rows.
#include "cloud_manager/CommandLoops.h"
#include "cloud_manager/IocScan.h"
#include "cloud_manager/support/EdrPeerFixture.h"
#include "cloud_manager/support/CloudManagerTestHooks.h"
#include "scanner/rules/Yara.h"
#include "scanner/rules/YaraRuleSet.h"
#include "service/ScanRequest.h"
#include "service/ScanTask.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

using nlohmann::json;

// Its marker stands in the a.txt and sub/b.txt that SetUp writes but not in c.txt, so a full scan
// of the tree gives exactly two matches. Results name the rule by its identifier, marker_one.
const char* kMatchingRule = R"(rule marker_one { strings: $a = "IOC-MARKER-ONE" condition: $a })";
// Matches none of the test files. Pushed beside the matching rule, it shows that results name just
// the rules that matched; pushed by a refused command, it would make a running scan's matches
// vanish if it replaced that scan's rules.
const char* kQuietRule = R"(rule never_here { strings: $a = "ZZZ-NOT-IN-ANY-FILE-QQQ" condition: $a })";

class IocScanTest : public EdrPeerFixture {
 protected:
  // Yara and the IOCScan handler are process-wide, so they are set up once for the suite. Yara is
  // initialized only if nothing in the process did so before; a second suite can therefore run in
  // the same binary.
  static void SetUpTestSuite() {
    EdrPeerFixture::SetUpTestSuite();
    if (!Yara::isInitialized()) {
      ASSERT_EQ(Yara::initialize(), 0);
    }
    installIocScanCommand();
  }
  static void TearDownTestSuite() {
    setEdrCommandHandler("IOCScan", nullptr);
    EdrPeerFixture::TearDownTestSuite();
  }

  void SetUp() override {
    EdrPeerFixture::SetUp();
    // Each test's scans keep their caches in a data directory of the test's own.
    dataDirectory = fromUtf8(dir_.path() + "/");
    settings()->setInt("Advanced.LiteMode.Enabled", 0, true);
    settings()->setInt("CC.Reporting.User.enabled", 1, true);
    settings()->setInt("CC.Reporting.User.ChangeInQuorvexSettings", 1, true);
    ReportDatabase::instance()->deleteAllReports();
    // The early-post state outlives a single test. Without this reset, a test's first match could
    // count as a later one and be held back instead of going out with the "started" result.
    resetIocEarlyPostForTesting();
    tree_ = dir_.path() + "/tree";
    dir_.write("tree/a.txt", "x IOC-MARKER-ONE x");
    dir_.write("tree/sub/b.txt", "IOC-MARKER-ONE");
    dir_.write("tree/c.txt", "nothing to see");
  }
  void TearDown() override {
    // A scan that is still running must not outlive the test's server and databases.
    EXPECT_TRUE(eventually([] { return !iocRuleSet().isUpdating(); }));
    // The context may hold callbacks that capture a finished test's locals, so it is emptied
    // before the next test can start a scan with it.
    setIocScanContextForTesting({});
    EdrPeerFixture::TearDown();
  }

  // Each file goes to the real rule set; `afterFile` runs after it (on the scan thread).
  void scanWith(std::function<void(const std::string&)> afterFile) {
    // Replaces the request's file scanner just before a scan starts. Matches are still found by
    // the real YaraRuleSet; the wrapper adds a step after each file, with which tests move the
    // clock or hold the scan thread at a known point.
    ScanTaskContext context;
    context.prepare = [afterFile](ScanRequest& request) {
      request.ruleScanner = [afterFile](const std::string& path, const YaraRuleSet::MatchCallback& onMatch,
                                        void* callbacks) {
        YaraRuleSet::instance().scanFile(path, onMatch, callbacks, {}, nullptr, true);
        afterFile(path);
      };
    };
    setIocScanContextForTesting(context);
  }

  json command(const std::string& id, const json& wanted) {
    return json{{"ok", true}, {"cmds", {{{"cmd", "IOCScan"}, {"id", id}, {"WantedData", wanted}}}}};
  }
  json pathsScan(const std::vector<std::string>& rules, const std::vector<std::string>& paths) {
    // The extra braces make "value" an array holding one item object. The outer type 2 selects
    // listed paths, while the item's own type 0 marks it as an item with rules.
    return json{{"type", 2}, {"value", {{{"type", 0}, {"rule", rules}, {"path", paths}}}}};
  }

  // (status, type) of every typed result posted to the server, post by post.
  static std::vector<std::vector<std::pair<int, int>>> postedResults(const FakeCloudServer& server,
                                                                     std::vector<json>* matches = nullptr) {
    std::vector<std::vector<std::pair<int, int>>> posts;
    // Each request opens a new inner vector, so the result shows which results travelled together
    // and not just their order. The "json" field is itself JSON text and needs a parse of its own.
    for (const json& request : requestsTo(server, "/api/cloud2/result")) {
      posts.emplace_back();
      const json body = json::parse(request["json"].get<std::string>());
      for (const json& result : body["EDRResponse"]) {
        EXPECT_EQ(result["module"], 5);
        posts.back().emplace_back(result["status"].get<int>(), result["data"]["type"].get<int>());
        if (matches != nullptr && result["status"] == 6) matches->push_back(result);
        // Status 2 with type 5 is the closing result of a scan, which has to carry full progress.
        // Status 6 above marks a match.
        if (result["status"] == 2 && result["data"]["type"] == 5) {
          EXPECT_EQ(result["data"]["progress"], 100);
        }
      }
    }
    return posts;
  }

  // (code, number) of the settings-change rows.
  static std::vector<std::pair<int, int>> reportRows() {
    std::vector<std::pair<int, int>> rows;
    std::vector<ReportRecord> records = ReportDatabase::instance()->listReportsOfType(2);
    // The rows are compared as a sequence, so they are put in id order instead of relying on the
    // order the database lists them in.
    std::sort(records.begin(), records.end(), [](const ReportRecord& a, const ReportRecord& b) { return a.id < b.id; });
    for (const ReportRecord& record : records) rows.emplace_back(record.subType, record.i[1]);
    return rows;
  }

  std::string tree_;
};

using Posts = std::vector<std::vector<std::pair<int, int>>>;

// Checks how results are grouped into posts by moving the fake clock after each scanned file. With
// 0 s per file the second match waits for the closing post. With 21 s per file more than 20 s have
// passed since the first early post, so the second match gets a post of its own and the closing
// result follows alone.
TEST_F(IocScanTest, ListedPathsScanReportsEachMatchAndPostsEarlyOnlyAfterTwentySeconds) {
  struct Case {
    const char* name;
    int64_t secondsPerFile;
    Posts posts;
  } cases[] = {
      // The first match goes at once (with "started"); the second waits for the end.
      {"matches within 20 s", 0, {{{2, 1}, {6, 1}}, {{6, 1}, {2, 5}}}},
      {"matches 21 s apart", 21, {{{2, 1}, {6, 1}}, {{6, 1}}, {{2, 5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for both cases, so the early-post state, the report rows and the server have
    // to be renewed here; otherwise the second case would see what the first left.
    resetIocEarlyPostForTesting();
    ReportDatabase::instance()->deleteAllReports();
    auto server = serve();
    const int64_t step = c.secondsPerFile;
    scanWith([step](const std::string&) { fakeNow() += step; });
    EXPECT_FALSE(runCommands(command("ioc-7", pathsScan({kMatchingRule, kQuietRule}, {tree_})), true));
    // The scan goes on in its own thread after runCommands returns. The update flag going down is
    // the sign of its end, and the posts are read right after it, so the closing post must come
    // before the flag is released.
    ASSERT_TRUE(eventually([] { return !iocRuleSet().isUpdating(); }));

    std::vector<json> matches;
    EXPECT_EQ(postedResults(*server, &matches), c.posts);
    // A set, because the order in which the tree is walked is not part of what is checked.
    std::set<std::string> paths;
    for (const json& match : matches) {
      EXPECT_EQ(match["id"], "ioc-7");
      EXPECT_EQ(match["data"]["rule"], json::array({"marker_one"}));
      EXPECT_EQ(match["data"]["progress"], 50);
      paths.insert(match["data"]["path"].get<std::string>());
    }
    EXPECT_EQ(paths, (std::set<std::string>{tree_ + "/a.txt", tree_ + "/sub/b.txt"}));
    EXPECT_EQ(reportRows(), (std::vector<std::pair<int, int>>{{34, 3}, {34, 0}}));
    EXPECT_FALSE(commandResultsPending(true));
  }
}

// Each refused command must leave one result waiting, with a type that tells the reason: 3 for an
// unusable rule, 4 for missing paths, 2 for an unusable kind. With EDR.Action at 0 the answer is
// status 0, type 0. One bad rule refuses the whole command, even beside a good one.
TEST_F(IocScanTest, RefusedCommandsAnswerWithTheirTypeAndLeaveTheRuleSetFree) {
  auto server = serve();
  const json item = {{"type", 0}, {"rule", {kMatchingRule}}};
  struct Case {
    const char* name;
    json wanted;
    int action;
    std::pair<int, int> result;
  } cases[] = {
      {"rule that does not compile", pathsScan({kMatchingRule, "rule broken {"}, {tree_}), 1, {-1, 3}},
      {"rule that is not a text", json{{"type", 0}, {"value", {{{"type", 0}, {"rule", {7}}}}}}, 1, {-1, 3}},
      {"listed paths without path", json{{"type", 2}, {"value", {item}}}, 1, {-1, 4}},
      {"listed paths with empty path",
       json{{"type", 2}, {"value", {{{"type", 0}, {"rule", {kMatchingRule}}, {"path", json::array()}}}}},
       1,
       {-1, 4}},
      {"unknown kind", json{{"type", 5}, {"value", {item}}}, 1, {-1, 2}},
      {"no kind", json{{"value", {item}}}, 1, {-1, 2}},
      {"rule item of type 1 only",
       json{{"type", 0}, {"value", {{{"type", 1}, {"rule", {kMatchingRule}}}}}},
       1,
       {-1, 2}},
      {"response actions off", pathsScan({kMatchingRule}, {tree_}), 0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearCommandResultsForTesting();
    settings()->setInt("EDR.Action", c.action, true);
    EXPECT_FALSE(runCommands(command("bad", c.wanted), true));
    const json results = commandResultsForTesting(true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0],
              (json{{"module", 5}, {"id", "bad"}, {"status", c.result.first}, {"data", {{"type", c.result.second}}}}));
    // A refusal that left the flag set would block every later scan, since the flag is the one
    // lock.
    EXPECT_FALSE(iocRuleSet().isUpdating());
  }
  EXPECT_TRUE(reportRows().empty());
  EXPECT_TRUE(requestsTo(*server, "/api/cloud2/result").empty()) << "refusals wait for the loop's post";

  // The rule set is free: the next command starts a scan.
  settings()->setInt("EDR.Action", 1, true);
  // The last case's refusal is still waiting. Left there, it could go out with the new scan's
  // results and spoil the check that the first posted result is "started".
  clearCommandResultsForTesting();
  scanWith([](const std::string&) {});
  runCommands(command("good", pathsScan({kMatchingRule}, {tree_})), true);
  ASSERT_TRUE(eventually([] { return !iocRuleSet().isUpdating(); }));
  const Posts posts = postedResults(*server);
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.front().front(), (std::pair<int, int>{2, 1}));
  EXPECT_EQ(posts.back().back(), (std::pair<int, int>{2, 5}));
}

TEST_F(IocScanTest, SecondCommandWhileAScanRunsIsRefusedAndTheFirstRunsOn) {
  auto server = serve();
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  int filesSeen = 0;
  // Holds the scan thread after its first file, with the update flag still up. Once released is
  // true the predicate holds at once, so the remaining files pass without waiting.
  scanWith([&](const std::string&) {
    std::unique_lock<std::mutex> guard(lock);
    ++filesSeen;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  });
  // Frees the scan thread even when a failed ASSERT leaves the test early; otherwise TearDown
  // would wait for a scan that cannot end. After the explicit run() below, the destructor merely
  // sets released again.
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } release{[&] {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }};

  runCommands(command("first", pathsScan({kMatchingRule}, {tree_})), true);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return filesSeen > 0; }));
  }
  // From the loop's own check, and from the handler when the flag went up meanwhile.
  runCommands(command("second", pathsScan({kQuietRule}, {tree_})), true);
  handleIocScanCommand(json{{"type", 0}, {"value", {{{"type", 0}, {"rule", {kQuietRule}}}}}}, "third");
  json refused = json::array();
  // The running scan may have results of its own in the same list, so these are filtered out
  // before the refusals are counted.
  for (const json& result : commandResultsForTesting(true))
    if (result["id"] != "first") refused.push_back(result);
  ASSERT_EQ(refused.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(refused[i]["id"], i == 0 ? "second" : "third");
    EXPECT_EQ(refused[i]["status"], -1);
    EXPECT_EQ(refused[i]["data"], (json{{"type", 1}}));
  }
  EXPECT_TRUE(iocRuleSet().isUpdating());

  release.run();
  ASSERT_TRUE(eventually([] { return !iocRuleSet().isUpdating(); }));
  std::vector<json> matches;
  const Posts posts = postedResults(*server, &matches);
  // The refused commands carried the quiet rule, which matches nothing. Two matches therefore
  // prove that neither of them replaced the rules in use.
  EXPECT_EQ(matches.size(), 2u) << "the first scan still has its own rules";
  for (const json& match : matches) EXPECT_EQ(match["id"], "first");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back().back(), (std::pair<int, int>{2, 5}));
  EXPECT_EQ(reportRows(), (std::vector<std::pair<int, int>>{{34, 3}, {34, 0}}));
}

}  // namespace
