// The RTF unit: hash and pattern records, the analysis of embedded objects with its verdict
// names, and the class-identifier patterns the analysis searches with.
#include "common/BoundedCommand.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engines/support/Ole1Object.h"
#include "engines/support/SignatureFixtures.h"
#include "units/EmbeddedObjectClasses.h"
#include "units/EngineStages.h"
#include "units/RTFAnalysis.h"
#include "units/RtfDatabase.h"
#include "foundation/Md5Digest.h"
#include "foundation/UniqueFd.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/core/ScanReportRecord.h"
#include "scanner/core/ScanStageTable.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "units/EngineUnits.h"

namespace {

using SignatureFixtures::namesOf;
using SignatureFixtures::narrow;

using Names = std::vector<std::string>;

// Judged by the cases below, the letters tell which step objected: a for a bad header, b for hex
// text that is too short or split into short runs, c for an odd number of digits, d for too much
// white space, e for a control word inside the group.
const std::string kMalformedA = "Potential.RTF.Malformed.a.67820005";
const std::string kMalformedB = "Potential.RTF.Malformed.b.67820008";
const std::string kMalformedC = "Potential.RTF.Malformed.c.67820009";
const std::string kMalformedD = "Potential.RTF.Malformed.d.67820010";
const std::string kMalformedE = "Potential.RTF.Malformed.e.67820011";
const std::string kMaldoc = "Potential.RTF.Maldoc.z.67946922";
const std::string kEquationExploit = "Potential.RTF.CVE_2017_11882.67946920";
const std::string kMacro = "Potential.RTF.MalMacro.y.67946921";

// A fresh RTFAnalysis per call keeps one document from influencing the next. The size comes from
// the string, so bytes after an embedded NUL are still analysed. The result holds names in record
// order, which makes the comparisons below check order and count but not scores.
Names analyse(const std::string& bytes) {
  RTFAnalysis analysis;
  return namesOf(analysis.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The stored form of the equation class 0002CE02-0000-0000-C000-000000000046.
const std::string kEquationClassBytes("\x02\xce\x02\x00\x00\x00\x00\x00\xc0\x00\x00\x00\x00\x00\x00\x46", 16);
// The stored form of the macro-enabled document class 18A06B6B-2F3F-4E2B-A611-52BE631B2D22.
const std::string kMacroClassBytes("\x6b\x6b\xa0\x18\x3f\x2f\x2b\x4e\xa6\x11\x52\xbe\x63\x1b\x2d\x22", 16);

// The letter A is neutral padding: it sets the native size of an object without forming a class
// identifier, a font mark or an ffe mark by accident.
std::string filler(size_t n) { return std::string(n, 'A'); }

// Wraps a single object in a single group, for the cases where the object itself decides the
// verdict rather than the layout of the document.
std::string one(const ole1::Object& object) { return ole1::document({ole1::wrapped(ole1::objectHex(object))}); }

// Plain hex text that cycles through the sixteen digits. It serves where the number of digits
// matters and not what they decode to: digits(18) gives 0123456789abcdef01.
std::string digits(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "0123456789abcdef"[i % 16];
  return out;
}

TEST(RtfAnalysis, CraftedDocumentsGiveTheirVerdicts) {
  // Initialiser order, as the cases below use it: class name, native data, claimed name length,
  // claimed native size. Empty braces leave a length to the fixture, while 300 or 5000 in its
  // place makes the object claim something its data does not hold.
  const ole1::Object package{"Package", filler(639), {}, {}};
  // A 200-digit object whose native size field says 100 bytes: it analyses to code 8.
  std::string small = ole1::objectHex({"Package", "", {}, 100});
  // The object text made so far has to be shorter than 200 digits, because the subtraction is
  // unsigned and would wrap. The exact total matters for the white-space cases, which work with
  // ratios to 200.
  small += digits(200 - small.size());
  ASSERT_EQ(small.size(), 200u);
  // Native data of an equation object that carries its font mark.
  const std::string marked = filler(10) + kEquationClassBytes + "ETAFI" + filler(300);

  // An empty expected list means the document gives no record, which covers input that is not RTF
  // at all as well as clean documents.
  struct Case {
    const char* name;
    std::string bytes;
    Names expected;
  };
  // Cases come in pairs around a limit. With 200 digits, 60 spaces give 60/200 = 0.3 and pass,
  // while 61 give 0.305 and are malformed. The two long equation objects are both 600 bytes
  // (100+16+484 and 100+16+5+479), so the font mark alone decides. At 126 bytes the same class
  // gives the maldoc name instead, so the size finding wins over the equation finding. The last
  // multi-object cases show that a clean object does not end the search, but a finding does.
  const std::vector<Case> cases = {
      {"four bytes", "{\\rt", {}},
      {"not rtf", "hello, world", {}},
      {"header without f", "{\\rtx1 text}", {kMalformedA}},
      {"no objdata group", "{\\rtf1\\ansi plain text with \\b bold\\b0 words}", {}},
      {"clean package object", one(package), {}},
      {"group runs into a control word", ole1::document({" 0102\\bin"}), {kMalformedE}},
      {"111 hex digits", ole1::document({digits(111)}), {kMalformedC}},
      {"110 hex digits", ole1::document({digits(110)}), {kMalformedB}},
      {"runs of two digits", ole1::document({" 01 02 03 04 05 06"}), {kMalformedB}},
      {"one short run is allowed",
       ole1::document({"\n" + small.substr(0, 198) + "\n" + small.substr(198) + "\n"}),
       {kMaldoc}},
      {"61 spaces to 200 digits", ole1::document({small + std::string(61, ' ')}), {kMalformedD}},
      {"60 spaces: ratio 0.3 is analysed", ole1::document({small + std::string(60, ' ')}), {kMaldoc}},
      {"white space alone", ole1::document({"   "}), {kMalformedD}},
      {"empty group", ole1::document({""}), {kMalformedB}},
      {"native size 511", one({"Package", filler(511), {}, {}}), {kMaldoc}},
      {"equation object without the font mark",
       one({"Equation.3", filler(100) + kEquationClassBytes + filler(484), {}, {}}),
       {kEquationExploit}},
      {"equation object with the font mark",
       one({"Equation.3", filler(100) + kEquationClassBytes + "ETAFI" + filler(479), {}, {}}),
       {}},
      {"equation object with a short native part",
       one({"Equation.3", filler(10) + kEquationClassBytes + filler(100), {}, {}}),
       {kMaldoc}},
      {"equation class name in another case", one({"EQUATION.3", filler(600), {}, {}}), {kEquationExploit}},
      // The "ffe" mark only counts in an equation object (one that passed the font-mark test).
      {"ffe mark with a suspicious byte after it",
       one({"Equation.3", marked + "\xff\xe2\x11" + filler(300), {}, {}}),
       {kEquationExploit}},
      {"ffe mark followed by a zero digit",
       one({"Equation.3", marked + std::string("\xff\xe2\x00", 3) + filler(300), {}, {}}),
       {}},
      {"ffe mark outside an equation object", one({"Package", filler(300) + "\xff\xe2\x11" + filler(300), {}, {}}), {}},
      {"MacroEnabled class name", one({"Word.DocumentMacroEnabled.12", filler(600), {}, {}}), {kMacro}},
      {"macro-enabled class id", one({"Package", filler(40) + kMacroClassBytes + filler(600), {}, {}}), {kMacro}},
      {"macro-enabled class id past the window", one({"Package", filler(1400) + kMacroClassBytes, {}, {}}), {}},
      {"alternating case", one({"aBcDeFgHiJ", filler(600), {}, {}}), {kMaldoc}},
      {"four digits", one({"Pkg1234x", filler(600), {}, {}}), {kMaldoc}},
      {"name shorter than five", one({"Pkg", filler(600), {}, {}}), {kMaldoc}},
      {"name starting with a digit", one({"1Package", filler(600), {}, {}}), {kMaldoc}},
      {"name length 0", one({"", filler(600), 0, {}}), {kMaldoc}},
      {"name length over 255", one({"Package", filler(600), 300, {}}), {kMaldoc}},
      {"native size past the text", one({"Package", filler(600), {}, 5000}), {kMaldoc}},
      // A class name that reaches past the end of a short object text: the name is cut there
      // and the native-size field, which would start past the end, reports the object.
      {"class name reaching the end",
       ole1::document({ole1::le32Hex(0x501) + ole1::le32Hex(2) + ole1::le32Hex(60) + digits(96)}),
       {kMaldoc}},
      {"clean object before a bad one",
       ole1::document({ole1::wrapped(ole1::objectHex(package)), digits(111)}),
       {kMalformedC}},
      {"only the first finding", ole1::document({digits(110), digits(111)}), {kMalformedB}},
      {"group running to the end", "{\\rtf1{\\*\\objdata 0102030405", {}},
      {"backslash near the end", "{\\rtf1 text\\objdat", {}},
  };
  // The trace puts the case name into a failure message, and EXPECT instead of ASSERT lets the
  // remaining cases run after a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyse(c.bytes), c.expected);
  }
}

// Calls the single steps directly and compares their codes, where the table above sees just the
// final names. A change in one step shows up here without the document parsing around it.
TEST(RtfAnalysis, ObjectChecksAnswerTheirCodes) {
  RTFAnalysis analysis;
  // The window test uses the whole class-id text, so a hex dump in capitals counts too.
  std::string upper = ole1::objectHex({"Equation.3", filler(100) + kEquationClassBytes + filler(484), {}, {}});
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This is the object of the table's case without the font mark, so the code checked here is the
  // one that ends up as the equation name.
  EXPECT_EQ(analysis.analyseObject(upper), RTFAnalysis::kEquationExploit);
  // Empty text gets the code for short runs, which is why the empty group in the table ends as
  // malformed b and not as a clean document.
  EXPECT_EQ(analysis.analyseObject(""), RTFAnalysis::kShortHexRuns);
  // The length 6 counts the characters of the header without the terminating NUL. An accepted
  // header answers 1.
  EXPECT_EQ(analysis.checkHeader(reinterpret_cast<const uint8_t*>("{\\rtf1"), 6), 1);

  struct NameCase {
    const char* name;
    bool suspicious;
  };
  // The names sit on both sides of the limits: six changes between capital and small letters pass
  // and seven do not, three digits pass and four do not, and a leading digit is enough by itself.
  // The name with underscores has seven letters in alternating case, hence six changes at most,
  // and stays below the limit.
  for (const NameCase& c : std::vector<NameCase>{{"Package", false},
                                                 {"Equation.3", false},
                                                 {"aBcDeFgHiJ", true},
                                                 {"AbCdEfG", false},  // six switches
                                                 {"AbCdEfGh", true},  // seven
                                                 {"x_Y_z_W_v_U_t", false},
                                                 {"Pkg1234", true},
                                                 {"Pkg123", false},
                                                 {"9Package", true}}) {
    // The name is streamed into the message because this loop sets no trace.
    EXPECT_EQ(isSuspiciousClassName(c.name), c.suspicious) << c.name;
  }
  // The prefix is compared without regard to case. The second text stops one letter short of the
  // eight-letter word, so the comparison has to cope with input shorter than the prefix.
  EXPECT_TRUE(startsWithEquation("eQuAtIoN.3"));
  EXPECT_FALSE(startsWithEquation("Equatio"));
  // Two digits make one byte: 41 is A and 4a is J. With an odd number of digits the result is
  // empty, not the part that could still be decoded.
  EXPECT_EQ(decodeHexText("414a"), "AJ");
  EXPECT_EQ(decodeHexText("414"), "");
}

TEST(EmbeddedObjectClasses, PatternsFindTheirClassIdentifiers) {
  struct Case {
    const char* text;
    bool equation;
    bool macro;
  };
  // The texts are the stored byte order written as hex. The first GUID fields are little-endian,
  // so 0002CE02 appears as 02CE0200. Letter case varies, and some texts have other characters
  // around the identifier, so a match may start anywhere and in either case.
  const std::vector<Case> cases = {
      {"02CE020000000000C000000000000046", true, false},
      {"xx03ce020000000000c000000000000046yy", true, false},
      {"0017020000000000c000000000000046", true, false},
      {"04ce020000000000c000000000000046", false, false},
      {"00ff6B6BA0183F2F2B4EA61152BE631B2D22aa", false, true},
      {"320802000000000000c000000000000046", false, true},
      {"330802000000000000c000000000000046", false, true},
      {"3308020000000000c000000000000046", false, false},  // 32 digits: one pair of zeros short
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The patterns and the functions that search with them are held to the same answers, so a
    // change to one of the two that alters a result fails here.
    EXPECT_EQ(std::regex_search(c.text, equationObjectClasses), c.equation);
    EXPECT_EQ(std::regex_search(c.text, macroEnabledObjectClasses), c.macro);
    EXPECT_EQ(containsEquationClass(c.text), c.equation);
    EXPECT_EQ(containsMacroEnabledClass(c.text), c.macro);
  }
}

// Documents written by an independent RTF writer hold no objdata group and give no record.
TEST(RtfAnalysis, DocumentsWrittenByLatex2rtfGiveNoRecord) {
  // The converter is an optional tool: without it the test is skipped rather than failed.
  if (runBounded("command -v latex2rtf >/dev/null 2>&1") != 0) GTEST_SKIP() << "latex2rtf is not installed";
  TempDir dir;
  const std::string tex = dir.file("doc.tex");
  // The stream is a temporary that is destroyed at the end of this statement. That flushes and
  // closes the file before the converter opens it.
  std::ofstream(tex) << "\\documentclass{article}\n\\begin{document}\n\\section{Objects}\n"
                        "Text with \\textbf{bold}, \\emph{emphasis} and a formula $x^2 + \\frac{a}{b}$.\n"
                        "\\begin{tabular}{|l|r|}\\hline a & 1 \\\\ b & 2 \\\\ \\hline\\end{tabular}\n"
                        "\\begin{itemize}\\item one\\item two\\end{itemize}\n\\end{document}\n";
  // Changing into the temporary directory first lets the command use relative names and puts the
  // output beside the input, where it is removed with the directory.
  const std::string command = "cd " + dir.path() + " && latex2rtf -o doc.rtf doc.tex >/dev/null 2>&1";
  ASSERT_EQ(runBounded(command), 0);
  std::ifstream in(dir.file("doc.rtf"), std::ios::binary);
  const std::string rtf((std::istreambuf_iterator<char>(in)), {});
  // These two checks keep the last expectation meaningful: an empty or non-RTF output would also
  // give no record and would pass without testing anything.
  ASSERT_GT(rtf.size(), 100u);
  ASSERT_EQ(rtf.rfind("{\\rtf1", 0), 0u);
  EXPECT_EQ(analyse(rtf), Names{});
}

// Builds a small signature database on disk for each test: two whole-file hashes and one byte
// pattern, with their names in a shared name cache. Tests reach it through scan(), or hand the
// cache and the unit over to a SignatureDatabase.
class RtfUnit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }

