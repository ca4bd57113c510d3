/*
 * Carries finished detections from the threads that make them to one writer thread, which turns
 * each into a report row and, for file objects, a file event. Producers copy a record into a queue
 * bounded per user and in total; push charges the record's bytes and popSome gives the same amount
 * back. The writer takes batches, stores the rows, then maps the record to header, process, file,
 * detection and network parts and hands them to a sink. The mapping functions keep no state, so
 * the shared state is the queue behind its mutex and the flags that end the thread. When asked to
 * end, the running thread empties the queue first.
 */
#include "service/ThreatReporter.h"
#include "foundation/ThreadName.h"

#include <pthread.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>

#include "cloud/EventPublisher.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/ServiceValues.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"
#include "monitors/ExecutableFacts.h"
#include "monitors/ProcessGuids.h"
#include "scanner/core/Scanner.h"
#include "service/QuarantineStore.h"
#include "service/ServiceBody.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"
#include "settings/ThreatReport.h"

namespace {

// Indexed by the outcome code, 0 to 16: outcome 3 gives 2 and outcome 8 gives 7. The position is
// the key, so an entry inserted in the middle shifts the meaning of those after it.
constexpr int32_t kActionTable[] = {0, 0, 1, 2, 2, 2, 0, 2, 7, 2, 1, 0, 0, 1, 1, 0, 1};
constexpr int32_t kActionFallback = 9;
// Indexed by the origin minus one, since origins start at 1: origin 4 reads the fourth entry and
// gives 5.
constexpr int32_t kOriginTable[] = {1, 2, 3, 5, 4, 6, 3, 0, 0, 8, 1, 2, 3, 5, 4, 8, 4};
constexpr int32_t kOriginFallback = 8;

constexpr uint32_t kWhitelistedFlag = 0x40;
// Works in two places: such a record counts as detected whatever its trigger, and its rules do not
// get the hash type 2.
constexpr int32_t kCloudReportType = 1001;

// The default report type is 1, so a fresh record counts as detected; with other report types the
// trigger decides.
bool isDetectedHeader(const ThreatRecord& record, int32_t trigger) {
  return record.reportType == 1 || record.reportType == kCloudReportType || trigger == kThreatTriggerDetection;
}

// An id of 0 or below means no process is known and gives an empty text without a look-up.
std::wstring commandLineOf(int32_t pid) {
  std::wstring text;
  if (pid > 0) commandLineOfProcess(pid, text);
  return text;
}

// Empty when there is no settings database or no quarantine row for this location. With several
// rows the first one returned is used, and its stored name is appended to the folder text as it
// is, with no separator added.
std::wstring quarantinePathOf(SettingsDatabase* settings, const std::wstring& path) {
  if (!settings) return {};
  std::vector<QuarantineEntry> rows = settings->findQuarantineByLocation(path);
  if (rows.empty()) return {};
  return quarantineFolderOf(dataDirectory) + rows.front().curname;
}

// The rule type: 2 (hash) unless the detection is whitelisted or came from the cloud, then 0
// for the names of the system's own regular expressions ("ST-") and 1 otherwise.
DetectionRuleType classificationOf(const ThreatRecord& record, const std::wstring& name, uint32_t flags) {
  // Both conditions must hold for type 2. A whitelisted detection named "ST-12" therefore gets 0,
  // and one named "AST-12" gets 1, because the prefix has to stand at the very start.
  if ((flags & kWhitelistedFlag) == 0 && record.reportType != kCloudReportType) return 2;
  return name.rfind(L"ST-", 0) == 0 ? 0 : 1;
}

// The rule that carries what was really done to the file. Its severity comes from the record's own
// flags; the flags passed in belong to the single detection and only help choose the rule type.
DetectionRule primaryEntry(const ThreatRecord& record, const std::wstring& name,
                           const std::vector<TechniqueTriple>& triples, uint32_t flags,
                           const std::wstring& quarantinePath) {
  DetectionRule entry;
  entry.name = name;
  appendMitreTags(triples, entry);
  entry.type = classificationOf(record, name, flags);
  entry.severity = severityOfFlags(static_cast<uint32_t>(record.severityFlags));
  entry.stage = 0;
  DetectionAction action;
  action.type = eventActionCode(record.outcome);
  action.kind = 0;
  // The final action leaves status 1, which gives 0 ("Success"); a record it never finished
  // (status 0) gives 1 ("Failed").
  action.status = record.status == 0 ? 1 : 0;
  action.quarantinePath = quarantinePath;
  entry.actions.push_back(action);
  return entry;
}

// The volume facts of a threat record carry one text and one integer more than a partition
// has; both are always empty, so they are left behind.
PartitionInfo partitionOf(const VolumeFacts& volume) {
  PartitionInfo partition;
  partition.partitionId = volume.volumeText1;
  partition.partitionName = volume.volumeText2;
  partition.totalSize = static_cast<int64_t>(volume.totalSpace);
  partition.fileSystemSize = static_cast<int64_t>(volume.volumeValue);
  partition.storageType = volume.storageType;
  partition.diskId = volume.volumeText4;
  partition.diskName = volume.volumeText5;
  partition.partitionCount = volume.volumeInt2;
  partition.partitionStyle = volume.volumeInt3;
  return partition;
}

// Filled by position, so the order of the scanner's seven texts must stay that of the members of
// FileVersionInfo.
FileVersionInfo versionOf(const std::wstring (&texts)[7]) {
  return FileVersionInfo{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6]};
}

