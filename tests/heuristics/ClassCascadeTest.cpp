/*
 * Exercises the class models that turn a feature row into a malware name: unpacking of names, the
 * loader's checks, the choice among classes and the reaction to a broken tree. Tests describe
 * classes in a ClassEntry, flatten it with classEntry into one array of doubles, load that into a
 * ClassCascade and ask nameClass for the result. A model that is not loaded, or that fails while
 * naming, answers with a generic name for its variant. Messages are read through trace(), so
 * earlier output has to be drained before the step whose messages are checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "heuristics/ClassCascade.h"
#include "support/HeuristicsFixture.h"
#include "support/ModelEntryBuilder.h"

using namespace modelbuild;
using testing::HasSubstr;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One feature (mean 0, std 1). Classes without trees score their bias alone.
ClassEntry entryOf(std::vector<Class> classes) {
  // Mean 0 and std 1 leave row values as they are, so splits in the tests compare directly with
  // the input. The scale stays unset; tests that load a DOC model fill it in themselves.
  ClassEntry e;
  e.fs = 1;
  e.classes = std::move(classes);
  e.mean = {0};
  e.std = {1};
  return e;
}

// The row holds two values although the models here have fs 1: a row may be longer than the model
// needs, and the extra value has no part in the result.
std::string nameWith(ClassCascade& model, double value = 0, bool win64 = false) {
  std::vector<double> row{value, 0};
  return nameClass(model, row.data(), row.size(), win64);
}

bool load(ClassCascade& model, const std::vector<double>& entry) {
  return loadClassModel(model, entry.data(), static_cast<std::int64_t>(entry.size()));
}
}  // namespace

class ClassCascadeTest : public HeuristicsTest {};

TEST_F(ClassCascadeTest, NamesUnpackSixBytesPerDouble) {
  std::vector<double> packed = packName("Trojan");
  EXPECT_STREQ(unpackNames(packed.data(), 1)[0].data(), "Trojan");
  // A name takes 10 doubles of 6 bytes, 60 characters in all, but the last place is kept for the
  // terminator, so 59 survive.
  const std::string full(60, 'x');
  packed = packName(full);
  EXPECT_EQ(std::string(unpackNames(packed.data(), 1)[0].data()), full.substr(0, 59));
  // A zero character ends the name; what follows in its doubles is skipped.
  packed = packName("ab");
  // Puts "zz" into the second double, characters 6 and 7, while the name already ended at
  // character 2. Going on after the zero would append them.
  packed[1] = packName("zz")[0];
  EXPECT_STREQ(unpackNames(packed.data(), 1)[0].data(), "ab");
  // Values no byte comes from give no crash and no name.
  std::vector<double> hostile(10, kNaN);
  // Finite, but far above the 48 bits that six bytes can fill, so it tests the range check
  // separately from NaN.
  hostile[1] = 1e300;
  EXPECT_STREQ(unpackNames(hostile.data(), 1)[0].data(), "");
}

TEST_F(ClassCascadeTest, ChoiceByShareAndConfirmation) {
  // The share of class 1 over class 0 when their biases are 0 and 1, computed as the namer does.
  const double share = std::exp(1.0) / (std::exp(0.0) + std::exp(1.0));
  struct Case {
    const char* what;
    // Class values are name, bias, share threshold, trees and confirmation stages; a Confirm holds
    // bias, veto limit and trees. A share equal to its threshold is accepted, here e / (1 + e),
    // about 0.731, while a threshold 1e-9 higher falls back to class 0. A stage with bias 0 and no
    // trees gives probability 0.5: that passes a limit of 0.5 and is vetoed at 0.49.
    std::vector<Class> classes;
    std::string expected;
  } cases[] = {
      {"tie keeps the lower class",
       {{"Clean", 0, 0, {}, {}}, {"Trojan.A", 5, 0.1, {}, {}}, {"Worm.B", 5, 0.1, {}, {}}},
       "Trojan.A"},
      {"class 0 best", {{"Clean", 5, 0, {}, {}}, {"Trojan.A", 0, 0, {}, {}}}, "Clean"},
      {"share too small", {{"Clean", 0, 0, {}, {}}, {"Trojan.A", 1, share + 1e-9, {}, {}}}, "Clean"},
      {"share equal to its threshold, confirmation equal to its veto",
       {{"Clean", 0, 0, {}, {}}, {"Trojan.A", 1, share, {}, {Confirm{0, 0.5, {}}}}},
       "Trojan.A"},
      {"vetoed", {{"Clean", 0, 0, {}, {}}, {"Trojan.A", 1, share, {}, {Confirm{0, 0.49, {}}}}}, "Clean"},
      {"NaN probability does not veto",
       {{"Clean", 0, 0, {}, {}}, {"Trojan.A", 1, 0, {}, {Confirm{kNaN, 0.1, {}}}}},
       "Trojan.A"},
      {"confirmation stages of lower classes are skipped",
       {{"Clean", 0, 0, {}, {Confirm{0, 0.0, {Tree{{stump(0, 0, 5, 5)}}}}}},
        {"Trojan.A", 1, 0, {}, {Confirm{-1, 0.4, {Tree{{stump(0, 0, -5, 5)}}}}}}},
       "Trojan.A"},
      {"trees decide the class",
       {{"Clean", 0, 0, {}, {}}, {"Trojan.A", 0, 0.6, {Tree{{stump(0, 0, 3, -3)}}}, {}}},
       "Trojan.A"},
  };
  // Input 1 lies above the stumps' split at 0 and takes their first leaf value, so the tree case
  // scores 3 for Trojan.A against 0 for Clean. In the case about lower classes, Clean's own stage
  // has limit 0.0 and would veto, so the expected name appears only if the winner's stage is the
  // one applied.
  for (const Case& c : cases) {
    ClassCascade model(ClassVariant::Pdf, 4);
    ASSERT_TRUE(load(model, classEntry(entryOf(c.classes)))) << c.what;
    EXPECT_EQ(nameWith(model, 1), c.expected) << c.what;
  }
}

TEST_F(ClassCascadeTest, Win64RenamingAndGenericNames) {
  ClassCascade pe(ClassVariant::Pe, 0);
  // Nothing is loaded yet, so the name comes from the variant, and for PE also from the win64
  // flag.
  EXPECT_EQ(nameWith(pe, 0, true), "HEUR:Malware.Win64.Gen");
  EXPECT_EQ(nameWith(pe, 0, false), "HEUR:Malware.Win32.Gen");
  // Both stumps split at 0 with opposite leaves: a positive input scores 3 for Trojan and -3 for
  // Worm, a negative one the reverse.
  ASSERT_TRUE(load(pe, classEntry(entryOf({{"Clean.Win32.X", 0, 0, {}, {}},
                                           {"Trojan.Win32.Agent.Win32", 0, 0.6, {Tree{{stump(0, 0, 3, -3)}}}, {}},
                                           {"Worm.Generic", 0, 0.6, {Tree{{stump(0, 0, -3, 3)}}}, {}}}))));
  // Just the first "Win32" is replaced; the one at the end of the name must stay.
  EXPECT_EQ(nameWith(pe, 1, true), "Trojan.Win64.Agent.Win32");
  EXPECT_EQ(nameWith(pe, 1, false), "Trojan.Win32.Agent.Win32");
  // A name without "Win32" comes back unchanged even for a 64-bit file.
  EXPECT_EQ(nameWith(pe, -1, true), "Worm.Generic");
  EXPECT_EQ(nameWith(pe, 0.001, true), "Trojan.Win64.Agent.Win32");
  ClassCascade doc(ClassVariant::Doc, 2), pdf(ClassVariant::Pdf, 4);
  EXPECT_EQ(nameWith(doc), "HEUR:Malware.DOC.Gen");
  EXPECT_EQ(nameWith(pdf), "HEUR:Malware.PDF.Gen");
  // A row shorter than fs is not read.
  std::vector<double> none;
  // The model is still loaded here, so the generic name is due to the row length alone.
  EXPECT_EQ(nameClass(pe, none.data(), 0, true), "HEUR:Malware.Win64.Gen");
}

TEST_F(ClassCascadeTest, DocScalesBeforeStandardising) {
  // With scale 2, input 1 becomes 2 and passes the split at 1.5, while 0.7 becomes 1.4 and stays
  // below it. Unscaled, both inputs would fall below the split and give Clean.
  ClassEntry e = entryOf({{"Clean", 0, 0, {}, {}}, {"W97M.A", 0, 0.6, {Tree{{stump(0, 1.5, 3, -3)}}}, {}}});
  e.scale = {2};
  ClassCascade doc(ClassVariant::Doc, 2);
  ASSERT_TRUE(load(doc, classEntry(e)));
  EXPECT_EQ(nameWith(doc, 1), "W97M.A");
  EXPECT_EQ(nameWith(doc, 0.7), "Clean");
}

TEST_F(ClassCascadeTest, MalformedTreeStopsTheNamer) {
  // The two nodes lead to each other, so walking them for input 0 reaches no leaf. The loader
  // accepts such a tree; the loop shows up when a row is named.
  Tree cycle{{split(0, 0, -100, true, 1, false, 0), split(0, 0, -100, true, 0, false, 0)}};
  struct Case {
    const char* what;
    std::vector<Class> classes;
    const char* deleted;
    const char* notOpened;
    // When the model file cannot be opened for writing, a broken class ensemble still marks the
    // model as not loaded, but a broken confirmation stage leaves it loaded.
    bool loadedWhenUnwritable;
  } cases[] = {
      {"class ensemble", {{"Clean", 0, 0, {}, {}}, {"Trojan.A", 0, 0, {cycle}, {}}}, "[1]", "[3]", false},
      {"confirmation stage",
       {{"Clean", 0, 0, {}, {}}, {"Trojan.A", 1, 0, {}, {Confirm{0, 1, {cycle}}}}},
       "[2]",
       "[4]",
       true},
  };
  for (const Case& c : cases) {
    const auto entry = classEntry(entryOf(c.classes));
    ClassCascade model(ClassVariant::Pdf, 4);
    model.path = subModelPath("_fc");
    ASSERT_TRUE(load(model, entry)) << c.what;
    // Drains what loading wrote, so the text checked below comes from naming.
    trace();
    EXPECT_EQ(nameWith(model), "HEUR:Malware.PDF.Gen") << c.what;
    EXPECT_FALSE(model.loaded) << c.what;
    const std::string text = trace();
    EXPECT_THAT(text, HasSubstr("[HEUR] [WARN] invalid nodes in model\n")) << c.what;
    EXPECT_THAT(text, HasSubstr(std::string("[HEUR] [WARN] model c is wrong and it should be deleted ") + c.deleted +
                                " type 4\n"))
        << c.what;
    EXPECT_EQ(plainFile(model.path + "ai.dat"), absentForm()) << c.what;
    // Clearing the loaded flag does not release the nodes: they stay in memory.
    EXPECT_FALSE(model.nodes.empty()) << c.what;

    ClassCascade unwritable(ClassVariant::Pdf, 4);
    // The "missing" folder is there to make opening the model file fail, which leads to the second
    // message.
    unwritable.path = subModelPath("missing/_fc");
    ASSERT_TRUE(load(unwritable, entry));
    EXPECT_EQ(nameWith(unwritable), "HEUR:Malware.PDF.Gen");
    EXPECT_THAT(trace(), HasSubstr(std::string("the model that has problem did'nt open ") + c.notOpened + " type 4\n"))
        << c.what;
    EXPECT_EQ(unwritable.loaded, c.loadedWhenUnwritable) << c.what;
  }
}

TEST_F(ClassCascadeTest, LoaderChecksInOrder) {
  using Entry = std::vector<double>;
  // DOC (brackets 7..10): fs 0, K 1, names 2..21, records 22..29, groups 30..31, confirm 32..35,
  // mean 36, std 37, scale 38.
  ClassEntry e = entryOf({{"Clean", 0, 0, {}, {}}, {"W97M.A", 0, 0.5, {}, {Confirm{0, 0.9, {}}}}});
  e.scale = {1};
  const Entry base = classEntry(e);
  struct Case {
    const char* what;
    ClassVariant variant;
    std::function<void(Entry&)> mutate;
    // The count handed to the loader; -1 stands for the real size of the mutated entry. The short
    // counts stop just before a block is complete: 31 lacks the last group value and 38 lacks the
    // scale.
    std::int64_t count;
    std::string message;
  } cases[] = {
      {"one value", ClassVariant::Doc, [](Entry&) {}, 1, "buffer is too small [7] type 2\n"},
      {"one value, script", ClassVariant::Script, [](Entry&) {}, 1, "buffer is too small [12] type 3\n"},
      {"fs 0", ClassVariant::Doc, [](Entry& v) { v[0] = 0; }, -1, "wrong feature size type 2\n"},
      {"K 1", ClassVariant::Doc, [](Entry& v) { v[1] = 1; }, -1, "wrong class numbers type 2\n"},
      {"no room for the classes", ClassVariant::Doc, [](Entry&) {}, 31, "buffer is too small [8] type 2\n"},
      {"no room for the stages", ClassVariant::Pe, [](Entry& v) { v[31] = 3; }, -1,
       "buffer is too small [10] type 0\n"},
      {"no room for normalisation", ClassVariant::Doc, [](Entry&) {}, 38, "buffer is too small [10] type 2\n"},
      {"zero std", ClassVariant::Doc, [](Entry& v) { v[37] = 0; }, -1, "std is not correct [2] type 2\n"},
      {"size", ClassVariant::Pdf, [](Entry&) {}, -1, "buffer size is'nt correct [2] type 4\n"},  // scale extra
      // Values the layout rules let through but that cannot be used.
      {"negative group size", ClassVariant::Doc, [](Entry& v) { v[30] = -1; }, -1, "invalid model values type 2\n"},
      {"NaN fs", ClassVariant::Doc, [](Entry& v) { v[0] = kNaN; }, -1, "invalid model values type 2\n"},
      {"huge K", ClassVariant::Doc, [](Entry& v) { v[1] = 1e300; }, -1, "invalid model values type 2\n"},
      {"negative tree count", ClassVariant::Doc, [](Entry& v) { v[22] = -1; }, -1, "invalid model values type 2\n"},
      {"node block not whole nodes", ClassVariant::Doc,
       [](Entry& v) {
         // Three node values are declared and also appended, so the total size agrees and the
         // check for whole nodes is what rejects the entry.
         v[23] = 3;
         v.insert(v.end(), 3, 0.0);
       },
       -1, "invalid model values type 2\n"},
  };
  for (const Case& c : cases) {
    Entry entry = base;
    c.mutate(entry);
    // The second argument is the number that ends the messages as "type N", so it has to match the
    // variant.
    ClassCascade model(c.variant, c.variant == ClassVariant::Doc   ? 2
                                  : c.variant == ClassVariant::Pdf ? 4
                                  : c.variant == ClassVariant::Pe  ? 0
                                                                   : 3);
    trace();
    const std::int64_t count = c.count < 0 ? static_cast<std::int64_t>(entry.size()) : c.count;
    EXPECT_FALSE(loadClassModel(model, entry.data(), count)) << c.what;
    EXPECT_FALSE(model.loaded) << c.what;
    EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] " + c.message)) << c.what;
  }
  // The unchanged entry loads, which shows that the failures above come from the mutations,
  // variants or counts.
  ClassCascade doc(ClassVariant::Doc, 2);
  EXPECT_TRUE(load(doc, base));
  EXPECT_EQ(doc.confirmStages.size(), 1u);
}
