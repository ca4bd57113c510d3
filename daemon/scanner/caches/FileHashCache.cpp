#include "scanner/caches/FileHashCache.h"

#include "foundation/AccountPath.h"
#include "foundation/UniqueFd.h"
#include "foundation/VerifiedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "foundation/Log.h"
#include "foundation/MutexLocker.h"
#include "foundation/ServiceValues.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/core/Scanner.h"

namespace {

constexpr size_t kReadChunk = 10485760;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// The row's identity columns; a row of an older schema (inode 0) has none.
FileStamp identityFromRow(const SqliteEasy::SqliteQuery& query, int firstColumn) {
  FileStamp identity;
  identity.size = query.getInt64(firstColumn);
  identity.modifiedNs = query.getInt64(firstColumn + 1);
  identity.changedNs = query.getInt64(firstColumn + 2);
  identity.inode = static_cast<uint64_t>(query.getInt64(firstColumn + 3));
  identity.known = identity.inode != 0;
  return identity;
}

}  // namespace

FileStamp identityFromStat(const struct stat& status) {
  FileStamp identity;
  identity.known = true;
  identity.size = status.st_size;
  identity.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  identity.changedNs = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  identity.inode = status.st_ino;
  return identity;
}

int64_t FileHashCache::now() const { return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr)); }

bool FileHashCache::underTemporaryFolder(const std::string& path) const { return startsWith(path, temporaryFolder_); }

FileStamp FileHashCache::identityOf(const std::string& path) {
  // Every scanned file is asked after by its name: nothing on the way is looked up on a FUSE file
  // system a user serves, whose server could hold the asking thread for good.
  struct stat status {};
  if (!statFollowingLinks(path, status) || !S_ISREG(status.st_mode)) return FileStamp();
  return identityFromStat(status);
}

bool FileHashCache::computeDigests(const std::string& path, std::string* md5, std::string* sha1, std::string* sha256,
                                   std::string* sha512, FileStamp* identity) {
  if (!md5 && !sha1 && !sha256 && !sha512) return true;
  for (std::string* output : {md5, sha1, sha256, sha512})
    if (output) output->clear();
  // Only a regular file is ever opened: a path swapped for a FIFO can't hang the caller, nor one
  // swapped for a device node open it.
  UniqueFd file(openRegularFollowingLinks(path, nullptr));
  if (file.get() < 0) return false;
  return computeDigestsOf(file.get(), md5, sha1, sha256, sha512, identity);
}

bool FileHashCache::computeDigestsOf(int descriptor, std::string* md5, std::string* sha1, std::string* sha256,
                                     std::string* sha512, FileStamp* identity,
                                     std::chrono::steady_clock::time_point deadline) {
  struct Wanted {
    std::string* output;
    const EVP_MD* kind;
    DigestContext context;
    bool good = true;
  };
  Wanted wanted[] = {{md5, EVP_md5(), nullptr},
                     {sha1, EVP_sha1(), nullptr},
                     {sha256, EVP_sha256(), nullptr},
                     {sha512, EVP_sha512(), nullptr}};
  bool any = false;
  for (auto& w : wanted) {
    if (!w.output) continue;
    any = true;
    w.output->clear();
  }
  if (!any) return true;

  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return false;

  for (auto& w : wanted) {
    if (!w.output) continue;
    w.context.reset(EVP_MD_CTX_new());
    if (!w.context || EVP_DigestInit_ex(w.context.get(), w.kind, nullptr) != 1) return false;
  }

  // Small files don't need the whole 10 MiB.
  const size_t bufferSize = status.st_size >= 0 && static_cast<uint64_t>(status.st_size) < kReadChunk
                                ? static_cast<size_t>(status.st_size) + 4096
                                : kReadChunk;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[bufferSize]);
  // Read by offset: a descriptor the caller holds keeps its own position for the caller.
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(descriptor, buffer.get(), bufferSize, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    if (deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() > deadline)
      return false;
    offset += got;
    for (auto& w : wanted) {
      if (w.output && w.good && EVP_DigestUpdate(w.context.get(), buffer.get(), static_cast<size_t>(got)) != 1)
        w.good = false;
    }
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  std::string results[4];
  for (size_t i = 0; i < 4; ++i) {
    auto& w = wanted[i];
    if (!w.output) continue;
    unsigned length = 0;
    if (!w.good || EVP_DigestFinal_ex(w.context.get(), digest, &length) != 1) return false;
    results[i] = toLower(toHexString(digest, static_cast<int>(length)));
  }
  for (size_t i = 0; i < 4; ++i)
    if (wanted[i].output) *wanted[i].output = std::move(results[i]);
  if (identity) *identity = identityFromStat(status);
  return true;
}

