/*
 * Runs two periodic senders that offer file records to a server and upload what it asks for,
 * within a traffic budget. Each thread loads its state once through startFileSender, then lets
 * fileSenderTurn decide when a pass is due. A pass posts a listing, applies the commands of the
 * reply to the state, uploads, reports the outcome, marks the records and saves the state. The
 * state lives in the thread between passes; the stored document is shared by both senders, so it
 * is read and rewritten under one lock.
 */
#include "cloud_manager/FileSending.h"

#include "cloud/CloudClient.h"
#include "cloud_manager/CloudBatch.h"
#include "cloud_manager/CloudThreads.h"
#include "cloud_manager/CommandLoops.h"
#include "foundation/JsonMembers.h"
#include "foundation/Log.h"
#include "service/ServiceCallbacks.h"
#include "settings/SettingsDatabase.h"

#include <functional>
#include <mutex>

namespace {

// Both senders rewrite the one setting, each its own member.
std::mutex settingsDocumentLock;
// Called by saveFileSendState between its read and its write, with settingsDocumentLock held: a
// hook that saves or reads a sender's state on the same thread would deadlock.
std::function<void(bool)> saveHook;

const char* memberOf(bool edr) { return edr ? "EDR" : "Cloud"; }

// The stored document; an empty object when the setting is unset or holds no object.
nlohmann::json readSettingsDocument() {
  // With exceptions turned off, text that is no JSON gives a discarded value, which is no object
  // and so ends as the empty document.
  nlohmann::json document =
      nlohmann::json::parse(SettingsDatabase::instance()->getString(kFileSendSettingsKey, ""), nullptr, false);
  return document.is_object() ? document : nlohmann::json::object();
}

// The caller holds settingsDocumentLock from the read to this write. The replace handler keeps
// invalid UTF-8 in the document from making dump throw.
void writeSettingsDocument(const nlohmann::json& document) {
  SettingsDatabase::instance()->setString(
      kFileSendSettingsKey, document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true);
}

// Pauses in steps of a second so that a cleared run flag ends the thread soon.
void pauseWhileRunning(CloudThread thread, int32_t seconds) {
  for (int32_t i = 0; i < seconds && cloudThreadShouldRun(thread); ++i) cloudSleep(1);
}

// The enabling setting and the stored state are read once, before the loop. A later change to
// either is not seen until the thread starts again, and the next save overwrites the stored
// member.
void runSender(CloudThread thread, bool edr) {
  FileSender sender = startFileSender(edr);
  while (cloudThreadShouldRun(thread)) pauseWhileRunning(thread, fileSenderTurn(sender));
}

// Whether `now` is at most `span` seconds after `since`. The times and spans come from the servers
// and the stored state, so the sum is taken wide enough never to overflow.
bool notYetPast(int64_t since, int64_t span, int64_t now) { return static_cast<__int128>(since) + span >= now; }

}  // namespace

FileSendState FileSendState::fromJson(const nlohmann::json& object) {
  FileSendState state;
  state.timestamp = int64Member(object, "timestamp");
  state.sendInterval = int64Member(object, "sendInterval");
  state.trafficVolume = int64Member(object, "trafficVolume");
  state.sentFilesSize = int64Member(object, "sentFilesSize");
  state.sendTheFiles = int64Member(object, "sendTheFiles");
  state.lastSendTime = int64Member(object, "lastSendTime");
  state.lastTryTime = int64Member(object, "lastTryTime");
  state.lastResetTime = int64Member(object, "lastResetTime");
  return state;
}

nlohmann::json FileSendState::toJson() const {
  return {
      {"timestamp", timestamp},         {"sendInterval", sendInterval},   {"trafficVolume", trafficVolume},
      {"sentFilesSize", sentFilesSize}, {"sendTheFiles", sendTheFiles},   {"lastSendTime", lastSendTime},
      {"lastTryTime", lastTryTime},     {"lastResetTime", lastResetTime},
  };
}

// A stored state with an interval of 29 seconds, or with any of the three pass times at 0, is
// refused, so an empty object always leads to a reset. sentFilesSize and sendTheFiles are not
// judged.
bool FileSendState::isValid() const {
  return timestamp != 0 && sendInterval >= kFileSendMinimumInterval && trafficVolume >= kFileSendMinimumVolume &&
         lastSendTime != 0 && lastTryTime != 0 && lastResetTime != 0;
}

void FileSendState::reset(int64_t now) {
  timestamp = now;
  sendInterval = kFileSendWindowSeconds;
  trafficVolume = kFileSendDefaultVolume;
  sentFilesSize = 0;
  sendTheFiles = kFileSendOpen;
  lastSendTime = now;
  lastTryTime = now;
  lastResetTime = now;
}

