/*
 * Writes whole signature bundles to disk, builds generations from them and checks that three
 * things agree: the database that scans use, the static side stores of Scanner and the numbered
 * files in the data folder. A test builds through the fixture or calls Scanner directly, then
 * looks inside through a DatabaseReference or runs a scan. This state is process-wide, so a build
 * starts from what the one before it left, and a failed build must leave it as it was. A held
 * reference keeps its database in use and makes the publishing of a new one wait, so references
 * live in small scopes.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "units/Engine1Database.h"
#include "units/Engine2Database.h"
#include "units/Engine4Database.h"
#include "foundation/TextEncoding.h"
#include "generation/support/GenerationTestSupport.h"
#include "scanner/core/FileScanRequest.h"
#include "signatures/GenerationFiles.h"
#include "signatures/NameCache.h"
#include "signatures/SideFileIo.h"
#include "signatures/SignatureBundle.h"
#include "signatures/SignatureConfig.h"
#include "signatures/TextFileIo.h"
#include "generation/EntryReaders.h"
#include "generation/GenerationBuild.h"
#include "units/EngineUnits.h"

namespace {

// File contents the test signatures are made for.
const std::string kAnyPatternFile = "head" + unhex("DEADBEEF01020304") + "tail";
const std::string kTaggedPatternFile = "<html>" + unhex("CAFEBABE0A0B0C0D") + "</html>";
// Holds none of the byte patterns used here, so a hit on it can come from its digest alone. The
// hash records are computed from this same constant, so text and record change together.
const std::string kHashedFile = "a file known by its digest only";
const std::string kPeHashedFile = "a pe file known by its digest";

// Filled by the hook during a build and kept afterwards, so a test has to clear it first or it may
// see the names of an earlier build.
std::set<std::string> capturedNames;
void rememberNames(const std::set<std::string>& names) { capturedNames = names; }

// Reads the last four bytes as a little-endian number, where the signature count is stored: D2 04
// 00 00 is 210 + 4 * 256 = 1234. Fewer than four bytes give -1, which no expected count equals.
// The top byte is made unsigned before the shift by 24, because a value of 0x80 or more would not
// fit a signed int.
int32_t lastSummaryWord(const std::string& path) {
  const std::vector<uint8_t> bytes = readAllBytes(path);
  if (bytes.size() < 4) return -1;
  const size_t at = bytes.size() - 4;
  return static_cast<int32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                              (static_cast<uint32_t>(bytes[at + 3]) << 24));
}

// The number is written in lower-case hex without leading zeros, so 0x65000001 gives
// "vexo_004_65000001". Eight digits and the end mark fit the buffer with room to spare.
std::string hexName(uint32_t generation) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", generation);
  return std::string("vexo_004_") + text;
}

class GenerationBuildTest : public GenerationFixture {
 protected:
  // A bundle with one entry of nearly every kind the build reads.
  BundleMembers fullBundle() const {
    // Many entries carry a trap next to their good lines: a setting repeated in another case, a
    // key with a space before '=', an indented signature, one with too few fields, a blank line, a
    // byte above 0x7F and a zero byte. The zero is added as a single character, because a text
    // literal holding it would be cut there when turned into a string.
    return {
        {"sig.config", "HeurVersion=7\nEmulatorMaxAllocs=33\nheurversion=9\nEmulatorMaxInsCount =5\n"},
        {"main.sig",
         "Any.Pattern.1:any,*,DEADBEEF01020304\n"
         "Tagged.Pattern.2:html,*,CAFEBABE0A0B0C0D\n"
         "Pe.Pattern.3:pe,*,4D5A900003000000\n"
         "  indented.line:any,*,DEADBEEF\n"
         "Bad.Fields.4:any,*\n"},
        {"a.type", "htmlrule:ext,html\n"},
        {"a.mitre", "Any.Pattern.1:1,2,3|4,5\n"},
        {"a.bflg", "Any.Pattern.1:16\nAny.Pattern.1:1\n"},
        {"a.bmd5_v2", hashRecordV2("Hashed.Any.5", "any", kHashedFile)},
        {"a.bmd5", hashRecordV1("Hashed.Pe.6", kPeHashedFile)},
        {"a.acwl", std::string("first\nsecond  \n   \nthird") + "\xC3\xA9" + "tail\n"},
        {"a.apcd", "apcd bytes\n"},
        {"a.rnrl", std::string("rule\r\nline") + '\0' + "hidden"},
        {"a.wfsi", "one|two||three more\nsecond line\n"},
        {"a.apcfg", "RunLua=1\nUnhook=2\n"},
        {"a.linit", "linit text\n"},
    };
  }
};

TEST_F(GenerationBuildTest, FullBundleBuildsAGenerationThatMatchesIt) {
  ScannerHooks hooks;
  hooks.nameSet = &rememberNames;
  Scanner::setHooks(hooks);
  capturedNames.clear();
  const uint32_t fts = 0x65000001;
  // The two words after the number go into the summary header; a later load from the cache has to
  // present the same pair.
  ASSERT_TRUE(buildFrom(fullBundle(), fts, 0x00010002, 0x00030004));

  // Counts: the readers' total, since the bundle has no "sig.count".
  EXPECT_GT(Scanner::loadedSignatureCount.load(), 0);
  EXPECT_EQ(Scanner::signatureCount(), Scanner::loadedSignatureCount.load());
  const std::string base = Scanner::generationBase(fts);
  EXPECT_TRUE(Scanner::summaryHeaderMatches(base + "_sc.dat", fts, 0x00010002, 0x00030004));
  EXPECT_EQ(lastSummaryWord(base + "_sc.dat"), Scanner::signatureCount());

  Scanner::DatabaseReference database;
  ASSERT_TRUE(database);
  EXPECT_EQ(database->generation, fts);
  ASSERT_TRUE(database->unit(UnitSlot::ScriptHeuristics) && database->unit(UnitSlot::RegistryPath));
  // Keys match in any case and the last line wins, so "heurversion=9" overrules "HeurVersion=7".
  EXPECT_EQ(configOf(*database)->heurVersion(), 9u);
  EXPECT_EQ(configOf(*database)->emulatorMaxAllocs(), 33u);
  EXPECT_NE(configOf(*database)->emulatorMaxInsCount(), 5u);  // its key ends in a space
  EXPECT_FALSE(database->fileTypeRules->rules().empty());
  int32_t flag = 0;
  std::vector<TechniqueTriple> triples;
  EXPECT_TRUE(database->malwareFlags->lookupByName("Any.Pattern.1", &flag, &triples));
  // The two flag lines for this name, 16 and 1, combine to 17 instead of the second replacing the
  // first.
  EXPECT_EQ(flag, 17);
  EXPECT_EQ(triples.size(), 2u);
  // This is the record from "a.bmd5". The one from "a.bmd5_v2" carries the tag any and so isn't
  // counted here.
  EXPECT_EQ(unitOf<UnitSlot::Pe>(*database)->hashSet->count(), 1);

  // Detections through the generic units.
  EXPECT_EQ(scanAny(kAnyPatternFile), std::vector<std::string>{"Any.Pattern.1"});
  EXPECT_EQ(scanAny(kHashedFile), std::vector<std::string>{"Hashed.Any.5"});
  EXPECT_TRUE(scanAny("nothing to see here at all").empty());
  EXPECT_EQ(scanUnknown(kTaggedPatternFile, {"html"}), std::vector<std::string>{"Tagged.Pattern.2"});
  // Same bytes as above, but the pattern was loaded under the tag html, so a file classed as pdf
  // doesn't report it.
  EXPECT_TRUE(scanUnknown(kTaggedPatternFile, {"pdf"}).empty());

  // Side stores and their files.
  const std::vector<std::wstring> acwl = {L"first", L"second", L"third"};
  // Trailing spaces are cut, the blank line is dropped, and the last line ends at its first byte
  // above 0x7F, which loses "tail".
  EXPECT_EQ(Scanner::acwlList, acwl);
  std::vector<std::wstring> stored;
  EXPECT_TRUE(SideFileIo::readLines(stored, base + "_acwl.dat"));
  EXPECT_EQ(stored, acwl);
  EXPECT_EQ(Scanner::apcdText, "apcd bytes\n");
  // Line ends are taken out and the text stops at the zero byte, so "rule", CR LF, "line", zero,
  // "hidden" becomes "ruleline".
  EXPECT_EQ(Scanner::remoteNativeRule, "ruleline");
  std::string rule;
  EXPECT_TRUE(TextFileIo::readAll(rule, base + "_rnl.dat"));
  EXPECT_EQ(rule, "ruleline");
  // The names come from the first line up to its first space, "one|two||three". Two bars in a row
  // give the empty name; the second line adds nothing.
  EXPECT_EQ(capturedNames, (std::set<std::string>{"one", "two", "", "three"}));
  std::string token;
  EXPECT_TRUE(SideFileIo::readText(base + "_wfsi.dat", token));
  EXPECT_EQ(token, "one|two||three");
  EXPECT_EQ(Scanner::apcfgLines, (std::vector<std::wstring>{L"RunLua=1", L"Unhook=2"}));
  EXPECT_EQ(Scanner::runLuaOption, 1);
  EXPECT_EQ(Scanner::unhookOption, 2);
  EXPECT_EQ(Scanner::linitText, "linit text\n");
  std::string linit;
  EXPECT_TRUE(SideFileIo::readText(base + "_linit.dat", linit));
  EXPECT_EQ(linit, "linit text\n");

  // Only this generation's files are left, and every unit wrote its own.
  const std::set<std::string> files = generationFiles();
  // rfind from position 0 is a starts-with test. The underscore after the number keeps a longer
  // number with the same first digits from passing.
  for (const std::string& name : files) EXPECT_EQ(name.rfind(hexName(fts) + "_", 0), 0u) << name;
  for (const char* suffix : {"_sc.dat", "_mat.dat", "_nc_nc.dat", "_cfg_mc.dat", "_pe_pem_hc.dat", "_any_peb_vd.dat"}) {
    EXPECT_TRUE(files.count(hexName(fts) + suffix)) << suffix;
  }
}

// The edge cases of the build, each a bundle (or two) and what the generation must show.
struct EdgeCase {
  const char* label;
  BundleMembers primary;
  BundleMembers second;  // empty: one bundle only
  // The lambdas stand in a table and capture nothing, so the running test hands itself in and they
  // reach the scan helpers through it.
  std::function<void(GenerationFixture&)> check;
};

TEST_F(GenerationBuildTest, EdgeCases) {
  // The cases run in this order on one fixture, so a case starts from the database and side stores
  // of the one before. Rebuilding the live number also switches between the plain file names and
  // those with "_1". Checks that name a file of the plain place, such as the one for "_welm.dat",
  // therefore depend on how many builds came before them.
  const std::vector<EdgeCase> cases = {
      {"a count entry alone gives its number and empty units",
       {{"sig.count", "1234\n"}},
       {},
       [](GenerationFixture& f) {
         EXPECT_EQ(Scanner::signatureCount(), 1234);
         EXPECT_EQ(Scanner::loadedSignatureCount.load(), 0);
         const std::string base = Scanner::generationBase(0x65000001);
         EXPECT_EQ(lastSummaryWord(base + "_sc.dat"), 1234);
         EXPECT_TRUE(f.scanAny(kAnyPatternFile).empty());
       }},
      {"a zero count gives the readers' total",
       {{"sig.count", "0\n"}, {"x.sig", "Any.Pattern.1:any,*,DEADBEEF01020304\n"}},
       {},
       [](GenerationFixture&) {
         // A stored count of 0 is treated like no count at all, so the single signature read from
         // "x.sig" gives the total.
         EXPECT_EQ(Scanner::loadedSignatureCount.load(), 1);
         EXPECT_EQ(Scanner::signatureCount(), 1);
       }},
      {"suffixes match in any case, the count entry only exactly",
       {{"SIG.COUNT", "77\n"}, {"UPPER.SIG", "Any.Pattern.1:any,*,DEADBEEF01020304\n"}},
       {},
       [](GenerationFixture& f) {
         // The 77 is not taken, because "SIG.COUNT" isn't the exact name, while "UPPER.SIG" is
         // still read as a signature list.
         EXPECT_EQ(Scanner::signatureCount(), 1);
         EXPECT_EQ(f.scanAny(kAnyPatternFile), std::vector<std::string>{"Any.Pattern.1"});
       }},
      {"a later bundle adds signatures but no primary-only entries, and its missing count wins",
       {{"sig.count", "500\n"}, {"first.sig", "Any.Pattern.1:any,*,DEADBEEF01020304\n"}},
       {{"second.sig", "Tagged.Pattern.2:html,*,CAFEBABE0A0B0C0D\n"},
        {"second.sig_staging", "Staged.3:any,*,0102030405060708\n"},
        {"second.apcd", "ignored"},
        {"second.bmd5_v2", hashRecordV2("Hashed.Any.5", "any", kHashedFile)}},
       [](GenerationFixture& f) {
         // The first bundle says 500, but the second has no count entry, and that puts the
         // readers' own total in place.
         EXPECT_EQ(Scanner::signatureCount(), Scanner::loadedSignatureCount.load());
         EXPECT_EQ(f.scanAny(unhex("0102030405060708")), std::vector<std::string>{});
         EXPECT_EQ(f.scanAny(kHashedFile).size(), 1u);
         // The number of hits is checked and not the name, since a text signature from a later
         // bundle is stored under a rewritten one.
         EXPECT_EQ(f.scanUnknown(kTaggedPatternFile, {"html"}).size(), 1u);
         EXPECT_NE(Scanner::apcdText, "ignored");
       }},
      {"sorted hashes: the last setting counts",
       {{"sig.config", "HasSortedMD5=1\nHasSortedMD5=0\n"}, {"a.bmd5_v2", hashRecordV2("H.1", "any", kHashedFile)}},
       {},
       [](GenerationFixture& f) {
         Scanner::DatabaseReference database;
         EXPECT_FALSE(unitOf<UnitSlot::AnyContent>(*database)->hashSet->writeThrough());
         EXPECT_EQ(f.scanAny(kHashedFile), std::vector<std::string>{"H.1"});
       }},
      {"sorted hashes on: the records are written through and still found",
       {{"sig.config", "hassortedmd5=1\n"}, {"a.bmd5_v2", hashRecordV2("H.1", "any", kHashedFile)}},
       {},
       [](GenerationFixture& f) {
         Scanner::DatabaseReference database;
         EXPECT_TRUE(unitOf<UnitSlot::AnyContent>(*database)->hashSet->writeThrough());
         // The setting reaches the unit for any content but not this one, so write-through is a
         // matter of the single unit.
         EXPECT_FALSE(unitOf<UnitSlot::PeHeuristics>(*database)->hashSet->writeThrough());
         EXPECT_EQ(f.scanAny(kHashedFile), std::vector<std::string>{"H.1"});
       }},
      {"side texts: later ones of a kind append, the wevtl list joins its lines",
       {{"a.apcd", "one"}, {"b.apcd", "two"}, {"a.unhk", "u"}, {"a.wevtl", "e1\n\ne2\n"}, {"b.wevtl", "x\n"}},
       {},
       [](GenerationFixture& f) {
         EXPECT_EQ(Scanner::apcdText, "onetwo");
         EXPECT_EQ(Scanner::unhkText, "u");
         std::string events;
         EXPECT_TRUE(SideFileIo::readText(f.dataPath(hexName(0x65000001) + "_welm.dat"), events));
         // A bar follows every non-empty line, the last one too, and the empty line leaves no
         // trace. The "x" of the second list isn't in the file.
         EXPECT_EQ(events, "e1|e2|");
       }},
      {"two linit entries are joined byte for byte",
       {{"a.linit", "first\r\n"}, {"b.linit", std::string("sec\0nd", 6)}},
       {},
       [](GenerationFixture&) { EXPECT_EQ(Scanner::linitText, std::string("first\r\nsec\0nd", 13)); }},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.label);
    bool built = false;
    if (c.second.empty()) {
      built = buildFrom(c.primary);
    } else {
      SignatureBundle first, second;
      first.setSignatureRequired(false);
      second.setSignatureRequired(false);
      ASSERT_TRUE(first.open(fromUtf8(writeBundle("one.dat", 0x65000001, 1, 2, c.primary))));
      ASSERT_TRUE(second.open(fromUtf8(writeBundle("two.dat", 0x65000002, 1, 2, c.second))));
      // The list holds pointers, so both bundles must stay alive and open until the call returns.
      // The order counts: the first is the primary bundle, the one behind it is read as a later
      // bundle.
      built = Scanner::initBundle({&first, &second});
    }
    // Stops the whole test at a case that doesn't build, because its checks would otherwise read
    // the generation of the case before.
    ASSERT_TRUE(built);
    c.check(*this);
  }
}

TEST_F(GenerationBuildTest, MessagesForRepeatedAndDamagedEntries) {
  // Twelve bytes are a size the reader refuses for this kind of entry. The 16 zero bytes of
  // "m.ai_d_vc" are taken, which is what makes "n.ai_d_vc" the surplus one.
  const std::string twelve(12, '\x01');
  const BundleMembers members = {
      {"a.yar", "rule a {}"},    {"b.yar", "rule b {}"},      {"a.rnrl", "r1"},
      {"b.rnrl", "r2"},          {"m.ai_p_v4_t1", twelve},    {"m.ai_d_vc", std::string(16, '\0')},
      {"n.ai_d_vc", "12345678"}, {"a.wfsi", "first|names\n"}, {"b.wfsi", "second\n"},
  };
  startTrace();
  const bool built = buildFrom(members);
  // The trace ends before the first ASSERT, which would leave it running if the build had failed.
  const std::string trace = stopTrace();
  ASSERT_TRUE(built);
  // The texts are compared letter for letter, so a change of wording in the build must be repeated
  // here. The final count of 0 shows that entries of these kinds don't count as signatures.
  for (const char* expected : {"More that one yara rule in bundle. Ignoring b.yar",
                               "More that one remote native rule in bundle. Ignoring b.rnrl",
                               "[HEUR] [WARN] ai_t1 PE file size invalid (12). Ignoring m.ai_p_v4_t1",
                               "[HEUR] [WARN] More that one ai_c DOC in bundle. Ignoring n.ai_d_vc",
                               "Final signature count 0", "Scanner ready !"}) {
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
  }
  // A second name set gets no message, unlike the second yara rule and the second native rule.
  EXPECT_EQ(trace.find("b.wfsi"), std::string::npos);
  EXPECT_EQ(Scanner::remoteNativeRule, "r1");
}

TEST_F(GenerationBuildTest, EmptyListOrClosedBundleChangesNothing) {
  ASSERT_TRUE(buildFrom({{"x.sig", "Any.Pattern.1:any,*,DEADBEEF01020304\n"}}));
  const std::set<std::string> before = generationFiles();
  // The temporary reference ends with this statement, so the pointer keeps nothing alive. It
  // serves for comparison and must not be followed.
  const SignatureDatabase* liveDatabase = Scanner::DatabaseReference().get();
  SignatureBundle closed;
  EXPECT_FALSE(Scanner::initBundle({}));
  EXPECT_FALSE(Scanner::initBundle({&closed}));
  Scanner::DatabaseReference after;
  EXPECT_EQ(after.get(), liveDatabase);
  EXPECT_EQ(generationFiles(), before);
  EXPECT_EQ(scanAny(kAnyPatternFile), std::vector<std::string>{"Any.Pattern.1"});
}

// The build calls this hook with the names of a name set, so the "a.wfsi" entry in the bundle
// below is what makes the build throw.
void throwingNameSet(const std::set<std::string>&) { throw std::runtime_error("hook failed"); }

TEST_F(GenerationBuildTest, AStepThatThrowsLeavesThePreviousGenerationInService) {
  ASSERT_TRUE(buildFrom({{"x.sig", "Any.Pattern.1:any,*,DEADBEEF01020304\n"}, {"a.acwl", "kept\n"}}, 0x65000001));
  const std::set<std::string> before = generationFiles();
  const int32_t count = Scanner::signatureCount();
  ScannerHooks hooks;
  hooks.nameSet = &throwingNameSet;
  Scanner::setHooks(hooks);

  // Same number and another number: neither may leave files or half a database behind.
  for (uint32_t fts : {0x65000001u, 0x65000002u}) {
    startTrace();
    // The bundle would change the signatures, the side list and the count together, so a part put
    // in service before the failing step shows in one of the checks below.
    const bool built = buildFrom({{"y.sig", "Other.1:any,*,0102030405060708\n"},
                                  {"a.acwl", "changed\n"},
                                  {"a.wfsi", "a|b\n"},
                                  {"sig.count", "999\n"}},
                                 fts);
    const std::string trace = stopTrace();
    EXPECT_FALSE(built);
    EXPECT_NE(trace.find("hook failed"), std::string::npos) << trace;
    EXPECT_EQ(generationFiles(), before);
    EXPECT_EQ(Scanner::signatureCount(), count);
    // The side stores are static and not part of the database, so keeping the old database alone
    // would not be enough to pass this.
    EXPECT_EQ(Scanner::acwlList, std::vector<std::wstring>{L"kept"});
    EXPECT_EQ(scanAny(kAnyPatternFile), std::vector<std::string>{"Any.Pattern.1"});
    EXPECT_TRUE(scanAny(unhex("0102030405060708")).empty());
  }
}

// Writes cut short, as on a full disk (here: a file size limit, so every write past it fails):
// the new generation is never used, its files and its work folder are gone, the one in service
// stays and says why the build failed; with room again the same bundle builds.
TEST_F(GenerationBuildTest, WritesCutShortLeaveThePreviousGenerationInService) {
  ASSERT_TRUE(buildFrom({{"x.sig", "Any.Pattern.1:any,*,DEADBEEF01020304\n"}}, 0x65000001));
  const std::set<std::string> before = generationFiles();
  // Written before the limit is set, since the limit holds for the whole process, the test's own
  // files included.
  const std::string next = writeBundle("next.dat", 0x65000002, 0x00010002, 0x00030004, fullBundle());
  struct sigaction ignore {
  }, saved{};
  // By default this signal ends the process. When it is ignored, a write past the limit fails with
  // an error that the build can notice.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  // With 0 not even the first byte can be written; with 16 and 300 a file can begin well and break
  // off partway, so the build is stopped at different depths.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{16}, rlim_t{300}}) {
    SCOPED_TRACE(limit);
    SignatureBundle bundle;
    bundle.setSignatureRequired(false);
    ASSERT_TRUE(bundle.open(fromUtf8(next)));
    // Lowers the soft limit and leaves the hard one, because a process without privileges can
    // raise the soft limit again but not the hard one.
    rlimit tight = original;
    tight.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool built = Scanner::initBundle({&bundle});
    // The old limit returns before the checks, so that only the build runs under the tight one and
    // the sample files of the scans can be written.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
    EXPECT_FALSE(built);
    EXPECT_FALSE(Scanner::lastBuildFailure().empty());
    EXPECT_EQ(generationFiles(), before);
    EXPECT_FALSE(std::filesystem::exists(dataPath("vexo_004.work")));
    EXPECT_EQ(scanAny(kAnyPatternFile), std::vector<std::string>{"Any.Pattern.1"});
    EXPECT_TRUE(scanAny(kTaggedPatternFile).empty());
  }
  sigaction(SIGXFSZ, &saved, nullptr);
  // The same file is opened anew and built with no cleaning up in between, so success shows that
  // the three failures left nothing in the way.
  SignatureBundle bundle;
  bundle.setSignatureRequired(false);
  ASSERT_TRUE(bundle.open(fromUtf8(next)));
  ASSERT_TRUE(Scanner::initBundle({&bundle}));
  Scanner::DatabaseReference database;
  ASSERT_TRUE(database);
  EXPECT_EQ(database->generation, 0x65000002u);
}

TEST_F(GenerationBuildTest, EmptyGenerationReplacesEverything) {
  ASSERT_TRUE(buildFrom({{"x.sig", "Any.Pattern.1:any,*,DEADBEEF01020304\n"},
                         {"a.acwl", "gone\n"},
                         {"a.apcd", "kept"},
                         {"a.rnrl", "gone"}}));
  ASSERT_GT(Scanner::signatureCount(), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // twice, most likely within one second: the same number
    ASSERT_TRUE(Scanner::initNoSig());
    EXPECT_EQ(Scanner::signatureCount(), 0);
    // Declared inside the loop so that it ends with the round; held any longer, it would make the
    // next publish wait for its own thread.
    Scanner::DatabaseReference database;
    ASSERT_TRUE(database);
    EXPECT_EQ(database->generation, 0u);
    // An empty generation does without the script heuristics but still gets the registry path
    // unit. Code that uses a slot has to test it first.
    EXPECT_FALSE(database->unit(UnitSlot::ScriptHeuristics));
    EXPECT_TRUE(database->unit(UnitSlot::RegistryPath));
    EXPECT_TRUE(scanAny(kAnyPatternFile).empty());
    EXPECT_TRUE(Scanner::acwlList.empty());
    EXPECT_TRUE(Scanner::remoteNativeRule.empty());
    // The list and the rule are emptied, while this text survives from the build before.
    EXPECT_EQ(Scanner::apcdText, "kept");

    // One generation's files only, each of one place, with a summary ending in 0.
    std::set<std::string> summaries;
    for (const std::string& name : generationFiles()) {
      // "_sc.dat" has seven characters. The length test must come first, because for a shorter
      // name size() - 7 would wrap around to a huge position and compare would throw.
      if (name.size() > 7 && name.compare(name.size() - 7, 7, "_sc.dat") == 0) summaries.insert(name);
    }
    ASSERT_EQ(summaries.size(), 1u);
    const std::string summary = *summaries.begin();
    // The database reports 0 as its number, so the name its files share is taken from the summary
    // file and not worked out.
    const std::string stem = summary.substr(0, summary.size() - 7);
    for (const std::string& name : generationFiles()) EXPECT_EQ(name.rfind(stem + "_", 0), 0u) << name;
    EXPECT_EQ(lastSummaryWord(dataPath(summary)), 0);
  }
}

// Rebuilding the number the live database uses must leave the live files alone until the last
// scan of the live database is done, and then leave only the new files.
TEST_F(GenerationBuildTest, RebuildOfTheLiveNumberKeepsTheLiveFiles) {
  // With sorted digests the records are written through to files, so the old database can depend
  // on its files while it answers. That makes it the case in which overwriting them would do harm.
  const BundleMembers first = {{"sig.config", "HasSortedMD5=1\n"},
                               {"a.bmd5_v2", hashRecordV2("Old.Hash", "any", kHashedFile)}};
  const BundleMembers second = {{"sig.config", "HasSortedMD5=1\n"},
                                {"a.bmd5_v2", hashRecordV2("New.Hash", "any", kHashedFile)}};
  ASSERT_TRUE(buildFrom(first, 0x65000001));
  std::map<std::string, std::vector<uint8_t>> liveFiles;
  // A byte copy of the live files, taken before the rebuild, to compare with while both
  // generations exist.
  for (const std::string& name : generationFiles()) liveFiles[name] = readAllBytes(dataPath(name));

  std::atomic<bool> holding{false}, release{false};
  std::thread scan([&] {
    Scanner::DatabaseReference old;
    holding = true;
    while (!release) std::this_thread::yield();
    // The old generation still answers from its own records.
    FileScanRequest request;
    request.flags = kScanVirus;
    request.options = kOptionBytePatterns;
    const std::string path = work.file("held.bin");
    // The unnamed stream closes at the end of this statement, so the whole text is in the file
    // before the scan opens it.
    std::ofstream(path, std::ios::binary) << kHashedFile;
    request.path = fromUtf8(path);
    int32_t settled = 0;
    // The scan goes to the unit of the held database directly, because the fixture's helper would
    // take whichever database is live at that moment.
    const DetectionList found =
        unitOf<UnitSlot::AnyContent>(*old)->scan(-1, *namesOf(*old), request, &settled, nullptr, {});
    // A failed ASSERT here leaves the thread's function, not the test. It keeps found[0] from
    // being read when the list is empty.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(toUtf8(found[0].name), "Old.Hash");
  });
  while (!holding) std::this_thread::yield();

  std::atomic<bool> done{false};
  // The build needs a thread of its own, since it can't return before the reference is dropped,
  // and the main thread is the one that orders the drop. It starts once the old reference is held.
  std::thread reload([&] {
    EXPECT_TRUE(buildFrom(second, 0x65000001));
    done = true;
  });
  // The new generation is complete on disk once its summary exists; the publish then waits
  // for the held reference.
  const std::string newSummary = dataPath(hexName(0x65000001) + "_1_sc.dat");
  struct stat facts {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Without the deadline a build that fails early would never write the summary and the test would
  // hang.
  while (stat(newSummary.c_str(), &facts) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The summary is there but the build has not returned, because the old database is still held.
  EXPECT_FALSE(done);
  for (const auto& [name, bytes] : liveFiles) EXPECT_EQ(readAllBytes(dataPath(name)), bytes) << name;
  // Must come before both joins: the scan thread waits for this flag, and the build waits for the
  // scan thread's reference.
  release = true;
  scan.join();
  reload.join();

  EXPECT_EQ(scanAny(kHashedFile), std::vector<std::string>{"New.Hash"});
  for (const std::string& name : generationFiles()) {
    // The old files are gone now. What remains carries "_1_" after the number, the mark of the
    // second place.
    EXPECT_EQ(name.rfind(hexName(0x65000001) + "_1_", 0), 0u) << name;
  }
  // And back to the plain place on the next rebuild of the same number.
  ASSERT_TRUE(buildFrom(first, 0x65000001));
  EXPECT_EQ(scanAny(kHashedFile), std::vector<std::string>{"Old.Hash"});
  for (const std::string& name : generationFiles()) {
    EXPECT_EQ(name.rfind(hexName(0x65000001) + "_1_", 0), std::string::npos) << name;
  }
}

TEST_F(GenerationBuildTest, ReloadsWhileEightThreadsScan) {
  // Both patterns are in the file; each generation knows one of them, so a scan sees exactly
  // one name whichever generation it holds.
  const std::string sample = work.file("both.bin");
  // "Generation.A" matches the bytes from DEADBEEF and "Generation.B" the ones appended here, so
  // two names would mean that two generations were mixed, and none that a scan met a half-loaded
  // one.
  std::ofstream(sample, std::ios::binary) << kAnyPatternFile + unhex("0102030405060708");
  const BundleMembers a = {{"x.sig", "Generation.A:any,*,DEADBEEF01020304\n"}};
  const BundleMembers b = {{"x.sig", "Generation.B:any,*,0102030405060708\n"}};
  ASSERT_TRUE(buildFrom(a, 0x65000001));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> scans{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      FileScanRequest request;
      request.flags = kScanVirus;
      request.options = kOptionBytePatterns;
      request.path = fromUtf8(sample);
      while (!stop) {
        // A new reference for every scan, dropped at the end of the pass. A thread that kept one
        // would hold up the publishing for good.
        Scanner::DatabaseReference database;
        if (!database) {
          // Once the first build is done there must be a live database at every moment, so an
          // empty reference counts as a failure.
          bad.fetch_add(1);
          continue;
        }
        int32_t settled = 0;
        const DetectionList found =
            unitOf<UnitSlot::AnyContent>(*database)->scan(-1, *namesOf(*database), request, &settled, nullptr, {});
        const bool one =
            found.size() == 1 && (toUtf8(found[0].name) == "Generation.A" || toUtf8(found[0].name) == "Generation.B");
        if (!one) bad.fetch_add(1);
        scans.fetch_add(1);
      }
    });
  }
  // The live number again (the other place), a new number, and that number again.
  for (int round = 0; round < 3; ++round) {
    // The comparison adds 0 in the first round and 1 afterwards, so the numbers are 0x65000001,
    // 0x65000002 and 0x65000002.
    const uint32_t fts = 0x65000001u + static_cast<uint32_t>(round > 0);
    // The builds take b, a and b in turn. As the test began with a, every reload really changes
    // the content.
    EXPECT_TRUE(buildFrom(round % 2 ? a : b, fts));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  // Without this the test would also pass if the threads had never completed a scan.
  EXPECT_GT(scans.load(), 0);
}

TEST_F(GenerationBuildTest, SideFileLoadersRewriteTheirFileAfterEveryName) {
  SignatureBundle bundle;
  bundle.setSignatureRequired(false);
  ASSERT_TRUE(bundle.open(fromUtf8(writeBundle(
      "side.dat", 1, 2, 3,
      {{"a.linit", "one\n"}, {"b.linit", std::string("t\xFFo", 3)}, {"a.apcfg", "RunLua=1   \n\nbad\x01tail\n"}}))));
  // The number serves to name the files; no generation with it is built.
  const uint32_t generation = 0xAB;
  const std::string base = Scanner::generationBase(generation);
  EXPECT_EQ(Scanner::loadLinitEntries(bundle, {"a.linit", "missing.linit", "b.linit"}, "", "_linit.dat", generation),
            std::string("one\nt\xFFo", 7));
  std::string stored;
  EXPECT_TRUE(SideFileIo::readText(base + "_linit.dat", stored));
  // The four bytes of the first entry and the three of the second follow each other directly. The
  // missing entry adds nothing, and the byte FF is stored as it is.
  EXPECT_EQ(stored, std::string("one\nt\xFFo", 7));

  // A missing entry still leaves the file, holding what was collected so far.
  const std::vector<std::wstring> none =
      Scanner::loadApcfgEntries(bundle, {"missing.apcfg"}, {}, "_apcfg.dat", generation);
  EXPECT_TRUE(none.empty());
  // The file is written even though there was nothing to put in it.
  EXPECT_TRUE(SideFileIo::exists(base + "_apcfg.dat"));
  const std::vector<std::wstring> lines =
      Scanner::loadApcfgEntries(bundle, {"a.apcfg"}, {L"kept"}, "_apcfg.dat", generation);
  // Lines handed in come first. Trailing spaces are cut, the empty line is dropped, and the last
  // line ends at its control character, so "bad" is left.
  EXPECT_EQ(lines, (std::vector<std::wstring>{L"kept", L"RunLua=1", L"bad"}));
  std::vector<std::wstring> read;
  EXPECT_TRUE(SideFileIo::readLines(read, base + "_apcfg.dat"));
  EXPECT_EQ(read, lines);
}

TEST_F(GenerationBuildTest, CachedLoadReadsWhatTheBuildWrote) {
  const BundleMembers members = {{"x.sig", "Any.Pattern.1:any,*,DEADBEEF01020304\n"},
                                 {"a.acwl", "white\n"},
                                 {"a.apcd", "apcd"},
                                 {"a.rnrl", "rule"},
                                 {"a.linit", "linit"}};
  // Twice with one number: the second build lies in the alternate place.
  ASSERT_TRUE(buildFrom(members, 0x65000001));
  // The number is live already, so these files get the "_1" names. The cached load then has to
  // find that place by itself.
  ASSERT_TRUE(buildFrom(members, 0x65000001));
  const SignatureDatabase* liveDatabase = Scanner::DatabaseReference().get();

  // The stores are emptied so that the values checked below can come from the files alone and not
  // from the build.
  Scanner::acwlList.clear();
  Scanner::apcdText.clear();
  Scanner::remoteNativeRule.clear();
  Scanner::linitText.clear();
  // Other header words: refused as a whole.
  EXPECT_FALSE(Scanner::initCache(0x65000001, 0x00010003, 0x00030004));
  // The result is kept and not asserted, because the side stores checked next are filled from the
  // files whether or not the load as a whole succeeds.
  const bool loaded = Scanner::initCache(0x65000001, 0x00010002, 0x00030004);
  EXPECT_EQ(Scanner::acwlList, std::vector<std::wstring>{L"white"});
  EXPECT_EQ(Scanner::apcdText, "apcd");
  EXPECT_EQ(Scanner::remoteNativeRule, "rule");
  EXPECT_EQ(Scanner::linitText, "linit");
  if (!loaded) {
    // The PE unit's byte-net model never reports stored files, so no stored generation is
    // taken back while that model holds nothing: the live database stays.
    Scanner::DatabaseReference after;
    EXPECT_EQ(after.get(), liveDatabase);
  }
  EXPECT_EQ(scanAny(kAnyPatternFile), std::vector<std::string>{"Any.Pattern.1"});
}

TEST_F(GenerationBuildTest, CustomSignatureFile) {
  std::string digest;
  // The characters are taken as unsigned, so a byte above 0x7F prints as two digits and not as a
  // sign-extended number. A small byte keeps its leading zero, which gives 32 digits in all.
  for (unsigned char c : md5Of(kHashedFile)) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    digest += two;
  }
  // The first line has spaces around its separators and must still load. The digest line gives the
  // size of the text after the digest, and the one named "Four.Fields" has a field less than the
  // four commas of a full line call for.
  const std::string path = work.write("custom.txt",
                                      " sig : Custom.Any : any , * , DEADBEEF01020304 \n"
                                      "sig:Custom.Pe\xC3\xA9:pe,*,4D5A900003000000\n"
                                      "md5:Custom.Hash:any," +
                                          digest + "," + std::to_string(kHashedFile.size()) +
                                          ",0,0\n"
                                          "md5:Four.Fields:any,0123,12,0\n"
                                          "type:rule:ext,txt\n"
                                          "sig:short\n"
                                          "other:a:b\n");
  ASSERT_TRUE(Scanner::initCustom(fromUtf8(path)));
  EXPECT_EQ(Scanner::signatureCount(), 3);
  {
    // The inner block drops the reference before the second initCustom below, which would
    // otherwise wait for its own thread.
    Scanner::DatabaseReference database;
    ASSERT_TRUE(database);
    EXPECT_EQ(database->generation, 0u);
    // A generation from a custom file has no registry path unit, whereas the empty one from
    // initNoSig does.
    EXPECT_FALSE(database->unit(UnitSlot::RegistryPath));
    EXPECT_FALSE(database->fileTypeRules->rules().empty());
  }
  EXPECT_EQ(scanAny(kAnyPatternFile), std::vector<std::string>{"Custom.Any"});
  EXPECT_EQ(scanAny(kHashedFile), std::vector<std::string>{"Custom.Hash"});
  // The pattern was given for pe, so neither of the two generic units may report it.
  EXPECT_TRUE(scanUnknown(unhex("4D5A900003000000"), {}).empty());
  EXPECT_TRUE(scanAny(unhex("4D5A900003000000")).empty());

  // A file that isn't there: an empty generation all the same.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(Scanner::initCustom(fromUtf8(work.file("missing.txt"))));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Couldn't open custom signature file!"), std::string::npos);
  // The count drops from 3 to 0: a missing file replaces the earlier custom generation and doesn't
  // keep it.
  EXPECT_EQ(Scanner::signatureCount(), 0);
}

}  // namespace
