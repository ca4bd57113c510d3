// The seen-executable report: a file the daemon scanned or saw written that the machine can
// run becomes a "Seen" file event of the cloud client, with the process that touched it.
#include "protection/FileChangeDispatcher.h"

#include "cloud/EventPublisher.h"
#include "cloud/FileFacts.h"
#include "foundation/ExecutableKinds.h"
#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "monitors/ProcessGuids.h"
#include "monitors/ProcessesMonitor.h"
#include "scanner/core/Scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t kSourceOnAccess = 2;
constexpr EventObjectType kTypeFile = 2;
constexpr EventTrigger kTriggerSeen = 19;
constexpr EventEngine kEngineGuard = 0;
constexpr EventEngine kEngineScanner = 1;

struct SeenProcess {
  int32_t processId = 0;
  int32_t parentProcessId = 0;
  std::wstring commandLine = L"-";
  std::wstring name = L"-";
  std::wstring userName = L"-";
  std::string executable;
  std::string guid;
};

// A process the monitor does not know keeps the defaults: pid 0 and "-" texts.
SeenProcess lookUpProcess(int32_t processId) {
  SeenProcess process;
  if (processId <= 0) return process;
  ProcessRecord record;
  if (!ProcessesMonitor::instance().getProcess(processId, &record) || record.uid < 0) return process;
  process.processId = processId;
  process.parentProcessId = record.ppid > 0 ? record.ppid : 0;
  if (record.commandLine != "-" && !record.commandLine.empty()) process.commandLine = fromUtf8(record.commandLine);
  if (record.exePath != "-") process.executable = record.exePath;
  if (!process.executable.empty())
    process.name = fromUtf8(baseName(process.executable));
  else if (record.name != "-" && !record.name.empty())
    process.name = fromUtf8(record.name);
  if (record.userName != "-" && !record.userName.empty()) process.userName = fromUtf8(record.userName);
  getProcessGuid(record, &process.guid);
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

FileDetails FileChangeDispatcher::fileDetails(const std::wstring& path) { return fileDetailsOfPath(path); }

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
  info.guid = process.guid;
  info.parentProcessId = parent.processId;
  info.parentCommandLine = parent.commandLine;
  info.parentName = parent.name;
  info.parentGuid = parent.guid;
  if (!process.executable.empty()) info.executable = seenFileDetails(process.executable, true);

  EventPublisher* client = processEventPublisher();
  if (client == nullptr) return false;
  client->publishFileEvent(header, info, file, DetectionInfo(), NetworkConnection());
  return true;
}
