/*
 * Builds a signature generation without a bundle: initNoSig makes an empty one, initCustom fills
 * one from a text file of rules. Both hold the build mutex, take the clock as generation number,
 * prepare a place, create empty objects, save them and write the closing files. Only then does
 * publish swap in the new database and settle the places. If anything throws before that, the
 * objects are dropped, the place is discarded and the active database stays as it was.
 */
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>

#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "scanner/core/Scanner.h"
#include "scanner/files/WidePathFiles.h"
#include "generation/EntryReaders.h"
#include "generation/GenerationBuild.h"
#include "generation/GenerationObjects.h"

namespace {

// unique_ptr doesn't call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Whole seconds, so two builds within the same second get the same number.
uint32_t clockGeneration() { return static_cast<uint32_t>(std::time(nullptr)); }

// Constructs, names and starts empty every object of an empty or custom generation; the
// custom one has no registry unit. Neither has the script-heuristics unit.
void startEmpty(GenerationObjects& g, const std::string& base, bool withRegistry) {
  g.construct(withRegistry, false);
  g.setPaths(base);
  g.createAll();
}

// The bundle-derived values that an empty or custom generation doesn't carry.
void forgetBundleLists() {
  Scanner::remoteNativeRule.clear();
  Scanner::acwlList.clear();
  Scanner::cpwlList.clear();
  Scanner::alwlList.clear();
}

// Keeps the bytes 0x21..0x7F of a line.
std::string printableOnly(const char* line) {
  std::string kept;
  for (const char* p = line; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Blanks, tabs and line ends fall out along with control and non-ASCII bytes, so "sig : a b"
    // becomes "sig:ab" and no field can contain a space.
    if (c >= 0x21 && c <= 0x7F) kept += static_cast<char>(c);
  }
  return kept;
}

// The byte matcher and hash set a custom line's tag selects.
struct CustomTarget {
  BinarySignatureMatcher* matcher;
  HashSignatureDatabase* hashSet;
};

CustomTarget targetOf(GenerationObjects& g, const std::string& tag) {
  if (tag == "pe") return {g.pe->matcher.get(), g.pe->hashSet.get()};
  if (tag == "js" || tag == "vbs") return {g.script->matcher.get(), g.script->hashSet.get()};
  if (tag == "rtf") return {g.rtf->matcher.get(), g.rtf->hashSet.get()};
  if (tag == "pdf") return {g.pdf->matcher.get(), g.pdf->hashSet.get()};
  if (tag == "cfb") return {g.office->matcher.get(), g.office->hashSet.get()};
  if (tag == "any") return {g.anyContent->matcher.get(), g.anyContent->hashSet.get()};
  // Tags are compared exactly, so an unlisted one, "PE" in capitals included, lands in the
  // unknown-content unit instead of being refused.
  return {g.unknownContent->matcher.get(), g.unknownContent->hashSet.get()};
}

// One line of a custom signature file.
void customLine(GenerationObjects& g, const char* raw) {
  const std::string line = printableOnly(raw);
  if (line.empty()) return;
  const std::vector<std::string> fields = splitString(line, ':');
  if (fields.size() < 3) return;
  std::string rest = fields[2];
  // Puts back the colons that the split took out of the value: "type:x:a:b" gives the rule text
  // "a:b".
  for (size_t i = 3; i < fields.size(); ++i) rest += ":" + fields[i];

  if (fields[0] == "type") {
    g.fileTypeRules->addRule(fields[1], rest);
    return;
  }
  if (fields[0] == "sig") {
    // Only the third field is split at commas, so commas after a later colon stay in the pattern.
    // "sig:N:pe,10,20,AB:CD" gives tag "pe", location "10,20" and pattern "AB:CD"; with three
    // parts, "pe,0,AB", the location is just "0".
    const std::vector<std::string> parts = splitString(fields[2], ',');
    if (parts.size() != 3 && parts.size() != 4) return;
    std::string location = parts[1];
    if (parts.size() == 4) location += "," + parts[2];
    std::string pattern = parts.back();
    for (size_t i = 3; i < fields.size(); ++i) pattern += ":" + fields[i];
    std::string name = fields[1];
    // The signature refers to its name by this id, so the name has to be added first.
    const uint32_t id = g.names->addName(name, "");
    BinarySignatureMatcher* matcher = targetOf(g, parts[0]).matcher;
    if (matcher && matcher->addSignature(static_cast<int32_t>(id), location, pattern, false) != 0) {
      ++Scanner::loadedSignatureCount;
    }
    return;
  }
  if (fields[0] == "md5") {
    const std::vector<std::string> parts = splitString(fields[2], ',');
    // Exactly five parts are required, though only the tag and the next two are used.
    if (parts.size() != 5) return;
    std::string name = fields[1];
    const uint32_t id = g.names->addName(name, "");
    HashSignatureDatabase* hashSet = targetOf(g, parts[0]).hashSet;
    if (hashSet && hashSet->addHashText(static_cast<int32_t>(id), parts[1], parts[2])) {
      ++Scanner::loadedSignatureCount;
    }
  }
}

// Publishes what a builder made under base and cleans up around it.
void publish(GenerationObjects& g, uint32_t number, const std::string& base, int32_t count, bool ready) {
  // The database is built with 0, not the clock number, which serves only to settle the places.
  std::unique_ptr<SignatureDatabase> database = g.intoDatabase(0);
  // Only the custom build has signatures to match against.
  database->holdsSignatures = ready;
  Scanner::publishDatabase(database.release());
  Scanner::finalSignatureCount = count;
  debugTrace("Final signature count %d\n", count);
  if (ready) debugTrace("Scanner ready !\n");
  GenerationPlaces::settle(number, base);
  forgetBundleLists();
}

}  // namespace

