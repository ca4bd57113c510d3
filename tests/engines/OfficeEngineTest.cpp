// The Office engine: whole-file hashes and patterns, the white-list short-cut, patterns over
// the decompressed VBA module source, and the registered stage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engines/support/SignatureFixtures.h"
#include "units/Engine7Database.h"
#include "units/EngineStages.h"
#include "foundation/Md5Digest.h"
#include "foundation/UniqueFd.h"
#include "parsers/support/OleImageWriter.h"
#include "parsers/support/VbaProjectWriter.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/core/ScanReportRecord.h"
#include "scanner/core/ScanStageTable.h"
#include "scanner/core/SignatureDatabase.h"
#include "signatures/NameCache.h"
#include "units/EngineUnits.h"

namespace {

using SignatureFixtures::hexOf;
using SignatureFixtures::namesOf;

using Names = std::vector<std::string>;

// A word document with a macro whose source holds the marker text; stored compressed, the
// text never appears in the file's bytes.
const std::string kMacroText = "powershell -enc ZQBjAGgAbwA";
// The extra text goes at the end of the WordDocument stream, which is stored as it stands, so
// patterns over the file's raw bytes can find it.
std::string macroDocument(const std::string& extraStream = "") {
  std::string source = "Attribute VB_Name = \"Module1\"\r\nSub AutoOpen()\r\n";
  // These lines repeat the first six characters of the marker, which gives the compressor an
  // earlier copy to refer to when it reaches the full text. SetUp checks that the marker really is
  // absent from the file.
  for (int i = 0; i < 30; ++i) source += "    x = x & \"" + kMacroText.substr(0, 6) + "\"\r\n";
  source += "    Shell \"" + kMacroText + "\"\r\nEnd Sub\r\n";
  // The module stream starts with these 64 bytes, and the compressed source comes after them. The
  // same bytes go into the module's spec, from which the dir stream is made, so both descriptions
  // of the module agree.
  const std::string compiled(64, '\x05');
  const VbaModuleSpec module{"Module1", source, compiled};
  std::vector<OleNodeSpec> tree = {
      {u"WordDocument", false, std::string(5000, 'w') + extraStream, {}},
      {u"Macros",
       true,
       "",
       {
           {u"PROJECT", false, "Module=Module1\r\n", {}},
           {u"VBA",
            true,
            "",
            {
                {u"dir", false, vbaCompress(vbaDirStream({module})), {}},
                {u"_VBA_PROJECT", false, std::string("\xCC\x61\xFF\xFF\x00\x00\x00", 7), {}},
                {u"Module1", false, compiled + vbaCompress(source), {}},
            }},
       }},
  };
  return writeOleImage(flattenOleTree(tree)).bytes;
}

// The stream begins with "hello ppp", so the file pattern applies, but there is no Macros storage
// to take source from.
std::string plainDocument() {
  return writeOleImage(flattenOleTree({{u"WordDocument", false, "hello " + std::string(200, 'p'), {}}})).bytes;
}

class OfficeEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }

  void SetUp() override {
    const std::string base = dir.file("vexo_004_7");
    names = std::make_unique<NameCache>();
    names->setPath(base);
    ASSERT_TRUE(names->create());
    unit = std::make_unique<Engine7Database>();
    unit->setPath(base + "_ole");
    unit->create();
    ASSERT_NE(macroDocument().find("WordDocument"), 0u);
    // With the marker absent from the raw bytes, a Vba.Source hit on this document can come only
    // from the decompressed source.
    ASSERT_EQ(macroDocument().find(kMacroText), std::string::npos);
    // This content gets an ordinary name and a white-list name, to show that the second one
    // suppresses the first.
    addHash(kWhite, "Hash.Other");
    addHash(kWhite, "!!WL");
    addHash(kCapital, "WHITELIST.Vendor");
    addHash(kCapital, "whitelistNoDot");
    addPattern(hexOf(kMacroText), "Vba.Source");
    addPattern(hexOf("hello ppp"), "File.Plain");
    // Both the unit and the name cache are completed only after the last signature is in, since
    // each addition writes to both.
    unit->save();
    ASSERT_TRUE(names->finish());
  }

  void addHash(const std::string& content, std::string name) {
    SignatureFixtures::addHash(*names, *unit->hashSet, content, name);
  }

  void addPattern(const std::string& pattern, std::string name) {
    SignatureFixtures::addPattern(*names, *unit->matcher, pattern, name);
  }

  // The value -1 is neither of the expected results 0 and 1, so a scan that forgets to set it is
  // noticed.
  struct Scan {
    DetectionList list;
    int32_t settled = -1;
    bool descriptorOpen = false;
  };

  // The counter gives each sample a file of its own, so scans in one test do not overwrite each
  // other's input.
  Scan scan(const std::string& content, uint32_t options = kOptionBytePatterns) {
    const std::string path = dir.write("samples/f" + std::to_string(counter++), content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    Scan out;
    out.list = unit->scan(fd.get(), *names, std::filesystem::path(path).wstring(), options, &out.settled, nullptr, 3);
    // F_GETFD fails on a closed descriptor. This has to be asked before the function returns, when
    // UniqueFd closes it anyway.
    out.descriptorOpen = ::fcntl(fd.get(), F_GETFD) != -1;
    return out;
  }

  const std::string kWhite = "a compound file the signature database white-lists";
  const std::string kCapital = "a file named by a capital white-list prefix";
  TempDir dir;
  std::unique_ptr<NameCache> names;
  std::unique_ptr<Engine7Database> unit;
  int counter = 0;
};

