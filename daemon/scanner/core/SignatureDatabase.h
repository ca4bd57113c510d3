#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "scanner/rules/MalwareFlagTable.h"
#include "scanner/rules/RulePatternSet.h"
#include "scanner/core/UnitOwner.h"

// The places of the signature units in a generation, in the order the database destroys them.
// The units' code lives in the layers above; each registers there its class for its place and,
// when a file scan runs it, its stage.
enum class UnitSlot : int {
  Pe = 0,             // "_pe"
  PeHeuristics,       // "_pehc"
  UnknownContent,     // "_unk"
  AnyContent,         // "_any"
  Script,             // "_script"
  Rtf,                // "_rtf"
  Pdf,                // "_pdf"
  Office,             // "_ole"
  ScriptHeuristics,   // "_heurscript"; absent in the empty database
  RegistryPath,       // "_registry"
  MemorySignatures,   // "_mems"
  PathNames,          // "_fns"
  Wmic,               // "_wmic"
  MailBlackList,      // "_tbi"
  MailBodyBlackList,  // "_gts"
  Count
};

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
  // The verdict-name cache and the signature configuration of the signature store, and the units
  // by place; each is read through the typed access of the layer that knows its class.
  UnitOwner<void> nameCache;
  UnitOwner<void> units[static_cast<int>(UnitSlot::Count)];
  UnitOwner<void> signatureConfig;

  UnitOwner<void>& unit(UnitSlot slot) { return units[static_cast<int>(slot)]; }
  const UnitOwner<void>& unit(UnitSlot slot) const { return units[static_cast<int>(slot)]; }
  bool has(UnitSlot slot) const { return bool(unit(slot)); }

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
