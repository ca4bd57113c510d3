// The frame every signature unit shares (paths, create, save, exists, load) and the units whose
// data files are their own: path lists, buffer black lists and path-name signatures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engines/support/SignatureFixtures.h"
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
#include "signatures/NameCache.h"
#include "signatures/SignatureBundle.h"

namespace {

using SignatureFixtures::hexOfWide;

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Looks at stat's result alone, so a directory of that name counts as existing too.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Binary mode keeps the scrambled bytes as they are on disk. A file that can't be opened gives an
// empty string, so a missing file shows up as a failed comparison and not as an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// XOR with one key byte is its own inverse: with key 0x01, 'C' (0x43) becomes 'B' (0x42) and a
// second pass gives 'C' again. The tests therefore use it both to read a unit's file and to write
// one that the unit will accept.
std::string unscramble(std::string text, uint8_t key) {
  for (char& c : text) c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
  return text;
}

// ---- the common frame ----

// What one kind of unit does through the frame: the files a build leaves and whether a second
// instance then finds and loads them.
struct FrameCase {
  // Shown in the failure trace; it takes no part in the file names.
  const char* name;
  // Appended to the shared base name to form the unit path, which keeps the cases apart in one
  // directory.
  const char* suffix;
  // Returns what load() answered on the second instance and hands back its exists() answer through
  // the reference, because the two may differ.
  std::function<bool(const std::string& unitPath, bool& exists)> buildThenReload;
  // Endings appended to the unit path. They are checked for presence only, so a further file left
  // by the unit goes unnoticed, and an empty list checks nothing.
  std::vector<const char*> files;
  bool exists;
  bool loads;
};

// Makes the round trip for one unit type. The returned function captures nothing, so each call
// works on two fresh instances and the given path is all they have in common.
template <class Unit>
std::function<bool(const std::string&, bool&)> frameOf() {
  return [](const std::string& unitPath, bool& exists) {
    {
      // The inner block destroys the built unit before the second one is made, so the second can
      // draw on nothing but what reached the disk.
      Unit built;
      built.setPath(unitPath);
      // A unit type without create() goes straight to save(); the call is dropped at compile time,
      // so such a type still fits this template.
      if constexpr (requires { built.create(); }) built.create();
      built.save();
    }
    Unit again;
    again.setPath(unitPath);
    // exists() is asked before load() so that loading can't influence the answer, and load() then
    // runs even after a false. The PE case needs this: it expects exists() false and load() true.
    exists = again.exists();
    return again.load();
  };
}

TEST(SignatureUnitFrame, PartsGetTheirSuffixesAndTheCacheAnswersFollowTheParts) {
  const std::vector<FrameCase> cases = {
      // The byte-net model is never found on disk, so the PE unit never comes from its files;
      // asked anyway, it reads back its networks' caches (the short form of a network not loaded).
      {"pe",
       "_pe",
       frameOf<Engine1Database>(),
       {"_pem_hc.dat", "_pem_mc.dat", "_peb_vd.dat", "_peb_mc.dat", "_vc_vpt1ai.dat", "_vc_vcpt1ai.dat"},
       false,
       true},
      {"unknown content",
       "_unk",
       frameOf<Engine2Database>(),
       {"_pem_hc.dat", "_pem_mc.dat", "_peb_vd.dat", "_peb_mc.dat"},
       true,
       true},
      {"any content",
       "_any",
       frameOf<Engine2Database>(),
       {"_pem_hc.dat", "_pem_mc.dat", "_peb_vd.dat", "_peb_mc.dat"},
       true,
       true},
      {"pe heuristics",
       "_pehc",
       frameOf<Engine4Database>(),
       {"_pem_hc.dat", "_pem_mc.dat", "_peb_vd.dat", "_peb_mc.dat"},
       true,
       true},
      {"memory signatures",
       "_mems",
       frameOf<Engine5Database>(),
       {"_peb_vd.dat", "_peb_mc.dat", "_peb_cmd_vd.dat", "_peb_cmd_mc.dat"},
       true,
       true},
      {"office",
       "_ole",
       frameOf<Engine7Database>(),
       {"_pem_hc.dat", "_pem_mc.dat", "_peb_vd.dat", "_peb_mc.dat"},
       true,
       true},
      {"script heuristics", "_heurscript", frameOf<Engine8Database>(), {}, true, true},
      {"script",
       "_script",
       frameOf<ScriptDatabase>(),
       {"_scriptm_hc.dat", "_scriptm_mc.dat", "_scriptb_vd.dat", "_scriptb_mc.dat"},
       true,
       true},
      {"rtf",
       "_rtf",
       frameOf<RtfDatabase>(),
       {"_rtfm_hc.dat", "_rtfm_mc.dat", "_rtfb_vd.dat", "_rtfb_mc.dat"},
       true,
       true},
      {"pdf",
       "_pdf",
       frameOf<Engine3Database>(),
       {"_pem_hc.dat", "_pem_mc.dat", "_peb_vd.dat", "_peb_mc.dat"},
       true,
       true},
      {"registry", "_registry", frameOf<RegistryPathDatabase>(), {"_peb_vd.dat", "_peb_mc.dat"}, true, true},
      {"wmi", "_wmic", frameOf<WmicPathDatabase>(), {"_peb_vd.dat", "_peb_mc.dat"}, true, true},
  };
  // One directory serves all cases. The two Engine2Database rows build the same file endings, and
  // just "_unk" and "_any" in the unit path keep them from overwriting each other.
  TempDir dir;
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A generation number below 0x10000000 stands unpadded in the base name.
    const std::string unitPath = dir.file("vexo_004_1a") + c.suffix;
    bool exists = false;
    EXPECT_EQ(c.buildThenReload(unitPath, exists), c.loads);
    EXPECT_EQ(exists, c.exists);
    for (const char* file : c.files) EXPECT_TRUE(fileExists(unitPath + file)) << unitPath + file;
  }
}

