#include "scanner/caches/CleanFileCache.h"

#include "foundation/StringHelpers.h"
#include "scanner/caches/FileHashCache.h"

namespace {

const FileStamp* scannedOf(const CleanFileQuery& file) { return file.scanned.known ? &file.scanned : nullptr; }

// The cache keys files by their own content and status, so the scan's generation and keys add
// nothing to its answer.
class FileHashCleanCache : public CleanFileCache {
 public:
  bool isKnownClean(const CleanFileQuery& file) override {
    return FileHashCache::instance().isKnownCleanWide(file.path);
  }
  void markClean(const CleanFileQuery& file, const uint8_t* sha256, const uint8_t* sha1, const uint8_t* md5) override {
    // All three or none: the cache computes them itself from an empty set.
    if (!sha256 || !sha1 || !md5) {
      FileHashCache::instance().markCleanWide(file.path, "", "", "", 1, "", scannedOf(file));
      return;
    }
    const auto hex = [](const uint8_t* digest, int length) { return toLower(toHexString(digest, length)); };
    FileHashCache::instance().markCleanWide(file.path, hex(sha1, 20), hex(sha256, 32), hex(md5, 16), 1, "",
                                            scannedOf(file));
  }
};

CleanFileCache* chosenCache = nullptr;

}  // namespace

CleanFileCache& fileHashCleanCache() {
  static FileHashCleanCache cache;
  return cache;
}

namespace Scanner {

CleanFileCache* cleanCache() { return chosenCache; }

void setCleanCache(CleanFileCache* cache) { chosenCache = cache; }

}  // namespace Scanner
