#include "cloud/UserEventBudget.h"

#include <algorithm>
#include <iterator>

namespace {

// The window every user past kMaxUsers shares; no user name holds a NUL.
const std::wstring kOverflowUser(1, L'\0');

// Publishers read the clock before they queue for the lock, so one of them can arrive with a
// second just before the one another has already spent: that is no clock set back, and no time
// passing either. Only a step back longer than this gives a user their whole burst again.
constexpr int64_t kClockStepBack = 60;

bool setBack(int64_t second, int64_t since) { return since != INT64_MIN && second < since - kClockStepBack; }

}  // namespace

void UserEventBudget::setLimits(const Limits& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  limits_ = limits;
}

UserEventBudget::Limits UserEventBudget::limits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return limits_;
}

void UserEventBudget::refill(Window& window, int64_t second) const {
  if (window.refilled == INT64_MIN || setBack(second, window.refilled)) {
    // A user met for the first time, or a clock set back: the whole burst.
    window.rows = limits_.burst;
  } else if (second <= window.refilled) {
    return;
  } else {
    const int64_t elapsed = std::min<int64_t>(second - window.refilled, limits_.burst + 1);
    window.rows = std::min(limits_.burst, window.rows + elapsed * limits_.rowsPerSecond);
  }
  window.refilled = second;
}

bool UserEventBudget::summaryDue(const Window& window, int64_t second) const {
  return window.untold > 0 && (window.lastSummary == INT64_MIN || setBack(second, window.lastSummary) ||
                               second - window.lastSummary >= limits_.summarySeconds);
}

UserEventBudget::Summary UserEventBudget::takeSummary(const std::wstring& user, Window& window, int64_t second) {
  Summary summary;
  summary.user = user == kOverflowUser ? std::wstring() : user;
  summary.events = window.untold;
  summary.total = window.total;
  summary.byKind.swap(window.untoldByKind);
  window.untold = 0;
  window.lastSummary = second;
  return summary;
}

UserEventBudget::Window& UserEventBudget::windowOf(const std::wstring& user, int64_t second) {
  if (windows_.size() >= kMaxUsers && windows_.find(user) == windows_.end()) {
    // Users who are owed no summary and whose budget is whole again are forgotten first.
    for (auto it = windows_.begin(); it != windows_.end();) {
      Window& window = it->second;
      refill(window, second);
      const bool idle = window.second != second && window.untold == 0 && window.rows >= limits_.burst;
      it = idle && it->first != kOverflowUser ? windows_.erase(it) : std::next(it);
    }
  }
  return windows_.size() >= kMaxUsers && windows_.find(user) == windows_.end() ? windows_[kOverflowUser]
                                                                               : windows_[user];
}

bool UserEventBudget::admit(const std::wstring& user, const std::string& kind, const std::string& content, int64_t rows,
                            int64_t second, Summary* due) {
  std::lock_guard<std::mutex> lock(mutex_);
  Window& window = windowOf(user, second);
  if (second > window.second || setBack(second, window.second)) {
    window.second = second;
    window.contents.clear();
  }
  refill(window, second);
  const bool repeat = !content.empty() && window.contents.count(content) != 0;
  if (repeat || window.rows <= 0) {
    ++window.untold;
    ++window.total;
    ++window.untoldByKind[kind];
    return false;
  }
  // The event that spends the last of the budget is still stored whole.
  window.rows -= std::max<int64_t>(1, rows);
  if (!content.empty() && window.contents.size() < kMaxContentsPerSecond) window.contents.insert(content);
  if (due != nullptr && summaryDue(window, second)) {
    const auto found = windows_.find(user);
    *due = takeSummary(found != windows_.end() ? user : kOverflowUser, window, second);
  }
  return true;
}

std::vector<UserEventBudget::Summary> UserEventBudget::dueSummaries(int64_t second) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Summary> due;
  for (auto& [user, window] : windows_)
    if (summaryDue(window, second)) due.push_back(takeSummary(user, window, second));
  return due;
}
