#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// A file that was just scanned or written; an item of the dispatcher's seen queue, for the
// handler that reports executables the machine has seen.
struct SeenFileRecord {
  std::string path;
  // The path's last component for a written file; empty for a scanned one.
  std::string fileName;
  // What the scan's archive listing said when it listed the file as an archive.
  std::wstring archiveFormat;
  int64_t archiveUnpackedSize = 0;
  int64_t archivePackedSize = 0;
  int32_t pid = 0;
  int32_t kind = 0;
  // 2: on access (a guard's write notice or an on-access scan); anything else: a manual scan
  // or a scan task.
  int32_t source = 0;
  nlohmann::json details = nlohmann::json::object();
  // Seconds since the epoch.
  int64_t timeQueued = 0;
};
