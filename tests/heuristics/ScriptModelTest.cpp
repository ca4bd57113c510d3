#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "heuristics/ScriptCascade.h"
#include "heuristics/ScriptModel.h"
#include "support/HeuristicsFixture.h"
#include "support/ModelClassFixtures.h"

using namespace modelclass;
using testing::HasSubstr;
using testing::Not;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A level stage whose one tree reads feature (any row has it when feature < 23) and gives leaf:
// 10 is level 4, 0 (probability 0.5) level 2, -10 level 0; level 3 uses other thresholds.
Stage typeLevel(int level, int feature = 0) {
  Stage stage = modelclass::levelStage(level);
  stage.trees = {Tree{{stump(feature, -1e9, level == 4 ? 10 : level == 0 ? -10 : 0, -10)}}};
  return stage;
}

// Types: one record per name list, each at the given level, without extra words.
ScriptEntry typesAt(const std::vector<std::pair<std::vector<std::string>, int>>& types) {
  ScriptEntry e;
  for (const auto& [names, level] : types) {
    e.level.push_back(typeLevel(level));
    e.types.push_back(ScriptType{names, {}, {}, {}, {}});
  }
  return e;
}

struct Verdict {
  int level;
  std::string name;
  unsigned value;
  std::string detail;
  bool operator==(const Verdict&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  return out << "{" << v.level << ", \"" << v.name << "\", " << v.value << ", \"" << v.detail << "\"}";
}

Verdict classify(ScriptModel& model, const std::string& fileName, int preferred = 1,
                 const std::string& script = "var a = 1;\n") {
  ModelVerdict verdict;
  std::string header;
  model.classify(verdict, header, preferred, reinterpret_cast<const std::uint8_t*>(script.data()), script.size(),
                 fileName, nullptr, false, false);
  return {verdict.level, verdict.name, verdict.value, verdict.detail};
}

bool load(ScriptModel& model, const ScriptEntry& e, int number) {
  const std::vector<double> v = scriptEntry(e);
  return model.loadTreeModel(v.data(), v.size(), number == 0 ? 1 : 0, number == 0 ? 1 : number);
}
}  // namespace

class ScriptModelTest : public HeuristicsTest {};

