#include "cloud/CloudClient.h"

#include <sched.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"

namespace {

std::atomic<CloudClient*> theProcessCloudClient{nullptr};

// The client's threads give way to every other thread of the host.
void enterIdleClass() {
  sched_param parameters{};
  parameters.sched_priority = 0;
  (void)sched_setscheduler(0, SCHED_IDLE, &parameters);
}

int64_t monotonicMilliseconds() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t nowSeconds() { return currentTime(kTimeSeconds); }

// A purge state read back: an empty object when the text is not one, so "lastPurge" counts as 0
// and the first periodic pass purges.
nlohmann::json loadPurgeState(const std::string& stored) { return VLCloud::parseJsonObject(stored); }

nlohmann::json freshPurgeState(int64_t now) { return nlohmann::json{{"lastPurge", now}}; }

std::string nameOrEmpty(const char* const* table, size_t count, int32_t value) {
  if (value < 0 || static_cast<size_t>(value) >= count) return {};
  return table[value];
}

constexpr const char* kStatusNames[] = {"Valid", "Invalid", "NotSign", "Unknown"};
constexpr const char* kDetailNames[] = {"InvalidSignature", "Expired", "InvalidChain", "Revoked",
                                        "InvalidHash",      "Unknown", "Empty"};

// Memory a queued file record holds beyond its fixed part, close enough to keep the bound.
size_t approximateBytes(const FileDetails& file) {
  size_t bytes = sizeof(FileDetails);
  auto wide = [](const std::wstring& text) { return text.size() * sizeof(wchar_t); };
  bytes += wide(file.path) + wide(file.linkTarget) + wide(file.quarantinePath);
  bytes += file.hashes.md5.size() + file.hashes.sha1.size() + file.hashes.sha256.size();
  bytes += file.fileIdentity.size();
  const FileVersionInfo& v = file.version;
  bytes += wide(v.productVersion) + wide(v.productName) + wide(v.companyName) + wide(v.fileVersion) +
           wide(v.originalFileName) + wide(v.fileDescription) + wide(v.internalName);
  const PartitionInfo& p = file.partition;
  bytes += wide(p.partitionId) + wide(p.partitionName) + wide(p.diskId) + wide(p.diskName);
  for (const DigitalSignature& signature : file.signatures) {
    bytes += sizeof(DigitalSignature);
    for (const CertificateInfo& c : signature.chain) {
      bytes += sizeof(CertificateInfo) + wide(c.signerName) + c.version.size() + c.issuerName.size() +
               c.issuerUniqueId.size() + c.subjectName.size() + c.subjectUniqueId.size() + c.serialNumber.size() +
               c.publicKey.size() + c.publicKeyType.size() + c.validFrom.size() + c.validTo.size() +
               c.thumbprint.size() + c.signatureHashAlgorithm.size();
    }
  }
  return bytes;
}

}  // namespace

CloudClient* processCloudClient() { return theProcessCloudClient.load(); }

EventPublisher* processEventPublisher() { return theProcessCloudClient.load(); }

void setProcessCloudClient(CloudClient* client) { theProcessCloudClient.store(client); }

