// The scan half of the path-name unit: which entries match which paths, in what order, what a
// hit records, and that crafted paths and patterns stay cheap.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <chrono>
#include <clocale>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "units/EngineStages.h"
#include "units/FnsDatabase.h"
#include "scanner/core/DetectionList.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "scanner/core/ScanReportRecord.h"
#include "scanner/core/ScanStageTable.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"

namespace {

using Names = std::vector<std::string>;

// Passes each pattern on unchanged, so one line gives exactly one entry. Both adding lines and
// loading the data file need such an expansion function.
void identity(std::vector<std::wstring>& out, const std::wstring& pattern) { out.push_back(pattern); }

// Each character is simply cut to one byte, which is enough for the ASCII names used here.
std::string narrow(const DetectionRecord& r) {
  std::string out;
  for (wchar_t c : r.nameView()) out += static_cast<char>(c);
  return out;
}

// Empty components are kept: "C:/" gives "C:" and "", and a text without a slash gives itself. The
// path cases below rely on the empty last component.
std::vector<std::wstring> split(const std::wstring& text) {
  std::vector<std::wstring> out;
  size_t start = 0;
  for (size_t slash; (slash = text.find(L'/', start)) != std::wstring::npos; start = slash + 1)
    out.push_back(text.substr(start, slash - start));
  out.push_back(text.substr(start));
  return out;
}

class PathNameScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }

  void SetUp() override {
    names = std::make_unique<NameCache>();
    names->setPath(dir.file("vexo_004_3"));
    ASSERT_TRUE(names->create());
    unit = std::make_unique<FnsDatabase>();
    unit->setPath(dir.file("vexo_004_3_fns"));
    ASSERT_TRUE(unit->create());
  }

  // Adds the lines and finishes the build.
  void build(const std::vector<std::wstring>& lines) {
    for (const std::wstring& line : lines) ASSERT_TRUE(unit->loadFromBundle(line, *names, identity));
    unit->save();
    ASSERT_TRUE(names->finish());
  }

  // Returns the names in the order of the records. Without a result object there is nowhere to
  // collect application-control ids.
  Names scan(const FnsDatabase& database, const std::wstring& path, FileScanResult* result = nullptr) {
    DetectionList list;
    database.scan(path, list, *names, flags, result);
    Names out;
    for (const DetectionRecord& r : list) out.push_back(narrow(r));
    return out;
  }

  TempDir dir;
  std::unique_ptr<NameCache> names;
  std::unique_ptr<FnsDatabase> unit;
  MalwareFlagTable flags;
};

TEST_F(PathNameScan, EntriesMatchThePathsTheirPatternsDescribe) {
  // The entries differ in what their wildcards may span. '**' covers zero or more components, so
  // Deep takes C:/x.exe as well as C:/a/b/x.exe, whereas '*' in One stands for exactly one and
  // takes only C:/a/x.exe.
  build({L"Deep,C:/**/x.exe", L"One,C:/*/x.exe", L"Abs,*:/**/x", L"Home,C:/home/u/x", L"Drive,c:/a", L"Star,D:/ab*",
         L"Lead,D:/*z"});
  struct Case {
    const wchar_t* path;
    Names hits;
  };
  const std::vector<Case> cases = {
      {L"c:/x.exe", {"Deep"}},
      {L"C:/a/b/X.EXE", {"Deep"}},
      {L"C:/a/x.exe", {"Deep", "One"}},
      {L"C:/a/b/x.exe", {"Deep"}},
      {L"/home/u/x", {"Abs"}},  // an absolute path only meets entries whose drive is '*'
      {L"C:/home/u/x", {"Abs", "Home"}},
      {L"C:/A", {"Drive"}},
      {L"c|/a", {"Drive"}},  // the drive is compared by its first character alone
      {L"D:/ab", {}},        // a trailing '*' needs one more character
      {L"D:/abc", {"Star"}},
      {L"D:/z", {"Lead"}},
      {L"C:/x.exe/", {}},
      {L"x.exe", {}},  // no '/': not scanned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.path, c.path + wcslen(c.path)));
    EXPECT_EQ(scan(*unit, c.path), c.hits);
  }
  DetectionList list;
  // The return value tells whether the path could be scanned at all, which takes at least one '/'.
  EXPECT_FALSE(unit->scan(L"x.exe", list, *names, flags, nullptr));
  EXPECT_TRUE(unit->scan(L"/x", list, *names, flags, nullptr));
}

