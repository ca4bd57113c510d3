// The script unit (whole-file hashes, byte patterns over the script and over its normalised
// text), the script-heuristics unit with its model stand-in, and their registered stages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engines/support/SignatureFixtures.h"
#include "units/Engine8Database.h"
#include "units/EngineStages.h"
#include "units/ScriptDatabase.h"
#include "foundation/Md5Digest.h"
#include "foundation/UniqueFd.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/core/ScanReportRecord.h"
#include "scanner/core/ScanStageTable.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "units/EngineUnits.h"

namespace {

using SignatureFixtures::hexOf;
using SignatureFixtures::namesOf;
using SignatureFixtures::narrow;

using Names = std::vector<std::string>;

// The normalised form of a literal: four little-endian bytes per character.
std::string units(const std::string& text) {
  // For ev the result is eight bytes: e, three NULs, v, three NULs. The braces build a string from
  // a list of four characters, so the NULs are kept.
  std::string out;
  for (char c : text) out += std::string{c, '\0', '\0', '\0'};
  return out;
}

constexpr uint32_t kPatterns = kOptionBytePatterns;

// Built only in the normalised text: 'ev' + 'il' joined into one literal.
const std::string kBuilt = "var s = 'ev' + 'il'; run(s);";
// Contains the text of the eval pattern, so one scan can show both hash names and the pattern
// records and thereby their order.
const std::string kHashTwice = "a script known by two hash signatures; it also calls eval(1);";
// Also contains the eval pattern, and SetUp gives it an ordinary hash name besides the white-list
// one. There is thus something for the white list to hide.
const std::string kWhite = "a white-listed script with eval(1); inside";
const std::string kVendor = "a script white-listed by a capital letter";

// Each test gets its own database: hashes, three byte patterns and the names they refer to. The
// scan helpers run the unit over a file or over a buffer with the same signatures.
class ScriptEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }

  // Signatures go in between create() and save(), and the name cache is finished last, once the
  // names have been added.
  void SetUp() override {
    base = dir.file("vexo_004_2b");
    names = std::make_unique<NameCache>();
    names->setPath(base);
    ASSERT_TRUE(names->create());
    unit = std::make_unique<ScriptDatabase>();
    unit->setPath(base + "_script");
    ASSERT_TRUE(unit->create());
    // The same content under two names: both must be reported, in the order in which they were
    // added.
    addHash(kHashTwice, "Hash.First");
    addHash(kHashTwice, "Hash.Second");
    addHash(kWhite, "Hash.White");
    addHash(kWhite, "!!WL");
    addHash(kVendor, "WHITELIST.Vendor");
    // The pattern has three NULs after each letter, so it cannot match the plain script, where the
    // word is split into two literals anyway. A hit proves that the script was evaluated.
    addPattern(hexOf(units("evil")), "Pat.Built");
    addPattern(hexOf("eval("), "Pat.Eval");
    addPattern(hexOf("TAILMARK"), "Pat.Tail");
    unit->save();
    ASSERT_TRUE(names->finish());
  }

  void addHash(const std::string& content, std::string name) {
    SignatureFixtures::addHash(*names, *unit->hashSet, content, name);
  }

  void addPattern(const std::string& pattern, std::string name) {
    SignatureFixtures::addPattern(*names, *unit->matcher, pattern, name);
  }

  // The defaults are values that the tests do not accept, so a field left unset shows as a
  // failure.
  struct Scan {
    DetectionList list;
    int32_t skipped = -1;
    bool descriptorOpen = false;
  };

  // The counter gives each scan a file of its own, so a test can scan several contents without
  // overwriting an earlier file.
  Scan scanFile(const std::string& content, uint32_t options = kPatterns) {
    const std::string path = dir.write("s/f" + std::to_string(counter++), content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Scan out;
    out.list = unit->scan(fd.get(), *names, std::filesystem::path(path).wstring(), options, 0, &out.skipped, nullptr);
    // Must be read while the UniqueFd still owns the descriptor, since it is closed when this
    // function returns.
    out.descriptorOpen = ::fcntl(fd.get(), F_GETFD) != -1;
    return out;
  }

  // Passes two lengths: the full size for matching the raw bytes, and evaluationLength as a
  // request for how much of the script is evaluated.
  DetectionList scanBuffer(const std::string& bytes, uint64_t evaluationLength, uint32_t options = kPatterns) {
    DetectionList list;
    EXPECT_TRUE(unit->scanBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), evaluationLength, *names,
                                 L"buffer", options, nullptr, nullptr, list));
    return list;
  }

  // The directory is declared first and so destroyed last, after the objects that were given paths
  // in it.
  TempDir dir;
  std::string base;
  std::unique_ptr<NameCache> names;
  std::unique_ptr<ScriptDatabase> unit;
  int counter = 0;
};

