#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/AgentState.h"
#include "cloud/AutorunItem.h"
#include "cloud/CloudFileRecord.h"
#include "cloud/EventDocument.h"
#include "cloud/EventHeader.h"
#include "cloud/EventPublisher.h"
#include "cloud/EventRecords.h"
#include "cloud/FileDetails.h"
#include "cloud/MachineFacts.h"
#include "cloud/ProducerRecords.h"
#include "cloud/DetectionInfo.h"
#include "cloud/UserEventBudget.h"
#include "cloud/VLCloud.h"
#include "cloud/VLFileCloud.h"

// What the service body lends the cloud client from the layers above it. Every entry may be
// empty; an empty entry 9, 10 or 11 leaves what it would feed as it was.
struct CloudCallbacks {
  // 0: the monitors' facts of one process; kept for the event processing, not called here.
  std::function<bool(int64_t processId, ProcessInfo& process)> getProcessDetails;
  // 1: MD5, SHA-1 and SHA-256 of a file as lower-case hexadecimal texts.
  std::function<bool(const std::wstring& path, const void* unused1, const void* unused2, std::string* md5,
                     std::string* sha1, std::string* sha256)>
      fileHashes;
  // 2: whether cloud and EDR reporting is switched on; the send filter asks it.
  std::function<bool()> isTelvoEnabled;
  // 3: reserved.
  std::function<void()> reserved3;
  // 4 and 5: kept, never filled by the service body.
  std::function<void()> unused4;
  std::function<void()> unused5;
  // 6: signature status and detail of a file's signature, asked with the caller's number.
  std::function<void(int64_t number, int32_t& status, int32_t& detail)> certificateStatus;
  // 7: the effective user's name, empty when it cannot be found.
  std::function<std::wstring()> getCurrentUserName;
  // 8: fills the agent status part of the agent state; the service body must supply it.
  std::function<void(AgentStateRecord* record)> fillAgentStatus;
  // 9: operating system, memory, mounted file systems and network cards of the machine.
  std::function<void(MachineFacts& facts)> getMachineFacts;
  // 10: the installed packages as one JSON object each (rescan first when asked); false when
  // the list cannot be read.
  std::function<bool(nlohmann::json& packages, bool rescan)> getPackagesJson;
  // 11: the autorun entries as one JSON object each (rescan first when asked); false when the
  // list cannot be read.
  std::function<bool(nlohmann::json& autoruns, bool rescan)> getAutorunsJson;
  // 12: whether the vendor's cloud service is switched on (its loop sends); empty counts as on.
  // With it off, the data purge drops what the EDR server has taken.
  std::function<bool()> isVendorCloudEnabled;
};

// How much the two queues may hold. Both are fed by scans and connection churn on the
// producers' threads and drained by idle-class threads, so on a busy host they would grow
// without limit: a full queue refuses the new entry and counts it instead.
struct CloudQueueLimits {
  size_t maxEvents = 50000;
  size_t maxEventBytes = 32u << 20;
  size_t maxFileRecords = 10000;
  size_t maxFileRecordBytes = 8u << 20;
  // Keys of files already stored as inventory rows; the set is emptied when it is full.
  size_t maxSeenFiles = 100000;
};

struct CloudClientOptions {
  CloudQueueLimits limits;
  // What each user's events may add to the stores (see UserEventBudget).
  UserEventBudget::Limits userEvents;
  // Tests look at the queues as the publishers left them.
  bool startThreads = true;
  // Least time between two "Cloud queue len" trace lines.
  int64_t queueReportIntervalMs = 60000;
  // Seconds since the epoch for the periodic work, the purge times and both stores; empty
  // means the wall clock. Tests move it by hand.
  std::function<int64_t()> clock;
  // Pause between two passes of the periodic thread.
  std::chrono::milliseconds periodicPause{1000};
};