CloudClient::CloudClient(const std::wstring& cloudStorePath, bool initialHasQmcSync, const std::wstring& directory,
                         const CloudCallbacks& given, const CloudClientOptions& options)
    : hasQmcSync(initialHasQmcSync),
      dataDirectory(directory),
      limits(options.limits),
      queueReportIntervalMs(options.queueReportIntervalMs),
      clock(options.clock),
      periodicPause(options.periodicPause),
      userEventBudget(options.userEvents) {
  cloudStore = std::make_unique<VLCloud>(cloudStorePath);
  fileStore = std::make_unique<VLFileCloud>(directory + fromUtf8(VLFileCloud::kFileName));
  if (clock) {
    cloudStore->setClock(clock);
    fileStore->setClock(clock);
  }

  callbacks.getProcessDetails = given.getProcessDetails;
  callbacks.fileHashes = given.fileHashes;
  callbacks.isTelvoEnabled = given.isTelvoEnabled;
  callbacks.reserved3 = given.reserved3;
  callbacks.unused4 = given.unused4;
  callbacks.unused5 = given.unused5;
  callbacks.certificateStatus = given.certificateStatus;
  callbacks.getCurrentUserName = given.getCurrentUserName;
  callbacks.fillAgentStatus = given.fillAgentStatus;
  callbacks.getMachineFacts = given.getMachineFacts;
  callbacks.getPackagesJson = given.getPackagesJson;
  callbacks.getAutorunsJson = given.getAutorunsJson;
  callbacks.isVendorCloudEnabled = given.isVendorCloudEnabled;

  // Until the first refresh, readers get the state the previous run stored.
  const std::string systemInfo = cloudStore->getConfig("SystemInfo", "");
  if (!systemInfo.empty()) {
    agentStateJson = VLCloud::parseJsonObject(systemInfo);
    hasAgentState = true;
  }

  clientId = cloudStore->getConfig("clientid", "");
  if (clientId.empty()) {
    clientId = newUuidString();
    cloudStore->setConfig("clientid", clientId);
  }

  const std::string purgeText = cloudStore->getConfig("purgeData", "");
  if (!purgeText.empty()) {
    purgeState = loadPurgeState(purgeText);
  } else {
    purgeState = freshPurgeState(clockSeconds());
    cloudStore->setConfig("purgeData", eventJsonText(purgeState));
  }
  const std::string filePurgeText = fileStore->getConfig("filePurgeData", "");
  if (!filePurgeText.empty()) {
    filePurgeState = loadPurgeState(filePurgeText);
  } else {
    filePurgeState = freshPurgeState(clockSeconds());
    fileStore->setConfig("filePurgeData", eventJsonText(filePurgeState));
  }

  if (!options.startThreads) return;
  running = true;
  fileRecordsRunning = true;
  periodicThreadHandle = std::thread([this] { periodicThread(); });
  eventThreadHandle = std::thread([this] { eventQueueThread(); });
  fileRecordThreadHandle = std::thread([this] { fileRecordThread(); });
}

CloudClient::~CloudClient() {
  {
    // Taken so that no thread misses the wake-up between its test and its wait.
    std::lock_guard<std::mutex> guard(stopLock);
    running = false;
    fileRecordsRunning = false;
  }
  stopSignal.notify_all();
  { std::lock_guard<std::mutex> guard(eventLock); }
  eventReady.notify_all();
  { std::lock_guard<std::mutex> guard(fileRecordLock); }
  fileRecordReady.notify_all();
  if (periodicThreadHandle.joinable()) periodicThreadHandle.join();
  if (eventThreadHandle.joinable()) eventThreadHandle.join();
  if (fileRecordThreadHandle.joinable()) fileRecordThreadHandle.join();
  // Entries still queued are dropped with the queues; the file store closes before the data
  // store.
  fileStore.reset();
  cloudStore.reset();
}

// ---- Threads. ----

bool CloudClient::idleWait(std::chrono::milliseconds timeout, const std::atomic<bool>& flag) {
  std::unique_lock<std::mutex> guard(stopLock);
  stopSignal.wait_for(guard, timeout, [&] { return !flag.load(); });
  return flag.load();
}

int64_t CloudClient::clockSeconds() const { return clock ? clock() : nowSeconds(); }

