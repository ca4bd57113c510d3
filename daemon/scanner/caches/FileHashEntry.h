#pragma once

#include <cstdint>
#include <string>

struct stat;

// What a file looked like when its digests were taken. A "known clean" answer is only given
// while the file still looks the same: an overwrite changes the change time (and usually size
// and modification time), a replacement by rename changes the inode.
struct FileStamp {
  bool known = false;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
  int64_t changedNs = 0;   // status change time, nanoseconds since the epoch
  uint64_t inode = 0;

  // Unknown identities never match, not even each other.
  bool matches(const FileStamp& other) const {
    return known && other.known && size == other.size && modifiedNs == other.modifiedNs &&
           changedNs == other.changedNs && inode == other.inode;
  }
};

// The identity a file's status describes.
FileStamp identityFromStat(const struct stat& status);

// One cached file. Digests are lower-case hex; empty means not known.
struct FileHashEntry {
  int64_t timeStamp = 0;  // when the entry was made in memory or loaded from the database
  std::string path;
  std::string sha256;
  std::string sha512;
  std::string sha1;
  std::string md5;
  uint8_t announcedClean = 0;
  FileStamp identity;
  // Raised on every store, so a flush can tell whether the entry it wrote was replaced since.
  uint64_t revision = 0;
};
