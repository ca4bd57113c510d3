/*
 * Builds small tree models as flat arrays of doubles, loads each into a TreeCascade, and checks
 * either the level a feature row gets or the message with which the loader refuses the entry. A
 * successful loadTreeModel fills the cascade; scoreTreeModel then standardises the row in place,
 * runs the filter stages and lets the level stages raise the level. A tree that cannot be walked
 * to a leaf shows up only during scoring, which then marks the cascade as not loaded. The
 * fixture's trace() returns the log text gathered so far and empties it, so a bare call drops
 * earlier output before the step being checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "heuristics/TreeCascade.h"
#include "support/HeuristicsFixture.h"
#include "support/ModelEntryBuilder.h"

using namespace modelbuild;
using testing::HasSubstr;
using testing::Not;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two features, mean 0 and std 1, so the rows reach the trees unchanged.
TreeEntry peEntry(std::vector<Stage> filter, std::vector<Stage> level) {
  TreeEntry e;
  // Only the PE layout starts with a layer value; DOC and PDF entries begin directly with fc,
  // which shifts every later offset by one.
  e.layer = 3;
  e.fc = 2;
  e.filter = std::move(filter);
  e.level = std::move(level);
  e.mean = {0, 0};
  e.std = {1, 1};
  return e;
}
// A filter stage that always passes: no trees, bias +10.
Stage passingFilter() { return Stage{10, 0, 0, 0, 0.5, {}}; }
// A level stage whose one tree gives leaf whatever the row (thresholds 0.3/0.45/0.55/0.9).
Stage levelStage(double leaf) { return Stage{0, 0.3, 0.45, 0.55, 0.9, {Tree{{stump(0, 0, leaf, leaf)}}}}; }

// Every parameter leaves the row unchanged and the one level stage gives level 4, so a test alters
// just the value it is about. DOC is the layout here that carries a scale per feature, and all
// three parameter arrays must have fc entries.
TreeEntry docEntry() {
  TreeEntry e;
  e.fc = 264;
  e.filter = {passingFilter()};
  e.level = {levelStage(10)};
  e.mean.assign(264, 0.0);
  e.std.assign(264, 1.0);
  e.scale.assign(264, 1.0);
  return e;
}
// The normalisation width is fc plus the number of names, 15 + 2 = 17, because each name adds a
// count column after the fixed features. Mean and std must both have that length or the entry's
// total size no longer adds up.
TreeEntry pdfEntry() {
  TreeEntry e;
  e.fc = 15;
  e.names = {"/JS", "/OpenAction"};
  e.filter = {passingFilter()};
  e.level = {levelStage(10)};
  e.mean.assign(17, 0.0);
  e.std.assign(17, 1.0);
  return e;
}

// The helper below starts this at level -1 and detected true, values no expected "clean row"
// result has, so a test expecting 0 and false also proves that scoring wrote both outputs.
struct Scored {
  int level;
  bool detected;
};
// The row is taken by value because scoring overwrites it with the standardised values. A caller
// can therefore reuse its own row, as the PDF test does; a test that needs the changed values has
// to call scoreTreeModel directly.
Scored score(TreeCascade& model, std::vector<double> row, bool sMode = false) {
  Scored out{-1, true};
  scoreTreeModel(model, row.data(), row.size(), out.level, out.detected, sMode);
  return out;
}
}  // namespace

class TreeCascadeTest : public HeuristicsTest {};

// The leaf is the whole score here, as the level stage's bias is 0. A leaf of 0 means probability
// 0.5, which lies between 0.45 and 0.55 and gives level 2; 10 is above 0.9 and -10 below 0.3.
TEST_F(TreeCascadeTest, LevelStagesMapProbabilitiesToLevels) {
  struct Case {
    double leaf;
    bool sMode;
    int level;
    bool detected;
  } cases[] = {
      {10, false, 4, true}, {0, false, 2, true}, {-10, false, 0, false},
      {10, true, 4, true},  {0, true, 0, false},  // the second opinion only knows level 4
  };
  for (const Case& c : cases) {
    TreeCascade model(TreeVariant::Pe, 0);
    const auto entry = treeEntry(Layout::Pe, peEntry({passingFilter()}, {levelStage(c.leaf)}));
    ASSERT_TRUE(loadTreeModel(model, entry.data(), static_cast<std::int64_t>(entry.size()), c.sMode, 1));
    const Scored s = score(model, {1, 1}, c.sMode);
    EXPECT_EQ(s.level, c.level) << c.leaf << " sMode " << c.sMode;
    EXPECT_EQ(s.detected, c.detected) << c.leaf << " sMode " << c.sMode;
  }
}

TEST_F(TreeCascadeTest, StageOrderRules) {
  // The bias is the inverse of the logistic function: for p = 0.6 it is ln(1.5), about 0.405,
  // which maps back to 0.6. This sets a stage's probability without any tree.
  auto levelAt = [](double p) {
    // A stage of no trees whose bias gives probability p.
    return Stage{std::log(p / (1 - p)), 0.3, 0.45, 0.55, 0.9, {}};
  };
  struct Case {
    const char* what;
    std::vector<Stage> filter, level;
    int expected;
  } cases[] = {
      {"failing filter stops before a level-4 stage",
       {passingFilter(), Stage{-10, 0, 0, 0, 0.5, {}}},
       {levelStage(10)},
       0},
      {"level never falls", {passingFilter()}, {levelAt(0.6), levelAt(0.35)}, 3},
      {"later stage raises", {}, {levelAt(0.35), levelAt(0.5)}, 2},
      {"final threshold of a later stage", {}, {levelAt(0.35), levelAt(0.95)}, 4},
  };
  // With these thresholds 0.35 is level 1, 0.5 level 2, 0.6 level 3 and 0.95 level 4. The second
  // case thus keeps 3 although its later stage alone would give 1, and the first would reach 4 if
  // the failing filter did not stop it.
  for (const Case& c : cases) {
    TreeCascade model(TreeVariant::Pe, 0);
    const auto entry = treeEntry(Layout::Pe, peEntry(c.filter, c.level));
    ASSERT_TRUE(loadTreeModel(model, entry.data(), static_cast<std::int64_t>(entry.size()), false, 2)) << c.what;
    const Scored s = score(model, {0, 0});
    EXPECT_EQ(s.level, c.expected) << c.what;
    // Level 1 is not yet a detection; the flag starts at level 2.
    EXPECT_EQ(s.detected, c.expected > 1) << c.what;
  }
}

TEST_F(TreeCascadeTest, RowIsStandardisedToFiveDecimalsBeforeTheWalk) {
  // 1/3 kept to 0.33333 lies below 0.333331; unrounded it would lie above.
  TreeEntry e = peEntry({}, {Stage{0, 0.3, 0.45, 0.55, 0.9, {Tree{{stump(0, 0.333331, 10, -10)}}}}});
  // The row {1, 6} becomes (1 - 0) / 3 = 0.33333 and (6 - 5) / 2 = 0.5. The first value falls
  // below the threshold and takes the -10 leaf, whereas the unrounded third would take +10 and
  // give level 4.
  e.mean = {0, 5};
  e.std = {3, 2};
  TreeCascade model(TreeVariant::Pe, 0);
  const auto entry = treeEntry(Layout::Pe, e);
  ASSERT_TRUE(loadTreeModel(model, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1));
  std::vector<double> row{1, 6, 42};
  int level = -1;
  bool detected = true;
  scoreTreeModel(model, row.data(), row.size(), level, detected, false);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(row[0], 0.33333);
  EXPECT_EQ(row[1], 0.5);
  EXPECT_EQ(row[2], 42);  // beyond the normalisation width
}

TEST_F(TreeCascadeTest, DocScalesAndPdfStandardisesItsNameCounts) {
  TreeEntry doc = docEntry();
  // The threshold of 1.5 lies between the raw value 1 and the scaled value 2, so level 4 is
  // reached only if the scale is applied before the walk.
  doc.scale[0] = 2;
  doc.level = {Stage{0, 0.3, 0.45, 0.55, 0.9, {Tree{{stump(0, 1.5, 10, -10)}}}}};
  TreeCascade docModel(TreeVariant::Doc, 2, 264);
  auto entry = treeEntry(Layout::Doc, doc);
  ASSERT_TRUE(loadTreeModel(docModel, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1));
  std::vector<double> row(264, 0.0);
  row[0] = 1;  // scaled to 2
  EXPECT_EQ(score(docModel, row).level, 4);

  TreeEntry pdf = pdfEntry();
  // Column 16 is the count of the second name, since the names' columns follow the 15 fixed ones.
  // A count of 3 becomes -0.5 and fails the >= 0 test, while 4 becomes exactly 0 and passes it.
  pdf.mean[16] = 4;
  pdf.std[16] = 2;
  pdf.level = {Stage{0, 0.3, 0.45, 0.55, 0.9, {Tree{{stump(16, 0, 10, -10)}}}}};
  TreeCascade pdfModel(TreeVariant::Pdf, 4, 15);
  entry = treeEntry(Layout::Pdf, pdf);
  ASSERT_TRUE(loadTreeModel(pdfModel, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1));
  ASSERT_EQ(pdfModel.names.size(), 2u);
  EXPECT_STREQ(pdfModel.names[1].data(), "/OpenAction");
  std::vector<double> pdfRow(17, 0.0);
  pdfRow[16] = 3;  // (3 - 4) / 2 < 0
  EXPECT_EQ(score(pdfModel, pdfRow).level, 0);
  pdfRow[16] = 4;
  EXPECT_EQ(score(pdfModel, pdfRow).level, 4);
  // A row shorter than the normalisation width is not read.
  EXPECT_EQ(score(pdfModel, std::vector<double>(16, 4.0)).level, 0);
  // A short row is the caller's mismatch and not a broken model, so unlike a malformed tree it
  // leaves the cascade in service.
  EXPECT_TRUE(pdfModel.loaded);
}

TEST_F(TreeCascadeTest, WalkFollowsSenseAndInnerBranches) {
  // Root: feature 1 below 0.5 (sense 1) goes to node 1, else leaf -10; node 1: NaN sense, so
  // always its second branch, node 2; node 2: feature 0 >= 0 gives +10, else -10.
  Tree tree{{split(1, 1, 0.5, true, 1, false, -10), split(0, kNaN, 0, false, -10, true, 2), stump(0, 0, 10, -10)}};
  TreeCascade model(TreeVariant::Pe, 0);
  const auto entry = treeEntry(Layout::Pe, peEntry({}, {Stage{0, 0.3, 0.45, 0.55, 0.9, {tree}}}));
  ASSERT_TRUE(loadTreeModel(model, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1));
  struct Case {
    double f0, f1;
    int level;
  } cases[] = {{1, 0, 4}, {-1, 0, 0}, {1, 1, 0}, {kNaN, 0, 0} /* NaN takes the second branch */};
  // The first two rows both pass through all three nodes and differ only at node 2. The third
  // stops at the root because 1 is not below 0.5. NaN fails every comparison, and the final check
  // shows that this does not count as a malformed tree.
  for (const Case& c : cases) EXPECT_EQ(score(model, {c.f0, c.f1}).level, c.level) << c.f0 << "," << c.f1;
  EXPECT_TRUE(model.loaded);
}

