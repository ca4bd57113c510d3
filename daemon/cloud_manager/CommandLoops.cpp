/*
 * Runs two polling loops that send stored rows in batches and act on the commands in the replies.
 * Each turn decides from the shared loop times whether a round is due; a round reads a batch,
 * posts it, records progress once the reply is accepted, runs its commands and repeats until there
 * is nothing more to send, a post fails or a "quit" arrives. Handlers sit in tables behind one
 * mutex and are copied out before they are called. The EDR round also posts the results its
 * commands produced.
 */
#include "cloud_manager/CommandLoops.h"

#include "cloud/CloudClient.h"
#include "cloud_manager/CloudBatch.h"
#include "cloud_manager/CloudThreads.h"
#include "cloud_manager/UploadQueue.h"
#include "foundation/JsonMembers.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "monitors/ProcessRecord.h"
#include "scanner/rules/YaraRuleSet.h"
#include "service/ManagementHooks.h"
#include "service/ServiceCallbacks.h"
#include "settings/EdrConfigDocument.h"
#include "settings/SettingsDatabase.h"

#include <map>
#include <mutex>

namespace {

constexpr int32_t kVendorSendPeriod = 60;
constexpr int32_t kVendorTryPeriod = 30;
constexpr int64_t kVendorPeriodUnitSeconds = 60;
constexpr int32_t kDefaultSendTimeSeconds = 30;
// The EDR pass polls for commands with an empty item once this long has passed without a post.
constexpr int64_t kEdrKeepAliveSeconds = 30;
// While the EDR service is off its status is written again this often.
constexpr int32_t kEdrDisabledStatusSeconds = 15;

std::mutex handlersLock;
std::map<std::string, CloudCommandHandler> vendorHandlers;
std::map<std::string, CloudCommandHandler> edrHandlers;
// The EDR server's send settings, unless a test puts its own handler in place.
std::function<void(const nlohmann::json&)> edrConfigsHandler = [](const nlohmann::json& configs) {
  applySendSettings(configs);
};
std::function<void()> pendingShutdownHandler;

using KeyPair = CloudClient::KeyPair;

}  // namespace

bool replyAccepted(const std::string& reply, nlohmann::json& parsed) {
  // Parsing without exceptions gives a discarded value for malformed text, which is no object and
  // so counts as a refusal. An "ok" of 1 or "true" is refused as well.
  parsed = nlohmann::json::parse(reply, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto ok = parsed.find("ok");
  return ok != parsed.end() && ok->is_boolean() && ok->get<bool>();
}

namespace {

// "send": every wanted file becomes an upload request carrying the command's id.
void queueWantedFiles(const nlohmann::json& command, bool forEdr) {
  const auto wanted = command.find("WantedFile");
  if (wanted == command.end() || !wanted->is_array()) return;
  const std::string id = stringMember(command, "id");
  std::vector<UploadRequest> requests;
  for (const nlohmann::json& file : *wanted) {
    if (!file.is_object()) continue;
    UploadRequest request = file;
    // Set after the copy, so these two replace any members of the same name that the server sent.
    request["forEDR"] = forEdr;
    request["TaskID"] = id;
    requests.push_back(std::move(request));
  }
  UploadQueue::instance().append(std::move(requests));
}

// Returns a copy, so the handler runs with handlersLock released and may itself set handlers; an
// unknown name gives an empty function, which runCommands skips.
CloudCommandHandler handlerFor(bool edr, const std::string& name) {
  std::lock_guard<std::mutex> guard(handlersLock);
  const auto& table = edr ? edrHandlers : vendorHandlers;
  const auto found = table.find(name);
  return found != table.end() ? found->second : CloudCommandHandler{};
}

}  // namespace

bool runCommands(const nlohmann::json& reply, bool edr) {
  if (!reply.is_object()) return false;
  const auto commands = reply.find("cmds");
  if (commands == reply.end() || !commands->is_array()) return false;
  for (const nlohmann::json& command : *commands) {
    if (!command.is_object()) continue;
    if (edr) {
      // Applied before the name is looked at, so "configs" takes effect even on a "quit" or on a
      // command without a handler. A null member counts as absent.
      const auto configs = command.find("configs");
      if (configs != command.end() && !configs->is_null()) {
        std::function<void(const nlohmann::json&)> apply;
        {
          std::lock_guard<std::mutex> guard(handlersLock);
          apply = edrConfigsHandler;
        }
        if (apply) apply(configs->is_array() ? *configs : nlohmann::json::array());
      }
    }
    const std::string name = stringMember(command, "cmd");
    if (name == "quit") return true;
    // Built-in names are dealt with before the table is consulted, so a handler registered as
    // "send" or "quit" is not reached.
    if (name == "send") {
      queueWantedFiles(command, edr);
      continue;
    }
    if (edr && name == "appControl") continue;
    // While the rules are being updated the scan is answered at once with status -1 and type 1
    // under the command's id, and the handler is not called.
    if (edr && name == "IOCScan" && iocRuleSet().isUpdating()) {
      nlohmann::json data = nlohmann::json::object();
      postTypedCommandResult(-1, 1, stringMember(command, "id"), data);
      continue;
    }
    if (const CloudCommandHandler handler = handlerFor(edr, name)) handler(command);
  }
  return false;
}

namespace {

// Reads the next batch; false when the store has no pending rows.
bool readBatch(CloudClient& client, bool edr, nlohmann::json& items, std::vector<KeyPair>& keys, int64_t& savedPosition,
               int64_t& lastId) {
  std::vector<nlohmann::json> rows;
  nlohmann::json agentState;
  // Zeroed here so that both have a defined value whatever the read does. The agent state read
  // below is dropped, as buildCloudEnvelope fetches its own.
  savedPosition = 0;
  lastId = 0;
  if (edr)
    client.readEdrBatch(kCloudBatchRows, rows, agentState, keys, savedPosition, lastId);
  else
    client.readVendorBatch(kCloudBatchRows, rows, agentState, keys, savedPosition, lastId);
  items = nlohmann::json::array();
  for (nlohmann::json& row : rows) items.push_back(std::move(row));
  return !items.empty();
}

}  // namespace

void setVendorCommandHandler(const std::string& name, CloudCommandHandler handler) {
  std::lock_guard<std::mutex> guard(handlersLock);
  vendorHandlers[name] = std::move(handler);
}

void setEdrCommandHandler(const std::string& name, CloudCommandHandler handler) {
  std::lock_guard<std::mutex> guard(handlersLock);
  edrHandlers[name] = std::move(handler);
}

void setEdrConfigsHandler(std::function<void(const nlohmann::json& configs)> handler) {
  std::lock_guard<std::mutex> guard(handlersLock);
  edrConfigsHandler = std::move(handler);
}

void setPendingShutdownHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(handlersLock);
  pendingShutdownHandler = std::move(handler);
}

