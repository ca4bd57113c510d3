#include "service/ThreatReporter.h"
#include "foundation/ThreadName.h"

#include <pthread.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>

#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/ServiceValues.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "scanner/caches/FileHashCache.h"
#include "scanner/core/Scanner.h"
#include "service/QuarantineStore.h"
#include "service/ServiceBody.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"
#include "settings/ThreatReport.h"

namespace {

constexpr int32_t kActionTable[] = {0, 0, 1, 2, 2, 2, 0, 2, 7, 2, 1, 0, 0, 1, 1, 0, 1};
constexpr int32_t kActionFallback = 9;
constexpr int32_t kOriginTable[] = {1, 2, 3, 5, 4, 6, 3, 0, 0, 8, 1, 2, 3, 5, 4, 8, 4};
constexpr int32_t kOriginFallback = 8;

constexpr uint32_t kWhitelistedFlag = 0x40;
constexpr int32_t kCloudReportType = 1001;

bool isDetectedHeader(const ThreatRecord& record, int32_t trigger) {
  return record.reportType == 1 || record.reportType == kCloudReportType || trigger == kThreatTriggerDetection;
}

std::wstring commandLineOf(int32_t pid) {
  std::wstring text;
  if (pid > 0) commandLineOfProcess(pid, text);
  return text;
}

std::wstring quarantinePathOf(SettingsDatabase* settings, const std::wstring& path) {
  if (!settings) return {};
  std::vector<QuarantineEntry> rows = settings->findQuarantineByLocation(path);
  if (rows.empty()) return {};
  return quarantineFolderOf(dataDirectory) + rows.front().curname;
}

int32_t classificationOf(const ThreatRecord& record, const std::wstring& name, uint32_t flags) {
  if ((flags & kWhitelistedFlag) == 0 && record.reportType != kCloudReportType) return 2;
  return name.rfind(L"ST-", 0) == 0 ? 0 : 1;
}

EventDetection primaryEntry(const ThreatRecord& record, const std::wstring& name,
                            const std::vector<TechniqueTriple>& triples, uint32_t flags,
                            const std::wstring& quarantinePath) {
  EventDetection entry;
  entry.name = name;
  appendMitreTags(triples, entry);
  entry.classification = classificationOf(record, name, flags);
  entry.severity = severityOfFlags(static_cast<uint32_t>(record.severityFlags));
  entry.state = 0;
  EventAction action;
  action.code = eventActionCode(record.outcome);
  action.value = 0;
  action.flag = record.status == 0;
  action.quarantinePath = quarantinePath;
  entry.actions.push_back(action);
  return entry;
}

}  // namespace

// ---- Queue ----

void ThreatQueue::push(const ThreatRecord& record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  ready_.notify_one();
}

bool ThreatQueue::popSome(std::vector<ThreatRecord>& records, size_t most, std::chrono::milliseconds wait) {
  records.clear();
  std::unique_lock<std::mutex> lock(mutex_);
  if (records_.empty()) {
    ready_.wait_for(lock, wait, [this] { return !records_.empty() || woken_; });
    woken_ = false;
  }
  while (!records_.empty() && records.size() < most) {
    records.push_back(std::move(records_.front()));
    records_.pop_front();
  }
  return !records.empty();
}

void ThreatQueue::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  ready_.notify_all();
}

size_t ThreatQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

ThreatQueue& threatQueue() {
  // Never destroyed: producers on detached threads may still queue while the process ends.
  static ThreatQueue* queue = new ThreatQueue;
  return *queue;
}

void queueThreatRecord(const ThreatRecord& record) { threatQueue().push(record); }

void publishFileEvent(const EventHeader&, const EventProcessInfo&, const EventFileInfo&, const EventScanContext&,
                      const EventNetworkInfo&) {}

// ---- Mapping ----

ThreatReport threatReportOf(const ThreatRecord& record) {
  ThreatReport report;
  report.malwareName = record.detectionName;
  report.finalAction = record.outcome;
  report.filePath = record.path;
  report.count = record.status;
  report.taskId = record.taskId;
  report.processUserName = record.userName;
  report.processExecutable = record.processPath;
  report.sha1 = record.sha256Text;  // the seventh text column carries the SHA-256
  report.spareText1 = record.volume.volumeText4;
  report.spareText2 = record.volume.volumeText5;
  report.origin = record.origin;
  report.size = record.severityFlags;
  report.spareNumber1 = static_cast<int64_t>(record.createdTime);
  report.accessTime = static_cast<int64_t>(record.accessedTime);
  report.modificationTime = static_cast<int64_t>(record.modifiedTime);
  report.fileSize = static_cast<int64_t>(record.fileSize);
  report.spareNumber2 = record.extraInt;
  report.accessCode = record.accessClass;
  report.reportType = record.reportType;
  report.spareText3 = record.remoteAddress;
  report.archivePath = record.archivePath;
  report.memberPath = record.memberPath;
  report.archiveTypeName = record.archiveType;
  report.archiveDepth = record.depth;
  return report;
}

