/*
 * Runs worker threads that each read vetting requests from a device client of their own and answer
 * allow or deny. init starts them paused; start and stop run the control script and flip the
 * paused flag, which handleRequest looks at for each request. A request passes from requestLoop to
 * handleRequest, which settles the cases that need no verdict and sends the others through vet to
 * the verdict function and the clean-path set. Worker counts live under workersMutex_, and the
 * destructor uses them to wait for the last worker.
 */
#include "protection/TIRNOnAccessGuard.h"

#include "foundation/BoundedReader.h"
#include "foundation/Log.h"
#include "foundation/SpawnFileActions.h"
#include "foundation/ThreadName.h"
#include "protection/FileChangeDispatcher.h"
#include "protection/InterceptorDeviceClient.h"

#include "tirn-vettingclient.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Fields of a file-access request, as offsets from the start of the packet.
constexpr uint64_t kResponseRequiredOffset = 16;
constexpr uint64_t kPidOffset = 44;
constexpr uint64_t kOperationOffset = 56;
constexpr uint64_t kOpenFlagsOffset = 60;
constexpr uint64_t kModeOffset = 64;
constexpr uint64_t kPathOffset = 68;

constexpr uint32_t kFileRequestBit = 0x1000;
constexpr uint32_t kFileSystemRequestBit = 0x2000;

// The interceptor's file-system operations.
constexpr uint32_t kOperationOpen = 1;
constexpr uint32_t kOperationClose = 2;

constexpr uint32_t kFileTypeMask = 0xF000;
constexpr uint32_t kRegularFile = 0x8000;
// The open(2) access mode: 0 read, 1 write, 2 read-write.
constexpr uint32_t kAccessModeMask = 3;

constexpr int32_t kAllow = 0;
constexpr int32_t kDeny = 1;

constexpr auto kFirstReadPause = std::chrono::milliseconds(1);
constexpr auto kLongestReadPause = std::chrono::milliseconds(1000);
constexpr auto kMalformedLogPeriod = std::chrono::seconds(60);

bool inSystemTree(const std::string& path) {
  // The closing slash belongs to each prefix, so "/proc/1/maps" matches while "/process/a" does
  // not.
  for (const char* tree : {"/proc/", "/dev/", "/sys/", "/run/"})
    if (path.compare(0, std::strlen(tree), tree) == 0) return true;
  return false;
}

}  // namespace

bool readTirnFileRequest(const uint8_t* block, uint64_t size, TirnFileRequest& out) {
  const BoundedReader reader(block, size);
  // The path needs at least one byte, its terminator, so the shortest block accepted has 69 bytes
  // and yields an empty path.
  if (reader.size() <= kPathOffset) return false;
  const auto* path = reader.data() + kPathOffset;
  // The search stops at the block's end, so an unterminated path is refused. In a 71-byte block
  // holding "/a", three bytes are searched, the terminator is found at offset 70 and the path gets
  // length 2.
  const auto* end = static_cast<const uint8_t*>(std::memchr(path, '\0', reader.size() - kPathOffset));
  if (end == nullptr) return false;
  out.pid = static_cast<int32_t>(reader.le32(kPidOffset));
  out.operation = reader.le32(kOperationOffset);
  out.openFlags = reader.le32(kOpenFlagsOffset);
  out.mode = reader.le32(kModeOffset);
  out.path.assign(reinterpret_cast<const char*>(path), static_cast<size_t>(end - path));
  return true;
}

TIRNOnAccessGuard& TIRNOnAccessGuard::instance() {
  // Never deleted, so the detached workers can go on using it while the process exits.
  static TIRNOnAccessGuard* guard = new TIRNOnAccessGuard();
  return *guard;
}

TIRNOnAccessGuard::TIRNOnAccessGuard(TIRNGuardOptions options) : options_(std::move(options)) {}

TIRNOnAccessGuard::~TIRNOnAccessGuard() {
  // Workers are detached and hold a plain pointer to this object, so it must outlive them. Setting
  // ending_ under the mutex keeps a worker in pauseWorker from missing the wake-up between its
  // check and its wait.
  std::unique_lock lock(workersMutex_);
  ending_.store(true);
  workersChanged_.notify_all();
  workersChanged_.wait(lock, [this] { return liveWorkers_ == 0; });
}

