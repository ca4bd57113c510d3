/*
 * Builds the objects of one signature generation, hands them to a database, and moves the
 * generation's files into the data directory. A builder constructs the objects, sets their paths
 * under a base, creates, fills and saves them, and intoDatabase then empties the holder. On disk
 * the path runs from chooseBase through openWork, syncWork and putWorkInPlace to settle, or to
 * discard and dropWork when a build gives up. The base of the live database is one static string
 * without a lock of its own, so its users rely on buildMutex being held.
 */
#include "generation/GenerationObjects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/UniqueFd.h"
#include "foundation/VlPerfMon.h"
#include "scanner/core/SignatureDatabase.h"
#include "scanner/core/UnitOwner.h"
#include "signatures/GenerationFiles.h"

// Must run before the other methods: they test only scriptHeuristics and registryPath for null and
// dereference the rest unchecked.
void GenerationObjects::construct(bool withRegistry, bool withScriptHeuristics) {
  pe = std::make_unique<Engine1Database>();
  peHeuristics = std::make_unique<Engine4Database>();
  unknownContent = std::make_unique<Engine2Database>();
  anyContent = std::make_unique<Engine2Database>();
  mailBlackList = std::make_unique<BufferSignatureDatabase>(kMailBlackListKey);
  mailBodyBlackList = std::make_unique<BufferSignatureDatabase>(kMailBodyBlackListKey);
  script = std::make_unique<ScriptDatabase>();
  rtf = std::make_unique<RtfDatabase>();
  pdf = std::make_unique<Engine3Database>();
  office = std::make_unique<Engine7Database>();
  if (withScriptHeuristics) scriptHeuristics = std::make_unique<Engine8Database>();
  if (withRegistry) registryPath = std::make_unique<RegistryPathDatabase>();
  memorySignatures = std::make_unique<Engine5Database>();
  pathNames = std::make_unique<FnsDatabase>();
  wmic = std::make_unique<WmicPathDatabase>();
  fileTypeRules = std::make_unique<RulePatternSet>();
  malwareFlags = std::make_unique<MalwareFlagTable>();
  names = std::make_unique<NameCache>();
  config = std::make_unique<SignatureConfig>();
}

// Each suffix starts with '_', which removePlace counts on to find a generation's files. The two
// Engine2Database objects differ only by "_unk" and "_any". fileTypeRules and malwareFlags get no
// path, because writeGenerationEndFiles writes them. A changed suffix would keep the cached load
// from finding files already on disk.
void GenerationObjects::setPaths(const std::string& base) {
  pe->setPath(base + "_pe");
  unknownContent->setPath(base + "_unk");
  anyContent->setPath(base + "_any");
  script->setPath(base + "_script");
  rtf->setPath(base + "_rtf");
  pdf->setPath(base + "_pdf");
  office->setPath(base + "_ole");
  if (scriptHeuristics) scriptHeuristics->setPath(base + "_heurscript");
  if (registryPath) registryPath->setPath(base + "_registry");
  memorySignatures->setPath(base + "_mems");
  pathNames->setPath(base + "_fns");
  wmic->setPath(base + "_wmic");
  peHeuristics->setPath(base + "_pehc");
  mailBlackList->setPath(base + "_tbi");
  mailBodyBlackList->setPath(base + "_gts");
  names->setPath(base + "_nc");
  config->setPath(base + "_cfg");
}

// The script-heuristics unit has no create step.
void GenerationObjects::createAll() {
  pe->create();
  unknownContent->create();
  anyContent->create();
  script->create();
  rtf->create();
  pdf->create();
  office->create();
  if (registryPath) registryPath->create();
  memorySignatures->create();
  pathNames->create();
  wmic->create();
  peHeuristics->create();
  mailBlackList->create();
  mailBodyBlackList->create();
  names->create();
  config->create();
}

// Leaves out malwareFlags and fileTypeRules, which go to writeGenerationEndFiles instead; once
// intoDatabase has run, both pointers here are null.
void GenerationObjects::saveAll() {
  pe->save();
  peHeuristics->save();
  unknownContent->save();
  anyContent->save();
  script->save();
  rtf->save();
  pdf->save();
  office->save();
  if (scriptHeuristics) scriptHeuristics->save();
  if (registryPath) registryPath->save();
  wmic->save();
  memorySignatures->save();
  pathNames->save();
  mailBlackList->save();
  mailBodyBlackList->save();
  names->finish();
  config->save();
}

