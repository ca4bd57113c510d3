#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/FileIdentity.h"
#include "monitors/ProcessRecord.h"
#include "scanner/core/DetectionRecord.h"
#include "scanner/core/FileScanContext.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/rules/YaraRuleSet.h"
#include "service/CleanJobItem.h"

class SettingsDatabase;
struct ScanRequest;
struct ScanTaskCallbacks;

// True for "/proc", "/dev" and "/sys" and everything beneath them, compared by whole path
// components, so "/devops" or "/system" are walked.
bool isForbiddenScanPath(const std::string& path);

// Called once after each regular file the walk scanned (archive members included), after its
// result was handled.
using ScanProgressCallback = void (*)(ScanRequest& request, int32_t result, const DetectionRecord& record,
                                      void* context);

constexpr size_t kScanPathCapacity = 4096;
// Most files one walk scans at once.
constexpr int32_t kMaxScanThreads = 8;

// The scan threads of a walk: the online CPUs, at most kMaxScanThreads. VEXO_SCAN_THREADS
// (1 to kMaxScanThreads) overrides it, so that a run can be compared with a one-thread run.
int32_t scanThreadCount();

class ParallelWalk;

// One scan: the manual scan of the control socket, a scan task, or one on-access file. Used by
// one thread at a time; the path is cut so that it fits with its NUL. It holds the request and
// the walk; each scanned file's layers are the scanner's (FileScanContext), and the request is
// told of each nested one to act on and report it.
struct ScanRequest final : private NestedLayerSink {
  int32_t type = 0;
  int32_t origin = 0;
  int32_t taskId = 0;
  // Whom the scan's log lines are charged to: the uid of who asked for the scan, kRootAsked
  // (never held back) for root's own scans and the tasks the daemon runs, -1 for the process
  // that opened the file.
  int32_t lineUser = -1;
  char path[kScanPathCapacity] = {};
  ProcessRecord process;
  ProcessRecord parentProcess;
  int32_t scannedCount = 0;
  int32_t infectedCount = 0;
  int32_t source = kCleanSourceControlSocket;
  int32_t accessKind = 0;
  std::atomic<int32_t> stop{0};
  std::vector<std::string> pathList;
  // The file the guard holds open for this access (not owned), handed over as a manual scan
  // hands its path: the scan reads through it and never looks `path` up, which then only names
  // the file. With it, where the work the verdict need not wait for goes (see
  // FileScanRequest::afterAnswer). -1 and null for files named by path.
  int openedDescriptor = -1;
  std::vector<std::function<void()>>* afterAnswer = nullptr;
  uint64_t fileSize = 0;  // of the file the walk is at
  int32_t maxDepth = 0;
  bool sizeLimitOn = false;
  uint64_t sizeLimit = 0;
  ScanTaskCallbacks* callbacks = nullptr;
  // What the final action of the last detection handled here did not do as the settings asked
  // (see runFinalAction), for the progress callback; empty when it did, or when none ran.
  std::string actionNote;
  // Files of a walk scanned at once (scanPath); 1 scans each on the walking thread. Rule scans
  // always run on the walking thread: their callbacks are the requester's, made for one thread.
  int32_t scanThreads = 1;

  // Seams of the request, left empty in the service: the settings database (the process-wide
  // one when null), the file scan (Scanner::scanFile when empty), the final action of a
  // detection that is handled on this thread (runFinalAction when empty) and the rule scan.
  SettingsDatabase* settings = nullptr;
  std::function<int32_t(const FileScanRequest&, FileScanResult&)> fileScanner;
  std::function<void(const CleanJobItem&)> finalAction;
  // The rule scan of one file (YaraRuleSet::scanFile of the process-wide set when empty).
  std::function<void(const std::string&, const YaraRuleSet::MatchCallback&, void*)> ruleScanner;

  ScanRequest() = default;
  ScanRequest(const ScanRequest&) = delete;
  ScanRequest& operator=(const ScanRequest&) = delete;