// Shows that the refusal comes from the unit as a whole: its hash set and matcher are each found
// on disk, yet exists() on the unit stays false.
TEST(SignatureUnitFrame, PeUnitIsNeverTakenFromDiskEvenWithEveryFilePresent) {
  TempDir dir;
  const std::string unitPath = dir.file("vexo_004_7_pe");
  {
    Engine1Database unit;
    unit.setPath(unitPath);
    unit.create();
    unit.save();
  }
  // Even the byte-net model's own files cannot change the answer.
  std::ofstream(unitPath + "_vcai.dat") << "x";
  // One byte of content is enough here, because the test asks for exists() and never loads these
  // files.
  std::ofstream(unitPath + "_mftai.dat") << "x";
  Engine1Database unit;
  unit.setPath(unitPath);
  // These two checks rule out the simple reason for a false answer, namely that create() and
  // save() left the hash set or the matcher without files.
  EXPECT_TRUE(unit.hashSet->exists());
  EXPECT_TRUE(unit.matcher->exists());
  EXPECT_FALSE(unit.exists());
}

// The built-in entry-point signature (id 2) at 15,000 of 20,000 bytes, inside its window of the
// last 10,000 bytes.
Bytes builtInSample() {
  Bytes b(20000, 0);
  const Bytes code = {0x83, 0x3C, 0x24, 0xFE, 1, 2, 0x77, 0xFE, 3, 0x8D, 0x64, 0x24, 0xCC, 4, 5, 6, 0x83, 0xEC, 0xDC};
  // Fills offsets 15,000 to 15,018; the remaining bytes stay zero.
  std::memcpy(b.data() + 15000, code.data(), code.size());
  return b;
}

// Follows the loaded mark through both ways of filling the unit: it is 0 after create() and 1
// after a successful load(). save() runs in both states, but the signature count must be the same
// at the end.
TEST(SignatureUnitFrame, PeHeuristicsUnitAddsItsBuiltInSignatureOnlyWhenBuilt) {
  TempDir dir;
  const std::string unitPath = dir.file("vexo_004_3_pehc");
  const Bytes sample = builtInSample();
  int32_t builtCount = 0;
  {
    Engine4Database unit;
    unit.setPath(unitPath);
    unit.create();
    EXPECT_EQ(unit.loaded, 0);
    unit.save();
    // Taken after save(), when the built-in signature is in, to serve as the measure for the
    // reloaded unit further down.
    builtCount = unit.matcher->signatureCount();
    EXPECT_EQ(unit.matcher->match(sample.data(), sample.size(), nullptr, nullptr, false), std::vector<uint32_t>{2});
    // Outside its window the pattern is not the signature.
    Bytes early(20000, 0);
    // Moves the whole 19-byte pattern to offset 100. The window of a 20,000-byte buffer starts at
    // 20,000 - 10,000 = 10,000, so position alone decides that this copy is no match.
    std::memcpy(early.data() + 100, sample.data() + 15000, 19);
    EXPECT_TRUE(unit.matcher->match(early.data(), early.size(), nullptr, nullptr, false).empty());
  }
  Engine4Database loaded;
  loaded.setPath(unitPath);
  ASSERT_TRUE(loaded.exists());
  ASSERT_TRUE(loaded.load());
  EXPECT_EQ(loaded.loaded, 1);
  // Saving a loaded unit is the critical step: if save() added the built-in signature again, the
  // count would exceed builtCount.
  loaded.save();
  EXPECT_EQ(loaded.matcher->signatureCount(), builtCount);
  EXPECT_EQ(loaded.matcher->match(sample.data(), sample.size(), nullptr, nullptr, false), std::vector<uint32_t>{2});
}