TEST_F(PathNameScan, HitsKeepEntryOrderAndCarryNameFlagAndScore) {
  // A record keeps at most 149 characters of a name, so this one of 200 comes back shortened.
  std::string longName(200, 'N');
  // The flag is looked up by the signature's name during the scan, so the table must be filled
  // before it.
  ASSERT_TRUE(flags.setFlag(0x24, "Flagged.Name.77", false));
  // Two names occur twice with different patterns, which shows that hits are not merged by name.
  // Only the last entry does not fit the path.
  build({L"Ext,*:/**/*.exe", L"Flagged.Name.77,*:/**/x.exe", L"Ext,*:/**/x.e?e", L"Flagged.Name.77,*:/**/X.EXE",
         std::wstring(longName.begin(), longName.end()) + L",*:/**/x.exe", L"ACC.Category.12|13,*:/**/x.exe",
         L"Other,*:/**/y.exe"});
  DetectionList list;
  FileScanResult result;
  ASSERT_TRUE(unit->scan(L"/opt/x.exe", list, *names, flags, &result));
  std::vector<std::string> got;
  for (const DetectionRecord& r : list) got.push_back(narrow(r));
  // Every matching entry gives its own record, in entry order, whichever index holds it.
  EXPECT_EQ(got, (Names{"Ext", "Flagged.Name.77", "Ext", "Flagged.Name.77", std::string(149, 'N')}));
  // A path hit leaves these three at zero. Only the flags carry something, and only for a name in
  // the flag table.
  for (const DetectionRecord& r : list) {
    EXPECT_EQ(r.tag, 0);
    EXPECT_EQ(r.score, 0);
    EXPECT_EQ(r.verdict, 0);
  }
  EXPECT_EQ(list[1].flags, 0x24u);
  EXPECT_EQ(list[0].flags, 0u);
  // An application-control name adds its ids and no record.
  EXPECT_EQ(result.signatureIds, (std::set<int32_t>{12, 13}));
}

TEST_F(PathNameScan, DataFileGivesTheSameHits) {
  build({L"Deep,C:/**/x.exe", L"Any,*:/**/*.so", L"Named,*:/usr/lib/libc.so"});
  // The second database has just the saved file to go by. It shares the name cache, through which
  // its entries get their names back.
  FnsDatabase again;
  again.setPath(dir.file("vexo_004_3_fns"));
  ASSERT_TRUE(again.load(identity));
  for (const wchar_t* path : {L"/usr/lib/libc.so", L"C:/x/x.exe", L"/usr/lib/x.so", L"/etc/passwd"}) {
    EXPECT_EQ(scan(again, path), scan(*unit, path));
  }
  // Naming the hits once makes sure that the loop did not compare empty lists only.
  EXPECT_EQ(scan(again, L"/usr/lib/libc.so"), (Names{"Any", "Named"}));
}

