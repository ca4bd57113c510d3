// The on-access guard over the kernel modules. Eight detached "guard_%d" workers each keep the
// daemon's own accesses out of interception through the process-exclusion device, hold a
// registered client of the vetting-client device, read the interceptor's requests and answer
// them: at once, from the clean-path set, or after asking the verdict function. Interception in
// the kernel is switched on and off through the modules' control script.
//
// Written files are vetted when they are closed, not when they are opened: an open for writing
// only takes the path out of the clean-path set and hands it to the file-change dispatcher, and
// the close of a file that was opened for writing is always vetted.
#pragma once

#include "protection/OnAccessGuardBase.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class FileChangeDispatcher;

// The fields of a file-access request that the guard reads.
struct TirnFileRequest {
  int32_t pid = 0;
  uint32_t operation = 0;
  uint32_t openFlags = 0;
  uint32_t mode = 0;
  std::string path;
};

// Reads the file-access request in the `size` bytes of `block` (header first). False, with
// nothing read past the block, when the block does not hold every fixed field or its path does
// not end inside the block.
bool readTirnFileRequest(const uint8_t* block, uint64_t size, TirnFileRequest& out);

struct TIRNGuardOptions {
  // The modules' control script; sourced, it defines tirn_enable and tirn_disable.
  std::string controlScript = "/opt/quorvex/tirn/tirn";
  // The shell that sources it. The script relies on "source", which a plain POSIX shell (dash
  // on Debian) does not know.
  std::string shell = "/bin/bash";
  // After a failed tirn_enable, start tries again no sooner than this.
  std::chrono::milliseconds enableRetryPeriod{60000};
  // The process-wide dispatcher when null.
  FileChangeDispatcher* dispatcher = nullptr;
  // Creates a worker as pthread_create does (tests make it fail); pthread_create when empty.
  std::function<int(pthread_t*, void* (*)(void*), void*)> createThread;
  // Workers init starts; fewer only where a benchmark compares worker counts.
  int workers = 8;
  // A worker whose thread cannot be created is tried this many times, with the pause between.
  int spawnAttempts = 5;
  std::chrono::milliseconds spawnPause{100};
};

class TIRNOnAccessGuard : public OnAccessGuardBase {
 public:
  static constexpr int kWorkers = 8;

  // The process-wide guard. Never destroyed: its detached workers use it until the process
  // ends.
  static TIRNOnAccessGuard& instance();

  explicit TIRNOnAccessGuard(TIRNGuardOptions options = {});
  // Tells the workers this guard started to end and waits for them. A worker blocked in a read
  // ends only once the device wakes it, so a test shuts its device down first.
  ~TIRNOnAccessGuard() override;
  TIRNOnAccessGuard(const TIRNOnAccessGuard&) = delete;
  TIRNOnAccessGuard& operator=(const TIRNOnAccessGuard&) = delete;

  void init(AccessVerdictFn* verdictSlot) override;
  void start() override;
  void stop() override;
  void finalize() override;

  // Waits until `count` workers have finished their set-up and read requests; false when that
  // did not happen within `limit`.
  bool waitForReadingWorkers(int count, std::chrono::milliseconds limit);
  // Workers that have not ended.
  int liveWorkers();

 private:
  // One per worker, on the heap; the worker frees it when it ends.
  struct WorkerArgument {
    TIRNOnAccessGuard* guard;
    uint32_t index;
    uint32_t group;
    uint32_t timeoutMs;
  };

  static void* workerThread(void* argument);
  void runWorker(const WorkerArgument& argument);
  void requestLoop(uint32_t index, int vettingFd);
  // Decides one request and writes its answer, if it gets one.
  void handleRequest(uint32_t index, int vettingFd, const uint8_t* request);
  int32_t vet(const std::string& path, int32_t kind, int32_t pid);
  void answer(uint32_t index, int vettingFd, const uint8_t* request, int32_t response);
  void reportMalformed(uint32_t index, uint64_t size, bool answered);
  // Sleeps for `pause` unless the guard is told to end meanwhile; false once it is.
  bool pauseWorker(std::chrono::milliseconds pause);
  FileChangeDispatcher& dispatcher();
  // The exit status of "source <script> && <function>" run through the shell; -1 when the
  // shell could not be started, 128 + the signal when it was killed.
  int runControlScript(const char* function);

  const TIRNGuardOptions options_;

  // Serialises start and stop, which the service calls from more than one thread.
  std::mutex switchMutex_;
  bool enableFailing_ = false;
  std::chrono::steady_clock::time_point lastEnableAttempt_{};

  std::mutex workersMutex_;
  std::condition_variable workersChanged_;
  int liveWorkers_ = 0;
  int readingWorkers_ = 0;
  std::atomic<bool> ending_{false};

  std::mutex malformedMutex_;
  uint64_t malformedRequests_ = 0;
  std::chrono::steady_clock::time_point lastMalformedLog_{};
  bool malformedLogged_ = false;
};
