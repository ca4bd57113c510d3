// Scan tasks: scans that another subsystem asks for (the management server's scans of the home
// folders or the whole file system, the cloud service's rule scans), each on a thread "scan".
#pragma once

#include "scanner/rules/YaraRuleSet.h"
#include "service/ScanRequest.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ReportDatabase;

// The cloud client's part of a rule scan. The task owns it from the moment it is handed to
// startScanTask and frees it when the walk is over.
struct ScanTaskCallbacks {
  std::string text;                              // the requester's, carried along
  std::vector<std::string>* pathList = nullptr;  // paths of a type 10 scan, the requester's
  // Per file: (path, matched rule identifiers, this object).
  YaraRuleSet::MatchCallback onFile;
  // Once the walk of a rule scan has ended.
  std::function<void(ScanTaskCallbacks*)> onFinished;
};

// What a task uses besides its request; empty members take the service's own.
struct ScanTaskContext {
  SettingsDatabase* settings = nullptr;
  ReportDatabase* reports = nullptr;
  // Lets tests put their seams into the request before the walk.
  std::function<void(ScanRequest&)> prepare;
  // Called last on the task's thread, after the statistics are stored.
  std::function<void(const ScanRequest&)> finished;
};

// Builds the request, starts the detached thread "scan" and returns true at once (also when
// no thread could be made: then nothing runs, and the callbacks are freed).
bool startScanTask(int32_t type, int32_t taskId, int32_t origin, ScanTaskCallbacks* callbacks,
                   const ScanTaskContext& context = {});

// The request of a task as startScanTask builds it.
std::unique_ptr<ScanRequest> buildScanTaskRequest(int32_t type, int32_t taskId, int32_t origin,
                                                  ScanTaskCallbacks* callbacks, SettingsDatabase& settings);
// The task body on the calling thread: walks, finishes the callbacks, stores the statistics.
void runScanTask(std::unique_ptr<ScanRequest> request, const ScanTaskContext& context);

// The scan kind of a scan type; 0 outside 1 to 10.
int32_t scanKindOfType(int32_t type);
