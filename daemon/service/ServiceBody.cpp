#include "service/ServiceBody.h"

#include "cloud/CloudClient.h"
#include "units/EngineStages.h"
#include "foundation/CommandRunner.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/LogThrottle.h"
#include "foundation/ServiceValues.h"
#include "foundation/SqliteEasy.h"
#include "monitors/AutorunMonitor.h"
#include "monitors/ConnectionMonitor.h"
#include "monitors/CronjobMonitor.h"
#include "monitors/InstalledPackagesMonitor.h"
#include "monitors/KernelModulesMonitor.h"
#include "monitors/ProcessesMonitor.h"
#include "monitors/ServicesMonitor.h"
#include "monitors/UserAndGroupMonitor.h"
#include "protection/FanotifyAccessGuard.h"
#include "protection/FanotifyGroupKeeper.h"
#include "foundation/TextEncoding.h"
#include "foundation/ThreadName.h"
#include "scanner/rules/ExclusionRules.h"
#include "scanner/core/Scanner.h"
#include "scanner/rules/Yara.h"
#include "service/CloudSettings.h"
#include "service/ControlServer.h"
#include "service/ControlSocket.h"
#include "service/DaemonLock.h"
#include "service/CloudManagerHooks.h"
#include "service/ManagementHooks.h"
#include "service/OnAccessGuardChoice.h"
#include "service/QuarantineStore.h"
#include "service/ServiceCallbacks.h"
#include "service/ServiceTimer.h"
#include "service/SignatureReload.h"
#include "service/ThreatReporter.h"
#include "settings/AgentStatus.h"
#include "settings/ConfigDefaults.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::time_t processStartTime = 0;
std::atomic<bool> serviceRunning{false};

