/*
 * Feeds hand-made detection records to Scanner::collectDetections and checks which hits win, what
 * is logged and whether the result may be cached. A table row is turned into records, appended to
 * one list in the row's order, and collected into a final list and a FileScanResult, whose names
 * are then compared. Hooks, data directory and exceptions are state of the Scanner class that the
 * tests share, so begin() is paired with end() and the hooks are emptied again. The tests further
 * down need none of that state and check the record, list and signature id helpers directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/TextEncoding.h"
#include "scanner/core/Scanner.h"
#include "scanner/support/ScannerTestSupport.h"

namespace {

// One hit to be turned into a DetectionRecord. The defaults make it a signature hit, so a row may
// give the name alone. The score is copied for kModelVerdictTag hits only; other records keep the
// one forSignature() gave them.
struct Hit {
  const wchar_t* name;
  uint32_t flags = 0;
  int32_t tag = kSignatureHitTag;
  int32_t score = 100;
};

// Input comes first, the expected outcome from verdict on. The rows fill the fields by position,
// so a new field belongs at the end with a default, or the values of the existing rows shift.
struct CollectCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* label;
  std::vector<Hit> hits;
  // Model verdicts and "HEUR." names count only when their option bit is set: without it even a
  // model score of 9 is dropped, without a log entry.
  uint32_t options = 0;
  // Sets how strong a model verdict must be: a score of 3 is reported at levels 3 and 2 and
  // dropped at 1.
  int32_t level = 3;
  // Hits with flag 0x2000 are reported only when this is true.
  bool onAccess = false;
  // Flag words the generation's malware flag table holds, by name.
  std::vector<std::pair<const char*, int32_t>> flagTable = {};
  // 2 when a detection wins, 0 when nothing is left or a whitelist name comes first, even if virus
  // names follow it in finalNames.
  uint8_t verdict = 0;
  // Ordered by precedence, not by collection, and without duplicates. A beaten virus stays behind
  // the whitelist name, while a beaten "Whitelist.cached" is left out.
  std::vector<std::wstring> finalNames = {};
  // The first of finalNames alone, unless kOptionKeepAllDetections asks for the whole list.
  std::vector<std::wstring> resultNames = {};
  // Set when any name is reported, and also when an on-access hit is dropped from a manual scan:
  // there the lists and the log stay empty, but the result still must not be cached.
  bool doNotCache = false;
  // Follows the order of collection and repeats duplicates, unlike finalNames. Model verdicts are
  // written with their score ("GEN:3") instead of their name, and whitelist names do not appear.
  std::wstring log = L"";
  // Not always the tag that was collected: a winning model verdict or "HEUR." name comes out as
  // kGenericDetectionTag.
  int32_t firstTag = kSignatureHitTag;
  // One bit taken from the hit's flags: 0x600 is 0x400 + 0x200 and gives 0x200. Not every flag is
  // a category, as 0x82 and 0x2000 leave it at 0.
  uint32_t category = 0;
};

// Copies the names into strings of their own, so the result stays valid after the list is gone.
std::vector<std::wstring> namesOf(const DetectionList& list) {
  std::vector<std::wstring> names;
  for (const DetectionRecord& r : list) names.emplace_back(r.nameView());
  return names;
}

class DetectionCollectionTest : public ::testing::TestWithParam<CollectCase> {
 protected:
  // Empties the hooks first, so that one left by another test cannot be called here. The raw
  // string's doubled backslash is JSON escaping: the expression is Excepted\.Name, and since it
  // also drops "Excepted.Name.5" it need not cover the whole name. The callback hands each path
  // back unchanged as the only element.
  void SetUp() override {
    Scanner::setHooks(ScannerHooks());
    Scanner::begin(fromDir().c_str());
    // Names matching this expression are excepted from every manual scan.
    Scanner::loadExceptions(R"({"Exceptions":[{"type":2,"apply":1,"data":"Excepted\\.Name"}]})",
                            [](const std::wstring& p) { return std::vector<std::wstring>{p}; });
  }
  // Runs before dir_ is destroyed, so the data directory still exists while the scanner shuts
  // down.
  void TearDown() override { Scanner::end(); }
  std::wstring fromDir() { return std::wstring(dir_.path().begin(), dir_.path().end()); }
  TempDir dir_;
};

// Builds database, request and records from the row, makes one collectDetections() call and
// compares all its outcomes. shouldCache and whitelistHits are passed because the call needs them,
// but are not checked.
TEST_P(DetectionCollectionTest, Precedence) {
  const CollectCase& c = GetParam();
  SignatureDatabase database;
  database.malwareFlags = std::make_unique<MalwareFlagTable>();
  // A flag that was not stored would make the row test something else, so the test stops here.
  for (const auto& [name, flag] : c.flagTable) ASSERT_TRUE(database.malwareFlags->setFlag(flag, name, true));

  FileScanRequest request;
  request.path = L"/srv/file";
  request.options = c.options;
  request.onAccess = c.onAccess;
  DetectionList collected;
  for (const Hit& hit : c.hits) {
    DetectionRecord r = DetectionRecord::forSignature(hit.name, hit.flags);
    // forSignature() is used for model verdicts too, so tag and score are put right before the
    // record is appended.
    r.tag = hit.tag;
    if (hit.tag == kModelVerdictTag) r.score = hit.score;
    collected.append(r);
  }
  FileScanResult result;
  DetectionList finalList, whitelistHits;
  std::wstring log;
  bool shouldCache = true;
  Scanner::collectDetections(request, database, result, collected, finalList, c.level, log, shouldCache, whitelistHits,
                             1);

  EXPECT_EQ(result.verdict, c.verdict);
  // done and complete must be 1 in every row, also when there were no hits at all.
  EXPECT_EQ(result.done, 1);
  EXPECT_EQ(result.complete, 1);
  EXPECT_EQ(namesOf(finalList), c.finalNames);
  EXPECT_EQ(namesOf(result.detections), c.resultNames);
  EXPECT_EQ(result.doNotCache, c.doNotCache ? 1 : 0);
  EXPECT_EQ(log, c.log);
  EXPECT_EQ(result.category, c.category);
  // front() needs an element; rows that report nothing have no first tag to compare.
  if (!finalList.empty()) {
    EXPECT_EQ(finalList.front().tag, c.firstTag);
  }
  database.malwareFlags.reset();
}

// With this bit the result gets the whole final list, which lets a row check the order of all the
// buckets.
const uint32_t kAll = kOptionKeepAllDetections;

// The order shown by bucket_order_with_all_detections is: "WHITELIST." names, flags 0x82, flags
// 0x2, plain names, then generic and heuristic ones. Its hits are collected in nearly the reverse
// order, so the result cannot come from the input order. A generic name loses its flag's rank:
// Trojan.Y.Generic with 0x82 is collected first, yet ends behind Trojan.Z with the same flags. The
// lambda names the tests by label.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectionCollectionTest,
    ::testing::Values(
        CollectCase{"whitelist_beats_virus",
                    {{L"Trojan.A"}, {L"WHITELIST.Vendor"}},
                    0,
                    3,
                    false,
                    {},
                    0,
                    {L"WHITELIST.Vendor", L"Trojan.A"},
                    {L"WHITELIST.Vendor"},
                    true,
                    L"  VIR:Trojan.A"},
        CollectCase{"fresh_virus_beats_cached",
                    {{L"Whitelist.cached"}, {L"Trojan.A"}},
                    0,
                    3,
                    false,
                    {},
                    2,
                    {L"Trojan.A"},
                    {L"Trojan.A"},
                    true,
                    L"  VIR:Trojan.A"},
        // The flags come from the generation's flag table, found by the id after the last '.'.
        CollectCase{"cached_beats_flagged_kind",
                    {{L"Whitelist.cached"}, {L"Virus.B.77"}},
                    0,
                    3,
                    false,
                    {{"Any.77", 0x82}},
                    0,
                    {L"Whitelist.cached", L"Virus.B.77"},
                    {L"Whitelist.cached"},
                    true,
                    L"  VIR:Virus.B.77"},
        CollectCase{"duplicate_names_once",
                    {{L"Trojan.A"}, {L"Trojan.A"}},
                    0,
                    3,
                    false,
                    {},
                    2,
                    {L"Trojan.A"},
                    {L"Trojan.A"},
                    true,
                    L"  VIR:Trojan.A  VIR:Trojan.A"},
        CollectCase{"model_level3_at_3",
                    {{L"Gen.Model", 0, kModelVerdictTag, 3}},
                    kOptionModelVerdicts,
                    3,
                    false,
                    {},
                    2,
                    {L"Gen.Model"},
                    {L"Gen.Model"},
                    true,
                    L"  GEN:3",
                    kGenericDetectionTag},
        CollectCase{"model_level3_at_2",
                    {{L"Gen.Model", 0, kModelVerdictTag, 3}},
                    kOptionModelVerdicts,
                    2,
                    false,
                    {},
                    2,
                    {L"Gen.Model"},
                    {L"Gen.Model"},
                    true,
                    L"  GEN:3",
                    kGenericDetectionTag},
        CollectCase{"model_level3_at_1",
                    {{L"Gen.Model", 0, kModelVerdictTag, 3}},
                    kOptionModelVerdicts,
                    1,
                    false,
                    {},
                    0,
                    {},
                    {},
                    false,
                    L""},
        CollectCase{
            "model_without_option", {{L"Gen.Model", 0, kModelVerdictTag, 9}}, 0, 3, false, {}, 0, {}, {}, false, L""},
        CollectCase{"heuristic_without_option", {{L"HEUR.Suspicious"}}, 0, 3, false, {}, 0, {}, {}, false, L""},
        CollectCase{"heuristic_with_option",
                    {{L"HEUR.Suspicious"}},
                    kOptionHeuristicNames,
                    3,
                    false,
                    {},
                    2,
                    {L"HEUR.Suspicious"},
                    {L"HEUR.Suspicious"},
                    true,
                    L"  HEUR:HEUR.Suspicious",
                    kGenericDetectionTag},
        CollectCase{"on_access_only_in_manual_scan", {{L"Trojan.OA", 0x2000}}, 0, 3, false, {}, 0, {}, {}, true, L""},
        CollectCase{"on_access_only_on_access",
                    {{L"Trojan.OA", 0x2000}},
                    0,
                    3,
                    true,
                    {},
                    2,
                    {L"Trojan.OA"},
                    {L"Trojan.OA"},
                    true,
                    L"  VIR:Trojan.OA"},
        CollectCase{"ioc_and_st_dropped", {{L"IOC-123"}, {L"st-x"}}, 0, 3, false, {}, 0, {}, {}, false, L""},
        CollectCase{"no_hits", {}, 0, 3, false, {}, 0, {}, {}, false, L""},
        CollectCase{
            "white_mark_never_reported", {{L"Trojan.W", kFlagWhitelisted}}, 0, 3, false, {}, 0, {}, {}, false, L""},
        CollectCase{"excepted_name_dropped", {{L"Excepted.Name.5"}}, 0, 3, false, {}, 0, {}, {}, false, L""},
        CollectCase{"category_from_first_bit",
                    {{L"Trojan.C", 0x600}},
                    0,
                    3,
                    false,
                    {},
                    2,
                    {L"Trojan.C"},
                    {L"Trojan.C"},
                    true,
                    L"  VIR:Trojan.C",
                    kSignatureHitTag,
                    0x200},
        CollectCase{
            "bucket_order_with_all_detections",
            {{L"Heur.Whitelist.Z"},
             {L"Trojan.X.generic"},
             {L"Trojan.A"},
             {L"Mal.R2", 0x2},
             {L"PUA.Tool", 0x2},
             {L"Mal.R82", 0x82},
             {L"WHITELIST.W"}},
            kAll | kOptionModelVerdicts | kOptionHeuristicNames,
            3,
            false,
            {},
            0,
            {L"WHITELIST.W", L"Mal.R82", L"Mal.R2", L"PUA.Tool", L"Trojan.A", L"Trojan.X.generic", L"Heur.Whitelist.Z"},
            {L"WHITELIST.W", L"Mal.R82", L"Mal.R2", L"PUA.Tool", L"Trojan.A", L"Trojan.X.generic", L"Heur.Whitelist.Z"},
            true,
            L"  VIR:Trojan.X.generic  VIR:Trojan.A  VIR:Mal.R2  HEUR:PUA.Tool  VIR:Mal.R82"},
        CollectCase{"generic_flagged_goes_with_heuristics",
                    {{L"Trojan.Y.Generic", 0x82}, {L"Trojan.Z", 0x82}},
                    kAll,
                    3,
                    false,
                    {},
                    2,
                    {L"Trojan.Z", L"Trojan.Y.Generic"},
                    {L"Trojan.Z", L"Trojan.Y.Generic"},
                    true,
                    L"  VIR:Trojan.Y.Generic  VIR:Trojan.Z"}),
    [](const ::testing::TestParamInfo<CollectCase>& info) { return std::string(info.param.label); });

// Hook 1 sees the white-listed hits that may be reported, as the detection list of a copy of the
// result; hits under the data directory and "WHITELIST." names are not among them.
std::vector<std::wstring> reportedNames;
// Tells "not called" from "called with no names", and shows a second call, which would overwrite
// reportedNames.
int reportCalls = 0;
void recordWhitelistReport(const FileScanRequest&, const FileScanResult& result) {
  ++reportCalls;
  reportedNames = namesOf(result.detections);
}

// Runs one whole begin(), collect, end() round per case, with the recording hook set before
// begin(). The model cases fix the limit for reporting: a score of 3 is held back, 4 is reported.
TEST(WhitelistReportTest, ReportsOnlyReportableWhiteHits) {
  struct Case {
    std::wstring path;
    std::vector<Hit> hits;
    std::vector<std::wstring> reported;  // empty: hook not called
  };
  TempDir dir;
  // Ends in a slash, so that data + L"x" in the cases is a path inside the data directory.
  const std::wstring data = std::wstring(dir.path().begin(), dir.path().end()) + L"/";
  const std::vector<Case> cases = {
      {L"/srv/a", {{L"Clean.App", kFlagWhitelisted}, {L"WHITELIST.X", kFlagWhitelisted}}, {L"Clean.App"}},
      {data + L"x", {{L"Clean.App", kFlagWhitelisted}}, {}},
      {L"/srv/a", {{L"Model.Low", kFlagWhitelisted, kModelVerdictTag, 3}}, {}},
      {L"/srv/a", {{L"Model.High", kFlagWhitelisted, kModelVerdictTag, 4}}, {L"Model.High"}},
  };
  for (const Case& c : cases) {
    ScannerHooks hooks;
    hooks.whitelistReport = &recordWhitelistReport;
    Scanner::setHooks(hooks);
    Scanner::begin(data.c_str());
    SignatureDatabase database;
    FileScanRequest request;
    request.path = c.path;
    DetectionList collected, finalList, whitelistHits;
    for (const Hit& hit : c.hits) {
      DetectionRecord r = DetectionRecord::forSignature(hit.name, hit.flags);
      r.tag = hit.tag;
      r.score = hit.tag == kModelVerdictTag ? hit.score : r.score;
      collected.append(r);
    }
    FileScanResult result;
    std::wstring log;
    bool shouldCache = true;
    // Both recorders outlive a round, so they are cleared just before the call that may fill them.
    reportCalls = 0;
    reportedNames.clear();
    Scanner::collectDetections(request, database, result, collected, finalList, 3, log, shouldCache, whitelistHits, 1);
    EXPECT_EQ(reportCalls, c.reported.empty() ? 0 : 1) << toUtf8(c.path);
    EXPECT_EQ(reportedNames, c.reported);
    // The names go to the hook only: the caller's own result stays without detections.
    EXPECT_EQ(result.verdict, 0);
    EXPECT_TRUE(result.detections.empty());
    Scanner::end();
  }
  // Takes the recorder out again, so that scans of later tests do not call it.
  Scanner::setHooks(ScannerHooks());
}

// In these cases the verdict is added when modelLevel + level is at least 5: 3 at level 2 passes,
// 3 at level 1 does not. The detail record depends on value instead: 4 adds it, 3 does not, and it
// needs no verdict beside it.
TEST(ModelVerdictTest, ThresholdsAndDetailRecord) {
  struct Case {
    int32_t modelLevel;
    int32_t level;
    bool addVerdict;
    bool addDetail;
    uint32_t value;
    bool appended;
    size_t records;
  };
  const std::vector<Case> cases = {
      {4, 1, true, false, 0, true, 1},   {3, 1, true, false, 0, false, 0}, {3, 2, true, false, 0, true, 1},
      {2, 2, true, false, 0, false, 0},  {2, 3, true, false, 0, true, 1},  {1, 3, true, false, 0, false, 0},
      {9, 3, false, false, 0, false, 0}, {9, 3, true, true, 4, true, 2},   {0, 3, false, true, 4, false, 1},
      {0, 3, false, true, 3, false, 0},
  };
  for (const Case& c : cases) {
    DetectionList list;
    // The two bytes C3 A9 are UTF-8 for one character, so the record's name must come out as five
    // wide characters.
    ModelVerdict verdict{c.modelLevel, "Gen.\xC3\xA9", c.value, "Detail"};
    // The return value speaks of the verdict alone: with only a detail added it is false although
    // the list has grown.
    EXPECT_EQ(list.addModelVerdict(verdict, c.level, c.addVerdict, c.addDetail), c.appended)
        << c.modelLevel << " at " << c.level;
    // The checks below index the list, so a wrong size must end the test.
    ASSERT_EQ(list.size(), c.records);
    if (c.appended) {
      EXPECT_EQ(list[0].tag, kModelVerdictTag);
      EXPECT_EQ(list[0].nameView(), L"Gen.\u00e9");
      EXPECT_EQ(list[0].score, c.modelLevel);
      EXPECT_EQ(list[0].flags, 0u);
    }
    // True when there is a record beyond the verdict, as with 1 record and no verdict or 2 with
    // one. The detail is then the last.
    if (c.records > (c.appended ? 1u : 0u)) {
      const DetectionRecord& detail = list[c.records - 1];
      EXPECT_EQ(detail.nameView(), L"Detail");
      EXPECT_EQ(detail.score, 4);
      EXPECT_EQ(detail.flags, kFlagWhitelisted);
    }
  }
}

// A name of 200 characters is cut to 149. The whitelist prefix counts in mixed case and turns the
// score to -100, whereas containsName() heeds letter case and answers false for null.
TEST(DetectionRecordTest, NamesAreCutAndScoredAndCompared) {
  const std::wstring longName(200, L'x');
  DetectionRecord r = DetectionRecord::forSignature(longName);
  EXPECT_EQ(r.nameView().size(), 149u);
  EXPECT_EQ(r.score, 100);
  EXPECT_EQ(DetectionRecord::forSignature(L"WhiteList.Vendor").score, -100);
  DetectionList list;
  list.append(DetectionRecord::forSignature(L"Trojan.A"));
  EXPECT_TRUE(list.containsName(L"Trojan.A"));
  EXPECT_FALSE(list.containsName(L"trojan.a"));
  EXPECT_FALSE(list.containsName(nullptr));
  r.clear();
  EXPECT_FALSE(r.hasName());
  EXPECT_EQ(r.score, 0);
}

// The text after the last dot is split at '|' and each piece read as a number. Leading blanks, a
// sign and trailing letters are accepted, while pieces without digits are skipped. A number too
// long for 64 bits is dropped, but 4294967297, which is 2^32 + 1, is cut to 32 bits and gives 1.
TEST(SignatureIdsTest, IdsAfterTheLastDot) {
  struct Case {
    const char* name;
    std::set<int32_t> ids;
  };
  const std::vector<Case> cases = {
      {"ACC.Browsers.12|40", {12, 40}},
      {"ACC.Tools.7|x|9", {7, 9}},
      {"NoDot", {}},
      {"ACC.A. -5|+6|", {-5, 6}},
      {"ACC.A.99999999999999999999|3", {3}},
      {"ACC.A.4294967297", {1}},
      {"ACC.A.12abc", {12}},
  };
  for (const Case& c : cases) {
    // Both versions get the same name and must agree; going from char to wchar_t one by one is
    // enough for these ASCII names.
    FileScanResult narrow, wide;
    FileScanResult::addSignatureIds(c.name, &narrow);
    const std::string text(c.name);
    FileScanResult::addSignatureIdsWide(std::wstring(text.begin(), text.end()), &wide);
    EXPECT_EQ(narrow.signatureIds, c.ids) << c.name;
    EXPECT_EQ(wide.signatureIds, c.ids) << c.name;
  }
  // A null result must be accepted; the check is that the call returns.
  FileScanResult::addSignatureIds("ACC.A.1", nullptr);
}

}  // namespace
