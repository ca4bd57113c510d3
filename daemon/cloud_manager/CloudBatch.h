// The envelope every JSON batch of the cloud manager travels in, and the command results that
// go back to the EDR server in one of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

struct ProcessRecord;

// Batch kinds: what is sent, where, and under which key.
constexpr int32_t kBatchVendorEvents = 1;    // "/api/cloud2/send", "CloudData", vendor
constexpr int32_t kBatchEdrEvents = 2;       // "/api/cloud2/send", "CloudData", EDR server
constexpr int32_t kBatchCommandResults = 3;  // "/api/cloud2/result", "EDRResponse", EDR server
constexpr int32_t kBatchFileLists = 4;       // "/api/file/sync", "FilesData", either

// {"Client": agent state, "QMS": {"ID", "Name", "ComputerName", "IP", "MDRToken"}, key: items}
// for a known kind; null for any other.
nlohmann::json buildCloudEnvelope(const nlohmann::json& items, int32_t kind);

// Posts the items of a batch (a JSON array) in its envelope; the reply goes to `reply`.
// True when a non-empty reply came back; false with nothing sent for an unknown kind, a null
// item list or reply.
bool sendCloudBatch(const nlohmann::json* items, std::string* reply, int32_t kind, bool toEdrServer);

// Command results {"module", "id", "status", "data"}: modules 1 isolate, 2 killProcess,
// 4 shutdown, 6 processList go to the general list; module 5 (typed) to the typed list.
void postCommandResult(int32_t module, int32_t status, const std::string& id, const nlohmann::json& data);
// Sets data's "type" (the caller sees it) and appends a module-5 result.
void postTypedCommandResult(int32_t status, int32_t type, const std::string& id, nlohmann::json& data);
// The process-kill routine's result callback: a report row (kind 30) and a module-2 result;
// nothing without data.
void onProcessKilled(const ProcessRecord& process, int32_t action, int32_t status, const std::string& id,
                     const nlohmann::json* data);
// Posts the typed or the general list to the EDR server. The list is emptied for the post; when
// the post fails its results go back to the front of the list, still pending, so none is lost.
// True when the post got a reply.
bool postCommandResults(bool typed);
// Whether a list holds results not yet taken for posting.
bool commandResultsPending(bool typed);