YaraRuleSet& iocRuleSet() { return YaraRuleSet::instance(); }

// Exact comparison in which letter case counts: for /usr/bin/foo both the record's name and "foo"
// match, but "Foo" or the full path matches only if it is the record's name.
bool processMatchesName(const std::string& name, const ProcessRecord& process) {
  return name == process.name || name == baseName(process.exePath);
}

int32_t getSendPeriod(bool toEdrServer) {
  return toEdrServer ? SettingsDatabase::instance()->getInt("Telvo.SendPeriod", 0) : kVendorSendPeriod;
}

int32_t getSendTryPeriod(bool toEdrServer) {
  return toEdrServer ? SettingsDatabase::instance()->getInt("Telvo.SendTryPeriod", 0) : kVendorTryPeriod;
}

// Gives a value from 1 to INT32_MAX. Zero, a negative, a fraction or a number too large falls back
// to 30, so 3000000000 reads as 30 instead of being cut to 32 bits.
int32_t getSendTime() {
  const nlohmann::json document = syncEdrConfigs(false, nlohmann::json());
  if (document.is_object()) {
    const auto found = document.find("sendTime");
    // A negative time would make every turn a pass.
    if (found != document.end() && found->is_number_integer() && found->get<int64_t>() > 0 &&
        found->get<int64_t>() <= INT32_MAX)
      return found->get<int32_t>();
  }
  return kDefaultSendTimeSeconds;
}

bool sendVendorCloudRound() {
  debugTrace("CL:: SendClData\n");
  CloudClient* client = processCloudClient();
  if (client == nullptr) return false;
  for (;;) {
    nlohmann::json items;
    std::vector<KeyPair> keys;
    int64_t savedPosition = 0;
    int64_t lastId = 0;
    if (!readBatch(*client, false, items, keys, savedPosition, lastId)) return false;
    std::string reply;
    if (!sendCloudBatch(&items, &reply, kBatchVendorEvents, false)) return false;
    nlohmann::json parsed;
    if (!replyAccepted(reply, parsed)) return false;
    debugTrace("CL:: Sending %d items finished \n", static_cast<int>(items.size()));
    // Reached only once the reply is accepted; a failed or refused post returns above with the
    // position unsaved and the rows unmarked. Progress is recorded before the commands run, so a
    // "quit" does not skip it.
    client->saveVendorLastIndex(savedPosition, lastId);
    for (const KeyPair& key : keys) client->markSentToVendor(key.first, key.second);
    if (runCommands(parsed, false)) return true;
  }
}

