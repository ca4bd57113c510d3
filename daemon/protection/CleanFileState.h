// Files last answered allow, by what they are rather than by what they are called: a name can be
// given to other bytes at any moment (a rename over it, a mount over its folder, another mount
// namespace), an inode cannot. An answer stays good only while the file's size and its
// modification and change times, to the nanosecond, are those it had when it was scanned.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

struct OpenedFileFacts {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;

  static OpenedFileFacts of(const struct stat& status);
  bool sameFile(const OpenedFileFacts& other) const { return device == other.device && inode == other.inode; }
  bool sameContent(const OpenedFileFacts& other) const {
    return sameFile(other) && size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
  }
};

class CleanFileState {
 public:
  // Past this many files the next add empties the state first (it lives in memory only).
  static constexpr std::size_t kLimit = 500000;

  // Records the file as clean as it was when scanned; false when this emptied the state first.
  bool add(const OpenedFileFacts& scanned);
  // True when the file was answered allow and has not changed since.
  bool holds(const OpenedFileFacts& current);
  void remove(dev_t device, ino_t inode);
  void clear();
  std::size_t size();

 private:
  struct Key {
    dev_t device;
    ino_t inode;
    bool operator==(const Key& other) const { return device == other.device && inode == other.inode; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<uint64_t>{}(static_cast<uint64_t>(key.inode) * 0x9e3779b97f4a7c15ULL ^
                                   static_cast<uint64_t>(key.device));
    }
  };

  std::mutex mutex_;
  std::unordered_map<Key, OpenedFileFacts, KeyHash> files_;
};
