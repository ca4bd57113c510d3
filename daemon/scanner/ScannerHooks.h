#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct FileScanRequest;
struct FileScanResult;
struct ScanReportRecord;

// The callbacks the service body hands to the scanner at start-up. A null slot means the step
// that would call it is skipped. Every slot is called on scanning or building threads, so what
// sits behind it must be safe for that.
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
  // 5: stores a file as clean in the hash cache, with the digests the scan computed (null for
  // one it did not).
  void (*markClean)(const std::wstring& path, uint32_t generation, const std::string& cacheKey,
                    const std::string& cachePath, const uint8_t* sha256, const uint8_t* sha1,
                    const uint8_t* md5) = nullptr;
  // 6: true when the hash cache knows the file as clean.
  bool (*isKnownClean)(const std::wstring& path, uint32_t generation, const std::string& cacheKey,
                       const std::string& cachePath) = nullptr;
  // 7: the same question for an on-access scan.
  bool (*isKnownCleanOnAccess)(const std::wstring& path, const std::string& cachePath) = nullptr;
};
