/*
 * Keeps a list of the running processes by comparing each walk of /proc with the list held so far,
 * and turns the differences into process events. Changes are found under `mutex_` and copied into
 * a bounded queue; `publishQueuedEvents` drains it, making the GUIDs and filling in the program
 * facts without holding `mutex_`. Lookups answer from the list. `getProcess` can also add to it,
 * and then leaves a time mark that keeps an overlapping scan from dropping the new entry. The boot
 * time and the GUID table must be ready before the first scan, so the order of the steps in the
 * constructor matters.
 */
#include "monitors/ProcessesMonitor.h"

#include "cloud/EventPublisher.h"
#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/SystemFacts.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "monitors/ExecutableFacts.h"
#include "monitors/ProcessGuids.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

constexpr EventObjectType kTypeProcess = 0;
constexpr EventEngine kEngineProcessMonitor = 18;
constexpr EventCategory kCategoryEvent = 0;
constexpr EventTrigger kTriggerCreate = 0;
constexpr EventTrigger kTriggerTerminate = 1;
// Used by the constructor's scan for processes that were already running; later scans and
// `getProcess` announce a new process with kTriggerCreate instead.
constexpr EventTrigger kTriggerSeen = 19;
// Events waiting for their programs to be read, and the memory they hold; a flood of processes
// past either is not reported rather than held in memory without end.
constexpr size_t kQueuedEventLimit = 65536;
// 64 << 20 is 67108864 bytes, counted over the records' texts and socket lists as well as the
// queue entries themselves.
constexpr size_t kQueuedEventBytes = size_t(64) << 20;

// Each entry has no trailing slash, because the names below begin with one and the two are joined
// as they stand.
const char* const kTrustedDirectories[] = {
    "/bin", "/sbin",    "/usr/bin",     "/usr/sbin", "/usr/local/bin",  "/usr/local/sbin",
    "/opt", "/usr/lib", "/usr/libexec", "/lib",      "/opt/quorvex/bin"};

// A name may include a subdirectory: "/usr/lib" and "/systemd/systemd" give
// "/usr/lib/systemd/systemd". Every name is paired with every directory, so many of the resulting
// paths need not exist.
const char* const kSystemProcessNames[] = {"/init",
                                           "/systemd/systemd",
                                           "/upstart",
                                           "/openrc",
                                           "/runit",
                                           "/s6-svscan",
                                           "/systemd/systemd-logind",
                                           "/login",
                                           "/gdm",
                                           "/gdm3",
                                           "/sddm",
                                           "/lightdm",
                                           "/xdm",
                                           "/lxdm",
                                           "/mdm",
                                           "/gnome-session",
                                           "/ksmserver",
                                           "/xfce4-session",
                                           "/lxsession",
                                           "/cinnamon-session",
                                           "/mate-session",
                                           "/gnome-shell",
                                           "/plasmashell",
                                           "/xfdesktop",
                                           "/xfce4-panel",
                                           "/cinnamon",
                                           "/mate-panel",
                                           "/mutter",
                                           "/kwin_x11",
                                           "/kwin_wayland",
                                           "/xfwm4",
                                           "/openbox",
                                           "/marco",
                                           "/metacity",
                                           "/compiz",
                                           "/muffin",
                                           "/i3",
                                           "/Xorg",
                                           "/Xwayland",
                                           "/udevd",
                                           "/systemd/systemd-udevd",
                                           "/systemd/systemd-journald",
                                           "/rsyslogd",
                                           "/auditd",
                                           "/dbus-daemon",
                                           "/polkit-1/polkitd",
                                           "/VlCcSvcd",
                                           "/quorvexctl"};

// Held outside the class so that `protectedProcessPaths` can read the list without constructing a
// monitor; it is empty until a constructor has filled it.
std::mutex protectedPathsMutex;
std::vector<std::string> theProtectedProcessPaths;

