#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "scanner/caches/FileHashEntry.h"
#include "foundation/SystemFacts.h"

// The file a final action reaches: its device and inode as the scan saw them, and the content the
// scan read (its SHA-256).
struct FileActionKey {
  dev_t device = 0;
  ino_t inode = 0;
  std::string content;

  bool operator<(const FileActionKey& other) const {
    return std::tie(device, inode, content) < std::tie(other.device, other.inode, other.content);
  }
};

// What one final action did to the file, as the next action on the same file needs it.
struct FileActionRecord {
  // The name it acted on, and whether it read the guard's settings (else the scans').
  std::string path;
  bool onAccess = false;
  std::wstring detectionName;
  // Its check reached the file and no step was refused: `status` is the file as it acted on it.
  bool reached = false;
  FileStamp status;
  int32_t outcome = -1;
  // It removed the name `path`; the attempt that did began at `unlinkStarted`.
  bool unlinked = false;
  std::chrono::steady_clock::time_point unlinkStarted{};
  // What the scan's client was told (empty: the action did what the settings ask), when it
  // ended, and the file's facts in its report.
  std::string told;
  std::chrono::steady_clock::time_point ended{};
  int64_t accessTime = 0;
  int64_t modificationTime = 0;
  StorageType storageType = kStorageUnknown;
  uint64_t totalSpace = 0;
};

// Final actions on one file take turns, and each learns what the one before it did.
//
// A file is often detected twice in a row, once written and once opened, and both detections are
// acted on, on two clean-job threads at once: both would copy it into the quarantine, and the one
// that came second would find it gone. Here only one action at a time holds a file; the next one
// waits for it, but never longer than `turnWait` after that one took the file, so a stalled action
// holds up the others on its file that long and no longer. What the last action on a file did is
// kept for a bounded number of files (and bytes of names), oldest forgotten first: a file
// forgotten is only acted on again as if never seen.
class FileActionLedger {
 public:
  static constexpr size_t kRememberedFiles = 4096;
  static constexpr size_t kRememberedBytes = 8 << 20;

  explicit FileActionLedger(std::chrono::milliseconds turnWait) : turnWait_(turnWait) {}
  FileActionLedger(const FileActionLedger&) = delete;
  FileActionLedger& operator=(const FileActionLedger&) = delete;

  // One action's hold on a file: released when it ends, whatever ends it.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

    // False when another action still held the file after the wait: this one must leave it alone.
    bool held() const { return held_; }
    // What the last action on the file did; null when none is known.
    const FileActionRecord* previous() const { return previous_ ? &*previous_ : nullptr; }
    // Records what this action did and lets the next one in. Without it, the record of the
    // action before stays.
    void finish(FileActionRecord record);

   private:
    friend class FileActionLedger;
    Turn(FileActionLedger* ledger, FileActionKey key, bool held, std::optional<FileActionRecord> previous)
        : ledger_(ledger), key_(std::move(key)), held_(held), previous_(std::move(previous)) {}

    FileActionLedger* ledger_;
    FileActionKey key_;
    bool held_;
    std::optional<FileActionRecord> previous_;
  };

  // Waits for the file's turn (bounded, see above) and takes it.
  Turn take(const FileActionKey& key);

  std::chrono::milliseconds turnWait() const { return turnWait_; }

 private:
  friend class FileActionLedgerTestPeer;

  struct Entry {
    bool busy = false;
    std::chrono::steady_clock::time_point deadline{};
    std::optional<FileActionRecord> last;
    size_t bytes = 0;
    bool listed = false;
    std::list<FileActionKey>::iterator remembered;
  };

  void release(const FileActionKey& key, std::optional<FileActionRecord> record);

  const std::chrono::milliseconds turnWait_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::map<FileActionKey, Entry> entries_;
  // The files whose action has ended, oldest first; a file held by an action is not among them.
  std::list<FileActionKey> order_;
  size_t bytes_ = 0;
  size_t waiting_ = 0;
};

// The process-wide ledger of the final actions.
FileActionLedger& fileActionLedger();
