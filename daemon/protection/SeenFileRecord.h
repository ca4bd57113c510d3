#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/FileIdentity.h"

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
  // The file a guard's scan read through the descriptor it held: its device and inode, size and
  // modification time. The report is of that file alone, so it is made only while the path still
  // leads to it unchanged. Unknown for a file named by its path.
  FileIdentity held;
  int64_t heldSize = 0;
  int64_t heldModifiedNs = 0;

  // Records the held file's facts from its status.
  void holdIdentityOf(const struct stat& status);
  // True when the record names no held file, or the status is the held file's, unchanged.
  bool isHeldFile(const struct stat& status) const;
};