// The process-wide reporter of EDR events and inventory records: publishers queue events and
// file records, idle-class threads move them into the two local cloud stores, and the cloud
// manager reads and marks the stored rows through the store-access operations below.
class CloudClient : public EventPublisher {
 public:
  using KeyPair = VLCloud::KeyPair;

  CloudClient(const std::wstring& cloudStorePath, bool hasQmcSync, const std::wstring& dataDirectory,
              const CloudCallbacks& callbacks, const CloudClientOptions& options = CloudClientOptions());
  ~CloudClient() override;
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // ---- Publishers: none waits for the store except the two inventory ones, none fails. ----
  void queueEvent(const EventDocument& event) override;
  int64_t publishAutorun(const EventDocument& event, bool inventory) override;
  int64_t publishSoftware(const EventDocument& event, bool inventory) override;
  void publishKernelModuleEvent(const EventHeader& header, const ProcessInfo& process,
                                const ModuleList& modules) override;
  void publishProcessEvent(const EventHeader& header, const ProcessInfo& source, const ProcessInfo& target) override;
  void publishFileEvent(const EventHeader& header, const ProcessInfo& process, const FileDetails& file,
                        const DetectionInfo& detection, const NetworkConnection& connection) override;
  void publishConnectionEvent(const EventHeader& header, const ProcessInfo& process,
                              const NetworkConnection& connection, const DetectionInfo& detection) override;
  void publishLogEntry(const EventHeader& header, const LogEntry& entry);

  // ---- Producers of the remaining sensors: each queues one event, none waits or fails. ----
  void publishLogonEvent(const EventHeader& header, const ProcessInfo& process, const NetworkConnection& connection,
                         const UserInfo& user);
  // Queues the file only while its path and hashes are not among the reported file keys.
  void publishFileEventOnce(const EventHeader& header, const FileDetails& file);
  void publishRegistryEvent(const EventHeader& header, const ProcessInfo& process, const RegistryValue& value,
                            const DetectionInfo& detection);
  void publishWmiEvent(const EventHeader& header, const ProcessInfo& process, const WmiObjectInfo& object,
                       const DetectionInfo& detection);
  void publishProcessPairEvent(const EventHeader& header, const ProcessInfo& acting, const ProcessInfo& target,
                               const DetectionInfo& detection);
  void publishProcessPairEventByPid(const EventHeader& header, const ProcessInfo& acting, const ProcessInfo& target,
                                    const DetectionInfo& detection);
  void publishPacketEvent(const EventHeader& header, const ProcessInfo& process, const NetworkPacket& packet,
                          const DetectionInfo& detection);
  // A rootkit file (kind 3) with a path is also queued as a file record; the caller's record
  // keeps record kind 2.
  void publishRootkitEvent(const EventHeader& header, FileDetails& file, const RegistryValue& value,
                           const DetectionInfo& detection, const BootSectorInfo& bootSector);
  void publishProcessFileEvent(const EventHeader& header, const ProcessInfo& process, const FileDetails& file,
                               const DetectionInfo& detection);
  void publishEmailEvent(const EventHeader& header, const EmailInfo& email, const ProcessInfo& process,
                         const DetectionInfo& detection);
  // The web addresses found in the buffer are appended to the record's URL list.
  void QueueAMSILogsToCloud(const EventHeader& header, const ProcessInfo& process, AmsiRecord& record,
                            const DetectionInfo& detection);

  // ---- Agent state and periodic work. ----
  // Tells each user's events held back since the user's last summary, where one is due: one
  // summary event (a product log event of the EDR engine, by the user) and one line each. The
  // periodic thread asks at every pass.
  void tellHeldBackEvents();
  // The status part from the service body, the client id, and a new JSON of the state.
  void refreshAgentState();
  // Machine facts into the agent state, stored as "SystemInfo".
  void collectSystemInfo();
  // The package list as "softwares"; nothing when it cannot be read.
  void storeSoftwareList();
  // The autorun list as "autoruns".
  void storeAutorunList();