// Nothing was ever saved under this path. The mark must follow the success of load(), not the mere
// call, or a unit that failed to load would pass for a loaded one.
TEST(SignatureUnitFrame, FailedLoadLeavesThePeHeuristicsUnitUnmarked) {
  TempDir dir;
  Engine4Database unit;
  unit.setPath(dir.file("nothing_pehc"));
  EXPECT_FALSE(unit.exists());
  EXPECT_FALSE(unit.load());
  EXPECT_EQ(unit.loaded, 0);
}

// Contrasts a unit whose create() reports a failing part with units that hide it, so a caller
// can't take a true answer from the latter as proof that files were opened.
TEST(SignatureUnitFrame, CreateAnswers) {
  TempDir dir;
  // The memory-signature unit stops at its first matcher: the command-line file is not started.
  const std::string mems = dir.file("g_mems");
  std::filesystem::create_directory(mems + "_peb_vd.dat");  // a directory can't be opened as the record file
  Engine5Database memory;
  memory.setPath(mems);
  EXPECT_FALSE(memory.create());
  // The absent second file proves that create() returned early and did not merely combine two
  // results at the end.
  EXPECT_FALSE(fileExists(mems + "_peb_cmd_vd.dat"));

  // The counterpart without the obstacle: the command-line file now appears, so its absence above
  // was due to the early stop.
  Engine5Database fine;
  fine.setPath(dir.file("h_mems"));
  EXPECT_TRUE(fine.create());
  EXPECT_TRUE(fileExists(dir.file("h_mems_peb_cmd_vd.dat")));

  // The other units answer true whatever their parts gave.
  const std::string nowhere = dir.file("missing/dir/g");
  Engine2Database content;
  content.setPath(nowhere + "_unk");
  EXPECT_TRUE(content.create());
  EXPECT_FALSE(fileExists(nowhere + "_unk_pem_hc.dat"));
  Engine1Database pe;
  pe.setPath(nowhere + "_pe");
  EXPECT_TRUE(pe.create());
}

// Both units are the same class and are open at the same time. A file shared between them would
// let the second save() disturb the first, so the signature is added to one unit and then looked
// for in both.
TEST(SignatureUnitFrame, TwoContentUnitsOfOneGenerationShareNoFile) {
  TempDir dir;
  const std::string base = dir.file("vexo_004_10");
  Engine2Database unknown, any;
  unknown.setPath(base + "_unk");
  any.setPath(base + "_any");
  EXPECT_NE(unknown.hashSet->recordFileName(), any.hashSet->recordFileName());
  EXPECT_NE(unknown.hashSet->indexFileName(), any.hashSet->indexFileName());
  unknown.create();
  any.create();
  std::string location = "*", pattern = "11223344";
  // The 5 is the id that match() reports later. The location "*" goes with a pattern that is found
  // at offset 1 of the data below, and not at its start.
  ASSERT_EQ(unknown.matcher->addSignature(5, location, pattern, true), 1);
  unknown.save();
  any.save();
  EXPECT_EQ(unknown.matcher->signatureCount(), 1);
  EXPECT_EQ(any.matcher->signatureCount(), 0);
  const Bytes data = {0, 0x11, 0x22, 0x33, 0x44, 0};
  EXPECT_EQ(unknown.matcher->match(data.data(), data.size(), nullptr, nullptr, false), std::vector<uint32_t>{5});
  EXPECT_TRUE(any.matcher->match(data.data(), data.size(), nullptr, nullptr, false).empty());
}

// ---- units filled from bundle entries ----

// A bundle holding the given text entries, opened for reading.
class BundleFixture : public ::testing::Test {
 protected:
  // The bundle file always has the same name within the test's directory, so a test puts all the
  // entries it needs into one call.
  void writeBundle(const std::vector<std::pair<std::string, std::string>>& entries) {
    SignatureFixtures::writeBundle(bundle, dir.file("b.bundle"), entries);
  }

