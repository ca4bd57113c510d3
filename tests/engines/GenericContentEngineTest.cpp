// The generic content engine: whole-file hashes and byte patterns of the "_unk" and "_any"
// units, the whitelist short-cut, the type-tag filter, the records it builds and the YARA
// readiness step.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "engines/support/SignatureFixtures.h"
#include "units/Engine2Database.h"
#include "units/EngineStages.h"
#include "foundation/Md5Digest.h"
#include "foundation/UniqueFd.h"
#include "foundation/VlPerfMon.h"
#include "foundation/support/VlPerfMonTestPeer.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/core/ScanReportRecord.h"
#include "scanner/core/ScanStageTable.h"
#include "scanner/core/SignatureDatabase.h"
#include "scanner/rules/Yara.h"
#include "signatures/NameCache.h"
#include "units/EngineUnits.h"

namespace {

using SignatureFixtures::namesOf;
using SignatureFixtures::narrow;

using Names = std::vector<std::string>;
using Tags = std::set<std::string>;
using VlPerformance::VlPerfMon;
using VlPerformance::VlPerfMonTestPeer;

// The count the profiler report shows for a point (hit counts and timer samples alike).
long long profiled(const char* point) {
  const std::string report = VlPerfMon::GetInstance().Report();
  // The tab before and the line end after make the match exact: "Scanner.Engine2.Scan" isn't found
  // in the line of "Scanner.Engine2.Scan.Check1".
  const std::string key = std::string("\t") + point + "\r\n";
  const size_t at = report.find(key);
  // A point that isn't in the report counts as 0, so a test can check that a step did not run.
  if (at == std::string::npos) return 0;
  // at is the tab in front of the name. Walking back to the previous tab or line break gives the
  // field before it: for a line ending in 2, tab, name, the result is 2.
  size_t start = at;
  while (start > 0 && report[start - 1] != '\t' && report[start - 1] != '\n') --start;
  return std::stoll(report.substr(start, at - start));
}

// Contents of the sample files; each is bigger than the 4-byte minimum.
const std::string kAlpha = "alpha sample file, whole-file hash of the unknown-content unit";
const std::string kBeta = "beta sample file, whole-file hash of the any-content unit";
// The explicit lengths count raw bytes: 2 + 4 + 3 = 9 here and 2 + 4 + 2 = 8 in the two below.
// Change them together with the text, or the string is cut short or reads past the literal.
const std::string kPlain = std::string("xx\xAA\xBB\xCC\xDD yy", 9);
// The bytes 01 02 03 04 are a pattern in both units, Pat.Pe in one and Pat.PeAny in the other, and
// both are bound to the tag "pe".
const std::string kTagged = std::string("zz\x01\x02\x03\x04zz", 8);
const std::string kAnyPattern = std::string("qq\x55\x66\x77\x88qq", 8);
const std::string kClean = "nothing to see in this one";
const std::string kWhite = "a file the signature database white-lists, with another hash too";
const std::string kCache = "a file carrying the cache's white-list id";
const std::string kCapital = "a file named by a capital white-list prefix";
const std::string kLong = "a file whose verdict name is far too long for the field";
const std::string kWide = "a file whose verdict name is not plain ASCII";

// Two units of one type share a name cache and differ in path suffix and contents. SetUp leaves
// them filled, saved and ready to scan; a test that needs them as read from disk calls
// reloadFromDisk.
class GenericContentEngine : public ::testing::Test {
 protected:
  // The name given to kWide is UTF-8 text and is converted through the process locale.
  static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }

