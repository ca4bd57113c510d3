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
#include "service/Supervisor.h"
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
#include <string_view>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

std::time_t processStartTime = 0;
std::atomic<bool> serviceRunning{false};

namespace {

constexpr unsigned kMaxRestartDelay = 64;
// A worker that lived at least this long was serving; its end is no start-up failure.
constexpr std::time_t kHealthyWorkerSeconds = 30;

std::unique_ptr<CloudClient> cloudClient;

// The worker's end of the pipe on which it tells its supervisor that it serves; -1 without one.
int workerServedFd = -1;
// The descriptor of the daemon's lock, held by the supervisor (or the foreground process).
int daemonLockFd = -1;

void runWorker(const FanotifyHandover& guardGroup, int servedFd) {
  // The lock is the supervisor's: a worker killed while a thread of it waits in the kernel keeps
  // its descriptors until that wait ends, and with the lock's it would keep the next daemon from
  // starting long after the stop. (A worker never outlives its supervisor otherwise.)
  if (daemonLockFd >= 0) close(daemonLockFd);
  workerServedFd = servedFd;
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
  ReportDatabase::instance()->setRetention([settings] { return ReportDatabase::retentionOf(*settings); });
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

// Inventory monitors, each made on first use and resumed right after, then the cloud threads.
void startMonitors() {
  ProcessesMonitor::instance().resume();
  ServicesMonitor::instance().resume();
  UserAndGroupMonitor::instance().resume();
  KernelModulesMonitor::instance().resume();
  CronjobMonitor::instance().resume();
  InstalledPackagesMonitor::instance().resume();
  ConnectionMonitor::instance().resume();
  AutorunMonitor::instance().resume();
  if (cloudManagerHooks().setCloudThreadsRunning != nullptr) cloudManagerHooks().setCloudThreadsRunning(true);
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
  // The monitors' first looks walk what users keep (homes, processes, connections), so they are
  // made on a thread of their own, in their order, while the control socket already answers:
  // root's status never waits for them. A request that needs a monitor not yet made makes it,
  // as any early user may.
  std::thread monitors;
  try {
    monitors = std::thread(startMonitors);
    setThreadName(monitors.native_handle(), "monitor_start");
  } catch (const std::system_error&) {
    startMonitors();
  }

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
    // The monitors publish to the cloud client that the teardown ends.
    if (monitors.joinable()) monitors.join();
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
  const DaemonLock lock = takeDaemonLock("/etc/vexo/", &holder, &daemonLockFd);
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
  runSupervisor(runWorker);
}
