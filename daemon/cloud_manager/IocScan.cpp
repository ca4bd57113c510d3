#include "cloud_manager/IocScan.h"

#include "cloud_manager/CloudBatch.h"
#include "cloud_manager/CloudThreads.h"
#include "cloud_manager/CommandLoops.h"
#include "foundation/JsonMembers.h"
#include "foundation/Log.h"
#include "scanner/rules/YaraRuleSet.h"
#include "service/ScanKinds.h"
#include "service/ScanTask.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// Report number of a settings-change row: the scan started, the scan ended.
constexpr int32_t kReportStarted = 3;
constexpr int32_t kReportEnded = 0;
constexpr int32_t kMatchProgress = 50;
constexpr int32_t kFinishedProgress = 100;

// Only one scan loads or runs at a time (the rule set's update flag), so single values suffice.
std::atomic<int32_t> runningReportCode{0};
std::atomic<int64_t> lastEarlyPost{0};

// Held by the command thread from the scan's start until its start is reported; the scan's
// callbacks pass through it first, so no match or end result can go before "started".
std::mutex startReported;

std::mutex contextLock;
ScanTaskContext& testContext() {
  static ScanTaskContext context;
  return context;
}

void post(int32_t status, int32_t type, const std::string& taskId, nlohmann::json data = nlohmann::json::object()) {
  postTypedCommandResult(status, type, taskId, data);
}

void reportRow(int32_t code, int32_t number) {
  SettingsDatabase* settings = SettingsDatabase::instance();
  ReportDatabase* reports = ReportDatabase::instance();
  if (settings != nullptr && reports != nullptr) reports->reportSettingsChange(*settings, code, number, L"");
}

void waitForStartReport() { std::lock_guard<std::mutex> passed(startReported); }

// Scan type and report code of a scan kind; false for any other kind.
bool scanKind(const nlohmann::json& kind, int32_t& scanType, int32_t& reportCode) {
  if (!kind.is_number_integer()) return false;
  switch (kind.get<int64_t>()) {
    case 0:
      scanType = kScanTypeRulesHome;
      reportCode = kIocReportHome;
      return true;
    case 1:
      scanType = kScanTypeRulesWhole;
      reportCode = kIocReportWhole;
      return true;
    case 2:
      scanType = kScanTypeRulesPaths;
      reportCode = kIocReportPaths;
      return true;
    default:
      return false;
  }
}

bool isRuleItem(const nlohmann::json& item) {
  if (!item.is_object()) return false;
  const auto type = item.find("type");
  return type != item.end() && type->is_number_integer() && type->get<int64_t>() == 0;
}

// Frees the rule set when a scan's callbacks go without their end having run: the scan task
// could not start, and nothing else would ever end the update.
struct StartWatch {
  std::atomic<bool> finished{false};
  std::atomic<bool> dropped{false};
};
struct DropSentinel {
  std::shared_ptr<StartWatch> watch;
  ~DropSentinel() {
    if (watch && !watch->finished.load()) watch->dropped = true;
  }
};

}  // namespace

int32_t startIocScan(int32_t scanType, const std::vector<std::string>& pathList, const std::string& taskId) {
  // The callables own the path list and the sentinel, so both live exactly as long as the
  // callbacks object, which the scan task frees.
  auto paths = std::make_shared<std::vector<std::string>>(pathList);
  auto watch = std::make_shared<StartWatch>();
  auto sentinel = std::make_shared<DropSentinel>();
  sentinel->watch = watch;

  auto* callbacks = new ScanTaskCallbacks;
  callbacks->text = taskId;
  callbacks->pathList = paths.get();
  callbacks->onFile = [paths](const std::string& path, const std::vector<std::string>& rules, void* context) {
    const auto* self = static_cast<const ScanTaskCallbacks*>(context);
    onIocMatch(path, rules, self != nullptr ? self->text : std::string{});
  };
  callbacks->onFinished = [sentinel, watch](ScanTaskCallbacks* self) {
    watch->finished = true;
    onIocScanFinished(self != nullptr ? self->text : std::string{});
  };
  sentinel.reset();

  ScanTaskContext context;
  {
    std::lock_guard<std::mutex> guard(contextLock);
    context = testContext();
  }
  const bool started = startScanTask(scanType, 0, kOriginCloudRuleScan, callbacks, context);
  return started && !watch->dropped.load() ? 0 : -1;
}

