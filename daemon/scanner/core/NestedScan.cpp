#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/ExecutableKinds.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"
#include "foundation/VerifiedPath.h"
#include "scanner/archives/AcceptedArchiveTypes.h"
#include "scanner/archives/ArchiveSignatures.h"
#include "scanner/archives/ArchiveTool.h"
#include "scanner/caches/FileHashCache.h"
#include "scanner/core/FileScanContext.h"
#include "scanner/core/Scanner.h"

namespace {

// Paths as long as this or longer are never scanned: cut, they would name another file.
constexpr size_t kMemberPathCapacity = 4096;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// True when the folder holds anything besides "." and "..".
bool hasEntries(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get()))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return true;
  return false;
}

// A file the layer's scan could not open is not scanned, never passed over in silence: one line
// (held back with the user's others when they come fast, never in a scan root asked for) names it
// and why, unless it merely went away. A user's FUSE mount made over its folder since the walk
// saw it is one such why: the open stops there rather than wait on the user's server.
void logNotOpened(const FileScanContext& layer, PathCheck check) {
  if (check == PathCheck::Missing) return;
  logUserLine(layer.options.user, "not opened", "ERROR", "Not scanning %s: %s\n", cutLogText(layer.path).c_str(),
              describePathCheck(check));
}

// A file a walk found, opened without following a link and checked to be the file the walk saw;
// refused (and logged) otherwise.
UniqueFd openWalkedFile(const FileScanContext& layer, const FileIdentity& walked) {
  PathCheck check = PathCheck::Failed;
  UniqueFd opened(openFileNoLinks(layer.path, walked, &check));
  if (!opened.valid()) logNotOpened(layer, check);
  return opened;
}

// Content left unscanned is never passed over in silence: one line (held back with the user's
// others when they come fast, never in a scan root asked for) names the file and why its
// content was not reached. Content the settings keep out leaves the result what the scan of
// the file as a whole gave; content that could not be reached (encrypted, past the byte
// budget) makes it "not scanned" unless something was detected.
void logNotUnpacked(const FileScanContext& layer, const char* kind, const std::string& why) {
  logUserLine(layer.options.user, kind, "INFO ", "Scan (%d) did not unpack all of %s: %s\n", layer.options.taskId,
              cutLogText(layer.shownPath()).c_str(), why.c_str());
}

bool stopped(const FileScanContext& layer) { return layer.options.stopFlag && layer.options.stopFlag->load() != 0; }

// The members an extraction produced, as the container's nested layers, depth first. The
// extraction writes only folders and regular files, so nothing in it is a link to follow: what
// is neither is skipped, and nothing outside the extraction is ever entered.
void walkMembers(const std::string& path, FileScanContext& container, NestedLayerSink& sink) {
  if (stopped(container) || !container.stack.holds(path)) return;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISREG(status.st_mode)) {
    Scanner::scanNestedLayer(container, path, static_cast<uint64_t>(status.st_size), sink);
    return;
  }
  if (!S_ISDIR(status.st_mode)) return;
  std::unique_ptr<DIR, DirCloser> folder(opendir(path.c_str()));
  const std::string prefix = path.back() == '/' ? path : path + "/";
  while (folder && !stopped(container)) {
    const dirent* entry = readdir(folder.get());
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (prefix.size() + name.size() < kMemberPathCapacity)
      walkMembers(prefix + name, container, sink);
    else
      fprintf(stderr, "%s | INFO  | Skipping a path longer than %zu bytes\n", logTimestamp(), kMemberPathCapacity - 1);
  }
}

