#include "service/ScanRequest.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/DirectoryWalk.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "monitors/ProcessesMonitor.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/VerifiedPath.h"
#include "scanner/AcceptedArchiveTypes.h"
#include "scanner/ArchiveSignatures.h"
#include "scanner/ArchiveTool.h"
#include "scanner/FileHashCache.h"
#include "scanner/Scanner.h"
#include "service/CleanJobs.h"
#include "service/FinalAction.h"
#include "service/ParallelWalk.h"
#include "service/ScanTask.h"
#include "service/SeenFilePost.h"
#include "settings/SettingsDatabase.h"

namespace {

constexpr int32_t kScannerFailedCode = 3;
constexpr uint8_t kKnownCleanVerdict = 5;

void copyCut(char* target, const std::string& text) {
  const size_t length = std::min(text.size(), kScanPathCapacity - 1);
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

// realpath, or the text unchanged when it cannot be resolved (the status query that follows
// then fails and the branch ends).
std::string canonical(const std::string& text) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(text.c_str(), nullptr), &free);
  if (!resolved) return text;
  return resolved.get();
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// A file a walk found, opened without following a link and checked to be the file the walk saw;
// refused (and logged, unless it merely went away) otherwise.
UniqueFd openWalkedFile(const std::string& file, const FileIdentity& walked) {
  PathCheck check = PathCheck::Failed;
  UniqueFd opened(openFileNoLinks(file, walked, &check));
  if (!opened.valid() && check != PathCheck::Missing)
    fprintf(stderr, "%s | ERROR | Not scanning %s: %s\n", logTimestamp(), file.c_str(), describePathCheck(check));
  return opened;
}

// True when the folder holds anything besides "." and "..".
bool hasEntries(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get()))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return true;
  return false;
}

}  // namespace

bool isDetectionResult(int32_t result) {
  switch (result) {
    case 0: case 1: case 3: case 4: case 5: case kResultScannerFailed:
      return false;
    default:
      return true;
  }
}

bool isForbiddenScanPath(const std::string& path) {
  for (const char* root : {"/proc", "/dev", "/sys"}) {
    const size_t length = std::strlen(root);
    if (path.compare(0, length, root) == 0 && (path.size() == length || path[length] == '/')) return true;
  }
  return false;
}

void ScanRequest::setPath(const std::string& text) {
  copyCut(path, text);
  if (text.size() >= kScanPathCapacity)
    longPath_ = text;
  else
    longPath_.clear();
}

bool ScanRequest::setWholePath(const std::string& text) {
  if (text.size() >= kScanPathCapacity) {
    fprintf(stderr, "%s | INFO  | Skipping a path longer than %zu bytes\n", logTimestamp(), kScanPathCapacity - 1);
    return false;
  }
  setPath(text);
  return true;
}

void ScanRequest::setRequester(int32_t processId) {
  ProcessesMonitor& processes = ProcessesMonitor::instance();
  processes.getProcess(processId, &process);
  processes.getProcess(process.ppid, &parentProcess);
}

void ScanRequest::readArchiveLimits(SettingsDatabase& settingsDatabase) {
  maxDepth = settingsDatabase.getInt("Scan.ScanCompressedDepth", 0);
  sizeLimitOn = settingsDatabase.getInt("Scan.ScanCompressedSizeLimit", 0) != 0;
  const int32_t megabytes = settingsDatabase.getInt("Scan.ScanCompressedMaxSizeLimit", 0);
  sizeLimit = static_cast<uint64_t>(std::max<int32_t>(megabytes, 0)) * 1048576u;
}

SettingsDatabase& ScanRequest::settingsDatabase() {
  return settings ? *settings : *SettingsDatabase::instance();
}

bool ScanRequest::insideExtraction(const std::string& resolved) const {
  return !extractionRoot_.empty() && resolved.size() > extractionRoot_.size() &&
         resolved.compare(0, extractionRoot_.size(), extractionRoot_) == 0;
}

