/*
 * Builds the table that hands a changed path to the process-wide hash cache and monitors, through
 * lambdas that capture nothing, so every call returns an independent vector the caller may keep or
 * copy.
 */
#include "monitors/FileChangeListeners.h"

#include "monitors/AutorunMonitor.h"
#include "monitors/CronjobMonitor.h"
#include "monitors/InstalledPackagesMonitor.h"
#include "monitors/KernelModulesMonitor.h"
#include "monitors/ServicesMonitor.h"
#include "monitors/UserAndGroupMonitor.h"
#include "scanner/caches/FileHashCache.h"

std::vector<FileChangeListener> fileChangeListeners() {
  // instance() is called inside the lambdas, not here, so building the table constructs no
  // monitor. The first path passed on may do so: InstalledPackagesMonitor, for one, then runs its
  // constructor's initial scan on the calling thread before it looks at the path.
  return {
      {"FileHashCache", [](const std::string& path) { FileHashCache::instance().markChanged(path); }},
      {"ServicesMonitor", [](const std::string& path) { ServicesMonitor::instance().onFileChanged(path); }},
      {"CronjobMonitor", [](const std::string& path) { CronjobMonitor::instance().onFileChanged(path); }},
      {"UserAndGroupMonitor", [](const std::string& path) { UserAndGroupMonitor::instance().onFileChanged(path); }},
      {"KernelModulesMonitor", [](const std::string& path) { KernelModulesMonitor::instance().onFileChanged(path); }},
      {"AutorunMonitor", [](const std::string& path) { AutorunMonitor::instance().onFileChanged(path); }},
      {"InstalledPackagesMonitor",
       [](const std::string& path) { InstalledPackagesMonitor::instance().onFileChanged(path); }},
  };
}
