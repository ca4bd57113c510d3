#include "service/FinalAction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"
#include "scanner/archives/ArchiveTool.h"
#include "scanner/rules/ExclusionRules.h"
#include "scanner/caches/FileHashEntry.h"
#include "service/DataDirectorySpace.h"
#include "service/FileActionLedger.h"
#include "service/QuarantineStore.h"
#include "service/ThreatReporter.h"
#include "settings/SettingsDatabase.h"

namespace {

// Each quarantine attempt whose result says the store may free room or the write may pass
// next time (results above 4) is repeated, within this many calls.
constexpr int kQuarantineCalls = 10;

constexpr uint32_t kDoNotDeleteFlag = 0x20;

// Keys of the scan's source: on-access detections use the guard's ("SG."), all others the
// scan's ("Scan.").
std::string sourceKey(const CleanJobItem& item, const char* suffix) {
  return std::string(item.source == kCleanSourceOnAccess ? "SG." : "Scan.") + suffix;
}

int32_t setting(const FinalActionServices& services, const std::string& key) {
  return services.settings ? services.settings->getInt(key, 0) : 0;
}

// A link on the way, another file under the name, or a FUSE file system a user serves (never
// asked anything, see UserServedMounts.h): refused at once and for good.
bool isRefusal(PathCheck check) {
  return check == PathCheck::LinkOnTheWay || check == PathCheck::NotTheScannedFile || check == PathCheck::UserServed;
}

// Why a wanted quarantine copy was not made, as the scan's client is told.
std::string quarantineFailure(int32_t result) {
  switch (result) {
    case kQuarantineFileTooLarge:
      return "the file is over the quarantine's size limit or could not be read";
    case kQuarantineLimitRefused:
      return "the quarantine is at its limit and set to refuse new copies";
    case kQuarantineLimitStillReached:
      return "the quarantine's limits are still reached";
    case kQuarantineWriteFailed:
      return dataDirectoryIsFull() ? "the data directory is full" : "the copy could not be written";
    case kQuarantineSourceUnreadable:
      return "the file could not be read";
    default:
      return "result " + std::to_string(result);
  }
}

// Why a file was not acted on: the first refusal of any step. The steps after it leave the file
// alone, and one line says so for all of them.
struct Refusal {
  PathCheck check = PathCheck::Reached;
  std::string path;

  bool refused() const { return check != PathCheck::Reached; }
};

// What the scan's client is told of a file not acted on.
std::string refusedText(PathCheck check) {
  return check == PathCheck::UserServed ? std::string("not acted on, ") + describePathCheck(check)
                                        : "not acted on, the name no longer leads to the scanned file";
}

bool deleteWithRetries(const std::string& path, const FileIdentity& identity, int32_t tries, int32_t pauseMs,
                       const FinalActionServices& services, Refusal& refusal) {
  for (int32_t attempt = 0; attempt < tries; ++attempt) {
    const PathCheck check = services.deleteFile(path, identity);
    if (check == PathCheck::Reached) return true;
    if (isRefusal(check)) {
      refusal = {check, path};
      return false;
    }
    services.pause(pauseMs);
  }
  return false;
}

// applyAction, with a refusal reported instead of said.
bool carryOutAction(int32_t code, const CleanJobItem& item, int32_t quarantineResult, int32_t tries, int32_t pauseMs,
                    const FinalActionServices& services, Refusal& refusal) {
  switch (code) {
    case kActionDeleteIfQuarantined:
      if (quarantineResult != kQuarantineStored || tries == 0) return false;
      return deleteWithRetries(wideToNarrow(item.path), item.identity, tries, pauseMs, services, refusal);
    case kActionDelete:
      if (item.isMember) {
        const std::string archive = pathFromWide(item.archivePath);
        if (item.depth == 1) {
          int32_t code = -1;
          const PathCheck check = services.deleteMember(archive, item.archiveIdentity, pathFromWide(item.memberPath),
                                                        item.archiveType, &code);
          if (isRefusal(check)) {
            refusal = {check, archive};
            return false;
          }
          if (check == PathCheck::Reached && code == 0) return true;
        }
        logUserLine(userOfItem(item, nullptr), "archive delete", "INFO ",
                    "In do action, file was compressed and action is delete and files couldnt be "
                    "deleted in compressed we going to remove whole file !\n");
        return deleteWithRetries(archive, item.archiveIdentity, tries, pauseMs, services, refusal);
      }
      return deleteWithRetries(wideToNarrow(item.path), item.identity, tries, pauseMs, services, refusal);
    case kActionLeave:
    case kActionLeaveToo:
      return true;
    default:
      return false;
  }
}

}  // namespace