namespace Scanner {

bool initNoSig() {
  BuilderHitCount hit("Scanner.InitNoSig");
  std::lock_guard<std::mutex> lock(GenerationPlaces::buildMutex());
  const uint32_t number = clockGeneration();
  const std::string base = GenerationPlaces::chooseBase(number);
  // Declared outside the try block so that the handler can empty it and publish can still use it.
  GenerationObjects g;
  try {
    GenerationPlaces::prepare(base);
    startEmpty(g, base, true);
    g.saveAll();
    writeGenerationEndFiles(base, number, 0, 0, *g.malwareFlags, *g.fileTypeRules, 0);
  } catch (...) {
    debugTrace("Empty signature build failed: %s\n", currentExceptionText().c_str());
    // The objects built under base are released before their place is discarded.
    g = GenerationObjects();
    GenerationPlaces::discard(base);
    return false;
  }
  publish(g, number, base, 0, false);
  return true;
}

bool initCustom(const std::wstring& path) {
  BuilderHitCount hit("Scanner.InitCustom");
  std::lock_guard<std::mutex> lock(GenerationPlaces::buildMutex());
  const uint32_t number = clockGeneration();
  const std::string base = GenerationPlaces::chooseBase(number);
  // customLine counts into the process-wide counter, so it starts from zero for this build and
  // gets its old value back if the build fails.
  const int32_t loadedBefore = loadedSignatureCount.load();
  GenerationObjects g;
  try {
    loadedSignatureCount = 0;
    GenerationPlaces::prepare(base);
    startEmpty(g, base, false);
    std::string narrow = narrowPath(path);
    if (narrow.size() > 32700) narrow.resize(32700);
    std::unique_ptr<FILE, FileClose> file(std::fopen(narrow.c_str(), "r"));
    // A file that can't be opened doesn't fail the build: it goes on without custom lines,
    // publishes a count of 0 and returns true.
    if (!file) {
      std::printf("Couldn't open custom signature file!\n");
      std::fflush(stdout);
    } else {
      // fgets takes at most 32767 characters at a time, so a longer line arrives in pieces, each
      // handled as a line of its own.
      std::vector<char> line(32768);
      while (std::fgets(line.data(), static_cast<int>(line.size()), file.get())) customLine(g, line.data());
    }
    g.saveAll();
    writeGenerationEndFiles(base, number, 0, 0, *g.malwareFlags, *g.fileTypeRules, loadedSignatureCount.load());
  } catch (...) {
    debugTrace("Custom signature build failed: %s\n", currentExceptionText().c_str());
    g = GenerationObjects();
    loadedSignatureCount = loadedBefore;
    GenerationPlaces::discard(base);
    return false;
  }
  publish(g, number, base, loadedSignatureCount.load(), true);
  return true;
}

}  // namespace Scanner
