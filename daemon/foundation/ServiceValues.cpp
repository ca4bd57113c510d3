/*
 * Holds the data directory and two start-up helpers: one selects the first locale of a preference
 * list that setlocale accepts, the other creates a default trace document. The document's path is
 * built from dataDirectory at the call, so the directory must be set before prepareTraceConfig
 * runs.
 */
#include "foundation/ServiceValues.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

#include "foundation/TextEncoding.h"

std::wstring dataDirectory = L"/etc/vexo/";

const char* selectProcessLocale() {
  // Machines without the en_US locale still have C.UTF-8, which gives the same wide-character
  // conversions and case mapping.
  static const char* const candidates[] = {"en_US.utf8", "C.UTF-8"};
  for (const char* name : candidates)
    if (std::setlocale(LC_ALL, name)) return name;
  return nullptr;
}

void prepareTraceConfig() {
  static const char kDocument[] = "{ \"EnabledOutputDebugString\" : true }";
  const std::string path = toUtf8(dataDirectory) + "debugConfigJson";
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // sizeof counts the terminating NUL, which must not reach the file.
  const ssize_t written = ::write(fd, kDocument, sizeof kDocument - 1);
  (void)written;
  ::close(fd);
}