// One mutation per loader check, in the loader's order, with its message and whether the
// sub-model loaded before survives (the first six checks leave it untouched).
TEST_F(ScriptModelTest, LoaderChecksInOrder) {
  using Entry = std::vector<double>;
  // Two types of one name and one extra word each, a filter stage of type 1, one tree per level
  // stage. Offsets: fc 0, scan limit 1, nF 2, filter stage 3..10, nL 11, level stages 12..25;
  // type 0: a 26, names 27..36, b 37, names 38..47, mean 48..71, std 72..95, scale 96..119;
  // type 1 from 120; roots 214..215, nodes 216..229.
  ScriptEntry base;
  base.filter = {{1, Stage{10, 0, 0, 0, 0.5, {}}}};
  base.level = {typeLevel(4), typeLevel(4)};
  base.types = {{{"js"}, {"eval"}, {}, {}, {}}, {{"vbs"}, {"shell"}, {}, {}, {}}};
  const Entry good = scriptEntry(base);
  ASSERT_EQ(good.size(), 230u);
  struct Case {
    const char* what;
    std::function<void(Entry&)> mutate;
    std::int64_t count;  // -1: the entry's size
    int number;
    std::string message;
    bool keepsOld;
  } cases[] = {
      {"model number", [](Entry&) {}, -1, 4, "invalid model number type 3\n", true},
      {"empty", [](Entry&) {}, 0, 1, "buffer is too small [1] type 3\n", true},
      {"fc", [](Entry& e) { e[0] = 22; }, -1, 1, "fc buffer 22 actual 23, fail type 3\n", true},
      {"one value", [](Entry&) {}, 1, 1, "buffer is too small [2] type 3\n", true},
      {"two values", [](Entry&) {}, 2, 1, "buffer is too small [3] type 3\n", true},
      {"no room for filter stages", [](Entry& e) { e[2] = 100; }, -1, 1, "buffer is too small [4] type 3\n", true},
      {"filter block not whole nodes", [](Entry& e) { e[5] = 8; }, -1, 1, "invalid number of tree [1] type 3\n", false},
      {"no room for nL", [](Entry&) {}, 11, 1, "buffer is too small [5] type 3\n", false},
      {"filter stage of a missing type", [](Entry& e) { e[3] = 2; }, -1, 1, "invalid idx number type 3\n", false},
      {"no room for level stages", [](Entry& e) { e[11] = 40; }, -1, 1, "buffer is too small [6] type 3\n", false},
      {"level block not whole nodes", [](Entry& e) { e[13] = 6; }, -1, 1, "invalid number of tree [2] type 3\n", false},
      {"no room for a", [](Entry&) {}, 26, 1, "buffer is too small [7] type 3\n", false},
      {"no room for the type names", [](Entry& e) { e[26] = 30; }, -1, 1, "buffer is too small [8] type 3\n", false},
      {"no room for b", [](Entry&) {}, 37, 1, "buffer is too small [9] type 3\n", false},
      {"no room for the extra names", [](Entry& e) { e[37] = 30; }, -1, 1, "buffer is too small [10] type 3\n", false},
      {"no room for mean, std and scale", [](Entry&) {}, 100, 1, "buffer is too small [11] type 3\n", false},
      {"zero std", [](Entry& e) { e[72] = 0.0; }, -1, 1, "std is not correct [0] type 3\n", false},
      {"one value too many", [](Entry& e) { e.push_back(0); }, -1, 1, "buffer size is'nt correct [1] type 3\n", false},
      // Values the layout lets through but that cannot be used.
      {"negative nF", [](Entry& e) { e[2] = -1; }, -1, 1, "invalid model values type 3\n", true},
      {"NaN tree count", [](Entry& e) { e[4] = kNaN; }, -1, 1, "invalid model values type 3\n", false},
      {"negative nL", [](Entry& e) { e[11] = -1; }, -1, 1, "invalid model values type 3\n", false},
      {"NaN type index", [](Entry& e) { e[3] = kNaN; }, -1, 1, "invalid idx number type 3\n", false},
      {"negative a", [](Entry& e) { e[26] = -1; }, -1, 1, "invalid model values type 3\n", false},
      {"negative b", [](Entry& e) { e[131] = -1; }, -1, 1, "invalid model values type 3\n", false},
      {"infinite scan limit", [](Entry& e) { e[1] = 1e300; }, -1, 1, "invalid model values type 3\n", false},
      {"root outside its block", [](Entry& e) { e[214] = 3; }, -1, 1, "invalid model values type 3\n", false},
  };
  for (const Case& c : cases) {
    ScriptModel model;
    ASSERT_TRUE(model.loadTreeModel(good.data(), good.size(), 0, 1));
    Entry entry = good;
    c.mutate(entry);
    trace();
    const std::size_t count = c.count < 0 ? entry.size() : static_cast<std::size_t>(c.count);
    EXPECT_FALSE(model.loadTreeModel(entry.data(), count, 0, c.number)) << c.what;
    EXPECT_EQ(model.t1.loaded.load(), c.keepsOld) << c.what;
    EXPECT_EQ(model.t1.typeRecords.size(), c.keepsOld ? 2u : 0u) << c.what;
    EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] " + c.message)) << c.what;
  }
  ScriptModel model;
  EXPECT_TRUE(model.loadTreeModel(good.data(), good.size(), 1, 0));
  EXPECT_TRUE(model.s.loaded);
  EXPECT_EQ(model.s.scanLimit, 0);
  EXPECT_THAT(trace(), Not(HasSubstr("[HEUR]")));
}