  // The order matters: the cache and the unit must exist before signatures are added to them, and
  // the unit is saved and the cache finished after the last addition, before a scan.
  void SetUp() override {
    const std::string base = dir.file("vexo_004_7");
    names = std::make_unique<NameCache>();
    names->setPath(base);
    ASSERT_TRUE(names->create());
    unit = std::make_unique<RtfDatabase>();
    unit->setPath(base + "_rtf");
    unit->create();
    // The 200-character names are longer than a record shows, so the tests can see where they are
    // cut. The name !!WL marks the white-list entry, which is reported as whitelist.sigdb.
    addHash(kHashed, std::string(200, 'H'));
    addHash(kWhite, "!!WL");
    addPattern("5041545445524E", std::string(200, 'P'));  // "PATTERN"
    unit->save();
    ASSERT_TRUE(names->finish());
  }

  void addHash(const std::string& content, std::string name) {
    SignatureFixtures::addHash(*names, *unit->hashSet, content, name);
  }

  void addPattern(const std::string& pattern, std::string name) {
    SignatureFixtures::addPattern(*names, *unit->matcher, pattern, name);
  }

  // The marker -1 is neither of the answers 0 and 1, so a scan that forgets to set the flag is
  // noticed. The path argument is empty, so the content has to come from the descriptor.
  DetectionList scan(const std::string& content, uint32_t options, int32_t& skipped) {
    const std::string path = dir.write("sample.rtf", content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    skipped = -1;
    DetectionList list = unit->scan(fd.get(), *names, L"", options, 0, &skipped, nullptr);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1);  // the caller's descriptor stays open
    return list;
  }