int32_t scanThreadCount() {
  if (const char* forced = std::getenv("VEXO_SCAN_THREADS")) {
    const long value = std::strtol(forced, nullptr, 10);
    if (value >= 1 && value <= kMaxScanThreads) return static_cast<int32_t>(value);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int32_t>(std::clamp<long>(online, 1, kMaxScanThreads));
}

void ScanRequest::scanPath(ScanProgressCallback progress, void* context) {
  const bool ruleScan = type == 8 || type == 9 || type == 10;
  if (parallel_ || depth > 0 || scanThreads <= 1 || ruleScan) {
    walkPath(progress, context);
    return;
  }
  ParallelWalk walk(*this, scanThreads, progress, context);
  parallel_ = &walk;
  walkPath(progress, context);
  parallel_ = nullptr;
  walk.finish();
}

void ScanRequest::walkPath(ScanProgressCallback progress, void* context) {
  setPath(canonical(currentPath()));
  walkCanonicalPath(progress, context);
}

void ScanRequest::walkCanonicalPath(ScanProgressCallback progress, void* context) {
  if (stopFlag_->load() == 1 || path[0] == '\0') return;
  const std::string current = currentPath();
  if (isForbiddenScanPath(current)) {
    fprintf(stderr, "%s | INFO  | Breaking for forbiden path\n", logTimestamp());
    return;
  }
  // Inside an extraction a member may only ever name something in the extraction itself.
  if (depth > 0 && !insideExtraction(current)) return;
  // The walk goes by descriptor from here: the start is reached without following a link, and
  // every level below is opened relative to its parent.
  UniqueFd folder;
  struct stat status;
  if (current == "/") {
    folder.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || fstat(folder.get(), &status) != 0) return;
  } else {
    const VerifiedPath start = VerifiedPath::resolve(current);
    if (start.check(FileIdentity{}, &status) != PathCheck::Reached) return;
    if (S_ISREG(status.st_mode)) {
      walkedFile(current, status, progress, context);
      return;
    }
    if (!S_ISDIR(status.st_mode)) return;
    folder.reset(::openat(start.directory(), start.name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (!folder.valid() || fstat(folder.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
        opened.st_ino != status.st_ino)
      return;
  }
  std::string directory = current;
  if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (!enterWalkedFolder(directory, status)) return;

  DirectoryWalk::Visitor visitor;
  visitor.stopped = [this] { return stopFlag_->load() != 0; };
  visitor.enter = [this](const std::string& child, const struct stat& childStatus) {
    if (isForbiddenScanPath(child)) {
      fprintf(stderr, "%s | INFO  | Breaking for forbiden path\n", logTimestamp());
      return false;
    }
    return enterWalkedFolder(child, childStatus);
  };
  visitor.leave = [this] { walkStack_.pop_back(); };
  visitor.file = [&](const std::string& child, int, const std::string&, const struct stat& childStatus) {
    if (isForbiddenScanPath(child)) return;
    walkedFile(child, childStatus, progress, context);
  };
  // A link stands for its target, resolved as any path handed to the walk.
  visitor.link = [&](const std::string& child) {
    setPath(child);
    walkPath(progress, context);
  };
  DirectoryWalk::walk(folder.release(), directory, status, visitor);
  walkStack_.pop_back();
}

bool ScanRequest::enterWalkedFolder(const std::string& folder, const struct stat& status) {
  const std::pair<dev_t, ino_t> identity{status.st_dev, status.st_ino};
  if (std::find(walkStack_.begin(), walkStack_.end(), identity) != walkStack_.end()) return false;
  setPath(folder);
  walkStack_.push_back(identity);
  return true;
}

void ScanRequest::walkedFile(const std::string& file, const struct stat& status, ScanProgressCallback progress,
                             void* context) {
  setPath(file);
  // Records hold the start of such a path; the log names all of it.
  if (file.size() >= kScanPathCapacity)
    fprintf(stderr, "%s | INFO  | Path longer than %zu bytes, records hold its start: %s\n", logTimestamp(),
            kScanPathCapacity - 1, file.c_str());
  const auto size = static_cast<uint64_t>(status.st_size);
  if (parallel_)
    parallel_->submit(file, size, FileIdentity::of(status));
  else
    scanWalkedFile(size, progress, context, FileIdentity::of(status));
}

void ScanRequest::scanWalkedFile(uint64_t size, ScanProgressCallback progress, void* context,
                                 const FileIdentity& walked) {
  ++scannedCount;
  fileSize = size;
  walkedIdentity_ = walked;
  DetectionRecord record;
  const int32_t result = scanFile(record, progress, context);
  if (result == kResultInfected) ++infectedCount;
  if (progress) progress(*this, result, record, context);
}

std::unique_ptr<ScanRequest> ScanRequest::fileRequestOfWalk() {
  auto file = std::make_unique<ScanRequest>();
  file->type = type;
  file->origin = origin;
  file->taskId = taskId;
  file->process = process;
  file->parentProcess = parentProcess;
  file->source = source;
  file->accessKind = accessKind;
  file->maxDepth = maxDepth;
  file->sizeLimitOn = sizeLimitOn;
  file->sizeLimit = sizeLimit;
  file->callbacks = callbacks;
  file->settings = settings;
  file->fileScanner = fileScanner;
  file->finalAction = finalAction;
  file->ruleScanner = ruleScanner;
  file->stopFlag_ = stopFlag_;
  return file;
}

int32_t ScanRequest::scanFile(DetectionRecord& record, ScanProgressCallback progress, void* context) {
  const std::string file = currentPath();
  // What the walk saw of this file, taken here so that it never outlives this one file.
  const FileIdentity walked = walkedIdentity_;
  walkedIdentity_ = FileIdentity{};
  // At depth 0 the extraction folder is made only when the file turns out to be an archive.
  std::string extraction;
  if (depth == 0) {
    copyCut(archiveFolder, dirNameWithSlash(file));
  } else {
    extraction = file + ":";
    struct stat existing;
    if (lstat(extraction.c_str(), &existing) == 0) {
      setPath(extraction);
      walkPath(progress, context);
      setPath(file);
    }
  }

  int32_t result = kResultNotScanned;
  FileScanResult scanResult;
  ArchiveListing listing;
  bool handled = false;

  if (type == 8 || type == 9 || type == 10) {
    // Rule scans hand every file to the requester's rules; they give no verdict of their own.
    // Without callbacks there is nobody to hand the matches to, and nothing is scanned.
    if (callbacks) {
      const YaraRuleSet::MatchCallback onFile = callbacks->onFile;
      if (ruleScanner)
        ruleScanner(file, onFile, callbacks);
      else
        YaraRuleSet::instance().scanFile(file, onFile, callbacks, {}, nullptr, true);
      result = kResultClean;
    } else {
      result = kResultNotScanned;
    }
    handled = true;
  }

  if (!handled) {
    // The container is scanned as a plain file too, after its members: it may be detected as
    // itself (an executable carrying an archive, a digest of the whole archive), and it is all
    // that is left to scan when nothing could be unpacked.
    int32_t innerInfected = 0;
    int32_t innerScore = 0;
    // A file a walk found is read only where it is reached without a link and is the file the
    // walk saw; its own scan is the one that must not be given another file.
    const bool mayUnpack = source != kCleanSourceOnAccess && depth < maxDepth && (!sizeLimitOn || fileSize <= sizeLimit);
    UniqueFd opened;
    bool mayBeArchive = false;
    if (walked.known) {
      opened = openWalkedFile(file, walked);
      mayBeArchive = mayUnpack && opened.valid() && descriptorMayBeArchive(opened.get());
    } else {
      int openedFd = -1;
      mayBeArchive = mayUnpack && fileMayBeArchive(file, &openedFd);
      opened.reset(openedFd);
    }
    struct stat openedStatus;
    if (depth == 0 && opened.valid() && fstat(opened.get(), &openedStatus) == 0)
      archiveIdentity_ = FileIdentity::of(openedStatus);
    // Unpacking takes a while and the file may change meanwhile: an archive is opened anew.
    if (mayBeArchive) opened.reset();
    std::string notWhole;
    const bool unpacked = mayBeArchive && scanArchiveMembers(file, extraction, listing, progress, context,
                                                             innerInfected, innerScore, notWhole);
    // Its members' actions may have rewritten the archive since: it is read as it is now, still
    // without a link, and its own detection's actions are bound to what this read finds.
    if (mayBeArchive && walked.known) opened = openWalkedFile(file, FileIdentity{});
    DetectionRecord plainRecord;
    int32_t plain = kResultNotScanned;
    if (!walked.known || opened.valid()) plain = scanPlainFile(file, plainRecord, scanResult, opened.get());
    // The descriptor scanned was checked to be the walked file, whoever scanned it.
    if (!scanResult.scannedIdentity.known && opened.valid() && fstat(opened.get(), &openedStatus) == 0)
      scanResult.scannedIdentity = FileIdentity::of(openedStatus);
    opened.reset();
    if (!unpacked || isDetectionResult(plain)) {
      record = plainRecord;
      result = plain;
    } else {
      record.clear();
      record.score = innerScore;
      result = innerInfected > 0 ? kResultInfected : kResultClean;
      wasArchive = true;
    }
    // What was not scanned can't be called clean.
    scanResult.notWhole = notWhole;
    if (!notWhole.empty() && !isDetectionResult(result)) {
      result = kResultNotScanned;
      ++notWholeCount_;
    }
  }

  if (isDetectionResult(result))
    FileHashCache::instance().hashesOf(file, &sha1, &sha256, &md5, nullptr, nullptr, &scanResult);
  if (depth > 0) {
    // Reports show a member as the archive's folder, its name, a colon and the member's path.
    std::string shown = currentPath();
    const size_t at = shown.find(extractionRoot_);
    if (!extractionRoot_.empty() && at != std::string::npos)
      shown.replace(at, extractionRoot_.size(), archiveFolder);
    setPath(shown);
    if (insideExtraction(file)) ArchiveTool::removeInsideFolder(extractionRoot_, file);
  }
  handleResult(result, record, scanResult);
  if (depth == 0) postScannedFile(*this, listing);
  wasArchive = false;
  return result;
}

bool ScanRequest::scanArchiveMembers(const std::string& file, std::string extraction, ArchiveListing& listing,
                                     ScanProgressCallback progress, void* context, int32_t& innerInfected,
                                     int32_t& innerScore, std::string& notWhole) {
  ArchiveTool& tool = ArchiveTool::instance();
  ArchiveWholeness wholeness;
  if (tool.getCompressedInfo(file, &listing, &wholeness) != 0) {
    notWhole = wholeness.notWhole;
    return false;
  }
  const uint64_t available = getAvailableSpace(wideToNarrow(dataDirectory));
  if (available <= listing.unpackedSize || available - listing.unpackedSize < kExtractionReserve) return false;
  // The extraction would refuse this format without writing anything: spare the round trip.
  if (!isAcceptedArchiveType(listing.formatName)) return false;
  std::string privateFolder;
  if (depth == 0) {
    const std::string temp = wideToNarrow(dataDirectory) + "Temp/";
    ensureDirectory(temp);
    // A folder of its own per top-level archive: concurrent scans of like-named archives never
    // share their members.
    privateFolder = ArchiveTool::makeExtractionFolder(temp, "scan");
    if (privateFolder.empty()) return false;
    extractionRoot_ = canonical(privateFolder) + "/";
    extraction = extractionRoot_ + baseName(file) + ":";
    copyCut(extractFolder, extraction + "/");
    // One byte budget for the archive and everything nested in it.
    extractionBytesLeft_ = ArchiveTool::limits().maxExtractedBytes;
    bytesExhausted_ = false;
  }
  const int32_t code =
      tool.extractCompressed(file, extraction, &listing.formatName, &extractionBytesLeft_, &wholeness);
  notWhole = wholeness.notWhole;
  bytesExhausted_ = bytesExhausted_ || wholeness.bytesExhausted;
  // Members that came out are scanned even when others could not be (encrypted, damaged).
  const bool members = code == 0 || hasEntries(extraction);
  if (members) {
    fprintf(stderr, "%s | INFO  | Scan (%d) extracting %s\n", logTimestamp(), taskId, file.c_str());
    if (depth == 0) {
      archivePath = pathToWide(file);
      archiveType = listing.formatName;
    }
    ++depth;
    setPath(extraction);
    const uint64_t keptSize = fileSize;
    const int32_t keptInfected = infectedCount;
    const int32_t keptScore = maxScore;
    const int32_t keptNotWhole = notWholeCount_;
    fileSize = 0;
    infectedCount = 0;
    maxScore = 0;
    notWholeCount_ = 0;
    walkPath(progress, context);
    innerInfected = infectedCount;
    innerScore = maxScore;
    maxScore = std::max(keptScore, maxScore);
    infectedCount = keptInfected + innerInfected;
    if (notWhole.empty() && notWholeCount_ > 0)
      notWhole = std::to_string(notWholeCount_) + " file(s) inside were not scanned whole";
    notWholeCount_ = keptNotWhole;
    setPath(file);
    --depth;
    fileSize = keptSize;
  }
  removeRecursive(depth == 0 ? privateFolder : extraction);
  // Said once for the archive, not for every member passed over.
  if (depth == 0 && bytesExhausted_)
    fprintf(stderr, "%s | ERROR | Scan (%d) extracting %s: the archive byte budget of %llu bytes (or the free "
            "space) ran out, the rest of it was not unpacked\n",
            logTimestamp(), taskId, file.c_str(),
            static_cast<unsigned long long>(ArchiveTool::limits().maxExtractedBytes));
  return members;
}

int32_t ScanRequest::scanPlainFile(const std::string& file, DetectionRecord& record, FileScanResult& scanResult,
                                   int opened) {
  SettingsDatabase& values = settingsDatabase();
  const bool onAccess = source == kCleanSourceOnAccess;
  FileScanRequest request;
  request.flags = kScanVirus;
  request.stopFlag = stopFlag_;
  request.path = pathToWide(file);
  request.openedDescriptor = opened;
  const int32_t generic = values.getInt(onAccess ? "SG.GenericEngineActive" : "Scan.GenericEngineActive", 0);
  const int32_t filter = values.getInt(onAccess ? "SG.ExtensionFilter_Type" : "Scan.ExtensionFilter_Type", 0);
  request.options = generic != 0 ? 7 : 2;
  if (filter == 1 || filter == 2) request.options |= kOptionClassifiedOnly;
  request.onAccess = onAccess ? 1 : 0;
  request.enabledTypes = nullptr;

  const int32_t code = fileScanner ? fileScanner(request, scanResult) : Scanner::scanFile(request, scanResult);
  int32_t result;
  if (code == 0 || code == 1 || code == 2) {
    result = kResultNotScanned;
  } else if (code == kScannerFailedCode) {
    result = kResultScannerFailed;
  } else if (scanResult.done == 0) {
    result = kResultNotScanned;
  } else {
    if (!scanResult.detections.empty()) {
      record = scanResult.detections.front();
      if (scanResult.complete) record.flags |= kFlagScanComplete;
    } else {
      record.clear();
      record.verdict = scanResult.verdict;
    }
    result = scanResult.verdict == kKnownCleanVerdict ? kResultClean : scanResult.verdict;
  }
  if (depth > 0) {
    std::string relative = file;
    const size_t at = relative.find(extractFolder);
    if (at != std::string::npos) relative.erase(at, std::strlen(extractFolder));
    memberPath = pathToWide(relative);
    maxScore = std::max(maxScore, record.score);
  }
  return result;
}

void ScanRequest::handleResult(int32_t result, const DetectionRecord& record, const FileScanResult& scanResult) {
  if (!isDetectionResult(result)) return;
  if (wasArchive && (depth > 0 || archiveType == L"Nsis")) return;
  if (settingsDatabase().getInt("SG.GenericEngineActive", 0) == 0 && (record.tag & kGenericDetectionTag) != 0)
    return;
  CleanJobItem item;
  const std::string whole = currentPath();
  item.path = narrowToWide(whole);
  item.pathCopy = item.path;
  item.process = process;
  item.parentProcess = parentProcess;
  item.accessKind = accessKind;
  item.detection = record;
  item.result = result;
  item.source = source;
  item.type = type;
  item.origin = origin;
  item.sha256 = sha256;
  item.sha1 = sha1;
  item.md5 = md5;
  item.fileSize = fileSize;
  item.wasArchive = wasArchive;
  item.isMember = depth > 0;
  item.archivePath = archivePath;
  item.memberPath = memberPath;
  item.archiveType = archiveType;
  item.depth = depth;
  item.taskId = taskId;
  item.scanResult = scanResult;
  item.identity = scanResult.scannedIdentity;
  item.archiveIdentity = archiveIdentity_;
  if (source == kCleanSourceOnAccess) {
    queueCleanJob(item);
    return;
  }
  fprintf(stderr, "%s | INFO  | On the fly scan result processing... (%s)\n", logTimestamp(), whole.c_str());
  if (finalAction)
    finalAction(item);
  else
    runFinalAction(item);
}
