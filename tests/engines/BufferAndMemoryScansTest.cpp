// The buffer scans of the e-mail black lists, the registry and WMI path units and the memory
// signature unit, and the scanner entries that reach them.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engines/support/SignatureFixtures.h"
#include "units/BufferSignatureDatabase.h"
#include "units/Engine5Database.h"
#include "units/EngineStages.h"
#include "units/RegistryPathDatabase.h"
#include "units/WmicPathDatabase.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "scanner/core/ScanStageTable.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureBundle.h"
#include "signatures/SignatureConfig.h"
#include "units/EngineUnits.h"

namespace {

using SignatureFixtures::hexOfWide;

using Names = std::vector<std::string>;

// Casts each wide character to one byte, which keeps the value only for ASCII. The names expected
// here are ASCII or empty, so nothing is lost; compare a name with other characters as wide text
// instead.
std::string narrow(const wchar_t* name) {
  std::string out;
  for (; *name; ++name) out += static_cast<char>(*name);
  return out;
}

// Keeps the order and the duplicates of the hits, so comparing the result with a Names list checks
// both.
Names namesOf(const std::vector<BufferHit>& hits) {
  Names out;
  for (const BufferHit& h : hits) out.push_back(narrow(h.name));
  return out;
}

Names namesOf(const DetectionList& list) {
  Names out;
  for (const DetectionRecord& r : list) out.push_back(narrow(r.name));
  return out;
}

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Members are public because checkPathUnit, a free function template, works on the fixture from
// outside. SetUp leaves the name cache open for adding: a test adds its signatures, saves its
// units, calls names->finish() and then scans.
class BufferScans : public ::testing::Test {
 public:
  // Signature names become wide text through the process locale. In UTF-8 the byte 0xFF is
  // invalid, which the conversion-failure case of the memory test relies on.
  static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }

  void SetUp() override {
    names = std::make_unique<NameCache>();
    names->setPath(dir.file("vexo_004_b"));
    ASSERT_TRUE(names->create());
    ASSERT_TRUE(flags.setFlag(0x11, "Reg.Run.41", false));
  }

  void writeBundle(const std::vector<std::pair<std::string, std::string>>& entries) {
    SignatureFixtures::writeBundle(bundle, dir.file("b.bundle"), entries);
  }

  template <class Fill>
  void withEntry(const std::string& name, Fill fill) {
    SignatureFixtures::withEntry(bundle, name, fill);
  }

  void addSignature(BinarySignatureMatcher& matcher, std::string name, const std::string& pattern) {
    SignatureFixtures::addPattern(*names, matcher, pattern, name);
  }

  // Declared first and so destroyed last: the bundle and the name cache are gone before the
  // directory that holds their files.
  TempDir dir;
  SignatureBundle bundle;
  std::unique_ptr<NameCache> names;
  MalwareFlagTable flags;
};