TEST_F(TreeCascadeTest, MalformedTreeTakesTheCascadeOutOfService) {
  // A cycle: node 0 -> node 1 -> node 0, valid references inside the block.
  Tree cycle{{split(0, 0, -100, true, 1, false, 0), split(0, 0, -100, true, 0, false, 0)}};
  // Trees are walked sixteen abreast: a broken tree past the first group, and two in one stage.
  std::vector<Tree> seventeenthBroken(16, Tree{{stump(0, 0, 1, 1)}});
  // The cycle lands at index 16, the first tree after a full group of sixteen, so its failure has
  // to be noticed outside the first group.
  seventeenthBroken.push_back(cycle);
  std::vector<Tree> twoBroken = seventeenthBroken;
  // Index 1 is in the first group and index 16 in the next, so the walk meets a broken tree in
  // both.
  twoBroken[1] = cycle;
  struct Case {
    const char* what;
    std::vector<Stage> filter, level;
    std::vector<double> row;
    const char* openMessage;
  } cases[] = {
      {"cycle in a filter stage", {Stage{0, 0, 0, 0, 0.5, {cycle}}}, {levelStage(10)}, {0, 0}, "[1]"},
      {"cycle in a level stage", {passingFilter()}, {Stage{0, 0, 0, 0, 0.5, {cycle}}, levelStage(10)}, {0, 0}, "[2]"},
      {"feature beyond the row", {}, {Stage{0, 0, 0, 0, 0.5, {Tree{{stump(7, 0, 1, 1)}}}}}, {0, 0}, "[2]"},
      {"cycle in the 17th tree",
       {passingFilter()},
       {Stage{0, 0, 0, 0, 0.5, seventeenthBroken}, levelStage(10)},
       {0, 0},
       "[2]"},
      {"cycles in the 2nd and 17th trees",
       {passingFilter()},
       {Stage{0, 0, 0, 0, 0.5, twoBroken}, levelStage(10)},
       {0, 0},
       "[2]"},
  };
  for (const Case& c : cases) {
    TreeCascade model(TreeVariant::Pe, 0);
    // Scoring writes the cache under this path plus "ai.dat", so it has to be set before the
    // failing row is scored.
    model.path = subModelPath("_pt1");
    const auto entry = treeEntry(Layout::Pe, peEntry(c.filter, c.level));
    ASSERT_TRUE(loadTreeModel(model, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1)) << c.what;
    trace();
    const Scored s = score(model, c.row);
    EXPECT_EQ(s.level, 0) << c.what;
    EXPECT_FALSE(s.detected) << c.what;
    EXPECT_FALSE(model.loaded) << c.what;
    EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] invalid nodes in model\n")) << c.what;
    EXPECT_EQ(plainFile(model.path + "ai.dat"), absentForm()) << c.what;
    // Later rows are not scored; the arrays stay for scans still walking them.
    EXPECT_EQ(score(model, c.row).level, 0);
    // This differs from a failed load, which empties the arrays.
    EXPECT_FALSE(model.nodes.empty());

    // The same with a cache that cannot be written.
    TreeCascade unwritable(TreeVariant::Pe, 0);
    // The directory does not exist, so opening the cache fails. The bracketed number in the
    // message tells whether a filter stage [1] or a level stage [2] failed, and the cascade must
    // go out of service even though nothing could be written.
    unwritable.path = subModelPath("missing/_pt1");
    ASSERT_TRUE(loadTreeModel(unwritable, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1));
    score(unwritable, c.row);
    EXPECT_THAT(trace(),
                HasSubstr(std::string("the model that has problem did'nt open ") + c.openMessage + " type 0\n"))
        << c.what;
    EXPECT_FALSE(unwritable.loaded);
  }
}