// The extension picks the type record, in the chosen sub-model or the ones below it.
TEST_F(ScriptModelTest, ExtensionChoosesTheTypeRecord) {
  ScriptModel model;
  ASSERT_TRUE(load(model, typesAt({{{"js", "JSE"}, 4}, {{"vbs"}, 4}, {{"ps1"}, 2}, {{""}, 4}}), 1));
  ASSERT_TRUE(load(model, typesAt({{{"ps1"}, 3}}), 3));
  trace();
  struct Case {
    const char* fileName;
    int preferred;
    Verdict expected;
    std::string message;  // empty: none
  } cases[] = {
      {"dropper.VBS", 1, {4, "HEUR:Malware.vbs.Gen", 0, ""}, ""},
      {"x.jse", 1, {4, "HEUR:Malware.JSE.Gen", 0, ""}, ""},  // named as stored
      {"archive.tar.ps1", 1, {2, "HEUR:Malware.ps1.Gen", 0, ""}, ""},
      {"archive.tar.ps1", 3, {3, "HEUR:Malware.ps1.Gen", 0, ""}, ""},
      {"a.js", 3, {4, "HEUR:Malware.js.Gen", 0, ""}, ""},  // not in t3, t2 not loaded: t1
      {"a.js", 2, {4, "HEUR:Malware.js.Gen", 0, ""}, ""},
      {"ends.with.", 1, {4, "HEUR:Malware..Gen", 0, ""}, ""},  // the empty type name
      {"README", 1, {0, "", 0, ""}, "[HEUR] [WARN] invalid file name. it should have extension type 3\n"},
      {"dir.d/README", 1, {0, "", 0, ""}, "[HEUR] [WARN] the file type was'nt in model [1] type 3\n"},
      {"page.html", 3, {0, "", 0, ""}, "[HEUR] [WARN] the file type was'nt in model [1] type 3\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(model, c.fileName, c.preferred), c.expected) << c.fileName << " " << c.preferred;
    const std::string text = trace();
    if (c.message.empty())
      EXPECT_THAT(text, Not(HasSubstr("[HEUR]"))) << c.fileName;
    else
      EXPECT_THAT(text, HasSubstr(c.message)) << c.fileName;
  }
}

// Filter stages run only for their own type but always move the tree positions; the level stage
// of the file's type alone decides; a negative type index matches no row.
TEST_F(ScriptModelTest, StagesApplyToTheirTypeOnly) {
  ScriptEntry e = typesAt({{{"js"}, 4}, {{"vbs"}, 2}});
  const Tree failing{{stump(0, -1e9, -10, -10)}};
  e.filter = {{1, Stage{0, 0, 0, 0, 0.5, {failing}}}, {-1, Stage{0, 0, 0, 0, 0.5, {failing}}}};
  ScriptModel model;
  ASSERT_TRUE(load(model, e, 1));
  // Without the move past the two filter trees, "js" would read a -10 tree: level 0.
  EXPECT_EQ(classify(model, "a.js"), (Verdict{4, "HEUR:Malware.js.Gen", 0, ""}));
  EXPECT_EQ(classify(model, "a.vbs"), (Verdict{0, "", 0, ""}));
  e.filter.erase(e.filter.begin());
  ASSERT_TRUE(load(model, e, 1));
  EXPECT_EQ(classify(model, "a.vbs"), (Verdict{2, "HEUR:Malware.vbs.Gen", 0, ""}));
}

// "t3" knows the type but is malformed, "t2" lacks it: "t1" decides, with a record that has more
// extra words than t3's, so its row (and the double copy) is longer.
TEST_F(ScriptModelTest, FallBackScoresTheLongerRowOfTheNextSubModel) {
  ScriptModel model;
  model.setPath(subModelPath("m"));
  ScriptEntry t1 = typesAt({{{"js"}, 4}});
  t1.types[0].extra = {"eval", "unescape", "document"};
  t1.level[0] = typeLevel(4, 25);  // the third extra word's column
  ScriptEntry t3 = typesAt({{{"js"}, 4}});
  t3.level[0].trees = {Tree{{stump(5000, 0, 10, 10)}}};
  ASSERT_TRUE(load(model, t1, 1));
  ASSERT_TRUE(load(model, typesAt({{{"vbs"}, 4}}), 2));
  ASSERT_TRUE(load(model, t3, 3));
  trace();
  EXPECT_EQ(classify(model, "a.js", 3), (Verdict{4, "HEUR:Malware.js.Gen", 0, ""}));
  const std::string text = trace();
  EXPECT_THAT(text, HasSubstr("[HEUR] [WARN] model t3 is wrong and it should be deleted type 3\n"));
  EXPECT_THAT(text, Not(HasSubstr("model t1 is wrong")));
  EXPECT_FALSE(model.t3.loaded);
  // The type is missing below t3 only in t2: a malformed t1 afterwards leaves no valid model.
  ScriptModel lonely;
  lonely.setPath(subModelPath("lonely"));
  ASSERT_TRUE(load(lonely, t3, 1));
  EXPECT_EQ(classify(lonely, "a.js"), (Verdict{0, "", 0, ""}));
  EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] we have'nt any valid model type 3\n"));
}

