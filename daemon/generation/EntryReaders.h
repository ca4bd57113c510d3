#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class SignatureBundle;
struct BundleEntryStream;
class NameCache;
class MalwareFlagTable;
class RulePatternSet;
class Engine1Database;
class Engine2Database;
class Engine3Database;
class Engine5Database;
class Engine7Database;
class ScriptDatabase;
class RtfDatabase;
class FnsDatabase;
class RegistryPathDatabase;
class WmicPathDatabase;

// Readers of the line-oriented bundle entries. Each reads its open entry line by line to the
// end, adds what fits its grammar to the generation's objects, skips every other line without
// a message and returns nothing. Signature ids come from the name cache as each line is read,
// so the reading order fixes the ids. laterBundle is the bundle's pass position: non-zero for
// every bundle after the primary one, whose signature names are rewritten (see
// laterBundleName) so they can't collide with the primary bundle's.
namespace Scanner {

// Raised once for every signature a reader (or the hash-record merge) added; reset by each
// build.
extern std::atomic<int32_t> loadedSignatureCount;

// Every reader reads lines of at most this many bytes (the terminator included); a longer line
// comes back in pieces, each read as a line of its own.
constexpr int kLineCapacity = 32768;
// A signature holds at most this many category ids; a line with more is refused.
constexpr size_t kMaxCategoryIds = 1024;

// ".sig", ".mem_sig", ".mem_cmd", ".sig.wmic" and the primary bundle's staging and hidden
// lists: name ":" tag "," location ["," location] "," pattern [":" more pattern].
void loadTextSignatures(SignatureBundle& bundle, BundleEntryStream* stream, NameCache& nameCache,
                        Engine1Database& peUnit, Engine2Database& unkUnit, Engine2Database& anyUnit,
                        ScriptDatabase& scriptUnit, RtfDatabase& rtfUnit, Engine3Database& pdfUnit,
                        Engine7Database& oleUnit, Engine5Database& memoryUnit, WmicPathDatabase& wmiUnit,
                        MalwareFlagTable& flagTable, int32_t laterBundle);
// ".acc_sig": name "," ids "," location ["," location] "," pattern [":" more pattern], the
// category ids separated by '|'.
void loadApplicationControlSignatures(SignatureBundle& bundle, BundleEntryStream* stream, NameCache& nameCache,
                                      Engine1Database& peUnit);
// ".fns2_sig", ".acc_fns", ".sig_hdnfns": whole UTF-8 lines for the path-name unit.
void loadPathSignatures(SignatureBundle& bundle, BundleEntryStream* stream, NameCache& nameCache, FnsDatabase& fnsUnit);
// ".sig.Registry": name ":" unused "," pattern.
void loadRegistrySignatures(SignatureBundle& bundle, BundleEntryStream* stream, NameCache& nameCache,
                            RegistryPathDatabase& registryUnit, MalwareFlagTable& flagTable, int32_t laterBundle);
// ".type": name ":" rule text (which may hold ':').
void loadFileTypeRules(SignatureBundle& bundle, BundleEntryStream* stream, RulePatternSet& rulePatterns);
// ".mitre": name ":" up to 128 items "a,b[,c]" separated by '|'.
void loadMitreLists(SignatureBundle& bundle, BundleEntryStream* stream, MalwareFlagTable& flagTable);
// ".bflg": name ":" flag; flags given twice for one name are combined.
void loadMalwareFlags(SignatureBundle& bundle, BundleEntryStream* stream, MalwareFlagTable& flagTable,
                      int32_t laterBundle);

// A later bundle's signature name: the name, '.', and the decimal value of the number after its
// last '.' (the leading digits there; 0 when there are none or the name has no '.') with bit 60
// set.
std::string laterBundleName(const std::string& name);

}  // namespace Scanner
