/*
 * Keeps one path prefix for the whole process behind a mutex and builds system paths and bounded
 * reads on it. Each lookup copies the prefix, so a later change leaves paths already built alone.
 */
#include "foundation/SystemRoot.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

std::mutex rootMutex;
std::string rootPrefix;

}  // namespace

// The appended path brings its own slash: "/tmp/x/" and "/proc/mounts" give "/tmp/x/proc/mounts".
void setSystemRoot(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::lock_guard<std::mutex> lock(rootMutex);
  rootPrefix = std::move(prefix);
}

std::string systemRoot() {
  std::lock_guard<std::mutex> lock(rootMutex);
  return rootPrefix;
}

std::string systemPath(std::string_view absolutePath) {
  std::string result = systemRoot();
  result.append(absolutePath);
  return result;
}

bool readSystemFile(std::string_view absolutePath, std::string& text, size_t limit) {
  text.clear();
  std::FILE* file = std::fopen(systemPath(absolutePath).c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[4096];
  while (text.size() < limit) {
    // Capped so that text never exceeds limit.
    size_t want = std::min(sizeof buffer, limit - text.size());
    size_t got = std::fread(buffer, 1, want, file);
    if (got == 0) break;
    text.append(buffer, got);
  }
  std::fclose(file);
  return true;
}
