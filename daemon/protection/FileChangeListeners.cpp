#include "protection/FileChangeListeners.h"

#include "monitors/KernelModulesMonitor.h"
#include "monitors/UserAndGroupMonitor.h"
#include "scanner/FileHashCache.h"

namespace StandIn {
void ServicesMonitor::onFileChanged(const std::string&) {}
void CronjobMonitor::onFileChanged(const std::string&) {}
void AutorunMonitor::onFileChanged(const std::string&) {}
void InstalledPackagesMonitor::onFileChanged(const std::string&) {}
}  // namespace StandIn

std::vector<FileChangeListener> fileChangeListeners()
{
    return {
        {"FileHashCache", [](const std::string& path) { FileHashCache::instance().markChanged(path); }},
        {"ServicesMonitor", StandIn::ServicesMonitor::onFileChanged},
        {"CronjobMonitor", StandIn::CronjobMonitor::onFileChanged},
        {"UserAndGroupMonitor",
         [](const std::string& path) { UserAndGroupMonitor::instance().onFileChanged(path); }},
        {"KernelModulesMonitor",
         [](const std::string& path) { KernelModulesMonitor::instance().onFileChanged(path); }},
        {"AutorunMonitor", StandIn::AutorunMonitor::onFileChanged},
        {"InstalledPackagesMonitor", StandIn::InstalledPackagesMonitor::onFileChanged},
    };
}
