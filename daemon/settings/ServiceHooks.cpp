/*
 * Defines two shared atomics, constant-initialized, so start-up code can read them at any time.
 */
#include "settings/ServiceHooks.h"

std::atomic<bool> accessGuardChosen{false};
std::atomic<uint32_t> signatureBundleVersion{0};