// A parent is looked up among the new list first, then among what is left of the old one.
ProcessRecord parentOf(const ProcessRecord& record, const std::vector<ProcessRecord>& fresh,
                       const std::vector<ProcessRecord>& leftover) {
  for (const auto* list : {&fresh, &leftover})
    for (const ProcessRecord& candidate : *list)
      if (candidate.pid == record.ppid) return candidate;
  // An unknown parent is a default record: pid 0 and "-" for its texts. The child's event is still
  // queued, since only pid -1 is dropped.
  return ProcessRecord();
}

}  // namespace

// The monitor is built at the first call, with default options. That caller waits for the first
// scan, and so do threads that call at the same moment, since initialisation of a local static is
// thread-safe.
ProcessesMonitor& ProcessesMonitor::instance() {
  static ProcessesMonitor monitor;
  return monitor;
}

ProcessesMonitor::ProcessesMonitor(const ProcessesMonitorOptions& options)
    : options_(options), throttle_(options.interval) {
  trustedDirectories_.assign(std::begin(kTrustedDirectories), std::end(kTrustedDirectories));
  systemProcessNames_.assign(std::begin(kSystemProcessNames), std::end(kSystemProcessNames));
  // Start times are counted from the boot time and are part of the GUID keys, so this must come
  // before the scan reads any process.
  setBootTime(readBootTime());
  buildProtectedPaths();
  // Loaded before any event is published, so that processes already in the table can keep their
  // GUIDs.
  guids().load();
  scan(true);
  if (options_.startThread) {
    thread_.start("ProcessesMonitor", options_.interval, [this] { threadPass(); });
    threaded_ = true;
    // The first scan's events go out at once, read by this thread rather than the constructing
    // one: whoever waits for the monitor (a verdict naming its opener) waits for the list alone.
    thread_.runSoon(std::chrono::milliseconds(0));
  }
}

ProcessesMonitor::~ProcessesMonitor() { stop(); }

void ProcessesMonitor::stop() {
  // Cleared before the thread is stopped, so that a getter running meanwhile publishes its event
  // itself instead of waking a thread that is ending.
  threaded_ = false;
  thread_.stop();
}

ProcessGuidTable& ProcessesMonitor::guids() const {
  return options_.guids != nullptr ? *options_.guids : ProcessGuidTable::processWide();
}

void ProcessesMonitor::buildProtectedPaths() {
  std::vector<std::string> paths;
  // One path for each pair: 11 directories and 48 names make 528.
  paths.reserve(trustedDirectories_.size() * systemProcessNames_.size());
  for (const std::string& directory : trustedDirectories_)
    for (const std::string& name : systemProcessNames_) paths.push_back(directory + name);
  // The list is built in a local first, so readers wait only for the move and never see it half
  // filled.
  std::lock_guard<std::mutex> lock(protectedPathsMutex);
  theProtectedProcessPaths = std::move(paths);
}

std::vector<std::string> protectedProcessPaths() {
  std::lock_guard<std::mutex> lock(protectedPathsMutex);
  return theProtectedProcessPaths;
}

bool ProcessesMonitor::resume() { return switchPause(paused_, false, mutex_); }

bool ProcessesMonitor::pause() { return switchPause(paused_, true, mutex_); }

void ProcessesMonitor::threadPass() {
  // Queued by getters and other threads' scans, paused or not; before pruning, so that an ended
  // process's event still names it by its GUID.
  publishQueuedEvents();
  // Only the periodic scan and the pruning stop here. `scan` does not look at `paused_`, so a
  // getter called with `refresh` can still update the list during a pause.
  if (paused_) return;
  scan(false);
  publishQueuedEvents();
  pruneProcessGuidsWhenDue();
}

bool ProcessesMonitor::pruneProcessGuidsWhenDue() {
  const auto now = std::chrono::steady_clock::now();
  // `lastPrune_` means nothing until a pruning has happened, hence the flag: the first call always
  // prunes.
  const bool timeDue = !pruned_ || now - lastPrune_ > options_.pruneInterval;
  // With 300 processes in the last scan, the table may hold 4396 GUIDs before it is pruned ahead
  // of time; the 4397th makes it due.
  if (!timeDue && guids().size() <= lastCount_.load() + kGuidsPastListed) return false;
  pruneProcessGuids();
  return true;
}

