/*
 * Wraps a JSON list of items in an envelope with the agent's identity and posts it to the endpoint
 * that the batch kind selects. Command results are first collected in two in-memory lists, one
 * general and one typed, which share one mutex. postCommandResults takes a whole list under the
 * lock, sends it through sendCloudBatch with the lock released, and puts it back when no reply
 * came.
 */
#include "cloud_manager/CloudBatch.h"

#include "cloud/CloudClient.h"
#include "cloud_manager/HttpsTransport.h"
#include "foundation/Log.h"
#include "foundation/TextEncoding.h"
#include "monitors/ProcessRecord.h"
#include "settings/AgentStatus.h"
#include "settings/EdrConfigDocument.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <mutex>

namespace {

constexpr int32_t kReportProcessKilled = 30;

struct ResultList {
  nlohmann::json results = nlohmann::json::array();
  // True exactly while results is non-empty: the code that changes one changes the other under the
  // same hold of resultsLock.
  bool pending = false;
};

std::mutex resultsLock;
ResultList generalResults;
ResultList typedResults;

// The caller holds resultsLock for as long as it uses the returned reference, which points into
// the shared lists.
ResultList& listOf(bool typed) { return typed ? typedResults : generalResults; }

void appendResult(bool typed, nlohmann::json result) {
  std::lock_guard<std::mutex> guard(resultsLock);
  ResultList& list = listOf(typed);
  list.results.push_back(std::move(result));
  list.pending = true;
}

nlohmann::json makeResult(int32_t module, int32_t status, const std::string& id, const nlohmann::json& data) {
  return {{"module", module}, {"id", id}, {"status", status}, {"data", data}};
}

// A member of "QMS" in the EDR configuration document, through wide text as it is stored.
std::string qmsText(const nlohmann::json& document, const char* name) {
  // Each level is checked before it is read, so a document that is no object, a "QMS" of another
  // type or a member that is not text gives "" instead of an exception.
  if (!document.is_object()) return {};
  const auto qms = document.find("QMS");
  if (qms == document.end() || !qms->is_object()) return {};
  const auto member = qms->find(name);
  if (member == qms->end() || !member->is_string()) return {};
  return toUtf8(fromUtf8(member->get<std::string>()));
}

const char* endpointOf(int32_t kind) {
  switch (kind) {
    case kBatchVendorEvents:
    case kBatchEdrEvents:
      return "/api/cloud2/send";
    case kBatchCommandResults:
      return "/api/cloud2/result";
    case kBatchFileLists:
      return "/api/file/sync";
    default:
      return nullptr;
  }
}

// Covers the same kinds as endpointOf and has to stay in step with it: a kind with an endpoint but
// no key here would get a null envelope, and sendCloudBatch would post the text "null".
const char* itemKeyOf(int32_t kind) {
  switch (kind) {
    case kBatchVendorEvents:
    case kBatchEdrEvents:
      return "CloudData";
    case kBatchCommandResults:
      return "EDRResponse";
    case kBatchFileLists:
      return "FilesData";
    default:
      return nullptr;
  }
}

}  // namespace

nlohmann::json buildCloudEnvelope(const nlohmann::json& items, int32_t kind) {
  const char* key = itemKeyOf(kind);
  if (key == nullptr) return nullptr;
  SettingsDatabase* settings = SettingsDatabase::instance();
  const nlohmann::json document = syncEdrConfigs(false, nlohmann::json());
  CloudClient* client = processCloudClient();
  nlohmann::json agentState = client != nullptr ? client->getAgentStateJson() : nlohmann::json::object();
  // A null state goes out as {}, the same as when there is no client.
  if (agentState.is_null()) agentState = nlohmann::json::object();
  return {
      {"Client", std::move(agentState)},
      {"QMS",
       {{"ID", settings->getString("Telvo.ServerGUID", "")},
        {"Name", qmsText(document, "Name")},
        {"ComputerName", qmsText(document, "ComputerName")},
        {"IP", agentAddressText()},
        {"MDRToken", settings->getString("MDR.Token", "")}}},
      {key, items},
  };
}

bool sendCloudBatch(const nlohmann::json* items, std::string* reply, int32_t kind, bool toEdrServer) {
  if (items == nullptr || reply == nullptr) return false;
  // Cleared before the kind is checked, so an unknown kind does not leave an earlier reply in the
  // caller's string.
  reply->clear();
  const char* endpoint = endpointOf(kind);
  if (endpoint == nullptr) return false;
  // Bytes that are not valid UTF-8 become U+FFFD; with the default strict handler dump would throw
  // and the batch could not go out.
  const std::string body =
      buildCloudEnvelope(*items, kind).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  debugTrace("CL:: Sending %d items \n", static_cast<int>(items->size()));
  *reply = postToServer(SettingsDatabase::instance(), body, endpoint, toEdrServer);
  // Any non-empty text counts here, even a refusal; the command loops judge acceptance separately
  // with replyAccepted.
  return !reply->empty();
}

void postCommandResult(int32_t module, int32_t status, const std::string& id, const nlohmann::json& data) {
  appendResult(false, makeResult(module, status, id, data));
}

void postTypedCommandResult(int32_t status, int32_t type, const std::string& id, nlohmann::json& data) {
  // Indexing a text, number or array by member name throws, so such data is replaced by {} and its
  // old content is dropped.
  if (!data.is_object()) data = nlohmann::json::object();
  data["type"] = type;
  appendResult(true, makeResult(5, status, id, data));
}

void onProcessKilled(const ProcessRecord& process, int32_t action, int32_t status, const std::string& id,
                     const nlohmann::json* data) {
  if (data == nullptr) return;
  ReportDatabase::instance()->reportSettingsChange(*SettingsDatabase::instance(), kReportProcessKilled, action,
                                                   fromUtf8(process.exePath));
  postCommandResult(2, status, id, *data);
}

bool postCommandResults(bool typed) {
  nlohmann::json taken;
  {
    std::lock_guard<std::mutex> guard(resultsLock);
    ResultList& list = listOf(typed);
    taken = std::move(list.results);
    // The move left null behind; a fresh array lets a list with no results go out as [] rather
    // than null.
    list.results = nlohmann::json::array();
    list.pending = false;
  }
  // The lock is released during the post, so other threads can add results without waiting for the
  // network.
  std::string reply;
  if (sendCloudBatch(&taken, &reply, kBatchCommandResults, true)) return true;
  // Not delivered: back in front of whatever was added meanwhile, in their order, to go with
  // the next post.
  std::lock_guard<std::mutex> guard(resultsLock);
  ResultList& list = listOf(typed);
  // With A and B taken and C added during the post, the list becomes A, B, C. When nothing was
  // taken, the list and its pending flag stay as other threads left them.
  if (!taken.empty()) {
    for (nlohmann::json& later : list.results) taken.push_back(std::move(later));
    list.results = std::move(taken);
    list.pending = true;
  }
  return false;
}

bool commandResultsPending(bool typed) {
  std::lock_guard<std::mutex> guard(resultsLock);
  return listOf(typed).pending;
}

// The tests reach these through their own declarations (tests/cloud_manager/support/CloudManagerTestHooks.h).
nlohmann::json commandResultsForTesting(bool typed) {
  std::lock_guard<std::mutex> guard(resultsLock);
  return listOf(typed).results;
}

void clearCommandResultsForTesting() {
  std::lock_guard<std::mutex> guard(resultsLock);
  generalResults = ResultList{};
  typedResults = ResultList{};
}
