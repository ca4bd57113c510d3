#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "foundation/LogThrottle.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserServedMounts.h"
#include "foundation/VerifiedPath.h"
#include "foundation/VlPerfMon.h"
#include "scanner/caches/CleanFileCache.h"
#include "scanner/files/MappedFile.h"
#include "scanner/rules/ScanExceptionList.h"
#include "scanner/core/Scanner.h"

namespace {

using VlPerformance::ScopeTimer;

ScopeTimer profile(const char* point) { return VlPerformance::VlPerfMon::GetInstance().StartScopeTimer(point); }

// The descriptor of the scanned file: closed on every path out of the scan.
class ScanDescriptor {
 public:
  explicit ScanDescriptor(int fd) : fd_(fd) {}
  ~ScanDescriptor() { close(); }
  ScanDescriptor(const ScanDescriptor&) = delete;
  ScanDescriptor& operator=(const ScanDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Hooks are other layers' code: nothing they throw may leave a scan.
template <class Call>
auto callHook(const char* what, Call call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    debugTrace("Scanner: %s hook failed\n", what);
    return decltype(call())();
  }
}

const char* const kFallbackTag = "xxxxx";
const wchar_t* const kArchiveSuffix = L":::ARCHIVE";

void appendBytes(std::string& key, const void* bytes, size_t n) { key.append(static_cast<const char*>(bytes), n); }

void appendArchiveKeys(std::string& key, const FileScanRequest& request) {
  appendBytes(key, &request.archiveKey64, sizeof request.archiveKey64);
  appendBytes(key, &request.archiveKey32, sizeof request.archiveKey32);
}

std::string archiveCachePath(const std::string& cachePath) {
  return cachePath.empty() ? cachePath : cachePath + ":::ARCHIVE";
}

// Reads up to n bytes from the start of the file; a failed read leaves what was read before it.
uint64_t readHead(int fd, uint8_t* head, uint64_t n) {
  uint64_t count = 0;
  while (count < n) {
    const ssize_t got = ::pread(fd, head + count, n - count, static_cast<off_t>(count));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    count += static_cast<uint64_t>(got);
  }
  return count;
}

// The bytes a classification may need: headSize, but never more than a regular file holds, so
// a rule with a huge offset doesn't make every scan allocate for it.
uint64_t headBytesWanted(int fd, uint32_t headSize) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    return std::min<uint64_t>(headSize, static_cast<uint64_t>(std::max<off_t>(status.st_size, 0)));
  }
  return headSize;
}

// Runs one engine of a stage. A stage whose unit is absent is skipped, and one whose engine
// layer isn't there finds nothing. An engine that throws is contained: its hits are lost and
// the scan counts as not complete, and the next stage runs.
bool runStage(ScanStage stage, const FileStageInput& input, DetectionList& collected) {
  const FileStageEntry& engine = Scanner::stageTable().file[static_cast<int>(stage)];
  if (!engine.run || !input.database.has(engine.unit)) return true;
  bool completed = true;
  try {
    DetectionList hits = engine.run(input, completed);
    collected.appendAll(hits);
  } catch (...) {
    debugTrace("Scanner: engine of stage %d failed on %s\n", static_cast<int>(stage), toUtf8(input.path).c_str());
    completed = false;
  }
  return completed;
}

bool runBufferStage(BufferStage engine, bool unit, const BufferStageInput& input, DetectionList& collected) {
  if (!engine || !unit) return true;
  bool completed = true;
  try {
    engine(input, collected, completed);
  } catch (...) {
    debugTrace("Scanner: buffer engine failed\n");
    completed = false;
  }
  return completed;
}