void FileHashCache::storeEntry(FileHashEntry entry, bool dropChanged, const uint64_t* epoch) {
  // File times come from a clock that ticks every few milliseconds: a file changed in the
  // second it is looked at could change again without its times moving. Such an identity is
  // not relied on; the next look, once the file has settled, records it.
  if (entry.identity.known && entry.identity.changedNs >= (now() - kSettleSeconds) * 1000000000)
    entry.identity.known = false;
  // Every scan thread stores an entry per file: the node is made, and whatever it replaces is
  // freed, with no lock held, so that the lock covers the tree's own steps alone.
  std::map<std::string, FileHashEntry> made;
  made.emplace(entry.path, std::move(entry));
  auto node = made.extract(made.begin());
  const size_t bytes = entryBytesOf(node.key());
  decltype(node) replaced;
  bool relieve = false;
  {
    MutexLocker entriesLock(&entriesMutex_);
    if (epoch && *epoch != epoch_.load()) return;
    auto at = entries_.find(node.key());
    if (at == entries_.end()) {
      if (entriesBytes_ + bytes > 2 * entriesBound_) {
        // The maintenance thread has not made room yet: the answer is given but not kept.
        ++entriesNotKept_;
        if (dropChanged) unmarkChanged(node.key());
        return;
      }
      node.mapped().revision = ++revisionCounter_;
      at = entries_.insert(std::move(node)).position;
      entriesBytes_ += bytes;
      relieve = entriesBytes_ > entriesBound_;
    } else {
      node.mapped().revision = ++revisionCounter_;
      std::swap(at->second, node.mapped());
      replaced = std::move(node);
    }
    if (dropChanged) unmarkChanged(at->first);
  }
  if (relieve) {
    {
      std::lock_guard<std::mutex> lock(wakeMutex_);
      relieveAsked_ = true;
    }
    wake_.notify_all();
  }
}

size_t FileHashCache::entryBytesOf(const std::string& path) {
  // The node with its tree links, the key and the entry's own copy of the path, and the four
  // digests' hex texts (each past the inline buffer of a short text).
  constexpr size_t kDigestBytes = (64 + 1) + (128 + 1) + (40 + 1) + (32 + 1);
  return sizeof(std::pair<const std::string, FileHashEntry>) + 4 * sizeof(void*) + 2 * (path.size() + 1) + kDigestBytes;
}

size_t FileHashCache::markBytesOf(const std::string& path) {
  return sizeof(std::string) + 4 * sizeof(void*) + path.size() + 1;
}

void FileHashCache::eraseEntry(std::map<std::string, FileHashEntry>::iterator at) {
  entriesBytes_ -= std::min(entriesBytes_, entryBytesOf(at->first));
  entries_.erase(at);
}

bool FileHashCache::readRow(const std::string& path, FileHashEntry& row) {
  if (!dbInUse_ || !tableMayHoldRows_.load()) return false;
  MutexLocker databaseLock(&databaseMutex_);
  try {
    SqliteEasy::SqliteQuery query = readPath_->execute();
    query.bindText(1, path);
    if (query.step() != SQLITE_ROW) return false;
    row.path = path;
    row.sha1 = query.getTextOr(0, "");
    row.sha256 = query.getTextOr(1, "");
    row.md5 = query.getTextOr(2, "");
    row.announcedClean = query.getInt(3) != 0 ? 1 : 0;
    row.sha512 = query.getTextOr(4, "");
    row.identity = identityFromRow(query, 5);
    return true;
  } catch (const SqliteEasy::SqliteException&) {
    return false;
  }
}

