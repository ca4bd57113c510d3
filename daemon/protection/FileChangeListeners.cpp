/*
 * Builds the table that the dispatcher's change thread walks from front to back for each changed
 * path. The first entry passes the path to the hash cache's markChanged; the functions behind the
 * other entries have empty bodies, so the path goes no further there.
 */
#include "protection/FileChangeListeners.h"

#include "scanner/caches/FileHashCache.h"

namespace StandIn {
void ServicesMonitor::onFileChanged(const std::string&) {}
void CronjobMonitor::onFileChanged(const std::string&) {}
void UserAndGroupMonitor::onFileChanged(const std::string&) {}
void KernelModulesMonitor::onFileChanged(const std::string&) {}
void AutorunMonitor::onFileChanged(const std::string&) {}
void InstalledPackagesMonitor::onFileChanged(const std::string&) {}
}  // namespace StandIn

// Each call builds a new vector; the dispatcher keeps the one it was constructed with.
std::vector<FileChangeListener> fileChangeListeners()
{
    return {
        {"FileHashCache", [](const std::string& path) { FileHashCache::instance().markChanged(path); }},
        {"ServicesMonitor", StandIn::ServicesMonitor::onFileChanged},
        {"CronjobMonitor", StandIn::CronjobMonitor::onFileChanged},
        {"UserAndGroupMonitor", StandIn::UserAndGroupMonitor::onFileChanged},
        {"KernelModulesMonitor", StandIn::KernelModulesMonitor::onFileChanged},
        {"AutorunMonitor", StandIn::AutorunMonitor::onFileChanged},
        {"InstalledPackagesMonitor", StandIn::InstalledPackagesMonitor::onFileChanged},
    };
}
