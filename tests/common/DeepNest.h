#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// A chain of `levels` folders named `component` under `root`, made one level at a time relative
// to its parent, so that the whole path may be far longer than PATH_MAX. Returns the deepest
// folder's full path, or an empty text when a level could not be made.
inline std::string makeDeepNest(const std::string& root, int levels, const std::string& component = "d") {
  int current = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return std::string();
  std::string path = root;
  for (int level = 0; level < levels; ++level) {
    if (::mkdirat(current, component.c_str(), 0755) != 0) {
      ::close(current);
      return std::string();
    }
    const int next = ::openat(current, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(current);
    if (next < 0) return std::string();
    current = next;
    path += "/" + component;
  }
  ::close(current);
  return path;
}

// Writes `content` into `name` in the deepest folder of a nest made by makeDeepNest: the folder
// is reached one level at a time, as its path is too long to be named at once.
inline bool writeIntoDeepNest(const std::string& root, int levels, const std::string& name, const std::string& content,
                              const std::string& component = "d") {
  int current = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; current >= 0 && level < levels; ++level) {
    const int next = ::openat(current, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(current);
    current = next;
  }
  if (current < 0) return false;
  const int file = ::openat(current, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(current);
  if (file < 0) return false;
  const bool written = ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(file);
  return written;
}

// True when `name` exists in the deepest folder of the nest.
inline bool existsInDeepNest(const std::string& root, int levels, const std::string& name,
                             const std::string& component = "d") {
  int current = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; current >= 0 && level < levels; ++level) {
    const int next = ::openat(current, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(current);
    current = next;
  }
  if (current < 0) return false;
  struct stat status {};
  const bool exists = ::fstatat(current, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(current);
  return exists;
}
