#include "service/QuarantineStore.h"
#include "foundation/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"
#include "foundation/VerifiedPath.h"
#include "scanner/caches/FileHashCache.h"
#include "settings/SettingsDatabase.h"

namespace {

constexpr size_t kNameCapacity = 5000;
// The override ends up inside a file name: kept short, and only printable ASCII, so the name
// stays one component of the quarantine folder and narrows the same way for every reader.
constexpr size_t kNameTailLimit = 64;
constexpr int64_t kMegabyte = 1048576;

// A short write means the disk is full or failing: the copy is not complete.
bool writeAll(int fd, const unsigned char* bytes, size_t count) {
  for (;;) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    return written >= 0 && static_cast<size_t>(written) == count;
  }
}

// SHA-256 of the detected file's bytes, taken while they are copied: the servers ask for a
// quarantined file by that digest, not by the one of its scrambled copy.
class OwnDigest {
 public:
  OwnDigest() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
  }
  ~OwnDigest() { EVP_MD_CTX_free(context_); }
  OwnDigest(const OwnDigest&) = delete;
  OwnDigest& operator=(const OwnDigest&) = delete;

  void add(const unsigned char* bytes, size_t count) { ok_ = ok_ && EVP_DigestUpdate(context_, bytes, count) == 1; }
  // Lower-case hex; empty when the digest failed (the row is then found by its copy alone).
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_, digest, &length) != 1) return std::string();
    return toLower(toHexString(digest, static_cast<int>(length)));
  }

 private:
  EVP_MD_CTX* context_;
  bool ok_ = false;
};

int32_t pseudoRandomBelow10000() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<int32_t>(generator() % 10000);
}

}  // namespace

void scrambleQuarantineBytes(void* bytes, size_t count) {
  auto* data = static_cast<unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) data[i] ^= kQuarantineScrambleKey;
}

QuarantineStore::QuarantineStore(SettingsDatabase& settings, FileHashCache& hashes, std::wstring dataDirectory)
    : settings_(settings), hashes_(hashes), dataDirectory_(std::move(dataDirectory)) {}

int32_t QuarantineStore::quarantineAdmission(const std::wstring& path) {
  struct stat status {};
  // Not asked of a FUSE file system a user serves: such a file's status is not known.
  const bool known = statFollowingLinks(wideToNarrow(path), status);
  std::lock_guard<std::mutex> lock(admitMutex_);
  return admissionOf(path, known ? &status : nullptr, kUnknownUser);
}

int32_t QuarantineStore::admissionOf(const std::wstring& path, const struct stat* status, int32_t user,
                                     std::string* why) {
  const std::vector<QuarantineEntry> rows = settings_.listQuarantine();

  if (settings_.getInt("CC.Quarantine.SizeLimit", 0) != 0) {
    const int32_t maxMegabytes = settings_.getInt("CC.Quarantine.MaxSizeMb", 0);
    if (maxMegabytes > 0) {
      const int64_t limit = static_cast<int64_t>(maxMegabytes) * kMegabyte;
      if (!status) {
        // A file its user removed or swapped since its detection: theirs to count.
        logUserLine(user, "copy unreadable", "ERROR", "Stat failed (%d) (%s)\n", -1, cutLogText(path).c_str());
        return kAdmissionFileTooLarge;
      }
      if (status->st_size > limit) return kAdmissionFileTooLarge;
      int64_t total = status->st_size + reservedBytes_;
      // The index keeps sizes in 32 bits; read them unsigned so a copy between 2 and 4 GiB
      // counts with its size instead of a negative one.
      for (const QuarantineEntry& row : rows) total += static_cast<uint32_t>(row.filesize);
      if (total > limit) {
        if (why) *why = "the quarantine's size limit of " + std::to_string(maxMegabytes) + " MB";
        return kAdmissionLimitReached;
      }
    }
  }

  if (settings_.getInt("CC.Quarantine.FileCountLimit", 0) != 0) {
    const int32_t maxCount = settings_.getInt("CC.Quarantine.MaxFileCount", 0);
    if (maxCount > 0 && rows.size() + static_cast<size_t>(reservedCopies_) >= static_cast<size_t>(maxCount)) {
      if (why) *why = "the quarantine's limit of " + std::to_string(maxCount) + " copies";
      return kAdmissionLimitReached;
    }
  }
  return kAdmissionGranted;
}

