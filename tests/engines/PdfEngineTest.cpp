// The PDF engine: hash lookup and white-list short-cut, whole-file and decoded-stream patterns
// under option bit 1, what reaches the script engine, and the stage the scanner runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engines/support/SignatureFixtures.h"
#include "units/Engine3Database.h"
#include "units/EngineStages.h"
#include "units/ScriptDatabase.h"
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

using Names = std::vector<std::string>;

// Returns data as a zlib stream, the form /FlateDecode names. compressBound gives the largest size
// the result can have, so the buffer is big enough; compress then sets size to the real length,
// and the resize cuts off the unused zero bytes.
std::string deflated(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(size);
  return out;
}

// /Length counts data as it is stored, so a filtered stream must be passed already deflated. For
// kRawScript it comes out as 31.
std::string streamObject(int number, const std::string& dictionary, const std::string& data) {
  return std::to_string(number) + " 0 obj\n<< " + dictionary + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

// Text only found once its stream is inflated.
const std::string kHidden = "HIDDEN-PAYLOAD-MARKER";
// The three script texts differ, so a test can tell which stream was handed over and in what
// order.
const std::string kRawScript = "app.alert('raw script stream');";
const std::string kPackedScript = "app.alert('packed script stream');";
const std::string kPackedVbs = "MsgBox \"packed vbs\"";

// Keys point at streams 3, 5 and 7 (/JS, /JS, /VBS), so these three count as scripts. Nothing
// points at 4 and 8: stream 4 serves the decoded-stream pattern, and 8 must not be handed over.
// Stream 7 gives its filter as an array, the others as a plain name.
std::string sampleDocument() {
  return "%PDF-1.4\n"
         "1 0 obj\n<< /Type /Catalog /OpenAction 2 0 R /Names << /JS 5 0 R >> >>\nendobj\n"
         "2 0 obj\n<< /S /JavaScript /JS 3 0 R >>\nendobj\n" +
         streamObject(3, "", kRawScript) + streamObject(4, "/Filter /FlateDecode", deflated(kHidden)) +
         streamObject(5, "/Filter /FlateDecode", deflated(kPackedScript)) + "6 0 obj\n<< /VBS 7 0 R >>\nendobj\n" +
         streamObject(7, "/Filter [/FlateDecode]", deflated(kPackedVbs)) +
         streamObject(8, "", "plain unfiltered data no key points at") + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

class PdfEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }

  // Names are added to the cache while signatures are added to the unit, so the cache is created
  // first and finished last. The hash covers the whole sample document, so changing one byte of
  // sampleDocument() between here and a scan would lose Pdf.Hash.
  void SetUp() override {
    base = dir.file("vexo_004_2a");
    names = std::make_unique<NameCache>();
    names->setPath(base);
    ASSERT_TRUE(names->create());
    unit = std::make_unique<Engine3Database>();
    unit->setPath(base + "_pdf");
    unit->create();
    addHash(sampleDocument(), "Pdf.Hash");
    addHash(kWhiteListed, "!!WL");
    addPattern(hex(kHidden), "Pdf.Decoded");
    addPattern(hex("raw script stream"), "Pdf.Raw");
    unit->save();
    ASSERT_TRUE(names->finish());
  }

  // Two upper-case digits for each byte: 'H' is 0x48 and gives "48". The unsigned char keeps c >>
  // 4 within 0 to 15; a negative char would index before the digits.
  static std::string hex(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  void addHash(const std::string& content, std::string name) {
    SignatureFixtures::addHash(*names, *unit->hashSet, content, name);
  }

  void addPattern(const std::string& pattern, std::string name) {
    SignatureFixtures::addPattern(*names, *unit->matcher, pattern, name);
  }

  // The bytes are copied inside the callback, so the tests don't depend on how long the engine
  // keeps its buffer.
  struct HandedOver {
    std::string bytes;
    uint64_t evaluationLength;
  };
  struct Scan {
    DetectionList list;
    // Neither 0 nor 1, so a scan that never writes the flag fails the checks.
    int32_t skipped = -1;
    std::vector<HandedOver> scripts;
  };

  // Each call writes a new file (f0.pdf, f1.pdf and so on). The open is checked with EXPECT
  // because gtest's ASSERT needs a function returning void.
  Scan scan(const std::string& content, uint32_t options) {
    const std::string path = dir.write("samples/f" + std::to_string(counter++) + ".pdf", content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    Scan out;
    out.list =
        unit->scan(fd.get(), *names, std::filesystem::path(path).wstring(), options, &out.skipped, nullptr, 3,
                   [&](const uint8_t* bytes, uint64_t size, uint64_t evaluationLength, DetectionList&) {
                     out.scripts.push_back({std::string(reinterpret_cast<const char*>(bytes), size), evaluationLength});
                   });
    return out;
  }

  const std::string kWhiteListed = "%PDF-1.4\n% a document the signature database white-lists\n";
  // Members are destroyed in reverse order, so the unit and the name cache go before the directory
  // their paths lie in.
  TempDir dir;
  std::string base;
  std::unique_ptr<NameCache> names;
  std::unique_ptr<Engine3Database> unit;
  int counter = 0;
};

TEST_F(PdfEngine, SmallAndWhiteListedFilesAreSkipped) {
  const Scan tiny = scan("%PDF", kOptionBytePatterns);
  EXPECT_TRUE(tiny.list.empty());
  EXPECT_EQ(tiny.skipped, 1);

  const Scan listed = scan(kWhiteListed, kOptionBytePatterns);
  ASSERT_EQ(namesOf(listed.list), Names{"whitelist.sigdb"});
  EXPECT_EQ(listed.list[0].score, -100);
  EXPECT_EQ(listed.skipped, 1);
  EXPECT_TRUE(listed.scripts.empty());
}

// The order is fixed: hash hit, whole-file pattern, then decoded stream. With the option clear the
// hash lookup still runs, but both patterns stay silent.
TEST_F(PdfEngine, DecodedStreamPatternsOnlyWithOptionBitOne) {
  const Scan on = scan(sampleDocument(), kOptionBytePatterns);
  EXPECT_EQ(namesOf(on.list), (Names{"Pdf.Hash", "Pdf.Raw", "Pdf.Decoded"}));
  EXPECT_EQ(on.skipped, 0);
  const Scan off = scan(sampleDocument(), 0);
  EXPECT_EQ(namesOf(off.list), Names{"Pdf.Hash"});
}

// Hand-over doesn't depend on the pattern option. It follows the order of the streams in the file,
// 3, 5, 7, although the reference to 5 is written before the one to 3.
TEST_F(PdfEngine, ScriptStreamsAreHandedOverRawOrDecoded) {
  for (const uint32_t options : {0u, kOptionBytePatterns}) {
    const Scan s = scan(sampleDocument(), options);
    ASSERT_EQ(s.scripts.size(), 3u);
    EXPECT_EQ(s.scripts[0].bytes, kRawScript);
    EXPECT_EQ(s.scripts[1].bytes, kPackedScript);
    EXPECT_EQ(s.scripts[2].bytes, kPackedVbs);
    for (const HandedOver& h : s.scripts) EXPECT_EQ(h.evaluationLength, h.bytes.size());
  }
}

// All 1500000 inflated bytes are handed over; only the length to evaluate is capped.
TEST_F(PdfEngine, LongScriptsAreEvaluatedOverTheirFirstMillionBytes) {
  const std::string script(1500000, 'a');
  const std::string doc =
      "%PDF-1.4\n1 0 obj\n<< /JS 2 0 R >>\nendobj\n" + streamObject(2, "/Filter /FlateDecode", deflated(script));
  const Scan s = scan(doc, 0);
  ASSERT_EQ(s.scripts.size(), 1u);
  EXPECT_EQ(s.scripts[0].bytes.size(), script.size());
  EXPECT_EQ(s.scripts[0].evaluationLength, Engine3Database::kScriptEvaluationLength);
}

// Stream 2 is stored unfiltered, so it really pushes objects 3 and 4 more than 2100000 bytes into
// the file. The early /JS 3 0 R then yields no script and kHidden is never inflated, while the raw
// text of stream 3 is still found by the whole-file pattern.
TEST_F(PdfEngine, StreamsPastTheParsedPartAreOnlyMatchedWhole) {
  const std::string padding = "1 0 obj\n<< /JS 3 0 R >>\nendobj\n" + streamObject(2, "", std::string(2100000, 'p'));
  const std::string doc = "%PDF-1.4\n" + padding + streamObject(3, "", kRawScript) +
                          streamObject(4, "/Filter /FlateDecode", deflated(kHidden));
  const Scan s = scan(doc, kOptionBytePatterns);
  EXPECT_TRUE(s.scripts.empty());
  EXPECT_EQ(namesOf(s.list), Names{"Pdf.Raw"});
}

TEST_F(PdfEngine, RegisteredStageUsesTheDatabaseUnits) {
  ScanStageTable table;
  registerEngineStages(table);
  const FileStage stage = table.file[static_cast<int>(ScanStage::Pdf)].run;
  ASSERT_NE(stage, nullptr);

  SignatureDatabase database;
  // The database takes over both objects and the fixture's pointers become null, so scan() can't
  // be used after this.
  database.nameCache = ownUnit(names.release());
  database.unit(UnitSlot::Pdf) = ownUnit(unit.release());
  database.unit(UnitSlot::Script) = ownUnit(new ScriptDatabase());

  const std::string path = dir.write("stage.pdf", sampleDocument());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FileScanRequest request;
  request.options = kOptionBytePatterns;
  request.path = std::filesystem::path(path).wstring();
  FileScanResult result;
  ScanReportRecord report;
  const std::atomic<int32_t> stop{0};
  const std::set<std::string> none;
  const FileStageInput input{request,         database, result, report, fd.get(), request.path,
                             request.options, false,    3,      stop,   none,     false};
  bool completed = false;
  const DetectionList hits = stage(input, completed);
  // The script unit's own findings are its engine's business; the PDF unit's come first.
  const Names found = namesOf(hits);
  // Must stop the test here: with fewer than three names, begin() + 3 below would run past the
  // end.
  ASSERT_GE(found.size(), 3u);
  EXPECT_EQ(Names(found.begin(), found.begin() + 3), (Names{"Pdf.Hash", "Pdf.Raw", "Pdf.Decoded"}));
  EXPECT_TRUE(completed);
}

}  // namespace
