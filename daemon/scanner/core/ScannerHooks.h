#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct FileScanRequest;
struct FileScanResult;
struct ScanReportRecord;

// The callbacks the service body hands to the scanner at start-up. A null slot means the step
// that would call it is skipped. The scanner asks its file hash cache itself (CleanFileCache.h).
// Every slot is called on scanning or building threads, so what sits behind it must be safe for
// that.
struct ScannerHooks {
  // 0: after a scan whose result holds PE facts and no verdict.
  void (*postScanReport)(const FileScanRequest& request, const ScanReportRecord& report) = nullptr;
  // 1: the reportable white-list hits of a file, as the detection list of a copy of its result.
  void (*whitelistReport)(const FileScanRequest& request, const FileScanResult& result) = nullptr;
  // 2: read by no part of the system.
  void (*reserved)() = nullptr;
  // 3: the names a bundle build read.
  void (*nameSet)(const std::set<std::string>& names) = nullptr;
  // 4: fills paths with the concrete paths of a path pattern.
  void (*expandPath)(std::vector<std::wstring>& paths, const std::wstring& pattern) = nullptr;
};
