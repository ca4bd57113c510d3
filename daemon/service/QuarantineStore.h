#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "settings/QuarantineEntry.h"

#include "foundation/FileIdentity.h"
#include "foundation/VerifiedPath.h"

struct stat;
class FileHashCache;
class SettingsDatabase;

// Results of storeInQuarantine.
constexpr int32_t kQuarantineStored = 0;
constexpr int32_t kQuarantineNoPathOutput = 1;
constexpr int32_t kQuarantineFileTooLarge = 2;  // or its status could not be read
constexpr int32_t kQuarantineLimitRefused = 3;
constexpr int32_t kQuarantineLimitStillReached = 4;
constexpr int32_t kQuarantineWriteFailed = 5;
constexpr int32_t kQuarantineSourceUnreadable = 6;

// Results of quarantineAdmission.
constexpr int32_t kAdmissionGranted = 0;
constexpr int32_t kAdmissionLimitReached = 1;
constexpr int32_t kAdmissionFileTooLarge = 2;

// Every byte of a ".qrn" file is the detected file's byte XOR this key; readers (the cloud
// upload) undo it with scrambleQuarantineBytes.
constexpr uint8_t kQuarantineScrambleKey = 0x6B;
void scrambleQuarantineBytes(void* bytes, size_t count);

// The folder of the ".qrn" copies: data directory (ending with '/') + "quarantine/".
inline std::wstring quarantineFolderOf(const std::wstring& dataDirectory) { return dataDirectory + L"quarantine/"; }

// Bytes copied per step.
constexpr size_t kQuarantineCopyChunk = 256000;

// Beside a complete copy whose row is not yet written: the row's fields, so that a copy left
// without its row by a crash can be indexed back. Named after the copy with this suffix.
constexpr const wchar_t* kQuarantinePendingRowSuffix = L".row";

// What recoverQuarantine found and did.
struct QuarantineRecovery {
  std::vector<std::wstring> indexedBack;  // copies whose row was written from their pending row
  std::vector<std::wstring> unknown;      // copies kept without a row: nothing tells what they hold
  std::vector<std::wstring> rowsDropped;  // rows whose copy no longer exists
};

// The quarantine: scrambled copies of detected files as ".qrn" files in "quarantine/" under the
// data directory (made owner-only when missing), indexed by the settings database's quarantine
// rows, within the size and count limits of the "CC.Quarantine." settings.
class QuarantineStore {
 public:
  // The data directory ends with '/'.
  QuarantineStore(SettingsDatabase& settings, FileHashCache& hashes, std::wstring dataDirectory);

  // Copies the file into the quarantine and adds its row. The row id goes to *id (when given),
  // the full path of the copy to *quarantinePath. A location override, when given, is stored as
  // the original location and ends the copy's name. The file is read only where it is reached
  // without a link and is the file of the given identity (when known); otherwise the result is
  // kQuarantineSourceUnreadable, and *refused gets why when given (the caller, which goes on to
  // other actions on the same file, says so once for all of them), else one ERROR line names it.
  // The copy's lines are charged to the user whose detection it is (see UserLines.h), and so is
  // the line of every copy evicted to make room for it, which names the copy's original location
  // and why: the user decides how many copies go.
  int32_t storeInQuarantine(const std::wstring& path, int32_t* id, const std::wstring& detectionName,
                            const std::wstring* locationOverride, std::wstring* quarantinePath,
                            const FileIdentity& identity = FileIdentity{}, int32_t user = -1,
                            PathCheck* refused = nullptr);
  int32_t quarantineAdmission(const std::wstring& path);
  // True when the row was deleted and its file removed. A copy that can't be removed keeps
  // its row; a row whose copy is already gone is deleted (and false returned).
  bool removeFromQuarantine(int32_t id);

  // At start, before any copy is made: makes the folder and the index agree again after a
  // crash. A copy without a row gets its row back from the pending row beside it, or, when
  // there is none (the copy may be incomplete), is kept as it is; a row whose copy is gone is
  // dropped; a pending row whose copy has its row (or has no copy) is removed. Nothing that
  // may be the last copy of a file is deleted. Logs one line per kind of finding.
  QuarantineRecovery recoverQuarantine();

  std::wstring folder() const { return quarantineFolderOf(dataDirectory_); }

 private:
  // Lets the tests end stores as a crash would end them.
  friend class QuarantineStoreTestPeer;

  std::wstring makeCopyName(const std::wstring* locationOverride) const;
  // Admission for a file whose status was read from its open descriptor (null: unreadable, said
  // in a line charged to `user`); with why, the limit that is reached. Copies admitted and not
  // yet indexed count with the rows. Called with admitMutex_ held.
  int32_t admissionOf(const std::wstring& path, const struct stat* status, int32_t user, std::string* why = nullptr);
  // Removes the copy to make room, with its line.
  void evict(const QuarantineEntry& row, const std::string& why, const std::wstring& newcomer, int32_t user);
  bool writePendingRow(const QuarantineEntry& entry) const;

  SettingsDatabase& settings_;
  FileHashCache& hashes_;
  std::wstring dataDirectory_;
  bool stopBeforeRow_ = false;
  // Copies admitted whose rows are not written yet, and their bytes: stores that run at once
  // are admitted one after the other and each counts the others' copies, so that together
  // they never pass a limit.
  std::mutex admitMutex_;
  int32_t reservedCopies_ = 0;
  int64_t reservedBytes_ = 0;
};

// The same on the process-wide settings database and hash cache, in foundation's dataDirectory.
int32_t storeInQuarantine(const std::wstring& path, int32_t* id, const std::wstring& detectionName,
                          const std::wstring* locationOverride, std::wstring* quarantinePath,
                          const FileIdentity& identity = FileIdentity{}, int32_t user = -1,
                          PathCheck* refused = nullptr);
int32_t quarantineAdmission(const std::wstring& path);
bool removeFromQuarantine(int32_t id);
QuarantineRecovery recoverQuarantine();
