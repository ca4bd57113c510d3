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

// Writes the line of `key` when `throttle` admits it and `fits` still has room for its bytes;
// a line over the bytes is held back like one that came too soon.
template <class Fits>
void writeBoundedLine(LogThrottle& throttle, const std::string& key, Fits fits, const char* level, const char* format,
                      va_list arguments) {
  const LogThrottle::Clock::time_point now = LogThrottle::Clock::now();
  std::uint64_t heldBack = 0;
  if (!throttle.admit(key, &heldBack, now)) return;
  std::string message = formatLogMessage(format, arguments);
  const size_t newlines = message.size() - message.find_last_not_of('\n') - 1;
  std::string text = message.substr(0, message.size() - newlines);
  if (text.size() > kUserLineMaxBytes) text = cutLogText(text, kUserLineMaxBytes);
  // The count goes on the line itself, past a cut and before whatever blank lines the text ends
  // with.
  const std::string line =
      std::string(logTimestamp()) + " | " + level + " | " + text + heldBackNote(heldBack) + std::string(newlines, '\n');
  // An interval of zero bounds nothing: every line is written.
  if (throttle.interval() != LogThrottle::Clock::duration::zero() && !fits(line.size(), now)) {
    throttle.holdBack(key, heldBack);
    return;
  }
  std::fprintf(stderr, "%s", line.c_str());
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
  writeBoundedLine(
      userLineThrottle(), std::string(kind) + " " + std::to_string(uid),
      [uid](size_t bytes, LogThrottle::Clock::time_point now) { return withinBudget(uid, bytes, now); }, level, format,
      arguments);
  va_end(arguments);
}

bool BoundedLines::withinBudget(size_t bytes, LogThrottle::Clock::time_point now) {
  std::lock_guard<std::mutex> lock(windowMutex_);
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    windowBytes_ = 0;
  }
  if (windowBytes_ > 0 && windowBytes_ + bytes > bytesPerSecond_) return false;
  windowBytes_ += bytes;
  return true;
}

void BoundedLines::writeList(const char* kind, const char* level, const char* format, va_list arguments) {
  writeBoundedLine(
      throttle_, kind, [this](size_t bytes, LogThrottle::Clock::time_point now) { return withinBudget(bytes, now); },
      level, format, arguments);
}

void BoundedLines::write(const char* kind, const char* level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeList(kind, level, format, arguments);
  va_end(arguments);
}
