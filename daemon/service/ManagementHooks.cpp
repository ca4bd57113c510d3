#include "service/ManagementHooks.h"

std::atomic<bool> managementConnected{false};

namespace {

ManagementHooks& installedHooks()
{
    static ManagementHooks hooks;
    return hooks;
}

}  // namespace

void setManagementHooks(const ManagementHooks& hooks)
{
    installedHooks() = hooks;
}

const ManagementHooks& managementHooks()
{
    return installedHooks();
}
