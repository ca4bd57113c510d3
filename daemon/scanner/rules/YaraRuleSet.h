#pragma once

#include <pthread.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct _YR_COMPILER;
struct YR_RULES;

// The one set of rules pushed by the cloud service. It is filled in updates: beginUpdate,
// recreateCompiler, addRules for each rule text, then a rule scan whose files go through
// scanFile, and endUpdate when that scan ends. While an update runs no other can begin, so
// nothing changes the compiler or the rules under a running scan.
class YaraRuleSet {
 public:
  // (path, identifiers of the matched rules, caller's context); may be empty.
  using MatchCallback = std::function<void(const std::string&, const std::vector<std::string>&, void*)>;
  // (data pointer); may be empty.
  using DoneCallback = std::function<void(void*)>;

  // The process-wide set, created on first use. The library must be initialised first.
  static YaraRuleSet& instance();

  YaraRuleSet();
  ~YaraRuleSet();
  YaraRuleSet(const YaraRuleSet&) = delete;
  YaraRuleSet& operator=(const YaraRuleSet&) = delete;

  // True when it began an update, false when one is in progress.
  bool beginUpdate();
  // True, always.
  bool endUpdate();
  bool isUpdating();

  // Drops the rules and the compiler and starts an empty compiler: 0, or -1 when none could be
  // made.
  int32_t recreateCompiler();
  // 0 when the text compiled; -1 otherwise, and the compiler starts over empty (every text
  // added earlier in the update is dropped with the faulty one). The library's messages go to
  // the trace.
  int32_t addRules(const std::string& text);

  // Scans one file (1 second at most). On a completed scan the match callback gets the matched
  // identifiers, an empty list included; unless skipDone, the done callback runs afterwards.
  // Returns 0.
  int32_t scanFile(const std::string& path, const MatchCallback& onMatch, void* context, const DoneCallback& onDone,
                   void* doneData, bool skipDone);
  int32_t scanFiles(const std::vector<std::string>& paths, const MatchCallback& onMatch, void* context,
                    const DoneCallback& onDone, void* doneData);

 private:
  bool updating_ = false;
  YR_RULES* rules_ = nullptr;
  _YR_COMPILER* compiler_ = nullptr;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  // Only for handing out the rules compiled at the first scan of an update, which several
  // scan threads may ask for at once.
  std::mutex rulesMutex_;
};