// Lists the layer as an archive, extracts it (into a private folder of its own at the top) and
// hands every member that came out to the door. False when nothing was unpacked.
bool scanMembers(FileScanContext& layer, std::string extraction, NestedLayerSink& sink, std::string& notWhole) {
  const std::string& file = layer.path;
  ContainerStack& stack = layer.stack;
  ArchiveTool& tool = ArchiveTool::instance();
  ArchiveWholeness wholeness;
  const int32_t listed = tool.getCompressedInfo(file, &layer.listing, &wholeness);
  if (listed != 0) {
    notWhole = wholeness.notWhole;
    // A password would be needed to read the archive any further: nothing inside is reached.
    if (listed == kArchiveStopped) {
      const std::string why = wholeness.namesEncrypted ? "its names are encrypted (no password is given)"
                                                       : "it is encrypted (no password is given)";
      logNotUnpacked(layer, "archive encrypted", why);
      if (notWhole.empty()) notWhole = why;
    }
    return false;
  }
  const uint64_t available = getAvailableSpace(wideToNarrow(dataDirectory));
  const uint64_t unpacked = layer.listing.unpackedSize;
  if (available <= unpacked || available - unpacked < kExtractionReserve) {
    if (isAcceptedArchiveType(layer.listing.formatName)) {
      // Members may claim far more than they hold: the claim is named against the budget it
      // could never fit, else against the space.
      const uint64_t budget = ArchiveTool::limits().maxExtractedBytes;
      const std::string why =
          unpacked > budget
              ? "its members claim " + std::to_string(unpacked) + " bytes, more than the archive byte " + "budget of " +
                    std::to_string(budget) + " bytes; nothing of it was unpacked"
              : "the data directory has too little free space for its " + std::to_string(unpacked) + " bytes";
      logNotUnpacked(layer, "archive space", why);
      notWhole = why;
    }
    return false;
  }
  // The extraction would refuse this format without writing anything: spare the round trip. A
  // program (ELF) is scanned whole, not as its sections, like every other program of the system.
  if (!isAcceptedArchiveType(layer.listing.formatName) || layer.listing.formatName == L"ELF") return false;
  std::string privateFolder;
  if (layer.depth == 0) {
    const std::string temp = wideToNarrow(dataDirectory) + "Temp/";
    ensureDirectory(temp);
    // A folder of its own per top-level archive: concurrent scans of like-named archives never
    // share their members.
    privateFolder = ArchiveTool::makeExtractionFolder(temp, "scan");
    if (privateFolder.empty()) return false;
    stack.extractionRoot = resolvedPath(privateFolder) + "/";
    extraction = stack.extractionRoot + baseName(file) + ":";
    stack.extractFolder = (extraction + "/").substr(0, kMemberPathCapacity - 1);
    // One byte budget for the archive and everything nested in it.
    stack.bytesLeft = ArchiveTool::limits().maxExtractedBytes;
    stack.bytesExhausted = false;
  }
  const int32_t code =
      tool.extractCompressed(file, extraction, &layer.listing.formatName, &stack.bytesLeft, &wholeness);
  notWhole = wholeness.notWhole;
  stack.bytesExhausted = stack.bytesExhausted || wholeness.bytesExhausted;
  if (code == kArchiveStopped) {
    const std::string why = "encrypted members were not unpacked (no password is given)";
    logNotUnpacked(layer, "archive encrypted", why);
    if (notWhole.empty()) notWhole = why;
  }
  // Members that came out are scanned even when others could not be (encrypted, damaged).
  const bool members = code == 0 || hasEntries(extraction);
  if (members) {
    logLine("INFO ", "Scan (%d) extracting %s\n", layer.options.taskId, file.c_str());
    if (layer.depth == 0) {
      stack.archivePath = pathToWide(file);
      stack.archiveType = layer.listing.formatName;
    }
    walkMembers(extraction, layer, sink);
    if (notWhole.empty() && layer.notWholeInside > 0)
      notWhole = std::to_string(layer.notWholeInside) + " file(s) inside were not scanned whole";
  }
  removeRecursive(layer.depth == 0 ? privateFolder : extraction);
  // Said once for the archive, not for every member passed over.
  if (layer.depth == 0 && stack.bytesExhausted) {
    const std::string why = "the archive byte budget of " + std::to_string(ArchiveTool::limits().maxExtractedBytes) +
                            " bytes (or the free space) ran out, the rest of it was not unpacked";
    logNotUnpacked(layer, "archive budget", why);
    if (notWhole.empty()) notWhole = why;
  }
  return members;
}