  // The cache and both units are created empty, then filled, and the units are saved. The cache is
  // finished last, since the helpers that add signatures are handed it as well.
  void SetUp() override {
    base = dir.file("vexo_004_2a");
    names = std::make_unique<NameCache>();
    names->setPath(base);
    ASSERT_TRUE(names->create());
    unknown = std::make_unique<Engine2Database>();
    any = std::make_unique<Engine2Database>();
    unknown->setPath(base + "_unk");
    any->setPath(base + "_any");
    unknown->create();
    any->create();

    addHash(*unknown, kAlpha, "Hash.Alpha");
    addHash(*any, kBeta, "Hash.Beta");
    // One content gets three names, with the white-list id in the middle: it has to win although
    // it is neither the first nor the last added.
    addHash(*unknown, kWhite, "Hash.Other");
    addHash(*unknown, kWhite, "!!WL");  // the signature database's white-list id
    addHash(*unknown, kWhite, "Hash.After");
    addHash(*unknown, kCache, "whitelist.cache");
    addHash(*unknown, kCapital, "WHITELIST.Vendor");
    addHash(*unknown, kLong, std::string(200, 'L'));
    // The literal is split because "b" and "e" are hex digits: in one piece, the escape \x9C would
    // run on into "ber".
    addHash(*unknown, kWide,
            "Trojan.\xC3\x9C"
            "ber");
    addPattern(*unknown, "AABBCCDD", "Pat.Plain", "");
    addPattern(*unknown, "01020304", "Pat.Pe", "pe");
    addPattern(*any, "01020304", "Pat.PeAny", "pe");
    addPattern(*any, "55667788", "Pat.Any", "");
    // The white-listed file also carries a pattern, which the short-cut must hide.
    addPattern(*unknown, "776869746520", "Pat.White", "");  // "white "
    unknown->save();
    any->save();
    ASSERT_TRUE(names->finish());
  }

  void addHash(Engine2Database& unit, const std::string& content, std::string name) {
    SignatureFixtures::addHash(*names, *unit.hashSet, content, name);
  }

  void addPattern(Engine2Database& unit, const std::string& pattern, std::string name, const std::string& tag) {
    SignatureFixtures::addPattern(*names, *unit.matcher, pattern, name, tag);
  }

  // Fresh units and name cache, taken from the files the build left.
  void reloadFromDisk() {
    // Replacing the pointers destroys the objects that built the data, so whatever is found
    // afterwards comes from the files. The name cache is loaded before the units.
    unknown = std::make_unique<Engine2Database>();
    any = std::make_unique<Engine2Database>();
    names = std::make_unique<NameCache>();
    names->setPath(base);
    unknown->setPath(base + "_unk");
    any->setPath(base + "_any");
    ASSERT_TRUE(names->load());
    ASSERT_TRUE(unknown->exists());
    ASSERT_TRUE(unknown->load());
    ASSERT_TRUE(any->exists());
    ASSERT_TRUE(any->load());
  }

  // settled starts at -1, which no test expects, so a 0 or 1 shows that the scan wrote it.
  struct Scan {
    DetectionList list;
    int32_t settled = -1;
  };