  // The callable receives the open entry as a BundleEntryStream. The tests pass a lambda that
  // hands this stream on to their unit's loadFromBundle().
  template <class Fill>
  void withEntry(const std::string& name, Fill fill) {
    SignatureFixtures::withEntry(bundle, name, fill);
  }

  // Declared before the bundle and therefore destroyed after it, so the directory outlives the
  // object that was opened on a file inside it.
  TempDir dir;
  SignatureBundle bundle;
};

using PathListFixture = BundleFixture;

// Separates two results of one pass over an entry: the decoded paths in memory and the cut lines
// in the list file. A line can reach the file without giving a path, so the two are checked
// independently.
TEST_F(PathListFixture, PathLinesDecodeIntoTheListAndTheListFileKeepsEveryEntry) {
  const std::string first = hexOfWide(L"HKLM\\Run") +
                            ":1\n"                         // an ordinary path, flag '1'
                            "4100000042000000:0\n"         // eight bytes, two characters
                            "410000004200:7\n"             // six bytes: one character
                            "4100000:2\n"                  // seven digits: three bytes, an empty path
                            ":3\n"                         // empty path
                            "6100000062000000:9\n"         // lower-case digits decode alike
                            "41zz0000:1\n"                 // not hex: no entry, still in the list file
                            "41000000:\n"                  // one trailing ':' is no path line
                            "41000000::\n"                 // "::" is one, flag 0
                            "41000000:1:2\n"               // three fields
                            " 41000000:1\n"                // cut to nothing
                            "42000000:5 trailing words\n"  // cut at the blank
                            "42000000:1\n";                // the same path twice gives two entries
  const std::string second = "43000000:8\n\n";
  // The third entry has line feeds and a blank but no text, which is the case where the list file
  // must stay untouched.
  writeBundle({{"a.path.Registry", first}, {"b.path.Registry", second}, {"empty.path.Registry", "\n \n"}});

  const std::string unitPath = dir.file("vexo_004_2_registry");
  RegistryPathDatabase unit;
  unit.setPath(unitPath);
  unit.create();
  withEntry("a.path.Registry", [&](BundleEntryStream& s) { unit.loadFromBundle(bundle, s); });
  // A copy, so the entries loaded further down don't change what is compared here.
  const std::vector<PathEntry> paths = unit.paths();
  // Nine of the thirteen lines give a path. The flag is the character itself, so ":1" is stored as
  // '1' and not as the number 1, while "::" has no character and gives 0. Each character takes
  // four bytes, low byte first: 41000000 is L"A".
  const std::vector<std::pair<std::wstring, uint8_t>> expected = {{L"HKLM\\Run", '1'}, {L"AB", '0'}, {L"A", '7'},
                                                                  {L"", '2'},          {L"", '3'},   {L"ab", '9'},
                                                                  {L"A", 0},           {L"B", '5'},  {L"B", '1'}};
  // Must stop the test on a mismatch, since the loop indexes both lists by the expected size.
  ASSERT_EQ(paths.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(paths[i].path, expected[i].first) << i;
    EXPECT_EQ(paths[i].flag, expected[i].second) << i;
  }
  // Read before save() is called, so the lines have to be in the file by the time loadFromBundle()
  // returns.
  const std::string firstFile = unscramble(readFile(unitPath + "_path.dat"), RegistryPathDatabase::kListKey);
  const std::string& listFile = firstFile;
  EXPECT_NE(listFile.find("41zz0000:1\n"), std::string::npos);
  // The line "42000000:5 trailing words" arrives here cut at the blank, so the file holds the cut
  // form and not the bundle's text. No blank may be left anywhere in the file.
  EXPECT_NE(listFile.find("42000000:5\n"), std::string::npos);
  EXPECT_EQ(listFile.find(" "), std::string::npos);

  // The second entry adds its paths and its lines to the file; an entry without a non-empty
  // line leaves the file alone.
  withEntry("b.path.Registry", [&](BundleEntryStream& s) { unit.loadFromBundle(bundle, s); });
  withEntry("empty.path.Registry", [&](BundleEntryStream& s) { unit.loadFromBundle(bundle, s); });
  EXPECT_EQ(unit.paths().size(), expected.size() + 1);
  EXPECT_EQ(unit.paths().back().path, L"C");
  // Compares the whole file: the new line is appended behind the old ones, the empty line after it
  // is dropped, and the entry without text adds nothing.
  EXPECT_EQ(unscramble(readFile(unitPath + "_path.dat"), RegistryPathDatabase::kListKey), firstFile + "43000000:8\n");
  unit.save();

  // A later run takes the same list from the file.
  RegistryPathDatabase again;
  again.setPath(unitPath);
  ASSERT_TRUE(again.exists());
  ASSERT_TRUE(again.load());
  // Order, flags and duplicates must survive the round trip; L"B" stands in both lists twice, with
  // '5' and with '1'.
  const std::vector<PathEntry> reloaded = again.paths(), built = unit.paths();
  ASSERT_EQ(reloaded.size(), built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    EXPECT_EQ(reloaded[i].path, built[i].path) << i;
    EXPECT_EQ(reloaded[i].flag, built[i].flag) << i;
  }
}