TEST(PathNameMatch, ComponentsAndNamesMatchAsTheWildcardsSay) {
  struct NameCase {
    const wchar_t* text;
    const wchar_t* pattern;
    bool match;
  };
  // A '*' at the start or in the middle may stand for nothing, so "a*c" takes "ac". At the end it
  // needs at least one character, so "ab*" refuses "ab" and "a*b*" does too.
  const std::vector<NameCase> names = {
      {L"abc", L"ab*", true},
      {L"ab", L"ab*", false},
      {L"b", L"*b", true},
      {L"ac", L"a*c", true},
      {L"abc", L"a?c", true},
      {L"ABC", L"abc", true},
      {L"abcd", L"a*c", false},
      {L"", L"*", false},
      {L"x", L"*", true},
      {L"aXbXc", L"a*b*c", true},
      {L"ab", L"a*b*", false},
      {L"", L"", true},
      {L"a", L"", false},
      {L"", L"a", false},
      {L"b??c", L"b??c", true},
      {L"bxyc", L"b??c", true},
      {L"\u00c4", L"\u00e4", false},  // only ASCII letters fold
  };
  for (const NameCase& c : names) {
    EXPECT_EQ(FnsDatabase::matchComponent(c.text, c.pattern), c.match)
        << std::string(c.text, c.text + wcslen(c.text)) << " ~ "
        << std::string(c.pattern, c.pattern + wcslen(c.pattern));
  }

  struct PathCase {
    const wchar_t* path;
    const wchar_t* entry;
    bool match;
  };
  // In C:/a/x/b/x the '**' must not settle for the first x, which would leave b/x over. A last
  // component of '*' accepts the empty one in "C:/", although matchComponent refuses an empty text
  // for the same pattern.
  const std::vector<PathCase> paths = {
      {L"C:/x", L"C:/**/x", true},
      {L"C:/a/b/x", L"C:/**/x", true},
      {L"C:", L"C:/**/x", false},
      {L"C:/a/x/b/x", L"C:/**/x", true},
      {L"C:/a", L"C:/**", false},
      {L"C:/a/b", L"C:/*/*", true},
      {L"C:/a/b/c", L"C:/*/*", false},
      {L"C:/a/b/c", L"C:/a/**/*", true},
      {L"C:/a", L"C:/a/**/*", false},
      {L"C:/", L"C:/*", true},
      {L"C:/a/b/c/d", L"C:/**/b/**/d", true},
  };
  for (const PathCase& c : paths) {
    // The entry comes first here, while matchComponent takes the text first. Both indexes start at
    // 1 to pass over the drive, which is not compared by these functions.
    EXPECT_EQ(FnsDatabase::matchComponents(split(c.entry), 1, split(c.path), 1), c.match)
        << std::string(c.path, c.path + wcslen(c.path)) << " ~ " << std::string(c.entry, c.entry + wcslen(c.entry));
  }
}

// Patterns that make a backtracking matcher try every way of splitting the path: each
// answer must still come in a moment.
TEST(PathNameMatch, CraftedPathsAndNamesStayCheap) {
  // The path has 2000 components "a" and no "b", so the entry can't match. Its twelve pairs of
  // '**' and "a" could be laid over the path in about 10^30 ways before a naive search gave up.
  std::wstring path = L"C:";
  for (int i = 0; i < 2000; ++i) path += L"/a";
  path += L"/c";
  std::wstring entry = L"C:";
  for (int i = 0; i < 12; ++i) entry += L"/**/a";
  entry += L"/b";
  const std::wstring text(4000, L'a');
  // The same trap within one component: twenty times "*a" over 4000 letters, with a final "b" that
  // the text lacks.
  std::wstring pattern;
  for (int i = 0; i < 20; ++i) pattern += L"*a";
  pattern += L"b";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FnsDatabase::matchComponents(split(entry), 1, split(path), 1));
  EXPECT_FALSE(FnsDatabase::matchComponent(text, pattern));
  // With the "b" added the match must be found, so a matcher can't pass by giving up early on long
  // input.
  EXPECT_TRUE(FnsDatabase::matchComponent(text + L"b", pattern));
  // Each answer takes microseconds; a matcher that tried every split would take longer than
  // the age of the machine, so a bound this loose still tells the two apart on any load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(PathNameScan, RegisteredStageScansTheRequestPath) {
  // Both entries fit the path, but the ACC name yields no record, only the id 7 in the result.
  // That is why a single hit is expected.
  build({L"Bad.Path.5,*:/**/evil.sh", L"ACC.Allowed.7,*:/**/evil.sh"});
  ScanStageTable table;
  registerEngineStages(table);
  const FileStage stage = table.file[static_cast<int>(ScanStage::PathNames)].run;
  ASSERT_NE(stage, nullptr);
  SignatureDatabase database;
  database.nameCache = ownUnit(names.release());
  database.unit(UnitSlot::PathNames) = ownUnit(unit.release());

  FileScanRequest request;
  request.path = L"/tmp/evil.sh";
  FileScanResult result;
  ScanReportRecord report;
  const std::atomic<int32_t> stop{0};
  const std::set<std::string> none;
  // The descriptor is -1 and no such file is created, because this stage works on the path text
  // alone.
  const FileStageInput input{request, database, result, report, -1, request.path, 0, false, 3, stop, none, false};
  bool completed = true;
  const DetectionList hits = stage(input, completed);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(narrow(hits[0]), "Bad.Path.5");
  EXPECT_TRUE(completed);
  EXPECT_EQ(result.signatureIds, std::set<int32_t>{7});
}

}  // namespace