// The layer's own bytes through the engines; record receives the first detection.
int32_t scanPlain(FileScanContext& layer, DetectionRecord& record, int opened) {
  const FileScanOptions& options = layer.options;
  FileScanRequest request;
  request.flags = kScanVirus;
  request.stopFlag = options.stopFlag;
  request.path = pathToWide(layer.path);
  request.openedDescriptor = opened;
  request.options = options.engineOptions;
  request.onAccess = options.onAccess ? 1 : 0;
  request.enabledTypes = options.enabledTypes;
  request.extractedCopy = layer.depth > 0 ? 1 : 0;
  if (layer.held >= 0) {
    // The hash cache answers "known clean" by name, and a held file's name is only what it was
    // called when it was opened: the cache is not asked (the guard keeps its own clean state by
    // device and inode).
    request.noCacheQuery = 1;
    // The opener waits for the verdict alone; what only the cache wants comes after.
    request.afterAnswer = layer.afterAnswer;
  }

  FileScanResult& scanned = layer.result;
  const int32_t code =
      options.fileScanner ? options.fileScanner(request, scanned) : Scanner::scanFile(request, scanned);
  layer.identity = scanned.scannedIdentity;
  int32_t result;
  if (code == 0 || code == 1 || code == 2) {
    result = kResultNotScanned;
  } else if (code == kScanFailed) {
    result = kResultScannerFailed;
  } else if (scanned.done == 0) {
    result = kResultNotScanned;
  } else {
    if (!scanned.detections.empty()) {
      record = scanned.detections.front();
      if (scanned.complete) record.flags |= kFlagScanComplete;
    } else {
      record.clear();
      record.verdict = scanned.verdict;
    }
    result = scanned.verdict == kVerdictKnownClean ? kResultClean : scanned.verdict;
  }
  layer.plainScore = record.score;
  return result;
}

}  // namespace

bool ContainerStack::holds(const std::string& path) const {
  return !extractionRoot.empty() && path.size() > extractionRoot.size() &&
         path.compare(0, extractionRoot.size(), extractionRoot) == 0;
}

std::string FileScanContext::shownPath() const {
  if (depth == 0) return path;
  std::string shown = path;
  const size_t at = shown.find(stack.extractionRoot);
  if (!stack.extractionRoot.empty() && at != std::string::npos)
    shown.replace(at, stack.extractionRoot.size(), stack.archiveFolder);
  return shown.substr(0, kMemberPathCapacity - 1);
}

