/*
 * Checks the cache files of the tree and class cascades byte for byte. A fixture entry takes two
 * routes: through the loader and the save function into a file, and through expectedTreeCache or
 * expectedClassCache into the bytes that file must hold. The cache is then read into a second
 * model, which must score like the first. The field ends recorded with the expected bytes serve to
 * cut or overwrite the file at a known field. A refused file is recognised by the false result and
 * the warning in the trace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "heuristics/ClassCascade.h"
#include "heuristics/ModelCache.h"
#include "heuristics/TreeCascade.h"
#include "support/HeuristicsFixture.h"
#include "support/ModelEntryBuilder.h"

using namespace modelbuild;
using testing::HasSubstr;

namespace {
// One row per tree layout. what also ends the cache path, type is the number the warnings print,
// and expected goes to the TreeCascade constructor: 264 and 15 equal the fixture's fc, while PE
// passes 0 and still loads a fixture of 3 features.
struct Variant {
  const char* what;
  TreeVariant variant;
  Layout layout;
  int type, expected;
};
const Variant kTreeVariants[] = {
    {"DOC", TreeVariant::Doc, Layout::Doc, 2, 264},
    {"PDF", TreeVariant::Pdf, Layout::Pdf, 4, 15},
    {"PE", TreeVariant::Pe, Layout::Pe, 0, 0},
};

// Every field non-empty, so that each can be cut short.
TreeEntry fixture(Layout layout) {
  TreeEntry e;
  e.layer = 5;
  e.fc = layout == Layout::Doc ? 264 : layout == Layout::Pdf ? 15 : 3;
  if (layout == Layout::Pdf) e.names = {"/JavaScript"};
  // Names add columns of their own to the normalisation: PDF has 15 + 1 = 16 means and deviations,
  // DOC 264 and PE 3.
  const std::size_t width = static_cast<std::size_t>(e.fc) + e.names.size();
  e.filter = {Stage{2, 0, 0, 0, 0.2, {Tree{{stump(1, 0.5, 1, -1)}}}}};
  e.level = {Stage{0,
                   0.3,
                   0.45,
                   0.55,
                   0.9,
                   {Tree{{split(0, 1, 0.25, true, 1, false, -2), stump(2, -0.5, 3, 0.5)}}, Tree{{stump(0, 0, 1, 2)}}}}};
  for (std::size_t i = 0; i < width; ++i) {
    e.mean.push_back(0.125 * static_cast<double>(i));
    e.std.push_back(1.0 + static_cast<double>(i % 3));
    if (layout == Layout::Doc) e.scale.push_back(i % 2 ? 2.0 : 0.5);
  }
  return e;
}

// The plain bytes the cache of a loaded tree cascade must hold, written from the entry.
PlainCache expectedTreeCache(Layout layout, const TreeEntry& e) {
  // The order of these calls is the file format. PE puts its layer before fc, PDF follows fc with
  // its name count and names, and DOC adds scale after std.
  PlainCache c = PlainCache::loadedHead();
  if (layout == Layout::Pe) c.i32(static_cast<std::int32_t>(e.layer));
  c.i32(static_cast<std::int32_t>(e.fc));
  if (layout == Layout::Pdf) c.i32(static_cast<std::int32_t>(e.names.size())).names(e.names);
  std::vector<double> roots, nodes;
  // Writes a stage count and one field with seven doubles per stage, while the stages' roots and
  // nodes pile up for the two fields at the end. The filter list has to go first, since that order
  // decides where each tree lies in them.
  auto stages = [&](const std::vector<Stage>& list) {
    c.i32(static_cast<std::int32_t>(list.size()));
    std::vector<double> records;
    for (const Stage& s : list) {
      const Block b = block(s.trees);
      records.insert(records.end(), {b.treeCount, b.nodeDoubles, s.bias, s.level1, s.level2, s.level3, s.final});
      roots.insert(roots.end(), b.roots.begin(), b.roots.end());
      nodes.insert(nodes.end(), b.nodes.begin(), b.nodes.end());
    }
    c.doubles(records);
  };
  stages(e.filter);
  stages(e.level);
  c.doubles(e.mean).doubles(e.std);
  if (layout == Layout::Doc) c.doubles(e.scale);
  c.doubles(roots).doubles(nodes);
  return c;
}

// Clean has no confirm stage and the second class has one, so the group sizes are 0 and 1 and the
// confirm field is not empty.
ClassEntry classFixture(bool withScale) {
  ClassEntry e;
  e.fs = 2;
  e.classes = {
      {"Clean", 0, 0, {Tree{{stump(0, 0, 1, -1)}}}, {}},
      {"Trojan.Win32.A", 0.5, 0.4, {Tree{{stump(1, 0, 2, -2)}}}, {Confirm{0, 0.9, {Tree{{stump(0, 1, 1, 0)}}}}}}};
  e.mean = {0.5, -0.5};
  e.std = {2, 4};
  if (withScale) e.scale = {3, 1};
  return e;
}

PlainCache expectedClassCache(const ClassEntry& e) {
  PlainCache c = PlainCache::loadedHead();
  c.i32(static_cast<std::int32_t>(e.fs)).i32(static_cast<std::int32_t>(e.classes.size()));
  std::vector<std::string> names;
  std::vector<double> records, confirm, roots, nodes;
  std::vector<std::int32_t> groups;
  // Appends a four-double record to out, but roots and nodes to the shared lists, so the order of
  // the calls fixes where each tree lies.
  auto take = [&](const std::vector<Tree>& trees, double bias, double threshold, std::vector<double>& out) {
    const Block b = block(trees);
    out.insert(out.end(), {b.treeCount, b.nodeDoubles, bias, threshold});
    roots.insert(roots.end(), b.roots.begin(), b.roots.end());
    nodes.insert(nodes.end(), b.nodes.begin(), b.nodes.end());
  };
  for (const Class& k : e.classes) {
    names.push_back(k.name);
    take(k.trees, k.bias, k.share, records);
    groups.push_back(static_cast<std::int32_t>(k.confirm.size()));
  }
  // A second pass, because the class trees of all classes come before the first confirm tree in
  // roots and nodes.
  for (const Class& k : e.classes)
    for (const Confirm& s : k.confirm) take(s.trees, s.bias, s.veto, confirm);
  c.names(names).doubles(records).ints(groups).doubles(confirm).doubles(e.mean).doubles(e.std);
  if (!e.scale.empty()) c.doubles(e.scale);
  c.doubles(roots).doubles(nodes);
  return c;
}

std::vector<double> rowFor(std::size_t width, double shift) {
  std::vector<double> row(width);
  for (std::size_t i = 0; i < width; ++i) row[i] = 0.3 * static_cast<double>(i % 7) - shift;
  return row;
}

std::vector<int> levelsOf(TreeCascade& model) {
  std::vector<int> levels;
  for (double shift : {-2.0, -0.5, 0.0, 0.4, 1.0, 3.0}) {
    std::vector<double> row = rowFor(model.normalisationWidth() + 2, shift);
    int level = -1;
    bool detected = false;
    scoreTreeModel(model, row.data(), row.size(), level, detected, false);
    // Packs both results into one int: level 3 with detection is 7, without it 6. A level left at
    // -1 shows up as -2 or -1.
    levels.push_back(level * 2 + (detected ? 1 : 0));
  }
  return levels;
}
std::vector<std::string> namesOf(ClassCascade& model, bool win64) {
  std::vector<std::string> names;
  for (double a : {-3.0, -1.0, 0.0, 0.5, 2.0})
    for (double b : {-3.0, 0.0, 3.0}) {
      std::vector<double> row{a, b};
      names.push_back(nameClass(model, row.data(), row.size(), win64));
    }
  return names;
}
}  // namespace

class ModelCacheTest : public HeuristicsTest {};

TEST_F(ModelCacheTest, TreeCacheLayoutRoundTripAndTruncation) {
  for (const Variant& v : kTreeVariants) {
    const TreeEntry e = fixture(v.layout);
    const auto entry = treeEntry(v.layout, e);
    TreeCascade model(v.variant, v.type, v.expected);
    model.path = subModelPath(std::string("_t1") + v.what);
    ASSERT_TRUE(loadTreeModel(model, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1)) << v.what;
    saveTreeCache(model);
    const PlainCache expected = expectedTreeCache(v.layout, e);
    const std::string file = model.path + "ai.dat";
    ASSERT_EQ(plainFile(file), expected.bytes) << v.what;

    TreeCascade reloaded(v.variant, v.type, v.expected);
    reloaded.path = model.path;
    ASSERT_TRUE(loadTreeCache(reloaded)) << v.what;
    EXPECT_TRUE(reloaded.loaded);
    const std::vector<int> levels = levelsOf(model);
    EXPECT_EQ(levelsOf(reloaded), levels) << v.what;
    // Equal scores would prove little if every row gave the same result, so at least two different
    // values are demanded.
    EXPECT_GT(std::set<int>(levels.begin(), levels.end()).size(), 1u) << v.what << ": rows that tell scorings apart";
    // Saving the reloaded model shows that reading kept every field, including those the scores do
    // not reveal.
    saveTreeCache(reloaded);
    EXPECT_EQ(plainFile(file), expected.bytes) << v.what;

    // Cut inside each field in turn: the flag is field 1, then the layout's fields.
    for (std::size_t field = 0; field < expected.fieldEnds.size(); ++field) {
      // Stopping one byte short of the field's end leaves the fields before it whole, so the
      // warning must name this field: index 0 gives [1].
      std::vector<std::uint8_t> cut(expected.bytes.begin(), expected.bytes.begin() + expected.fieldEnds[field] - 1);
      writePlainFile(file, cut);
      trace();
      EXPECT_FALSE(loadTreeCache(reloaded)) << v.what << " field " << field + 1;
      EXPECT_FALSE(reloaded.loaded);
      // The model was loaded before the first cut, so a refused file must also drop the values it
      // held.
      EXPECT_TRUE(reloaded.nodes.empty() && reloaded.mean.empty());
      EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] invalid size [" + std::to_string(field + 1) + "] type " +
                                     std::to_string(v.type) + "\n"))
          << v.what;
    }
  }
}

TEST_F(ModelCacheTest, ClassCacheLayoutRoundTripAndTruncation) {
  struct Case {
    ClassVariant variant;
    // firstField is the number the warnings give to the flag field; PDF starts at 13, so a cut in
    // its third field reports 15.
    int type, firstField;
    bool scale;
  } cases[] = {{ClassVariant::Doc, 2, 12, true},
               {ClassVariant::Pdf, 4, 13, false},
               {ClassVariant::Pe, 0, 12, false},
               {ClassVariant::Script, 3, 17, false}};
  for (const Case& c : cases) {
    const ClassEntry e = classFixture(c.scale);
    ClassCascade model(c.variant, c.type);
    model.path = subModelPath("_c" + std::to_string(c.type));
    // The pointer comes from a temporary that lives until the end of the full expression, long
    // enough for the call; the second temporary supplies just the size.
    ASSERT_TRUE(loadClassModel(model, classEntry(e).data(), static_cast<std::int64_t>(classEntry(e).size())));
    saveClassCache(model);
    const PlainCache expected = expectedClassCache(e);
    const std::string file = model.path + "ai.dat";
    ASSERT_EQ(plainFile(file), expected.bytes) << c.type;

    ClassCascade reloaded(c.variant, c.type);
    reloaded.path = model.path;
    ASSERT_TRUE(loadClassCache(reloaded));
    const auto names = namesOf(model, true);
    EXPECT_EQ(namesOf(reloaded, true), names);
    if (c.variant == ClassVariant::Pe) {
      EXPECT_THAT(names, testing::Contains("Trojan.Win64.A"));
    }

    for (std::size_t field = 0; field < expected.fieldEnds.size(); ++field) {
      std::vector<std::uint8_t> cut(expected.bytes.begin(), expected.bytes.begin() + expected.fieldEnds[field] - 1);
      writePlainFile(file, cut);
      trace();
      EXPECT_FALSE(loadClassCache(reloaded));
      EXPECT_FALSE(reloaded.loaded);
      EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] invalid size [" + std::to_string(c.firstField + field) + "] type " +
                                     std::to_string(c.type) + "\n"));
    }
  }
}

TEST_F(ModelCacheTest, AbsentSubModelsVersionsAndMissingFiles) {
  TreeCascade absent(TreeVariant::Doc, 2, 264);
  absent.path = subModelPath("_dt1");
  saveTreeCache(absent);
  EXPECT_EQ(plainFile(absent.path + "ai.dat"), absentForm());
  EXPECT_TRUE(cacheFileExists(absent.path));
  // An absent sub-model is a valid cache: loading succeeds while loaded stays false, so the result
  // alone does not say that there is a model.
  EXPECT_TRUE(loadTreeCache(absent));
  EXPECT_FALSE(absent.loaded);

  ClassCascade absentClass(ClassVariant::Doc, 2);
  absentClass.path = subModelPath("_dc");
  saveClassCache(absentClass);
  EXPECT_EQ(plainFile(absentClass.path + "ai.dat"), absentForm());
  EXPECT_TRUE(loadClassCache(absentClass));

  // Eight bytes: a four-byte version, here 2 in little-endian order, then a zero flag.
  writePlainFile(absent.path + "ai.dat", {2, 0, 0, 0, 0, 0, 0, 0});
  writePlainFile(absentClass.path + "ai.dat", {2, 0, 0, 0, 0, 0, 0, 0});
  trace();
  EXPECT_FALSE(loadTreeCache(absent));
  EXPECT_FALSE(loadClassCache(absentClass));
  std::string text = trace();
  EXPECT_THAT(text, HasSubstr("[HEUR] [WARN] invalid cache version [1] type 2\n"));
  EXPECT_THAT(text, HasSubstr("[HEUR] [WARN] invalid cache version [2] type 2\n"));

  TreeCascade missing(TreeVariant::Pe, 0);
  missing.path = subModelPath("nowhere/_pt1");
  ClassCascade missingClass(ClassVariant::Pe, 0);
  missingClass.path = subModelPath("nowhere/_pc");
  // The directory does not exist, so both saves and both loads fail to open their file, and the
  // four bracket numbers tell these calls apart.
  saveTreeCache(missing);
  saveClassCache(missingClass);
  EXPECT_FALSE(loadTreeCache(missing));
  EXPECT_FALSE(loadClassCache(missingClass));
  text = trace();
  for (const char* bracket : {"[1]", "[2]", "[3]", "[4]"})
    EXPECT_THAT(text, HasSubstr(std::string("[HEUR] [WARN] could'nt open cache ") + bracket + " type 0\n"));
  EXPECT_FALSE(cacheFileExists(missing.path));
  std::filesystem::create_directories(subModelPath("_psai.dat"));
  EXPECT_FALSE(cacheFileExists(subModelPath("_ps")));
}

// The cache is ours, but damage since it was written must not turn into a huge allocation, a
// division by zero or a walk outside the nodes.
TEST_F(ModelCacheTest, DamagedCountsAndValuesAreRefused) {
  const TreeEntry e = fixture(Layout::Pe);
  const PlainCache good = expectedTreeCache(Layout::Pe, e);
  // Fields: 1 flag, 2 layer, 3 fc, 4 nF, 5 filter stages, 6 nL, 7 level stages, 8 mean, 9 std,
  // 10 roots, 11 nodes; fieldEnds[k] is the end of field k + 1.
  auto at = [&](int field) { return good.fieldEnds[static_cast<std::size_t>(field - 2)]; };  // start of field
  auto putI32 = [](std::vector<std::uint8_t>& b, std::size_t offset, std::int32_t v) {
    std::memcpy(&b[offset], &v, 4);
  };
  auto putDouble = [](std::vector<std::uint8_t>& b, std::size_t offset, double v) { std::memcpy(&b[offset], &v, 8); };
  // A damaged count is itself read without complaint; the warning names the field it sizes. A bad
  // nF in field 4 is reported as 5, a bad fc in field 3 as 8, the means. at(9) + 8 hits the second
  // deviation, hence index [1]. The last case writes child number 9 into a node behind the
  // filter's single one, in a block of three nodes.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string message;
  } cases[] = {
      {"negative nF", [&](auto& b) { putI32(b, at(4), -1); }, "invalid size [5] type 0\n"},
      {"huge nL", [&](auto& b) { putI32(b, at(6), 0x7FFFFFFF); }, "invalid size [7] type 0\n"},
      {"negative fc", [&](auto& b) { putI32(b, at(3), -3); }, "invalid size [8] type 0\n"},
      {"negative stage tree count", [&](auto& b) { putDouble(b, at(7), -1); }, "invalid size [10] type 0\n"},
      {"zero std", [&](auto& b) { putDouble(b, at(9) + 8, 0.0); }, "std is not correct [1] type 0\n"},
      {"child outside its block", [&](auto& b) { putDouble(b, at(11) + 7 * 8 + 4 * 8, 9); },
       "invalid model values type 0\n"},
  };
  TreeCascade model(TreeVariant::Pe, 0);
  model.path = subModelPath("_pt2");
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = good.bytes;
    c.damage(bytes);
    writePlainFile(model.path + "ai.dat", bytes);
    trace();
    EXPECT_FALSE(loadTreeCache(model)) << c.what;
    EXPECT_FALSE(model.loaded) << c.what;
    EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] " + c.message)) << c.what;
  }
  writePlainFile(model.path + "ai.dat", good.bytes);
  EXPECT_TRUE(loadTreeCache(model));

  // Class caches: a negative group size, and names that do not end inside their buffers.
  const ClassEntry ce = classFixture(false);
  PlainCache classGood = expectedClassCache(ce);
  ClassCascade names(ClassVariant::Pe, 0);
  names.path = subModelPath("_pc");
  std::vector<std::uint8_t> bytes = classGood.bytes;
  putI32(bytes, classGood.fieldEnds[4], -2);  // first group size
  writePlainFile(names.path + "ai.dat", bytes);
  trace();
  EXPECT_FALSE(loadClassCache(names));
  // The group sizes are the sixth field, number 17 when counting from PE's 12, but the confirm
  // records they size are the seventh, so 18 is reported.
  EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] invalid size [18] type 0\n"));
  bytes = classGood.bytes;
  // Fills both 60-byte names, leaving no zero byte. The load still succeeds, and the second name
  // comes back as 59 letters because its last byte is made the terminator.
  std::memset(&bytes[classGood.fieldEnds[2]], 'A', 120);
  writePlainFile(names.path + "ai.dat", bytes);
  ASSERT_TRUE(loadClassCache(names));
  EXPECT_EQ(std::string(names.names[1].data()), std::string(59, 'A'));
}
