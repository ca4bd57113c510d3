/*
 * Splits delimited text, in place or into copies, and formats log lines for the trace output or a
 * log file. Both log functions format into a stack buffer of fixed size, so longer text is cut.
 * The file log keeps its descriptor in an atomic shared by all threads: the first successful open
 * stores it, and later calls append through it without opening again.
 */
#include "scanner/files/TextHelpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/Log.h"
#include "foundation/TextEncoding.h"

namespace {

constexpr size_t kLogBufferSize = 4091;

// Opened without a lock: two threads racing on the first line may each open a file, which only
// splits the log.
std::atomic<int> scannerFileLogDescriptor{-1};

template <typename Text>
std::vector<Text> splitCopies(const Text& text, typename Text::value_type separator) {
  std::vector<Text> pieces;
  Text piece;
  for (auto c : text) {
    if (c == separator) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

}  // namespace

int splitInPlace(char* text, char separator, char** fields, int maximum) {
  if (maximum <= 0 || !text || !fields) return 0;
  fields[0] = text;
  if (maximum == 1 || *text == '\0') return 1;
  int count = 1;
  // The scan stops as soon as the last field has begun: "a,b,c" with maximum 2 gives "a" and
  // "b,c", the second comma left in place.
  for (char* p = text; *p != '\0' && count < maximum; ++p) {
    if (*p == separator) {
      *p = '\0';
      fields[count++] = p + 1;
    }
  }
  return count;
}

std::vector<std::string> splitAtChar(const std::string& text, char separator) { return splitCopies(text, separator); }

std::vector<std::wstring> splitAtWideChar(const std::wstring& text, wchar_t separator) {
  return splitCopies(text, separator);
}

void scannerLog(const char* format, ...) {
  char text[kLogBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  debugTrace("%s", text);
}

void scannerFileLog(const char* format, ...) {
  char text[kLogBufferSize];
  va_list args;
  va_start(args, format);
  const int formatted = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // After a formatting error the buffer's content can't be relied on, so nothing is written.
  if (formatted < 0) return;

  int fd = scannerFileLogDescriptor.load();
  if (fd < 0) {
    wchar_t name[64];
    std::swprintf(name, 64, L"/scannerLog.%u.txt", static_cast<unsigned>(std::time(nullptr)));
    fd = ::open(toUtf8(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    scannerFileLogDescriptor.store(fd);
  }
  // The length is measured again because vsnprintf returns what the whole text would have needed:
  // a text of 5000 characters returns 5000 while the buffer holds 4090.
  const size_t length = std::strlen(text);
  if (::write(fd, text, length) < 0) return;
}

void platformName(std::wstring& name) { name = L"LINUX"; }
