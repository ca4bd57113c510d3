// The model entries of a bundle reach the PE, document, PDF and script models, and whole-file scans of a
// generation built from them give the model records.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "parsers/support/PeView.h"
#include "units/Engine1Database.h"
#include "units/Engine3Database.h"
#include "units/Engine7Database.h"
#include "units/Engine8Database.h"
#include "units/EngineStages.h"
#include "foundation/TextEncoding.h"
#include "generation/support/GenerationTestSupport.h"
#include "heuristics/FeatureArray.h"
#include "heuristics/PeFeatureExtractor.h"
#include "heuristics/support/ByteNetFixtures.h"
#include "heuristics/support/ModelClassFixtures.h"
#include "heuristics/support/ModelSampleFiles.h"
#include "heuristics/support/PeFeatureExtractorTestPeer.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/core/ScanStageTable.h"
#include "units/EngineUnits.h"

using namespace modelclass;
using namespace modelsample;

namespace {

// Builds generations from generated model entries and looks at them in two ways: directly, through
// the loaded units, and through whole-file scans whose detections and white-list reports are
// collected.
class ModelEntriesTest : public GenerationFixture {
 public:
  void SetUp() override {
    ScanStageTable stages;
    registerEngineStages(stages);
    Scanner::setStageTable(stages);
    GenerationFixture::SetUp();
  }

  // A whole-file scan at a heuristic level with the given options (every detection kept).
  FileScanResult scan(const std::string& path, int level, std::uint32_t options) {
    // The hook is how the second opinion becomes visible to a test, as it is not read from the
    // scan result itself.
    ScannerHooks hooks;
    hooks.whitelistReport = &rememberReport;
    Scanner::setHooks(hooks);
    // The list is static and the hook only appends, so without this the records of an earlier scan
    // would be counted again.
    reported.clear();
    FileScanRequest request;
    request.flags = kScanVirus;
    request.options = kOptionKeepAllDetections | options;
    request.level = level;
    // The tests scan the same path repeatedly under different bundles and expect different
    // records, so a result remembered from an earlier scan would be wrong.
    request.noCache = 1;
    request.path = fromUtf8(path);
    FileScanResult result;
    Scanner::scanFile(request, result);
    return result;
  }

  // The model records of a whole-file scan at a heuristic level, (name, score): the detection
  // and the second opinion, which the scanner hands to the white-list report.
  std::vector<std::pair<std::string, std::int32_t>> modelRecords(const std::string& path, int level) {
    // Detections with the generic tag come first and the reported ones follow unfiltered. A file
    // with both therefore gives {"HEUR:Malware.Win64.Gen", 4} and then
    // {"ST-Heur:HEUR:Malware.Win64.Gen", 4}, the order the expected tables use.
    const FileScanResult result = scan(path, level, kOptionModelVerdicts);
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (std::size_t i = 0; i < result.detections.size(); ++i)
      if (result.detections[i].tag == kGenericDetectionTag)
        out.emplace_back(toUtf8(result.detections[i].name), result.detections[i].score);
    out.insert(out.end(), reported.begin(), reported.end());
    return out;
  }

  // Static because the hook is set without an object; that is also why the records go to a static
  // list.
  static void rememberReport(const FileScanRequest&, const FileScanResult& result) {
    for (std::size_t i = 0; i < result.detections.size(); ++i)
      reported.emplace_back(toUtf8(result.detections[i].name), result.detections[i].score);
  }
  static inline std::vector<std::pair<std::string, std::int32_t>> reported;