  // Writes the content to a new file and scans it by descriptor, with the path in the request too.
  // The defaults turn byte patterns on and set the unknown-content flag, which keeps the scan away
  // from the YARA readiness step; a test that wants that step must pass its own flags.
  Scan scanFile(Engine2Database& unit, const std::string& content, const Tags& tags,
                uint32_t options = kOptionBytePatterns, uint32_t flags = kScanUnknownContentMode,
                const std::atomic<int32_t>* stop = nullptr) {
    // The counter gives each sample its own path, so a scan doesn't meet a file left by an earlier
    // one.
    const std::string path = dir.write("samples/f" + std::to_string(counter++), content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    FileScanRequest request;
    request.flags = flags;
    request.options = options;
    request.path = std::filesystem::path(path).wstring();
    Scan out;
    out.list = unit.scan(fd.get(), *names, request, &out.settled, stop, tags);
    return out;
  }

  TempDir dir;
  std::string base;
  std::unique_ptr<NameCache> names;
  std::unique_ptr<Engine2Database> unknown, any;
  int counter = 0;
};

TEST_F(GenericContentEngine, EachUnitFindsExactlyItsFilesBeforeAndAfterReloading) {
  // content is a reference, which works because the samples live for the whole program; a
  // temporary string here would dangle.
  struct Case {
    const char* name;
    const std::string& content;
    Tags tags;  // the file's type tags, given to the unknown-content unit
    Names unknownFinds;
    Names anyFinds;
  };
  const std::vector<Case> cases = {
      {"hash of the unknown unit", kAlpha, {}, {"Hash.Alpha"}, {}},
      {"hash of the any unit", kBeta, {}, {}, {"Hash.Beta"}},
      {"plain pattern", kPlain, {"js"}, {"Pat.Plain"}, {}},
      {"tagged pattern with its tag", kTagged, {"pe", "js"}, {"Pat.Pe"}, {}},
      {"tagged pattern without its tag", kTagged, {"js"}, {}, {}},
      {"pattern of the any unit", kAnyPattern, {"pe"}, {}, {"Pat.Any"}},
      {"clean", kClean, {"pe"}, {}, {}},
  };
  // Runs the same table twice, first on the units as built and then on units loaded from disk, so
  // saving and loading must not change a result.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) reloadFromDisk();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (round ? " (reloaded)" : " (built)"));
      const Scan u = scanFile(*unknown, c.content, c.tags);
      // No tags are given here, so kTagged yields no hit in this unit although it carries the
      // bytes of Pat.PeAny.
      const Scan a = scanFile(*any, c.content, {});
      EXPECT_EQ(namesOf(u.list), c.unknownFinds);
      EXPECT_EQ(namesOf(a.list), c.anyFinds);
      // A finished scan is settled even when it found nothing.
      EXPECT_EQ(u.settled, 1);
      EXPECT_EQ(a.settled, 1);
      for (const DetectionRecord& r : u.list) {
        EXPECT_EQ(r.score, 100);
        EXPECT_EQ(r.tag, kSignatureHitTag);
        EXPECT_EQ(r.verdict, kNotDetected);
        EXPECT_EQ(r.flags, 0u);
      }
    }
  }
}