bool ProcessesMonitor::scan(bool initial) {
  // A scan asked for too early counts as a success, and the caller goes on with the list as it is.
  if (!throttle_.due()) return true;
  const auto walkStarted = std::chrono::steady_clock::now();
  // The smart pointer closes the directory on every way out. Its descriptor also serves as the
  // base for reading each process below.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir(systemPath("/proc").c_str()), closedir);
  if (!proc) return false;
  std::vector<ProcessRecord> fresh;
  // Some room for growth: after a scan of 300 processes, space for 364 is reserved. More than that
  // only costs a reallocation.
  fresh.reserve(lastCount_.load() + 64);
  while (const dirent* entry = readdir(proc.get())) {
    if (entry->d_type != DT_DIR) continue;
    const int32_t pid = parseIntStrict(entry->d_name);
    // /proc also holds directories that are not processes, such as "sys"; only a positive number
    // is taken as a pid.
    if (pid <= 0) continue;
    ProcessRecord record;
    // False here is normal: the process ended between the directory entry being read and its files
    // being opened.
    if (readProcessRecordAt(dirfd(proc.get()), pid, record, true)) fresh.push_back(std::move(record));
  }
  proc.reset();
  // Counts what the walk itself found, before late-listed processes are added below.
  lastCount_ = fresh.size();
  if (initial)
    std::sort(fresh.begin(), fresh.end(), [](const ProcessRecord& a, const ProcessRecord& b) { return a.pid < b.pid; });

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A process a getter listed while this walk ran may have started after the walk passed its
    // place: it stays listed, not reported gone, until a walk that began after it was listed.
    for (auto late = lateListed_.begin(); late != lateListed_.end();) {
      // Example: `getProcess` lists pid 812 at 5.2 s. A walk begun at 5.0 s may have missed it, so
      // the mark stays and the record is carried over. The walk begun at 6.0 s removes the mark,
      // and from then on its own findings decide.
      if (late->second < walkStarted) {
        late = lateListed_.erase(late);
        continue;
      }
      const int32_t pid = late->first;
      const auto sameAs = [pid](const ProcessRecord& record) { return record.pid == pid; };
      const auto listed = std::find_if(processes_.begin(), processes_.end(), sameAs);
      // Carried over only when the walk did not find the pid, otherwise the list would hold it
      // twice. Being in both lists, the process then causes neither a create nor a terminate
      // event.
      if (listed != processes_.end() && std::none_of(fresh.begin(), fresh.end(), sameAs)) fresh.push_back(*listed);
      ++late;
    }
    const int32_t newCode = initial ? kTriggerSeen : kTriggerCreate;
    // The callbacks run with `mutex_` held, so they only copy records into the queue. They refer
    // to `fresh`, which is why it may be moved into `processes_` only after this call.
    diffByKey(
        processes_, fresh, [](const ProcessRecord& a, const ProcessRecord& b) { return a.pid == b.pid; },
        [&](const ProcessRecord& record, const std::vector<ProcessRecord>& leftover) {
          queueEvent(record, parentOf(record, fresh, leftover), newCode);
        },
        [&](const ProcessRecord& record, const std::vector<ProcessRecord>& leftover) {
          queueEvent(record, parentOf(record, fresh, leftover), kTriggerTerminate);
        });
    processes_ = std::move(fresh);
    // Reached only after a completed walk; when /proc could not be opened the throttle is left
    // unmarked.
    throttle_.markScanned();
  }
  // The constructor's own scan leaves its events to the thread it is about to start.
  if (!(initial && options_.startThread)) handOverEvents();
  return true;
}

void ProcessesMonitor::queueEvent(const ProcessRecord& record, const ProcessRecord& parent, int32_t code) {
  if (record.pid == -1) return;
  // The size is stored with the event so that exactly the same amount is taken off `queueBytes_`
  // when it leaves the queue.
  const size_t bytes = sizeof(QueuedEvent) + heldBytes(record) + heldBytes(parent);
  std::lock_guard<std::mutex> lock(queueMutex_);
  // The newest event is the one dropped. The list is updated all the same, so a later scan does
  // not announce that process as new.
  if (queue_.size() >= kQueuedEventLimit || queueBytes_ + bytes > kQueuedEventBytes) return;
  queue_.push_back(QueuedEvent{record, parent, code, bytes});
  queueBytes_ += bytes;
}

