// The two traffic-limited file senders: one offers the cloud file store's unsent records to the
// vendor's cloud service, the other to the EDR server, a listing of at most 256 at a time on
// "/api/file/sync", and upload the files the server asks for within a budget per 24-hour window.
// Both keep their state in one JSON document under `EDR.SendFile.Settings`, the vendor sender in
// its member "Cloud", the EDR sender in "EDR".
#pragma once

#include "cloud/CloudFileRecord.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr const char* kFileSendSettingsKey = "EDR.SendFile.Settings";
constexpr int32_t kFileSendListLimit = 256;
constexpr int64_t kFileSendWindowSeconds = 86400;
constexpr int64_t kFileSendDefaultVolume = 1073741824;
constexpr int64_t kFileSendMinimumInterval = 30;
constexpr int64_t kFileSendMinimumVolume = 102400;
// Pauses after a pass: more records may be waiting, or the sender's own rhythm.
constexpr int32_t kFileSendFullPause = 5;
constexpr int32_t kFileSendVendorPause = 60;
constexpr int32_t kFileSendEdrPause = 600;
// "sendTheFiles".
constexpr int64_t kFileSendOpen = 1;
constexpr int64_t kFileSendBudgetUsed = 2;

// One sender's state; times in seconds since the epoch, sizes in bytes.
struct FileSendState {
  int64_t timestamp = 0;      // when the sending configuration was last set
  int64_t sendInterval = 0;   // seconds between two passes
  int64_t trafficVolume = 0;  // budget per window
  int64_t sentFilesSize = 0;  // traffic counted in the current window
  int64_t sendTheFiles = 0;   // 1 files may be sent, 2 the budget is used up
  int64_t lastSendTime = 0;   // last pass whose listing reached the server
  int64_t lastTryTime = 0;    // last pass begun
  int64_t lastResetTime = 0;  // start of the current window

  // A member that is absent or no integer reads as 0.
  static FileSendState fromJson(const nlohmann::json& object);
  nlohmann::json toJson() const;
  bool isValid() const;
  void reset(int64_t now);
  // Once the window's traffic reaches the budget: "sendTheFiles" 2 and its trace line.
  void checkBudget();
  // {"timestamp", "sendInterval", "trafficVolume", "sendTheFiles"} of the items posted.
  nlohmann::json configs() const;
};

// Thread bodies, started and stopped by setCloudThreadsRunning through their run flags.
void vendorFileSendLoop();
void edrFileSendLoop();

// What a sender thread keeps between its turns.
struct FileSender {
  bool edr = false;
  bool enabled = false;
  // The state was reset at the start: the first pass is made without waiting for its interval.
  bool dueAtOnce = false;
  int32_t pause = kFileSendFullPause;
  FileSendState state;
};
// Reads the enabling setting (`CL.Active`, default 1, for the vendor sender; `EDR.SendFile.Action`
// exactly 1 for the EDR sender) and the sender's stored state; an invalid or missing state is
// reset and saved at once.
FileSender startFileSender(bool edr);
// One turn: a pass when the sender is enabled (and, for the EDR sender, the EDR service is on)
// and its interval has run out. The seconds to pause before the next turn.
int32_t fileSenderTurn(FileSender& sender);

// One pass for the target (true: the EDR server). True when the server answered "ok" to a
// listing of 256 records, so that more may be waiting.
bool runFileSendRound(FileSendState& state, bool edr);
// Uploads what "sendThese" asks for and sets each handled element's "status". True when at least
// one file counted as sent.
bool sendRequestedFiles(FileSendState& state, nlohmann::json& sendThese, std::vector<CloudFileRecord>& records,
                        const std::map<std::string, size_t>& index, bool edr);
// Posts the processed-files item; its reply is not looked at.
void reportProcessedFiles(const FileSendState& state, const nlohmann::json& processed, int32_t rflag, bool edr);

// Results of uploadFileRecord.
constexpr int32_t kFileUploadOpenFailed = 2;
constexpr int32_t kFileUploadSent = 3;
constexpr int32_t kFileUploadNotSent = 4;
// Uploads the record's quarantined copy (3) or, without a quarantine path, the file itself (4); 2
// when the file cannot be opened, 4 for anything else. An open descriptor in the record is used
// as it is and left open; one opened here is closed again.
int32_t uploadFileRecord(CloudFileRecord& record, const nlohmann::json& extraFields, bool edr);

// What the walk of the file hash cache carries to each path.
struct CachedUploadContext {
  FileSendState* state = nullptr;
  int64_t wantedSize = 0;
  bool edr = false;
  const nlohmann::json* extraFields = nullptr;  // the pass's upload fields
};
// One path of the hash cache with the wanted hash: 0 sent, 1 its size could not be read, 2 it
// cannot be opened, 3 another size, 4 no context, 5 uploaded but not counted as sent, 6 not found.
// The walk goes on after 1, 2 and 3.
int uploadCachedPath(const std::string& sha256, const std::wstring& path, void* context);

// Replaces the sender's member of `EDR.SendFile.Settings` by the state. Every read-modify-write
// of that setting holds one lock, so one sender never writes back a stale copy of the other's.
void saveFileSendState(const FileSendState& state, bool edr);
// The sender's stored member as it is; null when there is none.
nlohmann::json storedFileSendState(bool edr);
