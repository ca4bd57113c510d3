// Lines that a peer can make the daemon write as often as it likes (refused connections,
// malformed records) are written at most once per interval each; the lines held back in
// between are counted, and the next one written says how many there were.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // Distinct lines followed at once; a flood of ever new lines shares one more beyond these.
  static constexpr std::size_t kMaxKeys = 32;

  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // True when the line `key` stands for may be written at `now`; *heldBack then gets the
  // number of such lines held back since the last one written, which the caller reports with
  // it. False counts this one as held back. Safe from any thread.
  bool admit(const std::string& key, std::uint64_t* heldBack, Clock::time_point now = Clock::now());

  // Takes back an admission that was not written after all: the line counts as held back, with
  // the `heldBack` lines its admission reported, which the next one written of its kind says.
  void holdBack(const std::string& key, std::uint64_t heldBack);

  Clock::duration interval() {
    std::lock_guard<std::mutex> lock(mutex_);
    return interval_;
  }

  // A new interval, starting afresh: no line written, none held back.
  void setInterval(Clock::duration interval);

 private:
  struct Line {
    Clock::time_point written;
    std::uint64_t heldBack = 0;
  };
  std::mutex mutex_;
  Clock::duration interval_;
  std::map<std::string, Line> lines_;
};

// The tail a written line carries for the lines held back before it: "" for none, else
// " (N more like it held back since the last)".
std::string heldBackNote(std::uint64_t heldBack);