// The scanner's thirteen signer texts in order: the signer's name, then the certificate's texts;
// the scanner's signature status rides in the last (integer) member.
CertificateInfo certificateOf(const std::wstring (&texts)[13], int32_t status) {
  CertificateInfo c;
  c.signerName = texts[0];
  // Twelve targets for texts[1] to texts[12], paired by position: texts[6] becomes the serial
  // number and texts[12] the hash algorithm. The list must stay one shorter than the array, or the
  // loop below reads past its end.
  std::string* const narrow[] = {&c.version,         &c.issuerName,   &c.issuerUniqueId, &c.subjectName,
                                 &c.subjectUniqueId, &c.serialNumber, &c.publicKey,      &c.publicKeyType,
                                 &c.validFrom,       &c.validTo,      &c.thumbprint,     &c.signatureHashAlgorithm};
  for (size_t i = 0; i < std::size(narrow); ++i) *narrow[i] = toUtf8(texts[i + 1]);
  c.keyLength = status;
  return c;
}

}  // namespace

// ---- Queue ----

bool ThreatQueue::push(const ThreatRecord& record) {
  // The copy is made before the lock: its bytes are those the queue will hold.
  Queued queued{record, 0};
  // Measured once and stored with the record, so that popSome releases exactly what was charged
  // here.
  queued.bytes = heldBytes(queued.record);
  uint64_t refused = 0;
  {
    // The wait below gives up this mutex while it sleeps; otherwise popSome could not take records
    // and make the room waited for. Only records charged to kRootAsked wait; others are admitted
    // or refused at once.
    std::unique_lock<std::mutex> lock(mutex_);
    // A writer that made no room within the wait is not waited for again until it takes records.
    if (record.lineUser == kRootAsked && !rootWaitRanOut_ &&
        !room_.wait_for(lock, rootWait_, [&] { return shares_.fits(record.lineUser, queued.bytes); }))
      rootWaitRanOut_ = true;
    // Charging the share and inserting the record happen under one lock, so the shares and the
    // queue's contents agree for whoever takes the lock next.
    if (shares_.admit(record.lineUser, queued.bytes)) {
      records_.push_back(std::move(queued));
    } else {
      // The count doubles as the result: it stays 0 for an admitted record, and it is copied here
      // so that the log line can be written after the lock is released.
      refused = shares_.refused(record.lineUser);
    }
  }
  if (refused == 0) {
    ready_.notify_one();
    return true;
  }
  const QueueBounds& bounds = shares_.bounds();
  // Logged outside the lock, so a slow log holds up neither other producers nor the writer. The
  // shift by 20 turns bytes into whole MB: 67108864 is shown as 64.
  logUserLine(record.lineUser, "report bound", "ERROR",
              "Detection of %s not reported: %zu of their reports (or %zu MB) already wait to be written, %zu of "
              "everyone's (or %zu MB); %s (final action %d) has no report, %llu so far\n",
              queueUserText(record.lineUser).c_str(), bounds.userItems, bounds.userBytes >> 20, bounds.allItems,
              bounds.allBytes >> 20, cutLogText(record.path).c_str(), record.outcome,
              static_cast<unsigned long long>(refused));
  return false;
}