  // ---- Queued event processing (run by the event-queue thread). ----
  // Stores the event's rows and the inventory rows of the files it names; the event is
  // changed in place. The answer of the last insert: 1 stored, 0 refused or none made.
  int64_t processQueuedEvent(nlohmann::json& event);
  // Processes queued event texts in order, in one transaction of the data store.
  void storeQueuedEvents(const std::vector<std::string>& texts);
  // One queued text; one that does not parse back is dropped.
  void storeQueuedEvent(const std::string& text);
  static constexpr size_t kEventsPerTransaction = 256;
  // 1 when the file is already known, 0 for an empty path or a missing file, else whether
  // its inventory row was stored.
  int64_t recordSeenFile(const std::wstring& path, const std::wstring& quarantinePath, const nlohmann::json& file);
  // {"MalwareHash": SHA-512 of the event's object facts and rule names, then the tag} or a
  // new {"GUID"} key.
  nlohmann::json buildEventKey(const nlohmann::json& event, const nlohmann::json& rules,
                               const std::string& destinationTag = std::string());
  FileDetails fileDetailsFor(const std::wstring& path);
  size_t seenFileCount();

  // ---- Send filter. ----
  // 1 when the event's send category holds 1 in the SendSetting object: the row is then
  // stored as already delivered to the EDR server. 0 otherwise.
  int32_t isCategoryEnabled(const std::string& type, const std::string& engine, const std::string& trigger,
                            bool detected, const std::string& detectionType);
  void setSendSetting(const nlohmann::json& sendSetting);

  // ---- Store access for the cloud manager. ----
  int readEdrBatch(int32_t limit, std::vector<nlohmann::json>& items, nlohmann::json& agentState,
                   std::vector<KeyPair>& keys, int64_t& savedPosition, int64_t& lastId);
  int readVendorBatch(int32_t limit, std::vector<nlohmann::json>& items, nlohmann::json& agentState,
                      std::vector<KeyPair>& keys, int64_t& savedPosition, int64_t& lastId);
  int readEdrKeepAlive(std::vector<nlohmann::json>& items, nlohmann::json& agentState);
  bool markSentToEdr(const std::string& type, const std::string& keyText);
  bool markSentToVendor(const std::string& type, const std::string& keyText);
  bool saveEdrLastIndex(int64_t savedPosition, int64_t lastId);
  bool saveVendorLastIndex(int64_t savedPosition, int64_t lastId);
  bool readFileBatch(int32_t limit, std::vector<CloudFileRecord>& rows, int destination);
  bool readFileRows(int32_t limit, const CloudFileRecord& key, std::vector<CloudFileRecord>& rows, int destination,
                    int kind);
  bool markFileSent(const std::vector<CloudFileRecord>& rows, int destination);
  void markUploadsSent(const std::vector<std::string>& sha256s);
  std::vector<std::pair<std::string, int64_t>> listPendingUploads(int limit);
  std::vector<std::pair<std::wstring, std::wstring>> uploadLocations(const std::string& sha256);
  bool addUpload(const std::wstring& path, const nlohmann::json& file, const std::wstring& quarantinePath);
  void removeUpload(const VLCloud::Sha256Bytes& sha256, const std::wstring& path, const std::wstring& quarantinePath);
  void removeUploadByText(const std::string& sha256, const std::wstring& path, const std::wstring& quarantinePath);
  std::string getClientId() const { return clientId; }
  void setHasQmcSync(bool value) { hasQmcSync = value; }
  bool getHasQmcSync() const { return hasQmcSync; }
  // A copy of the last agent state, or an empty object when none is known yet.
  nlohmann::json getAgentStateJson();

  // Copies of the signature objects with "Status" and "Detail" named by certificateStatus.
  nlohmann::json describeSignatures(const nlohmann::json& signatures, int64_t number);

  // ---- Queue figures (for the trace line, tests and benchmarks). ----
  size_t queuedEvents();
  size_t queuedFileRecords();
  uint64_t refusedEvents() const { return refusedEventCount; }
  uint64_t refusedFileRecords() const { return refusedFileRecordCount; }