void TIRNOnAccessGuard::init(AccessVerdictFn* verdictSlot) {
  if (initialized()) return;
  std::fprintf(stderr, "%s | INFO  | Going to initialize guard...\n", logTimestamp());
  setVerdictSlot(verdictSlot);
  // Paused before the first thread exists: a worker that reads a request before start() answers
  // allow instead of asking for a verdict.
  setPaused(true);
  int started = 0;
  // An option of 0 or less still gives one worker, and one above kWorkers gives kWorkers.
  const uint32_t workers = static_cast<uint32_t>(std::clamp(options_.workers, 1, kWorkers));
  for (uint32_t index = 0; index < workers; ++index) {
    for (int attempt = 0; attempt < std::max(1, options_.spawnAttempts); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(options_.spawnPause);
      auto* argument = new WorkerArgument{this, index, 0, 0};
      {
        // Counted before the thread is created, because a worker may run to its end and subtract
        // itself before the creating call returns.
        std::lock_guard lock(workersMutex_);
        ++liveWorkers_;
      }
      pthread_t thread;
      const int created = options_.createThread ? options_.createThread(&thread, &workerThread, argument)
                                                : pthread_create(&thread, nullptr, &workerThread, argument);
      if (created == 0) {
        pthread_detach(thread);
        ++started;
        break;
      }
      std::fprintf(stderr, "%s | ERROR | Spawning thread %u failed!\n", logTimestamp(), index);
      // The thread never ran, so the argument still belongs to this function; once creation
      // succeeds, workerThread deletes it. The count taken above is given back before the next
      // attempt.
      delete argument;
      std::lock_guard lock(workersMutex_);
      --liveWorkers_;
      workersChanged_.notify_all();
    }
  }
  std::fprintf(stderr, "%s | INFO  | All %d guard threads are up and running.\n", logTimestamp(), started);
  setInitialized(true);
  std::fprintf(stderr, "%s | INFO  | Guard initialized.\n", logTimestamp());
}

void TIRNOnAccessGuard::start() {
  std::lock_guard lock(switchMutex_);
  if (!initialized()) {
    std::fprintf(stderr, "%s | INFO  | Guard is Not initialized yet, returning from start...\n", logTimestamp());
    return;
  }
  if (!paused()) return;
  // The service asks every second while the guard should run: a script that keeps failing is
  // tried again only after a while, and reported once until it works.
  const auto now = std::chrono::steady_clock::now();
  if (enableFailing_ && now - lastEnableAttempt_ < options_.enableRetryPeriod) return;
  lastEnableAttempt_ = now;
  const int status = runControlScript("tirn_enable");
  if (status != 0) {
    if (!enableFailing_)
      std::fprintf(stderr,
                   "%s | ERROR | Control script %s failed to run tirn_enable (status %d), the guard stays "
                   "paused\n",
                   logTimestamp(), options_.controlScript.c_str(), status);
    enableFailing_ = true;
    return;
  }
  enableFailing_ = false;
  std::fprintf(stderr, "%s | INFO  | Start called...\n", logTimestamp());
  // Set only after the script has succeeded; from here on workers ask for verdicts instead of
  // answering allow.
  setPaused(false);
  std::fprintf(stderr, "%s | INFO  | All threads signaled to do their work!\n", logTimestamp());
}

void TIRNOnAccessGuard::stop() {
  std::lock_guard lock(switchMutex_);
  if (!initialized()) {
    std::fprintf(stderr, "%s | INFO  | Guard is Not initialized yet, returning from stop...\n", logTimestamp());
    return;
  }
  if (paused()) return;
  std::fprintf(stderr, "%s | INFO  | Going to stop Guard...\n", logTimestamp());
  const int status = runControlScript("tirn_disable");
  if (status != 0)
    std::fprintf(stderr, "%s | ERROR | Control script %s failed to run tirn_disable (status %d)\n", logTimestamp(),
                 options_.controlScript.c_str(), status);
  // Paused whatever the script did: requests that still come are answered allow at once.
  setPaused(true);
}

void TIRNOnAccessGuard::finalize() {
  std::lock_guard lock(switchMutex_);
  if (!paused()) {
    std::fprintf(stderr, "%s | INFO  | Guard is running, Stop it first.\n", logTimestamp());
    return;
  }
  // Only the flag changes here: the workers keep running and, as the guard is paused, answer
  // allow.
  setInitialized(false);
}

bool TIRNOnAccessGuard::waitForReadingWorkers(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(workersMutex_);
  // Counts only workers that opened both devices. A worker that failed to do so never adds to the
  // count, so the wait may end at the limit with false.
  return workersChanged_.wait_for(lock, limit, [&] { return readingWorkers_ >= count; });
}

int TIRNOnAccessGuard::liveWorkers() {
  std::lock_guard lock(workersMutex_);
  return liveWorkers_;
}

