#include "foundation/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"

namespace {

constexpr int kPrefixLength = 13;   // "%12d "
constexpr int kMessageRoom = 4078;  // 4077 characters and the terminator
constexpr int64_t kGateRereadSeconds = 300;
constexpr int kCcLogRoom = 4091;  // 4090 bytes and the terminator

// Whole seconds since the epoch; null means time().
using TraceClock = int64_t (*)();

// Trace gate state: shared by every tracing thread without a lock.
std::atomic<bool> traceOff{true};
std::atomic<int64_t> previousGateCall{0};
std::atomic<TraceClock> traceClock{nullptr};

int64_t gateNow() {
  const TraceClock clock = traceClock.load(std::memory_order_relaxed);
  return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

// Trace is on only when "EnabledOutputDebugString" is the JSON boolean true.
bool readTraceOff() {
  const std::string path = toUtf8(dataDirectory) + "debugConfigJson";
  std::ifstream file(path, std::ios::binary);
  if (!file) return true;
  const nlohmann::json document = nlohmann::json::parse(file, nullptr, false);
  if (!document.is_object()) return true;
  const auto member = document.find("EnabledOutputDebugString");
  if (member == document.end() || !member->is_boolean()) return true;
  return !member->get<bool>();
}

std::mutex ccLogMutex;
int ccLogFd = -1;
std::string ccLogDirectory = "/";

// Appends the multibyte form of one wide element (or '?' when the locale cannot express it).
void appendMultibyte(std::string& out, wchar_t c, std::mbstate_t& state) {
  char bytes[MB_LEN_MAX];
  const size_t n = std::wcrtomb(bytes, c, &state);
  if (n == static_cast<size_t>(-1)) {
    state = std::mbstate_t();
    out += '?';
    return;
  }
  out.append(bytes, n);
}

// The newlines a format ends with: the line's own, written as they are.
size_t closingNewlines(const char* format) {
  const std::string_view text(format);
  const size_t end = text.find_last_not_of('\n');
  return end == std::string_view::npos ? text.size() : text.size() - end - 1;
}

size_t closingNewlines(const wchar_t* format) {
  const std::wstring_view text(format);
  const size_t end = text.find_last_not_of(L'\n');
  return end == std::wstring_view::npos ? text.size() : text.size() - end - 1;
}

// How many of the newlines `text` ends with its format gave it (a cut message may have lost them).
size_t ownNewlines(std::string_view text, size_t formatNewlines) {
  size_t own = 0;
  while (own < formatNewlines && own < text.size() && text[text.size() - 1 - own] == '\n') ++own;
  return own;
}

// Escapes all of `text` but the closing newlines its format gave it; a newline that came from
// an argument is escaped wherever it stands.
std::string escapeBody(std::string_view text, size_t formatNewlines) {
  const size_t own = ownNewlines(text, formatNewlines);
  std::string out = escapeLogText(text.substr(0, text.size() - own));
  out.append(own, '\n');
  return out;
}

std::string formatted(const char* format, va_list arguments) {
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
  }
  return text;
}

}  // namespace

std::string escapeLogText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string cutLogText(std::string_view text, size_t keep) {
  if (text.size() <= keep) return std::string(text);
  size_t cut = keep;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026(" + std::to_string(text.size()) + " bytes)";
}

std::string cutLogText(const std::wstring& text, size_t keep) {
  // Paths are widened byte by byte; any other text (a detection name) is encoded as a name is.
  const bool bytewise = std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= -128 && c <= 127; });
  return cutLogText(bytewise ? wideToNarrow(text) : pathFromWide(text), keep);
}

std::string formatLogMessage(const char* format, va_list arguments, const std::string& tail) {
  const std::string text = formatted(format, arguments);
  const size_t own = ownNewlines(text, closingNewlines(format));
  const std::string newlines = own == 0 ? std::string("\n") : std::string(own, '\n');
  return escapeLogText(std::string_view(text).substr(0, text.size() - own)) + tail + newlines;
}