namespace {

constexpr int kWorkerExitStatus = 1229;
constexpr unsigned kMaxRestartDelay = 64;
// A worker that lived at least this long was serving; its end is no start-up failure.
constexpr std::time_t kHealthyWorkerSeconds = 30;
// How often the supervisor looks at the worker's guard heartbeat while it waits for its end.
constexpr auto kWorkerWatchPeriod = std::chrono::milliseconds(250);

std::unique_ptr<CloudClient> cloudClient;

// The worker's end of the pipe on which it tells its supervisor that it serves; -1 without one.
int workerServedFd = -1;

void runWorker(const FanotifyHandover& guardGroup) {
  std::fprintf(stderr, "%s | INFO  | Client: Starting...\n", logTimestamp());
  // Before this process opens any file: the opens on guarded file systems wait for this worker
  // from here on, and its own must be let through at once.
  FanotifyAccessGuard::instance().adopt(guardGroup);
  // A failed initialisation is logged by the library wrapper and does not stop the worker.
  Yara::initialize();
  runService();
  Yara::finalize();
  Scanner::end();
  std::exit(kWorkerExitStatus);
}

// How the worker ended, so that a crash or a kill is visible in the log before the next start.
void logWorkerEnd(pid_t worker, const int* status) {
  if (status && WIFEXITED(*status)) {
    std::fprintf(stderr, "%s | %s | Server: Client %d exited with status %d\n", logTimestamp(),
                 WEXITSTATUS(*status) == kWorkerExitStatus % 256 ? "INFO " : "ERROR", static_cast<int>(worker),
                 WEXITSTATUS(*status));
  } else if (status && WIFSIGNALED(*status)) {
    std::fprintf(stderr, "%s | ERROR | Server: Client %d was killed by signal %d (%s)%s\n", logTimestamp(),
                 static_cast<int>(worker), WTERMSIG(*status), strsignal(WTERMSIG(*status)),
                 WCOREDUMP(*status) ? ", core dumped" : "");
  } else {
    std::fprintf(stderr, "%s | ERROR | Server: Client %d ended, how is not known\n", logTimestamp(),
                 static_cast<int>(worker));
  }
}

// Waits for the worker's end, as waitpid does. A worker that lives but whose guard no longer
// serves (stopped, deadlocked) would hold the openers on guarded file systems past the answer
// bound, which only that worker keeps: once its heartbeat is silent for the stall bound, what it
// read is denied and it is killed (a stopped process dies of it too).
pid_t waitForWorker(pid_t worker, FanotifyGroupKeeper& guardGroup, int& status) {
  pid_t waited;
  if (!guardGroup.kept()) {
    while ((waited = waitpid(worker, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited;
  }
  for (;;) {
    waited = waitpid(worker, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited != 0) return waited;
    if (guardGroup.workerStalled()) break;
    std::this_thread::sleep_for(kWorkerWatchPeriod);
  }
  const std::size_t denied = guardGroup.takeOverFromStalled();
  std::fprintf(stderr,
               "%s | ERROR | Server: Client %d has not served the guard for %lld s: the %zu opens it held are "
               "denied and it is killed\n",
               logTimestamp(), static_cast<int>(worker),
               static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(guardGroup.stallBound()).count()),
               denied);
  kill(worker, SIGKILL);
  // A killed process can take long to go (a loaded machine, a wait in the kernel that only ends
  // later): meanwhile this process serves the group, so that the openers still get their
  // answer within the bound.
  for (;;) {
    waited = waitpid(worker, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited != 0) return waited;
    guardGroup.serveFor(kWorkerWatchPeriod);
  }
}

[[noreturn]] void runSupervisor() {
  std::fprintf(stderr, "%s | INFO  | Server: Init\n", logTimestamp());
  const pid_t supervisor = getpid();
  // The guard's fanotify group outlives each worker, so that a worker's end lets no open
  // through; without fanotify here each worker's guard makes its own.
  FanotifyGroupKeeper guardGroup;
  if (guardGroup.open())
    std::fprintf(stderr, "%s | INFO  | Server: the guard's fanotify group is kept across workers\n", logTimestamp());
  unsigned delay = 0;
  for (;;) {
    std::fprintf(stderr, "%s | INFO  | Server: Forking client thread\n", logTimestamp());
    int served[2] = {-1, -1};
    if (pipe2(served, O_CLOEXEC | O_NONBLOCK) != 0) served[0] = served[1] = -1;
    guardGroup.watchNextWorker();
    const pid_t child = fork();
    if (child < 0) {
      std::fprintf(stderr, "%s | ERROR | fork\n", logTimestamp());
      std::exit(1);
    }
    if (child == 0) {
      // A worker without its supervisor would serve on unwatched, and a new daemon could
      // not tell it is there.
      endWithParent(supervisor);
      if (served[0] >= 0) close(served[0]);
      workerServedFd = served[1];
      runWorker(guardGroup.handover());
    }
    guardGroup.handedOver();
    if (served[1] >= 0) close(served[1]);
    const std::time_t started = std::time(nullptr);
    std::fprintf(stderr, "%s | INFO  | Server: Client as PID %d\n", logTimestamp(), static_cast<int>(child));
    int status = 0;
    const uint64_t deniedBefore = guardGroup.deniedOverdue();
    const pid_t waited = waitForWorker(child, guardGroup, status);
    std::fprintf(stderr, "%s | INFO  | Server: Client finished...\n", logTimestamp());
    // First, before this process reads the group again: the sweep answers by number, and skips
    // only the numbers of the opens this process already holds (read while a stalled worker died).
    if (const std::size_t orphans = guardGroup.denyOrphans(); orphans > 0)
      std::fprintf(stderr, "%s | ERROR | Server: %zu opens the worker had not answered were denied\n", logTimestamp(),
                   orphans);
    logWorkerEnd(child, waited == child ? &status : nullptr);
    char byte = 0;
    const bool workerServed = served[0] >= 0 && read(served[0], &byte, 1) == 1;
    if (served[0] >= 0) close(served[0]);
    // A worker that keeps dying at start must not turn into a fork storm. Meanwhile the
    // opens on guarded file systems wait for the next worker, each within the answer bound.
    delay = nextRestartDelay(delay, std::time(nullptr) - started, workerServed);
    guardGroup.serveFor(std::chrono::seconds(delay));
    if (const uint64_t denied = guardGroup.deniedOverdue() - deniedBefore; denied > 0)
      std::fprintf(stderr,
                   "%s | ERROR | Server: %llu opens waited past the guard's answer bound for a worker and "
                   "were denied\n",
                   logTimestamp(), static_cast<unsigned long long>(denied));
  }
}

void prepareDataDirectory() {
  dataDirectory = L"/etc/vexo/";
  ensureDirectoryWide(dataDirectory + L"Temp/");
}

// The cloud store of older installations was kept plain; it moves to the scrambled form once.
void scrambleOldCloudStore(const std::string& directory) {
  const std::string path = directory + "vexo_007.dat";
  if (!isRegularFile(path) || SqliteEasy::isScrambledDatabase(path)) return;
  if (SqliteEasy::upgradeToScrambledDatabase(path))
    std::fprintf(stderr, "%s | INFO  | CDB has been encrypted successfully.\n", logTimestamp());
  else
    std::fprintf(stderr, "%s | ERROR | failed to encrypt CDB\n", logTimestamp());
}

void openDatabases() {
  const std::string directory = toUtf8(dataDirectory);
  SqliteEasy::initialize(false);
  std::fprintf(stderr, "%s | INFO  | Begin DB.\n", logTimestamp());
  SettingsDatabase* settings = SettingsDatabase::instance();
  settings->open(directory + "vexo_001.dat");
  // Only the first start of an installation stamps it.
  settings->setInt("private.InstallTime", static_cast<std::int32_t>(std::time(nullptr)), false);
  std::fprintf(stderr, "%s | INFO  | Begin RDB.\n", logTimestamp());
  ReportDatabase::instance()->open(directory + "vexo_002.dat");
  scrambleOldCloudStore(directory);
  // From here on every database opened without naming a file layer is scrambled.
  SqliteEasy::initialize(true);
}

void startCloudClient() {
  std::fprintf(stderr, "%s | INFO  | Begin CL.\n", logTimestamp());
  startThreatReporterThread();
  const bool managementSync = SettingsDatabase::instance()->getInt("private.hasqmcsync", 0) == 1;
  CloudCallbacks callbacks;
  callbacks.getProcessDetails = [](int64_t processId, ProcessInfo& process) {
    if (processId < INT32_MIN || processId > INT32_MAX) return false;
    return getProcessDetails(static_cast<int32_t>(processId), &process.guid, &process.executable.path,
                             &process.commandLine, &process.parentPath, &process.parentCommandLine,
                             &process.parentGuid);
  };
  callbacks.fileHashes = cloudFileHashesCallback;
  callbacks.isTelvoEnabled = [] { return isTelvoEnabled(); };
  // As the vendor loop reads it: the cloud service is sent to only when the key is 1.
  callbacks.isVendorCloudEnabled = [] { return SettingsDatabase::instance()->getInt("CL.Active", 0) == 1; };
  callbacks.getCurrentUserName = getCurrentUserName;
  callbacks.fillAgentStatus = [](AgentStateRecord* record) { fillAgentStatus(record); };
  callbacks.getMachineFacts = readMachineFacts;
  callbacks.getPackagesJson = [](nlohmann::json& packages, bool rescan) {
    return InstalledPackagesMonitor::instance().getPackagesJson(packages, rescan);
  };
  callbacks.getAutorunsJson = [](nlohmann::json& autoruns, bool rescan) {
    return AutorunMonitor::instance().getAutorunsJson(autoruns, rescan);
  };
  cloudClient =
      std::make_unique<CloudClient>(dataDirectory + L"vexo_007_03.dat", managementSync, dataDirectory, callbacks);
  setProcessCloudClient(cloudClient.get());
}

// A finish time of 0 means "disabled until the service restarts": this is that restart.
void reenableFeaturesDisabledUntilRestart() {
  static constexpr std::pair<const char*, const char*> kFeatures[] = {
      {"private.DC_finishTime", "DC.Active"},
      {"private.SG_finishTime", "SG.Active"},
  };
  SettingsDatabase* settings = SettingsDatabase::instance();
  for (const auto& [finishKey, activeKey] : kFeatures) {
    if (settings->getInt(finishKey, -1) == 0) {
      settings->setInt(finishKey, -1, true);
      settings->setInt(activeKey, 1, true);
    }
  }
}

int openControlSocket() {
  std::string failure;
  const int fd = createControlSocket(kControlSocketPath, &failure);
  if (fd < 0) {
    // The step's own word first ("socket", "bind", "listen"), then what went wrong.
    std::fprintf(stderr, "%s | ERROR | %s\n", logTimestamp(), failure.c_str());
    std::exit(1);
  }
  std::fprintf(stderr, "%s | INFO  | Daemon ready.\n", logTimestamp());
  return fd;
}

void replayDeviceEvents() {
  struct stat st;
  // Started directly rather than through the shell of system(), which would hand it every
  // descriptor of the worker, the guard's among them.
  if (stat("/usr/bin/udevadm", &st) == 0)
    (void)runProgramWaiting({"/usr/bin/udevadm", "trigger", "--action=add"});
  else if (stat("/sbin/udevadm", &st) == 0)
    (void)runProgramWaiting({"/sbin/udevadm", "trigger", "--action=add"});
  else
    std::fprintf(stderr, "%s | INFO  | udevadm not found in /usr/bin and /sbin\n", logTimestamp());
}

// Hands an accepted connection to its own "client_handler" thread, or closes it when the
// peer's share of connections is used up.
void startClientHandler(int fd) {
  auto connection = std::make_unique<ControlConnection>();
  connection->fd = fd;
  // Any local user can open connections as fast as the daemon accepts them: their refusals
  // are logged once a second with a count, never once each.
  static LogThrottle refusals;
  std::uint64_t heldBack = 0;
  if (!readPeerCredentials(fd, connection->peer)) {
    if (refusals.admit("no credentials", &heldBack))
      std::fprintf(stderr, "%s | ERROR | Control connection without peer credentials%s\n", logTimestamp(),
                   heldBackNote(heldBack).c_str());
    close(fd);
    return;
  }
  if (!takeConnectionSlot(connection->peer)) {
    if (refusals.admit("uid " + std::to_string(connection->peer.uid), &heldBack))
      std::fprintf(stderr, "%s | ERROR | Too many control connections, refused uid %d%s\n", logTimestamp(),
                   static_cast<int>(connection->peer.uid), heldBackNote(heldBack).c_str());
    close(fd);
    return;
  }
  // The receive of a silent client wakes every second, so its idle limit really ends it
  // and it can't hold its slot for ever.
  timeval wake{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  // Every reply is a whole megabyte record; room for a couple of them in the socket lets a
  // scan stream its per-file records without waiting on the client after every piece.
  const int sendBuffer = 2 * static_cast<int>(sizeof(ControlMessage));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);

  const PeerCredentials peer = connection->peer;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, runClientHandler, connection.get()) != 0) {
    releaseConnectionSlot(peer);
    close(fd);
    return;
  }
  connection.release();
  setThreadName(thread, "client_handler");
  pthread_detach(thread);
}

void tearDown() {
  serviceRunning = false;
  sleep(1);
  setProcessCloudClient(nullptr);
  cloudClient.reset();
  Yara::finalize();
  Scanner::end();
}

}  // namespace