bool QuarantineStore::removeFromQuarantine(int32_t id) {
  const std::vector<QuarantineEntry> rows = settings_.findQuarantineById(id);
  if (rows.empty()) return false;
  // The copy goes first: a crash in between leaves a row without its copy, which the next
  // start drops, never a copy that nothing describes. A copy that stays keeps its row.
  const std::string file = wideToNarrow(folder() + rows.front().curname);
  const bool fileRemoved = ::unlink(file.c_str()) == 0;
  if (!fileRemoved && errno != ENOENT) return false;
  const bool rowDeleted = settings_.deleteQuarantineEntry(id);
  return rowDeleted && fileRemoved;
}

std::wstring QuarantineStore::makeCopyName(const std::wstring* locationOverride) const {
  std::wstring tail;
  if (locationOverride) {
    for (wchar_t c : *locationOverride) {
      if (tail.size() == kNameTailLimit) break;
      tail += (c >= 0x20 && c < 0x7F && c != L'/') ? c : L'_';
    }
  }
  struct timespec monotonic {};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  const uint64_t milliseconds =
      static_cast<uint64_t>(monotonic.tv_sec) * 1000 + static_cast<uint64_t>(monotonic.tv_nsec) / 1000000;
  std::vector<wchar_t> buffer(kNameCapacity + 1);
  const int written =
      std::swprintf(buffer.data(), buffer.size(), L"%08x_%08x_%04d_%04d_%04d_%ls.qrn",
                    static_cast<unsigned>(static_cast<uint32_t>(std::time(nullptr))),
                    static_cast<unsigned>(static_cast<uint32_t>(milliseconds)), pseudoRandomBelow10000(),
                    pseudoRandomBelow10000(), pseudoRandomBelow10000(), tail.c_str());
  if (written < 0) return std::wstring();
  return std::wstring(buffer.data(), static_cast<size_t>(written));
}

void QuarantineStore::evict(const QuarantineEntry& row, const std::string& why, const std::wstring& newcomer,
                            int32_t user) {
  // Said only of a copy this call removed: concurrent stores work from row lists of their own,
  // and the one that came second has nothing left to evict.
  if (!removeFromQuarantine(row.id)) return;
  // How many copies go is the flooding user's to decide, whoever made them (copies of an earlier
  // run, of another account the user holds): the lines are that user's, held back with their
  // other ones. What went stays known in full in the reports of the detections.
  logUserLine(user, "evicted", "INFO ",
              "Quarantine copy of %s (%s, %s) evicted to make room for %s: %s is reached, oldest go first\n",
              cutLogText(row.originalLocation).c_str(), cutLogText(row.malwareName).c_str(),
              cutLogText(row.curname).c_str(), cutLogText(newcomer).c_str(), why.c_str());
}