// The cache stores a clean file with its digests: computed from the open file (from the bytes the
// engines read, when held), they spare the cache a second read of it.
void markCleanWithDigests(int descriptor, const CleanFileQuery& file, FileScanResult& result, const uint8_t* held,
                          uint64_t heldLength) {
  CleanFileCache* cache = Scanner::cleanCache();
  if (!cache) return;
  result.computeHashes(descriptor, file.path, {}, held, heldLength);
  const auto known = [&](const uint8_t* digest, uint32_t flag) { return (result.hashFlags & flag) ? digest : nullptr; };
  callHook("mark-clean", [&] {
    cache->markClean(file, known(result.sha256, kHashSha256), known(result.sha1, kHashSha1),
                     known(result.md5, kHashMd5));
  });
}

// A path is opened as open(2) would, links followed, but never onto a FUSE file system a user
// serves, whose server could hold the scanning thread for good: such a file is not opened, so
// not scanned. Non-blocking, so that a named pipe given as a path can't hold the thread either.
int openScannedPath(const std::string& path) {
  const UniqueFd reached(openPathFollowingLinks(path, nullptr));
  return reached.valid() ? reopenDescriptor(reached.get(), O_RDONLY | O_NOCTTY | O_NONBLOCK) : -1;
}

int32_t scanWithDatabase(const FileScanRequest& request, SignatureDatabase& database, FileScanResult& result) {
  const ScannerHooks& hook = Scanner::hooks();
  const bool virusScan = request.flags & kScanVirus;
  std::string key;
  int32_t levelUsed = 0;
  ScanReportRecord report;

  CleanFileCache* cache = Scanner::cleanCache();
  if (virusScan && !request.noCache && !request.path.empty()) {
    key = Scanner::cacheKey(request);
    levelUsed = request.levelUsed();
    if (request.archiveQuery) {
      appendArchiveKeys(key, request);
      const std::wstring archive = request.path + kArchiveSuffix;
      const std::string archivePath = archiveCachePath(request.cachePath);
      const bool known = cache && callHook("known-clean", [&] {
                           return cache->isKnownClean({archive, database.generation, key, archivePath, false});
                         });
      result.verdict = known ? kVerdictKnownClean : kVerdictArchiveUnknown;
      result.done = 1;
      return kScanAnswered;
    }
    if (request.archiveMark) {
      appendArchiveKeys(key, request);
      if (cache) {
        const std::wstring archive = request.path + kArchiveSuffix;
        const std::string archivePath = archiveCachePath(request.cachePath);
        callHook("mark-clean", [&] {
          cache->markClean({archive, database.generation, key, archivePath, false}, result.sha256, result.sha1,
                           result.md5);
        });
      }
      result.verdict = kVerdictKnownClean;
      return kScanAnswered;
    }
    if (!request.noCacheQuery && !request.extractedCopy && cache) {
      const bool known = callHook("known-clean", [&] {
        return cache->isKnownClean({request.path, database.generation, key, request.cachePath, request.onAccess != 0});
      });
      if (known) {
        result.verdict = kVerdictKnownClean;
        result.done = 1;
        return kScanAnswered;
      }
    }
  }

  if (virusScan) {
    ScopeTimer timer = profile("Scanner.Scan.ExcludeCheck");
    ScanExceptionList* exceptions = Scanner::exceptionList();
    if (exceptions && exceptions->isPathExcepted(toLowerWide(request.path), request.onAccess)) {
      VlPerformance::VlPerfMon::GetInstance().AddHitCount("Scanner.Scan.PathExclude", 1);
      result.verdict = kNotDetected;
      result.done = 1;
      return kScanAnswered;
    }
  }

  // A descriptor the caller already holds spares the second open (and, under an access guard,
  // its round trip through the guard).
  ScanDescriptor file(request.openedDescriptor >= 0 ? ::fcntl(request.openedDescriptor, F_DUPFD_CLOEXEC, 0)
                                                    : openScannedPath(pathFromWide(request.path)));
  if (file.get() < 0) return kScanNotOpened;
  // The very file the engines read, so that an action on the result can tell it from one put in
  // its place afterwards.
  if (struct stat opened{}; ::fstat(file.get(), &opened) == 0) {
    result.scannedIdentity = FileIdentity::of(opened);
    result.scannedStamp = identityFromStat(opened);
  }

  if (virusScan) {
    ScopeTimer timer = profile("Scanner.Scan.VirusScan");
    Scanner::scanByFileType(request, file.release(), database, result, key, report);
  }

  if (request.flags & kScanAppControl) {
    const ScanStageTable& stages = Scanner::stageTable();
    if (!virusScan && !result.peFactsValid && stages.readPeFacts) {
      ScopeTimer timer = profile("Scanner.Scan.AppControl.PE");
      MappedFile view(file.get(), request.path, 4, false);
      ScanStageTable::PeFacts facts;
      if (view.answer() == MapAnswer::Mapped &&
          callHook("PE facts", [&] { return stages.readPeFacts(view.data(), view.size(), facts); }) &&
          !result.peFactsValid) {
        result.peCharacteristics = facts.characteristics;
        if (facts.hasSubsystem) result.peSubsystem = facts.subsystem;
        if (facts.hasCertificateTable) {
          result.certificateOffset = facts.certificateOffset;
          result.certificateSize = facts.certificateSize;
        }
        result.peFactsValid = 1;
      }
    }
    if (!result.peFactsValid) return kScanAnswered;
    if (!virusScan) {
      ScopeTimer timer = profile("Scanner.Scan.AppControl.Extract");
      const std::atomic<int32_t> never{0};
      const std::set<std::string> noTags;
      const FileStageInput input{request,         database,
                                 result,          report,
                                 file.get(),      request.path,
                                 request.options, request.onAccess != 0,
                                 levelUsed,       request.stopFlag ? *request.stopFlag : never,
                                 noTags,          true};
      DetectionList discarded;
      runStage(ScanStage::PathNames, input, discarded);
      runStage(ScanStage::Pe, input, discarded);
    }
  }
  file.close();

  if (hook.postScanReport && result.peFactsValid && result.verdict == kNotDetected &&
      !(request.onAccess && request.peContext1 == 1)) {
    ScopeTimer timer = profile("Scanner.Engine1.Scan.Check2.PCCall");
    report.fillFrom(result);
    callHook("post-scan report", [&] { hook.postScanReport(request, report); });
  }
  return kScanAnswered;
}

}  // namespace

