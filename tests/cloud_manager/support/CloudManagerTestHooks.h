// Test hooks of the cloud manager, kept out of the daemon's headers so that no production file
// can reach them. Each is defined beside the state it changes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

struct ScanTaskContext;

// cloud_manager/CloudBatch.cpp: a copy of a result list, and emptying both.
nlohmann::json commandResultsForTesting(bool typed);
void clearCommandResultsForTesting();

// cloud_manager/CloudThreads.cpp: the loops' clock and pause (empty functions restore the
// system's).
void setCloudClockForTesting(std::function<int64_t()> now, std::function<void(int32_t)> sleep);

// cloud_manager/FileSending.cpp: runs inside saveFileSendState between reading the document and
// writing it back.
void setFileSendSaveHookForTesting(std::function<void(bool edr)> hook);

// cloud_manager/IocScan.cpp: the context the next scans start with (the service's own when
// empty), and forgetting the time of the last early post.
void setIocScanContextForTesting(const ScanTaskContext& context);
void resetIocEarlyPostForTesting();

// cloud_manager/VendorFile.cpp: points the vendor file's path at a file of the test's own.
void setVendorFilePathForTesting(const std::string& path);
