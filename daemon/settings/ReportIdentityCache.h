#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// The machine facts that every report carries.
struct ReportIdentity {
  std::array<uint8_t, 6> firstMacAddress{};  // zeros when no interface qualifies
  std::string hddSerial;                     // disk description, UTF-8
};

// Collecting the machine identity starts a process and walks the block devices, so a
// burst of detections must not repeat it per report. One collection is shared until it
// is older than kMaxAge or someone asks for a fresh one; concurrent callers that find
// it stale wait for a single collection instead of each starting their own.
class ReportIdentityCache {
 public:
  using Collector = std::function<ReportIdentity()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kMaxAge{60};

  ReportIdentityCache();  // collects through the machine identity of the foundation
  ReportIdentityCache(Collector collector, Clock clock);

  ReportIdentityCache(const ReportIdentityCache&) = delete;
  ReportIdentityCache& operator=(const ReportIdentityCache&) = delete;

  ReportIdentity current();
  void invalidate();  // the next current() collects again

  static ReportIdentity collectFromMachine();

 private:
  std::mutex mutex_;
  Collector collector_;
  Clock clock_;
  bool valid_ = false;
  std::chrono::steady_clock::time_point collectedAt_{};
  ReportIdentity identity_;
};
