/*
 * Takes one scan from a requested path to a verdict and an action for its files. The path is
 * resolved and walked by descriptor; regular files go to scan threads or are scanned here, and the
 * scanner hands each nested layer back through layerScanned, so that detections of layers and of
 * the file itself meet in handleResult. The current path is shared by the walk, the progress
 * callback and the action, so it is set before each of them runs and put back after a nested
 * layer. The stop flag is reached through a pointer, which lets the per-file requests of a
 * parallel walk obey the walk's own flag.
 */
#include "service/ScanRequest.h"

#include <fcntl.h>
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
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"
#include "foundation/UserServedMounts.h"
#include "foundation/VerifiedPath.h"
#include "service/CleanJobs.h"
#include "service/FinalAction.h"
#include "service/ParallelWalk.h"
#include "service/ScanKinds.h"
#include "service/ScanTask.h"
#include "service/SeenFilePost.h"
#include "settings/SettingsDatabase.h"

namespace {

// Cuts by bytes at 4095, leaving the last of the 4096 for the NUL.
void copyCut(char* target, const std::string& text) {
  const size_t length = std::min(text.size(), kScanPathCapacity - 1);
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

}  // namespace

// Looks at the text alone, so a link or ".." leading into these folders goes unseen; the walk
// therefore asks only after the path is resolved.
bool isForbiddenScanPath(const std::string& path) {
  for (const char* root : {"/proc", "/dev", "/sys"}) {
    const size_t length = std::strlen(root);
    // "/proc" matches by its size and "/proc/1" by the '/' at index 5, while "/process" has an 'e'
    // there and is walked. Equal first characters mean the path is at least `length` long, so the
    // index is in range.
    if (path.compare(0, length, root) == 0 && (path.size() == length || path[length] == '/')) return true;
  }
  return false;
}

void ScanRequest::setPath(const std::string& text) {
  copyCut(path, text);
  // A text of 4095 bytes still fits with its NUL; from 4096 on the whole is kept aside. Clearing
  // it for a short path matters, since currentPath prefers longPath_ and would otherwise still
  // name the earlier long file.
  if (text.size() >= kScanPathCapacity)
    longPath_ = text;
  else
    longPath_.clear();
}

bool ScanRequest::setWholePath(const std::string& text) {
  // Uses the same bound as setPath, so after a true return `path` alone holds the entire text.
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
  // The parent's id is read from the record the call above fills in, so the order of the two
  // lookups matters.
  processes.getProcess(process.ppid, &parentProcess);
}

void ScanRequest::readArchiveLimits(SettingsDatabase& settingsDatabase) {
  maxDepth = settingsDatabase.getInt("Scan.ScanCompressedDepth", 0);
  sizeLimitOn = settingsDatabase.getInt("Scan.ScanCompressedSizeLimit", 0) != 0;
  const int32_t megabytes = settingsDatabase.getInt("Scan.ScanCompressedMaxSizeLimit", 0);
  // A negative setting counts as 0 instead of wrapping to a huge unsigned limit. Widening comes
  // before the product: 4096 megabytes make 4294967296 bytes, one more than 32 bits hold.
  sizeLimit = static_cast<uint64_t>(std::max<int32_t>(megabytes, 0)) * 1048576u;
}

SettingsDatabase& ScanRequest::settingsDatabase() { return settings ? *settings : *SettingsDatabase::instance(); }

int32_t scanThreadCount() {
  if (const char* forced = std::getenv("VEXO_SCAN_THREADS")) {
    // Text that is no number parses as 0, so "abc", "0" and "9" all fall through to the CPU count.
    const long value = std::strtol(forced, nullptr, 10);
    if (value >= 1 && value <= kMaxScanThreads) return static_cast<int32_t>(value);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which becomes 1 thread; 16 CPUs become 8.
  return static_cast<int32_t>(std::clamp<long>(online, 1, kMaxScanThreads));
}

void ScanRequest::scanPath(ScanProgressCallback progress, void* context) {
  const bool ruleScan = isRuleScanType(type);
  if (parallel_ || scanThreads <= 1 || ruleScan) {
    walkPath(progress, context);
    return;
  }
  ParallelWalk walk(*this, scanThreads, progress, context);
  // walkedFile and leaveOutUserServed choose their route by this pointer. It points at a local of
  // this call, so it is set only while walkPath runs and cleared before the walk is finished.
  parallel_ = &walk;
  walkPath(progress, context);
  parallel_ = nullptr;
  walk.finish();
}

// Runs for the path asked for and again for each link met on the way, with walkStack_ kept across
// these nested calls. An empty resolved path ends at the first check of walkCanonicalPath.
void ScanRequest::walkPath(ScanProgressCallback progress, void* context) {
  const std::string given = currentPath();
  MountServer server;
  const std::string resolved = resolvedPath(given, &server);
  if (server.userServed) {
    if (stopFlag_->load() == 0) leaveOutUserServed(given, "it leads onto " + server.describe(), progress, context);
    return;
  }
  setPath(resolved);
  walkCanonicalPath(progress, context);
}

void ScanRequest::leaveOutUserServed(const std::string& given, const std::string& why, ScanProgressCallback progress,
                                     void* context) {
  // Asked for by name (or reached through a link), it is answered as a file that could not be
  // read; a walk only names the mounts it passes (see walkCanonicalPath).
  logUserLine(lineUser, "user mount", "INFO ", "Scan (%d) did not scan %s: %s\n", taskId, cutLogText(given).c_str(),
              why.c_str());
  // Progress is to see the path as it was given, not what it resolved to.
  setPath(given);
  if (parallel_)
    parallel_->submitUnreached(given);
  else
    answerNotScanned(progress, context);
}

void ScanRequest::answerNotScanned(ScanProgressCallback progress, void* context) {
  ++scannedCount;
  // Without this, progress would see the size of the file scanned before.
  fileSize = 0;
  const DetectionRecord none;
  if (progress) progress(*this, kResultNotScanned, none, context);
}

void ScanRequest::walkCanonicalPath(ScanProgressCallback progress, void* context) {
  if (stopFlag_->load() == 1 || path[0] == '\0') return;
  // A copy, since entering folders and scanning files overwrites the current path while the walk
  // goes on.
  const std::string current = currentPath();
  if (isForbiddenScanPath(current)) {
    fprintf(stderr, "%s | INFO  | Breaking for forbiden path\n", logTimestamp());
    return;
  }
  // The walk goes by descriptor from here: the start is reached without following a link, and
  // every level below is opened relative to its parent.
  UniqueFd folder;
  struct stat status;
  // The root has no parent folder to look its name up in, so it is opened directly.
  if (current == "/") {
    folder.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || fstat(folder.get(), &status) != 0) return;
  } else {
    // A user's mount made on the way since the path was resolved is still never entered.
    const VerifiedPath start = VerifiedPath::resolve(current);
    if (start.folderState() == PathCheck::UserServed) {
      leaveOutUserServed(current, describePathCheck(PathCheck::UserServed), progress, context);
      return;
    }
    MountServer server;
    const EntryLook look = start.directory() >= 0
                               ? lookAtEntry(start.directory(), start.name().c_str(), status, &server)
                               : EntryLook::Failed;
    if (look == EntryLook::UserServed) {
      leaveOutUserServed(current, "it is " + server.describe(), progress, context);
      return;
    }
    if (look != EntryLook::Looked) return;
    // A path that names a single file is scanned without any folder walk; sockets, devices and the
    // like are left without an answer.
    if (S_ISREG(status.st_mode)) {
      walkedFile(current, status, progress, context);
      return;
    }
    if (!S_ISDIR(status.st_mode)) return;
    folder.reset(openEntryAvoidingUserMounts(start.directory(), start.name().c_str(), O_RDONLY | O_DIRECTORY, &server));
    // The look above found no user's mount, so EXDEV here means one was met only at the open. It
    // is answered in the same way.
    if (!folder.valid() && errno == EXDEV) {
      leaveOutUserServed(current, "it is " + server.describe(), progress, context);
      return;
    }
    struct stat opened;
    // The folder may have been replaced between the look and the open. Only the one looked at is
    // walked, because `status` is what the walk and walkStack_ go by from here.
    if (!folder.valid() || fstat(folder.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
        opened.st_ino != status.st_ino)
      return;
  }
  std::string directory = current;
  // "/home/" becomes "/home", while "/" is kept, as it would turn into an empty path.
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
  // Undoes the push of the matching enterWalkedFolder, so that the stack holds just the current
  // branch.
  visitor.leave = [this] { walkStack_.pop_back(); };
  visitor.file = [&](const std::string& child, int, const std::string&, const struct stat& childStatus) {
    if (isForbiddenScanPath(child)) return;
    walkedFile(child, childStatus, progress, context);
  };
  // A link stands for its target, resolved as any path handed to the walk (and answered not
  // scanned, as such a path is, when it leads onto a mount a user serves).
  visitor.link = [&](const std::string& child) {
    // If the target is a folder, a second walk runs inside this one on the same stack, which is
    // what stops a link that leads back up.
    setPath(child);
    walkPath(progress, context);
  };
  // A user's mount within the walk is passed over: its server could hold the walk for good.
  // Nothing of it was asked for by name, so only the log says where the walk did not go.
  visitor.userServed = [this](const std::string& child, const MountServer& server) {
    logUserLine(lineUser, "user mount", "INFO ", "Scan (%d) did not walk into %s: it is %s\n", taskId,
                cutLogText(child).c_str(), server.describe().c_str());
  };
  DirectoryWalk::walk(folder.release(), directory, status, visitor);
  // The start folder was pushed above, before the visitor existed, so it is taken off here.
  walkStack_.pop_back();
}

bool ScanRequest::enterWalkedFolder(const std::string& folder, const struct stat& status) {
  const std::pair<dev_t, ino_t> identity{status.st_dev, status.st_ino};
  // With a link in /a/b pointing to /a, the stack holds /a and /a/b, so /a is found and refused.
  // Device and inode are compared together, as inode numbers repeat across file systems. Only the
  // current branch is checked: a folder reached again from elsewhere is walked again.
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
    logLine("INFO ", "Path longer than %zu bytes, records hold its start: %s\n", kScanPathCapacity - 1, file.c_str());
  const auto size = static_cast<uint64_t>(status.st_size);
  if (parallel_)
    parallel_->submit(file, size, FileIdentity::of(status));
  else
    scanWalkedFile(size, progress, context, FileIdentity::of(status));
}

void ScanRequest::scanWalkedFile(uint64_t size, ScanProgressCallback progress, void* context,
                                 const FileIdentity& walked) {
  // The file is counted before its nested layers, which layerScanned adds during scanFile, but
  // reported after them. An archive with two nested layers adds 3 in all.
  ++scannedCount;
  fileSize = size;
  // Handed to scanFile through the member, which takes it and resets it.
  walkedIdentity_ = walked;
  DetectionRecord record;
  const int32_t result = scanFile(record, progress, context);
  if (result == kResultInfected) ++infectedCount;
  if (progress) progress(*this, result, record, context);
}

// Copied field by field, since requests cannot be copied whole. A new setting that scanning a file
// depends on must be added here, or parallel walks run without it. Path, counts and the opened
// descriptor stay at their defaults.
std::unique_ptr<ScanRequest> ScanRequest::fileRequestOfWalk() {
  auto file = std::make_unique<ScanRequest>();
  file->type = type;
  file->origin = origin;
  file->taskId = taskId;
  file->lineUser = lineUser;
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

FileScanOptions ScanRequest::layerOptions() {
  SettingsDatabase& values = settingsDatabase();
  // On-access scans and all others read the generic engine and the extension filter from separate
  // settings.
  const bool onAccess = source == kCleanSourceOnAccess;
  FileScanOptions options;
  const int32_t generic = values.getInt(onAccess ? "SG.GenericEngineActive" : "Scan.GenericEngineActive", 0);
  const int32_t filter = values.getInt(onAccess ? "SG.ExtensionFilter_Type" : "Scan.ExtensionFilter_Type", 0);
  options.engineOptions = generic != 0 ? kOptionsGenericEngine : kOptionsPatternsOnly;
  if (filter == 1 || filter == 2) options.engineOptions |= kOptionClassifiedOnly;
  options.onAccess = onAccess;
  options.stopFlag = stopFlag_;
  options.maxDepth = maxDepth;
  options.sizeLimitOn = sizeLimitOn;
  options.sizeLimit = sizeLimit;
  options.taskId = taskId;
  // With no known requester, the scan is charged to the user of the process on record.
  options.user = lineUser != kUnknownUser ? lineUser : process.uid;
  options.fileScanner = fileScanner;
  return options;
}

int32_t ScanRequest::scanFile(DetectionRecord& record, ScanProgressCallback progress, void* context) {
  const FileScanOptions options = layerOptions();
  ContainerStack stack;
  FileScanContext file(options, stack);
  file.path = currentPath();
  file.size = fileSize;
  // What the walk saw of this file, taken here so that it never outlives this one file.
  file.walked = walkedIdentity_;
  walkedIdentity_ = FileIdentity{};
  file.held = openedDescriptor;
  file.afterAnswer = afterAnswer;

  if (isRuleScanType(type)) {
    // Rule scans hand every file to the requester's rules; they give no verdict of their own.
    // Without callbacks there is nobody to hand the matches to, and nothing is scanned.
    if (callbacks) {
      const YaraRuleSet::MatchCallback onFile = callbacks->onFile;
      if (ruleScanner)
        ruleScanner(file.path, onFile, callbacks);
      else
        YaraRuleSet::instance().scanFile(file.path, onFile, callbacks, {}, nullptr, true);
      file.outcome = kResultClean;
    }
  } else {
    // scanLayer calls layerScanned with the layer alone, so the callback and its context wait in
    // members for the length of this call.
    layerProgress_ = progress;
    layerContext_ = context;
    Scanner::scanLayer(file, *this);
    layerProgress_ = nullptr;
    layerContext_ = nullptr;
  }
  record = file.record;
  // Nested detections have been handled by now, as layerScanned runs inside scanLayer.
  handleResult(file);
  // The seen queue drains slowly: files no report would name must not take the room of programs.
  if (file.mayBeProgram) postScannedFile(*this, file.listing);
  return file.outcome;
}

void ScanRequest::layerScanned(FileScanContext& layer) {
  const std::string file = currentPath();
  ++scannedCount;
  if (layer.outcome == kResultInfected) ++infectedCount;
  // handleResult and the progress callback both read the current path, so it names the layer for
  // their sake and is put back below for the layers that follow and the file itself.
  setPath(layer.shownPath());
  handleResult(layer);
  if (layerProgress_) layerProgress_(*this, layer.outcome, layer.record, layerContext_);
  setPath(file);
}

void ScanRequest::handleResult(const FileScanContext& layer) {
  // Cleared before the early returns, so that progress does not see the note of an earlier
  // detection.
  actionNote.clear();
  if (!isDetectionResult(layer.outcome)) return;
  // An unpacked archive inside another one is not acted on as a whole, while the outermost, at
  // depth 0, is, unless its type is Nsis.
  if (layer.wasArchive && (layer.depth > 0 || layer.stack.archiveType == L"Nsis")) return;
  if (settingsDatabase().getInt("SG.GenericEngineActive", 0) == 0 && (layer.record.tag & kGenericDetectionTag) != 0)
    return;
  CleanJobItem item;
  const std::string whole = currentPath();
  item.path = narrowToWide(whole);
  item.pathCopy = item.path;
  item.process = process;
  item.parentProcess = parentProcess;
  // Nothing the detection road reports needs the sockets a process holds, as many as its
  // descriptors: the item would carry them into its queue and its report, for every file.
  std::vector<uint64_t>().swap(item.process.socketInodes);
  // Swapping with an empty vector gives the memory back, which clear() need not do. Only the
  // item's copies are emptied; the request keeps its own.
  std::vector<uint64_t>().swap(item.parentProcess.socketInodes);
  item.accessKind = accessKind;
  item.detection = layer.record;
  item.result = layer.outcome;
  item.source = source;
  item.type = type;
  item.origin = origin;
  item.sha256 = layer.sha256;
  item.sha1 = layer.sha1;
  item.md5 = layer.md5;
  item.fileSize = layer.size;
  item.wasArchive = layer.wasArchive;
  item.isMember = layer.depth > 0;
  item.archivePath = layer.stack.archivePath;
  item.memberPath = pathToWide(layer.memberName);
  item.archiveType = layer.stack.archiveType;
  item.depth = layer.depth;
  item.taskId = taskId;
  item.lineUser = lineUser;
  item.scanResult = layer.result;
  item.identity = layer.result.scannedIdentity;
  item.archiveIdentity = layer.stack.archiveIdentity;
  // Queued items get no action on this thread, so actionNote stays empty for them.
  if (source == kCleanSourceOnAccess) {
    queueCleanJob(item);
    return;
  }
  logUserLine(userOfItem(item, nullptr), "processing", "INFO ", "On the fly scan result processing... (%s)\n",
              cutLogText(whole).c_str());
  // A final action set on the request returns nothing, so only runFinalAction can leave a note.
  if (finalAction)
    finalAction(item);
  else
    actionNote = runFinalAction(item);
}
