/*
 * Limits log lines to one per interval for each key and counts those suppressed. admit decides and
 * hands over the count, heldBackNote turns it into text, and holdBack restores it when the
 * admitted line was not written.
 */
#include "foundation/LogThrottle.h"

#include <iterator>

namespace {

// The key every new line shares once kMaxKeys are followed; no real line is empty.
const std::string kOverflowKey;

}  // namespace

bool LogThrottle::admit(const std::string& key, std::uint64_t* heldBack, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = lines_.find(key);
  if (found == lines_.end()) {
    if (lines_.size() >= kMaxKeys) {
      // Lines whose interval is over and that owe no count are forgotten first.
      for (auto it = lines_.begin(); it != lines_.end();)
        it = now - it->second.written >= interval_ && it->second.heldBack == 0 ? lines_.erase(it) : std::next(it);
    }
    // Tested again after the sweep, so a freed place goes to the new key. The shared line comes on
    // top, so the map can reach kMaxKeys + 1 entries.
    const std::string& slot = lines_.size() >= kMaxKeys ? kOverflowKey : key;
    found = lines_.find(slot);
    if (found == lines_.end()) {
      lines_[slot] = Line{now, 0};
      if (heldBack) *heldBack = 0;
      return true;
    }
  }
  Line& line = found->second;
  if (now - line.written < interval_) {
    ++line.heldBack;
    return false;
  }
  line.written = now;
  if (heldBack) *heldBack = line.heldBack;
  line.heldBack = 0;
  return true;
}

void LogThrottle::holdBack(const std::string& key, std::uint64_t heldBack) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = lines_.find(key);
  if (found == lines_.end()) found = lines_.find(kOverflowKey);
  // The extra 1 is the unwritten line itself: an admission that reported 4 adds 5. The written
  // time stays, so the interval still runs from that admission.
  if (found != lines_.end()) found->second.heldBack += heldBack + 1;
}

void LogThrottle::setInterval(Clock::duration interval) {
  std::lock_guard<std::mutex> lock(mutex_);
  interval_ = interval;
  lines_.clear();
}

std::string heldBackNote(std::uint64_t heldBack) {
  if (heldBack == 0) return std::string();
  return " (" + std::to_string(heldBack) + " more like it held back since the last)";
}
