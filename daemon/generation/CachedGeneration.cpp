/*
 * Brings a stored signature generation back from its files and makes it the active database.
 * initCache picks the place whose summary matches, reads the side files into process-wide values,
 * loads the parts into a GenerationObjects, and publishes the result only when every required part
 * loaded. generationFilesLoad does a similar load into objects it then drops, which tells a caller
 * whether a set of files can be read back. The remaining functions read bundle entries and write
 * what they gathered to a generation's side file.
 */
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <set>

#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "scanner/core/Scanner.h"
#include "signatures/GenerationFiles.h"
#include "signatures/SideFileIo.h"
#include "signatures/SignatureBundle.h"
#include "signatures/TextFileIo.h"
#include "generation/GenerationBuild.h"
#include "generation/GenerationObjects.h"
#include "generation/OpenEntry.h"

namespace {

// The -1 for a file whose status can't be read makes it lose the age comparison in placeOf to one
// with an ordinary time.
int64_t fileTime(const std::string& path) {
  struct stat facts {};
  return stat(path.c_str(), &facts) == 0 ? static_cast<int64_t>(facts.st_mtime) : -1;
}

// The place of a generation whose summary carries these header words: the plain place, the
// alternate one, or, when both do (a run stopped between publishing and cleaning up), the one
// written last. "" when neither does.
std::string placeOf(uint32_t generation, uint32_t fv1, uint32_t fv2) {
  const std::string plain = GenerationPlaces::plainBase(generation);
  const std::string alternate = GenerationPlaces::alternateBase(generation);
  const bool plainMatches = Scanner::summaryHeaderMatches(plain + "_sc.dat", generation, fv1, fv2);
  const bool alternateMatches = Scanner::summaryHeaderMatches(alternate + "_sc.dat", generation, fv1, fv2);
  if (plainMatches && alternateMatches) {
    // The comparison is strict, so a tie goes to the plain place: with both times at 100 the plain
    // base is returned, with the alternate at 101 the alternate one.
    return fileTime(alternate + "_sc.dat") > fileTime(plain + "_sc.dat") ? alternate : plain;
  }
  if (alternateMatches) return alternate;
  // The plain place also when nothing matches: its side files are still read back and the
  // summary check refuses it further on.
  return plain;
}

// Reads the side files of a generation back into the process-wide values and the mail lists
// into g (its paths already set); each one only when its file is there.
void readSideFiles(const std::string& base, GenerationObjects& g) {
  struct WideFile {
    const char* suffix;
    std::vector<std::wstring>* store;
  };
  for (const WideFile& file : {WideFile{"_acwl.dat", &Scanner::acwlList}, WideFile{"_cpwl.dat", &Scanner::cpwlList},
                               WideFile{"_alwl.dat", &Scanner::alwlList}, WideFile{"_ahwl.dat", &Scanner::ahwlList}}) {
    // Read into a temporary first: a missing file or a failed read leaves the process-wide list as
    // it was, instead of half filled.
    std::vector<std::wstring> lines;
    if (SideFileIo::exists(base + file.suffix) && SideFileIo::readLines(lines, base + file.suffix)) {
      *file.store = std::move(lines);
    }
  }
  if (TextFileIo::exists(base + "_rnl.dat")) {
    std::string rule;
    if (TextFileIo::readAll(rule, base + "_rnl.dat")) Scanner::remoteNativeRule = rule;
  }
  if (g.mailBlackList->exists()) g.mailBlackList->load(*g.names);
  if (g.mailBodyBlackList->exists()) g.mailBodyBlackList->load(*g.names);
  struct TextFile {
    const char* suffix;
    std::string* store;
  };
  for (const TextFile& file : {TextFile{"_apcd.dat", &Scanner::apcdText}, TextFile{"_unhk.dat", &Scanner::unhkText},
                               TextFile{"_linit.dat", &Scanner::linitText}}) {
    if (!SideFileIo::exists(base + file.suffix)) continue;
    // As with the lists above, the stored text is replaced only after a successful read.
    std::string text;
    if (SideFileIo::readText(base + file.suffix, text)) *file.store = text;
  }
  if (SideFileIo::exists(base + "_apcfg.dat")) {
    // Read to check only: the option lines come back from the bundle.
    std::vector<std::wstring> lines;
    SideFileIo::readLines(lines, base + "_apcfg.dat");
  }
  if (SideFileIo::exists(base + "_wfsi.dat")) {
    std::string text;
    const ScannerHooks& hooks = Scanner::hooks();
    // The hook is optional, and an empty text doesn't reach it, so it isn't called with a set made
    // from nothing. Going through a set drops repeats: "a|b|a" hands over a and b.
    if (SideFileIo::readText(base + "_wfsi.dat", text) && !text.empty() && hooks.nameSet) {
      std::set<std::string> names;
      for (std::string& piece : splitString(text, '|')) names.insert(std::move(piece));
      hooks.nameSet(names);
    }
  }
  // "_ycr.dat" and "_welm.dat" belong to a generation but nothing is loaded from them.
}

// Loads the files of a generation into g (its paths already set); false at the first part that
// is missing or damaged.
bool loadGeneration(GenerationObjects& g, const std::string& base, uint32_t generation, uint32_t fv1, uint32_t fv2,
                    int32_t& count) {
  // Checked for all parts before the first one is loaded, so an incomplete generation is refused
  // without parsing anything. The mail lists aren't asked for here, since readSideFiles treats
  // them as optional, and the malware flags and file type rules have no check of their own because
  // the summary fills them.
  const bool everyPart = g.pe->exists() && g.unknownContent->exists() && g.anyContent->exists() && g.script->exists() &&
                         g.rtf->exists() && g.pdf->exists() && g.office->exists() && g.scriptHeuristics->exists() &&
                         g.registryPath->exists() && g.memorySignatures->exists() && g.pathNames->exists() &&
                         g.wmic->exists() && g.peHeuristics->exists() && g.names->exists() && g.config->exists();
  if (!everyPart) return false;

  // This file may be absent without the generation being refused.
  if (FILE* lists = std::fopen((base + "_mat.dat").c_str(), "rb")) {
    g.malwareFlags->readLists(lists);
    std::fclose(lists);
  }
  const std::string summary = base + "_sc.dat";
  // placeOf falls back to the plain place even when no summary matched, and this is where such a
  // generation is turned away, before the costly loads.
  if (!Scanner::summaryHeaderMatches(summary, generation, fv1, fv2)) return false;
  // The chain stops at the first part that fails, leaving g partly filled, so the caller must drop
  // it on false. The summary comes last, so count is set only once every other part has loaded.
  return g.pe->load() && g.peHeuristics->load() && g.unknownContent->load() && g.anyContent->load() &&
         g.script->load() && g.rtf->load() && g.pdf->load() && g.office->load() && g.scriptHeuristics->load() &&
         g.registryPath->load() && g.memorySignatures->load() && g.pathNames->load(Scanner::hooks().expandPath) &&
         g.wmic->load() && g.names->load() && g.config->load() &&
         Scanner::readGenerationSummary(summary, generation, fv1, fv2, *g.malwareFlags, *g.fileTypeRules, count);
}

}  // namespace