TEST_F(PathListFixture, WmiUnitKeepsItsOwnListFileAndLoadsWithoutOne) {
  writeBundle({{"x.paths.wmic", hexOfWide(L"root\\cimv2") + ":1\n"}});
  const std::string unitPath = dir.file("vexo_004_2_wmic");
  {
    WmicPathDatabase unit;
    unit.setPath(unitPath);
    // The ending is "_paths.dat" here but "_path.dat" for the registry unit.
    EXPECT_EQ(unit.listPath, unitPath + "_paths.dat");
    unit.create();
    withEntry("x.paths.wmic", [&](BundleEntryStream& s) { unit.loadFromBundle(bundle, s); });
    unit.save();
  }
  WmicPathDatabase again;
  again.setPath(unitPath);
  ASSERT_TRUE(again.load());
  ASSERT_EQ(again.paths().size(), 1u);
  EXPECT_EQ(again.paths()[0].path, L"root\\cimv2");

  // A missing list file leaves the list empty and the load still succeeds; only malformed lines
  // likewise.
  std::filesystem::remove(unitPath + "_paths.dat");
  // The matcher's files from the block above are still in place, so the missing list is the one
  // difference from the load that succeeded before.
  WmicPathDatabase bare;
  bare.setPath(unitPath);
  EXPECT_TRUE(bare.load());
  EXPECT_TRUE(bare.paths().empty());
  // "zz" is not hex and "41:" ends in a single ':', so neither line gives a path. The temporary
  // stream closes at the end of the statement, which puts the text on disk before the next unit
  // loads it.
  std::ofstream(unitPath + "_paths.dat", std::ios::binary) << unscramble("zz:1\n41:\n", PathListUnit::kListKey);
  WmicPathDatabase malformed;
  malformed.setPath(unitPath);
  EXPECT_TRUE(malformed.load());
  EXPECT_TRUE(malformed.paths().empty());

  // Without the matcher's files nothing is loaded.
  WmicPathDatabase none;
  none.setPath(dir.file("other_wmic"));
  EXPECT_FALSE(none.exists());
  EXPECT_FALSE(none.load());
}

// Adds the name cache that buffer units need while compiling: a signature's name goes into the
// cache and the matcher reports an id. The tests call finish() on the cache before they ask
// nameOf() for that id.
class BufferUnitFixture : public BundleFixture {
 protected:
  void SetUp() override {
    // The path and create() come before any unit is filled. A failed assertion in SetUp makes the
    // framework skip the test body, so no test runs on a cache that was not created.
    names.setPath(dir.file("vexo_004_5"));
    ASSERT_TRUE(names.create());
  }
  NameCache names;
};