TEST_F(GenericContentEngine, EdgeCases) {
  struct Case {
    const char* name;
    const std::string& content;
    Tags tags;
    uint32_t options;
    Names finds;
    std::vector<int32_t> scores;
  };
  // The score follows from the name: 100 for an ordinary one, -100 for one with the white-list
  // prefix, whatever its case. With options 0 the pattern step is off while the hash lookup still
  // runs.
  const std::vector<Case> cases = {
      // The white-list id ends the scan with one record, whatever else matched.
      {"white-list id among other hash ids", kWhite, {}, kOptionBytePatterns, {"whitelist.sigdb"}, {-100}},
      // The cache's white-list id is an ordinary hit whose name scores as a white-list.
      {"cache white-list id", kCache, {}, kOptionBytePatterns, {"whitelist.cache"}, {-100}},
      {"capital white-list prefix", kCapital, {}, kOptionBytePatterns, {"WHITELIST.Vendor"}, {-100}},
      {"byte patterns off", kPlain, {}, 0, {}, {}},
      {"byte patterns off keeps hashes", kAlpha, {}, 0, {"Hash.Alpha"}, {100}},
      {"tag filter", kTagged, {"pe"}, kOptionBytePatterns, {"Pat.Pe"}, {100}},
      {"tag filter, tag absent", kTagged, {"pdf"}, kOptionBytePatterns, {}, {}},
      // Bit 18 goes to the matcher, which then lists no ids.
      {"matcher id list off", kPlain, {}, kOptionBytePatterns | kOptionMatcherMode, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan s = scanFile(*unknown, c.content, c.tags, c.options);
    EXPECT_EQ(namesOf(s.list), c.finds);
    std::vector<int32_t> scores;
    for (const DetectionRecord& r : s.list) scores.push_back(r.score);
    EXPECT_EQ(scores, c.scores);
    // Options that switch matching off still count as a finished scan.
    EXPECT_EQ(s.settled, 1);
  }
}

TEST_F(GenericContentEngine, NamesGoThroughTheLocaleIntoTheFixedField) {
  const Scan longName = scanFile(*unknown, kLong, {});
  ASSERT_EQ(longName.list.size(), 1u);
  // Of the 200 characters, as many are kept as fit beside the terminator, so the last slot of the
  // field must be zero.
  EXPECT_EQ(narrow(longName.list[0]), std::string(kDetectionNameCapacity - 1, 'L'));
  EXPECT_EQ(longName.list[0].name[kDetectionNameCapacity - 1], L'\0');

  const Scan wide = scanFile(*unknown, kWide, {});
  ASSERT_EQ(wide.list.size(), 1u);
  // Compared as wide text. The bytes C3 9C become the single character U+00DC, so the 12 bytes of
  // the name give 11 characters.
  EXPECT_EQ(std::wstring(wide.list[0].nameView()), L"Trojan.\u00DCber");
}

TEST_F(GenericContentEngine, FilesThatCannotBeScannedAndStoppedScans) {
  // The profiler is one object for the whole process. Its counts are cleared before the first
  // scan, since the checks below use running totals, and at the end it is disabled and cleared so
  // that later tests don't find it still recording.
  VlPerfMon& profiler = VlPerfMon::GetInstance();
  VlPerfMonTestPeer::setLogPath(profiler, dir.file("profiler.log"));
  VlPerfMonTestPeer::clear(profiler);
  VlPerfMonTestPeer::enable(profiler, static_cast<int64_t>(std::time(nullptr)));

  // "abcd" has exactly 4 bytes, so a file must be longer than 4 to be scanned. These files are
  // counted under OpenFail, yet they are settled.
  for (const std::string& tiny : {std::string(), std::string("abcd")}) {
    const Scan s = scanFile(*unknown, tiny, {});
    EXPECT_TRUE(s.list.empty());
    EXPECT_EQ(s.settled, 1);
  }
  EXPECT_EQ(profiled("Scanner.Engine2.Scan.OpenFail"), 2);
  EXPECT_EQ(profiled("Scanner.Engine2.Scan"), 2);
  // Files that are too small don't get as far as this point.
  EXPECT_EQ(profiled("Scanner.Engine2.Scan.Check1"), 0);

  // A file that cannot be opened: nothing found, not settled.
  FileScanRequest request;
  request.flags = kScanUnknownContentMode;
  request.options = kOptionBytePatterns;
  request.path = std::filesystem::path(dir.file("absent")).wstring();
  int32_t settled = -1;
  // A descriptor of -1 makes the scan open request.path itself. That fails here and settled
  // becomes 0, unlike the tiny files above, which share the OpenFail count but end with 1.
  EXPECT_TRUE(unknown->scan(-1, *names, request, &settled, nullptr, {}).empty());
  EXPECT_EQ(settled, 0);
  EXPECT_EQ(profiled("Scanner.Engine2.Scan.OpenFail"), 3);

  // By path instead of a descriptor.
  request.path = std::filesystem::path(dir.write("by-path", kAlpha)).wstring();
  EXPECT_EQ(namesOf(unknown->scan(-1, *names, request, &settled, nullptr, {})), Names{"Hash.Alpha"});
  EXPECT_EQ(settled, 1);
  // This is the first scan in the test to get past opening, so both points stand at 1.
  EXPECT_EQ(profiled("Scanner.Engine2.Scan.Check1"), 1);
  EXPECT_EQ(profiled("Scanner.Engine2.Scan.Check2"), 1);

  scanFile(*unknown, kWhite, {});
  EXPECT_EQ(profiled("Scanner.Engine2.Scan.Whitelist"), 1);
  EXPECT_EQ(profiled("Scanner.Engine2.Scan.Check2"), 1);  // the short-cut skips the patterns

  // A stop raised before the scan: no pattern hit, not settled.
  const std::atomic<int32_t> stop{1};
  // kPlain carries the bytes of Pat.Plain, so the empty list is due to the stop. A settled of 0
  // tells the caller that the scan did not finish.
  const Scan stopped = scanFile(*unknown, kPlain, {}, kOptionBytePatterns, kScanUnknownContentMode, &stop);
  EXPECT_TRUE(stopped.list.empty());
  EXPECT_EQ(stopped.settled, 0);

  profiler.Disable();
  VlPerfMonTestPeer::clear(profiler);
  VlPerfMonTestPeer::setLogPath(profiler, "");
}

TEST_F(GenericContentEngine, BufferScanUsesThePatternsOnly) {
  const std::wstring label = L"AMSI Buffer UNK";
  // Three samples joined into one buffer. The hash of kAlpha stands for that content alone and
  // can't match the longer text, while the patterns are found at whatever offset they sit.
  const std::string buffer = kAlpha + kPlain + kTagged;
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
  const auto length = static_cast<uint32_t>(buffer.size());
  DetectionList list;
  // A record put in beforehand shows that the scan appends to the list and doesn't replace it.
  // With options 0 the call still returns 1 but adds nothing.
  list.append(DetectionRecord::forSignature(L"earlier"));
  EXPECT_EQ(unknown->scanBuffer(bytes, length, *names, label, 0, nullptr, {}, list), 1);
  EXPECT_EQ(namesOf(list), Names{"earlier"});
  EXPECT_EQ(unknown->scanBuffer(bytes, length, *names, label, kOptionBytePatterns, nullptr, {"pe"}, list), 1);
  EXPECT_EQ(namesOf(list), (Names{"earlier", "Pat.Plain", "Pat.Pe"}));
  // The buffer holds 01 02 03 04, but the tag set is empty, so Pat.PeAny is filtered out and the
  // size stays at 3.
  EXPECT_EQ(any->scanBuffer(bytes, length, *names, label, kOptionBytePatterns, nullptr, {}, list), 1);
  EXPECT_EQ(list.size(), 3u);
}

// Scans only read the unit, so many threads share one at once.
TEST_F(GenericContentEngine, ConcurrentScansOfOneUnitAgree) {
  // The files are written before the first thread starts, so the threads just read them.
  const std::vector<std::pair<std::string, Names>> files = {
      {dir.write("c/alpha", kAlpha), {"Hash.Alpha"}},
      {dir.write("c/plain", kPlain), {"Pat.Plain"}},
      {dir.write("c/tagged", kTagged), {"Pat.Pe"}},
      {dir.write("c/white", kWhite), {"whitelist.sigdb"}},
      {dir.write("c/clean", kClean), {}},
  };
  // Threads add their mismatches to one atomic counter, which the main thread checks after the
  // joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is captured by
    // reference, so the threads must be joined before this function returns.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Neighbouring threads start on different files and then walk through the list: thread 2
        // in round 4 takes (2 + 4) % 5 = 1, the plain sample.
        const auto& [path, expected] = files[static_cast<size_t>(t + round) % files.size()];
        FileScanRequest request;
        request.flags = kScanUnknownContentMode;
        request.options = kOptionBytePatterns;
        request.path = std::filesystem::path(path).wstring();
        int32_t settled = 0;
        // One tag set serves all the files: "pe" lets Pat.Pe through and doesn't hide patterns
        // without a tag.
        if (namesOf(unknown->scan(-1, *names, request, &settled, nullptr, {"pe"})) != expected || settled != 1) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The stages the scanner runs take their unit and name cache from the database.
TEST_F(GenericContentEngine, RegisteredStagesScanWithTheDatabaseUnits) {
  ScanStageTable table;
  registerEngineStages(table);
  ASSERT_NE(table.file[static_cast<int>(ScanStage::UnknownContent)].run, nullptr);
  ASSERT_NE(table.file[static_cast<int>(ScanStage::AnyContent)].run, nullptr);
  ASSERT_NE(table.unknownContentBuffer, nullptr);
  ASSERT_NE(table.anyContentBuffer, nullptr);

  SignatureDatabase database;
  // Ownership passes to the database and the fixture's three pointers become null, so the rest of
  // the test must not use names, unknown or any.
  database.nameCache = ownUnit(names.release());
  database.unit(UnitSlot::UnknownContent) = ownUnit(unknown.release());
  database.unit(UnitSlot::AnyContent) = ownUnit(any.release());

  // The file carries 01 02 03 04 as well as the pattern of Pat.Any. The first stage runs with the
  // tag "pe"; the second runs without tags and so must report Pat.Any but not Pat.PeAny.
  const std::string path = dir.write("stage-sample", kTagged + kAnyPattern);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FileScanRequest request;
  request.flags = kScanUnknownContentMode;
  request.options = kOptionBytePatterns;
  request.path = std::filesystem::path(path).wstring();
  FileScanResult result;
  ScanReportRecord report;
  const std::atomic<int32_t> stop{0};
  const Tags tags = {"pe"}, none;
  const FileStageInput withTags{request,         database, result, report, fd.get(), request.path,
                                request.options, false,    3,      stop,   tags,     false};
  const FileStageInput noTags{request,         database, result, report, fd.get(), request.path,
                              request.options, false,    3,      stop,   none,     false};
  bool completed = false;
  EXPECT_EQ(namesOf(table.file[static_cast<int>(ScanStage::UnknownContent)].run(withTags, completed)), Names{"Pat.Pe"});
  EXPECT_TRUE(completed);
  // Reset, so the second stage has to set the flag itself.
  completed = false;
  EXPECT_EQ(namesOf(table.file[static_cast<int>(ScanStage::AnyContent)].run(noTags, completed)), Names{"Pat.Any"});
  EXPECT_TRUE(completed);

  const std::string buffer = kTagged;
  const BufferStageInput input{database,
                               request,
                               reinterpret_cast<const uint8_t*>(buffer.data()),
                               buffer.size(),
                               buffer.size(),
                               "AMSI Buffer",
                               2,
                               0,
                               tags};
  DetectionList list;
  completed = true;
  // Both buffer stages append to the same list, and both get the tag "pe" from the input. That is
  // why the any-content unit now reports Pat.PeAny, which the untagged file stage above did not.
  table.unknownContentBuffer(input, list, completed);
  table.anyContentBuffer(input, list, completed);
  EXPECT_EQ(namesOf(list), (Names{"Pat.Pe", "Pat.PeAny"}));
}

// One test, since the library, once made ready, stays so for the process.
TEST_F(GenericContentEngine, YaraIsMadeReadyOnlyByUntaggedScansWithoutTheUnknownContentFlag) {
  // Must hold on entry. An untagged scan without the unknown-content flag, run by an earlier test
  // in the same process, could already have made the library ready and would fail this line.
  ASSERT_FALSE(Yara::isInitialized());
  // Each of these three scans is kept from the readiness step in its own way: the first has the
  // flag, the second has a tag, and the third has neither but ends at the white list.
  scanFile(*unknown, kAlpha, {}, kOptionBytePatterns, kScanUnknownContentMode);
  scanFile(*unknown, kAlpha, {"pe"}, kOptionBytePatterns, 0);
  scanFile(*unknown, kWhite, {}, kOptionBytePatterns, 0);  // the white-list short-cut ends first
  EXPECT_FALSE(Yara::isInitialized());
  // No flag, no tag and no white-list hit, so the step is reached. The hash hit is still reported
  // alongside it.
  const Scan s = scanFile(*any, kBeta, {}, 0, 0);  // the step runs with byte patterns off too
  EXPECT_EQ(namesOf(s.list), Names{"Hash.Beta"});
  EXPECT_TRUE(Yara::isInitialized());
}

}  // namespace