int32_t QuarantineStore::storeInQuarantine(const std::wstring& path, int32_t* id, const std::wstring& detectionName,
                                           const std::wstring* locationOverride, std::wstring* quarantinePath,
                                           const FileIdentity& identity, int32_t user, PathCheck* refused) {
  if (!quarantinePath) return kQuarantineNoPathOutput;

  // The copy reads from a descriptor of the very file that was scanned, opened before anything
  // else; its status is the one the limits weigh. Non-blocking, so that a FIFO can't hang the
  // final action; only regular files are copied.
  const std::string sourcePath = wideToNarrow(path);
  const VerifiedPath source = VerifiedPath::resolve(sourcePath);
  UniqueFd input;
  struct stat inputStatus {};
  const PathCheck reach = source.openForReading(identity, input, &inputStatus);
  if (reach == PathCheck::LinkOnTheWay || reach == PathCheck::NotTheScannedFile || reach == PathCheck::UserServed) {
    if (refused)
      *refused = reach;
    else
      logRefusedAction(sourcePath, reach, user);
    return kQuarantineSourceUnreadable;
  }
  const struct stat* status = input.valid() ? &inputStatus : nullptr;

  // The copy is admitted and its place reserved in one step; the place is given back once its
  // row counts instead, or the copy failed.
  const int64_t copyBytes = status ? static_cast<int64_t>(status->st_size) : 0;
  {
    std::lock_guard<std::mutex> lock(admitMutex_);
    std::string why;
    int32_t admission = admissionOf(path, status, user, &why);
    if (admission == kAdmissionFileTooLarge) return kQuarantineFileTooLarge;
    if (admission == kAdmissionLimitReached) {
      if (settings_.getInt("CC.Quarantine.LimitAction", 0) == 1) return kQuarantineLimitRefused;
      // Oldest first. Dates are whole seconds, so copies made within one second are told apart
      // by their ids, which grow with every row.
      std::vector<QuarantineEntry> rows = settings_.listQuarantine();
      std::sort(rows.begin(), rows.end(), [](const QuarantineEntry& a, const QuarantineEntry& b) {
        return a.quarantineDate != b.quarantineDate ? a.quarantineDate < b.quarantineDate : a.id < b.id;
      });
      auto oldest = rows.begin();
      while (admission != kAdmissionGranted) {
        if (oldest == rows.end()) return kQuarantineLimitStillReached;
        evict(*oldest, why, path, user);
        ++oldest;
        admission = admissionOf(path, status, user, &why);
        if (admission == kAdmissionFileTooLarge) return kQuarantineFileTooLarge;
      }
    }
    ++reservedCopies_;
    reservedBytes_ += copyBytes;
  }
  struct Reservation {
    QuarantineStore& store;
    int64_t bytes;
    bool held = true;
    // With admitMutex_ held: the place goes in the same step its row comes, or the copy failed.
    void releaseLocked() {
      if (!held) return;
      held = false;
      --store.reservedCopies_;
      store.reservedBytes_ -= bytes;
    }
    ~Reservation() {
      std::lock_guard<std::mutex> lock(store.admitMutex_);
      releaseLocked();
    }
  } reservation{*this, copyBytes};

  QuarantineEntry entry;
  entry.originalLocation = locationOverride ? *locationOverride : path;
  entry.malwareName = detectionName;
  const size_t slash = path.rfind(L'/');
  entry.filename = slash == std::wstring::npos ? path : path.substr(slash + 1);
  entry.curname = makeCopyName(locationOverride);
  if (entry.curname.empty()) return kQuarantineWriteFailed;
  *quarantinePath = folder() + entry.curname;

  // A fresh install has no quarantine folder; without it every copy would fail and the final
  // action would go on to delete the only copy of the file.
  if (!ensureDirectoryWide(folder(), kPrivateDirectoryMode)) return kQuarantineWriteFailed;
  const std::string outputPath = wideToNarrow(*quarantinePath);
  // Never reuse or follow an existing name: a clash fails and the caller tries a new name.
  UniqueFd output(::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (output.get() < 0) return kQuarantineWriteFailed;

  if (!input.valid() || !S_ISREG(inputStatus.st_mode)) {
    output.close();
    ::unlink(outputPath.c_str());
    return kQuarantineSourceUnreadable;
  }

  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kQuarantineCopyChunk]);
  int64_t copied = 0;
  bool ok = true;
  OwnDigest ownDigest;
  for (;;) {
    const ssize_t got = ::read(input.get(), chunk.get(), kQuarantineCopyChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    ownDigest.add(chunk.get(), static_cast<size_t>(got));
    scrambleQuarantineBytes(chunk.get(), static_cast<size_t>(got));
    if (!writeAll(output.get(), chunk.get(), static_cast<size_t>(got))) {
      ok = false;
      break;
    }
    copied += got;
  }
  input.close();
  // The pending row written next vouches for a complete copy, also after a crash.
  if (ok && ::fsync(output.get()) != 0) ok = false;
  if (!output.close()) ok = false;
  if (!ok) {
    logUserLine(user, "copy not written", "ERROR", "write not OK!\n");
    ::unlink(outputPath.c_str());
    return kQuarantineWriteFailed;
  }

  entry.filesize = static_cast<int32_t>(copied);
  entry.fileSha256 = ownDigest.finish();
  hashes_.hashesOfWide(*quarantinePath, nullptr, &entry.sha256, nullptr, nullptr, nullptr);
  // Between the copy and its row a crash would leave a copy nobody can tell the origin of.
  const bool pending = writePendingRow(entry);
  const std::string pendingPath = outputPath + wideToNarrow(kQuarantinePendingRowSuffix);
  if (stopBeforeRow_) return kQuarantineWriteFailed;
  int32_t rowId;
  {
    // Counted once all along: as a reserved place until the row counts instead.
    std::lock_guard<std::mutex> lock(admitMutex_);
    rowId = settings_.addQuarantineEntry(entry);
    reservation.releaseLocked();
  }
  if (rowId < 0) {
    // A copy without its row can't be found by anyone, so it must not count as stored.
    ::unlink(outputPath.c_str());
    if (pending) ::unlink(pendingPath.c_str());
    return kQuarantineWriteFailed;
  }
  if (pending) ::unlink(pendingPath.c_str());
  if (id) *id = rowId;
  logUserLine(user, "quarantined", "INFO ", "Added to quarantine: %s %d\n", cutLogText(outputPath).c_str(), rowId);
  return kQuarantineStored;
}