// Traces seven lines through two sieves. Six have text left after cutting and go to the side list;
// four of those have one ':' and enough comma fields and are compiled. A side list can thus hold
// lines that never became signatures.
TEST_F(BufferUnitFixture, SignatureLinesCompileAndEveryCutLineGoesToTheSideList) {
  const std::string entry =
      "Mail.Bad:outlook,*,11223344\n"            // no tag
      "Mail.Tagged:mime,*,55667788,\n"           // one trailing comma is still a signature line
      "Mail.Empty:outlook,,99AABBCC\n"           // empty location passed on
      "Mail.Two:outlook,*\n"                     // two comma fields: no signature
      "Mail:Three:outlook,*,DDEEFF00\n"          // second ':': no signature
      "\tMail.Tab:outlook,*,01020304\n"          // cut to nothing
      "Mail.High:outlook,*,0A0B\xC3\xA9tail\n";  // cut before the byte of 128 or more
  writeBundle({{"x.obles", entry}});
  const std::string unitPath = dir.file("vexo_004_5_tbi");
  BufferSignatureDatabase unit(kMailBlackListKey);
  unit.setPath(unitPath);
  EXPECT_EQ(unit.sideListPath, unitPath + ".dat");
  unit.create();
  withEntry("x.obles", [&](BundleEntryStream& s) { unit.loadFromBundle(bundle, s, names); });
  unit.save();
  ASSERT_TRUE(names.finish());

  const Lines kept = {"Mail.Bad:outlook,*,11223344", "Mail.Tagged:mime,*,55667788,",  "Mail.Empty:outlook,,99AABBCC",
                      "Mail.Two:outlook,*",          "Mail:Three:outlook,*,DDEEFF00", "Mail.High:outlook,*,0A0B"};
  std::string expected;
  for (const std::string& line : kept) expected += line + "\n";
  // The file is scrambled with the low eight bits of the key given to the constructor. Lines keep
  // their bundle order, the refused ones included.
  EXPECT_EQ(unscramble(readFile(unit.sideListPath), kMailBlackListKey & 0xFF), expected);

  // Holds four patterns with zero bytes between them. The last is the pattern of the refused
  // "Mail:Three" line, so finding it would mean that the line was compiled. The bytes 0A 0B are
  // absent, so Mail.High counts as a signature but gives no hit.
  const Bytes data = {0x11, 0x22, 0x33, 0x44, 0, 0x55, 0x66, 0x77, 0x88, 0,
                      0x99, 0xAA, 0xBB, 0xCC, 0, 0xDD, 0xEE, 0xFF, 0x00};
  std::vector<std::string> found;
  for (uint32_t id : unit.matcher->match(data.data(), data.size(), nullptr, nullptr, false))
    found.push_back(names.nameOf(id));
  // Sorted so that the comparison doesn't depend on the order in which match() reports ids.
  std::sort(found.begin(), found.end());
  // The signature with an empty location is compiled; where it may match is the matcher's
  // business.
  EXPECT_EQ(unit.matcher->signatureCount(), 4);  // Bad, Tagged, Empty and the cut High
  // The word before the first comma shapes the stored name: "outlook" leaves it plain, while
  // "mime" gives the longer form with "v2,mime," in front.
  EXPECT_EQ(found, (Lines{"Mail.Bad", "v2,mime,Mail.Tagged"}));
}

// Walks one path through three states: matcher files present, matcher files removed with a usable
// side list, and matcher files removed with a side list that fails to compile.
TEST_F(BufferUnitFixture, LoadPrefersTheMatcherFilesAndOtherwiseRecompilesTheSideList) {
  writeBundle({{"x.obvls", "Body.One:outlook,*,11223344\n"}});
  const std::string unitPath = dir.file("vexo_004_5_gts");
  {
    BufferSignatureDatabase unit(kMailBodyBlackListKey);
    unit.setPath(unitPath);
    unit.create();
    withEntry("x.obvls", [&](BundleEntryStream& s) { unit.loadFromBundle(bundle, s, names); });
    unit.save();
  }
  // A side list that differs from the compiled matcher is ignored while the matcher files exist.
  std::ofstream(unitPath + ".dat", std::ios::binary)
      << unscramble("Body.Two:outlook,*,55667788\n", kMailBodyBlackListKey & 0xFF);
  BufferSignatureDatabase cached(kMailBodyBlackListKey);
  cached.setPath(unitPath);
  ASSERT_TRUE(cached.exists());
  ASSERT_TRUE(cached.load(names));
  EXPECT_EQ(cached.matcher->signatureCount(), 1);

  // With these two files gone exists() turns false, but load() can still succeed from the side
  // list. A caller who skips load() after a false exists() would miss that.
  std::filesystem::remove(unitPath + "_mc.dat");
  std::filesystem::remove(unitPath + "_vd.dat");
  BufferSignatureDatabase rebuilt(kMailBodyBlackListKey);
  rebuilt.setPath(unitPath);
  EXPECT_FALSE(rebuilt.exists());
  EXPECT_TRUE(rebuilt.load(names));
  EXPECT_EQ(rebuilt.matcher->signatureCount(), 1);
  const Bytes two = {0, 0x55, 0x66, 0x77, 0x88, 0};
  const std::vector<uint32_t> ids = rebuilt.matcher->match(two.data(), two.size(), nullptr, nullptr, false);
  // The id is looked up by index below, so a wrong number of hits must end the test here. The name
  // Body.Two then proves that the rewritten side list was compiled and not the earlier matcher.
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(names.finish());
  EXPECT_EQ(names.nameOf(ids[0]), "Body.Two");

  // A side-list line the matcher rejects fails the load; a malformed one doesn't.
  std::ofstream(unitPath + ".dat", std::ios::binary)
      << unscramble("not a signature\nBody.Bad:outlook,*,XYZ\n", kMailBodyBlackListKey & 0xFF);
  // remove() returns false for a file that isn't there and doesn't throw, so this works whether or
  // not the rebuilt unit wrote its matcher files again.
  std::filesystem::remove(unitPath + "_mc.dat");
  std::filesystem::remove(unitPath + "_vd.dat");
  BufferSignatureDatabase rejected(kMailBodyBlackListKey);
  rejected.setPath(unitPath);
  // The first line has no ':' and is passed over; the second has the right form, but "XYZ" is not
  // a hex pattern, and that alone makes the load fail.
  EXPECT_FALSE(rejected.load(names));
}