bool generationFilesLoad(const std::string& base, uint32_t generation, uint32_t fv1, uint32_t fv2) {
  // A throwaway set of objects: it is destroyed on return and never published, and the count read
  // along with it is dropped too.
  GenerationObjects g;
  g.construct(true, true);
  g.setPaths(base);
  // The heuristic models are left out: they are never taken back from their files.
  int32_t count = 0;
  // The qualified calls run HashPatternUnit's own load for pe, pdf and office, bypassing whatever
  // their classes' load does beyond it. loadGeneration calls the full load on the same units and
  // also loads the script heuristics, which are left out here.
  return g.pe->HashPatternUnit::load() && g.peHeuristics->load() && g.unknownContent->load() && g.anyContent->load() &&
         g.script->load() && g.rtf->load() && g.pdf->HashPatternUnit::load() && g.office->HashPatternUnit::load() &&
         g.registryPath->load() && g.memorySignatures->load() && g.pathNames->load(Scanner::hooks().expandPath) &&
         g.wmic->load() && g.names->load() && g.config->load() &&
         Scanner::readGenerationSummary(base + "_sc.dat", generation, fv1, fv2, *g.malwareFlags, *g.fileTypeRules,
                                        count);
}

namespace Scanner {

// Appends the named entries to text in the order given and returns the sum. The side file is
// written after each name, not once at the end: starting from "A" with entries "B" and "C", it is
// given "AB" and then "ABC". An empty list of names writes no file.
std::string loadLinitEntriesAt(SignatureBundle& bundle, const std::vector<std::string>& names, std::string text,
                               const std::string& sideFilePath) {
  for (const std::string& name : names) {
    {
      // The inner block closes the entry before the side file is written. An entry that can't be
      // opened or read adds nothing, and the loop carries on with the next name.
      OpenEntry entry(bundle, name, true);
      std::string bytes;
      if (entry && entry.readAll(bytes)) text += bytes;
    }
    SideFileIo::writeText(sideFilePath, text);
  }
  return text;
}

// Works like loadLinitEntriesAt but line by line: the lines passed in stay in front, and the grown
// list is written after each name.
std::vector<std::wstring> loadApcfgEntriesAt(SignatureBundle& bundle, const std::vector<std::string>& names,
                                             std::vector<std::wstring> lines, const std::string& sideFilePath) {
  for (const std::string& name : names) {
    {
      OpenEntry entry(bundle, name, true);
      if (entry) {
        entry.forEachLine([&](const char* text) {
          std::wstring line;
          // A line that sideFileLine rejects is skipped, so the returned list and the side file
          // hold the same accepted lines.
          if (sideFileLine(text, line)) lines.push_back(std::move(line));
        });
      }
    }
    SideFileIo::writeLines(lines, sideFilePath);
  }
  return lines;
}

std::string loadLinitEntries(SignatureBundle& bundle, const std::vector<std::string>& names, std::string text,
                             const std::string& suffix, uint32_t generation) {
  // The suffix is joined directly to the generation's base path, so it must bring its own
  // separator, as "_linit.dat" does.
  return loadLinitEntriesAt(bundle, names, std::move(text), generationBase(generation) + suffix);
}

std::vector<std::wstring> loadApcfgEntries(SignatureBundle& bundle, const std::vector<std::string>& names,
                                           std::vector<std::wstring> lines, const std::string& suffix,
                                           uint32_t generation) {
  return loadApcfgEntriesAt(bundle, names, std::move(lines), generationBase(generation) + suffix);
}

bool initCache(uint32_t generation, uint32_t fv1, uint32_t fv2) {
  BuilderHitCount hit("Scanner.InitCache");
  // Held to the end, so choosing the place, loading, publishing and settling can't interleave with
  // another build that takes this mutex.
  std::lock_guard<std::mutex> lock(GenerationPlaces::buildMutex());
  std::unique_ptr<SignatureDatabase> database;
  int32_t count = 0;
  const std::string base = placeOf(generation, fv1, fv2);
  // g lives only inside this block: after intoDatabase the database pointer alone carries the
  // result on. An exception and a refused load both end with that pointer null, so the single test
  // below covers them.
  try {
    GenerationObjects g;
    g.construct(true, true);
    g.setPaths(base);
    readSideFiles(base, g);
    if (loadGeneration(g, base, generation, fv1, fv2, count)) database = g.intoDatabase(generation);
  } catch (...) {
    debugTrace("Loading the stored signatures failed: %s\n", currentExceptionText().c_str());
  }
  if (!database) return false;

  // Ownership passes to publishDatabase here. Settling comes last and only on success, so a
  // refused load returns without touching the places.
  publishDatabase(database.release());
  finalSignatureCount = count;
  debugTrace("Final signature count %d\n", count);
  debugTrace("Scanner ready !\n");
  GenerationPlaces::settle(generation, base);
  return true;
}

}  // namespace Scanner
