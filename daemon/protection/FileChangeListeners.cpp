#include "protection/FileChangeListeners.h"

#include "monitors/AutorunMonitor.h"
#include "monitors/CronjobMonitor.h"
#include "monitors/InstalledPackagesMonitor.h"
#include "monitors/ServicesMonitor.h"
#include "scanner/FileHashCache.h"

namespace StandIn {
void UserAndGroupMonitor::onFileChanged(const std::string&) {}
void KernelModulesMonitor::onFileChanged(const std::string&) {}
}  // namespace StandIn

std::vector<FileChangeListener> fileChangeListeners()
{
    return {
        {"FileHashCache", [](const std::string& path) { FileHashCache::instance().markChanged(path); }},
        {"ServicesMonitor", [](const std::string& path) { ServicesMonitor::instance().onFileChanged(path); }},
        {"CronjobMonitor", [](const std::string& path) { CronjobMonitor::instance().onFileChanged(path); }},
        {"UserAndGroupMonitor", StandIn::UserAndGroupMonitor::onFileChanged},
        {"KernelModulesMonitor", StandIn::KernelModulesMonitor::onFileChanged},
        {"AutorunMonitor", [](const std::string& path) { AutorunMonitor::instance().onFileChanged(path); }},
        {"InstalledPackagesMonitor",
         [](const std::string& path) { InstalledPackagesMonitor::instance().onFileChanged(path); }},
    };
}
