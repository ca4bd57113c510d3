#pragma once

#include <cstdint>
#include <string>

#include "scanner/caches/FileHashEntry.h"

// One file as the scan flow asks the cache about it: the path, the generation and key the scan
// ran with, the request's second key and whether the scan is an on-access one. A mark carries
// the file as the scan found it when it opened the file (unknown: not given).
struct CleanFileQuery {
  const std::wstring& path;
  uint32_t generation;
  const std::string& cacheKey;
  const std::string& cachePath;
  bool onAccess;
  FileStamp scanned = {};
};

// What the scan flow needs of a cache of files known clean: the file hash cache in the daemon, a
// stand-in in a test.
class CleanFileCache {
 public:
  virtual ~CleanFileCache() = default;
  // True when the file is known clean and has not changed since.
  virtual bool isKnownClean(const CleanFileQuery& file) = 0;
  // Remembers the file as clean, with the digests the scan computed (null for one it did not).
  virtual void markClean(const CleanFileQuery& file, const uint8_t* sha256, const uint8_t* sha1,
                         const uint8_t* md5) = 0;
};

// The file hash cache of the scanner's data directory, as the scan flow uses it.
CleanFileCache& fileHashCleanCache();

namespace Scanner {
// The cache the scan flow asks and fills; none (the cache steps are skipped) until the service
// body, which owns the data directory the file hash cache lives in, chooses it at start-up.
CleanFileCache* cleanCache();
void setCleanCache(CleanFileCache* cache);
}  // namespace Scanner