// A path unit built from two entries and one loaded from its files answer alike.
template <class Unit, class Scan>
void checkPathUnit(BufferScans& test, const std::string& unitPath, const std::string& suffix, Scan scan) {
  // Each line is a path in hex, a colon and a flag character. The second entry names the same path
  // twice with different flags, so the three paths expected below show that the second load adds
  // to the first and that duplicates are kept.
  test.writeBundle({{"a" + suffix, hexOfWide(L"HKLM\\Software\\Run") + ":1\n"},
                    {"b" + suffix, hexOfWide(L"HKCU\\Run") + ":0\n" + hexOfWide(L"HKCU\\Run") + ":7\n"}});
  const std::vector<uint8_t> buffer = bytes("..RUNKEY..BADVALUE..");
  std::vector<BufferHit> built;
  std::vector<PathEntry> builtPaths;
  {
    // This unit ends with the inner block, before another is loaded from the same path. Its hits
    // and paths are therefore copied to variables declared outside.
    Unit unit;
    unit.setPath(unitPath);
    unit.create();
    test.withEntry("a" + suffix, [&](BundleEntryStream& s) { unit.loadFromBundle(test.bundle, s); });
    test.withEntry("b" + suffix, [&](BundleEntryStream& s) { unit.loadFromBundle(test.bundle, s); });
    test.addSignature(*unit.matcher, "Reg.Run.41", "52554E4B4559");     // RUNKEY
    test.addSignature(*unit.matcher, "Reg.Value", "42414456414C5545");  // BADVALUE
    unit.save();
    // The cache has to be finished after the last signature is added and before the scan, which is
    // handed it to name the hits.
    ASSERT_TRUE(test.names->finish());
    built = scan(unit, buffer);
    builtPaths = unit.paths();
  }
  // An assert, not an expect, since the lines below index into the list.
  ASSERT_EQ(namesOf(built), (Names{"Reg.Run.41", "Reg.Value"}));
  // 0x11 is what SetUp stored for Reg.Run.41. Reg.Value has no entry in the flag table and so gets
  // 0.
  EXPECT_EQ(built[0].flags, 0x11u);
  EXPECT_EQ(built[1].flags, 0u);
  EXPECT_EQ(built[0].tag, 0);
  ASSERT_EQ(builtPaths.size(), 3u);

  Unit loaded;
  loaded.setPath(unitPath);
  ASSERT_TRUE(loaded.exists());
  ASSERT_TRUE(loaded.load());
  const std::vector<BufferHit> again = scan(loaded, buffer);
  EXPECT_EQ(namesOf(again), namesOf(built));
  EXPECT_EQ(again[0].flags, built[0].flags);
  const std::vector<PathEntry> paths = loaded.paths();
  ASSERT_EQ(paths.size(), builtPaths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i].path, builtPaths[i].path);
    EXPECT_EQ(paths[i].flag, builtPaths[i].flag);
  }
  // Third in load order: the path of the first entry, then the two of the second. The flag stays
  // the character '7', not the number 7.
  EXPECT_EQ(paths[2].path, L"HKCU\\Run");
  EXPECT_EQ(paths[2].flag, '7');
}

TEST_F(BufferScans, RegistryUnitGivesTheSameHitsAndPathsAfterSaveAndLoad) {
  const std::atomic<int32_t> go{0};
  checkPathUnit<RegistryPathDatabase>(*this, dir.file("vexo_004_b_registry"), ".path.Registry",
                                      [&](RegistryPathDatabase& unit, const std::vector<uint8_t>& buffer) {
                                        return unit.scanBuffer(buffer.data(), buffer.size(), *names, flags, 0, go);
                                      });
  // checkPathUnit leaves its files on disk, so a further unit can be loaded from the same path for
  // the two calls that must find nothing.
  RegistryPathDatabase unit;
  unit.setPath(dir.file("vexo_004_b_registry"));
  ASSERT_TRUE(unit.load());
  const std::vector<uint8_t> buffer = bytes("RUNKEY");
  const std::atomic<int32_t> stopped{1};
  // RUNKEY is a known pattern, so the empty result comes from the raised stop. In the next call
  // the stop is clear, and the 1 before it is what empties the result.
  EXPECT_TRUE(unit.scanBuffer(buffer.data(), buffer.size(), *names, flags, 0, stopped).empty());
  EXPECT_TRUE(unit.scanBuffer(buffer.data(), buffer.size(), *names, flags, 1, go).empty());
}

TEST_F(BufferScans, WmiUnitGivesTheSameHitsAndPathsAfterSaveAndLoad) {
  // This unit's scan takes no stop flag; the lambda hides that difference from checkPathUnit.
  checkPathUnit<WmicPathDatabase>(*this, dir.file("vexo_004_b_wmic"), ".paths.wmic",
                                  [&](WmicPathDatabase& unit, const std::vector<uint8_t>& buffer) {
                                    return unit.scanBuffer(buffer.data(), buffer.size(), *names, flags, 0);
                                  });
}