namespace {

// release() empties the unique_ptr as ownUnit takes the raw pointer, so the object doesn't keep
// two owners. An object the builder left out becomes an empty UnitOwner.
template <class T>
UnitOwner<T> handOver(std::unique_ptr<T>& object) {
  return object ? ownUnit(object.release()) : UnitOwner<T>();
}

}  // namespace

// Leaves every pointer of this struct null, so none of the path, create or save steps may follow
// it.
std::unique_ptr<SignatureDatabase> GenerationObjects::intoDatabase(uint32_t generationField) {
  auto database = std::make_unique<SignatureDatabase>();
  database->generation = generationField;
  database->malwareFlags = std::move(malwareFlags);
  database->fileTypeRules = std::move(fileTypeRules);
  database->nameCache = handOver(names);
  database->unit(UnitSlot::Pe) = handOver(pe);
  database->unit(UnitSlot::PeHeuristics) = handOver(peHeuristics);
  database->unit(UnitSlot::UnknownContent) = handOver(unknownContent);
  database->unit(UnitSlot::AnyContent) = handOver(anyContent);
  database->unit(UnitSlot::Script) = handOver(script);
  database->unit(UnitSlot::Rtf) = handOver(rtf);
  database->unit(UnitSlot::Pdf) = handOver(pdf);
  database->unit(UnitSlot::Office) = handOver(office);
  database->unit(UnitSlot::ScriptHeuristics) = handOver(scriptHeuristics);
  database->unit(UnitSlot::RegistryPath) = handOver(registryPath);
  database->unit(UnitSlot::MemorySignatures) = handOver(memorySignatures);
  database->unit(UnitSlot::PathNames) = handOver(pathNames);
  database->unit(UnitSlot::Wmic) = handOver(wmic);
  database->unit(UnitSlot::MailBlackList) = handOver(mailBlackList);
  database->unit(UnitSlot::MailBodyBlackList) = handOver(mailBodyBlackList);
  database->signatureConfig = handOver(config);
  return database;
}

// The bare throw raises the current exception again so that its type can be matched here. With no
// exception being handled it would end the process through std::terminate.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// Counting in the destructor covers early returns and exceptions alike. Only the pointer to the
// point's name is kept, so the text has to outlive this object.
BuilderHitCount::~BuilderHitCount() { VlPerformance::VlPerfMon::GetInstance().AddHitCount(point_, 1); }

void writeGenerationEndFiles(const std::string& base, uint32_t number, uint32_t fv1, uint32_t fv2,
                             const MalwareFlagTable& flags, const RulePatternSet& rules, int32_t count) {
  const std::string listsPath = base + "_mat.dat";
  if (FILE* lists = std::fopen(listsPath.c_str(), "wb")) {
    flags.writeLists(lists);
    std::fclose(lists);
  }
  Scanner::writeGenerationSummary(base + "_sc.dat", number, fv1, fv2, flags, rules, count);
}

namespace GenerationPlaces {

namespace {

// A function-local static is made on first use, so it doesn't depend on the initialization order
// of other files.
std::string& liveBaseValue() {
  static std::string value;
  return value;
}

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Deletes the regular files of the data directory whose names start with prefix and not with
// except (when given). Names only: the listing never leaves the directory.
void removeByPrefix(const std::string& prefix, const std::string& except) {
  const std::string directory = Scanner::dataDirectory();
  std::unique_ptr<DIR, DirClose> listing(opendir(directory.c_str()));
  if (!listing) return;
  // Names are collected first and unlinked after the loop, so the directory doesn't change while
  // it is being listed.
  std::vector<std::string> doomed;
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!except.empty() && name.compare(0, except.size(), except) == 0) continue;
    // Some file systems don't report a type. Those entries are let through, and unlink refuses the
    // ones that are directories.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    doomed.push_back(name);
  }
  // No separator is added, so dataDirectory() has to end with a slash.
  for (const std::string& name : doomed) unlink((directory + name).c_str());
}

std::string fileNamePart(const std::string& base) {
  const size_t slash = base.rfind('/');
  return slash == std::string::npos ? base : base.substr(slash + 1);
}

// The files of one place of a number. The plain place's names go on with '_' and a suffix
// letter; the alternate place's with the slot marker, which no suffix starts with.
void removePlace(const std::string& base) {
  // The place is told from the end of the name. For "g" the prefix is "g_" with "g_1_" spared, so
  // "g_pe" goes and "g_1_pe" stays; for "g_1" only names starting "g_1_" go. The size test keeps
  // the subtraction from wrapping on a short name.
  const std::string name = fileNamePart(base);
  const std::string slot = kAlternateSlot;
  const bool alternate = name.size() > slot.size() && name.compare(name.size() - slot.size(), slot.size(), slot) == 0;
  if (alternate) {
    removeByPrefix(name + "_", "");
  } else {
    removeByPrefix(name + "_", name + slot + "_");
  }
}

}  // namespace

