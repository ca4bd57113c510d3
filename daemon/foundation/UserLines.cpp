#include "foundation/UserLines.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "foundation/Log.h"

namespace {

// The bytes each user's lines wrote in the current second.
struct ByteWindow {
  LogThrottle::Clock::time_point start;
  size_t bytes = 0;
};

std::mutex budgetMutex;
std::map<int32_t, ByteWindow>& byteWindows() {
  static auto* windows = new std::map<int32_t, ByteWindow>();
  return *windows;
}

// Users followed at once; past them every other user shares one window, which only holds
// back more of their lines, never fewer.
constexpr size_t kMaxBudgetUsers = 64;

// True when a line of `bytes` still fits in the user's bytes for this second, which it is then
// charged.
bool withinBudget(int32_t uid, size_t bytes, LogThrottle::Clock::time_point now) {
  std::lock_guard<std::mutex> lock(budgetMutex);
  auto& windows = byteWindows();
  if (windows.size() >= kMaxBudgetUsers && windows.find(uid) == windows.end()) {
    for (auto it = windows.begin(); it != windows.end();)
      it = now - it->second.start >= std::chrono::seconds(1) ? windows.erase(it) : std::next(it);
  }
  ByteWindow& window = windows.size() >= kMaxBudgetUsers && windows.find(uid) == windows.end()
                           ? windows[kUnknownUser - 2]
                           : windows[uid];
  if (now - window.start >= std::chrono::seconds(1)) {
    window.start = now;
    window.bytes = 0;
  }
  // The first line of a second is always written, whatever its length: it is cut anyway.
  if (window.bytes > 0 && window.bytes + bytes > kUserLineBytesPerSecond) return false;
  window.bytes += bytes;
  return true;
}

}  // namespace

LogThrottle& userLineThrottle() {
  static LogThrottle* throttle = new LogThrottle();
  return *throttle;
}

void logUserLine(int32_t uid, const char* kind, const char* level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (uid == kRootAsked) {
    // What root asked for is never a flood to bound: each of its lines is written.
    const std::string message = formatLogMessage(format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "%s | %s | %s", logTimestamp(), level, message.c_str());
    return;
  }
  const std::string key = std::string(kind) + " " + std::to_string(uid);
  const LogThrottle::Clock::time_point now = LogThrottle::Clock::now();
  std::uint64_t heldBack = 0;
  if (!userLineThrottle().admit(key, &heldBack, now)) {
    va_end(arguments);
    return;
  }
  // The count goes on the line itself, before whatever blank lines the text ends with.
  std::string message = formatLogMessage(format, arguments, heldBackNote(heldBack));
  va_end(arguments);
  if (message.size() > kUserLineMaxBytes) {
    const size_t newlines = message.size() - message.find_last_not_of('\n') - 1;
    message = cutLogText(std::string_view(message).substr(0, message.size() - newlines), kUserLineMaxBytes) +
              std::string(newlines, '\n');
  }
  const std::string line = std::string(logTimestamp()) + " | " + level + " | " + message;
  // An interval of zero bounds nothing: every line is written.
  if (userLineThrottle().interval() != LogThrottle::Clock::duration::zero() && !withinBudget(uid, line.size(), now)) {
    // Over the user's bytes for this second: held back like a line that came too soon.
    userLineThrottle().holdBack(key, heldBack);
    return;
  }
  std::fprintf(stderr, "%s", line.c_str());
}
