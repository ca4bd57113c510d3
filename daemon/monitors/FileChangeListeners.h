// Who hears of a changed file: the file hash cache, so that a stale hash is dropped, then the
// inventory monitors that watch configuration files. Each decides for itself whether the path
// concerns it; the dispatcher does not filter. The table lives with the monitors it names, so
// the file-change dispatcher above them knows listeners only by this shape.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct FileChangeListener {
  const char* name;
  std::function<void(const std::string& path)> onFileChanged;
};

// The daemon's table, in the order a change must reach them: the hash cache, then the services,
// cron, users and groups, kernel modules, autorun and installed-packages monitors.
std::vector<FileChangeListener> fileChangeListeners();