void FileHashCache::markChanged(const std::string& path) {
  {
    MutexLocker changedLock(&changedMutex_);
    if (changed_.count(path) != 0) return;
    // Files written and never looked at again (most of what a user writes and removes) are
    // marked until the hourly rehash takes ten of them: the marks are bounded.
    if (changedBytes_ + markBytesOf(path) <= changedBound_) {
      changed_.insert(path);
      changedBytes_ += markBytesOf(path);
      changedSize_.store(changed_.size());
      return;
    }
  }
  ++marksNotKept_;
  MutexLocker entriesLock(&entriesMutex_);
  auto at = entries_.find(path);
  if (at != entries_.end()) eraseEntry(at);
}

// The set is nearly always empty, while every scanned file asks it once or twice: with nothing
// marked, nobody takes its lock. A mark made before the question starts is seen, since the
// count is raised under the lock before the marking call returns.
bool FileHashCache::isMarkedChanged(const std::string& path) {
  if (changedSize_.load() == 0) return false;
  MutexLocker changedLock(&changedMutex_);
  return changed_.count(path) != 0;
}

void FileHashCache::unmarkChanged(const std::string& path) {
  if (changedSize_.load() == 0) return;
  MutexLocker changedLock(&changedMutex_);
  if (changed_.erase(path) != 0) changedBytes_ -= std::min(changedBytes_, markBytesOf(path));
  changedSize_.store(changed_.size());
}

void FileHashCache::markChangedWide(const std::wstring& path) { markChanged(pathFromWide(path)); }

bool FileHashCache::markClean(const std::string& path, const std::string& sha1, const std::string& sha256,
                              const std::string& md5, uint8_t announcedClean, const std::string& sha512,
                              const FileStamp* scanned) {
  if (underTemporaryFolder(path)) return false;
  unmarkChanged(path);
  FileHashEntry entry;
  entry.path = path;
  entry.announcedClean = announcedClean;
  if (!sha1.empty() || !sha256.empty() || !md5.empty() || !sha512.empty()) {
    entry.sha1 = sha1;
    entry.sha256 = sha256;
    entry.md5 = md5;
    entry.sha512 = sha512;
    entry.identity = identityOf(path);
  } else if (!computeDigests(path, &entry.md5, &entry.sha1, &entry.sha256, nullptr, &entry.identity)) {
    return false;
  }
  // What was written after the scan opened the file was never scanned: the entry would vouch
  // for it by the new size and times. The file changed, and stays so marked.
  if (scanned && !entry.identity.matches(*scanned)) {
    markChanged(path);
    return false;
  }
  entry.timeStamp = now();
  storeEntry(std::move(entry), false);
  return true;
}

bool FileHashCache::markCleanWide(const std::wstring& path, const std::string& sha1, const std::string& sha256,
                                  const std::string& md5, uint8_t announcedClean, const std::string& sha512,
                                  const FileStamp* scanned) {
  return markClean(pathFromWide(path), sha1, sha256, md5, announcedClean, sha512, scanned);
}

namespace {

// The scan's own digests of the file, while the file is still the one its pass read and only
// digests it took are asked for.
bool takeScanned(const FileScanResult* scanned, const FileStamp& current, std::string* md5, std::string* sha1,
                 std::string* sha256, std::string* sha512, FileStamp* identity) {
  if (!scanned || sha512 || !current.matches(scanned->hashedIdentity)) return false;
  if (md5) *md5 = toLower(toHexString(scanned->md5, sizeof scanned->md5));
  if (sha1) *sha1 = toLower(toHexString(scanned->sha1, sizeof scanned->sha1));
  if (sha256) *sha256 = toLower(toHexString(scanned->sha256, sizeof scanned->sha256));
  if (identity) *identity = scanned->hashedIdentity;
  return true;
}

}  // namespace