  // Sets `path`, cut to fit; the whole text stays the current path (currentPath) that is
  // scanned and acted on.
  void setPath(const std::string& text);
  // The whole current path: `path`, or the text it holds only the start of.
  std::string currentPath() const { return longPath_.empty() ? std::string(path) : longPath_; }
  // Sets `path` only when the text fits whole: a cut text would name another file, which would
  // be scanned (and acted on) in its place. False, logged and `path` unchanged otherwise.
  bool setWholePath(const std::string& text);
  // `process` and `parentProcess` as the process monitor knows the requester and its parent.
  void setRequester(int32_t processId);
  // maxDepth, sizeLimitOn and sizeLimit from the compressed-file settings.
  void readArchiveLimits(SettingsDatabase& settingsDatabase);

  // Walks `path`: files are scanned, directories entered, anything else skipped. A directory
  // already being walked further up (a link back to an ancestor) is not entered again. With
  // scanThreads above 1 the files are scanned on that many threads, each by a request of its
  // own, while progress is called in walk order, one call at a time, on a thread of its own and
  // with a request of its own that carries the walk's settings, the reported path and counts;
  // setting its `stop` stops the walk.
  void scanPath(ScanProgressCallback progress, void* context);
  // Scans the file at `path`, unpacking archives down to maxDepth; `record` receives the first
  // detection (or a zeroed record). Every nested layer is acted on and reported to progress
  // before the file itself.
  int32_t scanFile(DetectionRecord& record, ScanProgressCallback progress, void* context);
  // Hands a layer's detection to its final action: on-access ones to the clean-job queue,
  // others here.
  void handleResult(const FileScanContext& layer);

 private:
  // What the scanner needs of this request for the layers of one file.
  FileScanOptions layerOptions();
  // A nested layer the scanner is done with: counted, acted on and reported under its shown
  // path.
  void layerScanned(FileScanContext& layer) override;
  SettingsDatabase& settingsDatabase();
  // The walk of scanPath; regular files go to the parallel walk when there is one.
  void walkPath(ScanProgressCallback progress, void* context);
  // The same for a path already canonical (a directory entry that is no link, in a canonical
  // directory): spares resolving every component of every path of a walk again.
  void walkCanonicalPath(ScanProgressCallback progress, void* context);
  // One regular file of a walk, as the walk finds it: counted, scanned, reported to progress.
  // `walked` is the file's identity as the walk saw it: the scan reads the file only when it
  // reaches it without a link and finds that very file.
  void scanWalkedFile(uint64_t size, ScanProgressCallback progress, void* context,
                      const FileIdentity& walked = FileIdentity{});
  // A path the walk was handed (asked for, or a link's target) that leads onto a FUSE file
  // system a user serves: logged with why, and answered not scanned in walk order.
  void leaveOutUserServed(const std::string& given, const std::string& why, ScanProgressCallback progress,
                          void* context);
  // Counts the current path and tells progress it was not scanned.
  void answerNotScanned(ScanProgressCallback progress, void* context);
  // A folder the walk enters: false when it is already on the walk's branch (a link back up).
  bool enterWalkedFolder(const std::string& folder, const struct stat& status);
  // A regular file the walk found: to the parallel walk, or scanned here.
  void walkedFile(const std::string& file, const struct stat& status, ScanProgressCallback progress, void* context);
  // A request for one file of a parallel walk, with the walk's settings, seams and stop flag.
  std::unique_ptr<ScanRequest> fileRequestOfWalk();
  friend class ParallelWalk;

  // The stop flag the walk obeys: this request's own, or the parallel walk's that it scans for.
  std::atomic<int32_t>* stopFlag_ = &stop;
  // Set while scanPath hands its files to scan threads.
  ParallelWalk* parallel_ = nullptr;

  // The whole path while it does not fit in `path`; empty otherwise.
  std::string longPath_;
  // The identity the walk saw for the file scanFile is about to scan; unknown outside walks.
  FileIdentity walkedIdentity_;

  // Directories on the walk's current branch, as (device, inode).
  std::vector<std::pair<dev_t, ino_t>> walkStack_;
  // The progress callback of the file being scanned, for its nested layers.
  ScanProgressCallback layerProgress_ = nullptr;
  void* layerContext_ = nullptr;
};