  // The stores, for the event processing and the periodic work.
  VLCloud& dataStore() { return *cloudStore; }
  VLFileCloud& fileStoreRef() { return *fileStore; }
  const std::wstring& getDataDirectory() const { return dataDirectory; }

 private:
  // Lets the tests watch the queues and the periodic passes.
  friend class CloudClientTestPeer;

  struct QueuedFile {
    FileDetails file;
    size_t bytes = 0;
  };

  void eventQueueThread();
  void fileRecordThread();
  void periodicThread();
  // The EDR server is on and the vendor's cloud service off: rows it has taken are done.
  bool onlyEdrServerTakesRows() const;
  // Appends under eventLock unless the queue is full; the text is the event's stored form.
  void enqueueEventText(std::string text);
  void enqueueEvent(const EventDocument& event) { enqueueEventText(eventJsonText(event)); }
  void enqueueFileRecord(const FileDetails& file, int32_t kind);
  void fillAgentStateOutput(nlohmann::json& agentState);
  // Appends the event unless its key is reported already; the key joins the set when queued.
  void enqueueEventOnce(const EventDocument& event, const std::wstring& key);
  int64_t clockSeconds() const;
  int64_t insertInventory(const char* type, const EventDocument& event, bool inventory);
  void completeAndRecordFile(nlohmann::json& event, std::initializer_list<const char*> path);
  void rememberSeenFile(const std::wstring& key);
  // Whether an event of `user` (of the header's type, about `content`, worth `rows` rows) is
  // stored one by one (see UserEventBudget); tells the user's events held back before it when
  // their summary is due.
  bool admitUserEvent(const std::wstring& user, const EventHeader& header, const std::string& content, int64_t rows);
  void tellHeldBack(const UserEventBudget::Summary& summary);
  // Waits up to `timeout` or until stopping; true while the thread should go on.
  bool idleWait(std::chrono::milliseconds timeout, const std::atomic<bool>& flag);

  std::thread periodicThreadHandle;
  std::thread eventThreadHandle;
  std::thread fileRecordThreadHandle;
  std::atomic<bool> running{false};
  std::atomic<bool> fileRecordsRunning{false};
  std::unique_ptr<VLCloud> cloudStore;
  std::unique_ptr<VLFileCloud> fileStore;
  AgentState agentState;
  nlohmann::json agentStateJson = nlohmann::json::object();
  std::mutex agentStateLock;
  bool hasAgentState = false;
  std::deque<std::string> eventQueue;
  size_t eventQueueBytes = 0;
  std::deque<QueuedFile> fileRecordQueue;
  size_t fileRecordQueueBytes = 0;
  std::set<std::wstring> seenFiles;
  std::mutex eventLock;
  std::mutex fileRecordLock;
  std::mutex sendSettingLock;
  std::condition_variable eventReady;
  std::condition_variable fileRecordReady;
  std::mutex stopLock;
  std::condition_variable stopSignal;
  CloudCallbacks callbacks;
  std::string clientId;
  nlohmann::json purgeState = nlohmann::json::object();
  nlohmann::json filePurgeState = nlohmann::json::object();
  std::atomic<bool> hasQmcSync{false};
  std::wstring dataDirectory;
  nlohmann::json sendSetting;
  CloudQueueLimits limits;
  int64_t queueReportIntervalMs;
  std::atomic<uint64_t> refusedEventCount{0};
  std::atomic<uint64_t> refusedFileRecordCount{0};
  std::function<void(const std::string&)> queuedEventObserver;
  std::function<int64_t()> clock;
  std::chrono::milliseconds periodicPause;
  std::atomic<uint64_t> periodicPasses{0};
  UserEventBudget userEventBudget;
};

// The process-wide cloud client that publishers below the service body reach; null before the
// service body has built it and after it has destroyed it.
CloudClient* processCloudClient();
void setProcessCloudClient(CloudClient* client);