bool sendEdrServerRound() {
  debugTrace("CL:: SendTelvdData\n");
  CloudClient* client = processCloudClient();
  if (client == nullptr) return false;
  CloudLoopTimes& times = edrLoopTimes();
  for (;;) {
    nlohmann::json items;
    std::vector<KeyPair> keys;
    int64_t savedPosition = 0;
    int64_t lastId = 0;
    if (!readBatch(*client, true, items, keys, savedPosition, lastId)) {
      // An empty store ends the round unless the last post is more than 30 seconds old: after a
      // post at 1000, the first empty poll can go out at 1031.
      if (cloudNow() <= times.lastSuccess.load() + kEdrKeepAliveSeconds) return false;
      std::vector<nlohmann::json> keepAlive;
      nlohmann::json agentState;
      client->readEdrKeepAlive(keepAlive, agentState);
      items = nlohmann::json::array();
      for (nlohmann::json& item : keepAlive) items.push_back(std::move(item));
    }
    // Taken before every post, keep-alives included. This is also what ends the round on an empty
    // store: if it stayed at its starting 0, the check above would let one empty poll follow
    // another without pause.
    times.lastSuccess = cloudNow();
    std::string reply;
    if (!sendCloudBatch(&items, &reply, kBatchEdrEvents, true)) return false;
    nlohmann::json parsed;
    if (!replyAccepted(reply, parsed)) return false;
    debugTrace("CL:: Sending Telvd %d items finished \n", static_cast<int>(items.size()));
    client->saveEdrLastIndex(savedPosition, lastId);
    for (const KeyPair& key : keys) client->markSentToEdr(key.first, key.second);
    if (runCommands(parsed, true)) return true;
    // The commands just run may have queued results, which go out in the same round. The general
    // ones are posted before the shutdown handler runs, since a power action could otherwise cut
    // off the post that reports it.
    if (commandResultsPending(false)) {
      postCommandResults(false);
      std::function<void()> shutdown;
      {
        std::lock_guard<std::mutex> guard(handlersLock);
        shutdown = pendingShutdownHandler;
      }
      if (shutdown) shutdown();
    }
    if (commandResultsPending(true)) postCommandResults(true);
  }
}

void vendorLoopTurn() {
  if (SettingsDatabase::instance()->getInt("CL.Active", 0) != 1) return;
  CloudLoopTimes& times = vendorLoopTimes();
  const int64_t now = cloudNow();
  // Both waits must have passed. With lastSuccess 0 only the try period matters: after an attempt
  // at 10000, the next round starts on the first turn later than 10000 + 30 * 60 = 11800.
  if (now > times.lastSuccess.load() + getSendPeriod(false) * kVendorPeriodUnitSeconds &&
      now > times.lastAttempt.load() + getSendTryPeriod(false) * kVendorPeriodUnitSeconds) {
    // Set before the round, so a round that fails also waits out the try period instead of being
    // repeated on the next turn.
    times.lastAttempt = now;
    debugTrace("ClSrv");
    if (sendVendorCloudRound()) times.lastSuccess = cloudNow();
    debugTrace("/ClSrv");
  }
}

EdrLoopState startEdrLoop() {
  // Cleared before the settings are read: a change that arrives during the reads raises the flag
  // again and is picked up by the next turn, whereas clearing it afterwards could lose that
  // change.
  serverOptionsChanged = false;
  EdrLoopState state;
  state.sendPeriod = getSendPeriod(true);
  state.tryPeriod = getSendTryPeriod(true);
  state.sendTime = getSendTime();
  return state;
}

void edrLoopTurn(EdrLoopState& state) {
  // Counts 5 per turn, not measured time, so a long round adds no more than a short one.
  state.ticks += kCloudLoopTurnSeconds;
  if (serverOptionsChanged.exchange(false)) {
    state.sendPeriod = getSendPeriod(true);
    state.tryPeriod = getSendTryPeriod(true);
    state.sendTime = getSendTime();
  }
  const bool enabled = isTelvoEnabled();
  CloudLoopTimes& times = edrLoopTimes();
  const int64_t now = cloudNow();
  // In 64 bits: a large period from the server must not wrap round into "due at once".
  const int64_t sendWait = static_cast<int64_t>(state.sendTime) * state.sendPeriod;
  const int64_t tryWait = static_cast<int64_t>(state.sendTime) * state.tryPeriod;
  if (enabled && now > times.lastSuccess.load() + sendWait && now > times.lastAttempt.load() + tryWait) {
    times.lastAttempt = now;
    debugTrace("ClSrv2");
    if (sendEdrServerRound()) times.lastSuccess = cloudNow();
    debugTrace("/ClSrv2");
  }
  // Reached on every third turn, at 5, 10, 15; the count then restarts whether the service is on
  // or off, so it stays small.
  if (state.ticks % kEdrDisabledStatusSeconds == 0) {
    if (!enabled) {
      SettingsDatabase::instance()->setInt("EDR.Status", 3, true);
      SettingsDatabase::instance()->setText("EDR.CurlResult", L"Disabled", true);
    }
    state.ticks = 0;
  }
}

// The flag is tested only between turns, so a stop waits for a round in progress and the pause
// after it.
void vendorCloudThread() {
  while (cloudThreadShouldRun(kVendorCloudLoop)) {
    vendorLoopTurn();
    cloudSleep(kCloudLoopTurnSeconds);
  }
}

void edrServerThread() {
  // Local to the thread, so each start of the loop reads the periods afresh and begins with a tick
  // count of 0.
  EdrLoopState state = startEdrLoop();
  while (cloudThreadShouldRun(kEdrServerLoop)) {
    edrLoopTurn(state);
    cloudSleep(kCloudLoopTurnSeconds);
  }
}