bool FileHashCache::hashesOf(const std::string& path, std::string* sha1, std::string* sha256, std::string* md5,
                             uint8_t* announcedClean, std::string* sha512, const FileScanResult* scanned) {
  auto digests = [&](std::string* md5Out, std::string* sha1Out, std::string* sha256Out, std::string* sha512Out,
                     FileStamp* identity) {
    return (scanned && scanned->hashedIdentity.known &&
            takeScanned(scanned, identityOf(path), md5Out, sha1Out, sha256Out, sha512Out, identity)) ||
           computeDigests(path, md5Out, sha1Out, sha256Out, sha512Out, identity);
  };
  if (underTemporaryFolder(path)) return digests(md5, sha1, sha256, sha512, nullptr);
  return cachedHashes(
      path, [&] { return identityOf(path); }, digests, sha1, sha256, md5, announcedClean, sha512);
}

bool FileHashCache::hashesOfOpened(int descriptor, const std::string& path, std::string* sha1, std::string* sha256,
                                   std::string* md5, const FileScanResult* scanned) {
  struct stat opened {};
  if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  const FileStamp held = identityFromStat(opened);
  auto digests = [&](std::string* md5Out, std::string* sha1Out, std::string* sha256Out, std::string* sha512Out,
                     FileStamp* identity) {
    return takeScanned(scanned, held, md5Out, sha1Out, sha256Out, sha512Out, identity) ||
           computeDigestsOf(descriptor, md5Out, sha1Out, sha256Out, sha512Out, identity);
  };
  // The entry of the name describes the held file only while the name still leads to it,
  // unchanged; otherwise it is neither asked nor replaced by what the held file holds.
  struct stat named {};
  const bool sameFile = !underTemporaryFolder(path) && statFollowingLinks(path, named) &&
                        named.st_dev == opened.st_dev && identityFromStat(named).matches(held);
  if (!sameFile) return digests(md5, sha1, sha256, nullptr, nullptr);
  return cachedHashes(
      path, [&] { return held; }, digests, sha1, sha256, md5, nullptr, nullptr);
}

bool FileHashCache::cachedHashes(const std::string& path, const std::function<FileStamp()>& currentIdentity,
                                 const DigestPass& digests, std::string* sha1, std::string* sha256, std::string* md5,
                                 uint8_t* announcedClean, std::string* sha512) {
  if (announcedClean) *announcedClean = 0;

  const bool changed = isMarkedChanged(path);

  if (!changed) {
    const FileStamp current = currentIdentity();
    const uint64_t epoch = epoch_.load();
    FileHashEntry cached;
    bool found = false;
    {
      MutexLocker entriesLock(&entriesMutex_);
      auto it = entries_.find(path);
      if (it != entries_.end()) {
        cached = it->second;
        found = true;
      }
    }
    bool fromTable = false;
    if (!found && readRow(path, cached)) found = fromTable = true;

    // A cached entry answers only while the file is the one it describes; otherwise it is
    // recomputed below like a changed path.
    if (found && cached.identity.matches(current)) {
      std::string* missing[4] = {md5 && cached.md5.empty() ? &cached.md5 : nullptr,
                                 sha1 && cached.sha1.empty() ? &cached.sha1 : nullptr,
                                 sha256 && cached.sha256.empty() ? &cached.sha256 : nullptr,
                                 sha512 && cached.sha512.empty() ? &cached.sha512 : nullptr};
      const bool filling = missing[0] || missing[1] || missing[2] || missing[3];
      bool usable = true;
      if (filling) {
        FileStamp hashed;
        if (!digests(missing[0], missing[1], missing[2], missing[3], &hashed))
          usable = fromTable;  // the table's digests stand; the missing ones stay empty
        else if (!hashed.matches(cached.identity))
          usable = false;
      }
      if (usable) {
        if (sha1) *sha1 = cached.sha1;
        if (sha256) *sha256 = cached.sha256;
        if (md5) *md5 = cached.md5;
        if (sha512) *sha512 = cached.sha512;
        if (announcedClean) *announcedClean = cached.announcedClean;
        if (fromTable) {
          // Only what the caller asked for comes into memory; the flush fills in the rest.
          FileHashEntry loaded;
          loaded.timeStamp = now();
          loaded.path = path;
          if (sha1) loaded.sha1 = cached.sha1;
          if (sha256) loaded.sha256 = cached.sha256;
          if (md5) loaded.md5 = cached.md5;
          if (sha512) loaded.sha512 = cached.sha512;
          loaded.announcedClean = announcedClean ? cached.announcedClean : 0;
          loaded.identity = cached.identity;
          storeEntry(std::move(loaded), false, &epoch);
        } else if (filling) {
          MutexLocker entriesLock(&entriesMutex_);
          auto it = entries_.find(path);
          if (it != entries_.end() && it->second.revision == cached.revision) {
            it->second.md5 = cached.md5;
            it->second.sha1 = cached.sha1;
            it->second.sha256 = cached.sha256;
            it->second.sha512 = cached.sha512;
          }
        }
        return true;
      }
      if (announcedClean) *announcedClean = 0;
    }
  }

  FileHashEntry fresh;
  if (!digests(md5, sha1, sha256, sha512, &fresh.identity)) return false;
  fresh.timeStamp = now();
  fresh.path = path;
  if (sha1) fresh.sha1 = *sha1;
  if (sha256) fresh.sha256 = *sha256;
  if (md5) fresh.md5 = *md5;
  if (sha512) fresh.sha512 = *sha512;
  storeEntry(std::move(fresh), true);
  return true;
}

