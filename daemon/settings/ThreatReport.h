#pragma once

#include <cstdint>
#include <string>

// What the detection reporter hands to ReportDatabase::reportMalwareFound for one
// detection after its final action. The builder only reads it.
struct ThreatReport {
  std::wstring malwareName;
  int32_t finalAction = 0;
  std::wstring filePath;
  int32_t count = 1;
  int32_t taskId = 0;              // 0 for scans that are not tasks
  std::wstring processUserName;    // the process the scan request names as requester
  std::wstring processExecutable;  // that process's executable
  std::wstring sha1;
  std::wstring spareText1;
  std::wstring spareText2;
  // 0 control socket, 8 on-access, 11 or 12 management task, 17 cloud task
  int32_t origin = 0;
  int32_t size = 1024;
  int64_t spareNumber1 = 0;
  int64_t accessTime = 0;        // seconds since 1970
  int64_t modificationTime = 0;  // seconds since 1970
  int64_t fileSize = 0;          // 0 for on-access scans
  int32_t spareNumber2 = 0;
  // 2 when not from the on-access guard; else 1 for an open for writing, 0 otherwise
  int32_t accessCode = 2;
  int32_t reportType = 1;
  std::wstring spareText3;
  std::wstring archivePath;      // outermost archive; empty outside archives
  std::wstring memberPath;       // path inside the extraction folder
  std::wstring archiveTypeName;  // outermost archive's type as listed by the archive tool
  int32_t archiveDepth = 0;
};