nlohmann::json FileSendState::configs() const {
  return {{"timestamp", timestamp},
          {"sendInterval", sendInterval},
          {"trafficVolume", trafficVolume},
          {"sendTheFiles", sendTheFiles}};
}

// Reaching the budget is enough: with a volume of 102400, a count of 102399 stays open and 102400
// closes. This only ever closes; reopening is left to reset, a new window or the server's
// "resetVolume".
void FileSendState::checkBudget() {
  if (sentFilesSize >= trafficVolume) {
    sendTheFiles = kFileSendBudgetUsed;
    debugTrace("[STCF] maximum threshold limit");
  }
}

void saveFileSendState(const FileSendState& state, bool edr) {
  std::lock_guard<std::mutex> guard(settingsDocumentLock);
  nlohmann::json document = readSettingsDocument();
  if (saveHook) saveHook(edr);
  document[memberOf(edr)] = state.toJson();
  writeSettingsDocument(document);
}

// The tests reach this through their own declaration (tests/cloud_manager/support/CloudManagerTestHooks.h).
void setFileSendSaveHookForTesting(std::function<void(bool edr)> hook) { saveHook = std::move(hook); }

nlohmann::json storedFileSendState(bool edr) {
  std::lock_guard<std::mutex> guard(settingsDocumentLock);
  const nlohmann::json document = readSettingsDocument();
  const auto found = document.find(memberOf(edr));
  return found != document.end() ? *found : nlohmann::json();
}

FileSender startFileSender(bool edr) {
  SettingsDatabase* settings = SettingsDatabase::instance();
  FileSender sender;
  sender.edr = edr;
  // The EDR sender has no default: it stays off until the console turns it on.
  sender.enabled = edr ? settings->getInt("EDR.SendFile.Action", 0) == 1 : settings->getInt("CL.Active", 1) != 0;
  // Held across the load and the reset, so the new state is written directly here:
  // saveFileSendState would take the same lock again and deadlock.
  std::lock_guard<std::mutex> guard(settingsDocumentLock);
  nlohmann::json document = readSettingsDocument();
  const auto found = document.find(memberOf(edr));
  sender.state = FileSendState::fromJson(found != document.end() ? *found : nlohmann::json());
  if (!sender.state.isValid()) {
    sender.state.reset(cloudNow());
    document[memberOf(edr)] = sender.state.toJson();
    writeSettingsDocument(document);
    // reset sets both pass times to now and the interval to a day, so without this flag the first
    // pass would come a day late.
    sender.dueAtOnce = true;
  }
  return sender;
}

int32_t fileSenderTurn(FileSender& sender) {
  // The EDR service is asked about at each turn, so switching it on takes effect without a
  // restart. Before the first pass the pause is 5 seconds.
  if (!sender.enabled || (sender.edr && !isTelvoEnabled())) return sender.pause;
  const FileSendState& state = sender.state;
  const int64_t now = cloudNow();
  // Waits only while both times are within the interval. With an interval of 30 and both times at
  // 1000, 1030 still waits and 1031 is due. After a failed post lastSendTime stays old, so once
  // its interval has run out each turn tries again.
  if (!sender.dueAtOnce && notYetPast(state.lastSendTime, state.sendInterval, now) &&
      notYetPast(state.lastTryTime, state.sendInterval, now))
    return sender.pause;
  sender.dueAtOnce = false;
  const bool full = runFileSendRound(sender.state, sender.edr);
  // Sets only how soon the next turn looks; the interval test above still decides whether that
  // turn makes a pass.
  sender.pause = full ? kFileSendFullPause : sender.edr ? kFileSendEdrPause : kFileSendVendorPause;
  return sender.pause;
}

void vendorFileSendLoop() { runSender(kVendorFileSender, false); }

void edrFileSendLoop() { runSender(kEdrFileSender, true); }

void reportProcessedFiles(const FileSendState& state, const nlohmann::json& processed, int32_t rflag, bool edr) {
  nlohmann::json item = {
      {"processedFiles", processed.is_array() ? processed : nlohmann::json::array()},
      {"configs", state.configs()},
      {"rflag", rflag},
  };
  // Tells the server when the window ends: a window begun at 1000000 gives 1086400.
  if (state.sendTheFiles == kFileSendBudgetUsed) item["nextTime"] = state.lastResetTime + kFileSendWindowSeconds;
  const nlohmann::json items = nlohmann::json::array({std::move(item)});
  std::string reply;
  sendCloudBatch(&items, &reply, kBatchFileLists, edr);
}