bool FileHashCache::hashesOfWide(const std::wstring& path, std::string* sha1, std::string* sha256, std::string* md5,
                                 uint8_t* announcedClean, std::string* sha512) {
  return hashesOf(pathFromWide(path), sha1, sha256, md5, announcedClean, sha512);
}

bool FileHashCache::isKnownClean(const std::string& path) {
  if (isMarkedChanged(path)) return false;
  const FileStamp current = identityOf(path);
  {
    MutexLocker entriesLock(&entriesMutex_);
    auto it = entries_.find(path);
    if (it != entries_.end()) return it->second.announcedClean != 0 && it->second.identity.matches(current);
  }
  if (!dbInUse_) return false;
  const uint64_t epoch = epoch_.load();
  FileHashEntry row;
  if (!readRow(path, row)) return false;
  row.timeStamp = now();
  const bool clean = row.announcedClean != 0 && row.identity.matches(current);
  storeEntry(std::move(row), false, &epoch);
  return clean;
}

bool FileHashCache::isKnownCleanWide(const std::wstring& path) { return isKnownClean(pathFromWide(path)); }

int FileHashCache::forEachPathWithHash(const std::string& sha256, const HashPathCallback& callback, void* context) {
  if (!callback) return 1;
  const std::string wanted = toLower(sha256);
  std::vector<std::string> matches;
  {
    MutexLocker entriesLock(&entriesMutex_);
    if (entries_.empty()) return 2;
    for (const auto& [path, entry] : entries_)
      if (toLower(entry.sha256) == wanted) matches.push_back(path);
  }
  int result = 2;
  for (const std::string& path : matches) {
    result = callback(sha256, pathToWide(path), context);
    if (result == 0 || result == 4 || result == 5 || result == 6) break;
  }
  return result;
}

bool FileHashCache::sameContent(const std::string& pathA, const std::string& pathB) {
  std::string a;
  std::string b;
  hashesOf(pathA, nullptr, &a, nullptr, nullptr, nullptr);
  hashesOf(pathB, nullptr, &b, nullptr, nullptr, nullptr);
  return a == b;
}

bool FileHashCache::fillMissingDigests(const std::string& path, FileHashEntry* entry) {
  if (!entry) return false;
  entry->path = path;
  std::string md5;
  std::string sha1;
  std::string sha256;
  std::string sha512;
  const bool ok = computeDigests(path, entry->md5.empty() ? &md5 : nullptr, entry->sha1.empty() ? &sha1 : nullptr,
                                 entry->sha256.empty() ? &sha256 : nullptr, entry->sha512.empty() ? &sha512 : nullptr);
  if (entry->md5.empty()) entry->md5 = md5;
  if (entry->sha1.empty()) entry->sha1 = sha1;
  if (entry->sha256.empty()) entry->sha256 = sha256;
  if (entry->sha512.empty()) entry->sha512 = sha512;
  return ok;
}

bool FileHashCache::findEntry(const std::string& path, FileHashEntry* entry) {
  MutexLocker entriesLock(&entriesMutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  if (entry) *entry = it->second;
  return true;
}
