#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "scanner/MalwareFlagTable.h"
#include "scanner/RulePatternSet.h"
#include "scanner/UnitOwner.h"

// The signature units and the records of the signature store live in the layers above; the
// database only owns them.
class NameCache;
class SignatureConfig;
class Engine1Database;
class Engine2Database;
class Engine3Database;
class Engine4Database;
class Engine5Database;
class Engine7Database;
class Engine8Database;
class ScriptDatabase;
class RtfDatabase;
class RegistryPathDatabase;
class FnsDatabase;
class WmicPathDatabase;
class BufferSignatureDatabase;

// One generation of signatures. The builder fills every object, leaves inUse at 1 (the
// reference that stands for being current) and hands the database to Scanner::publishDatabase;
// from then on the scanner module owns it and destroys it once its last user has released it.
// Scans only read it, on any number of threads, without a lock.
class SignatureDatabase {
 public:
  SignatureDatabase();
  // Destroys the objects in field order.
  ~SignatureDatabase();
  SignatureDatabase(const SignatureDatabase&) = delete;
  SignatureDatabase& operator=(const SignatureDatabase&) = delete;

  uint32_t generation = 0;
  // False for the empty database published when no bundle could be used: a file scanned with
  // it was matched against nothing, so scans answer as without a database.
  bool holdsSignatures = true;
  std::unique_ptr<MalwareFlagTable> malwareFlags;
  std::unique_ptr<RulePatternSet> fileTypeRules;
  UnitOwner<NameCache> nameCache;
  UnitOwner<Engine1Database> peUnit;                       // "_pe"
  UnitOwner<Engine4Database> peHeuristicsUnit;             // "_pehc"
  UnitOwner<Engine2Database> unknownContentUnit;           // "_unk"
  UnitOwner<Engine2Database> anyContentUnit;               // "_any"
  UnitOwner<ScriptDatabase> scriptUnit;                    // "_script"
  UnitOwner<RtfDatabase> rtfUnit;                          // "_rtf"
  UnitOwner<Engine3Database> pdfUnit;                      // "_pdf"
  UnitOwner<Engine7Database> officeUnit;                   // "_ole"
  UnitOwner<Engine8Database> scriptHeuristicsUnit;         // "_heurscript"; absent in the empty database
  UnitOwner<RegistryPathDatabase> registryPathUnit;        // "_registry"
  UnitOwner<Engine5Database> memorySignatureUnit;          // "_mems"
  UnitOwner<FnsDatabase> pathNameUnit;                     // "_fns"
  UnitOwner<WmicPathDatabase> wmicUnit;                    // "_wmic"
  UnitOwner<BufferSignatureDatabase> mailBlackListUnit;    // "_tbi"
  UnitOwner<BufferSignatureDatabase> mailBodyBlackListUnit;  // "_gts"
  UnitOwner<SignatureConfig> signatureConfig;

  // Number of users; 1 at creation stands for being current.
  std::atomic<int64_t> inUse{1};

  // The last step of every user, on every path out: drops one reference and, when it was the
  // last, wakes the publisher that retires this generation. Touches nothing of the database
  // after that wake-up.
  void release();

  // Blocks until the last reference is gone (the publisher's wait).
  void waitUntilReleased();

 private:
  std::mutex releasedMutex_;
  std::condition_variable releasedCondition_;
  int32_t released_ = 0;
};
