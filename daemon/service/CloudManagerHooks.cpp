/*
 * Keeps one process-wide copy of the hooks, whose switch is null until set.
 */
#include "service/CloudManagerHooks.h"

namespace {
CloudManagerHooks installed;
}

void setCloudManagerHooks(const CloudManagerHooks& hooks) { installed = hooks; }

const CloudManagerHooks& cloudManagerHooks() { return installed; }