TEST_F(OfficeEngine, FindsPatternsInTheDecompressedMacroSourceAndTheFile) {
  struct Case {
    const char* name;
    std::string content;
    uint32_t options;
    Names found;
  };
  // With the options at 0 neither the file nor the macro source is searched, though both hold a
  // pattern. The document cut to 3000 bytes yields no hit and no error, and the scan stays
  // unsettled.
  const std::vector<Case> cases = {
      {"macro source", macroDocument(), kOptionBytePatterns, {"Vba.Source"}},
      {"macro source and file pattern", macroDocument("hello ppp"), kOptionBytePatterns, {"File.Plain", "Vba.Source"}},
      {"patterns switched off", macroDocument("hello ppp"), 0, {}},
      {"compound file without a project", plainDocument(), kOptionBytePatterns, {"File.Plain"}},
      {"not a compound file", "hello ppp, plain text", kOptionBytePatterns, {"File.Plain"}},
      {"damaged compound file", macroDocument().substr(0, 3000), kOptionBytePatterns, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan s = scan(c.content, c.options);
    EXPECT_EQ(namesOf(s.list), c.found);
    EXPECT_EQ(s.settled, 0);
    EXPECT_TRUE(s.descriptorOpen);
    for (const DetectionRecord& r : s.list) EXPECT_EQ(r.score, 100);
  }
}

TEST_F(OfficeEngine, SmallAndWhiteListedFilesSettleTheScan) {
  // Four bytes are too few to scan: the file counts as settled without any record.
  const Scan tiny = scan("abcd");
  EXPECT_TRUE(tiny.list.empty());
  EXPECT_EQ(tiny.settled, 1);
  EXPECT_TRUE(tiny.descriptorOpen);

  // The white-list name replaces the whole result. Hash.Other is dropped and one record named
  // whitelist.sigdb remains, with the score -100.
  const Scan white = scan(kWhite);
  ASSERT_EQ(namesOf(white.list), Names{"whitelist.sigdb"});
  EXPECT_EQ(white.list[0].score, -100);
  EXPECT_EQ(white.settled, 1);

  // A name starting with WHITELIST and a dot scores -100 but neither settles the scan nor removes
  // other hits. Without the dot the prefix means nothing, and the name scores 100 like any other.
  const Scan capital = scan(kCapital);
  ASSERT_EQ(namesOf(capital.list), (Names{"WHITELIST.Vendor", "whitelistNoDot"}));
  EXPECT_EQ(capital.list[0].score, -100);
  EXPECT_EQ(capital.list[1].score, 100);
  EXPECT_EQ(capital.settled, 0);

  // With the descriptor -1 the file is opened by its path.
  const std::string path = dir.write("by-path.doc", macroDocument());
  int32_t settled = -1;
  const DetectionList byPath =
      unit->scan(-1, *names, std::filesystem::path(path).wstring(), kOptionBytePatterns, &settled, nullptr, 3);
  EXPECT_EQ(namesOf(byPath), Names{"Vba.Source"});
}

TEST_F(OfficeEngine, RegisteredStageScansWithTheDatabaseUnit) {
  ScanStageTable table;
  registerEngineStages(table);
  const FileStage stage = table.file[static_cast<int>(ScanStage::Office)].run;
  ASSERT_NE(stage, nullptr);
  SignatureDatabase database;
  // After the two release calls the fixture's own pointers are null, so its scan and add helpers
  // can't be used in the rest of this test.
  database.nameCache = ownUnit(names.release());
  database.unit(UnitSlot::Office) = ownUnit(unit.release());

  const std::string path = dir.write("stage.doc", macroDocument());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FileScanRequest request;
  request.options = kOptionBytePatterns;
  request.path = std::filesystem::path(path).wstring();
  FileScanResult result;
  ScanReportRecord report;
  std::atomic<int32_t> stop{0};
  const std::set<std::string> none;
  const FileStageInput input{request,         database, result, report, fd.get(), request.path,
                             request.options, false,    3,      stop,   none,     false};
  // It starts out true, so the first run shows that the stage leaves it alone and the second that
  // a stop clears it.
  bool completed = true;
  EXPECT_EQ(namesOf(stage(input, completed)), Names{"Vba.Source"});
  EXPECT_TRUE(completed);
  // The input was built before this change and still sees it, because it refers to the flag and
  // holds no copy.
  stop = 1;
  stage(input, completed);
  EXPECT_FALSE(completed);
}

}  // namespace
