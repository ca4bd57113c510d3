/*
 * Turns the lines of bundle entries into signatures, rules and flags held by the scanner's
 * databases. The readers share one line loop: a line is cut in place, split on its separators and
 * checked for its field count, and a pattern that itself held ':' is joined up again. Byte
 * signatures then take a common path, where the name goes to the name cache first and the matcher
 * is given the pattern under the id that comes back. Additions that succeed raise one shared
 * atomic count, which the generation build resets before its first pass and reads after its last.
 */
#include "generation/EntryReaders.h"

#include <memory>
#include <vector>

#include "units/Engine1Database.h"
#include "units/Engine2Database.h"
#include "units/Engine3Database.h"
#include "units/Engine5Database.h"
#include "units/Engine7Database.h"
#include "units/FnsDatabase.h"
#include "units/RegistryPathDatabase.h"
#include "units/RtfDatabase.h"
#include "units/ScriptDatabase.h"
#include "units/WmicPathDatabase.h"
#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "scanner/rules/RulePatternSet.h"
#include "scanner/core/Scanner.h"
#include "scanner/rules/TechniqueTriple.h"
#include "scanner/files/TextHelpers.h"
#include "signatures/BundleOptions.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureBundle.h"

namespace Scanner {

std::atomic<int32_t> loadedSignatureCount{0};

}  // namespace Scanner

namespace {

// These limits size the pointer arrays on the stack and are also passed to splitInPlace as its
// maximum, so an array and its limit must change together.
constexpr int kMaxColonFields = 100;
constexpr int kMaxCommaFields = 10;
constexpr int kMaxListFields = 10;
constexpr int kMaxMitreItems = 128;
constexpr int kMaxMitreFields = 3;

// Calls each(line) for every line of the entry, the line's bytes still in the reader's buffer.
template <typename Each>
void forEachLine(SignatureBundle& bundle, BundleEntryStream* stream, Each each) {
  // A null stream counts as an entry without lines.
  if (!stream) return;
  // One buffer serves every line of the entry. Fields split from a line point into it, so a
  // callback has to copy what it keeps before it returns.
  std::unique_ptr<char[]> buffer(new char[Scanner::kLineCapacity]);
  while (bundle.readLine(buffer.get(), Scanner::kLineCapacity, stream)) each(buffer.get());
}

// Cuts the line at its first byte outside 0x21..0x7F; false when nothing is left.
bool cutToken(char* line) {
  // The line ending goes the same way as any other low byte: "a:b c" followed by a newline becomes
  // "a:b".
  char* p = line;
  while (*p > 0x20) ++p;  // signed: bytes of 0x80 and above are negative and end the token
  *p = '\0';
  // If p never moved, the first byte already ended the token, so blank lines and lines that begin
  // with a space are dropped.
  return p != line;
}

// Cuts the line at its first CR, LF or NUL; false when nothing is left.
bool cutPathLine(char* line) {
  // Spaces and bytes of 0x80 and above survive here, unlike in cutToken, because the path line is
  // decoded as UTF-8 afterwards.
  char* p = line;
  while (*p != '\0' && *p != '\r' && *p != '\n') ++p;
  *p = '\0';
  return p != line;
}

// Reads the leading digits only: "12x" gives 12, while "x12" and an empty text give 0. A number
// too large for 64 bits wraps around.
uint64_t digitValue(const char* text) {
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint64_t>(*text - '0');
  return value;
}

// Keeps the low 32 bits, so 4294967297 becomes 1.
uint32_t digitValue32(const char* text) { return static_cast<uint32_t>(digitValue(text)); }

std::string signatureName(const char* name, int32_t laterBundle) {
  return laterBundle ? Scanner::laterBundleName(name) : std::string(name);
}

// Relaxed order is enough for a bare tally, since no other data is published through it.
void countOne() { Scanner::loadedSignatureCount.fetch_add(1, std::memory_order_relaxed); }

// Adds one byte signature to a matcher with the id its name got just before.
void addToMatcher(BinarySignatureMatcher* matcher, NameCache& names, std::string name, const std::string& tag,
                  std::string location, std::string pattern, const std::vector<uint32_t>* ids = nullptr) {
  // The name is registered before the matcher is looked at, so a missing matcher doesn't change
  // which names enter the cache.
  const uint32_t id =
      ids ? names.addName(name, tag, static_cast<int>(ids->size()), ids->data()) : names.addName(name, tag, 0, nullptr);
  if (!matcher) return;
  // Only a signature the matcher accepted, shown by a non-zero result, is counted as loaded.
  if (matcher->addSignature(static_cast<int32_t>(id), location, pattern, true) != 0) countOne();
}

}  // namespace