unsigned nextRestartDelay(unsigned previousDelay, std::time_t lived, bool served) {
  if (served || lived >= kHealthyWorkerSeconds || previousDelay == 0) return 1;
  return previousDelay >= kMaxRestartDelay / 2 ? kMaxRestartDelay : previousDelay * 2;
}

std::string getEnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

int runService() {
  serviceRunning = true;
  selectProcessLocale();
  prepareDataDirectory();
  prepareTraceConfig();
  installScannerHooks();
  {
    ScanStageTable stages;
    registerEngineStages(stages);
    Scanner::setStageTable(stages);
  }
  Scanner::begin(dataDirectory.c_str());
  openDatabases();
  // Before anything can quarantine: copies and rows that a crash left apart are matched up.
  recoverQuarantine();
  startCloudClient();
  chooseOnAccessGuard();

  std::fprintf(stderr, "%s | INFO  | Init Config.\n", logTimestamp());
  writeConfigDefaults();
  removeInterruptedUpdateFiles();
  // Every verdict names its opener through the process monitor, whose first look lists the
  // running processes (their programs are read later, on the monitor's own thread): made
  // meanwhile, so that the first verdict finds it made. The guard's marks wait for the
  // signatures alone, whatever users run.
  std::thread processes;
  try {
    processes = std::thread([] { ProcessesMonitor::instance(); });
  } catch (const std::system_error&) {
  }
  reloadSignatures();
  // Opens to vet waited for these signatures (or for word that there are none).
  releaseAccessGuardHold();
  if (processes.joinable()) processes.join();
  ExclusionRules::instance().load();
  reenableFeaturesDisabledUntilRestart();
  if (managementHooks().startServerConnection != nullptr) managementHooks().startServerConnection();
  startServiceTimer();

  const int listener = openControlSocket();
  // The supervisor's back-off is for workers that die before they serve.
  if (workerServedFd >= 0) {
    (void)!write(workerServedFd, "s", 1);
    close(workerServedFd);
    workerServedFd = -1;
  }
  replayDeviceEvents();
  // Inventory monitors, each made on first use and resumed right after.
  ProcessesMonitor::instance().resume();
  ServicesMonitor::instance().resume();
  UserAndGroupMonitor::instance().resume();
  KernelModulesMonitor::instance().resume();
  CronjobMonitor::instance().resume();
  InstalledPackagesMonitor::instance().resume();
  ConnectionMonitor::instance().resume();
  AutorunMonitor::instance().resume();
  if (cloudManagerHooks().setCloudThreadsRunning != nullptr) cloudManagerHooks().setCloudThreadsRunning(true);

  for (;;) {
    unsigned char address[110];
    socklen_t length = sizeof address;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(address), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      startClientHandler(fd);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EMFILE) {
      std::fprintf(stderr, "%s | ERROR | accept error, recovering and continuing...\n", logTimestamp());
      sleep(1);
      continue;
    }
    std::fprintf(stderr, "%s | ERROR | accept error, unrecoverable error, exiting.\n", logTimestamp());
    tearDown();
    return 0;
  }
}