void logLine(const char* level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string message = formatLogMessage(format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "%s | %s | %s", logTimestamp(), level, message.c_str());
}

const char* logTimestamp() {
  static char buffer[64];
  const time_t now = std::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

bool traceDisabled() {
  const int64_t now = gateNow();
  // exchange makes one caller per qualifying pause read the document, and the time is stored
  // on every call, so only a pause of more than 300 seconds since the previous call rereads it.
  const int64_t previous = previousGateCall.exchange(now, std::memory_order_relaxed);
  if (now - previous > kGateRereadSeconds) traceOff.store(readTraceOff(), std::memory_order_relaxed);
  return traceOff.load(std::memory_order_relaxed);
}

void debugTrace(const char* format, ...) {
  if (traceDisabled()) return;
  char line[kPrefixLength + kMessageRoom];
  std::snprintf(line, kPrefixLength + 1, "%12d ", static_cast<int>(::getpid()));
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + kPrefixLength, kMessageRoom, format, args);
  va_end(args);
  std::fprintf(stderr, "%s\n", escapeBody(line, closingNewlines(format)).c_str());
}

void debugTraceWide(const wchar_t* format, ...) {
  if (traceDisabled()) return;
  wchar_t line[kPrefixLength + kMessageRoom];
  std::swprintf(line, kPrefixLength + 1, L"%12d ", static_cast<int>(::getpid()));
  wchar_t* message = line + kPrefixLength;
  message[0] = L'\0';
  message[kMessageRoom - 1] = L'\0';
  va_list args;
  va_start(args, format);
  // A message longer than the room makes vswprintf report failure; what it wrote is the cut.
  std::vswprintf(message, kMessageRoom, format, args);
  va_end(args);
  message[kMessageRoom - 1] = L'\0';

  // Wide texts carry UTF-16 units: a surrogate pair is joined into its character first.
  std::string bytes;
  std::mbstate_t state{};
  for (const wchar_t* p = line; *p; ++p) {
    const int32_t v = static_cast<int32_t>(*p);
    if (v >= 0xD800 && v <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      const int32_t c = 0x10000 + ((v - 0xD800) << 10) + (static_cast<int32_t>(p[1]) - 0xDC00);
      appendMultibyte(bytes, static_cast<wchar_t>(c), state);
      ++p;
    } else {
      appendMultibyte(bytes, *p, state);
    }
  }
  std::fprintf(stderr, "%s\n", escapeBody(bytes, closingNewlines(format)).c_str());
}

int appendCcLog(const char* format, ...) {
  char message[kCcLogRoom];
  va_list args;
  va_start(args, format);
  const int formatted = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const size_t length = formatted < 0 ? 0 : std::min<size_t>(static_cast<size_t>(formatted), kCcLogRoom - 1);

  std::lock_guard<std::mutex> guard(ccLogMutex);
  if (ccLogFd < 0) {
    char name[64];
    std::snprintf(name, sizeof name, "ccLog.%u.txt", static_cast<unsigned>(std::time(nullptr)));
    const std::string path = ccLogDirectory + name;
    ccLogFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (ccLogFd < 0) return -1;
  }
  return static_cast<int>(::write(ccLogFd, message, length));
}

// The tests reach these through their own declarations (tests/foundation/support/LogTestHooks.h);
// the daemon never calls them.
void setTraceClockForTesting(TraceClock clock) { traceClock.store(clock); }

void resetTraceGateForTesting() {
  traceOff.store(true);
  previousGateCall.store(0);
}

void setCcLogDirectoryForTesting(const char* directory) {
  std::lock_guard<std::mutex> guard(ccLogMutex);
  if (ccLogFd >= 0) ::close(ccLogFd);
  ccLogFd = -1;
  ccLogDirectory = (directory && *directory) ? directory : "/";
}
