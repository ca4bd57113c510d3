#pragma once

#include "foundation/ProcessRecord.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// The process-wide process list monitor. This is its smallest form: it keeps no list and
// starts no thread, and answers every query by reading /proc/<pid>/status afresh (a kept list
// would go stale for reused process ids without the thread that notices exits). The inventory
// monitors replace it with the full monitor.
class ProcessesMonitor {
public:
    static ProcessesMonitor& instance();

    // False when the output is absent or the process id is -1. Otherwise fills the output when
    // /proc/<pid>/status can be read and answers true; an unreadable process leaves the output
    // as it was and still answers true.
    bool getProcess(int32_t processId, ProcessRecord* output);

private:
    ProcessesMonitor() = default;
    std::mutex mutex_;
};

// Parses the text of a /proc/<pid>/status file into the record's parent and user ids.
// Answers false when the "Uid:" or "PPid:" line is missing or malformed.
bool parseProcessStatus(const std::string& statusText, ProcessRecord& record);