  // The bytes of an installed x86-64 mingw runtime DLL; empty when there is none.
  static std::string runtimeDll() {
    const std::vector<std::string> dlls = mingwRuntimeDlls(false, true);
    if (dlls.empty()) return {};
    // Binary mode keeps the bytes exact, which the hash record built from them relies on. A file
    // that cannot be opened gives an empty string, and the callers then skip just as if no DLL
    // were installed.
    std::ifstream in(dlls.front(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

}  // namespace

// Each entry fills exactly its own sub-model: one bundle holds them all, each marked (its first
// level threshold, or its class name) with the sub-model it is meant for.
TEST_F(ModelEntriesTest, EveryModelEntryLoadsItsSubModel) {
  struct Case {
    const char* entry;
    Kind kind;
    int part;  // 1-3 trees, 4 "s", 5 "c"
  } cases[] = {
      {".ai_p_v4_t1", Kind::Pe, 1},     {".ai_p_v4_t2", Kind::Pe, 2},     {".ai_p_v4_t3", Kind::Pe, 3},
      {".ai_p_vs", Kind::Pe, 4},        {".ai_p_vc", Kind::Pe, 5},        {".ai_d_v1_t1", Kind::Doc, 1},
      {".ai_d_v1_t2", Kind::Doc, 2},    {".ai_d_v1_t3", Kind::Doc, 3},    {".ai_d_vs", Kind::Doc, 4},
      {".ai_d_vc", Kind::Doc, 5},       {".ai_f_v1_t1", Kind::Pdf, 1},    {".ai_f_v1_t2", Kind::Pdf, 2},
      {".ai_f_v1_t3", Kind::Pdf, 3},    {".ai_f_vs", Kind::Pdf, 4},       {".ai_f_vc", Kind::Pdf, 5},
      {".ai_s_v1_t1", Kind::Script, 1}, {".ai_s_v1_t2", Kind::Script, 2}, {".ai_s_v1_t3", Kind::Script, 3},
      {".ai_s_vs", Kind::Script, 4},    {".ai_s_vc", Kind::Script, 5},
  };
  // Gives each tree its own threshold, because the part adds at most 0.04 here and the kind moves
  // in steps of 0.1. Part 3 of a kind with value 2, for example, gets 0.23. A tree loaded into the
  // wrong place then shows a foreign number.
  auto mark = [](const Case& c) { return 0.01 * c.part + 0.1 * static_cast<int>(c.kind); };
  // The kind alone is enough here, since each kind has just one class entry in the table.
  auto className = [](const Case& c) { return std::string("Class.") + std::to_string(static_cast<int>(c.kind)); };
  BundleMembers members;
  for (const Case& c : cases) {
    Stage stage = levelStage(4);
    stage.level1 = mark(c);
    const auto values = c.part == 5 ? classValues(c.kind, className(c)) : treeValues(c.kind, stage, c.part);
    // The names differ only in their suffix, so the suffix alone has to lead an entry to its
    // sub-model.
    members.emplace_back(std::string("m") + c.entry, entryBytes(values));
  }
  ASSERT_TRUE(buildFrom(members));
  Scanner::DatabaseReference database;
  ASSERT_TRUE(database);
  for (const Case& c : cases) {
    // The four units hold models of different types. Casting each branch to the shared ModelParts
    // base gives the conditional one common type and lets the checks below serve all of them.
    ModelParts& parts = c.kind == Kind::Pe    ? static_cast<ModelParts&>(*unitOf<UnitSlot::Pe>(*database)->peModel)
                        : c.kind == Kind::Doc ? static_cast<ModelParts&>(*unitOf<UnitSlot::Office>(*database)->model)
                        : c.kind == Kind::Script
                            ? static_cast<ModelParts&>(*unitOf<UnitSlot::ScriptHeuristics>(*database)->model)
                            : static_cast<ModelParts&>(*unitOf<UnitSlot::Pdf>(*database)->model);
    if (c.part == 5) {
      ASSERT_TRUE(parts.c.loaded) << c.entry;
      EXPECT_EQ(std::string(parts.c.names[1].data()), className(c)) << c.entry;
      // A class entry has no tree, so the threshold checks do not apply to it.
      continue;
    }
    const TreeCascade& tree = c.part == 4 ? parts.s : parts.tree(c.part);
    ASSERT_TRUE(tree.loaded) << c.entry;
    ASSERT_EQ(tree.levelStages.size(), 1u) << c.entry;
    // Position 3 of a loaded stage is where the level1 value set above comes back.
    EXPECT_DOUBLE_EQ(tree.levelStages[0][3], mark(c)) << c.entry;
    // The layer is compared for PE trees only; there the "s" tree is expected to carry layer 4.
    if (c.kind == Kind::Pe) {
      EXPECT_EQ(tree.layer, c.part) << c.entry;
    }
  }
}

// Whole-file scans: the model records, their names and the level each heuristic level needs.
TEST_F(ModelEntriesTest, ScansGiveModelRecords) {
  const std::vector<std::string> dlls = mingwRuntimeDlls(false, true);
  if (dlls.empty()) GTEST_SKIP() << "no x86-64 mingw runtime DLL is installed";
  const std::string dll = dlls.front();
  const std::string pdf = work.write("sample.pdf", kPdf);
  const std::string doc = work.write("sample.doc", macroDocument());
  // The extension is in upper case on purpose: the records expected below still say "vbs".
  const std::string script = work.write("dropper.VBS", "Set shell = CreateObject(\"WScript.Shell\")\n");

  using Records = std::vector<std::pair<std::string, std::int32_t>>;
  // The cases follow one rule: a record appears when the tree's level and the heuristic level add
  // up to at least 5. Level 3 at heuristic level 2 gives 5 and is reported, level 3 at heuristic
  // level 1 gives 4 and is not. An empty list means that the scan must add no model record at all.
  struct Case {
    const char* what;
    int treeLevel;  // of t1 in every model
    bool secondOpinion;
    int scanLevel;
    Records pe, pdf, doc, script;
  } cases[] = {
      {"level 4 with a second opinion",
       4,
       true,
       1,
       {{"HEUR:Malware.Win64.Gen", 4}, {"ST-Heur:HEUR:Malware.Win64.Gen", 4}},
       {{"Trojan.Win32.Agent", 4}, {"ST-Heur:Trojan.Win32.Agent", 4}},
       {{"Trojan.Win32.Agent", 4}, {"ST-Heur:Trojan.Win32.Agent", 4}},
       {{"HEUR:Malware.vbs.Gen", 4}, {"ST-Heur:HEUR:Malware.vbs.Gen", 4}}},
      {"level 3 is enough at heuristic level 2",
       3,
       false,
       2,
       {{"HEUR:Malware.Win64.Gen", 3}},
       {{"Trojan.Win32.Agent", 3}},
       {{"Trojan.Win32.Agent", 3}},
       {{"HEUR:Malware.vbs.Gen", 3}}},
      {"level 3 is not enough at heuristic level 1", 3, false, 1, {}, {}, {}, {}},
      {"level 2 is enough at heuristic level 3",
       2,
       false,
       3,
       {{"HEUR:Malware.Win64.Gen", 2}},
       {{"Trojan.Win32.Agent", 2}},
       {{"Trojan.Win32.Agent", 2}},
       {{"HEUR:Malware.vbs.Gen", 2}}},
      {"level 2 is not enough at heuristic level 2", 2, false, 2, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    BundleMembers members;
    // The first element names std::pair because the element type is deduced from it; the bare
    // braces after it have no type of their own.
    for (const auto& [prefix, kind] : {std::pair{".ai_p_v4", Kind::Pe},
                                       {".ai_f_v1", Kind::Pdf},
                                       {".ai_d_v1", Kind::Doc},
                                       {".ai_s_v1", Kind::Script}}) {
      // Every stage runs on every file here, so the PDF trees speak only for files with objects.
      const int gate = kind == Kind::Pdf ? 1 : -1;
      members.emplace_back(std::string("m") + prefix + "_t1",
                           entryBytes(treeValues(kind, levelStage(c.treeLevel, gate))));
      // Cuts the version off, as the "_vs" and "_vc" entries carry none: ".ai_p_v4" becomes
      // ".ai_p", which leads to "m.ai_p_vs".
      const std::string shortPrefix = std::string(prefix).substr(0, 5);
      // The second opinion is at level 4 whatever the case asks of t1, so its score does not
      // follow treeLevel.
      if (c.secondOpinion)
        members.emplace_back("m" + shortPrefix + "_vs", entryBytes(treeValues(kind, levelStage(4, gate), 2)));
      // The PE namer is left out, so its records carry the generic 64-bit name; script names come
      // from the type, whatever the namer says.
      if (kind != Kind::Pe)
        members.emplace_back("m" + shortPrefix + "_vc", entryBytes(classValues(kind, "Trojan.Win32.Agent")));
    }
    // Each case replaces the generation, so the scans below see only the entries of this case.
    ASSERT_TRUE(buildFrom(members)) << c.what;
    // The path is printed because the DLL differs from one machine to another.
    EXPECT_EQ(modelRecords(dll, c.scanLevel), c.pe) << c.what << ": " << dll;
    EXPECT_EQ(modelRecords(pdf, c.scanLevel), c.pdf) << c.what;
    EXPECT_EQ(modelRecords(doc, c.scanLevel), c.doc) << c.what;
    EXPECT_EQ(modelRecords(script, c.scanLevel), c.script) << c.what;
  }
}

// The byte network's entries: ".ai_vp_*" fill its four networks, ".ai_vcp_*" its PE part, each
// marked with the part it is meant for.
TEST_F(ModelEntriesTest, ByteNetEntriesReachTheirNetworksAndPePart) {
  BundleMembers members;
  // Both arrays are indexed by part - 1, with "_vs" as part 4, so a network and the tree of the
  // same part stand at the same index.
  const char* nets[] = {".ai_vp_v1_t1", ".ai_vp_v1_t2", ".ai_vp_v1_t3", ".ai_vp_vs"};
  const char* trees[] = {".ai_vcp_v1_t1", ".ai_vcp_v1_t2", ".ai_vcp_v1_t3", ".ai_vcp_vs"};
  for (int part = 1; part <= 4; ++part) {
    bytenet::NetEntry net = bytenet::tinyNet(2, 2, static_cast<unsigned>(part));
    // Marks the network: part 3 is written as 103.0 and must be read back as the integer 103.
    net.reservedA = {100.0 + part};
    members.emplace_back(std::string("m") + nets[part - 1], entryBytes(bytenet::netEntry(net)));
    Stage stage = levelStage(4);
    // Marks the tree of the same part, so that a mix-up between networks and trees, or between two
    // parts, shows in the values.
    stage.level1 = 0.01 * part;
    members.emplace_back(std::string("m") + trees[part - 1], entryBytes(treeValues(Kind::Pe, stage, part)));
  }
  members.emplace_back("m.ai_vcp_vc", entryBytes(classValues(Kind::Pe, "Class.Net")));
  ASSERT_TRUE(buildFrom(members));
  Scanner::DatabaseReference database;
  ASSERT_TRUE(database);
  ByteNetModel& model = *unitOf<UnitSlot::Pe>(*database)->byteNetModel;
  // This is a PeModel of its own inside the byte network, distinct from the unit's peModel
  // although both have the same type. That makes it possible to load an entry into the wrong one,
  // which the last check rules out.
  PeModel& pe = model.pePart();
  for (int part = 1; part <= 4; ++part) {
    ASSERT_TRUE(model.net(part).loaded) << nets[part - 1];
    EXPECT_EQ(model.net(part).reservedA, std::vector<std::int32_t>{100 + part}) << nets[part - 1];
    const TreeCascade& tree = part == 4 ? pe.s : pe.tree(part);
    ASSERT_TRUE(tree.loaded) << trees[part - 1];
    EXPECT_DOUBLE_EQ(tree.levelStages[0][3], 0.01 * part) << trees[part - 1];
  }
  ASSERT_TRUE(pe.c.loaded);
  EXPECT_EQ(std::string(pe.c.names[1].data()), "Class.Net");
  // The unit's own PE model got none of them.
  const PeModel& own = *unitOf<UnitSlot::Pe>(*database)->peModel;
  // A single loaded part is enough to fail the test.
  EXPECT_FALSE(own.t1.loaded || own.t2.loaded || own.t3.loaded || own.s.loaded || own.c.loaded);
}

// Engine 1 asks the byte network when the PE model gives no verdict: its names end in ".De".
TEST_F(ModelEntriesTest, ByteNetVerdictsOfAWholeFileScan) {
  const std::vector<std::string> dlls = mingwRuntimeDlls(false, true);
  if (dlls.empty()) GTEST_SKIP() << "no x86-64 mingw runtime DLL is installed";
  using Records = std::vector<std::pair<std::string, std::int32_t>>;
  // Every case loads the network with its own trees and a second opinion; the two flags add the
  // namer and the unit's PE model. In the last case one ".Gen" record is expected and no
  // "ST-Heur:" one, although "_vcp_vs" is in the bundle, which shows that the network was not
  // asked.
  struct Case {
    const char* what;
    bool peModel;  // the unit's own PE model detects too
    bool namer;
    Records records;
  } cases[] = {
      {"generic names", false, false, {{"HEUR:Malware.Win64.De", 4}, {"ST-Heur:HEUR:Malware.Win64.De", 4}}},
      {"the namer's names", false, true, {{"Trojan.Win64.De", 4}, {"ST-Heur:Trojan.Win64.De", 4}}},
      {"the PE model speaks first", true, false, {{"HEUR:Malware.Win64.Gen", 4}}},
  };
  for (const Case& c : cases) {
    BundleMembers members = {
        {"m.ai_vp_v1_t1", entryBytes(bytenet::netEntry(bytenet::tinyNet(2, 3, 1)))},
        {"m.ai_vp_vs", entryBytes(bytenet::netEntry(bytenet::tinyNet(3, 2, 2)))},
        {"m.ai_vcp_v1_t1", entryBytes(treeValues(Kind::Pe, levelStage(4)))},
        {"m.ai_vcp_vs", entryBytes(treeValues(Kind::Pe, levelStage(4), 2))},
    };
    // Only the first part of this name survives: for the 64-bit image "Trojan.Win32.Agent" is
    // expected to come out as "Trojan.Win64.De".
    if (c.namer) members.emplace_back("m.ai_vcp_vc", entryBytes(classValues(Kind::Pe, "Trojan.Win32.Agent")));
    if (c.peModel) members.emplace_back("m.ai_p_v4_t1", entryBytes(treeValues(Kind::Pe, levelStage(4))));
    ASSERT_TRUE(buildFrom(members)) << c.what;
    EXPECT_EQ(modelRecords(dlls.front(), 1), c.records) << c.what;
  }
}

namespace {

std::vector<std::int64_t> throwGroupFault(const PeParser&) { throw Kestrival::Exception("group broke its entry"); }
std::vector<std::int64_t> throwOutOfRegion(const PeParser&) { throw Kestrival::FeatureArray::OutOfRegionException(); }

// Puts the feature groups back however the test ends.
struct SubstituteGuard {
  // The substitute is shared state, so one left in place would also reach the tests that run
  // later. Passing nullptr selects the real groups, which lets the undisturbed case go through the
  // same guard.
  explicit SubstituteGuard(PeFeatureExtractorTestPeer::Substitute s) { PeFeatureExtractorTestPeer::substitute(s); }
  ~SubstituteGuard() { PeFeatureExtractorTestPeer::substitute(nullptr); }
};

}  // namespace

// A feature group failing inside engine 1's model step spoils only the model: the image's hash
// and pattern hits stay, and no model record is added.
TEST_F(ModelEntriesTest, FailingPeFeatureGroupKeepsTheOtherHits) {
  const std::string image = runtimeDll();
  if (image.empty()) GTEST_SKIP() << "no x86-64 mingw runtime DLL is installed";
  // The scanned file is written from the same bytes that the hash record is made of, so the two
  // cannot differ.
  const std::string dll = work.write("runtime.dll", image);
  // Three entries aim at the same image in independent ways: a model, a byte pattern and a hash.
  // If the model step fails, the other two must still show.
  ASSERT_TRUE(buildFrom({{"m.ai_p_v4_t1", entryBytes(treeValues(Kind::Pe, levelStage(4)))},
                         {"main.sig", "Pe.Pattern.3:pe,*,4D5A900003000000\n"},
                         {"a.bmd5", hashRecordV1("Hashed.Pe.6", image)}}));

  struct Case {
    const char* what;
    PeFeatureExtractorTestPeer::Substitute substitute;
    // A multiset ignores the order of the detections but still notices one that is reported twice.
    std::multiset<std::string> names;
  } cases[] = {
      {"the groups run", nullptr, {"HEUR:Malware.Win64.Gen", "Hashed.Pe.6", "Pe.Pattern.3"}},
      {"a group breaks its table entry", &throwGroupFault, {"Hashed.Pe.6", "Pe.Pattern.3"}},
      {"a group writes past its region", &throwOutOfRegion, {"Hashed.Pe.6", "Pe.Pattern.3"}},
  };
  for (const Case& c : cases) {
    // Has to live until the scan has finished, and is destroyed before the next case installs its
    // own substitute.
    const SubstituteGuard guard(c.substitute);
    // The byte-pattern option is added here because this bundle, unlike those of the other scans,
    // holds a pattern entry.
    const FileScanResult result = scan(dll, 3, kOptionModelVerdicts | kOptionBytePatterns);
    // Collected without a tag filter, unlike modelRecords(), because the hash and pattern hits
    // matter as much as the model's.
    std::multiset<std::string> names;
    for (std::size_t i = 0; i < result.detections.size(); ++i) names.insert(toUtf8(result.detections[i].name));
    EXPECT_EQ(names, c.names) << c.what;
  }
}

// The same for the byte network's step, whose network appends the PE feature row.
TEST_F(ModelEntriesTest, FailingPeFeatureGroupSilencesTheByteNetOnly) {
  const std::string image = runtimeDll();
  if (image.empty()) GTEST_SKIP() << "no x86-64 mingw runtime DLL is installed";
  const std::string dll = work.write("runtime.dll", image);
  bytenet::NetEntry net = bytenet::tinyNet(2, 2, 7);
  // Makes the network use the PE feature row, which brings the substituted group into its step.
  net.withPeFeatures = 1;
  ASSERT_TRUE(buildFrom({{"m.ai_vp_v1_t1", entryBytes(bytenet::netEntry(net))},
                         {"m.ai_vcp_v1_t1", entryBytes(treeValues(Kind::Pe, levelStage(4)))},
                         {"a.bmd5", hashRecordV1("Hashed.Pe.6", image)}}));
  // The pair type is written out once for the deduction of the list's type. With the real groups
  // both names are expected; with the throwing one the ".De" record goes and the hash hit stays.
  for (const auto& [substitute, names] : {std::pair<PeFeatureExtractorTestPeer::Substitute, std::multiset<std::string>>{
                                              nullptr, {"HEUR:Malware.Win64.De", "Hashed.Pe.6"}},
                                          {&throwGroupFault, {"Hashed.Pe.6"}}}) {
    const SubstituteGuard guard(substitute);
    const FileScanResult result = scan(dll, 3, kOptionModelVerdicts);
    std::multiset<std::string> got;
    for (std::size_t i = 0; i < result.detections.size(); ++i) got.insert(toUtf8(result.detections[i].name));
    // The cases have no description of their own, so the message is chosen by whether a substitute
    // is set.
    EXPECT_EQ(got, names) << (substitute ? "a group breaks its table entry" : "the groups run");
  }
}