int TIRNOnAccessGuard::runControlScript(const char* function) {
  // The script's path goes in as an argument, never into the command text.
  const std::string command = std::string("source \"$1\" && ") + function;
  // After the command text, bash takes the next argument as $0 and the one after it as $1; the
  // second "bash" fills $0 so that the script's path lands in $1.
  std::vector<char*> argv = {const_cast<char*>("bash"),
                             const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()),
                             const_cast<char*>("bash"),
                             const_cast<char*>(options_.controlScript.c_str()),
                             nullptr};
  // The actions run in the order they are added: descriptor 1 must lead to /dev/null before it is
  // copied to 2.
  SpawnFileActions spawn;
  // Nothing the script prints lands among the log lines, and it holds none of the daemon's
  // descriptors (the workers' device clients above all).
  const bool prepared = spawn.ready &&
                        posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                        posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                        posix_spawn_file_actions_adddup2(&spawn.actions, 1, 2) == 0 &&
                        posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3) == 0;
  pid_t child = -1;
  if (!prepared || posix_spawn(&child, options_.shell.c_str(), &spawn.actions, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  // Waits as long as the script runs. start and stop hold switchMutex_ meanwhile, so neither can
  // overtake the other's script.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A script ended by a signal is reported as a shell would do it: signal 9 gives 137. Callers
  // treat 0 alone as success.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

void* TIRNOnAccessGuard::workerThread(void* argument) {
  auto* record = static_cast<WorkerArgument*>(argument);
  TIRNOnAccessGuard* guard = record->guard;
  guard->runWorker(*record);
  delete record;
  // The count drops and the notice goes out under the mutex, so the destructor cannot finish
  // before this thread has let go of it. The guard must not be touched after that.
  std::lock_guard lock(guard->workersMutex_);
  --guard->liveWorkers_;
  guard->workersChanged_.notify_all();
  return nullptr;
}

void TIRNOnAccessGuard::runWorker(const WorkerArgument& argument) {
  const uint32_t index = argument.index;
  char name[16];
  std::snprintf(name, sizeof name, "guard_%u", index);
  setThreadName(pthread_self(), name);

  int exclusionFd = -1;
  int vettingFd = -1;
  // Both devices are opened here, not in init, since a vetting client may only be used by the
  // thread that opened it. The exclusion comes first and must be active before the client exists,
  // so that the worker's own file accesses do not come back as requests. A failure at any step
  // skips the loop and falls through to the closing below.
  exclusionFd = openProcessExclusion();
  if (exclusionFd < 0) {
    std::fprintf(stderr, "%s | ERROR | @@@ thread [%u] pe_init error!\n", logTimestamp(), index);
  } else if (setProcessExclusionActive(exclusionFd) < 0) {
    std::fprintf(stderr, "%s | ERROR | @@@ thread [%u] pe_active error!\n", logTimestamp(), index);
  } else if ((vettingFd = openVettingClient(argument.group, argument.timeoutMs)) < 0) {
    std::fprintf(stderr, "%s | ERROR | @@@ thread [%u] Failed to initialize vc!\n", logTimestamp(), index);
  } else {
    {
      std::lock_guard lock(workersMutex_);
      ++readingWorkers_;
      workersChanged_.notify_all();
    }
    requestLoop(index, vettingFd);
    std::lock_guard lock(workersMutex_);
    --readingWorkers_;
  }
  // Closed in reverse order, so the exclusion covers the client's whole life.
  if (vettingFd >= 0) closeVettingClient(vettingFd);
  if (exclusionFd >= 0) closeProcessExclusion(exclusionFd);
  std::fprintf(stderr, "%s | INFO  | @@@ thread [%u] Cleaning up things and exiting.\n", logTimestamp(), index);
}

bool TIRNOnAccessGuard::pauseWorker(std::chrono::milliseconds pause) {
  std::unique_lock lock(workersMutex_);
  // True means the pause ran its full length, false that the guard is ending. Other notices on the
  // same condition only cause the predicate to be checked again.
  return !workersChanged_.wait_for(lock, pause, [this] { return ending_.load(); });
}

void TIRNOnAccessGuard::requestLoop(uint32_t index, int vettingFd) {
  // Reads that keep failing (the interceptor core gone, say) must not spin: each failure in a
  // row doubles the pause, up to a second, and a good read ends the streak.
  std::chrono::milliseconds pause{0};
  while (!ending_.load()) {
    uint8_t* request = readVettingRequest(vettingFd);
    if (request == nullptr) {
      // Failures in a row pause for 1, 2, 4 and so on up to 512 ms, then 1000 ms each, since 1024
      // is cut to the limit.
      pause = pause.count() == 0 ? kFirstReadPause : std::min(pause * 2, kLongestReadPause);
      if (!pauseWorker(pause)) return;
      continue;
    }
    pause = std::chrono::milliseconds(0);
    handleRequest(index, vettingFd, request);
    freeVettingRequest(vettingFd, request);
  }
}

void TIRNOnAccessGuard::handleRequest(uint32_t index, int vettingFd, const uint8_t* request) {
  // The client hands over exactly the header and the payload it announced.
  const uint32_t payloadLength = BoundedReader(request, sizeof(TirnProtocolHeader)).le32(8);
  // The sum is made in 64 bits so that a large announced length cannot wrap. A payload of 60 bytes
  // gives a block of 72, the bound for every field read below.
  const BoundedReader block(request, uint64_t{sizeof(TirnProtocolHeader)} + payloadLength);
  const uint32_t type = block.le32(0);
  // A block too short to say whether a verdict is awaited cannot carry a wait for one.
  uint32_t responseRequired = 0;
  const bool required = block.readLE32(kResponseRequiredOffset, responseRequired) && responseRequired != 0;

  if (paused()) {
    if (required) answer(index, vettingFd, request, kAllow);
    return;
  }
  if ((type & kFileRequestBit) == 0) {
    if ((type & kFileSystemRequestBit) != 0 && required) answer(index, vettingFd, request, kAllow);
    return;
  }

  TirnFileRequest file;
  if (!readTirnFileRequest(block.data(), block.size(), file)) {
    reportMalformed(index, block.size(), required);
    if (required) answer(index, vettingFd, request, kAllow);
    return;
  }
  // The mode's top four bits hold the file type: 0x81A4, a regular file with mode 0644, masks to
  // 0x8000 and goes on, while a directory's 0x41ED masks to 0x4000 and is allowed here.
  if (inSystemTree(file.path) || (file.mode & kFileTypeMask) != kRegularFile) {
    answer(index, vettingFd, request, kAllow);
    return;
  }
  if (!required) return;

  // Both write modes count: flags ending in the bits 01 or 10 give true, and 00, reading only,
  // gives false.
  const bool forWriting = (file.openFlags & kAccessModeMask) != 0;
  // Stays allow wherever no branch below calls vet: an open, or the close of a file that was only
  // read and is in the clean-path set.
  int32_t response = kAllow;
  if (file.operation == 0 || file.operation == kOperationClose) {
    // A file closed after writing holds content nobody has vetted yet, whatever the
    // clean-path set says; a file only read is answered from the set.
    if (forWriting)
      response = vet(file.path, 2, file.pid);
    else if (!isCleanPath(file.path))
      response = vet(file.path, 0, file.pid);
  } else if (file.operation == kOperationOpen && forWriting) {
    // Nothing is written yet: the content is vetted at the close.
    removeCleanPath(file.path);
    // The same event goes to the dispatcher twice, once as a change and once as a written file,
    // before the answer lets the opener continue.
    const FileEvent written{2, file.path, file.pid};
    dispatcher().postChange(written);
    dispatcher().postWrittenFile(written);
  }
  answer(index, vettingFd, request, response);
}

int32_t TIRNOnAccessGuard::vet(const std::string& path, int32_t kind, int32_t pid) {
  const AccessEvent event{path, kind, pid};
  // Any value but 0 denies. verdictOf returns 1 while no function is set, so a guard without one
  // denies what it vets.
  if (verdictOf(event) != 0) {
    // A close after writing is vetted even when the path is in the set; denied, it must not
    // stay there to let the next reader through.
    removeCleanPath(path);
    return kDeny;
  }
  // The next close after reading this path is answered from the set, without a verdict call, until
  // an open for writing, a denial or an emptying of the set removes it.
  addCleanPath(path);
  return kAllow;
}

void TIRNOnAccessGuard::answer(uint32_t index, int vettingFd, const uint8_t* request, int32_t response) {
  // A failed write is logged and not repeated; the worker goes on to its next request.
  if (sendVettingResponse(vettingFd, request, response) < 0)
    std::fprintf(stderr, "%s | ERROR | @@@ thread [%u] Failed to response!\n", logTimestamp(), index);
}

void TIRNOnAccessGuard::reportMalformed(uint32_t index, uint64_t size, bool answered) {
  uint64_t count = 0;
  {
    std::lock_guard lock(malformedMutex_);
    ++malformedRequests_;
    const auto now = std::chrono::steady_clock::now();
    // The count rises even when the line is held back. Malformed requests at 0, 10 and 70 seconds
    // log at 0 with a count of 1 and at 70 with a count of 3.
    if (malformedLogged_ && now - lastMalformedLog_ < kMalformedLogPeriod) return;
    malformedLogged_ = true;
    lastMalformedLog_ = now;
    // Copied under the lock so that the printing can happen after it is released.
    count = malformedRequests_;
  }
  std::fprintf(stderr, "%s | ERROR | @@@ thread [%u] Malformed file request of %llu bytes %s (%llu malformed so far)\n",
               logTimestamp(), index, static_cast<unsigned long long>(size),
               answered ? "answered allow" : "left unanswered", static_cast<unsigned long long>(count));
}

FileChangeDispatcher& TIRNOnAccessGuard::dispatcher() {
  return options_.dispatcher ? *options_.dispatcher : FileChangeDispatcher::instance();
}