// Replaces the contents of the caller's vector with at most `most` records, oldest first. False
// means nothing was there, because the wait ran out or wake() cut it short; the caller has to look
// at its own flags to tell why.
bool ThreatQueue::popSome(std::vector<ThreatRecord>& records, size_t most, std::chrono::milliseconds wait) {
  records.clear();
  std::unique_lock<std::mutex> lock(mutex_);
  // Records already queued are taken without waiting. The wake flag is cleared only here, so a
  // wake that comes while records are queued is kept and ends the next wait at once.
  if (records_.empty()) {
    ready_.wait_for(lock, wait, [this] { return !records_.empty() || woken_; });
    woken_ = false;
  }
  // The share is released with the stored byte count, and before the record is moved out and its
  // entry removed.
  while (!records_.empty() && records.size() < most) {
    shares_.release(records_.front().record.lineUser, records_.front().bytes);
    records.push_back(std::move(records_.front().record));
    records_.pop_front();
  }
  // Room exists again, so producers may wait once more. All of them are woken, since the first
  // one's record may still not fit where another's does.
  if (!records.empty()) {
    rootWaitRanOut_ = false;
    room_.notify_all();
  }
  return !records.empty();
}

// The flag is set under the mutex: set without it, it could fall between a waiter's check and its
// sleep, and the notification would be lost.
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

uint64_t ThreatQueue::refused(int32_t user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return shares_.refused(user);
}

uint64_t ThreatQueue::refused() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shares_.refused();
}

// The size charged against the queue's bounds: the record itself plus what its members hold. A
// text member added to ThreatRecord must be added to one of these lists too, or its bytes go
// uncounted.
size_t heldBytes(const ThreatRecord& record) {
  size_t bytes =
      sizeof(ThreatRecord) + heldBytes(record.scanResult) + heldBytes(record.process) + heldBytes(record.parentProcess);
  for (const std::wstring* text :
       {&record.path, &record.detectionName, &record.sha256Text, &record.userName, &record.processPath,
        &record.remoteAddress, &record.note, &record.archivePath, &record.memberPath, &record.archiveType,
        &record.volume.volumeText1, &record.volume.volumeText2, &record.volume.volumeText3, &record.volume.volumeText4,
        &record.volume.volumeText5})
    bytes += heldBytes(*text);
  for (const std::string* text : {&record.md5, &record.sha1, &record.sha256}) bytes += heldBytes(*text);
  return bytes;
}

ThreatQueue& threatQueue() {
  // Never destroyed: producers on detached threads may still queue while the process ends.
  static ThreatQueue* queue = new ThreatQueue;
  return *queue;
}

// The result is dropped because push has already counted and logged a refusal. The call can block
// for the root wait when the record is charged to kRootAsked.
void queueThreatRecord(const ThreatRecord& record) { threatQueue().push(record); }

// ---- Mapping ----