TEST_F(BufferScans, BlackListUnitsGiveTheSameHitsAfterSaveAndLoad) {
  // A line holds the name, a colon, the kind, "*" and the hex pattern. The kind shows in the
  // reported name: outlook gives the bare name, mime puts "v2,mime," in front. The third name has
  // 9 + 190 = 199 characters and comes back cut to 149, which is 9 + 140.
  writeBundle({{"x.obles", "Mail.Bad:outlook,*,11223344\nMail.Tagged:mime,*,55667788\nMail.Long" +
                               std::string(190, 'g') + ":outlook,*,99AABBCC\n"}});
  const std::string unitPath = dir.file("vexo_004_b_tbi");
  // The three patterns start at offsets 0, 5 and 10, with a zero byte between neighbours.
  const std::vector<uint8_t> buffer = {0x11, 0x22, 0x33, 0x44, 0, 0x55, 0x66, 0x77, 0x88, 0, 0x99, 0xAA, 0xBB, 0xCC};
  const Names expected = {"Mail.Bad", "v2,mime,Mail.Tagged", "Mail.Long" + std::string(140, 'g')};
  {
    BufferSignatureDatabase unit(kMailBlackListKey);
    unit.setPath(unitPath);
    unit.create();
    withEntry("x.obles", [&](BundleEntryStream& s) { unit.loadFromBundle(bundle, s, *names); });
    unit.save();
    ASSERT_TRUE(names->finish());
    const std::vector<BufferHit> hits = unit.scanBuffer(buffer.data(), buffer.size(), *names, flags, 0);
    EXPECT_EQ(namesOf(hits), expected);
    for (const BufferHit& h : hits) EXPECT_EQ(h.tag, 0);
    // The same buffer gives no hits once the last argument is 1.
    EXPECT_TRUE(unit.scanBuffer(buffer.data(), buffer.size(), *names, flags, 1).empty());
  }
  // Shares only the path and the name cache with the unit above, so its hits must come from the
  // saved files.
  BufferSignatureDatabase cached(kMailBlackListKey);
  cached.setPath(unitPath);
  ASSERT_TRUE(cached.exists());
  ASSERT_TRUE(cached.load(*names));
  EXPECT_EQ(namesOf(cached.scanBuffer(buffer.data(), buffer.size(), *names, flags, 0)), expected);

  // Recompiled from the side list when the matcher files are gone.
  std::filesystem::remove(unitPath + "_mc.dat");
  std::filesystem::remove(unitPath + "_vd.dat");
  BufferSignatureDatabase rebuilt(kMailBlackListKey);
  rebuilt.setPath(unitPath);
  ASSERT_TRUE(rebuilt.load(*names));
  // Compares the count alone; the names were already compared for the two units above.
  EXPECT_EQ(rebuilt.scanBuffer(buffer.data(), buffer.size(), *names, flags, 0).size(), expected.size());
}

