#include "cloud/UserEventBudget.h"

#include <iterator>

namespace {

// The window every user past kMaxUsers shares; no user name holds a NUL.
const std::wstring kOverflowUser(1, L'\0');

}  // namespace

bool UserEventBudget::admit(const std::wstring& user, const std::string& content, int64_t second,
                            std::uint64_t* heldBack, std::uint64_t* total) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (windows_.size() >= kMaxUsers && windows_.find(user) == windows_.end()) {
    // Users whose second is over and who are owed no count are forgotten first.
    for (auto it = windows_.begin(); it != windows_.end();)
      it = it->second.second != second && it->second.heldBack == 0 ? windows_.erase(it) : std::next(it);
  }
  Window& window =
      windows_.size() >= kMaxUsers && windows_.find(user) == windows_.end() ? windows_[kOverflowUser] : windows_[user];
  if (window.second != second) {
    window.second = second;
    window.contents.clear();
  }
  const bool repeat = !content.empty() && window.contents.count(content) != 0;
  if (repeat) {
    ++window.heldBack;
    ++window.total;
    if (total) *total = window.total;
    return false;
  }
  if (!content.empty() && window.contents.size() < kMaxContentsPerSecond) window.contents.insert(content);
  if (heldBack) *heldBack = window.heldBack;
  if (total) *total = window.total;
  window.heldBack = 0;
  return true;
}
