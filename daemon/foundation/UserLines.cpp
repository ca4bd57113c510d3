#include "foundation/UserLines.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Log.h"

LogThrottle& userLineThrottle() {
  static LogThrottle* throttle = new LogThrottle();
  return *throttle;
}

void logUserLine(int32_t uid, const char* kind, const char* level, const char* format, ...) {
  std::uint64_t heldBack = 0;
  if (!userLineThrottle().admit(std::string(kind) + " " + std::to_string(uid), &heldBack)) return;
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text;
  if (length > 0) {
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<size_t>(length));
  }
  va_end(again);
  // The count goes on the line itself, before whatever blank lines the text ends with.
  const size_t end = text.find_last_not_of('\n');
  const std::string body = end == std::string::npos ? std::string() : text.substr(0, end + 1);
  const std::string newlines = end == std::string::npos ? text : text.substr(end + 1);
  std::fprintf(stderr, "%s | %s | %s%s%s", logTimestamp(), level, body.c_str(), heldBackNote(heldBack).c_str(),
               newlines.empty() ? "\n" : newlines.c_str());
}

int32_t uidOfProcess(pid_t pid) {
  struct stat status {};
  if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &status) != 0) return kUnknownUser;
  return static_cast<int32_t>(status.st_uid);
}