// One mutation per loader check, in the order the loader makes them.
TEST_F(TreeCascadeTest, LoaderChecksInOrder) {
  using Entry = std::vector<double>;
  const Entry doc = treeEntry(Layout::Doc, docEntry());
  const Entry pdf = treeEntry(Layout::Pdf, pdfEntry());
  const Entry pe = treeEntry(Layout::Pe, peEntry({passingFilter()}, {levelStage(10)}));
  // Offsets in the PE entry: layer 0, fc 1, nF 2, filter stage 3..9, nL 10, level stage 11..17,
  // mean 18..19, std 20..21. DOC: fc 0, nF 1, filter 2..8, nL 9, level 10..16, mean 17.., std 281...
  // PDF: fc 0, m 1, names 2..21, nF 22, filter 23..29, nL 30, level 31..37, mean 38..54, std 55..71.
  struct Case {
    const char* what;
    Layout layout;
    // Each mutation changes values at fixed offsets, so a change to the fixture entries or to the
    // layout moves the targets. Within a stage the first value is its tree count and the second
    // its number of node doubles, which must be a multiple of seven: 8 and 6 are refused.
    std::function<void(Entry&)> mutate;
    std::int64_t count;  // -1: the entry's size
    int number;
    std::string message;
  } cases[] = {
      {"model number", Layout::Doc, [](Entry&) {}, -1, 4, "invalid model number type 2\n"},
      {"empty", Layout::Doc, [](Entry&) {}, 0, 1, "buffer is too small [1] type 2\n"},
      {"layer", Layout::Pe, [](Entry& e) { e[0] = 8; }, -1, 1, "invalid layer number type 0\n"},
      {"fc", Layout::Doc, [](Entry& e) { e[0] = 263; }, -1, 1, "fc buffer 263 actual 264, fail type 2\n"},
      {"one value", Layout::Pdf, [](Entry&) {}, 1, 1, "buffer is too small [2] type 4\n"},
      {"two values", Layout::Pe, [](Entry&) {}, 2, 1, "buffer is too small [3] type 0\n"},
      {"no room for names", Layout::Pdf, [](Entry& e) { e[1] = 50; }, -1, 1, "buffer is too small [3] type 4\n"},
      {"no room for nF", Layout::Pdf, [](Entry&) {}, 22, 1, "buffer is too small [4] type 4\n"},
      {"no room for filter stages", Layout::Doc, [](Entry& e) { e[1] = 1000; }, -1, 1,
       "buffer is too small [3] type 2\n"},
      {"filter block not whole nodes", Layout::Pe, [](Entry& e) { e[4] = 8; }, -1, 1,
       "invalid number of tree [1] type 0\n"},
      {"no room for nL", Layout::Pe, [](Entry&) {}, 10, 1, "buffer is too small [5] type 0\n"},
      {"no room for level stages", Layout::Doc, [](Entry& e) { e[9] = 1000; }, -1, 1,
       "buffer is too small [5] type 2\n"},
      {"level block not whole nodes", Layout::Doc, [](Entry& e) { e[11] = 6; }, -1, 1,
       "invalid number of tree [2] type 2\n"},
      {"no room for normalisation", Layout::Pdf, [](Entry&) {}, 70, 1, "buffer is too small [8] type 4\n"},
      {"zero std", Layout::Pdf, [](Entry& e) { e[60] = 0.0; }, -1, 1, "std is not correct [1] type 4\n"},
      {"one value too many", Layout::Pe, [](Entry& e) { e.push_back(0); }, -1, 1,
       "buffer size is'nt correct [1] type 0\n"},
      {"one value too few", Layout::Doc, [](Entry& e) { e.pop_back(); }, -1, 1,
       "buffer size is'nt correct [1] type 2\n"},
      // Values the layout rules let through but that cannot be used.
      {"NaN stage count", Layout::Doc, [](Entry& e) { e[1] = kNaN; }, -1, 1, "invalid model values type 2\n"},
      {"huge nL", Layout::Pe, [](Entry& e) { e[10] = 1e300; }, -1, 1, "invalid model values type 0\n"},
      {"negative tree count", Layout::Pe, [](Entry& e) { e[11] = -1; }, -1, 1, "invalid model values type 0\n"},
      {"negative node count", Layout::Pe, [](Entry& e) { e[12] = -7; }, -1, 1, "invalid model values type 0\n"},
      {"child outside its block", Layout::Pe,
       [](Entry& e) {
         // These are the first branch's leaf and the second branch's kind in the only node. A kind
         // of 5 marks the second branch as a node, so its old leaf value 10 is now read as a child
         // number in a block that holds just node 0.
         e[e.size() - 3] = 1;
         e[e.size() - 2] = 5;
       },
       -1, 1, "invalid model values type 0\n"},
      {"root outside its block", Layout::Pe, [](Entry& e) { e[e.size() - 8] = 1; }, -1, 1,
       "invalid model values type 0\n"},
      {"negative feature index", Layout::Pe, [](Entry& e) { e[e.size() - 7] = -1; }, -1, 1,
       "invalid model values type 0\n"},
  };
  for (const Case& c : cases) {
    Entry entry = c.layout == Layout::Doc ? doc : c.layout == Layout::Pdf ? pdf : pe;
    c.mutate(entry);
    TreeCascade model(c.layout == Layout::Doc   ? TreeVariant::Doc
                      : c.layout == Layout::Pdf ? TreeVariant::Pdf
                                                : TreeVariant::Pe,
                      c.layout == Layout::Doc   ? 2
                      : c.layout == Layout::Pdf ? 4
                                                : 0,
                      c.layout == Layout::Doc ? 264 : 15);
    trace();
    // A case with its own count passes the whole buffer but states a shorter length, so the check
    // that fires depends on the count alone.
    const std::int64_t count = c.count < 0 ? static_cast<std::int64_t>(entry.size()) : c.count;
    EXPECT_FALSE(loadTreeModel(model, entry.data(), count, false, c.number)) << c.what;
    EXPECT_FALSE(model.loaded) << c.what;
    // The PE entry carries layer 3, so 0 shows that a refused load leaves nothing of the entry's
    // header behind.
    EXPECT_EQ(model.layer, 0) << c.what;
    EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] " + c.message)) << c.what;
  }
  // The unmutated entries must load without a warning; otherwise the refusals above might come
  // from the fixtures and not from the mutations.
  for (const Entry* e : {&doc, &pdf, &pe}) {
    const bool isDoc = e == &doc, isPdf = e == &pdf;
    // The PE cascade is given 15 here while its entry says fc 2, and it still loads: the fc
    // comparison that refuses 263 for DOC does not hold PE to this argument.
    TreeCascade model(isDoc ? TreeVariant::Doc : isPdf ? TreeVariant::Pdf : TreeVariant::Pe, 0, isDoc ? 264 : 15);
    EXPECT_TRUE(loadTreeModel(model, e->data(), static_cast<std::int64_t>(e->size()), true, 0));
    EXPECT_TRUE(model.loaded);
  }
  EXPECT_THAT(trace(), Not(HasSubstr("[HEUR]")));
}