int runDaemon(int argc, char** argv) {
  processStartTime = std::time(nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Children are not reaped behind our back: the supervisor reports how each worker ended and
  // the archive tool how each helper ended, and everything that starts a child waits for it.
  signal(SIGCHLD, SIG_DFL);

  if (argc == 2 && std::string_view(argv[1]) == "-v") {
    std::printf("%d.%d.%d.%d\n", 3, 2, 5, 351);
    return 0;
  }
  // Two daemons would share the data directory and fight over the control socket.
  std::string holder;
  const DaemonLock lock = takeDaemonLock("/etc/vexo/", &holder);
  if (lock == DaemonLock::kHeldByAnother) {
    std::fprintf(stderr, "%s | ERROR | Another VlCcSvcd (pid %s) holds /etc/vexo/%s; exiting.\n", logTimestamp(),
                 holder.empty() ? "unknown" : holder.c_str(), kDaemonLockName);
    return 1;
  }
  if (lock == DaemonLock::kUnusable)
    std::fprintf(stderr, "%s | ERROR | Cannot lock /etc/vexo/%s: a second daemon would not be noticed\n",
                 logTimestamp(), kDaemonLockName);
  if (argc == 2 && std::string_view(argv[1]) == "-r") {
    std::fprintf(stderr, "%s | INFO  | Running in foreground mode\n", logTimestamp());
    runService();
    return 0;
  }
  runSupervisor();
}