TEST_F(BufferScans, MemoryScansFollowTheRecordRules) {
  // The unit holds two matchers: matcher serves scanMemory and commandMatcher serves
  // scanCommandLine. Both are filled before the one save.
  Engine5Database unit;
  unit.setPath(dir.file("vexo_004_b_mems"));
  ASSERT_TRUE(unit.create());
  ASSERT_TRUE(flags.setFlag(0x30, "Mem.Bad.21", false));
  addSignature(*unit.matcher, "Mem.Bad.21", "41424344");           // ABCD
  addSignature(*unit.matcher, "WhiteList.Known", "45464748");      // EFGH
  // Two signatures share one name and must come back as two records, not merged into one.
  addSignature(*unit.matcher, "Mem.Same", "494A4B4C");             // IJKL
  addSignature(*unit.matcher, "Mem.Same", "4D4E4F50");             // MNOP
  addSignature(*unit.matcher, std::string(200, 'M'), "51525354");  // QRST
  // 0xFF can't occur in UTF-8, so this name fails to convert. The record is still made, with an
  // empty name and the usual score of 100.
  addSignature(*unit.matcher,
               "Bad\xff"
               "Name",
               "55565758");                                   // UVWX
  addSignature(*unit.commandMatcher, "Cmd.Bad", "2D656E63");  // -enc
  unit.save();
  ASSERT_TRUE(names->finish());

  // One call and what it must leave behind. commandLine picks scanCommandLine over scanMemory, and
  // scores runs parallel to hits.
  struct Case {
    const char* name;
    bool commandLine;
    std::string buffer;
    uint32_t options;
    int32_t stop;
    Names hits;
    std::vector<int32_t> scores;
    int32_t verdict;  // -1: left alone
  };
  // An ordinary hit scores 100 and sets the verdict to 4. The white-listed name scores -100 and
  // leaves the verdict alone, as does a scan without hits. The last buffer also holds ABCD, a
  // memory pattern; expecting just Cmd.Bad shows that the command line scan doesn't use the memory
  // matcher.
  const std::vector<Case> cases = {
      {"option bit 1 clear", false, "ABCD", 0, 0, {}, {}, -1},
      {"a hit", false, "..ABCD..", kOptionBytePatterns, 0, {"Mem.Bad.21"}, {100}, 4},
      {"white-listed name in any case", false, "EFGH", kOptionBytePatterns, 0, {"WhiteList.Known"}, {-100}, -1},
      {"ids ascending, same name twice",
       false,
       "MNOP IJKL",
       kOptionBytePatterns,
       0,
       {"Mem.Same", "Mem.Same"},
       {100, 100},
       4},
      {"long name", false, "QRST", kOptionBytePatterns, 0, {std::string(149, 'M')}, {100}, 4},
      {"name the locale can't convert", false, "UVWX", kOptionBytePatterns, 0, {""}, {100}, 4},
      {"bit 18 suppresses", false, "ABCD", kOptionBytePatterns | kOptionMatcherMode, 0, {}, {}, -1},
      {"stop raised", false, "ABCD", kOptionBytePatterns, 1, {}, {}, -1},
      {"command line matcher", true, "powershell -enc ABCD", kOptionBytePatterns, 0, {"Cmd.Bad"}, {100}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> buffer = bytes(c.buffer);
    // Start values that the expected results can be told from: settled must go from 7 to 0 in each
    // case, hit or not, and a verdict still at -1 was not written.
    int32_t settled = 7, verdict = -1;
    const std::atomic<int32_t> stop{c.stop};
    const DetectionList list =
        c.commandLine
            ? unit.scanCommandLine(*names, flags, buffer.data(), buffer.size(), c.options, &settled, &stop, &verdict)
            : unit.scanMemory(*names, flags, buffer.data(), buffer.size(), c.options, &settled, &stop, &verdict);
    EXPECT_EQ(namesOf(list), c.hits);
    std::vector<int32_t> scores;
    for (const DetectionRecord& r : list) {
      scores.push_back(r.score);
      EXPECT_EQ(r.tag, 0);
      EXPECT_EQ(r.verdict, 0);
    }
    EXPECT_EQ(scores, c.scores);
    EXPECT_EQ(settled, 0);
    EXPECT_EQ(verdict, c.verdict);
  }
  // The settled, stop and verdict pointers may all be null. The flag set for Mem.Bad.21 above must
  // reach the record.
  const std::vector<uint8_t> abcd = bytes("ABCD");
  const DetectionList flagged =
      unit.scanMemory(*names, flags, abcd.data(), abcd.size(), kOptionBytePatterns, nullptr, nullptr, nullptr);
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0].flags, 0x30u);
}