  // Both texts have the bad header and contain the pattern. Without their hashes they would give
  // the same records, so any difference between their results comes from the hash entry.
  const std::string kHashed = "{\\rtx1 PATTERN hashed and malformed}";
  const std::string kWhite = "{\\rtx1 PATTERN white-listed}";
  // Members are destroyed in reverse order, so declaring the directory first keeps it until the
  // name cache and the unit are gone.
  TempDir dir;
  std::unique_ptr<NameCache> names;
  std::unique_ptr<RtfDatabase> unit;
};

TEST_F(RtfUnit, RecordsComeFromHashesPatternsAndTheAnalysisInThatOrder) {
  int32_t skipped = -1;
  const DetectionList list = scan(kHashed, 0, skipped);  // pattern records even without option bit 1
  ASSERT_EQ(list.size(), 3u);
  // Of 200 characters, a hash name keeps 149 and a pattern name keeps 140.
  EXPECT_EQ(narrow(list[0]), std::string(149, 'H'));
  EXPECT_EQ(narrow(list[1]), std::string(140, 'P'));
  EXPECT_EQ(narrow(list[2]), kMalformedA);
  for (const DetectionRecord& r : list) {
    EXPECT_EQ(r.tag, 0);
    EXPECT_EQ(r.score, 100);
    EXPECT_EQ(r.flags, 0u);
  }
  EXPECT_EQ(skipped, 0);

  // The matcher-mode bit removes the pattern record. The hash and the analysis still report.
  EXPECT_EQ(namesOf(scan(kHashed, kOptionMatcherMode, skipped)), (Names{std::string(149, 'H'), kMalformedA}));

  // The white-list hash replaces the other results: neither the pattern nor the malformed header,
  // both present in the text, is reported. The content then counts as skipped, with a negative
  // score in the record.
  const DetectionList white = scan(kWhite, kOptionBytePatterns, skipped);
  ASSERT_EQ(namesOf(white), Names{"whitelist.sigdb"});
  EXPECT_EQ(white[0].score, -100);
  EXPECT_EQ(skipped, 1);

  // The size limit lies between these two texts: four bytes are skipped, while five are scanned
  // and merely give no record.
  EXPECT_TRUE(scan("{\\rt", kOptionBytePatterns, skipped).empty());
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(namesOf(scan("{\\rtf", 0, skipped)), Names{});
  EXPECT_EQ(skipped, 0);
}

