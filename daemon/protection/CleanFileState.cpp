/*
 * Keeps facts about scanned files in a map keyed by device and inode, each call holding the one
 * mutex throughout. A lookup that finds changed facts drops the entry, so the file misses until it
 * is added again.
 */
#include "protection/CleanFileState.h"

OpenedFileFacts OpenedFileFacts::of(const struct stat& status) {
  OpenedFileFacts identity;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.size = status.st_size;
  // Widened before multiplying, so the nanosecond total is computed in 64 bits.
  identity.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  identity.changedNs = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  return identity;
}

bool CleanFileState::add(const OpenedFileFacts& scanned) {
  std::lock_guard lock(mutex_);
  bool kept = true;
  // A file already present is overwritten without growing the map, so rescanning it at the limit
  // does not empty everything.
  if (files_.size() >= kLimit && files_.find(Key{scanned.device, scanned.inode}) == files_.end()) {
    files_.clear();
    kept = false;
  }
  files_[Key{scanned.device, scanned.inode}] = scanned;
  return kept;
}

bool CleanFileState::holds(const OpenedFileFacts& current) {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(Key{current.device, current.inode});
  if (found == files_.end()) return false;
  if (found->second.sameContent(current)) return true;
  // Changed since it was scanned: the answer is of no further use.
  files_.erase(found);
  return false;
}

void CleanFileState::remove(dev_t device, ino_t inode) {
  std::lock_guard lock(mutex_);
  files_.erase(Key{device, inode});
}

void CleanFileState::clear() {
  std::lock_guard lock(mutex_);
  files_.clear();
}

std::size_t CleanFileState::size() {
  std::lock_guard lock(mutex_);
  return files_.size();
}
