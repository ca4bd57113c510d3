/*
 * Runs a scan asked for by another subsystem, from request to stored statistics. startScanTask
 * builds the request on the caller's thread, then moves it into a detached thread where
 * runScanTask walks the files, finishes the callbacks, reports the counts and calls
 * context.finished. The request travels as a unique_ptr with one owner at a time, while the
 * callbacks stay a raw pointer that is deleted either after the walk or when the thread can't be
 * created.
 */
#include "service/ScanTask.h"

#include "foundation/Log.h"
#include "foundation/ThreadName.h"
#include "foundation/UserLines.h"
#include "service/ScanKinds.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

int32_t scanKindOfType(int32_t type) {
  static constexpr int32_t kKinds[] = {1, 2, 8, 5, 4, 6, 3, 1, 2, 4};
  if (type < 1 || type > 10) return 0;
  // Types count from 1 and the table from 0, so type 4 reads kKinds[3] and gives 5, and type 10
  // reads the last entry, 4.
  return kKinds[type - 1];
}

std::unique_ptr<ScanRequest> buildScanTaskRequest(int32_t type, int32_t taskId, int32_t origin,
                                                  ScanTaskCallbacks* callbacks, SettingsDatabase& settings) {
  auto request = std::make_unique<ScanRequest>();
  request->readArchiveLimits(settings);
  request->type = type;
  request->taskId = taskId;
  request->origin = origin;
  request->callbacks = callbacks;
  request->source = kCleanSourceScanTask;
  request->accessKind = 0;
  request->setRequester(static_cast<int32_t>(getpid()));
  // The daemon runs its tasks for root: their lines are never held back.
  request->lineUser = kRootAsked;
  switch (type) {
    case kScanTypeHomeFolders:
    case kScanTypeRulesHome:
      request->setPath("/home/");
      break;
    case kScanTypeWholeSystem:
    case kScanTypeRulesWhole:
      request->setPath("/");
      break;
    case kScanTypeRulesPaths:
      // Copied on the caller's thread, so the walk doesn't read the requester's vector. Without
      // callbacks or a list no paths are added here.
      if (callbacks != nullptr && callbacks->pathList != nullptr) request->pathList = *callbacks->pathList;
      break;
    default:
      break;
  }
  return request;
}

void runScanTask(std::unique_ptr<ScanRequest> request, const ScanTaskContext& context) {
  ScanRequest& task = *request;
  task.scanThreads = scanThreadCount();
  if (context.settings) task.settings = context.settings;
  if (context.prepare) context.prepare(task);
  // A copy, so that both log lines show the same text whatever the walk does to task.path.
  const std::string shown = task.path;
  logLine("INFO ", "Scanning %s for taskId %d\n", shown.c_str(), task.taskId);
  const std::time_t started = std::time(nullptr);

  if (task.type == kScanTypeRulesPaths || task.type == kScanTypeGivenPaths) {
    // The loop runs over its own copy, so changes to the request during a scan can't invalidate
    // the iteration.
    const std::vector<std::string> paths = task.pathList;
    for (const std::string& path : paths)
      if (task.setWholePath(path)) task.scanPath(nullptr, nullptr);
  } else {
    task.scanPath(nullptr, nullptr);
  }
  logLine("INFO ", "Finished Scanning %s for taskId %d\n", shown.c_str(), task.taskId);

  if (ScanTaskCallbacks* callbacks = task.callbacks) {
    // Cleared before the delete below, because context.finished still receives this request and
    // must not find a dangling pointer.
    task.callbacks = nullptr;
    // A requester's callable that throws must not take the daemon with it.
    try {
      if (isRuleScanType(task.type) && callbacks->onFinished) callbacks->onFinished(callbacks);
    } catch (const std::exception& error) {
      logLine("ERROR", "Scan task %d: completion failed: %s\n", task.taskId, error.what());
    }
    // Reached also when onFinished threw, so onFinished must not delete the object itself. The
    // vector behind pathList is not freed with it.
    delete callbacks;
  }

  const std::time_t ended = std::time(nullptr);
  SettingsDatabase& settings = context.settings ? *context.settings : *SettingsDatabase::instance();
  ReportDatabase& reports = context.reports ? *context.reports : *ReportDatabase::instance();
  reports.reportScanStatistics(settings, task.source == kCleanSourceScanTask ? L"Server" : L"", task.type, 1, 0,
                               started, ended, task.scannedCount, task.infectedCount, task.taskId, task.origin);
  if (context.finished) context.finished(task);
}

bool startScanTask(int32_t type, int32_t taskId, int32_t origin, ScanTaskCallbacks* callbacks,
                   const ScanTaskContext& context) {
  SettingsDatabase& settings = context.settings ? *context.settings : *SettingsDatabase::instance();
  std::unique_ptr<ScanRequest> request = buildScanTaskRequest(type, taskId, origin, callbacks, settings);
  try {
    // The context is copied into the lambda, but the databases it points to must outlive the
    // detached thread.
    std::thread worker([task = std::move(request), context]() mutable {
      // Named from inside as well, so even a task that ends at once carries its name.
      setThreadName(pthread_self(), "scan");
      runScanTask(std::move(task), context);
    });
    // Must come before detach(), after which the thread object no longer has a handle to give.
    setThreadName(worker.native_handle(), "scan");
    worker.detach();
  } catch (const std::system_error& error) {
    // The request went down with the lambda that never ran; its callbacks are the task's.
    logLine("ERROR", "Scan task %d could not start: %s\n", taskId, error.what());
    delete callbacks;
  }
  return true;
}