TEST_F(ScriptEngine, FileScansFindHashesRawAndNormalisedPatterns) {
  struct Case {
    const char* what;
    std::string content;
    uint32_t options;
    Names found;
    int32_t skipped;
  };
  // A pattern is reported once for the raw script and once for the normalised text, hence the
  // doubled eval name. The built word exists in the normalised text alone and appears once. Four
  // bytes are skipped and five are scanned.
  const std::vector<Case> cases = {
      {"four bytes are too small", "eval", kPatterns, {}, 1},
      {"five bytes are scanned", "eval(", kPatterns, {"Pat.Eval", "Pat.Eval"}, 0},
      {"string building shows in the normalised text only", kBuilt, kPatterns, {"Pat.Built"}, 0},
      {"hashes first, then raw and normalised patterns",
       kHashTwice,
       kPatterns,
       {"Hash.First", "Hash.Second", "Pat.Eval", "Pat.Eval"},
       0},
      {"the white-list hash hides everything else", kWhite, kPatterns, {"whitelist.sigdb"}, 1},
      {"without option bit 1 only hashes", kHashTwice, 0, {"Hash.First", "Hash.Second"}, 0},
      {"option bit 18 suppresses pattern ids",
       kHashTwice,
       kPatterns | kOptionMatcherMode,
       {"Hash.First", "Hash.Second"},
       0},
      {"clean", "var a = 1; var b = a * 2;", kPatterns, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Scan scan = scanFile(c.content, c.options);
    EXPECT_EQ(namesOf(scan.list), c.found);
    EXPECT_EQ(scan.skipped, c.skipped);
    EXPECT_TRUE(scan.descriptorOpen);
    for (const DetectionRecord& r : scan.list) {
      EXPECT_EQ(r.tag, kSignatureHitTag);
      // rfind with position 0 is a prefix test. The lower-case prefix fits the cases of this
      // table, while the vendor entry with its capital letters is checked separately below.
      EXPECT_EQ(r.score, narrow(r).rfind("whitelist.", 0) == 0 ? -100 : 100);
      EXPECT_EQ(r.verdict, 0);
      EXPECT_EQ(r.flags, 0u);
    }
  }
  // A name that begins with WHITELIST in capitals also turns the score negative, but it is
  // reported under its own name and not as whitelist.sigdb.
  const Scan vendor = scanFile(kVendor);
  ASSERT_EQ(namesOf(vendor.list), Names{"WHITELIST.Vendor"});
  EXPECT_EQ(vendor.list[0].score, -100);
}

TEST_F(ScriptEngine, EvaluationCoversAtMostItsFirstMillionBytes) {
  // Raw patterns are matched over every byte; the script is evaluated over its first 1,000,000
  // bytes only, whatever length a caller asks for.
  std::string big(3000000, ' ');
  // The replaced length equals the length of the new text, so the total size and the later offsets
  // stay as they are. At offset 2,000,000 the script lies beyond the evaluated part.
  big.replace(2000000, kBuilt.size(), kBuilt);
  // The mark covers offsets 2,999,991 to 2,999,998, just before the final space, so a hit shows
  // that raw matching reaches the end of the data.
  big.replace(big.size() - 9, 8, "TAILMARK");
  EXPECT_EQ(namesOf(scanFile(big).list), Names{"Pat.Tail"});
  EXPECT_EQ(namesOf(scanBuffer(big, big.size())), Names{"Pat.Tail"});

  std::string early(1500000, ' ');
  // Offset 900,000 is inside the first million bytes, so the script is evaluated and found. The
  // 800,000 bytes asked for further down end before it.
  early.replace(900000, kBuilt.size(), kBuilt);
  EXPECT_EQ(namesOf(scanBuffer(early, early.size())), Names{"Pat.Built"});
  // A caller's shorter evaluation length holds too.
  EXPECT_EQ(namesOf(scanBuffer(early, 800000)), Names{});
  // Without the pattern option the same buffer gives nothing, although the script is within the
  // evaluated part.
  EXPECT_EQ(namesOf(scanBuffer(early, early.size(), 0)), Names{});
}

TEST_F(ScriptEngine, RegisteredStagesUseTheDatabaseUnits) {
  ScanStageTable table;
  registerEngineStages(table);
  const FileStage scriptStage = table.file[static_cast<int>(ScanStage::Script)].run;
  const FileStage heuristicsStage = table.file[static_cast<int>(ScanStage::ScriptHeuristics)].run;
  ASSERT_NE(scriptStage, nullptr);
  ASSERT_NE(heuristicsStage, nullptr);
  ASSERT_NE(table.scriptBuffer, nullptr);
  ASSERT_NE(table.scriptHeuristicsBuffer, nullptr);

  SignatureDatabase database;
  // Ownership of the cache and the unit passes to the database. The fixture's pointers are null
  // afterwards, so its scan helpers are out of use here.
  database.nameCache = ownUnit(names.release());
  database.unit(UnitSlot::Script) = ownUnit(unit.release());
  auto heuristics = std::make_unique<Engine8Database>();
  heuristics->setPath(base + "_heurscript");
  database.unit(UnitSlot::ScriptHeuristics) = ownUnit(heuristics.release());

  FileScanRequest request;
  request.options = kPatterns;
  FileScanResult result;
  ScanReportRecord report;
  const std::atomic<int32_t> stop{0};
  const std::set<std::string> none;
  // The second content is four bytes long, the largest size that is still skipped. The first one
  // is long enough to be scanned.
  for (const std::string& content : {kBuilt, std::string("abcd")}) {
    const std::string path = dir.write("stage/" + std::to_string(content.size()) + ".js", content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    request.path = std::filesystem::path(path).wstring();
    const FileStageInput input{request,         database, result, report, fd.get(), request.path,
                               request.options, false,    3,      stop,   none,     false};
    const bool small = content.size() <= 4;
    // Set to the opposite of what is expected, and again before the second stage, so each stage
    // has to write the flag itself.
    bool completed = !small;
    EXPECT_EQ(namesOf(scriptStage(input, completed)), small ? Names{} : Names{"Pat.Built"});
    // True means that the small file was passed over, false that its content was scanned. An empty
    // result alone would not tell the two apart.
    EXPECT_EQ(completed, small);
    // The script model stand-in answers the empty verdict: engine 8 runs and finds nothing.
    completed = !small;
    EXPECT_TRUE(heuristicsStage(input, completed).empty());
    EXPECT_EQ(completed, small);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1);
  }

  // Made to satisfy one unit each: the download and the expression call fit the second content
  // heuristic, and the appended script gives the built pattern.
  const std::string buffer = "IEX (New-Object Net.WebClient).DownloadString('x'); Invoke-Expression $s; " + kBuilt;
  const BufferStageInput input{database,
                               request,
                               reinterpret_cast<const uint8_t*>(buffer.data()),
                               buffer.size(),
                               buffer.size(),
                               "AMSI Buffer",
                               2,
                               0,
                               none};
  DetectionList list;
  bool completed = true;
  // Both stages append to the same list, so the order of the names below follows from the order of
  // these two calls.
  table.scriptHeuristicsBuffer(input, list, completed);
  table.scriptBuffer(input, list, completed);
  EXPECT_TRUE(completed);
  EXPECT_EQ(namesOf(list), (Names{"Potential.AMSI.Poweremp.a.67975543", "Pat.Built"}));
}

}  // namespace