namespace Scanner {

std::string cacheKey(const FileScanRequest& request) {
  std::string key;
  appendBytes(key, &request.options, sizeof request.options);
  appendBytes(key, &request.level, sizeof request.level);
  if (ScanExceptionList* exceptions = exceptionList()) key += exceptions->fingerprint();
  return key;
}

int32_t scanFile(const FileScanRequest& request, FileScanResult& result) {
  ScopeTimer timer = profile("Scanner.Scan");
  DatabaseReference database;
  // Never "clean" for a file that met no signatures.
  if (!database || !database->holdsSignatures) return kScanNoDatabase;
  try {
    return scanWithDatabase(request, *database.get(), result);
  } catch (...) {
    // Whatever failed, the reference and the descriptor are released by their owners.
    debugTrace("Scanner: scan of %s failed\n", toUtf8(request.path).c_str());
    return kScanFailed;
  }
}

int32_t scanByFileType(const FileScanRequest& request, int descriptor, SignatureDatabase& database,
                       FileScanResult& result, const std::string& key, ScanReportRecord& report) {
  ScanDescriptor file(descriptor);
  // The engines read the file once between them, and the digests come from the same bytes.
  SharedFileView shared(file.get());
  const int32_t level = request.levelUsed();
  const std::atomic<int32_t> never{0};
  const std::atomic<int32_t>& stop = request.stopFlag ? *request.stopFlag : never;

  std::set<std::string> tags;
  const int32_t headSize = database.fileTypeRules ? static_cast<int32_t>(database.fileTypeRules->headSize()) : 0;
  if (headSize < 1) {
    tags.insert(kFallbackTag);
  } else {
    ScopeTimer timer = profile("Scanner.Scan.FileType");
    std::vector<uint8_t> head(headBytesWanted(file.get(), static_cast<uint32_t>(headSize)));
    const uint64_t count = readHead(file.get(), head.data(), head.size());
    ::lseek(file.get(), 0, SEEK_SET);
    tags = database.fileTypeRules->classify(request.path, head.data(), count);
  }
  if (request.enabledTypes && !request.enabledTypes->empty()) {
    std::erase_if(tags, [&](const std::string& tag) { return !request.enabledTypes->count(tag); });
  }
  result.typeTags = tags;

  const bool all = !(request.options & kOptionClassifiedOnly);
  const auto has = [&](const char* tag) { return tags.count(tag) != 0; };
  bool complete = true;
  size_t handled = 0;
  DetectionList collected;
  const std::set<std::string> noTags;
  const FileStageInput input{request,    database,     result,          report,
                             file.get(), request.path, request.options, request.onAccess != 0,
                             level,      stop,         noTags,          false};
  const FileStageInput withTags{
      request, database, result, report, file.get(), request.path, request.options, request.onAccess != 0,
      level,   stop,     tags,   false};

  if (has("pe")) handled = 1;
  if (all || has("pe")) {
    ScopeTimer timer = profile("Scanner.Scan.Type1");
    complete &= runStage(ScanStage::Pe, input, collected);
    complete &= runStage(ScanStage::PeHeuristics, input, collected);
  }
  handled += has("js") + has("vbs");
  if (all || has("js") || has("vbs")) complete &= runStage(ScanStage::Script, input, collected);
  struct TypedStage {
    const char* tag;
    ScanStage stage;
    const char* point;
  };
  for (const TypedStage& typed : {TypedStage{"rtf", ScanStage::Rtf, "Scanner.Scan.TypeRTF"},
                                  TypedStage{"pdf", ScanStage::Pdf, "Scanner.Scan.Type2"},
                                  TypedStage{"cfb", ScanStage::Office, "Scanner.Scan.Type7"},
                                  TypedStage{"heur_script", ScanStage::ScriptHeuristics, "Scanner.Scan.Type8"}}) {
    if (has(typed.tag)) ++handled;
    if (all || has(typed.tag)) {
      ScopeTimer timer = profile(typed.point);
      complete &= runStage(typed.stage, input, collected);
    }
  }
  {
    ScopeTimer timer = profile("Scanner.Scan.TypeFNS");
    complete &= runStage(ScanStage::PathNames, input, collected);
  }
  if (all || tags.size() > handled) {
    ScopeTimer timer = profile("Scanner.Scan.Type9");
    complete &= runStage(ScanStage::UnknownContent, withTags, collected);
  }
  if (all || !tags.empty()) {
    ScopeTimer timer = profile("Scanner.Scan.TypeA");
    complete &= runStage(ScanStage::AnyContent, input, collected);
  }

  DetectionList finalList, whitelistHits;
  std::wstring log;
  bool shouldCache = true;
  collectDetections(request, database, result, collected, finalList, level, log, shouldCache, whitelistHits,
                    complete ? 1 : 0);

  const bool isPe = has("pe");
  if ((result.hashFlags == 0 && result.verdict == kNotDetected && whitelistHits.empty() && isPe) ||
      (!isPe && (result.verdict == kDetected || result.verdict == kVerdictArchiveUnknown))) {
    result.computeHashes(file.get(), request.path, {}, shared.data(), shared.size());
  }
  CleanFileCache* cache = cleanCache();
  const bool cacheable = !result.doNotCache && !request.noCache && result.verdict == kNotDetected && cache;
  const bool markClean = cacheable && !request.extractedCopy;
  if (markClean && request.afterAnswer && (result.hashFlags & kFileDigests) != kFileDigests) {
    // Whoever waits for the verdict need not wait for digests only the cache wants (for a large
    // file, far longer than the scan): they are taken after the answer, through a duplicate of
    // the descriptor the engines read.
    auto copy = std::make_shared<UniqueFd>(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (copy->valid()) {
      request.afterAnswer->push_back([copy, path = request.path, generation = database.generation, key,
                                      cachePath = request.cachePath, onAccess = request.onAccess != 0,
                                      scanned = result.scannedStamp] {
        // A file deleted since (a temporary file written and removed at once) is never asked
        // about by its name again, and an empty one is scanned again for less than its entry
        // costs: their digests would only fill the cache.
        struct stat now {};
        if (::fstat(copy->get(), &now) != 0 || now.st_nlink == 0 || now.st_size == 0) return;
        FileScanResult digests;
        markCleanWithDigests(copy->get(), {path, generation, key, cachePath, onAccess, scanned}, digests, nullptr, 0);
      });
      return kScanAnswered;
    }
  }
  if (markClean) {
    markCleanWithDigests(
        file.get(),
        {request.path, database.generation, key, request.cachePath, request.onAccess != 0, result.scannedStamp}, result,
        shared.data(), shared.size());
  } else if (!cacheable) {
    // Every detection comes this way: one user writing detected files as fast as they can must
    // not fill the trace, so the line comes once a second with the count held back.
    static LogThrottle uncachedLines;
    std::uint64_t heldBack = 0;
    if (!traceDisabled() && uncachedLines.admit("uncached", &heldBack))
      debugTrace("PCDB: won't cache (sbc %d dupc %d log %s) %s%s\n", shouldCache ? 1 : 0, request.noCache,
                 toUtf8(log).c_str(), cutLogText(toUtf8(request.path)).c_str(), heldBackNote(heldBack).c_str());
  }
  return kScanAnswered;
}

int32_t scanScriptBuffer(const uint8_t* buffer, size_t length, const FileScanRequest& request, FileScanResult& result,
                         int32_t contentKind) {
  DatabaseReference reference;
  if (!reference) return kScanNoDatabase;
  SignatureDatabase& database = *reference.get();
  try {
    for (const char* tag : {"vbs", "ps1", "psh", "js"}) result.typeTags.insert(tag);
    ScanExceptionList* exceptions = exceptionList();
    if (exceptions && exceptions->isPathExcepted(toLowerWide(request.path), request.onAccess)) {
      result.verdict = kNotDetected;
      result.done = 1;
      return kScanAnswered;
    }
    const ScanStageTable& stages = stageTable();
    DetectionList collected;
    const size_t capped = std::min<size_t>(length, 1000000);
    auto input = [&](const char* name) {
      return BufferStageInput{database, request, buffer, length, capped, name, 2, contentKind, result.typeTags};
    };
    runBufferStage(stages.scriptHeuristicsBuffer, true, input(""), collected);
    const bool complete =
        runBufferStage(stages.scriptBuffer, database.has(UnitSlot::Script), input("AMSI Buffer"), collected);
    runBufferStage(stages.unknownContentBuffer, database.has(UnitSlot::UnknownContent), input("AMSI Buffer UNK"),
                   collected);
    runBufferStage(stages.anyContentBuffer, database.has(UnitSlot::AnyContent), input("AMSI Buffer ANY"), collected);

    DetectionList finalList, whitelistHits;
    std::wstring log;
    bool shouldCache = true;
    collectDetections(request, database, result, collected, finalList, request.level, log, shouldCache, whitelistHits,
                      complete ? 1 : 0);
    result.computeBufferHashes(buffer, length);
    return kScanAnswered;
  } catch (...) {
    debugTrace("Scanner: buffer scan failed\n");
    return kScanFailed;
  }
}

}  // namespace Scanner
