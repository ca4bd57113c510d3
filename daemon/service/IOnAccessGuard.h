// The interface of the on-access guards: one over the kernel modules, one over fanotify. The
// service core only chooses one at start-up, hands it the verdict callback and switches it on
// and off; the guards themselves live with the real-time protection.
#pragma once

#include <cstdint>
#include <string>

// An access to vet: the file, the kind of access (2: opened for writing) and who made it.
struct AccessEvent {
    std::string path;
    int32_t kind = 0;
    int32_t processId = -1;
};

// 1 blocks the access, 0 lets it through.
using AccessVerdictCallback = int (*)(const AccessEvent& event);

class IOnAccessGuard {
public:
    virtual ~IOnAccessGuard() = default;
    // Keeps the callback and starts the workers paused.
    virtual bool init(AccessVerdictCallback* callback) = 0;
    // Both do nothing when the guard is already in that state.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void finalize() = 0;
    virtual void addCleanPath(const std::string& path) = 0;
    virtual bool isCleanPath(const std::string& path) = 0;
    virtual void removeCleanPath(const std::string& path) = 0;
    // Forgets every path remembered as clean.
    virtual void clearCleanPaths() = 0;
    virtual bool isActive() = 0;
};