int32_t eventActionCode(int32_t outcome) {
  if (outcome < 0 || outcome >= static_cast<int32_t>(std::size(kActionTable))) return kActionFallback;
  return kActionTable[outcome];
}

int32_t eventOriginKind(int32_t origin) {
  if (origin < 1 || origin > static_cast<int32_t>(std::size(kOriginTable))) return kOriginFallback;
  return kOriginTable[origin - 1];
}

int32_t severityOfFlags(uint32_t flags) {
  if (flags & 0x100) return 4;
  if (flags & 0x200) return 3;
  if (flags & 0x400) return 2;
  if (flags & 0x800) return 1;
  return 0;
}

void appendMitreTags(const std::vector<TechniqueTriple>& triples, EventDetection& entry) {
  for (const TechniqueTriple& triple : triples) {
    wchar_t text[96];
    swprintf(text, std::size(text), L"Tactic_%03u.Technique_%04u.%04u", triple.tactic, triple.technique,
             triple.subTechnique);
    entry.tags.emplace_back(text, std::wstring());
  }
}

EventHeader buildEventHeader(const ThreatRecord& record, int64_t nowMs) {
  EventHeader header;
  header.time = nowMs;
  header.category = 0;
  header.objectType = record.objectType;
  header.trigger = record.trigger;
  header.engine = record.engine;
  header.userName = getLoginName();
  header.detected = isDetectedHeader(record, record.trigger);
  header.flagByte = 1;
  header.value = 0;
  if (record.trigger == kThreatTriggerUnset) {
    if (record.accessClass == 1)
      header.trigger = kThreatTriggerWrite;
    else if (record.accessClass == 0 || record.accessClass == 2 || record.accessClass == 3)
      header.trigger = kThreatTriggerRead;
  }
  return header;
}

bool buildDetectionEntries(const ThreatRecord& record, const EventHeader& header, EventScanContext& context,
                           EventFileInfo& file, const std::wstring& quarantinePath) {
  file.quarantinePath = quarantinePath;
  if (!record.remoteAddress.empty()) context.kindValue = 16;
  for (const DetectionRecord& detection : record.scanResult.detections) {
    const std::wstring name(detection.nameView());
    if (name.rfind(record.detectionName, 0) == 0) {
      context.entries.push_back(primaryEntry(record, name, detection.mitreTriples, detection.flags, quarantinePath));
      continue;
    }
    EventDetection entry;
    entry.name = name;
    appendMitreTags(detection.mitreTriples, entry);
    entry.classification = classificationOf(record, name, detection.flags);
    entry.severity = severityOfFlags(detection.flags);
    entry.state = 4;
    EventAction action;
    action.code = 9;
    action.value = 4;
    entry.actions.push_back(action);
    context.entries.push_back(entry);
  }
  if (!header.detected) return true;
  if (record.scanResult.detections.empty())
    context.entries.push_back(primaryEntry(record, record.detectionName, {}, 0, quarantinePath));
  if (context.entries.empty()) return false;
  context.originKind = eventOriginKind(record.origin);
  context.accessKind = record.accessClass == 2                                                    ? 0
                       : (record.accessClass == 0 || record.accessClass == 1 || record.accessClass == 3) ? 1
                                                                                                      : 2;
  return true;
}

EventFileInfo buildEventFileInfo(const ThreatRecord& record) {
  EventFileInfo file;
  file.path = record.path;
  file.identifierText = record.scanResult.identifierText;
  file.size = record.fileSize;
  file.extraInt = record.extraInt;
  file.createdTime = record.createdTime;
  file.modifiedTime = record.modifiedTime;
  file.accessedTime = record.accessedTime;
  file.md5 = record.md5;
  file.sha1 = record.sha1;
  file.sha256 = record.sha256;
  if (record.scanResult.peFactsValid) {
    file.versionTexts.assign(std::begin(record.scanResult.versionTexts), std::end(record.scanResult.versionTexts));
    if (record.scanResult.signatureStatus != 0) {
      EventSignature signature;
      for (size_t i = 0; i < std::size(signature.texts); ++i) signature.texts[i] = record.scanResult.signerTexts[i];
      signature.status = record.scanResult.signatureStatus;
      EventSignatureGroup group;
      group.signatures.push_back(signature);
      file.signatureGroups.push_back(group);
    }
  }
  file.peInfoState = record.scanResult.peFactsValid ? 0 : 2;
  file.fileState = record.fileState;
  if (!record.path.empty()) {
    file.hasVolume = true;
    file.volume = record.volume;
  }
  return file;
}