void ProcessesMonitor::handOverEvents() {
  if (threaded_)
    thread_.runSoon(std::chrono::milliseconds(0));
  else
    publishQueuedEvents();
}

void ProcessesMonitor::publishQueuedEvents() {
  // Held for the whole drain: a second caller waits, then finds the queue empty or takes what was
  // added since.
  std::lock_guard<std::mutex> publishing(publishMutex_);
  for (;;) {
    QueuedEvent event;
    {
      // Held only while one event is taken out. `queueEvent` runs under `mutex_`, so holding this
      // lock during publishing would make the list's users wait for program files.
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (queue_.empty()) return;
      event = std::move(queue_.front());
      queue_.pop_front();
      queueBytes_ -= event.bytes;
    }
    publishProcessEvent(event.record, event.parent, event.code);
  }
}

void ProcessesMonitor::pruneProcessGuids() {
  // The list must not change while the table is compared with it, or the GUID of a process just
  // listed could be forgotten.
  std::lock_guard<std::mutex> lock(mutex_);
  guids().prune(processes_);
  lastPrune_ = std::chrono::steady_clock::now();
  pruned_ = true;
}

void ProcessesMonitor::publishProcessEvent(const ProcessRecord& record, const ProcessRecord& parent, int32_t code) {
  if (record.pid == -1) return;
  std::string guid;
  std::string parentGuid;
  guids().getProcessGuid(record, &guid);
  guids().getProcessGuid(parent, &parentGuid);
  // Without a cloud client (before the service body made it, or after) nothing is sent; the
  // GUIDs are made all the same so a later event names the process as this one would have.
  if (publisherOr(options_.cloudClient) == nullptr) return;

  EventHeader header;
  // Taken at publishing, so it can be later than the moment the change was found and queued.
  header.Time = currentTime(1);
  header.Category = kCategoryEvent;
  header.Type = kTypeProcess;
  header.Trigger = code;
  header.Engine = kEngineProcessMonitor;
  // This name comes from `getLoginName`, not from the process; the account the process runs under
  // goes into `process.userName`.
  header.UserName = getLoginName();

  ProcessInfo process;
  process.processId = record.pid;
  process.commandLine = fromUtf8(record.commandLine);
  process.name = fromUtf8(record.name);
  process.userName = fromUtf8(record.userName);
  process.guid = guid;
  // The pid of the parent record, not `record.ppid`: when the parent was not found this is 0, in
  // keeping with the "-" texts beside it.
  process.parentProcessId = parent.pid;
  process.parentCommandLine = fromUtf8(parent.commandLine);
  process.parentName = fromUtf8(parent.name);
  process.parentPath = fromUtf8(parent.exePath);
  process.parentGuid = parentGuid;
  fillProgramFacts(record, process.executable, options_.hashExecutables);
  process.executable.kind = kFileKindPe;

  ProcessInfo parentInfo;
  parentInfo.processId = parent.pid;
  parentInfo.commandLine = fromUtf8(parent.commandLine);
  parentInfo.name = fromUtf8(parent.name);
  parentInfo.userName = fromUtf8(parent.userName);
  parentInfo.guid = parentGuid;
  // The parent's own parent is given by number only; no record is looked up for it.
  parentInfo.parentProcessId = parent.ppid;
  fillProgramFacts(parent, parentInfo.executable, options_.hashExecutables);
  parentInfo.executable.kind = kFileKindPe;

  // Taken again once the programs are read, which takes a while: the service body may have
  // ended its cloud client meanwhile.
  EventPublisher* client = publisherOr(options_.cloudClient);
  if (client != nullptr) client->publishProcessEvent(header, process, parentInfo);
}

