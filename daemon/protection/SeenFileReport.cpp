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
#include "foundation/VerifiedPath.h"
#include "monitors/ExecutableFacts.h"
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
  ProcessRecord record;  // its program's facts are read through the process's own image
};

// A process the monitor does not know keeps the defaults: pid 0 and "-" texts.
SeenProcess lookUpProcess(int32_t processId) {
  SeenProcess process;
  if (processId <= 0) return process;
  ProcessRecord record;
  if (!ProcessesMonitor::instance().getProcess(processId, &record) || record.uid < 0) return process;
  process.record = record;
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

// Judged through the descriptor the report reads, opened by the caller.
bool isSeenExecutable(int fd) {
  if (isElfExecutableFd(fd)) return true;
  if (hasExecuteBitsFd(fd)) return true;
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  return isScriptFileFd(fd);
}

int64_t modifiedNsOf(const struct stat& status) {
  return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

}  // namespace

FileDetails FileChangeDispatcher::fileDetails(const std::wstring& path) { return fileDetailsOfPath(path); }

void SeenFileRecord::holdIdentityOf(const struct stat& status) {
  held = FileIdentity::of(status);
  heldSize = status.st_size;
  heldModifiedNs = modifiedNsOf(status);
}

bool SeenFileRecord::isHeldFile(const struct stat& status) const {
  return !held.known || (held.sameAs(status) && heldSize == status.st_size && heldModifiedNs == modifiedNsOf(status));
}

bool FileChangeDispatcher::reportSeenFile(const SeenFileRecord& record) {
  // The file is judged, and its facts taken, through one descriptor opened without following a
  // link, without waiting (a FIFO swapped in after the name was queued never blocks the thread)
  // and without entering a FUSE file system a user serves (one mounted over a folder of the name
  // since it was queued would hold the thread until their server answered), and only when it is
  // a regular file: the one a guard's scan held, when it held one. A file out of reach so is
  // left out, as one deleted meanwhile.
  UniqueFd fd(openFileNoLinks(record.path, FileIdentity{}, nullptr));
  struct stat status {};
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || !record.isHeldFile(status))
    return false;
  if (!isSeenExecutable(fd.get())) return false;

  const FileDetails file = seenFileDetailsOf(fd.get(), record.path);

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
  if (!process.executable.empty()) {
    // Never by its name: a user can make that lead to a file only root may read.
    fillProgramFacts(process.record, info.executable, true);
    info.executable.kind = kFileKindPe;
  }

  EventPublisher* client = processEventPublisher();
  if (client == nullptr) return false;
  client->publishFileEvent(header, info, file, DetectionInfo(), NetworkConnection());
  return true;
}
