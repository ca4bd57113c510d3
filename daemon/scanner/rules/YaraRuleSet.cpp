#include "scanner/rules/YaraRuleSet.h"

#include <yara.h>

#include "foundation/Log.h"
#include "foundation/MutexLocker.h"
#include "foundation/UniqueFd.h"
#include "foundation/VerifiedPath.h"

namespace {

constexpr int kScanTimeoutSeconds = 1;

void reportCompilerMessage(int errorLevel, const char* fileName, int lineNumber, const YR_RULE*, const char* message,
                           void*) {
  debugTrace("[YARA] %s in rule text%s%s line %d: %s", errorLevel == YARA_ERROR_LEVEL_ERROR ? "error" : "warning",
             fileName ? " " : "", fileName ? fileName : "", lineNumber, message ? message : "");
}

// Rule texts come from outside; they may not make the root daemon read files of the machine.
const char* refuseInclude(const char*, const char*, const char*, void*) { return nullptr; }

struct ScanState {
  std::vector<std::string> identifiers;
};

int scanCallback(YR_SCAN_CONTEXT*, int message, void* messageData, void* userData) {
  auto* state = static_cast<ScanState*>(userData);
  switch (message) {
    case CALLBACK_MSG_RULE_MATCHING:
      state->identifiers.emplace_back(static_cast<YR_RULE*>(messageData)->identifier);
      return CALLBACK_CONTINUE;
    case CALLBACK_MSG_RULE_NOT_MATCHING:
    case CALLBACK_MSG_IMPORT_MODULE:
    case CALLBACK_MSG_MODULE_IMPORTED:
    case CALLBACK_MSG_TOO_MANY_MATCHES:
    // A rule's console output is a message, not a failure: answering it with an error would
    // abort the scan and lose the rule's matches.
    case CALLBACK_MSG_CONSOLE_LOG:
      return CALLBACK_CONTINUE;
    default:
      return CALLBACK_ERROR;
  }
}

}  // namespace

YaraRuleSet& YaraRuleSet::instance() {
  static YaraRuleSet set;
  return set;
}

YaraRuleSet::YaraRuleSet() { recreateCompiler(); }

YaraRuleSet::~YaraRuleSet() {
  if (rules_) yr_rules_destroy(rules_);
  if (compiler_) yr_compiler_destroy(compiler_);
  pthread_mutex_destroy(&mutex_);
}

bool YaraRuleSet::beginUpdate() {
  MutexLocker lock(&mutex_);
  if (updating_) return false;
  recreateCompiler();
  updating_ = true;
  return true;
}

bool YaraRuleSet::endUpdate() {
  MutexLocker lock(&mutex_);
  updating_ = false;
  return true;
}

bool YaraRuleSet::isUpdating() {
  MutexLocker lock(&mutex_);
  return updating_;
}

int32_t YaraRuleSet::recreateCompiler() {
  if (rules_) yr_rules_destroy(rules_);
  if (compiler_) yr_compiler_destroy(compiler_);
  rules_ = nullptr;
  compiler_ = nullptr;
  YR_COMPILER* created = nullptr;
  if (yr_compiler_create(&created) != ERROR_SUCCESS || !created) return -1;
  yr_compiler_set_callback(created, reportCompilerMessage, nullptr);
  yr_compiler_set_include_callback(created, refuseInclude, nullptr, nullptr);
  compiler_ = created;
  return 0;
}

int32_t YaraRuleSet::addRules(const std::string& text) {
  if (!compiler_) return -1;
  // The library takes no texts once it handed out the compiled rules; a text that comes after
  // the update's first scan is refused instead.
  if (rules_) {
    debugTrace("[YARA] rule text refused: the rules of this update are compiled already");
    return -1;
  }
  if (yr_compiler_add_string(compiler_, text.c_str(), nullptr) == 0) return 0;
  recreateCompiler();
  return -1;
}

int32_t YaraRuleSet::scanFile(const std::string& path, const MatchCallback& onMatch, void* context,
                              const DoneCallback& onDone, void* doneData, bool skipDone) {
  YR_RULES* rules = nullptr;
  {
    std::lock_guard<std::mutex> lock(rulesMutex_);
    if (!rules_ && compiler_) {
      if (yr_compiler_get_rules(compiler_, &rules_) != ERROR_SUCCESS) rules_ = nullptr;
    }
    rules = rules_;
  }
  ScanState state;
  // The library would open the path itself, links followed wherever they lead: it is handed the
  // file opened here instead, where it is a regular file on no FUSE file system a user serves
  // (whose server could hold the scanning thread for good). A file not opened is not scanned.
  PathCheck check = PathCheck::Failed;
  const UniqueFd file(rules ? openRegularFollowingLinks(path, nullptr, &check) : -1);
  if (rules && !file.valid() && check == PathCheck::UserServed)
    logLine("INFO ", "Rule scan did not scan %s: %s\n", cutLogText(path).c_str(), describePathCheck(check));
  if (file.valid() &&
      yr_rules_scan_fd(rules, file.get(), 0, scanCallback, &state, kScanTimeoutSeconds) == ERROR_SUCCESS && onMatch) {
    onMatch(path, state.identifiers, context);
  }
  if (!skipDone && onDone) onDone(doneData);
  return 0;
}

int32_t YaraRuleSet::scanFiles(const std::vector<std::string>& paths, const MatchCallback& onMatch, void* context,
                               const DoneCallback& onDone, void* doneData) {
  for (const std::string& path : paths) {
    scanFile(path, onMatch, context, DoneCallback(), nullptr, true);
  }
  if (onDone) onDone(doneData);
  return 0;
}