int32_t firstActionCode(int32_t settingValue) {
  switch (settingValue) {
    case 0:
      return kActionDisinfect;
    case 1:
      return kActionDelete;
    case 2:
      return kActionLeave;
    default:
      return kActionNone;
  }
}

int32_t secondActionCode(int32_t settingValue) {
  switch (settingValue) {
    case 0:
      return kActionDelete;
    case 1:
      return kActionLeave;
    default:
      return kActionNone;
  }
}

FinalActionServices defaultFinalActionServices() {
  FinalActionServices services;
  services.settings = SettingsDatabase::instance();
  services.checkFile = [](const std::string& path, const FileIdentity& identity, struct stat* status) {
    return VerifiedPath::resolve(path).check(identity, status);
  };
  services.storeInQuarantine = [](const std::wstring& path, const FileIdentity& identity, int32_t* id,
                                  const std::wstring& name, std::wstring* quarantinePath, int32_t user,
                                  PathCheck* refused) {
    return storeInQuarantine(path, id, name, nullptr, quarantinePath, identity, user, refused);
  };
  services.removeFromQuarantine = [](int32_t id) { return removeFromQuarantine(id); };
  services.deleteFile = [](const std::string& path, const FileIdentity& identity) {
    return VerifiedPath::resolve(path).unlink(identity);
  };
  services.deleteMember = [](const std::string& archive, const FileIdentity& identity, const std::string& member,
                             const std::wstring& type, int32_t* code) {
    const VerifiedPath target = VerifiedPath::resolve(archive);
    const PathCheck check = target.check(identity);
    if (check != PathCheck::Reached) return check;
    // The archive tool takes names only: it is given the verified folder's descriptor under
    // /proc, so it rewrites the archive in the folder that was checked, whatever the path's
    // folders have become since.
    *code =
        ArchiveTool::instance().deleteFileInCompressed(target.descriptorPath(), std::set<std::string>{member}, type);
    return PathCheck::Reached;
  };
  services.isExcluded = [](const ExclusionSubject& subject) { return ExclusionRules::instance().matches(subject); };
  services.pause = [](int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  services.queueThreatRecord = [](const ThreatRecord& record) { queueThreatRecord(record); };
  services.ledger = &fileActionLedger();
  return services;
}

bool applyAction(int32_t code, const CleanJobItem& item, int32_t quarantineResult, int32_t tries, int32_t pauseMs) {
  return applyAction(code, item, quarantineResult, tries, pauseMs, defaultFinalActionServices());
}

bool applyAction(int32_t code, const CleanJobItem& item, int32_t quarantineResult, int32_t tries, int32_t pauseMs,
                 const FinalActionServices& services) {
  Refusal refusal;
  const bool done = carryOutAction(code, item, quarantineResult, tries, pauseMs, services, refusal);
  if (refusal.refused()) logRefusedAction(refusal.path, refusal.check, userOfItem(item, nullptr));
  return done;
}

int32_t userOfItem(const CleanJobItem& item, const struct stat* status) {
  if (item.lineUser == kRootAsked) return kRootAsked;
  // The owner made the file and decides how many there are; the owner the scan saw stays the
  // one charged once the name leads elsewhere. A member's file is its archive.
  const FileIdentity& scanned = item.isMember ? item.archiveIdentity : item.identity;
  if (scanned.known) return static_cast<int32_t>(scanned.owner);
  if (status) return static_cast<int32_t>(status->st_uid);
  if (item.lineUser != kUnknownUser) return item.lineUser;
  return item.process.uid >= 0 ? item.process.uid : kUnknownUser;
}

namespace {

// What a report says of the file besides the action: its times and the file system holding it.
struct FileFacts {
  int64_t accessTime = 0;
  int64_t modificationTime = 0;
  StorageType storageType = kStorageUnknown;
  uint64_t totalSpace = 0;
};

std::string executableOf(const CleanJobItem& item) {
  return item.process.pid > 0 ? getProcessExePath(item.process.pid) : "";
}

// The detection's line, and its record for the reporter.
void reportDetection(const CleanJobItem& item, const FinalActionServices& services, int32_t outcome,
                     const FileFacts& facts, const std::string& executable, int32_t user) {
  const std::wstring name(item.detection.nameView());
  logUserLine(user, "detected", "INFO ", "Scan id=%d, pid=%d, src=%d detected %s on %s\n\n", item.taskId,
              item.process.pid, item.source, cutLogText(name).c_str(), cutLogText(item.path).c_str());

  ThreatRecord record;
  record.path = item.path;
  record.detectionName = name;
  record.status = 1;
  record.outcome = outcome;
  record.taskId = item.taskId;
  record.sha256Text = fromUtf8(item.sha256);
  record.origin = item.origin;
  record.severityFlags = 1024;
  record.userName = userNameOfUid(item.process.uid);
  record.processPath = fromUtf8(executable);
  record.fileSize = item.fileSize;
  record.extraInt = 0;
  record.createdTime = 0;
  record.accessedTime = static_cast<uint64_t>(facts.accessTime);
  record.modifiedTime = static_cast<uint64_t>(facts.modificationTime);
  record.scanResult = item.scanResult;
  const bool onAccess = item.source == kCleanSourceOnAccess;
  record.accessClass = onAccess ? (item.accessKind == 2 ? 1 : 0) : 2;
  record.process = item.process;
  record.parentProcess = item.parentProcess;
  record.onAccess = onAccess ? 1 : 0;
  record.reportType = 1;
  record.objectType = kThreatObjectFile;
  record.trigger = onAccess ? (item.accessKind == 2 ? kThreatTriggerWrite : kThreatTriggerRead) : kThreatTriggerScan;
  record.engine = onAccess ? kThreatEngineGuard : kThreatEngineScanner;
  record.archivePath = item.archivePath;
  record.memberPath = item.memberPath;
  record.archiveType = item.archiveType;
  record.depth = item.depth;
  record.md5 = item.md5;
  record.sha1 = item.sha1;
  record.sha256 = item.sha256;
  record.volume.totalSpace = facts.totalSpace;
  record.volume.storageType = facts.storageType;
  record.volume.volumeInt3 = -1;
  record.lineUser = user;
  if (services.queueThreatRecord) services.queueThreatRecord(record);
}

// The action before removed this very file: the same name, and the file this detection looked
// at was there before that removal began. A file made later under the name may have been given
// the same device and inode; one renamed away is never taken for removed.
bool removedBefore(const FileActionRecord& before, const CleanJobItem& item, const std::string& path) {
  return before.unlinked && before.path == path && item.identity.seen < before.unlinkStarted;
}

// The action before reached this very file under the same name, with the same settings and the
// same detection, and left it there; the file is as it found it (not even its status changed).
// An exclusion may hang on the process that opened the file, so an excluded file is not taken
// as acted on. An action that fell short of the settings (a copy that could not be made while
// the data directory was full, a deletion that failed) answers the detections made while it ran;
// a file looked at again after it ended is tried again.
bool leftBefore(const FileActionRecord& before, const CleanJobItem& item, const std::string& path,
                const struct stat& status) {
  return !before.unlinked && before.reached && (before.told.empty() || item.identity.seen < before.ended) &&
         before.outcome != kActionExcluded && before.path == path &&
         before.onAccess == (item.source == kCleanSourceOnAccess) &&
         before.detectionName == item.detection.nameView() && before.status.matches(identityFromStat(status));
}

// A detection of a file that the action on another detection of it has already acted on: what
// that action did is what happened to this file too, and it is reported so; nothing is done
// again.
std::string reportActedBefore(const CleanJobItem& item, const FinalActionServices& services,
                              const FileActionRecord& before, const struct stat* status) {
  const FileFacts facts{before.accessTime, before.modificationTime, before.storageType, before.totalSpace};
  reportDetection(item, services, before.outcome, facts, executableOf(item), userOfItem(item, status));
  return before.told;
}

// Another action on the file did not end within the wait: the file is left to it, and this
// detection is reported as not acted on. Nothing of the file is looked at here, as that action
// may be stalled on it.
std::string leaveToTheOtherAction(const CleanJobItem& item, const FinalActionServices& services,
                                  std::chrono::milliseconds waited) {
  const int32_t user = userOfItem(item, nullptr);
  logUserLine(user, "left to another action", "INFO ",
              "Not acting on %s: an action on another detection of it has gone on for over %lld s, the file "
              "is left to it\n",
              cutLogText(item.path).c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(waited).count()));
  reportDetection(item, services, kActionNone, FileFacts{}, executableOf(item), user);
  return "not acted on, an action on another detection of the file was still going on";
}

// The final action proper. `before` is what the last action on the same file did (null: none is
// known); `done` receives what this one did to a loose file it reached or acted on.
std::string actOnItem(const CleanJobItem& item, const FinalActionServices& services, const FileActionRecord* before,
                      std::optional<FileActionRecord>* done) {
  int32_t first = kActionNone;
  int32_t second = kActionNone;
  int32_t quarantineId = -1;
  std::wstring quarantinePath;
  int32_t outcome = kActionNone;
  bool skip = false;
  bool quarantineWanted = false;
  // Set once a step finds the name no longer leading, without a link, to the file that was
  // scanned: said at once, in one line for the whole file, and no later step tries the file.
  Refusal refusal;
  bool statusKnown = false;
  struct stat status {};
  const std::string narrowPath = wideToNarrow(item.path);
  const std::wstring name(item.detection.nameView());
  // What the scan's client hears when the action did not do what the settings asked.
  std::string failure;

  // Members are acted on through their archive's own detection; the archive's summary record
  // names no single threat, so neither is touched.
  const bool looseFile = !item.isMember && !item.wasArchive;
  if (looseFile) {
    const PathCheck reach = services.checkFile ? services.checkFile(narrowPath, item.identity, &status)
                                               : VerifiedPath::resolve(narrowPath).check(item.identity, &status);
    if (reach == PathCheck::Missing || reach == PathCheck::Failed) {
      if (before && removedBefore(*before, item, narrowPath))
        return reportActedBefore(item, services, *before, nullptr);
      return failure;
    }
    if (reach != PathCheck::Reached) refusal = {reach, narrowPath};
    statusKnown = !refusal.refused();
    if (statusKnown && before && leftBefore(*before, item, narrowPath, status))
      return reportActedBefore(item, services, *before, &status);
  }
  // Lines a user can drive by making files detected are charged to that user.
  const int32_t user = userOfItem(item, statusKnown ? &status : nullptr);
  const bool refusedAtCheck = refusal.refused();
  if (refusedAtCheck) {
    logRefusedAction(refusal.path, refusal.check, user);
    failure = refusedText(refusal.check);
  }

  if (!looseFile) {
    first = second = kActionLeave;
  } else {
    const bool doNotDelete = (item.detection.flags & kDoNotDeleteFlag) != 0;
    if ((item.detection.tag & kGenericDetectionTag) != 0) {
      if (setting(services, sourceKey(item, "DefAct.Gen.Mode")) == 0) {
        first = second = kActionLeave;
        outcome = kActionLeave;
        skip = true;
      } else {
        first = firstActionCode(setting(services, sourceKey(item, "DefAct.Gen.1")));
        second = secondActionCode(setting(services, sourceKey(item, "DefAct.Gen.2")));
        quarantineWanted = true;
        if (doNotDelete) {
          logUserLine(user, "do not delete", "INFO ", "generic %s has ScanFile_Do_Not_Delete flag\n\n",
                      cutLogText(name).c_str());
          const bool anyDisinfect = first == kActionDisinfect || second == kActionDisinfect;
          if (first != kActionDisinfect) first = kActionLeave;
          if (second != kActionDisinfect) second = kActionLeave;
          quarantineWanted = anyDisinfect;
        }
      }
    } else {
      first = firstActionCode(setting(services, sourceKey(item, "DefAct.Sig.1")));
      second = secondActionCode(setting(services, sourceKey(item, "DefAct.Sig.2")));
      quarantineWanted = setting(services, sourceKey(item, "DefAct.Sig.Quarantine")) != 0;
      if (doNotDelete) {
        logUserLine(user, "do not delete", "INFO ", "signature %s has ScanFile_Do_Not_Delete flag\n\n",
                    cutLogText(name).c_str());
        if (first != kActionDisinfect) first = kActionLeave;
        if (second != kActionDisinfect) {
          second = kActionLeave;
          if (first == kActionLeave) quarantineWanted = false;
        }
      }
    }
  }

  ExclusionSubject subject;
  subject.source = item.source;
  subject.path = item.path;
  subject.detectionName = name;
  const std::string executable = executableOf(item);
  subject.processExecutable = executable;
  if (services.isExcluded && services.isExcluded(subject)) {
    outcome = kActionExcluded;
    skip = true;
  }

  FileFacts facts;
  if (statusKnown) {
    facts.accessTime = status.st_atime;
    facts.modificationTime = status.st_mtime;
  } else if (!refusedAtCheck) {
    getFileTimes(narrowPath, facts.accessTime, facts.modificationTime);
  }
  facts.storageType = getPathStorageType(narrowPath);
  facts.totalSpace = getTotalSpace(narrowPath);

  // Whether this action removed the file's name, for the next action on the file.
  bool unlinked = false;
  std::chrono::steady_clock::time_point unlinkStarted{};
  if (!skip) {
    int32_t quarantineResult = -1;
    if (quarantineWanted && first != kActionLeave && !refusal.refused()) {
      for (int call = 0; call < kQuarantineCalls; ++call) {
        PathCheck refused = PathCheck::Reached;
        quarantineResult =
            services.storeInQuarantine(item.path, item.identity, &quarantineId, name, &quarantinePath, user, &refused);
        if (refused != PathCheck::Reached) {
          // Refused for good: another call would only find the same.
          refusal = {refused, narrowPath};
          logRefusedAction(refusal.path, refusal.check, user);
          break;
        }
        if (quarantineResult <= kQuarantineLimitStillReached) break;
      }
    }
    // A deletion is only allowed once the copy the settings asked for exists: a failed copy
    // (too large, limits, write error) must not cost the administrator the only sample.
    const bool copyMissing = quarantineWanted && first != kActionLeave && quarantineResult != kQuarantineStored;
    bool deletionRefused = false;
    auto carryOut = [&](int32_t code) {
      const bool deletion = code == kActionDeleteIfQuarantined || code == kActionDelete;
      // Already said: the actions that would touch the file fail as a failed deletion does.
      if (refusal.refused() && deletion) return false;
      if (copyMissing && deletion) {
        deletionRefused = deletionRefused || code == kActionDelete;
        return false;
      }
      const auto started = std::chrono::steady_clock::now();
      const bool acted = carryOutAction(code, item, quarantineResult, kActionTries, kActionPauseMs, services, refusal);
      if (deletion && refusal.refused()) logRefusedAction(refusal.path, refusal.check, user);
      if (acted && deletion && looseFile) {
        unlinked = true;
        unlinkStarted = started;
      }
      return acted;
    };
    if (carryOut(first)) {
      outcome = first;
    } else if (carryOut(second)) {
      outcome = second;
    } else {
      logUserLine(user, "actions failed", "ERROR", "Both do actions failed! act1= %d, act2= %d (%s)\n", first, second,
                  cutLogText(item.path).c_str());
      if (failure.empty()) failure = "both actions failed, the file stays";
    }
    if (deletionRefused)
      logUserLine(user, "copy failed", "ERROR", "Quarantine copy failed (%d), so the file is not deleted (%s)\n",
                  quarantineResult, cutLogText(item.path).c_str());
    if (refusal.refused())
      failure = refusedText(refusal.check);
    else if (copyMissing)
      failure = "quarantine copy failed (" + quarantineFailure(quarantineResult) + ")" +
                (deletionRefused ? ", the file was not deleted" : "");
    if ((outcome == kActionLeave || outcome == kActionLeaveToo || outcome == kActionNone) &&
        quarantineResult == kQuarantineStored) {
      logUserLine(user, "copy dropped", "ERROR", "Final action is %d, so ignoring and deleting quarantine...\n",
                  outcome);
      services.removeFromQuarantine(quarantineId);
    }
  }

  reportDetection(item, services, outcome, facts, executable, user);

  if (done && looseFile && (statusKnown || unlinked)) {
    FileActionRecord record;
    record.path = narrowPath;
    record.onAccess = item.source == kCleanSourceOnAccess;
    record.detectionName = name;
    record.reached = statusKnown && !refusal.refused();
    if (statusKnown) record.status = identityFromStat(status);
    record.outcome = outcome;
    record.unlinked = unlinked;
    record.unlinkStarted = unlinkStarted;
    record.told = failure;
    record.ended = std::chrono::steady_clock::now();
    record.accessTime = facts.accessTime;
    record.modificationTime = facts.modificationTime;
    record.storageType = facts.storageType;
    record.totalSpace = facts.totalSpace;
    *done = std::move(record);
  }
  return failure;
}

}  // namespace

std::string runFinalAction(const CleanJobItem& item) { return runFinalAction(item, defaultFinalActionServices()); }

std::string runFinalAction(const CleanJobItem& item, const FinalActionServices& services) {
  // Only a loose file whose identity the scan saw can be told from another one; a member's actions
  // only ever leave it.
  const bool looseFile = !item.isMember && !item.wasArchive;
  if (!looseFile || !item.identity.known || !services.ledger) return actOnItem(item, services, nullptr, nullptr);
  // A second detection of the same file (written, then opened) waits for the action on the first,
  // and finds what it did.
  FileActionLedger::Turn turn = services.ledger->take({item.identity.device, item.identity.inode, item.sha256});
  if (!turn.held()) return leaveToTheOtherAction(item, services, services.ledger->turnWait());
  std::optional<FileActionRecord> done;
  const std::string told = actOnItem(item, services, turn.previous(), &done);
  if (done) turn.finish(std::move(*done));
  return told;
}
