// The seen-executable report: a file the daemon scanned or saw written that the machine can
// run becomes a "Seen" file event of the cloud client, with the process that touched it.
#include "protection/FileChangeDispatcher.h"

#include "cloud/CloudClient.h"
#include "cloud/FileFacts.h"
#include "foundation/ExecutableKinds.h"
#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/ProcessesMonitor.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "scanner/Scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t kSourceOnAccess = 2;
constexpr EventObjectType kTypeFile = 2;
constexpr EventTrigger kTriggerSeen = 19;
constexpr EventEngine kEngineGuard = 0;
constexpr EventEngine kEngineScanner = 1;

// The process monitor's identifier of a running process. The monitor that assigns them is not
// part of this build yet, so events carry none.
std::string processGuidOf(int32_t /*processId*/) { return std::string(); }

struct SeenProcess {
    int32_t processId = 0;
    int32_t parentProcessId = 0;
    std::wstring commandLine = L"-";
    std::wstring name = L"-";
    std::wstring userName = L"-";
    std::string executable;
};

// A process the monitor does not know keeps the defaults: pid 0 and "-" texts.
SeenProcess lookUpProcess(int32_t processId) {
    SeenProcess process;
    if (processId <= 0) return process;
    ProcessRecord record;
    if (!ProcessesMonitor::instance().getProcess(processId, &record) || record.userId < 0)
        return process;
    process.processId = processId;
    process.parentProcessId = record.parentProcessId > 0 ? record.parentProcessId : 0;
    std::wstring commandLine;
    if (commandLineOfProcess(processId, commandLine)) process.commandLine = commandLine;
    process.executable = getProcessExePath(processId);
    if (!process.executable.empty()) process.name = fromUtf8(baseName(process.executable));
    const std::wstring user = userNameOfUid(record.userId);
    if (!user.empty()) process.userName = user;
    return process;
}

// The file is judged through one descriptor opened without following a link and without
// waiting (a FIFO swapped in after the name was queued never blocks the thread), and only when
// it is a regular file.
bool isSeenExecutable(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (isElfExecutableFd(fd.get())) return true;
    if (hasExecuteBitsFd(fd.get())) return true;
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return false;
    return isScriptFileFd(fd.get());
}

}  // namespace

FileDetails FileChangeDispatcher::fileDetails(const std::wstring& path) {
    return fileDetailsOfPath(path);
}

bool FileChangeDispatcher::reportSeenFile(const SeenFileRecord& record) {
    if (!isSeenExecutable(record.path)) return false;

    const FileDetails file = seenFileDetails(record.path, false);

    EventHeader header;
    header.Time = currentTime(kTimeMilliseconds);
    header.Category = 0;
    header.Type = kTypeFile;
    header.Trigger = kTriggerSeen;
    header.Engine = record.source == kSourceOnAccess ? kEngineGuard : kEngineScanner;
    header.UserName = getLoginName();
    header.Detected = false;

    const SeenProcess process = lookUpProcess(record.pid);
    const SeenProcess parent = lookUpProcess(process.parentProcessId);
    ProcessInfo info;
    info.processId = process.processId;
    info.commandLine = process.commandLine;
    info.name = process.name;
    info.userName = process.userName;
    info.guid = processGuidOf(process.processId);
    info.parentProcessId = parent.processId;
    info.parentCommandLine = parent.commandLine;
    info.parentName = parent.name;
    info.parentGuid = processGuidOf(parent.processId);
    if (!process.executable.empty()) info.executable = seenFileDetails(process.executable, true);

    CloudClient* client = processCloudClient();
    if (client == nullptr) return false;
    client->publishFileEvent(header, info, file, DetectionInfo(), NetworkConnection());
    return true;
}
