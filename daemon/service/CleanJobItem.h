#pragma once

#include <cstdint>
#include <string>

#include "foundation/FileIdentity.h"
#include "monitors/ProcessRecord.h"
#include "scanner/core/DetectionRecord.h"
#include "scanner/core/FileScanResult.h"

// Where a detection came from (CleanJobItem::source).
constexpr int32_t kCleanSourceControlSocket = 0;
constexpr int32_t kCleanSourceScanTask = 1;
constexpr int32_t kCleanSourceOnAccess = 2;

// One detection to act on: a plain value, copied into the clean-job queue and owned by the
// thread that takes it.
struct CleanJobItem {
  std::wstring path;
  std::wstring pathNote;  // always empty
  std::wstring pathCopy;
  ProcessRecord process;
  ProcessRecord parentProcess;
  int32_t accessKind = 0;  // 2: opened for writing; 0 for scans
  DetectionRecord detection;
  int32_t result = 0;
  int32_t source = kCleanSourceControlSocket;
  int32_t type = 0;
  int32_t origin = 0;
  std::string sha256;
  std::string sha1;
  std::string md5;
  uint64_t fileSize = 0;
  bool wasArchive = false;
  bool isMember = false;
  std::wstring archivePath;
  std::wstring memberPath;
  std::wstring archiveType;
  int32_t depth = 0;
  int32_t taskId = 0;
  // Whom the item's log lines are charged to when no file owner is known (the scan's asker), or
  // kRootAsked for what root asked for; -1: the process (see userOfItem).
  int32_t lineUser = -1;
  FileScanResult scanResult;
  // The file at `path` as the scan read it, and the top-level archive at `archivePath` as it was
  // opened to be listed. Unknown for a path named without a scan (the server's disinfection):
  // then only the links on the way are refused.
  FileIdentity identity;
  FileIdentity archiveIdentity;
};