void handleIocScanCommand(const nlohmann::json& wantedData, const std::string& taskId) {
  if (SettingsDatabase::instance()->getInt("EDR.Action", 0) == 0) {
    post(0, kIocResultActionsOff, taskId);
    return;
  }
  YaraRuleSet& rules = iocRuleSet();
  if (!rules.beginUpdate()) {
    post(-1, kIocResultBusyOrMatch, taskId);
    return;
  }
  auto fail = [&](int32_t type) {
    post(-1, type, taskId);
    rules.endUpdate();
  };
  if (rules.recreateCompiler() != 0) return fail(kIocResultBadRules);

  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& data = wantedData.is_object() ? wantedData : empty;
  const nlohmann::json kind = data.contains("type") ? data["type"] : nlohmann::json();
  const bool listedPaths = kind.is_number_integer() && kind.get<int64_t>() == 2;
  std::vector<std::string> pathList;
  bool ruleItemSeen = false;
  const auto items = data.find("value");
  if (items != data.end() && items->is_array()) {
    for (const nlohmann::json& item : *items) {
      if (!isRuleItem(item)) continue;
      const auto texts = item.find("rule");
      if (texts != item.end() && texts->is_array()) {
        for (const nlohmann::json& text : *texts) {
          // A rule that is not a text cannot compile any more than a faulty one.
          if (!text.is_string() || rules.addRules(text.get<std::string>()) != 0) {
            std::fprintf(stderr, "%s | ERROR | Wrong YARA Rule !\n", logTimestamp());
            return fail(kIocResultBadRules);
          }
        }
      }
      if (listedPaths) {
        const auto paths = item.find("path");
        if (paths == item.end() || !paths->is_array() || paths->empty()) return fail(kIocResultNoPaths);
        for (const nlohmann::json& path : *paths)
          if (path.is_string()) pathList.push_back(path.get<std::string>());
      }
      ruleItemSeen = true;
    }
  }
  int32_t scanType = 0;
  int32_t reportCode = 0;
  if (!scanKind(kind, scanType, reportCode) || !ruleItemSeen) return fail(kIocResultBadKind);

  std::lock_guard<std::mutex> reporting(startReported);
  runningReportCode = reportCode;
  if (startIocScan(scanType, pathList, taskId) != 0) return fail(kIocResultBadRules);
  reportRow(reportCode, kReportStarted);
  post(2, kIocResultBusyOrMatch, taskId);
}

void onIocMatch(const std::string& path, const std::vector<std::string>& ruleNames, const std::string& taskId) {
  if (ruleNames.empty()) return;
  waitForStartReport();
  nlohmann::json data = {{"path", path}, {"rule", ruleNames}, {"progress", kMatchProgress}};
  post(6, kIocResultBusyOrMatch, taskId, std::move(data));
  const int64_t now = cloudNow();
  if (now - lastEarlyPost.load() > kIocEarlyPostSeconds) {
    postCommandResults(true);
    lastEarlyPost = now;
  }
}

void onIocScanFinished(const std::string& taskId) {
  waitForStartReport();
  post(2, kIocResultFinished, taskId, nlohmann::json{{"progress", kFinishedProgress}});
  postCommandResults(true);
  reportRow(runningReportCode.load(), kReportEnded);
  iocRuleSet().endUpdate();
}

void installIocScanCommand() {
  setEdrCommandHandler("IOCScan", [](const nlohmann::json& command) {
    const auto wanted = command.find("WantedData");
    handleIocScanCommand(wanted != command.end() ? *wanted : nlohmann::json::object(), stringMember(command, "id"));
  });
}

// The tests reach these through their own declarations (tests/cloud_manager/support/CloudManagerTestHooks.h).
void setIocScanContextForTesting(const ScanTaskContext& context) {
  std::lock_guard<std::mutex> guard(contextLock);
  testContext() = context;
}

void resetIocEarlyPostForTesting() { lastEarlyPost = 0; }
