#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/VerifiedPath.h"
#include "service/CleanJobItem.h"
#include "service/ThreatRecord.h"

class FileActionLedger;
class SettingsDatabase;
struct ExclusionSubject;

// Action codes of applyAction.
constexpr int32_t kActionNone = -1;
constexpr int32_t kActionDeleteIfQuarantined = 0;
constexpr int32_t kActionDisinfect = 1;  // nothing to disinfect with on this platform: fails
constexpr int32_t kActionDelete = 2;
constexpr int32_t kActionLeave = 3;
constexpr int32_t kActionLeaveToo = 4;
constexpr int32_t kActionExcluded = 9;

// Attempts and pause of the final action's deletions (the management client uses them too).
constexpr int32_t kActionTries = 2;
constexpr int32_t kActionPauseMs = 200;

// Everything the final action does to the world outside its item, so that every step's success
// and failure can be chosen in tests. defaultFinalActionServices() binds the process-wide
// settings database, quarantine store, archive tool, exclusion rules and threat queue.
struct FinalActionServices {
  SettingsDatabase* settings = nullptr;
  // Every file below is reached without following a link and only when it is still the file
  // with the given identity (VerifiedPath); a refusal does nothing to any file.
  // The detected file's status as an action would reach it.
  std::function<PathCheck(const std::string&, const FileIdentity&, struct stat*)> checkFile;
  // storeInQuarantine (path, identity, id out, detection name, quarantine path out, the user the
  // detection is charged to, why the file was refused out) -> quarantine result.
  std::function<int32_t(const std::wstring&, const FileIdentity&, int32_t*, const std::wstring&, std::wstring*, int32_t,
                        PathCheck*)>
      storeInQuarantine;
  std::function<bool(int32_t)> removeFromQuarantine;
  // Deletes one file; Reached when it was deleted.
  std::function<PathCheck(const std::string&, const FileIdentity&)> deleteFile;
  // Deletes one member from an archive (archive, its identity, member, type): Reached when the
  // archive was reached, with the archive tool's exit code in the last argument.
  std::function<PathCheck(const std::string&, const FileIdentity&, const std::string&, const std::wstring&, int32_t*)>
      deleteMember;
  std::function<bool(const ExclusionSubject&)> isExcluded;
  std::function<void(int32_t milliseconds)> pause;
  std::function<void(const ThreatRecord&)> queueThreatRecord;
  // Where the actions on one file take turns and find what the one before did; none: every
  // action acts alone.
  FileActionLedger* ledger = nullptr;
};

FinalActionServices defaultFinalActionServices();

// Carries out one action code on the item; true when it succeeded. Codes 0 and 2 delete with
// up to `tries` attempts, pausing after each failed one; a file no longer reached as it was
// scanned is not tried again, and one line says so.
bool applyAction(int32_t code, const CleanJobItem& item, int32_t quarantineResult, int32_t tries, int32_t pauseMs);
bool applyAction(int32_t code, const CleanJobItem& item, int32_t quarantineResult, int32_t tries, int32_t pauseMs,
                 const FinalActionServices& services);

// Decides the actions from the settings of the item's source, makes the quarantine copy, acts,
// logs and queues one ThreatRecord. Actions on one file (device, inode and content as scanned)
// take turns: one that finds the file removed by the action before it on the same name, or left
// by it as it was (same settings, same detection), acts no more and is reported with what that
// action did. One that waited the ledger's bound for the file is reported as not acted on, the
// file left to the action still on it. A file whose wanted quarantine copy failed is never
// deleted: its outcome is -1 and the failure is logged. A file that is no longer the scanned
// one (or is reached only through a link, or lies on a user's FUSE mount), found so by any of
// the steps, is from then on neither copied nor deleted: one ERROR line names it, whichever
// steps would have touched it, and they fail. Returns what did not go as the settings
// asked (a quarantine copy that failed and why, actions that failed), for the scan's client;
// empty when all went as asked.
std::string runFinalAction(const CleanJobItem& item);
std::string runFinalAction(const CleanJobItem& item, const FinalActionServices& services);

// The user the lines about an item are charged to: kRootAsked for what root asked for, else the
// owner of the file as it was scanned (of the archive, for a member), else the owner in the
// file's status when given, else the scan's asker or the requesting process.
int32_t userOfItem(const CleanJobItem& item, const struct stat* status);

// The first and second action codes a settings value stands for (-1 for an unknown value).
int32_t firstActionCode(int32_t settingValue);
int32_t secondActionCode(int32_t settingValue);