// Each line is cut to nothing, so no signature is compiled and no side list is written. exists()
// must then be false although create() and save() both ran.
TEST_F(BufferUnitFixture, AnEntryWithoutLinesLeavesNoSideList) {
  writeBundle({{"x.obles", "\n  \n\t\n"}});
  BufferSignatureDatabase unit(kMailBlackListKey);
  unit.setPath(dir.file("vexo_004_5_tbi"));
  unit.create();
  withEntry("x.obles", [&](BundleEntryStream& s) { unit.loadFromBundle(bundle, s, names); });
  unit.save();
  EXPECT_FALSE(fileExists(unit.sideListPath));
  EXPECT_EQ(unit.matcher->signatureCount(), 0);
  EXPECT_FALSE(unit.exists());
}

// ---- path-name signatures ----

void identity(std::vector<std::wstring>& out, const std::wstring& pattern) { out.push_back(pattern); }
// Leaves the output as it was, so the unit sees an expansion with no patterns.
void nothing(std::vector<std::wstring>&, const std::wstring&) {}
// Ignores its input and gives a pattern ending in "**", which the unit accepts from a line but
// makes no entry of.
void onlyRefused(std::vector<std::wstring>& out, const std::wstring&) { out.push_back(L"C:/a/**"); }

// Sets the unit's path but leaves create() to the tests, because some of them first put their own
// content into the data file.
class FnsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    names.setPath(dir.file("vexo_004_9"));
    ASSERT_TRUE(names.create());
    unit.setPath(dir.file("vexo_004_9_fns"));
  }
  TempDir dir;
  NameCache names;
  FnsDatabase unit;
};

// Keeps two outcomes apart: whether the line is accepted, and whether its pattern becomes an
// entry. Many lines are accepted and add nothing, so the return value doesn't tell a caller that a
// path is now watched for.
TEST_F(FnsFixture, BundleLinesAreAcceptedOrRefusedAsTheirFieldsAndPatternsSay) {
  struct Case {
    const wchar_t* line;
    FnsDatabase::ExpandPath expand;
    bool accepted;
    // What this one line adds, not the total so far.
    size_t entriesAdded;
  };
  const std::vector<Case> cases = {
      {L"Name,C:/x/*.exe,", identity, true, 1},  // a trailing comma still gives two fields
      {L"Name", identity, false, 0},
      {L"A,B,C:/x", identity, false, 0},
      {L"Name,C:/x", nullptr, false, 0},     // no callback refuses every line
      {L"Name,C:/x", nothing, false, 0},     // an empty expansion refuses the line
      {L"Name,C:/x", onlyRefused, true, 0},  // only refused patterns: accepted, no entry
      {L"Name,C:/a/**", identity, true, 0},
      {L"Name,C:/**/**/x", identity, true, 0},
      {L"Name,C:/*/**/x", identity, true, 0},
      {L"Name,C:/**/*/x", identity, true, 0},
      {L"Name,C:/a/b**c", identity, true, 0},
      {L"Name,C:/a/b*?c", identity, true, 0},
      {L"Name,C:/a/b?*c", identity, true, 0},
      {L"Name,C:/a/b??c", identity, true, 1},
      {L"Name,C:/**/x.exe", identity, true, 1},
      {L"Name,C:", identity, true, 1},    // the drive alone
      {L"Name,Cx/a", identity, true, 0},  // no drive designator
      {L"Name,/a/b", identity, true, 0},
  };
  ASSERT_TRUE(unit.create());
  // All rows feed the same unit, so the expected size is a running sum; a row that adds nothing
  // must leave it unchanged.
  size_t entries = 0;
  for (const Case& c : cases) {
    // Narrows each wide character to a char for the message, which loses nothing because the lines
    // are plain ASCII.
    SCOPED_TRACE(testing::Message() << std::string(c.line, c.line + std::wcslen(c.line)));
    EXPECT_EQ(unit.loadFromBundle(c.line, names, c.expand), c.accepted);
    entries += c.entriesAdded;
    EXPECT_EQ(unit.entries().size(), entries);
  }
  unit.save();
}