namespace Scanner {

void scanLayer(FileScanContext& layer, NestedLayerSink& sink) {
  const std::string file = layer.path;
  // At the top the extraction folder is made only when the file turns out to be an archive.
  std::string extraction;
  if (layer.depth == 0) {
    layer.stack.archiveFolder = dirNameWithSlash(file).substr(0, kMemberPathCapacity - 1);
  } else {
    // A member named like the extraction folder of another is walked as that member's sibling.
    extraction = file + ":";
    struct stat existing;
    if (lstat(extraction.c_str(), &existing) == 0 && layer.parent) walkMembers(extraction, *layer.parent, sink);
  }

  // The container is scanned as a plain file too, after its members: it may be detected as
  // itself (an executable carrying an archive, a digest of the whole archive), and it is all
  // that is left to scan when nothing could be unpacked.
  const FileScanOptions& options = layer.options;
  // The requester of a held file knows it by its descriptor, not by a size its name gave.
  if (struct stat held{}; layer.held >= 0 && ::fstat(layer.held, &held) == 0)
    layer.size = static_cast<uint64_t>(held.st_size);
  const FileIdentity walked = layer.depth == 0 ? layer.walked : FileIdentity{};
  // The on-access guard never unpacks; scans unpack within the depth and size settings, and say
  // so of an archive those settings keep them out of.
  const bool tooDeep = layer.depth >= options.maxDepth;
  const bool tooLarge = options.sizeLimitOn && layer.size > options.sizeLimit;
  const bool mayUnpack = !options.onAccess && !tooDeep && !tooLarge;
  UniqueFd opened;
  bool looksLikeArchive = false;
  bool unopenable = false;
  if (layer.held >= 0) {
    // Read through the requester's descriptor alone. Unpacking goes by name, so a held file is
    // scanned whole (the guard never unpacks anyway).
  } else if (walked.known) {
    opened = openWalkedFile(layer, walked);
    looksLikeArchive = !options.onAccess && opened.valid() && descriptorMayBeArchive(opened.get());
  } else if (layer.depth == 0 && !options.onAccess) {
    // A file named with no walk behind it: its links are followed, but never onto a user's mount.
    PathCheck check = PathCheck::Failed;
    opened.reset(openRegularFollowingLinks(file, nullptr, &check));
    if (!opened.valid()) logNotOpened(layer, check);
    unopenable = !opened.valid();
    looksLikeArchive = opened.valid() && descriptorMayBeArchive(opened.get());
  } else {
    int openedFd = -1;
    looksLikeArchive = !options.onAccess && fileMayBeArchive(file, &openedFd);
    opened.reset(openedFd);
  }
  const bool mayBeArchive = mayUnpack && looksLikeArchive;
  if (looksLikeArchive && tooDeep)
    logNotUnpacked(layer, "archive depth",
                   "it lies deeper than the archive depth setting of " + std::to_string(options.maxDepth));
  else if (looksLikeArchive && tooLarge)
    logNotUnpacked(layer, "archive size",
                   "it is over the archive size limit of " + std::to_string(options.sizeLimit) + " bytes");
  struct stat openedStatus;
  if (layer.depth == 0 && opened.valid() && ::fstat(opened.get(), &openedStatus) == 0)
    layer.stack.archiveIdentity = FileIdentity::of(openedStatus);
  // Unpacking takes a while and the file may change meanwhile: an archive is opened anew.
  if (mayBeArchive) opened.reset();
  std::string notWhole;
  const bool unpacked = mayBeArchive && scanMembers(layer, extraction, sink, notWhole);
  // Its members' actions may have rewritten the archive since: it is read as it is now, still
  // without a link, and its own detection's actions are bound to what this read finds.
  if (mayBeArchive && walked.known) opened = openWalkedFile(layer, FileIdentity{});
  DetectionRecord plainRecord;
  int32_t plain = kResultNotScanned;
  layer.descriptor = layer.held >= 0 ? layer.held : opened.get();
  if ((!walked.known && !unopenable) || opened.valid()) plain = scanPlain(layer, plainRecord, layer.descriptor);
  if (layer.depth == 0 && layer.descriptor >= 0) layer.mayBeProgram = mayBeProgramFd(layer.descriptor);
  // A file the scan could not open is nothing the reports of programs seen can name either (and
  // one on a user's mount must not be looked at later in its stead).
  if (unopenable || (walked.known && !opened.valid())) layer.mayBeProgram = false;
  layer.descriptor = -1;
  // The descriptor scanned was checked to be the walked file, whoever scanned it.
  if (!layer.result.scannedIdentity.known && opened.valid() && ::fstat(opened.get(), &openedStatus) == 0)
    layer.result.scannedIdentity = FileIdentity::of(openedStatus);
  layer.identity = layer.result.scannedIdentity;
  opened.reset();
  if (!unpacked || isDetectionResult(plain)) {
    layer.record = plainRecord;
    layer.outcome = plain;
  } else {
    layer.record.clear();
    layer.record.score = layer.maxScore;
    layer.outcome = layer.infectedInside > 0 ? kResultInfected : kResultClean;
    layer.wasArchive = true;
  }
  // What was not scanned can't be called clean.
  layer.result.notWhole = notWhole;
  if (!notWhole.empty() && !isDetectionResult(layer.outcome)) {
    layer.outcome = kResultNotScanned;
    if (layer.parent) ++layer.parent->notWholeInside;
  }
  // A held file's name may lead elsewhere by now: its digests are the held file's.
  if (isDetectionResult(layer.outcome) && layer.held >= 0)
    FileHashCache::instance().hashesOfOpened(layer.held, file, &layer.sha1, &layer.sha256, &layer.md5, &layer.result);
  else if (isDetectionResult(layer.outcome))
    FileHashCache::instance().hashesOf(file, &layer.sha1, &layer.sha256, &layer.md5, nullptr, nullptr, &layer.result);
}

void scanNestedLayer(FileScanContext& container, const std::string& path, uint64_t size, NestedLayerSink& sink) {
  FileScanContext member(container.options, container.stack);
  member.parent = &container;
  member.depth = container.depth + 1;
  member.path = path;
  member.size = size;
  member.memberName = path;
  const size_t at = member.memberName.find(container.stack.extractFolder);
  if (at != std::string::npos) member.memberName.erase(at, container.stack.extractFolder.size());
  scanLayer(member, sink);
  container.infectedInside += member.infectedInside + (member.outcome == kResultInfected ? 1 : 0);
  container.maxScore = std::max({container.maxScore, member.maxScore, member.plainScore});
  // The member is gone once scanned: only its report remains.
  if (container.stack.holds(path)) ArchiveTool::removeInsideFolder(container.stack.extractionRoot, path);
  sink.layerScanned(member);
}

}  // namespace Scanner