bool ProcessesMonitor::getProcess(int32_t pid, ProcessRecord* output) {
  if (output == nullptr || pid == -1) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ProcessRecord& record : processes_) {
      if (record.pid == pid) {
        *output = record;
        return true;
      }
    }
  }
  // Read with no lock held: other verdicts do not wait for this process's files.
  // A process that has no directory does not exist: saying yes would hand the caller a
  // record that describes nothing.
  ProcessRecord fresh;
  // Sockets are not read here, to keep the answer quick. A lookup by socket inode can therefore
  // match this process only after a walk has read it itself.
  if (pid < 0 || !readProcessRecord(pid, fresh, false)) return false;
  ProcessRecord parent;
  // Fails for pid 1, for example, whose ppid is 0: /proc has no directory of that name.
  const bool parentFound = readProcessRecord(fresh.ppid, parent, false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed meanwhile (by a scan, or another caller): that record answers, announced once.
    for (const ProcessRecord& record : processes_) {
      if (record.pid == pid) {
        *output = record;
        return true;
      }
    }
    *output = fresh;
    // Without its parent the process is returned but neither listed nor announced; both are left
    // to a scan.
    if (!parentFound) return true;
    // Queued and listed under one hold of `mutex_`, so no scan can come between and announce the
    // process a second time.
    queueEvent(fresh, parent, kTriggerCreate);
    processes_.push_back(fresh);
    lateListed_[pid] = std::chrono::steady_clock::now();
  }
  // Outside the lock, since without a thread the event is published here and the programs are read
  // in this call.
  handOverEvents();
  return true;
}

bool ProcessesMonitor::getProcessList(std::vector<ProcessRecord>* output, bool refresh) {
  return copyList(
      output, refresh, [this] { scan(false); }, mutex_, processes_);
}

bool ProcessesMonitor::findPidBySocketInode(uint64_t inode, int32_t* pid, bool refresh) {
  if (pid == nullptr) return false;
  *pid = -1;
  ProcessRecord record;
  // `*pid` is already -1 at this point, so a failed lookup leaves that value and never an old pid.
  if (!findProcessBySocketInode(inode, &record, refresh)) return false;
  *pid = record.pid;
  return true;
}

bool ProcessesMonitor::findProcessBySocketInode(uint64_t inode, ProcessRecord* output, bool refresh) {
  if (output == nullptr) return false;
  // Must come before the lock, because `scan` takes `mutex_` itself and the mutex is not
  // recursive. The result is ignored: if the scan is throttled or fails, the existing list is
  // searched.
  if (refresh) scan(false);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ProcessRecord& record : processes_) {
    // Processes can share a socket, for instance after a fork; the first holder in list order is
    // the answer.
    if (std::find(record.socketInodes.begin(), record.socketInodes.end(), inode) != record.socketInodes.end()) {
      *output = record;
      return true;
    }
  }
  return false;
}

bool getProcessDetails(int32_t pid, std::string* guid, std::wstring* exePath, std::wstring* commandLine,
                       std::wstring* parentExePath, std::wstring* parentCommandLine, std::string* parentGuid) {
  ProcessesMonitor& monitor = ProcessesMonitor::instance();
  ProcessRecord record;
  if (!monitor.getProcess(pid, &record)) return false;
  ProcessRecord parent;
  // Both lookups come before any output is written, so a false result leaves all outputs
  // untouched. Pid 1 gives false, because its parent pid 0 cannot be found.
  if (!monitor.getProcess(record.ppid, &parent)) return false;
  // Each output is optional; a null pointer means the caller does not want that value.
  if (exePath != nullptr) *exePath = fromUtf8(record.exePath);
  if (commandLine != nullptr) *commandLine = fromUtf8(record.commandLine);
  if (guid != nullptr) getProcessGuid(record, guid);
  if (parentExePath != nullptr) *parentExePath = fromUtf8(parent.exePath);
  if (parentCommandLine != nullptr) *parentCommandLine = fromUtf8(parent.commandLine);
  if (parentGuid != nullptr) getProcessGuid(parent, parentGuid);
  return true;
}

bool isRootProcess(int32_t pid) {
  ProcessRecord record;
  // An unread uid stays -1 and does not count as root. False therefore also covers a process that
  // does not exist or whose owner could not be read.
  return ProcessesMonitor::instance().getProcess(pid, &record) && record.uid == 0;
}
