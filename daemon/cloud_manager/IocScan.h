// The EDR server's hunts for indicators of compromise: "IOCScan" loads the pushed YARA rules into
// the IOC rule set and starts a rule scan of the home folders, the whole file system or the
// listed paths; every matching file and the scan's end are reported as typed command results.
//
// The rule set's update flag is the one lock of this feature: raised when the rules are loaded,
// lowered when the scan finishes or the command fails, so at most one IOC scan runs at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Results of the typed list ("type" inside "data", status beside it).
constexpr int32_t kIocResultActionsOff = 0;   // status 0
constexpr int32_t kIocResultBusyOrMatch = 1;  // status -1: rule set busy; 2: started; 6: a file matched
constexpr int32_t kIocResultBadKind = 2;      // status -1: unknown scan kind or no rule item
constexpr int32_t kIocResultBadRules = 3;     // status -1: compiler, rule text or scan start failed
constexpr int32_t kIocResultNoPaths = 4;      // status -1: a listed-paths item without paths
constexpr int32_t kIocResultFinished = 5;     // status 2, "progress" 100

// Report codes of the settings-change rows an IOC scan writes (number 3 at start, 0 at the end).
constexpr int32_t kIocReportHome = 32;
constexpr int32_t kIocReportWhole = 33;
constexpr int32_t kIocReportPaths = 34;

// Matches are posted at once when this long has passed since the last such post; otherwise
// they wait for the next post of the typed list.
constexpr int64_t kIocEarlyPostSeconds = 20;

// The "IOCScan" command: `wantedData` its "WantedData" object, `taskId` its "id".
void handleIocScanCommand(const nlohmann::json& wantedData, const std::string& taskId);

// Starts the rule scan of a type (8, 9 or 10) over the path list (type 10) with the IOC
// callbacks: 0 when the scan task runs, -1 otherwise.
int32_t startIocScan(int32_t scanType, const std::vector<std::string>& pathList, const std::string& taskId);

// The scan's callbacks: one result per file that matched a rule, and the final result.
void onIocMatch(const std::string& path, const std::vector<std::string>& ruleNames, const std::string& taskId);
void onIocScanFinished(const std::string& taskId);

// Puts "IOCScan" into the EDR server's command table.
void installIocScanCommand();
