#pragma once

#include <cstdint>

// One running process as the process list monitor knows it. Only the members that the
// runtime foundation reads exist so far; the inventory monitors complete the record.
struct ProcessRecord {
    int32_t processId = -1;
    int32_t parentProcessId = -1;
    // The real user id from the "Uid:" line of /proc/<pid>/status; -1 until read.
    int32_t userId = -1;
};