// Not recursive: a builder that holds it must not call another one that locks it too.
std::mutex& buildMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string plainBase(uint32_t number) { return Scanner::generationBase(number); }

std::string alternateBase(uint32_t number) { return Scanner::generationBase(number) + kAlternateSlot; }

// Never gives the live base. Rebuilding the same number again and again alternates: plain, then
// "_1", then plain, provided settle ran after each build.
std::string chooseBase(uint32_t number) {
  const std::string plain = plainBase(number);
  return liveBaseValue() == plain ? alternateBase(number) : plain;
}

// Clears the whole place, not just the summary, so base must come from chooseBase.
void prepare(const std::string& base) { removePlace(base); }

// The new database must be published first, since both removals hit files the previous one used.
// The other place shares this number, so it needs a removal of its own.
void settle(uint32_t number, const std::string& base) {
  liveBaseValue() = base;
  Scanner::deleteOtherGenerations(number);
  removePlace(base == plainBase(number) ? alternateBase(number) : plainBase(number));
}

void discard(const std::string& base) { removePlace(base); }

// The reference follows the next settle; copy the string to keep the present value.
const std::string& liveBase() { return liveBaseValue(); }

namespace {

std::string workFolder() { return Scanner::dataDirectory() + kWorkFolder; }

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The error number is passed in because building the strings here could change errno.
std::string failedStep(const char* step, const std::string& name, int error) {
  return std::string(step) + " " + name + ": " + std::strerror(error);
}

}  // namespace

// The old folder goes first because mkdir fails on an existing one. Only the file name of base is
// kept: "D/x" becomes "D/vexo_004.work/x", so "x_pe" written there can later be renamed to
// "D/x_pe".
std::string openWork(const std::string& base, std::string& why) {
  dropWork();
  const std::string folder = workFolder();
  if (mkdir(folder.c_str(), 0700) != 0) {
    why = failedStep("could not make", folder, errno);
    return "";
  }
  return folder + "/" + fileNamePart(base);
}

namespace {

// An empty list can also mean an empty folder, so callers clear why beforehand and test it
// afterwards.
std::vector<std::string> workFiles(const std::string& folder, std::string& why) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirClose> listing(opendir(folder.c_str()));
  if (!listing) {
    why = failedStep("could not list", folder, errno);
    return names;
  }
  while (const dirent* entry = readdir(listing.get())) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  return names;
}

}  // namespace

// Run it once all files are written and closed, as fsync doesn't reach data still in a stdio
// buffer. Syncing before the rename keeps a crash from leaving a final name on a file whose
// contents never reached the disk.
bool syncWork(std::string& why) {
  const std::string folder = workFolder();
  why.clear();
  const std::vector<std::string> names = workFiles(folder, why);
  if (!why.empty()) return false;
  for (const std::string& name : names) {
    UniqueFd fd(open((folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || fsync(fd.get()) != 0) {
      why = failedStep("could not write", name, errno);
      return false;
    }
  }
  return true;
}

bool putWorkInPlace(std::string& why) {
  const std::string folder = workFolder();
  const std::string directory = Scanner::dataDirectory();
  why.clear();
  std::vector<std::string> names = workFiles(folder, why);
  if (!why.empty()) return false;
  // The summary is what makes the generation whole for a reader, so it comes last.
  std::stable_partition(names.begin(), names.end(), [](const std::string& name) { return !endsWith(name, "_sc.dat"); });
  // Each rename replaces a file of the same name in one step, but the loop as a whole isn't
  // atomic. A failure leaves the files moved so far under their final names, for discard to
  // remove.
  for (const std::string& name : names) {
    if (rename((folder + "/" + name).c_str(), (directory + name).c_str()) != 0) {
      why = failedStep("could not put in place", name, errno);
      return false;
    }
  }
  // The new names are entries of the directory, so they last through a crash only once the
  // directory itself is synced.
  UniqueFd directoryFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directoryFd.valid() || fsync(directoryFd.get()) != 0) {
    why = failedStep("could not sync", directory, errno);
    return false;
  }
  return true;
}

// Needed after a successful build as well, because putWorkInPlace empties the folder but leaves it
// standing.
void dropWork() { removeRecursive(workFolder()); }

}  // namespace GenerationPlaces