TEST_F(FnsFixture, DataFileRebuildsTheSameEntries) {
  ASSERT_TRUE(unit.create());
  ASSERT_TRUE(unit.loadFromBundle(L"Bad.One,C:/**/x.exe", names, identity));
  ASSERT_TRUE(unit.loadFromBundle(L"Bad.Two,*:/home/*/y", names, identity));
  // A refused line must leave no trace; the count of two line feeds in the file below depends on
  // this.
  ASSERT_FALSE(unit.loadFromBundle(L"Never", names, identity));
  unit.save();
  ASSERT_TRUE(names.finish());

  const std::string text = unscramble(readFile(unit.path()), FnsDatabase::kFileKey);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // Searching backwards from position 0 can match only at the start, so this tests that the file
  // begins with the pattern and its '|'.
  EXPECT_EQ(text.rfind("C:/**/x.exe|", 0), 0u);

  FnsDatabase again;
  again.setPath(dir.file("vexo_004_9_fns"));
  ASSERT_TRUE(again.exists());
  // Loading takes a callback too, because the file holds patterns as text and not the split
  // components that are compared below.
  ASSERT_TRUE(again.load(identity));
  ASSERT_EQ(again.entries().size(), unit.entries().size());
  for (size_t i = 0; i < unit.entries().size(); ++i) {
    EXPECT_EQ(again.entries()[i].components, unit.entries()[i].components);
    EXPECT_EQ(again.entries()[i].id, unit.entries()[i].id);
  }
  // The id stored in the file still leads to the right name in the cache, and index 1 shows that
  // the order of the lines was kept.
  EXPECT_EQ(names.nameOf(static_cast<uint32_t>(again.entries()[1].id)), "Bad.Two");
}

// Entries read before a bad line stay in the unit even though load() answers false, so a caller
// has to go by the return value and not by whether entries() is empty.
TEST_F(FnsFixture, DamagedDataFileStopsAtTheFirstBadLineWithoutThrowing) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
    size_t entries;
  };
  // The number is judged as std::stoi would: leading blanks, a sign and trailing text pass, so "
  // -7tail" loads. 4294967295 exceeds the signed maximum of 2147483647 and fails, as does "x".
  const std::vector<Case> cases = {
      {"empty file", "", true, 0},
      {"last line without a line feed", "C:/a|1\nC:/b|2", true, 2},
      {"empty line in the middle", "C:/a|1\n\nC:/b|2\n", false, 1},
      {"no digits", "C:/a|1\nC:/b|x\n", false, 1},
      {"past the 32-bit range", "C:/a|4294967295\n", false, 0},
      {"blanks and a sign before the digits", "C:/a| -7tail\n", true, 1},
      {"three fields", "C:/a|1|2\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before load() opens it.
    std::ofstream(unit.path(), std::ios::binary | std::ios::trunc) << unscramble(c.text, FnsDatabase::kFileKey);
    FnsDatabase loaded;
    loaded.setPath(dir.file("vexo_004_9_fns"));
    // Starts as false so that it has a defined value even if load() throws before the assignment.
    bool result = false;
    EXPECT_NO_THROW(result = loaded.load(identity));
    EXPECT_EQ(result, c.loads);
    EXPECT_EQ(loaded.entries().size(), c.entries);
  }
  // A missing file fails to load, whereas the empty file in the first row loads with no entries.
  FnsDatabase missing;
  missing.setPath(dir.file("nothing_fns"));
  EXPECT_FALSE(missing.exists());
  EXPECT_FALSE(missing.load(identity));
}

TEST_F(FnsFixture, CreateEmptiesAFileLeftByAnEarlierBuild) {
  std::ofstream(unit.path()) << "stale";
  ASSERT_TRUE(unit.create());
  ASSERT_TRUE(unit.loadFromBundle(L"N,C:/a", names, identity));
  unit.save();
  // The fresh cache gives its first name the id 0, hence "|0". Had create() kept the old content,
  // the file would start with the bytes of "stale" and the comparison would fail.
  EXPECT_EQ(unscramble(readFile(unit.path()), FnsDatabase::kFileKey).substr(0, 6), "C:/a|0");
}

}  // namespace
