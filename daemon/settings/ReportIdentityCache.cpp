/*
 * Hands out one machine identity, collected on demand under a mutex and returned as a copy.
 */
#include "settings/ReportIdentityCache.h"

#include "foundation/MachineIdentity.h"

#include <utility>

ReportIdentityCache::ReportIdentityCache()
    : ReportIdentityCache(&ReportIdentityCache::collectFromMachine, [] { return std::chrono::steady_clock::now(); }) {}

ReportIdentityCache::ReportIdentityCache(Collector collector, Clock clock)
    : collector_(std::move(collector)), clock_(std::move(clock)) {}

ReportIdentity ReportIdentityCache::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = clock_();
  // An identity exactly 60 seconds old is already stale. The last test covers a supplied clock
  // that steps back: the age would be negative and the old identity would stay in use.
  if (!valid_ || now - collectedAt_ >= kMaxAge || now < collectedAt_) {
    identity_ = collector_();
    collectedAt_ = now;
    valid_ = true;
  }
  return identity_;
}

void ReportIdentityCache::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  valid_ = false;
}

ReportIdentity ReportIdentityCache::collectFromMachine() {
  ReportIdentity result;
  MachineIdentity identity{};
  collectMachineIdentity(identity, result.firstMacAddress, nullptr, &result.hddSerial);
  return result;
}
