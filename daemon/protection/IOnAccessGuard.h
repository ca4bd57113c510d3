// The interface of the on-access guards: one over the kernel modules, one over fanotify. The
// service core chooses one at start-up, hands it the verdict slot and switches it on and off;
// it drives the guard only through this class.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One access to vet, built on the worker's stack for one verdict.
struct AccessEvent {
  // The file's path as the interceptor or fanotify gave it: for logs, reports and exclusions.
  std::string path;
  // 0: an access to vet (a close, or an open that is not for writing); 2: a write access
  // (opened for writing, or closed after writing).
  int32_t kind = 0;
  // The accessing process.
  int32_t pid = -1;
  // The file that was opened, read-only and owned by the guard, when the guard holds it: the
  // verdict reads the file through it and never looks the path up again. -1: none.
  int descriptor = -1;
  // Given by a guard that runs, once it has answered the access, the work the verdict leaves
  // here (work the answer need not wait for), later and on another thread: the work holds
  // whatever it needs, a descriptor of its own included. Null: the verdict leaves none.
  std::vector<std::function<void()>>* afterAnswer = nullptr;
};

// 0 allows the access; any other value blocks it.
using AccessVerdictFn = int32_t (*)(const AccessEvent& event);

class IOnAccessGuard {
 public:
  virtual ~IOnAccessGuard() = default;
  // Keeps the address of the verdict slot (the slot outlives the guard and is read at every
  // verdict) and starts the guard's threads, paused. A second init while initialized does
  // nothing.
  virtual void init(AccessVerdictFn* verdictSlot) = 0;
  // Switch vetting on and off; both do nothing when the guard is already in that state, and
  // only log when it is not initialized.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void finalize() = 0;
  // The clean-path set: a path in it was last answered allow and is not vetted again until
  // it is removed.
  virtual void addCleanPath(const std::string& path) = 0;
  virtual bool isCleanPath(const std::string& path) = 0;
  virtual void removeCleanPath(const std::string& path) = 0;
  virtual void clearCleanPaths() = 0;
  // True while vetting is on (not paused).
  virtual bool isActive() = 0;
};