bool runFileSendRound(FileSendState& state, bool edr) {
  const int64_t now = cloudNow();
  state.lastTryTime = now;
  bool listing = true;
  if (state.sendTheFiles == kFileSendBudgetUsed) {
    // Until the window is over no records are read, but the pass still posts an empty listing, so
    // the server can answer with commands such as "resetVolume".
    listing = !notYetPast(state.lastResetTime, kFileSendWindowSeconds, now);
    if (listing) {
      state.sentFilesSize = 0;
      state.sendTheFiles = kFileSendOpen;
      state.lastResetTime = now;
    }
  }

  std::vector<CloudFileRecord> records;
  CloudClient* client = processCloudClient();
  const int destination = edr ? 2 : 1;
  if (listing && client != nullptr) client->readFileBatch(kFileSendListLimit, records, destination);
  if (records.size() > static_cast<size_t>(kFileSendListLimit)) records.resize(kFileSendListLimit);
  nlohmann::json files = nlohmann::json::array();
  std::map<std::string, size_t> index;
  int64_t counted = 0;
  for (size_t position = 0; position < records.size(); ++position) {
    const CloudFileRecord& record = records[position];
    files.push_back({{"hash", record.SHA256}, {"size", record.Size}});
    // If two records share a hash, the later position wins, and the server's answers for that hash
    // reach only that record.
    index[record.SHA256] = position;
    counted += static_cast<int64_t>(record.FileID.size()) + 8;
  }
  // The listing itself uses up budget, and does so even when the post then fails: three records
  // with a FileID size of 32 count 3 * (32 + 8) = 120. Checked before the post so that "configs"
  // carries the outcome.
  state.sentFilesSize += counted;
  state.checkBudget();

  const nlohmann::json items =
      nlohmann::json::array({{{"files", std::move(files)}, {"configs", state.configs()}, {"rflag", 0}}});
  std::string reply;
  // Returns before markFileSent and leaves lastSendTime as it was; the try time and the counted
  // traffic are still saved.
  if (!sendCloudBatch(&items, &reply, kBatchFileLists, edr)) {
    saveFileSendState(state, edr);
    debugTrace("[STCF] error in server response. %s", reply.c_str());
    return false;
  }
  state.lastSendTime = cloudNow();
  nlohmann::json parsed;
  if (!replyAccepted(reply, parsed)) {
    saveFileSendState(state, edr);
    debugTrace("[STCF] not ok response");
    return false;
  }

  nlohmann::json sendThese = nlohmann::json::array();
  const auto commands = parsed.find("cmds");
  if (commands != parsed.end() && commands->is_array()) {
    for (const nlohmann::json& command : *commands) {
      if (!command.is_object()) continue;
      const auto configs = command.find("configs");
      // An interval or volume the command leaves out is read as 0, not kept from before, so
      // "configs" must carry both.
      if (configs != command.end() && configs->is_object()) {
        state.timestamp = cloudNow();
        state.sendInterval = int64Member(*configs, "sendInterval");
        state.trafficVolume = int64Member(*configs, "trafficVolume");
      }
      // The member's presence is enough; its value is not looked at.
      if (command.contains("resetVolume")) {
        state.sentFilesSize = 0;
        state.lastResetTime = cloudNow();
        state.sendTheFiles = kFileSendOpen;
      }
      // Listed files named here are marked as sent without an upload; hashes outside the listing
      // are ignored.
      const auto available = command.find("availableFiles");
      if (available != command.end() && available->is_array()) {
        for (const nlohmann::json& file : *available) {
          if (!file.is_object() || !file.contains("hash") || !file["hash"].is_string()) continue;
          const auto listed = index.find(file["hash"].get<std::string>());
          if (listed == index.end()) continue;
          CloudFileRecord& record = records[listed->second];
          (edr ? record.SentToEDR : record.SentToVL) = true;
        }
      }
      const auto wanted = command.find("sendThese");
      // A later command's list replaces an earlier one, and one that is no array clears it.
      // Uploads wait until all commands are applied, so a reset in a later command still opens the
      // budget for them.
      if (wanted != command.end()) sendThese = wanted->is_array() ? *wanted : nlohmann::json::array();
    }
  }

  if (state.sendTheFiles == kFileSendOpen && !sendThese.empty()) {
    sendRequestedFiles(state, sendThese, records, index, edr);
    // Must follow the uploads: they have set each handled "status" and may have used up the
    // budget, which adds "nextTime" to the report.
    reportProcessedFiles(state, sendThese, 3, edr);
  } else if (state.sendTheFiles == kFileSendBudgetUsed) {
    reportProcessedFiles(state, nlohmann::json::array(), 3, edr);
    debugTrace("[STCF] maximum threshold limi");
  }

  // Takes the whole listing, so it must come after both the "availableFiles" marks and those set
  // by the uploads.
  if (client != nullptr && !records.empty()) client->markFileSent(records, destination);
  saveFileSendState(state, edr);
  return records.size() == static_cast<size_t>(kFileSendListLimit);
}