ThreatReport threatReportOf(const ThreatRecord& record) {
  // Several report fields carry something other than their name says: count takes the status and
  // size the severity flags, while the file's length goes to fileSize.
  ThreatReport report;
  report.malwareName = record.detectionName;
  report.finalAction = record.outcome;
  report.filePath = record.path;
  report.count = record.status;
  report.taskId = record.taskId;
  report.processUserName = record.userName;
  report.processExecutable = record.processPath;
  report.sha1 = record.sha256Text;  // the seventh text column carries the SHA-256
  // The same two texts that partitionOf puts in the event as the disk's id and name.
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

// Outcomes outside the table give 9, among them -1 for no action; outcome 9, an excluded file,
// lies inside it and gives 2.
int32_t eventActionCode(int32_t outcome) {
  if (outcome < 0 || outcome >= static_cast<int32_t>(std::size(kActionTable))) return kActionFallback;
  return kActionTable[outcome];
}

// Valid origins run from 1 to the table's length, 17. A record left at the default origin 0 gets
// the fallback 8.
int32_t eventOriginKind(int32_t origin) {
  if (origin < 1 || origin > static_cast<int32_t>(std::size(kOriginTable))) return kOriginFallback;
  return kOriginTable[origin - 1];
}

// The bits are tested from 0x100 upwards and the first one set decides: 0x300 gives 4, 0xC00 gives
// 2, and flags with none of the four give 0.
int32_t severityOfFlags(uint32_t flags) {
  if (flags & 0x100) return 4;
  if (flags & 0x200) return 3;
  if (flags & 0x400) return 2;
  if (flags & 0x800) return 1;
  return 0;
}

// Numbers are padded with zeros to a minimum width, not cut: tactic 2, technique 1059,
// sub-technique 1 become "Tactic_002.Technique_1059.0001". Three numbers of ten digits make 49
// characters, well within the buffer.
void appendMitreTags(const std::vector<TechniqueTriple>& triples, DetectionRule& entry) {
  for (const TechniqueTriple& triple : triples) {
    char text[96];
    snprintf(text, sizeof text, "Tactic_%03u.Technique_%04u.%04u", triple.tactic, triple.technique,
             triple.subTechnique);
    entry.mitre.push_back(MitreTechnique{text, std::string()});
  }
}

EventHeader buildEventHeader(const ThreatRecord& record, int64_t nowMs) {
  EventHeader header;
  header.Time = nowMs;
  header.Category = 0;
  header.Type = record.objectType;
  header.Trigger = record.trigger;
  header.Engine = record.engine;
  header.UserName = getLoginName();
  header.Detected = isDetectedHeader(record, record.trigger);
  // Only an unset trigger is derived from the access class: 1 gives write, 0, 2 and 3 give read,
  // and another class leaves it unset. Detected was computed from the record's own trigger, which
  // makes no difference, as neither derived value is the detection trigger.
  if (record.trigger == kThreatTriggerUnset) {
    if (record.accessClass == 1)
      header.Trigger = kThreatTriggerWrite;
    else if (record.accessClass == 0 || record.accessClass == 2 || record.accessClass == 3)
      header.Trigger = kThreatTriggerRead;
  }
  return header;
}

// Starting values that buildDetectionEntries replaces in part: detectionType when there is a
// remote address, scanType and accessType when the header says detected. The other two stay as set
// here.
DetectionInfo initialScanContext() {
  DetectionInfo context;
  context.accessType = 2;
  context.scanType = 8;
  context.detectionType = 23;
  context.absoluteDetection = false;
  context.destination = 3;
  return context;
}

bool buildDetectionEntries(const ThreatRecord& record, const EventHeader& header, DetectionInfo& context,
                           FileDetails& file, const std::wstring& quarantinePath) {
  file.quarantinePath = quarantinePath;
  if (!record.remoteAddress.empty()) context.detectionType = 16;
  for (const DetectionRecord& detection : record.scanResult.detections) {
    const std::wstring name(detection.nameView());
    // A prefix test, so a longer scanner name such as "Abc.Gen.7" still matches the record's
    // "Abc.Gen". An empty detection name is a prefix of every name and makes each detection a
    // primary one.
    if (name.rfind(record.detectionName, 0) == 0) {
      context.rules.push_back(primaryEntry(record, name, detection.mitreTriples, detection.flags, quarantinePath));
      continue;
    }
    // A detection that did not decide the final action: it takes its severity from its own flags
    // and gets a fixed action, not the record's outcome or quarantine path.
    DetectionRule entry;
    entry.name = name;
    appendMitreTags(detection.mitreTriples, entry);
    entry.type = classificationOf(record, name, detection.flags);
    entry.severity = severityOfFlags(detection.flags);
    entry.stage = 4;
    DetectionAction action;
    action.type = 9;
    action.kind = 4;
    action.status = 0;
    entry.actions.push_back(action);
    context.rules.push_back(entry);
  }
  // An undetected record keeps the rules gathered so far, and the scan and access types stay at
  // their starting values.
  if (!header.Detected) return true;
  // Without scanner detections the rule is built from the record's name alone; flags of 0 give it
  // type 2 unless the report came from the cloud.
  if (record.scanResult.detections.empty())
    context.rules.push_back(primaryEntry(record, record.detectionName, {}, 0, quarantinePath));
  if (context.rules.empty()) return false;
  context.scanType = eventOriginKind(record.origin);
  // The event numbers access differently from the record: class 2, a scan, becomes 0, the classes
  // 0, 1 and 3 become 1, and others become 2.
  context.accessType = record.accessClass == 2                                                           ? 0
                       : (record.accessClass == 0 || record.accessClass == 1 || record.accessClass == 3) ? 1
                                                                                                         : 2;
  return true;
}

FileDetails buildEventFileInfo(const ThreatRecord& record) {
  FileDetails file;
  file.path = record.path;
  file.fileIdentity = record.scanResult.identifierText;
  file.size = static_cast<int64_t>(record.fileSize);
  file.createdTime = static_cast<int64_t>(record.createdTime);
  file.modifiedTime = static_cast<int64_t>(record.modifiedTime);
  file.accessedTime = static_cast<int64_t>(record.accessedTime);
  file.hashes = FileHashes{record.md5, record.sha1, record.sha256};
  // The version and signer texts are used only when the scanner marked its PE facts valid. Status
  // 0 adds no signature, so the event's list stays empty.
  if (record.scanResult.peFactsValid) {
    file.version = versionOf(record.scanResult.versionTexts);
    if (record.scanResult.signatureStatus != 0) {
      DigitalSignature signature;
      signature.status = 3;        // "Unknown": the scanner does not check the signature
      signature.statusDetail = 5;  // "Unknown"
      signature.chain.push_back(certificateOf(record.scanResult.signerTexts, record.scanResult.signatureStatus));
      file.signatures.push_back(signature);
    }
  }
  file.kind = record.scanResult.peFactsValid ? kFileKindPe : kFileKindNone;
  file.state = record.fileState;
  // The volume facts are only filled for a named file; without a path the partition stays new.
  if (!record.path.empty()) file.partition = partitionOf(record.volume);
  return file;
}

// Process details are looked up by pid while the event is built, which is after the detection was
// queued. With a pid of 0 or below the name and the executable stay empty.
ProcessInfo buildEventProcessInfo(const ThreatRecord& record) {
  ProcessInfo info;
  const int32_t pid = record.process.pid;
  info.processId = pid;
  info.commandLine = commandLineOf(pid);
  info.userName = userNameOfUid(record.process.uid);
  // The same GUIDs the process monitor gives these processes, so the cloud ties the detection
  // to the requester's and its parent's own events.
  getProcessGuid(record.process, &info.guid);
  getProcessGuid(record.parentProcess, &info.parentGuid);
  if (pid > 0) {
    const std::string executable = getProcessExePath(pid);
    FileDetails& file = info.executable;
    file.path = fromUtf8(executable);
    info.name = fromUtf8(baseName(executable));
    if (!executable.empty()) {
      // Read through the requester's own image, never its name, which a user can make lead to a
      // file only root may read. The facts are kept per file: the requester is mostly the same
      // program for every detection of a scan.
      ProcessRecord requester = record.process;
      // The record's own copy is used when its image is known, otherwise the process is read
      // afresh by its pid.
      if (requester.pid != pid || !requester.image.known) {
        requester = ProcessRecord();
        readProcessRecord(pid, requester, false);
      }
      // Set to the path just looked up, so the facts are asked for under the same path the event
      // names.
      requester.exePath = executable;
      fillProgramFacts(requester, file, true);
    }
  }
  const int32_t parent = record.parentProcess.pid;
  info.parentProcessId = parent;
  info.parentCommandLine = commandLineOf(parent);
  if (parent > 0) info.parentName = fromUtf8(baseName(getProcessExePath(parent)));
  return info;
}

// A remote address means a client of the file share wrote the file: it is the connection's
// source, and the share's port 445 on this machine its destination.
NetworkConnection buildEventNetworkInfo(const ThreatRecord& record) {
  NetworkConnection network;
  network.ipProtocol = 6;  // "Other"
  network.direction = 3;   // no name
  if (!record.remoteAddress.empty()) {
    network.source.address = toUtf8(record.remoteAddress);
    network.destination.port = 445;
    network.direction = kTrafficIncoming;
    network.ipProtocol = network.source.address.find(':') == std::string::npos ? 2 : 3;  // TCP4 or TCP6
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

// Destroying a std::thread that is still joinable ends the process, so the thread is stopped and
// joined first. The queue and the running flag are held from outside and must outlive the
// reporter.
ThreatReporter::~ThreatReporter() { stop(); }

void ThreatReporter::start() {
  // A second call while the thread has not been joined does nothing; assigning over a joinable
  // std::thread would end the process.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
  setThreadName(thread_.native_handle(), "ThreatReporter");
}

void ThreatReporter::stop() {
  // Set before the wake, so that the woken thread finds the request and does not go back to its
  // idle wait.
  stopRequested_ = true;
  queue_.wake();
  join();
}

void ThreatReporter::join() {
  // Does not ask the thread to end; alone it waits until the running flag is cleared and run()
  // returns. A repeated call has nothing to join and returns.
  if (thread_.joinable()) thread_.join();
}

void ThreatReporter::run() {
  if (!running_.load()) return;
  std::vector<ThreatRecord> batch;
  for (;;) {
    // Once a stop is requested the wait is zero, so the remaining records are taken without idling
    // in between.
    if (queue_.popSome(batch, kMostRecordsPerBatch, stopRequested_ ? std::chrono::milliseconds(0) : idleWait_)) {
      handleBatch(batch);
      continue;
    }
    // Reached only after an empty take. A cleared running flag does not wake the queue by itself,
    // so it is noticed when the idle wait runs out.
    if (!running_.load() || stopRequested_) {
      // Records queued before the flag was cleared are still handled.
      while (queue_.popSome(batch, kMostRecordsPerBatch, std::chrono::milliseconds(0))) handleBatch(batch);
      return;
    }
  }
}

void ThreatReporter::handleBatch(const std::vector<ThreatRecord>& records) {
  // Both objects last for the whole batch and end in reverse order: the deferred rewrite first,
  // then the report batch. The rewrite is deferred only for two or more records, as a single one
  // has nothing to share it with.
  ReportDatabase::Batch oneTransaction(reports_);
  std::optional<SettingsDatabase::DeferredRewrite> oneRewrite;
  if (settings_ && records.size() > 1) oneRewrite.emplace(*settings_);
  for (const ThreatRecord& record : records) handle(record);
}

void ThreatReporter::handle(const ThreatRecord& record) {
  // The row is written for any object type and needs both databases; the event below does not
  // depend on it.
  if (reports_ && settings_) reports_->reportMalwareFound(*settings_, threatReportOf(record));
  // Only file objects become events; a record left at the default object type 15 ends here with
  // just its row.
  if (record.objectType != kThreatObjectFile) return;
  const EventHeader header = buildEventHeader(record, currentTime(kTimeMilliseconds));
  DetectionInfo context = initialScanContext();
  FileDetails file = buildEventFileInfo(record);
  if (!buildDetectionEntries(record, header, context, file, quarantinePathOf(settings_, record.path))) return;
  const ProcessInfo process = buildEventProcessInfo(record);
  const NetworkConnection network = buildEventNetworkInfo(record);
  if (sink_) sink_(header, process, file, context, network);
}

void threatReporterMain() {
  // The reporter starts before the cloud client is built, so the client is looked up per event.
  FileEventSink toCloudClient = [](const EventHeader& header, const ProcessInfo& process, const FileDetails& file,
                                   const DetectionInfo& context, const NetworkConnection& network) {
    // With no client yet the event is dropped, not kept for later; the report row has been handled
    // before this point.
    if (EventPublisher* client = processEventPublisher())
      client->publishFileEvent(header, process, file, context, network);
  };
  ThreatReporter reporter(threatQueue(), serviceRunning, ReportDatabase::instance(), SettingsDatabase::instance(),
                          toCloudClient);
  // Runs on the calling thread instead of through start(), so the reporter's destructor finds no
  // thread to join.
  reporter.run();
}

void startThreatReporterThread() {
  std::thread worker(threatReporterMain);
  // Named before detach(), after which the std::thread object no longer refers to the thread.
  // Nobody joins it: it ends by itself once serviceRunning is cleared and the queue is empty.
  setThreadName(worker.native_handle(), "ThreatReporter");
  worker.detach();
}