// A tree's walk bound is the distance to the next root of its block, so that root must be
// usable before the distance is taken (a NaN one was an undefined conversion).
TEST_F(TreeCascadeTest, UnusableNextRootIsRefusedBeforeItsDistanceIsTaken) {
  Stage twoTrees = levelStage(10);
  twoTrees.trees.push_back(Tree{{stump(0, 0, -10, -10)}});
  // One value that is no number, one too large for any integer type, and one that converts well
  // but would make the first tree's distance -1 - 0 = -1.
  for (const double badRoot : {kNaN, 1e300, -1.0}) {
    std::vector<double> entry = treeEntry(Layout::Pe, peEntry({passingFilter()}, {twoTrees}));
    // Two one-node trees: the nodes are the last 14 values and the two roots the 2 before them.
    ASSERT_EQ(entry[entry.size() - 15], 1.0);
    entry[entry.size() - 15] = badRoot;
    TreeCascade model(TreeVariant::Pe, 0, 15);
    trace();
    EXPECT_FALSE(loadTreeModel(model, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1)) << badRoot;
    EXPECT_FALSE(model.loaded);
    EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] invalid model values type 0\n")) << badRoot;
  }
}

// One cascade object is loaded twice here, to show that a failed reload does not fall back to the
// model it held before.
TEST_F(TreeCascadeTest, NaNStdIsAcceptedAndLaterFailuresClearALoadedCascade) {
  TreeEntry e = peEntry({passingFilter()}, {levelStage(10)});
  // The loader refuses a std of zero, but NaN does not compare equal to zero and passes.
  e.std[1] = kNaN;
  auto entry = treeEntry(Layout::Pe, e);
  TreeCascade model(TreeVariant::Pe, 0);
  ASSERT_TRUE(loadTreeModel(model, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1));
  EXPECT_EQ(model.layer, 3);
  // One surplus value breaks only the total size, which is compared after the rest of the layout
  // has been read.
  entry.push_back(0);
  EXPECT_FALSE(loadTreeModel(model, entry.data(), static_cast<std::int64_t>(entry.size()), false, 1));
  EXPECT_FALSE(model.loaded);
  EXPECT_TRUE(model.nodes.empty());
  EXPECT_EQ(model.layer, 0);
}