EventProcessInfo buildEventProcessInfo(const ThreatRecord& record) {
  EventProcessInfo info;
  const int32_t pid = record.process.processId;
  info.processId = pid;
  info.commandLine = commandLineOf(pid);
  info.userName = userNameOfUid(record.process.userId);
  if (pid > 0) {
    const std::string executable = getProcessExePath(pid);
    info.executablePath = fromUtf8(executable);
    info.name = fromUtf8(baseName(executable));
    if (!executable.empty()) {
      info.executableSize = static_cast<uint64_t>(getFileSize(executable));
      getFileTimes(executable, info.executableAccessed, info.executableModified);
      info.executableStorageType = getPathStorageType(executable);
      info.executableTotalSpace = getTotalSpace(executable);
      // Through the cache: the requester is mostly the same program for every detection of a
      // scan, and reading it whole three times per detection made the reporter the slowest
      // part of a scan that finds many.
      FileHashCache::instance().hashesOf(executable, &info.sha1, &info.sha256, &info.md5, nullptr, nullptr);
      getFileIdentity(executable, info.executableIdentity);
    }
  }
  const int32_t parent = record.parentProcess.processId;
  info.parentProcessId = parent;
  info.parentCommandLine = commandLineOf(parent);
  if (parent > 0) info.parentName = fromUtf8(baseName(getProcessExePath(parent)));
  return info;
}

EventNetworkInfo buildEventNetworkInfo(const ThreatRecord& record) {
  EventNetworkInfo network;
  if (!record.remoteAddress.empty()) {
    network.address = toUtf8(record.remoteAddress);
    network.port = 445;
    network.mode = 1;
    network.kind = network.address.find(':') == std::string::npos ? 2 : 3;
  }
  return network;
}

// ---- Thread ----

ThreatReporter::ThreatReporter(ThreatQueue& queue, const std::atomic<bool>& running, ReportDatabase* reports,
                               SettingsDatabase* settings, FileEventSink sink, std::chrono::milliseconds idleWait)
    : queue_(queue),
      running_(running),
      reports_(reports),
      settings_(settings),
      sink_(std::move(sink)),
      idleWait_(idleWait) {}

ThreatReporter::~ThreatReporter() { stop(); }

void ThreatReporter::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
  setThreadName(thread_.native_handle(), "ThreatReporter");
}

void ThreatReporter::stop() {
  stopRequested_ = true;
  queue_.wake();
  join();
}

void ThreatReporter::join() {
  if (thread_.joinable()) thread_.join();
}

void ThreatReporter::run() {
  if (!running_.load()) return;
  std::vector<ThreatRecord> batch;
  for (;;) {
    if (queue_.popSome(batch, kMostRecordsPerBatch, stopRequested_ ? std::chrono::milliseconds(0) : idleWait_)) {
      handleBatch(batch);
      continue;
    }
    if (!running_.load() || stopRequested_) {
      // Records queued before the flag was cleared are still handled.
      while (queue_.popSome(batch, kMostRecordsPerBatch, std::chrono::milliseconds(0))) handleBatch(batch);
      return;
    }
  }
}

void ThreatReporter::handleBatch(const std::vector<ThreatRecord>& records) {
  ReportDatabase::Batch oneTransaction(reports_);
  std::optional<SettingsDatabase::DeferredRewrite> oneRewrite;
  if (settings_ && records.size() > 1) oneRewrite.emplace(*settings_);
  for (const ThreatRecord& record : records) handle(record);
}

void ThreatReporter::handle(const ThreatRecord& record) {
  if (reports_ && settings_) reports_->reportMalwareFound(*settings_, threatReportOf(record));
  if (record.objectType != kThreatObjectFile) return;
  const EventHeader header = buildEventHeader(record, currentTime(kTimeMilliseconds));
  EventScanContext context;
  EventFileInfo file = buildEventFileInfo(record);
  if (!buildDetectionEntries(record, header, context, file, quarantinePathOf(settings_, record.path))) return;
  const EventProcessInfo process = buildEventProcessInfo(record);
  const EventNetworkInfo network = buildEventNetworkInfo(record);
  if (sink_) sink_(header, process, file, context, network);
}

void threatReporterMain() {
  ThreatReporter reporter(threatQueue(), serviceRunning, ReportDatabase::instance(), SettingsDatabase::instance(),
                          publishFileEvent);
  reporter.run();
}

void startThreatReporterThread() {
  std::thread worker(threatReporterMain);
  setThreadName(worker.native_handle(), "ThreatReporter");
  worker.detach();
}