void CloudClient::eventQueueThread() {
  enterIdleClass();
  int64_t lastReport = monotonicMilliseconds();
  while (running) {
    {
      std::unique_lock<std::mutex> guard(eventLock);
      if (eventQueue.empty()) {
        // New events and the end both wake the wait; otherwise it looks again each second.
        eventReady.wait_for(guard, std::chrono::seconds(1), [&] { return !eventQueue.empty() || !running; });
        continue;
      }
    }
    // A run of events is stored in one transaction, one commit per row cannot keep up
    // with a busy host; the events are still taken one at a time.
    const bool inTransaction = cloudStore->executeOnce("BEGIN;");
    for (size_t taken = 0; taken < kEventsPerTransaction && running; ++taken) {
      std::string event;
      size_t queuedBefore = 0;
      {
        std::lock_guard<std::mutex> guard(eventLock);
        if (eventQueue.empty()) break;
        queuedBefore = eventQueue.size();
        event = std::move(eventQueue.front());
        eventQueue.pop_front();
        eventQueueBytes -= event.size();
      }
      const int64_t now = monotonicMilliseconds();
      if (now - lastReport > queueReportIntervalMs) {
        debugTrace("Cloud queue len: %d, refused events: %llu, refused file records: %llu\n",
                   static_cast<int>(queuedBefore), static_cast<unsigned long long>(refusedEventCount.load()),
                   static_cast<unsigned long long>(refusedFileRecordCount.load()));
        lastReport = now;
      }
      std::function<void(const std::string&)> observer;
      {
        std::lock_guard<std::mutex> guard(eventLock);
        observer = queuedEventObserver;
      }
      if (observer) observer(event);
      storeQueuedEvent(event);
    }
    if (inTransaction && !cloudStore->executeOnce("COMMIT;")) cloudStore->executeOnce("ROLLBACK;");
  }
}

void CloudClient::fileRecordThread() {
  enterIdleClass();
  while (fileRecordsRunning) {
    CloudFileRecord record;
    {
      std::unique_lock<std::mutex> guard(fileRecordLock);
      if (fileRecordQueue.empty()) {
        fileRecordReady.wait_for(guard, std::chrono::seconds(1),
                                 [&] { return !fileRecordQueue.empty() || !fileRecordsRunning; });
        continue;
      }
      QueuedFile queued = std::move(fileRecordQueue.front());
      fileRecordQueue.pop_front();
      fileRecordQueueBytes -= queued.bytes;
      const FileDetails& file = queued.file;
      record.id = 0;
      record.Type = file.recordKind;
      record.operation = file.mode;
      record.filePath = file.path;
      record.FileID = file.fileIdentity.empty() ? toUtf8(emptyFileText(file.path)) : file.fileIdentity;
      record.SHA256 = file.hashes.sha256;
      record.QuarantinePath = file.quarantinePath;
      record.Size = file.size;
    }
    // A record without hash or path cannot be matched by either destination.
    if (record.SHA256.empty() || record.filePath.empty()) continue;
    record.Date = nowSeconds();
    fileStore->addFile(record);
  }
}

// ---- Queues. ----

void CloudClient::enqueueEventText(std::string text) {
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> guard(eventLock);
    if (eventQueue.size() >= limits.maxEvents || eventQueueBytes + text.size() > limits.maxEventBytes) {
      ++refusedEventCount;
      return;
    }
    wasEmpty = eventQueue.empty();
    eventQueueBytes += text.size();
    eventQueue.push_back(std::move(text));
  }
  // The thread waits only on an empty queue; waking it for every entry would cost each
  // publisher a system call under load.
  if (wasEmpty) eventReady.notify_one();
}

void CloudClient::enqueueFileRecord(const FileDetails& file, int32_t kind) {
  const size_t bytes = approximateBytes(file);
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> guard(fileRecordLock);
    if (fileRecordQueue.size() >= limits.maxFileRecords || fileRecordQueueBytes + bytes > limits.maxFileRecordBytes) {
      ++refusedFileRecordCount;
      return;
    }
    wasEmpty = fileRecordQueue.empty();
    QueuedFile queued{file, bytes};
    queued.file.recordKind = kind;
    fileRecordQueueBytes += bytes;
    fileRecordQueue.push_back(std::move(queued));
  }
  if (wasEmpty) fileRecordReady.notify_one();
}

size_t CloudClient::queuedEvents() {
  std::lock_guard<std::mutex> guard(eventLock);
  return eventQueue.size();
}

size_t CloudClient::queuedFileRecords() {
  std::lock_guard<std::mutex> guard(fileRecordLock);
  return fileRecordQueue.size();
}

// ---- Store access. ----