TEST_F(RtfUnit, RegisteredStageScansWithTheDatabaseUnit) {
  ScanStageTable table;
  registerEngineStages(table);
  const FileStage stage = table.file[static_cast<int>(ScanStage::Rtf)].run;
  ASSERT_NE(stage, nullptr);

  SignatureDatabase database;
  // The database takes ownership of both objects. From here on the fixture's pointers are null, so
  // its scan() helper cannot be used in the rest of this test.
  database.nameCache = ownUnit(names.release());
  database.unit(UnitSlot::Rtf) = ownUnit(unit.release());
  const std::string path = dir.write("stage.rtf", kHashed);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FileScanRequest request;
  request.path = std::filesystem::path(path).wstring();
  FileScanResult result;
  ScanReportRecord report;
  const std::atomic<int32_t> stop{0};
  const std::set<std::string> none;
  const FileStageInput input{request, database, result, report, fd.get(), request.path, 0, false, 3, stop, none, false};
  // Starts as the opposite of the expected value, so a stage that leaves the flag alone fails the
  // test.
  bool completed = true;
  EXPECT_EQ(namesOf(stage(input, completed)), (Names{std::string(149, 'H'), std::string(140, 'P'), kMalformedA}));
  EXPECT_FALSE(completed);  // the content was looked at, not skipped
}

}  // namespace
