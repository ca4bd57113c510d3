#include "settings/ServiceHooks.h"

IOnAccessGuard* activeAccessGuard = nullptr;
std::atomic<uint32_t> signatureBundleVersion{0};