void CloudClient::fillAgentStateOutput(nlohmann::json& agentState) {
  std::lock_guard<std::mutex> guard(agentStateLock);
  agentState = hasAgentState ? agentStateJson : nlohmann::json::object();
}

nlohmann::json CloudClient::getAgentStateJson() {
  nlohmann::json state;
  fillAgentStateOutput(state);
  return state;
}

int CloudClient::readEdrBatch(int32_t limit, std::vector<nlohmann::json>& items, nlohmann::json& agentState,
                              std::vector<KeyPair>& keys, int64_t& savedPosition, int64_t& lastId) {
  hasQmcSync = true;
  cloudStore->readBatchForQMC(limit, items, keys, savedPosition, lastId);
  fillAgentStateOutput(agentState);
  return cloudStore->version();
}

int CloudClient::readVendorBatch(int32_t limit, std::vector<nlohmann::json>& items, nlohmann::json& agentState,
                                 std::vector<KeyPair>& keys, int64_t& savedPosition, int64_t& lastId) {
  hasQmcSync = true;
  cloudStore->readBatchForVL(limit, items, keys, savedPosition, lastId);
  fillAgentStateOutput(agentState);
  return cloudStore->version();
}

int CloudClient::readEdrKeepAlive(std::vector<nlohmann::json>& items, nlohmann::json& agentState) {
  VLCloud::appendEmptyItem(items);
  fillAgentStateOutput(agentState);
  return cloudStore->version();
}

bool CloudClient::markSentToEdr(const std::string& type, const std::string& keyText) {
  return cloudStore->markSentToQMC(type, keyText);
}

bool CloudClient::markSentToVendor(const std::string& type, const std::string& keyText) {
  return cloudStore->markSentToVL(type, keyText);
}

bool CloudClient::saveEdrLastIndex(int64_t savedPosition, int64_t lastId) {
  return cloudStore->commitQMCIndex(savedPosition, lastId);
}

bool CloudClient::saveVendorLastIndex(int64_t savedPosition, int64_t lastId) {
  return cloudStore->commitVLIndex(savedPosition, lastId);
}

bool CloudClient::readFileBatch(int32_t limit, std::vector<CloudFileRecord>& rows, int destination) {
  return fileStore->readBatch(limit, rows, destination, UnhandledAfter);
}

bool CloudClient::readFileRows(int32_t limit, const CloudFileRecord& key, std::vector<CloudFileRecord>& rows,
                               int destination, int kind) {
  return fileStore->findFiles(limit, key, rows, destination, kind);
}

bool CloudClient::markFileSent(const std::vector<CloudFileRecord>& rows, int destination) {
  return fileStore->markSent(rows, destination);
}

void CloudClient::markUploadsSent(const std::vector<std::string>& sha256s) {
  cloudStore->markUploadsSentToQMC(sha256s);
}

std::vector<std::pair<std::string, int64_t>> CloudClient::listPendingUploads(int limit) {
  return cloudStore->pendingFileUploads(limit);
}

std::vector<std::pair<std::wstring, std::wstring>> CloudClient::uploadLocations(const std::string& sha256) {
  return cloudStore->fileUploadPaths(sha256);
}

bool CloudClient::addUpload(const std::wstring& path, const nlohmann::json& file, const std::wstring& quarantinePath) {
  VLCloud::Sha256Bytes sha256{};
  std::string hashText;
  uint64_t size = 0;
  if (file.is_object()) {
    const auto hash = file.find("Hash");
    if (hash != file.end() && hash->is_object()) {
      const auto text = hash->find("SHA256");
      if (text != hash->end() && text->is_string()) hashText = text->get<std::string>();
    }
    const auto sizeValue = file.find("Size");
    if (sizeValue != file.end() && sizeValue->is_number_unsigned())
      size = sizeValue->get<uint64_t>();
    else if (sizeValue != file.end() && sizeValue->is_number_integer())
      size = static_cast<uint64_t>(std::max<int64_t>(0, sizeValue->get<int64_t>()));
  }
  // At most 32 bytes, however long the text.
  hexToBytes(sha256.data(), hashText.c_str(), static_cast<int>(sha256.size()));
  cloudStore->addFileUpload(sha256, toLowerWide(path), toLowerWide(quarantinePath), size);
  return true;
}

