#pragma once

#include <cstdint>

// What a scan request walks: the scan type every requester sets and the statistics report
// carries. The rule scans hand each file to the requester's rules and give no verdict.
constexpr int32_t kScanTypeHomeFolders = 1;  // "/home/"
constexpr int32_t kScanTypeWholeSystem = 2;  // "/"
constexpr int32_t kScanTypeGivenPaths = 5;   // one path or a path list
constexpr int32_t kScanTypeRulesHome = 8;    // rule scan of "/home/"
constexpr int32_t kScanTypeRulesWhole = 9;   // rule scan of "/"
constexpr int32_t kScanTypeRulesPaths = 10;  // rule scan of a path list

inline bool isRuleScanType(int32_t type) {
  return type == kScanTypeRulesHome || type == kScanTypeRulesWhole || type == kScanTypeRulesPaths;
}

// Who asked, as the reports of a scan carry it.
constexpr int32_t kOriginControlSocket = 5;
constexpr int32_t kOriginOnAccess = 8;
constexpr int32_t kOriginManagementHomeScan = 11;
constexpr int32_t kOriginManagementFullScan = 12;
constexpr int32_t kOriginCloudRuleScan = 17;
