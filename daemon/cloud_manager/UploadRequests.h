// The upload thread: it takes the files the servers asked for ("send", queued by the command
// loops in the UploadQueue) one at a time and uploads the quarantined copy, the file itself, or
// both, as multipart posts to "/api/file/upload2".
//
// A request is a "WantedFile" object: "Path" (UTF-8), "SHA256" (hex), "Size" (bytes, 0 = not
// given), "Flags" (bit 0: the quarantined copy, bit 1: the file at "Path"), plus "forEDR" and
// "TaskID" set by the loop. Absent members read as the empty text, 0 or false.
#pragma once

#include "cloud_manager/UploadQueue.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

constexpr const char* kUploadPath = "/api/file/upload2";

// Thread body of the upload thread: runs until its run flag is cleared; queued requests stay.
void uploadQueueLoop();
// One turn of it: false when it did nothing but wait (reporting off or nothing queued).
bool uploadQueueTurn();

// The four extra form fields of every upload, in order: "TaskID" (the request's), "UploadToken"
// (from the vendor file; empty without one), "ID" and "IP" (from the cloud client's agent state).
nlohmann::json buildUploadExtraFields(const UploadRequest& request);

// Uploads what the request names to the EDR server (toEdrServer) or the vendor's service. Files
// are opened read only, never created, without following a link, regular files only. Replies
// are not examined and nothing is retried.
void uploadRequestedFile(const UploadRequest& request, const nlohmann::json& extraFields, bool toEdrServer);

// Full paths of the quarantined copies of the file once at `path` (compared without regard to
// case), newest first.
std::vector<std::wstring> quarantinePathsOf(const std::wstring& path);

// A quarantine copy is named by one component of the quarantine folder; a name from the index
// that is anything else (a slash, a dot name) cannot be one of ours and is not followed out of
// the folder.
bool isQuarantineCopyName(const std::wstring& name);
// The full path of the quarantine copy of that name.
std::wstring quarantineCopyPath(const std::wstring& curname);

// Makes uploadQueueLoop the body of the cloud manager's upload thread.
void installUploadQueueThread();
