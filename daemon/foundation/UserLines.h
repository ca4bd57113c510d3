// Lines a user can make the daemon write once for every file they make it act on: a detection
// on open, a quarantine copy, an archive left unpacked. One user writing detected files as fast
// as the disk takes them must not fill the log, so each kind of line is written at most once a
// second per user (the first one at once), all of one user's such lines together at most
// kUserLineBytesPerSecond bytes a second, and the next one written of a kind says how many of
// that kind were held back in between. Callers cut the long texts they put in such a line
// (cutLogText); a message still longer than kUserLineMaxBytes is cut as a whole. What each line
// stands for is kept elsewhere in full (the reports, the scan's own results); the log keeps its
// proportions. The lines of a scan root asked for are never held back (kRootAsked).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/LogThrottle.h"

// The user a line is charged to when none is known.
constexpr int32_t kUnknownUser = -1;
// The "user" of the lines of a scan root asked for (its own manual scans, the scans the daemon
// runs for it): those are what root wants to read, never a flood to bound, and are always
// written. Root's processes are charged as any user is: what they open is often what users made.
constexpr int32_t kRootAsked = -2;
// The most one user's lines add to the log in a second.
constexpr size_t kUserLineBytesPerSecond = 2048;
// The longest message (past the time and level) such a line keeps; the count of the lines held
// back before it follows.
constexpr size_t kUserLineMaxBytes = 512;

// Writes "<time> | <level> | <text>" (escaped as logLine does) when the line of this kind is
// due for the user, with the count held back before the trailing newlines of the text. level
// is "INFO " or "ERROR".
void logUserLine(int32_t uid, const char* kind, const char* level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The throttle every such line goes through; tests set its interval (zero: nothing is held back,
// nor bounded in bytes).
LogThrottle& userLineThrottle();

// Lines that one user can make the daemon write over and over but that name no user (a change
// of the mount table says nothing of who made it), bounded as one user's lines are: each kind at
// most once an interval (the first at once; the next one written says how many were held back),
// all kinds together at most `bytesPerSecond` bytes a second. Callers cut the paths they put in
// such a line (cutLogText), as in a user's. A lone event still gets its line at once.
class BoundedLines {
 public:
  explicit BoundedLines(size_t bytesPerSecond) : bytesPerSecond_(bytesPerSecond) {}
  BoundedLines(const BoundedLines&) = delete;
  BoundedLines& operator=(const BoundedLines&) = delete;

  void write(const char* kind, const char* level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void writeList(const char* kind, const char* level, const char* format, va_list arguments)
      __attribute__((format(printf, 4, 0)));

  // Tests set its interval (zero: nothing is held back, nor bounded in bytes).
  LogThrottle& throttle() { return throttle_; }

 private:
  bool withinBudget(size_t bytes, LogThrottle::Clock::time_point now);

  LogThrottle throttle_;
  const size_t bytesPerSecond_;
  std::mutex windowMutex_;
  LogThrottle::Clock::time_point windowStart_{};
  size_t windowBytes_ = 0;
};