namespace Scanner {

std::string laterBundleName(const std::string& name) {
  const size_t dot = name.rfind('.');
  // Without the npos test, the + 1 would wrap to the start of the name, and "7x" would give 7
  // instead of 0.
  const uint64_t number = dot == std::string::npos ? 0 : digitValue(name.c_str() + dot + 1);
  // The whole old name stays in front: "A.5" becomes "A.5.1152921504606846981", which is 2^60 with
  // 5 in its low bits.
  return name + "." + std::to_string(number | (uint64_t{1} << 60));
}

void loadTextSignatures(SignatureBundle& bundle, BundleEntryStream* stream, NameCache& nameCache,
                        Engine1Database& peUnit, Engine2Database& unkUnit, Engine2Database& anyUnit,
                        ScriptDatabase& scriptUnit, RtfDatabase& rtfUnit, Engine3Database& pdfUnit,
                        Engine7Database& oleUnit, Engine5Database& memoryUnit, WmicPathDatabase& wmiUnit,
                        MalwareFlagTable& /*flagTable*/, int32_t laterBundle) {
  forEachLine(bundle, stream, [&](char* line) {
    if (!cutToken(line)) return;
    char* fields[kMaxColonFields];
    // For "X:pe,*,41:42" the fields are "X", "pe,*,41" and "42". Only the second is split on ',',
    // so a comma after the pattern's first ':' does not disturb the part count.
    const int fieldCount = splitInPlace(line, ':', fields, kMaxColonFields);
    if (fieldCount < 2) return;
    std::string name = signatureName(fields[0], laterBundle);
    char* parts[kMaxCommaFields];
    const int partCount = splitInPlace(fields[1], ',', parts, kMaxCommaFields);
    std::string location, pattern;
    if (partCount == 3) {
      location = parts[1];
      pattern = parts[2];
    } else if (partCount == 4) {
      // Four parts mean that the location itself holds a comma: "pe,10,20,41" gives location
      // "10,20" and pattern "41".
      location = std::string(parts[1]) + "," + parts[2];
      pattern = parts[3];
    } else {
      return;
    }
    // Puts back each ':' the split took out, so "41" and "42" become "41:42" again.
    for (int i = 2; i < fieldCount; ++i) (pattern += ':') += fields[i];

    const std::string tag = parts[0];
    BinarySignatureMatcher* target = nullptr;
    std::string nameTag;
    if (tag == "pe") {
      target = peUnit.matcher.get();
    } else if (tag == "any") {
      target = anyUnit.matcher.get();
    } else if (tag == "js" || tag == "vbs") {
      target = scriptUnit.matcher.get();
    } else if (tag == "rtf") {
      target = rtfUnit.matcher.get();
    } else if (tag == "pdf") {
      target = pdfUnit.matcher.get();
    } else if (tag == "cfb") {
      target = oleUnit.matcher.get();
    } else if (tag == "memsig") {
      target = memoryUnit.matcher.get();
    } else if (tag == "memcmd") {
      target = memoryUnit.commandMatcher.get();
    } else if (tag == "wmic") {
      target = wmiUnit.matcher.get();
    } else {
      // The comparisons above are case-sensitive, so "PE" ends up here too. The tag is stored with
      // the name because this unit takes many tags; for a listed tag the chosen matcher already
      // tells it.
      target = unkUnit.matcher.get();
      nameTag = tag;
    }
    addToMatcher(target, nameCache, std::move(name), nameTag, std::move(location), std::move(pattern));
  });
}

void loadApplicationControlSignatures(SignatureBundle& bundle, BundleEntryStream* stream, NameCache& nameCache,
                                      Engine1Database& peUnit) {
  forEachLine(bundle, stream, [&](char* line) {
    if (!cutToken(line)) return;
    // No ':' follows the name in this grammar, so the first colon field holds everything up to the
    // first ':' of the pattern. "N,3|7,*,41:42" gives name "N", ids 3 and 7, location "*" and
    // pattern "41:42".
    const std::vector<std::string> colonFields = splitString(line, ':');
    const std::vector<std::string> parts = splitString(colonFields[0], ',');
    if (parts.size() < 4) return;
    const std::string& name = parts[0];
    const std::vector<std::string> pieces = splitString(parts[1], '|');
    std::vector<uint32_t> ids;
    // Too many ids, or one that does not parse, refuses the whole line before its name reaches the
    // cache.
    bool bad = pieces.size() > kMaxCategoryIds;
    for (size_t i = 0; !bad && i < pieces.size(); ++i) {
      int32_t value = 0;
      bad = !BundleOptions::parseDecimal(pieces[i], value);
      ids.push_back(static_cast<uint32_t>(value));
    }
    if (bad) {
      debugTrace("bad cat id for signature %s\n", name.c_str());
      return;
    }
    std::string location = parts[2];
    std::string pattern = parts[3];
    // A fifth part means a location of two fields: "N,3,10,20,41" gives "10,20" and "41".
    if (parts.size() >= 5) {
      location += "," + parts[3];
      pattern = parts[4];
    }
    for (size_t i = 1; i < colonFields.size(); ++i) (pattern += ':') += colonFields[i];
    addToMatcher(peUnit.matcher.get(), nameCache, name, "", std::move(location), std::move(pattern), &ids);
  });
}

void loadPathSignatures(SignatureBundle& bundle, BundleEntryStream* stream, NameCache& nameCache,
                        FnsDatabase& fnsUnit) {
  // Fetched once, so all lines of the entry are expanded by the same hook.
  const auto expandPath = hooks().expandPath;
  forEachLine(bundle, stream, [&](char* line) {
    if (!cutPathLine(line)) return;
    if (fnsUnit.loadFromBundle(fromUtf8(line), nameCache, expandPath)) countOne();
  });
}

void loadRegistrySignatures(SignatureBundle& bundle, BundleEntryStream* stream, NameCache& nameCache,
                            RegistryPathDatabase& registryUnit, MalwareFlagTable& /*flagTable*/, int32_t laterBundle) {
  forEachLine(bundle, stream, [&](char* line) {
    if (!cutToken(line)) return;
    char* fields[kMaxColonFields];
    if (splitInPlace(line, ':', fields, kMaxColonFields) < 2) return;
    std::string name = signatureName(fields[0], laterBundle);
    char* parts[kMaxCommaFields];
    if (splitInPlace(fields[1], ',', parts, kMaxCommaFields) != 2) return;
    // This grammar carries no location, so the matcher is given a fixed "*".
    addToMatcher(registryUnit.matcher.get(), nameCache, std::move(name), "", "*", parts[1]);
  });
}

void loadFileTypeRules(SignatureBundle& bundle, BundleEntryStream* stream, RulePatternSet& rulePatterns) {
  forEachLine(bundle, stream, [&](char* line) {
    if (!cutToken(line)) return;
    char* fields[kMaxColonFields];
    const int fieldCount = splitInPlace(line, ':', fields, kMaxColonFields);
    if (fieldCount < 2) return;
    std::string rule = fields[1];
    for (int i = 2; i < fieldCount; ++i) (rule += ':') += fields[i];
    if (rulePatterns.addRule(fields[0], rule)) countOne();
  });
}

void loadMitreLists(SignatureBundle& bundle, BundleEntryStream* stream, MalwareFlagTable& flagTable) {
  forEachLine(bundle, stream, [&](char* line) {
    if (!cutToken(line)) return;
    char* fields[kMaxListFields];
    if (splitInPlace(line, ':', fields, kMaxListFields) != 2) return;
    char* items[kMaxMitreItems];
    const int itemCount = splitInPlace(fields[1], '|', items, kMaxMitreItems);
    std::vector<TechniqueTriple> triples;
    for (int i = 0; i < itemCount; ++i) {
      char* numbers[kMaxMitreFields];
      const int numberCount = splitInPlace(items[i], ',', numbers, kMaxMitreFields);
      // A malformed item is left out alone; the other items of the list still count.
      if (numberCount != 2 && numberCount != 3) continue;
      TechniqueTriple triple;
      triple.tactic = digitValue32(numbers[0]);
      triple.technique = digitValue32(numbers[1]);
      // A missing third number is stored as 0: "1,20,3|2,30" gives {1, 20, 3} and {2, 30, 0}.
      triple.subTechnique = numberCount == 3 ? digitValue32(numbers[2]) : 0;
      triples.push_back(triple);
    }
    flagTable.setList(&triples, fields[0]);
  });
}

void loadMalwareFlags(SignatureBundle& bundle, BundleEntryStream* stream, MalwareFlagTable& flagTable,
                      int32_t laterBundle) {
  forEachLine(bundle, stream, [&](char* line) {
    if (!cutToken(line)) return;
    char* fields[kMaxListFields];
    if (splitInPlace(line, ':', fields, kMaxListFields) != 2) return;
    // Rewritten just as loadTextSignatures does it, so a later bundle's flag carries the same name
    // as its signature.
    const std::string name = signatureName(fields[0], laterBundle);
    flagTable.setFlag(static_cast<int32_t>(digitValue32(fields[1])), name, true);
  });
}

}  // namespace Scanner
