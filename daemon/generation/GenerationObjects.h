#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "units/BufferSignatureDatabase.h"
#include "units/Engine1Database.h"
#include "units/Engine2Database.h"
#include "units/Engine3Database.h"
#include "units/Engine4Database.h"
#include "units/Engine5Database.h"
#include "units/Engine7Database.h"
#include "units/Engine8Database.h"
#include "units/FnsDatabase.h"
#include "units/RegistryPathDatabase.h"
#include "units/RtfDatabase.h"
#include "units/ScriptDatabase.h"
#include "units/WmicPathDatabase.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "scanner/rules/RulePatternSet.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureConfig.h"

class SignatureDatabase;

// The objects of one generation while a builder owns them. Whatever is left here when a build
// gives up is destroyed with it; publishing moves everything into a SignatureDatabase.
struct GenerationObjects {
  // Every object of a generation; withRegistry / withScriptHeuristics leave those two out for
  // the builders that don't make them.
  void construct(bool withRegistry, bool withScriptHeuristics);

  std::unique_ptr<Engine1Database> pe;
  std::unique_ptr<Engine4Database> peHeuristics;
  std::unique_ptr<Engine2Database> unknownContent;
  std::unique_ptr<Engine2Database> anyContent;
  std::unique_ptr<BufferSignatureDatabase> mailBlackList;
  std::unique_ptr<BufferSignatureDatabase> mailBodyBlackList;
  std::unique_ptr<ScriptDatabase> script;
  std::unique_ptr<RtfDatabase> rtf;
  std::unique_ptr<Engine3Database> pdf;
  std::unique_ptr<Engine7Database> office;
  std::unique_ptr<Engine8Database> scriptHeuristics;
  std::unique_ptr<RegistryPathDatabase> registryPath;
  std::unique_ptr<Engine5Database> memorySignatures;
  std::unique_ptr<FnsDatabase> pathNames;
  std::unique_ptr<WmicPathDatabase> wmic;
  std::unique_ptr<RulePatternSet> fileTypeRules;
  std::unique_ptr<MalwareFlagTable> malwareFlags;
  std::unique_ptr<NameCache> names;
  std::unique_ptr<SignatureConfig> config;

  // The steps every builder takes over all its objects, in the order of the bundle build; an
  // object a builder leaves out is skipped. Paths open nothing, so the cached load names its
  // objects the same way.
  void setPaths(const std::string& base);
  void createAll();
  // Saves every unit, finishes the name cache and saves the configuration.
  void saveAll();

  // Hands every object to a new database (inUse 1) carrying the given generation field.
  std::unique_ptr<SignatureDatabase> intoDatabase(uint32_t generationField);
};

// Where one build writes its files and the lock that keeps builds one at a time.
//
// A generation's files are named from its number, and the number of a rebuild can equal the
// one of the live database (the same bundle loaded twice, two empty builds in one second).
// Units of the live database still read their files (hash sets in write-through mode read their
// records from disk), so a rebuild must never truncate them. Each number therefore has two
// places: the plain generation base and that base followed by kAlternateSlot. A build takes the
// place the live database doesn't use, and after publishing removes the other place's files.
namespace GenerationPlaces {

constexpr const char* kAlternateSlot = "_1";

// Held for the whole of every build.
std::mutex& buildMutex();

// The base to write generation `number` under, given what is live now (caller holds the lock).
std::string chooseBase(uint32_t number);
// Both places of a number: plain first.
std::string plainBase(uint32_t number);
std::string alternateBase(uint32_t number);

// A build about to write under base: removes a summary left there by an earlier run, so that
// files half-written by this build are never taken for a whole generation.
void prepare(const std::string& base);
// After publishing: base is live; deletes every other generation's files and the files of the
// other place of the same number.
void settle(uint32_t number, const std::string& base);
// A build that gave up: deletes the files it wrote under base (never the live place's).
void discard(const std::string& base);

// The base of the database the builders published last ("" before the first).
const std::string& liveBase();

// A generation is written under temporary names first: into a work folder of the data
// directory, whose files are synced and only then renamed into their place, the summary last.
// Files that stand under a generation's own names are therefore always whole. The folder's
// name matches no generation, so nothing else ever reads or deletes what lies in it.
constexpr const char* kWorkFolder = "vexo_004.work";

// Makes an empty work folder (removing one an interrupted build left) and gives the base to
// write the generation of `base` under inside it; "" when the folder can't be made (why says
// so).
std::string openWork(const std::string& base, std::string& why);
// Syncs every file of the work folder to disk; false with the reason at the first failure.
bool syncWork(std::string& why);
// Renames every file of the work folder into the data directory, the summary "_sc.dat" last,
// then syncs the directory. False with the reason at the first failure.
bool putWorkInPlace(std::string& why);
// Removes the work folder and whatever is left in it.
void dropWork();

}  // namespace GenerationPlaces

// Whether the signature files written under base load as a fresh generation would (the
// heuristic models left out, which are never read back) and the summary carries these header
// words: a file cut short by a full disk or a failed write is found here.
bool generationFilesLoad(const std::string& base, uint32_t generation, uint32_t fv1, uint32_t fv2);

namespace GenerationPlaces {}  // namespace GenerationPlaces

// Counts one hit on a profiler point when the builder returns.
class BuilderHitCount {
 public:
  explicit BuilderHitCount(const char* point) : point_(point) {}
  ~BuilderHitCount();
  BuilderHitCount(const BuilderHitCount&) = delete;
  BuilderHitCount& operator=(const BuilderHitCount&) = delete;

 private:
  const char* point_;
};

// The message of the exception being handled (inside a catch block).
std::string currentExceptionText();

// The closing steps every builder shares: "_mat.dat" (skipped when it can't be created) and the
// summary "_sc.dat" (removed again when a section failed).
void writeGenerationEndFiles(const std::string& base, uint32_t number, uint32_t fv1, uint32_t fv2,
                             const MalwareFlagTable& flags, const RulePatternSet& rules, int32_t count);
