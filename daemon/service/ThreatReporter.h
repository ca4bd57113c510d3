#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/EventHeader.h"
#include "cloud/EventRecords.h"
#include "cloud/FileDetails.h"
#include "cloud/DetectionInfo.h"
#include "scanner/rules/TechniqueTriple.h"
#include "service/QueueShares.h"
#include "service/ThreatRecord.h"

class ReportDatabase;
class SettingsDatabase;
struct ThreatReport;

// First-in first-out queue of ThreatRecords, held by value; its lock is held only to append or
// take one record.
//
// The reporter writes its rows in batches and keeps well ahead of the final actions that feed
// it, but a slow disk under one user's flood of detections would have the queue grow for as long
// as the flood: each user (the record's lineUser) has a share of it and all users together a
// whole. A record past either is not reported: it is counted for its user and one line charged
// to that user says so (what the final action did to the file is done; its quarantine copy, if
// any, keeps its own row). Root's own scans (kRootAsked), whose eight threads can outrun the
// writer on a folder of many detected files, are not refused at once: they wait for the writer to
// make room, for at most rootWait (and not again until the writer takes records), as a slow
// writer then slows the scan instead of losing its reports.
class ThreatQueue {
 public:
  // A user's records waiting (a few KB each, more with long names); and everyone's.
  static constexpr QueueBounds kBounds{2048, 16 << 20, 8192, 64 << 20};
  static constexpr std::chrono::milliseconds kRootWait{10000};

  explicit ThreatQueue(QueueBounds bounds = kBounds, std::chrono::milliseconds rootWait = kRootWait)
      : shares_(bounds), rootWait_(rootWait) {}

  // Appends a copy; false when it was past its user's share or the whole, counted and told
  // instead.
  bool push(const ThreatRecord& record);
  // Replaces `records` with up to `most` records from the front, in queue order; waits up to
  // `wait` for the first (or for wake()). False when none came.
  bool popSome(std::vector<ThreatRecord>& records, size_t most, std::chrono::milliseconds wait);
  void wake();
  size_t size();
  // Records not reported because of the bounds, of one user and in all.
  uint64_t refused(int32_t user);
  uint64_t refused();

 private:
  struct Queued {
    ThreatRecord record;
    size_t bytes = 0;
  };

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Queued> records_;
  QueueShares shares_;
  const std::chrono::milliseconds rootWait_;
  bool rootWaitRanOut_ = false;
  bool woken_ = false;
};

// What a queued record holds, in bytes.
size_t heldBytes(const ThreatRecord& record);

// The process-wide queue, empty at start.
ThreatQueue& threatQueue();
void queueThreatRecord(const ThreatRecord& record);

// Receives each finished file event.
using FileEventSink = std::function<void(const EventHeader&, const ProcessInfo&, const FileDetails&,
                                         const DetectionInfo&, const NetworkConnection&)>;

// The "ThreatReporter" thread: takes each record in queue order, writes its detection report
// and builds and hands on its file event. It ends when the running flag is seen clear (or stop()
// was asked) and the queue has been seen empty, so records queued before then are handled.
// The records it finds queued together (at most kMostRecordsPerBatch) are handled as one batch:
// their report rows are written in one transaction and the settings they change are rewritten
// once, so a burst of detections does not wait on one disk flush per record.
class ThreatReporter {
 public:
  static constexpr size_t kMostRecordsPerBatch = 128;

  ThreatReporter(ThreatQueue& queue, const std::atomic<bool>& running, ReportDatabase* reports,
                 SettingsDatabase* settings, FileEventSink sink,
                 std::chrono::milliseconds idleWait = std::chrono::seconds(1));
  ~ThreatReporter();
  ThreatReporter(const ThreatReporter&) = delete;
  ThreatReporter& operator=(const ThreatReporter&) = delete;

  // Starts the thread "ThreatReporter", once.
  void start();
  // Asks the thread to end once the queue is empty, and joins it.
  void stop();
  void join();

  // The thread's body; returns at once when the running flag is clear on entry.
  void run();
  // Report row and file event of one record.
  void handle(const ThreatRecord& record);
  // handle() of each record in order, with the report rows written together at the end.
  void handleBatch(const std::vector<ThreatRecord>& records);

 private:
  ThreatQueue& queue_;
  const std::atomic<bool>& running_;
  ReportDatabase* reports_;
  SettingsDatabase* settings_;
  FileEventSink sink_;
  std::chrono::milliseconds idleWait_;
  std::atomic<bool> stopRequested_{false};
  std::thread thread_;
};

// The service's reporter over the process-wide queue, databases and running flag; its file
// events go to the process-wide cloud client (dropped while there is none).
void threatReporterMain();
// Starts threatReporterMain on a detached thread named "ThreatReporter".
void startThreatReporterThread();

// ---- The mapping from a record to its report and event (shared with the tests). ----

ThreatReport threatReportOf(const ThreatRecord& record);
// Action table (outcome -> event action code) and origin table (origin -> origin kind).
int32_t eventActionCode(int32_t outcome);
int32_t eventOriginKind(int32_t origin);
// 4 for bit 0x100, 3 for 0x200, 2 for 0x400, 1 for 0x800, else 0.
int32_t severityOfFlags(uint32_t flags);
void appendMitreTags(const std::vector<TechniqueTriple>& triples, DetectionRule& entry);
EventHeader buildEventHeader(const ThreatRecord& record, int64_t nowMs);
// The scan context before buildDetectionEntries: access type 2, scan type 8 and detection type
// 23 (none of them named), no rules, no absolute detection, destination 3 (both destinations).
DetectionInfo initialScanContext();
// Fills the scan context's rules and the file part's quarantine path; false when the event is
// to be dropped. The quarantine path is data directory + "quarantine/" + the newest row's copy.
bool buildDetectionEntries(const ThreatRecord& record, const EventHeader& header, DetectionInfo& context,
                           FileDetails& file, const std::wstring& quarantinePath);
FileDetails buildEventFileInfo(const ThreatRecord& record);
ProcessInfo buildEventProcessInfo(const ThreatRecord& record);
NetworkConnection buildEventNetworkInfo(const ThreatRecord& record);
