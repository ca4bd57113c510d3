// Who hears of a changed file: the file hash cache, so that a stale hash is dropped, then the
// inventory monitors that watch configuration files. Each decides for itself whether the path
// concerns it; the dispatcher does not filter.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct FileChangeListener {
    const char* name;
    std::function<void(const std::string& path)> onFileChanged;
};

// The daemon's table, in the order a change must reach them: the hash cache, then the services,
// cron, users and groups, kernel modules, autorun and installed-packages monitors.
std::vector<FileChangeListener> fileChangeListeners();

// The inventory monitors are not built yet: each stand-in carries the real monitor's name and
// ignores the path. When a monitor lands, its entry in the table calls the real one.
namespace StandIn {
struct ServicesMonitor {
    static void onFileChanged(const std::string& path);
};
struct CronjobMonitor {
    static void onFileChanged(const std::string& path);
};
struct AutorunMonitor {
    static void onFileChanged(const std::string& path);
};
struct InstalledPackagesMonitor {
    static void onFileChanged(const std::string& path);
};
}  // namespace StandIn
