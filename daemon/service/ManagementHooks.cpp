/*
 * Keeps one process-wide copy of the hooks, plus two flags shared between threads.
 */
#include "service/ManagementHooks.h"

std::atomic<bool> managementConnected{false};
std::atomic<bool> serverOptionsChanged{false};

namespace {

ManagementHooks& installedHooks() {
  // Built on first use, so static initialisation order cannot matter.
  static ManagementHooks hooks;
  return hooks;
}

}  // namespace

void setManagementHooks(const ManagementHooks& hooks) { installedHooks() = hooks; }

const ManagementHooks& managementHooks() { return installedHooks(); }
