#pragma once

#include <cstdint>
#include <string>

// One row of the cloud file store: a file reported to the cloud service (destination 1, flag
// SentToVL) and to the EDR server (destination 2, flag SentToEDR).
struct CloudFileRecord {
  int64_t id = 0;    // 0 in records to be added
  int32_t Type = 0;  // 1 a written file, 2 a detected or named file; purge removes only these
  // What addFile does: 3 deletes every row with this SHA256 and Size, anything else adds the
  // record or updates the row of its path.
  int32_t operation = 1;
  std::wstring filePath;
  std::string FileID;  // identity text of the file; may be empty
  std::string SHA256;
  std::wstring QuarantinePath;
  int64_t Size = 0;
  int64_t Date = 0;  // 0: the time the record is written
  bool SentToVL = false;
  bool SentToEDR = false;
  // A descriptor of the file already open for an upload; the store never opens one.
  int fd = -1;
};

// What a lookup selects. "Flag" is the destination's column: SentToVL for destination 1,
// SentToEDR for destination 2. readBatch takes 9 and 10, findFiles 0 to 8.
enum FileQueryKind : int32_t {
  BySha256SizeUnhandled = 0,
  BySha256SizeHandled = 1,
  BySha256Size = 2,
  ByFileIdUnhandled = 3,
  ByFileIdHandled = 4,
  ByFileId = 5,
  ByPathUnhandled = 6,
  ByPathHandled = 7,
  ByPath = 8,
  UnhandledAfter = 9,
  HandledAfter = 10,
};
