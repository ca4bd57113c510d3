/*
 * Answers queries about a single process by taking its parent and user ids out of the kernel's
 * status text. getProcess reads the text under a mutex and hands it to parseProcessStatus, which
 * searches it once per label from the top. The ids go through locals and a temporary record, so
 * the caller's output changes only after both numbers were found.
 */
#include "foundation/ProcessesMonitor.h"

#include "foundation/SystemRoot.h"

#include <cstdlib>
#include <sstream>

namespace {

// Reads the first number after a "Name:" label; false when the label is missing or no number follows.
bool readStatusNumber(const std::string& text, const char* label, int32_t& value)
{
    std::istringstream lines(text);
    std::string line;
    std::string prefix = std::string(label) + ":";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        // strtol skips the tab after the colon and stops at the next one, so of several ids on a
        // line only the first is taken: "Uid:\t1000\t1001" gives 1000.
        const char* start = line.c_str() + prefix.size();
        char* end = nullptr;
        long number = std::strtol(start, &end, 10);
        if (end == start || number < -1 || number > INT32_MAX)
            return false;
        value = static_cast<int32_t>(number);
        return true;
    }
    return false;
}

}  // namespace

bool parseProcessStatus(const std::string& statusText, ProcessRecord& record)
{
    int32_t parent = -1;
    int32_t user = -1;
    if (!readStatusNumber(statusText, "PPid", parent) || !readStatusNumber(statusText, "Uid", user))
        return false;
    record.parentProcessId = parent;
    record.userId = user;
    return true;
}

ProcessesMonitor& ProcessesMonitor::instance()
{
    static ProcessesMonitor monitor;
    return monitor;
}

bool ProcessesMonitor::getProcess(int32_t processId, ProcessRecord* output)
{
    if (output == nullptr || processId == -1)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    ProcessRecord record;
    record.processId = processId;
    if (processId >= 0 && readSystemFile("/proc/" + std::to_string(processId) + "/status", text, 65536)
        && parseProcessStatus(text, record))
        *output = record;
    return true;
}