namespace {

using Units = std::vector<uint32_t>;

// Wide texts kept as their code units, so that no name is changed on its way through the file.
Units unitsOf(const std::wstring& text) { return Units(text.begin(), text.end()); }

bool textOf(const nlohmann::json& value, std::wstring& text) {
  if (!value.is_array()) return false;
  text.clear();
  for (const nlohmann::json& unit : value) {
    // Paths widened byte by byte carry sign-extended units: every 32-bit value is kept.
    if (!unit.is_number_unsigned() || unit.get<uint64_t>() > 0xFFFFFFFFu) return false;
    text.push_back(static_cast<wchar_t>(unit.get<uint32_t>()));
  }
  return true;
}

bool isLowerHexDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

enum class PendingRow { kMissing, kNotWhole, kRead };

// The pending row beside a copy, read through the open folder. kNotWhole is a regular file
// that holds no whole row: a store killed between creating it and writing it leaves one.
PendingRow readPendingRow(int folderFd, const std::string& name, QuarantineEntry& entry) {
  UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return PendingRow::kMissing;
  if (st.st_size > (1 << 20)) return PendingRow::kNotWhole;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  const ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
  if (got < 0) return PendingRow::kMissing;
  if (got != static_cast<ssize_t>(text.size())) return PendingRow::kNotWhole;
  const nlohmann::json row = nlohmann::json::parse(text, nullptr, false);
  if (!row.is_object() || !row.contains("filesize") || !row["filesize"].is_number_integer())
    return PendingRow::kNotWhole;
  if (!textOf(row.value("filename", nlohmann::json()), entry.filename) ||
      !textOf(row.value("originalLocation", nlohmann::json()), entry.originalLocation) ||
      !textOf(row.value("malwareName", nlohmann::json()), entry.malwareName))
    return PendingRow::kNotWhole;
  entry.filesize = row["filesize"].get<int32_t>();
  // Pending rows of older builds have none: that row is then found by its copy's digest.
  const auto own = row.find("fileSha256");
  if (own != row.end() && own->is_string() && isLowerHexDigest(own->get<std::string>()))
    entry.fileSha256 = own->get<std::string>();
  return PendingRow::kRead;
}

bool endsWithText(const std::string& text, const std::string& tail) {
  return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string joinNames(const std::vector<std::wstring>& names) {
  std::string joined;
  for (const std::wstring& name : names) joined += (joined.empty() ? "" : ", ") + wideToNarrow(name);
  return joined;
}

}  // namespace

bool QuarantineStore::writePendingRow(const QuarantineEntry& entry) const {
  const nlohmann::json row = {
      {"filename", unitsOf(entry.filename)},
      {"originalLocation", unitsOf(entry.originalLocation)},
      {"malwareName", unitsOf(entry.malwareName)},
      {"filesize", entry.filesize},
      {"fileSha256", entry.fileSha256},
  };
  const std::string text = row.dump();
  const std::string path = wideToNarrow(folder() + entry.curname + kQuarantinePendingRowSuffix);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (fd.get() < 0) return false;
  if (!writeAll(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) || !fd.close()) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

QuarantineRecovery QuarantineStore::recoverQuarantine() {
  QuarantineRecovery found;
  const std::string folderPath = wideToNarrow(folder());
  UniqueFd folderFd(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folderFd.get() < 0) {
    if (errno != ENOENT)
      logLine("ERROR", "Quarantine folder %s cannot be read (%s); not checked\n", folderPath.c_str(),
              std::strerror(errno));
    return found;
  }
  // The folder's names first, so that the index is only compared with a complete listing.
  std::vector<std::string> names;
  {
    DIR* dir = ::fdopendir(::fcntl(folderFd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir) return found;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    if (!complete) return found;
  }
  std::sort(names.begin(), names.end());
  const std::set<std::string> present(names.begin(), names.end());
  std::set<std::string> indexed;
  for (const QuarantineEntry& row : settings_.listQuarantine()) {
    const std::string name = wideToNarrow(row.curname);
    indexed.insert(name);
    struct stat st {};
    if (!present.count(name) && ::fstatat(folderFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT && settings_.deleteQuarantineEntry(row.id))
      found.rowsDropped.push_back(row.curname);
  }

  const std::string pendingSuffix = wideToNarrow(kQuarantinePendingRowSuffix);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(folderFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (endsWithText(name, pendingSuffix)) {
      const std::string copy = name.substr(0, name.size() - pendingSuffix.size());
      // Its copy has its row, or there is no copy: the pending row tells nothing more.
      if (indexed.count(copy) || !present.count(copy)) ::unlinkat(folderFd.get(), name.c_str(), 0);
      continue;
    }
    if (!endsWithText(name, ".qrn") || indexed.count(name)) continue;
    QuarantineEntry entry;
    entry.curname = narrowToWide(name);
    const PendingRow pending = readPendingRow(folderFd.get(), name + pendingSuffix, entry);
    if (pending != PendingRow::kRead || static_cast<uint32_t>(entry.filesize) != static_cast<uint64_t>(st.st_size)) {
      // A row that tells nothing would only be found again at every start; one that tells
      // of another size is kept for whoever looks at the copy.
      if (pending == PendingRow::kNotWhole) ::unlinkat(folderFd.get(), (name + pendingSuffix).c_str(), 0);
      found.unknown.push_back(entry.curname);
      continue;
    }
    hashes_.hashesOfWide(folder() + entry.curname, nullptr, &entry.sha256, nullptr, nullptr, nullptr);
    if (settings_.addQuarantineEntry(entry) < 0) {
      found.unknown.push_back(entry.curname);
      continue;
    }
    ::unlinkat(folderFd.get(), (name + pendingSuffix).c_str(), 0);
    found.indexedBack.push_back(entry.curname);
  }

  if (!found.indexedBack.empty())
    logLine("INFO ", "Quarantine copies indexed back after an interrupted store: %s\n",
            joinNames(found.indexedBack).c_str());
  if (!found.unknown.empty())
    logLine("ERROR", "Quarantine copies kept without an index row (what they hold is not known): %s\n",
            joinNames(found.unknown).c_str());
  if (!found.rowsDropped.empty())
    logLine("INFO ", "Quarantine rows dropped, their copies are gone: %s\n", joinNames(found.rowsDropped).c_str());
  return found;
}

namespace {

QuarantineStore& processStore() {
  // Lives until the process ends, never destroyed: detached clean jobs may still be storing a
  // copy while the process exits.
  static QuarantineStore* const store =
      new QuarantineStore(*SettingsDatabase::instance(), FileHashCache::instance(), dataDirectory);
  return *store;
}

}  // namespace

int32_t storeInQuarantine(const std::wstring& path, int32_t* id, const std::wstring& detectionName,
                          const std::wstring* locationOverride, std::wstring* quarantinePath,
                          const FileIdentity& identity, int32_t user, PathCheck* refused) {
  return processStore().storeInQuarantine(path, id, detectionName, locationOverride, quarantinePath, identity, user,
                                          refused);
}

int32_t quarantineAdmission(const std::wstring& path) { return processStore().quarantineAdmission(path); }

bool removeFromQuarantine(int32_t id) { return processStore().removeFromQuarantine(id); }

QuarantineRecovery recoverQuarantine() { return processStore().recoverQuarantine(); }