TEST_F(BufferScans, ScannerEntriesReachTheUnitsOfTheDatabase) {
  ScanStageTable table;
  registerEngineStages(table);
  // The calls below go through these function pointers, so they are asserted first; calling a null
  // one would crash the whole test program.
  ASSERT_NE(table.signatureBuffer, nullptr);
  ASSERT_NE(table.registryBuffer, nullptr);
  ASSERT_NE(table.wmicBuffer, nullptr);
  ASSERT_NE(table.registryPaths, nullptr);
  ASSERT_NE(table.wmicPaths, nullptr);
  ASSERT_NE(table.applicationControlCategoryVersion, nullptr);

  // The units get the same pattern under different names, so the name that comes back tells which
  // unit a scanner entry reached.
  writeBundle({{"x.obles", "Mail.List:outlook,*,11223344\n"},
               {"x.obvls", "Mail.Body:outlook,*,11223344\n"},
               {"x.path.Registry", hexOfWide(L"HKLM\\Run") + ":1\n"},
               {"x.paths.wmic", hexOfWide(L"root\\cimv2") + ":2\n"}});
  auto list = std::make_unique<BufferSignatureDatabase>(kMailBlackListKey);
  auto body = std::make_unique<BufferSignatureDatabase>(kMailBodyBlackListKey);
  auto registry = std::make_unique<RegistryPathDatabase>();
  auto wmic = std::make_unique<WmicPathDatabase>();
  list->setPath(dir.file("g_tbi"));
  body->setPath(dir.file("g_gts"));
  registry->setPath(dir.file("g_registry"));
  wmic->setPath(dir.file("g_wmic"));
  list->create();
  body->create();
  registry->create();
  wmic->create();
  withEntry("x.obles", [&](BundleEntryStream& s) { list->loadFromBundle(bundle, s, *names); });
  withEntry("x.obvls", [&](BundleEntryStream& s) { body->loadFromBundle(bundle, s, *names); });
  withEntry("x.path.Registry", [&](BundleEntryStream& s) { registry->loadFromBundle(bundle, s); });
  withEntry("x.paths.wmic", [&](BundleEntryStream& s) { wmic->loadFromBundle(bundle, s); });
  addSignature(*registry->matcher, "Reg.Hit", "11223344");
  addSignature(*wmic->matcher, "Wmi.Hit", "11223344");
  list->save();
  body->save();
  registry->save();
  wmic->save();
  ASSERT_TRUE(names->finish());

  SignatureDatabase database;
  // release() hands the raw pointer to ownUnit and leaves the fixture's names null, as it does the
  // local unit pointers below. Whatever uses *names, such as the bundle loads and addSignature,
  // has to come before this.
  database.nameCache = ownUnit(names.release());
  database.unit(UnitSlot::MailBlackList) = ownUnit(list.release());
  database.unit(UnitSlot::MailBodyBlackList) = ownUnit(body.release());
  database.unit(UnitSlot::RegistryPath) = ownUnit(registry.release());
  database.unit(UnitSlot::Wmic) = ownUnit(wmic.release());
  auto config = std::make_unique<SignatureConfig>();
  config->setApplicationControlCategoryVersion(17);
  database.signatureConfig = ownUnit(config.release());

  const std::vector<uint8_t> buffer = {0x11, 0x22, 0x33, 0x44};
  const std::atomic<int32_t> go{0};
  // The last argument picks the unit: false reads MailBlackList, true reads MailBodyBlackList.
  EXPECT_EQ(namesOf(table.signatureBuffer(database, buffer.data(), buffer.size(), false)), Names{"Mail.List"});
  EXPECT_EQ(namesOf(table.signatureBuffer(database, buffer.data(), buffer.size(), true)), Names{"Mail.Body"});
  EXPECT_EQ(namesOf(table.registryBuffer(database, buffer.data(), buffer.size(), go)), Names{"Reg.Hit"});
  EXPECT_EQ(namesOf(table.wmicBuffer(database, buffer.data(), buffer.size())), Names{"Wmi.Hit"});
  ASSERT_EQ(table.registryPaths(database).size(), 1u);
  EXPECT_EQ(table.registryPaths(database)[0].path, L"HKLM\\Run");
  ASSERT_EQ(table.wmicPaths(database).size(), 1u);
  EXPECT_EQ(table.wmicPaths(database)[0].flag, '2');
  EXPECT_EQ(table.applicationControlCategoryVersion(database), 17u);

  // With no units set, the entries must answer with an empty list or 0 instead of failing on the
  // absent unit.
  SignatureDatabase empty;
  EXPECT_TRUE(table.signatureBuffer(empty, buffer.data(), buffer.size(), true).empty());
  EXPECT_TRUE(table.registryPaths(empty).empty());
  EXPECT_EQ(table.applicationControlCategoryVersion(empty), 0u);
}

}  // namespace