// The second opinion names its detection from the type found in "s".
TEST_F(ScriptModelTest, SecondOpinionUsesItsOwnTypeRecord) {
  ScriptModel model;
  ASSERT_TRUE(load(model, typesAt({{{"js"}, 2}}), 1));
  ASSERT_TRUE(load(model, typesAt({{{"txt"}, 0}, {{"JS"}, 4}}), 0));
  trace();
  EXPECT_EQ(classify(model, "a.js"), (Verdict{2, "HEUR:Malware.js.Gen", 4, "ST-Heur:HEUR:Malware.JS.Gen"}));
  EXPECT_EQ(classify(model, "a.txt"), (Verdict{0, "", 0, ""}));
  EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] the file type was'nt in model [1] type 3\n"));
  EXPECT_EQ(classify(model, "a.vbs"), (Verdict{0, "", 0, ""}));
  EXPECT_THAT(trace(), HasSubstr("[HEUR] the file type was'nt in model s type 3\n"));
}

// Caches: save and load give the same verdicts; a file cut inside any field names that field.
TEST_F(ScriptModelTest, CachesRoundTripAndNumberEveryField) {
  ScriptEntry e = typesAt({{{"js"}, 4}});
  e.scanLimit = 64;
  e.types[0].extra = {"eval"};
  e.filter = {{0, Stage{10, 0, 0, 0, 0.5, {Tree{{stump(0, -1e9, 1, 1)}}}}}};
  const std::string base = subModelPath("m");
  {
    ScriptModel model;
    model.setPath(base);
    ASSERT_TRUE(load(model, e, 1));
    ASSERT_TRUE(load(model, e, 0));
    model.save();
  }
  ScriptModel model;
  model.setPath(base);
  ASSERT_TRUE(model.load());
  EXPECT_EQ(model.t1.scanLimit, 64);
  EXPECT_EQ(classify(model, "a.JS"), (Verdict{4, "HEUR:Malware.js.Gen", 4, "ST-Heur:HEUR:Malware.js.Gen"}));

  const std::string file = base + "_st1ai.dat";
  const std::vector<std::uint8_t> plain = plainFile(file);
  // Field sizes after the version: flag, fc, scan limit, nF, filter stage, nL, level stage, a,
  // names, b, names, mean, std, scale (24 doubles each), roots, nodes.
  const std::size_t sizes[] = {4, 4, 4, 4, 64, 4, 56, 4, 60, 4, 60, 192, 192, 192, 16, 14 * 8};
  std::size_t end = 4;
  for (int field = 1; field <= 16; ++field) {
    end += sizes[field - 1];
    writePlainFile(file, std::vector<std::uint8_t>(plain.begin(), plain.begin() + static_cast<long>(end) - 1));
    trace();
    ScriptModel cut;
    cut.setPath(base);
    EXPECT_FALSE(cut.load()) << field;
    EXPECT_FALSE(cut.t1.loaded) << field;
    EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] invalid size [" + std::to_string(field) + "] type 3\n")) << field;
  }
  EXPECT_EQ(end, plain.size());
}