void CloudClient::removeUpload(const VLCloud::Sha256Bytes& sha256, const std::wstring& path,
                               const std::wstring& quarantinePath) {
  cloudStore->removeFileUpload(sha256, path, quarantinePath);
}

void CloudClient::removeUploadByText(const std::string& sha256, const std::wstring& path,
                                     const std::wstring& quarantinePath) {
  VLCloud::Sha256Bytes bytes{};
  if (sha256.size() == 64) hexToBytes(bytes.data(), sha256.c_str(), static_cast<int>(bytes.size()));
  removeUpload(bytes, path, quarantinePath);
}

nlohmann::json CloudClient::describeSignatures(const nlohmann::json& signatures, int64_t number) {
  if (!callbacks.certificateStatus || !signatures.is_array()) return signatures;
  nlohmann::json described = nlohmann::json::array();
  for (const nlohmann::json& element : signatures) {
    nlohmann::json copy = element;
    int32_t status = -1;
    int32_t detail = -1;
    callbacks.certificateStatus(number, status, detail);
    if (copy.is_object()) {
      copy["Status"] = nameOrEmpty(kStatusNames, std::size(kStatusNames), status);
      copy["Detail"] = nameOrEmpty(kDetailNames, std::size(kDetailNames), detail);
    }
    described.push_back(std::move(copy));
  }
  return described;
}

// ---- Send filter. ----

int32_t CloudClient::isCategoryEnabled(const std::string& type, const std::string& engine, const std::string& trigger,
                                       bool detected, const std::string& detectionType) {
  {
    std::lock_guard<std::mutex> guard(sendSettingLock);
    if (!sendSetting.is_object() || sendSetting.empty()) return 0;
  }
  if (!callbacks.isTelvoEnabled || !callbacks.isTelvoEnabled()) return 0;

  const char* category = nullptr;
  if (type == "Network") {
    if (engine == "IPS")
      category = "IPS";
    else if (engine == "WebControl")
      category = "WebControl";
    else if (engine == "Firewall")
      category = "Firewall";
  } else if (type == "Process") {
    if (engine == "Grivlock")
      category = "Grivlock";
    else if (engine == "AppControl")
      category = "AppControl";
    else if (!detected)
      category = "Process";
    else if (detectionType == "CommandLine" || detectionType == "Thread" || detectionType == "MemoryScanner")
      category = "Memory";
    else
      category = "Process";
  } else if (type == "Module") {
    category = "Module";
  } else if (type == "File") {
    if (engine == "AntiRootkit")
      category = "AntiRootkit";
    else if (trigger == "Write")
      category = "WriteFile";
    else if (detected)
      category = "FileDetection";
  } else if (type == "Autorun") {
    category = "Autorun";
  } else if (type == "OSLog") {
    category = "WindowsEventLog";
  } else if (type == "QuorvexLog") {
    if (trigger == "ConfigChange" || engine == "Report") category = "SystemLog";
  } else if (type == "Registry") {
    category = engine == "AntiRootkit" ? "AntiRootkit" : "Registry";
  } else if (type == "WMI") {
    category = "Wmi";
  } else if (type == "Hardware") {
    category = "Hardware";
  } else if (type == "Software") {
    category = "Software";
  } else if (type == "BootSector") {
    category = "AntiRootkit";
  }
  if (category == nullptr) return 0;

  std::lock_guard<std::mutex> guard(sendSettingLock);
  if (!sendSetting.is_object()) return 0;
  const auto member = sendSetting.find(category);
  if (member == sendSetting.end() || !member->is_number_integer()) return 0;
  return member->get<int64_t>() == 1 ? 1 : 0;
}

void CloudClient::setSendSetting(const nlohmann::json& value) {
  nlohmann::json copy = value;
  std::lock_guard<std::mutex> guard(sendSettingLock);
  sendSetting = std::move(copy);
}
