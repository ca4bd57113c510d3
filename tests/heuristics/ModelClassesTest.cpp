/*
 * Drives the DOC, PDF and PE models through whole classifications and compares the verdicts.
 * Subject hides their differences: it owns one model with a small file to score, loads sub-models
 * through the shared ModelParts, and forwards classify to whichever model exists. A verdict has up
 * to three sources: one of the trees t1 to t3 gives level, the class model gives name, and the
 * tree s gives value and detail as a second opinion. A test that saves or loads caches has to call
 * place first, since the file paths come from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "parsers/pe/PeParser.h"
#include "parsers/support/PeImageBuilder.h"
#include "heuristics/DocModel.h"
#include "heuristics/PdfModel.h"
#include "heuristics/PeModel.h"
#include "parsers/PdfParser.h"
#include "support/HeuristicsFixture.h"
#include "support/ModelClassFixtures.h"
#include "support/PcodeProjectWriter.h"

using namespace modelclass;
using testing::HasSubstr;
using testing::Not;

namespace {

// Both markers are negative, so they cannot be mistaken for a level. loadTree skips an absent
// tree, and the model does not receive it.
constexpr int kAbsent = -1;
// Loads like any other tree; its fault appears when classify scores it, which is what sets off the
// fall-back.
constexpr int kBroken = -2;

const char* kindName(Kind kind) { return kind == Kind::Doc ? "DOC" : kind == Kind::Pdf ? "PDF" : "PE"; }
int typeOf(Kind kind) { return kind == Kind::Doc ? 2 : kind == Kind::Pdf ? 4 : 0; }

// One model of each class with the file it scores: a VBA project with one instruction, a PDF
// with a /JS key, a PE32 or PE32+ image.
class Subject {
 public:
  explicit Subject(Kind kind, bool pe32Plus = false) : kind(kind) {
    if (kind == Kind::Doc) {
      doc = std::make_unique<DocModel>();
      streams = pcode::projectStreams({}, {{pcode::op(7, false)}});
    } else if (kind == Kind::Pdf) {
      pdf = std::make_unique<PdfModel>();
      const std::string text = "%PDF-1.4\n1 0 obj << /JS (app.alert) >> endobj\n%%EOF\n";
      // This PDF parser hides the PE parser member of the same name; it is needed just until
      // document is filled.
      PdfParser parser;
      parser.parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), document);
    } else {
      pe = std::make_unique<PeModel>();
      image = buildPeImage(typicalImage(pe32Plus));
      // EXPECT_EQ rather than ASSERT_EQ, because the fatal macros return from the function and do
      // not compile in a constructor.
      EXPECT_EQ(parser.Attach(image.data(), image.size()), 0);
    }
  }
  // The constructor sets exactly one of the three pointers, so the last branch may dereference pe
  // without testing it.
  ModelParts& parts() { return doc ? static_cast<ModelParts&>(*doc) : pdf ? static_cast<ModelParts&>(*pdf) : *pe; }
  // DOC and PDF fill the verdict passed to them, PE returns one. versions is handed to PE alone
  // and keeps its initial values for the other two.
  ModelVerdict classify(int preferred, std::vector<std::int64_t>* exportRow = nullptr, bool exportSwitch = false,
                        bool exportOnly = false, PeModel::Versions* versions = nullptr) {
    ModelVerdict verdict;
    std::string header;
    if (doc) doc->classify(verdict, preferred, exportRow, streams, exportSwitch, exportOnly);
    if (pdf) pdf->classify(verdict, header, preferred, 1234, exportRow, document, exportSwitch, exportOnly);
    if (pe) verdict = pe->classify(preferred, exportRow, parser, exportSwitch, exportOnly, versions);
    return verdict;
  }
  // Loads tree "t<number>" (4: "s") with a stage of that level, or a broken one.
  void loadTree(int number, int level, const std::vector<std::string>& names = {}) {
    if (level == kAbsent) return;
    const Stage stage = level == kBroken ? brokenStage() : levelStage(level);
    const auto values = treeValues(kind, stage, number, names);
    // Number 4 selects s through the third argument, and the loader then gets 1 in place of 4. A
    // failed ASSERT leaves this function but not the calling test.
    ASSERT_TRUE(parts().loadTreeModel(values.data(), values.size(), number == 4, number == 4 ? 1 : number));
  }
  void loadNamer(const std::vector<double>& values) {
    ASSERT_TRUE(parts().loadClassModel(values.data(), values.size()));
  }

  const Kind kind;
  std::unique_ptr<DocModel> doc;
  std::unique_ptr<PdfModel> pdf;
  std::unique_ptr<PeModel> pe;
  std::vector<VbaStream> streams;
  PdfDocument document;
  // Declared before parser, which is attached to these bytes: members are destroyed in reverse
  // order, so the bytes outlast the parser.
  std::vector<std::uint8_t> image;
  PeParser parser;
};

class ModelClassesTest : public HeuristicsTest {
 protected:
  // The kind is part of the path, so the three models of one test keep separate cache files.
  void place(Subject& subject) { subject.parts().setPath(subModelPath(kindName(subject.kind)) + "_mft"); }
};

}  // namespace

TEST_F(ModelClassesTest, ChoiceFallBackNamingAndSecondOpinion) {
  // Where the choice of tree matters, the trees of a case have different levels, so the level
  // tells which one decided. With t1 = 2, t2 = 3 and a broken t3, preferred 3 must end at level 3
  // and layer 2. Preferred 2 and 3 fall back to lower numbers; another number means t1.
  struct Case {
    const char* what;
    int t1, t2, t3, s;
    bool namer;
    int preferred;
    int level;
    bool generic;  // the name: generic, the namer's, or none (level below 2)
    int sLevel;
    bool stFromName;  // "ST-Heur:" + the name, else + the namer's name of the "s" row
    const char* message;
    int layer;  // PE: the layer this classify reports
  } cases[] = {
      {"preferred 3 with only t1", 2, kAbsent, kAbsent, kAbsent, false, 3, 2, true, 0, false, nullptr, 1},
      {"preferred 2 takes t2", 2, 3, kAbsent, kAbsent, true, 2, 3, false, 0, false, nullptr, 2},
      {"preferred 3 takes t3", 2, 3, 4, kAbsent, true, 3, 4, false, 0, false, nullptr, 3},
      {"any other number takes t1", 0, 3, 4, kAbsent, true, 7, 0, false, 0, false, nullptr, 1},
      {"t3 broken: t2 decides", 2, 3, kBroken, kAbsent, true, 3, 3, false, 0, false, "model t3 is wrong", 2},
      {"t3 broken without t2: t1 decides", 2, kAbsent, kBroken, kAbsent, true, 3, 2, false, 0, false,
       "model t3 is wrong", 1},
      {"t2 broken: t1 decides", 4, kBroken, kAbsent, kAbsent, false, 2, 4, true, 0, false, "model t2 is wrong", 1},
      {"t1 broken: no verdict", kBroken, kAbsent, kAbsent, kAbsent, true, 1, 0, false, 0, false,
       "we have'nt any valid model", 0},
      {"only s", kAbsent, kAbsent, kAbsent, 4, true, 1, 0, false, 4, false, nullptr, 0},
      {"only s without a namer", kAbsent, kAbsent, kAbsent, 4, false, 1, 0, false, 4, false, nullptr, 0},
      {"t1 and s detect", 4, kAbsent, kAbsent, 4, true, 1, 4, false, 4, true, nullptr, 1},
      {"t1 and s detect without a namer", 2, kAbsent, kAbsent, 4, false, 1, 2, true, 4, true, nullptr, 1},
      {"s quiet", 4, kAbsent, kAbsent, 0, true, 1, 4, false, 0, false, nullptr, 1},
      {"nothing loaded", kAbsent, kAbsent, kAbsent, kAbsent, true, 1, 0, false, 0, false, nullptr, 0},
  };
  for (const Kind kind : {Kind::Doc, Kind::Pdf, Kind::Pe})
    for (const Case& c : cases) {
      const std::string what = std::string(kindName(kind)) + ": " + c.what;
      // A fresh subject for each case, because a tree found broken stays out of use in its model.
      Subject subject(kind);
      place(subject);
      subject.loadTree(1, c.t1);
      subject.loadTree(2, c.t2);
      subject.loadTree(3, c.t3);
      subject.loadTree(4, c.s);
      if (c.namer) subject.loadNamer(classValues(kind, "Trojan.Win32.Agent"));
      // Reading the trace also empties it; what loading wrote must not mix with what classify
      // writes.
      trace();
      PeModel::Versions versions;
      const ModelVerdict verdict = subject.classify(c.preferred, nullptr, false, false, &versions);
      const std::string text = trace();
      const std::string generic = kind == Kind::Doc   ? "HEUR:Malware.DOC.Gen"
                                  : kind == Kind::Pdf ? "HEUR:Malware.PDF.Gen"
                                                      : "HEUR:Malware.Win32.Gen";
      const std::string namer = c.namer ? "Trojan.Win32.Agent" : generic;
      EXPECT_EQ(verdict.level, c.level) << what;
      EXPECT_EQ(verdict.name, c.level >= 2 ? (c.generic ? generic : namer) : "") << what;
      EXPECT_EQ(verdict.value, static_cast<std::uint32_t>(c.sLevel)) << what;
      // The PDF second opinion is always named from its own row.
      const bool fromName = c.stFromName && kind != Kind::Pdf;
      // When s alone detects, name is empty and detail still carries the namer's name, or the
      // generic one if there is no namer.
      EXPECT_EQ(verdict.detail, c.sLevel == 4 ? "ST-Heur:" + (fromName ? verdict.name : namer) : "") << what;
      if (c.message) {
        EXPECT_THAT(text, HasSubstr(std::string("[HEUR] [WARN] ") + c.message)) << what;
        EXPECT_THAT(text, HasSubstr("type " + std::to_string(typeOf(kind)) + "\n")) << what;
        // The broken one stays out of service: the next classify goes straight to the next one.
        trace();
        EXPECT_EQ(subject.classify(c.preferred).level, c.level) << what;
        EXPECT_THAT(trace(), Not(HasSubstr("is wrong"))) << what;
      } else {
        EXPECT_THAT(text, Not(HasSubstr("[WARN]"))) << what;
      }
      if (kind == Kind::Pe) {
        EXPECT_EQ(versions.tree, c.layer) << what;
        // loadTree passes 4 to treeValues as the number of s, so 4 is reported for a quiet s
        // (level 0) as well as a detecting one; 0 means that s was not loaded.
        EXPECT_EQ(versions.st, c.s == 4 || c.s == 0 ? 4 : 0) << what;
        EXPECT_EQ(subject.pe->stModelVersion(), versions.st) << what;
        if (c.t1 != kAbsent) {
          EXPECT_EQ(subject.pe->treeModelVersion(), c.layer) << what;
        }
      }
    }
}

TEST_F(ModelClassesTest, ExportSwitchesHandBackTheRawRow) {
  for (const Kind kind : {Kind::Doc, Kind::Pdf, Kind::Pe}) {
    Subject subject(kind);
    place(subject);
    subject.loadTree(1, 4);
    subject.loadTree(4, 4);
    // The old value must vanish: appending to it would give a size of width + 1 below.
    std::vector<std::int64_t> row{-5};
    const ModelVerdict verdict = subject.classify(1, &row, true, true);
    EXPECT_EQ(verdict.level, 0) << kindName(kind);
    EXPECT_EQ(verdict.value, 0u) << kindName(kind);
    EXPECT_TRUE(verdict.name.empty() && verdict.detail.empty()) << kindName(kind);
    const std::size_t width = kind == Kind::Doc ? 264 : kind == Kind::Pdf ? 15 : 1750;
    ASSERT_EQ(row.size(), width) << kindName(kind);
    if (kind == Kind::Doc) {
      EXPECT_EQ(row[7], 1);
    }
    if (kind == Kind::Pdf) {
      EXPECT_EQ(row[0], 1234);
    }

    // Export alone: the row is handed back and the verdict still given.
    row.clear();
    EXPECT_EQ(subject.classify(1, &row, true, false).level, 4) << kindName(kind);
    EXPECT_EQ(row.size(), width) << kindName(kind);
  }
}

TEST_F(ModelClassesTest, ClassSpecificRules) {
  // A document without features: no verdict, and "s" is not asked.
  {
    Subject doc(Kind::Doc);
    place(doc);
    doc.loadTree(1, 4);
    doc.loadTree(4, 4);
    // Replaces the one-instruction project with one that has no instructions, so the row holds no
    // features although both trees are loaded with level 4.
    doc.streams = pcode::projectStreams({}, {{}});
    const ModelVerdict verdict = doc.classify(1);
    EXPECT_EQ(verdict.level, 0);
    EXPECT_EQ(verdict.value, 0u);
  }
  // PE32+ images get 64-bit names, generic or from the namer.
  for (const bool namer : {false, true}) {
    Subject pe(Kind::Pe, true);
    place(pe);
    pe.loadTree(1, 4);
    pe.loadTree(4, 4);
    if (namer) pe.loadNamer(classValues(Kind::Pe, "Trojan.Win32.Agent"));
    const ModelVerdict verdict = pe.classify(1);
    const std::string name = namer ? "Trojan.Win64.Agent" : "HEUR:Malware.Win64.Gen";
    EXPECT_EQ(verdict.name, name);
    EXPECT_EQ(verdict.detail, "ST-Heur:" + name);
  }
  // Each PDF sub-model counts its own names: the namer reads the first name column, which holds
  // the /AA count in t1's row and the /JS count in the row of "s".
  {
    Subject pdf(Kind::Pdf);
    place(pdf);
    pdf.loadTree(1, 4, {"/AA"});
    pdf.loadTree(4, 4, {"/JS"});
    // Rows here have 15 fixed columns plus one name column, hence width 16 and column 15. The
    // document has one /JS key and no /AA: t1's row holds 0 there and is named Clean, while the
    // row of s holds 1 and is named as the exploit.
    pdf.loadNamer(classValues(Kind::Pdf, "Exploit.PDF.Js", 16, 15));
    const ModelVerdict verdict = pdf.classify(1);
    EXPECT_EQ(verdict.name, "Clean");
    EXPECT_EQ(verdict.detail, "ST-Heur:Exploit.PDF.Js");
  }
}

// A model read back from the caches its first life wrote scores the same files the same way.
TEST_F(ModelClassesTest, ModelReloadedFromItsCachesScoresAlike) {
  for (const Kind kind : {Kind::Doc, Kind::Pdf, Kind::Pe}) {
    Subject built(kind);
    place(built);
    EXPECT_FALSE(built.parts().exists());
    // Levels 2, 3 and 4 for t1 to t3 make each preferred number give its own verdict. The PDF name
    // checks that the name list survives the cache too.
    built.loadTree(1, 2, kind == Kind::Pdf ? std::vector<std::string>{"/JS"} : std::vector<std::string>{});
    built.loadTree(2, 3);
    built.loadTree(3, 4);
    built.loadTree(4, 4);
    built.loadNamer(classValues(kind, "Trojan.Win32.Agent"));
    built.parts().save();
    EXPECT_TRUE(built.parts().exists());

    Subject reloaded(kind);
    place(reloaded);
    ASSERT_TRUE(reloaded.parts().load()) << kindName(kind);
    for (const int preferred : {1, 2, 3}) {
      const ModelVerdict a = built.classify(preferred), b = reloaded.classify(preferred);
      EXPECT_EQ(std::tie(a.level, a.name, a.value, a.detail), std::tie(b.level, b.name, b.value, b.detail))
          << kindName(kind) << " preferred " << preferred;
    }
    // Removing the class model's file alone is enough to make exists() false.
    std::remove((reloaded.parts().c.path + "ai.dat").c_str());
    EXPECT_FALSE(reloaded.parts().exists());
  }
}

// Loaders refuse numbers outside 1..3 without touching a sub-model.
TEST_F(ModelClassesTest, LoadersTakeTheBundleForms) {
  Subject doc(Kind::Doc);
  const auto values = treeValues(Kind::Doc, levelStage(4));
  EXPECT_FALSE(doc.parts().loadTreeModel(values.data(), values.size(), 0, 4));
  EXPECT_THAT(trace(), HasSubstr("[HEUR] [WARN] invalid model number type 2\n"));
  EXPECT_FALSE(doc.parts().t1.loaded || doc.parts().t2.loaded || doc.parts().t3.loaded || doc.parts().s.loaded);
  // With the third argument set, the values go to s and the number no longer matters, not even 0.
  EXPECT_TRUE(doc.parts().loadTreeModel(values.data(), values.size(), 1, 0));
  EXPECT_TRUE(doc.parts().s.loaded);
}
