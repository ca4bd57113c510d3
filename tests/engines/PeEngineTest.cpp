// The PE unit's scan: the whole-file lookup and its whitelist short-cut, the digests, the PE
// facts and image kinds (against objdump and the digest tools), application-control names,
// the section-digest and pattern checks, and the registered stages.
#include "common/BoundedCommand.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "parsers/pe/PeParser.h"
#include "parsers/support/PeImageBuilder.h"
#include "parsers/support/PeView.h"
#include "engines/support/SignatureFixtures.h"
#include "units/Engine1Database.h"
#include "units/EngineStages.h"
#include "foundation/Md5Digest.h"
#include "foundation/StringHelpers.h"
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

// Built from the iterator range, so zero bytes inside an image are kept.
std::string asText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One line of a command's output that begins with prefix (leading blanks ignored), or "".
std::string commandLine(const std::string& command, const std::string& prefix) {
  // Runs through the shell, so callers must quote file paths.
  FILE* pipe = popen(boundedCommand(command).c_str(), "r");
  if (!pipe) return "";
  std::string found;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    // A piece of only blanks gives npos here, which erases all of it.
    line.erase(0, line.find_first_not_of(" \t"));
    // Only the first match is kept, but reading goes on to the end so that the command can finish
    // writing. An empty prefix matches at once, which is how the digest tools' first line is
    // fetched.
    if (found.empty() && line.rfind(prefix, 0) == 0) found = line;
  }
  pclose(pipe);
  while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
  return found;
}

// The digest tools print lower-case hex and toHexString upper-case. The unsigned char parameter
// matters because toupper is undefined for negative values.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A PE32 image whose section data holds a pattern the unit's matcher knows.
const std::string kPatternBytes = std::string("\x13\x57\x9B\xDF\x24\x68\xAC\xE0", 8);

// Patches a typical image in place, low byte first: 0x2102 is stored as 02 21. Characteristics lie
// 22 bytes after lfanew, past the 4-byte signature and 18 bytes of the file header. The subsystem
// is at 0x44 of the optional header in both PE32 and PE32+, so one offset serves both. The payload
// overwrites bytes from 0x500 on and doesn't grow the image, so it must fit in what is there.
std::vector<std::uint8_t> imageWith(bool pe32Plus, std::uint16_t subsystem, std::uint16_t characteristics,
                                    const std::string& payload = "") {
  PeImageSpec spec = typicalImage(pe32Plus);
  std::vector<std::uint8_t> bytes = buildPeImage(spec);
  const std::uint64_t opt = optionalHeaderOffsetOf(spec);
  bytes[opt + 0x44] = static_cast<std::uint8_t>(subsystem);
  bytes[opt + 0x45] = static_cast<std::uint8_t>(subsystem >> 8);
  bytes[spec.lfanew + 22] = static_cast<std::uint8_t>(characteristics);
  bytes[spec.lfanew + 23] = static_cast<std::uint8_t>(characteristics >> 8);
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), bytes.begin() + 0x500);
  return bytes;
}

// Each test gets a new directory, name cache and unit, filled with one signature for each naming
// rule under test. A scan returns its hits together with the result and report it filled, so one
// call can be checked from all sides.
class PeEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }

  void SetUp() override {
    base = dir.file("vexo_004_7");
    names = std::make_unique<NameCache>();
    names->setPath(base);
    ASSERT_TRUE(names->create());
    unit = std::make_unique<Engine1Database>();
    unit->setPath(base + "_pe");
    unit->create();
    // The same content gets two names. The tests expect only the whitelist entry to come out,
    // which shows that it hides the ordinary hit beside it.
    addHash(kWhitelisted, "!!WL");
    addHash(kWhitelisted, "Hash.Hidden");
    addHash(kCacheListed, "whitelist.cache");
    // The numbers after the last dot, split at '|', become signature ids: this name gives 12 and
    // 40 and no detection record.
    addHash(kAppControl, "ACC.Browsers.12|40");
    // "x7" is not a number and is dropped, while the 9 after it still counts.
    addHash(kAppControlBad, "ACC.Tools.x7|9");
    addHash(kWhiteAcc, "whitelist.vendor.ACC.5");
    // Five characters over the 140 that the name case expects to be kept.
    addHash(kLongName, std::string(145, 'N'));
    addHash(asText(hashedPe), "Hash.Pe");
    // The hex text of kPatternBytes; the two must be changed together or the pattern cases find
    // nothing.
    const std::string pattern = "13579BDF2468ACE0";
    // With this location the pattern is found wherever the tests put it: at 0x500 in the image and
    // at offset 19 after "MZ but nothing else".
    std::string location = "*", text = pattern;
    std::string patternName = "Pat.Pe";
    // A return of 1 means the signature was taken. Checking it here keeps a refused pattern from
    // showing up later as a missing hit.
    ASSERT_EQ(unit->matcher->addSignature(static_cast<int32_t>(names->addName(patternName, "")), location, text, true),
              1);
    // Saved once all hashes and the pattern are in; the name cache is finished after that, when no
    // more names will be added.
    unit->save();
    ASSERT_TRUE(names->finish());
  }

  void addHash(const std::string& content, std::string name) {
    SignatureFixtures::addHash(*names, *unit->hashSet, content, name);
  }

  struct Scan {
    DetectionList list;
    // Starts outside the 0 and 1 the tests expect, so an unwritten value is noticed.
    std::int32_t settled = -1;
    FileScanResult result;
    ScanReportRecord report;
  };

  // The defaults are the common case: patterns on, digests not forced to come first, no stop flag.
  // The descriptor is closed on return, so a Scan must not be expected to read the file again.
  Scan scanPath(const std::string& path, std::uint32_t options = kOptionBytePatterns, std::uint8_t hashesFirst = 0,
                const std::atomic<std::int32_t>* stop = nullptr) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    Scan out;
    out.list = unit->scan(fd.get(), *names, std::filesystem::path(path).wstring(), options, &out.settled, stop,
                          out.result, hashesFirst, &out.report, 3);
    return out;
  }

  Scan scanContent(const std::string& content, std::uint32_t options = kOptionBytePatterns,
                   std::uint8_t hashesFirst = 0, const std::atomic<std::int32_t>* stop = nullptr) {
    // The counter gives each content its own file, so several scans in one test don't overwrite
    // each other.
    return scanPath(dir.write("samples/f" + std::to_string(counter++), content), options, hashesFirst, stop);
  }

  const std::string kWhitelisted = "a file the signature database white-lists";
  const std::string kCacheListed = "a file carrying the cache's white-list id";
  const std::string kAppControl = "an application the control rules know";
  const std::string kAppControlBad = "an application whose category text is not a number";
  const std::string kWhiteAcc = "white-listed, with an application-control word inside";
  const std::string kLongName = "a file whose verdict name is longer than the engine writes";
  // Built before SetUp runs, which registers its hash. It carries the pattern bytes as well, so
  // one image can give both hash and pattern hits. Its characteristics, 0x0102, are checked again
  // in the stage test.
  const std::vector<std::uint8_t> hashedPe = imageWith(false, 2, 0x0102, kPatternBytes);

  // Declared before the cache and the unit, so it is destroyed after them.
  TempDir dir;
  std::string base;
  std::unique_ptr<NameCache> names;
  std::unique_ptr<Engine1Database> unit;
  int counter = 0;
};

TEST_F(PeEngine, HitsApplicationControlNamesAndTheWhitelist) {
  // Names and scores are compared in order and with repeats; ids is a set, so neither counts
  // there.
  struct Case {
    const char* name;
    std::string content;
    std::uint32_t options;
    Names found;
    std::vector<int> scores;
    std::set<std::int32_t> ids;
  };
  const std::vector<Case> cases = {
      {"whitelist id ends the scan", kWhitelisted, kOptionBytePatterns, {"whitelist.sigdb"}, {-100}, {}},
      {"cache whitelist id is an ordinary hit", kCacheListed, kOptionBytePatterns, {"whitelist.cache"}, {-100}, {}},
      {"application control gives ids, no record", kAppControl, kOptionBytePatterns, {}, {}, {12, 40}},
      {"application control text that is no number", kAppControlBad, kOptionBytePatterns, {}, {}, {9}},
      {"whitelist name holding the control word",
       kWhiteAcc,
       kOptionBytePatterns,
       {"whitelist.vendor.ACC.5"},
       {-100},
       {}},
      {"name cut at 140 characters", kLongName, kOptionBytePatterns, {std::string(140, 'N')}, {100}, {}},
      // A PE image: the whole-file hit again in the lookup with the image's sections, then the
      // pattern; with option bit 1 clear only the first lookup runs.
      {"PE image", asText(hashedPe), kOptionBytePatterns, {"Hash.Pe", "Hash.Pe", "Pat.Pe"}, {100, 100, 100}, {}},
      {"PE image without pattern checks", asText(hashedPe), 0, {"Hash.Pe"}, {100}, {}},
      {"not a PE image: patterns still run",
       "MZ but nothing else" + kPatternBytes,
       kOptionBytePatterns,
       {"Pat.Pe"},
       {100},
       {}},
  };
  // Whatever the score, 100 or -100, the records carry the same tag and stay kNotDetected: the
  // unit reports hits and leaves the verdict open. Each case must also end settled, including
  // those without a record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan s = scanContent(c.content, c.options);
    EXPECT_EQ(namesOf(s.list), c.found);
    std::vector<int> scores;
    for (const DetectionRecord& r : s.list) {
      scores.push_back(r.score);
      EXPECT_EQ(r.tag, kSignatureHitTag);
      EXPECT_EQ(r.verdict, kNotDetected);
    }
    EXPECT_EQ(scores, c.scores);
    EXPECT_EQ(s.result.signatureIds, c.ids);
    EXPECT_EQ(s.settled, 1);
  }
}

// Follows one rule through several inputs: settled is 1 when the scan reached an end of its own,
// even an early one, and 0 when it was stopped or had no file to read.
TEST_F(PeEngine, DigestsAndFactsAroundTheWhitelistAndStops) {
  // The whitelist short-cut leaves the digests alone unless they come first.
  const Scan white = scanContent(kWhitelisted);
  EXPECT_EQ(white.result.hashFlags, 0u);
  // The same content as before, but hashesFirst is 1, so the SHA-256 is there although the
  // whitelist still ends the scan.
  const Scan whiteFirst = scanContent(kWhitelisted, kOptionBytePatterns, 1);
  EXPECT_NE(whiteFirst.result.hashFlags & kHashSha256, 0u);

  // A file that is no PE image still fills the report's digests, but no PE facts.
  const Scan plain = scanContent("plain bytes, not an image");
  EXPECT_NE(plain.result.hashFlags & kHashMd5, 0u);
  EXPECT_EQ(plain.result.peFactsValid, 0);
  // The report must repeat what the result holds, both the flags and the MD5 bytes.
  EXPECT_EQ(plain.report.hashFlags, plain.result.hashFlags);
  EXPECT_TRUE(std::equal(std::begin(plain.report.md5), std::end(plain.report.md5), std::begin(plain.result.md5)));

  // A raised stop skips the image and its checks (only the first lookup runs) and leaves the
  // scan unsettled.
  const std::atomic<std::int32_t> stop{1};
  const Scan stopped = scanContent(asText(hashedPe), kOptionBytePatterns, 0, &stop);
  EXPECT_EQ(namesOf(stopped.list), Names{"Hash.Pe"});
  EXPECT_EQ(stopped.result.peFactsValid, 0);
  EXPECT_EQ(stopped.settled, 0);

  // Files too small to map settle at once; a missing one does not.
  const Scan tiny = scanContent("MZ");
  EXPECT_TRUE(tiny.list.empty());
  EXPECT_EQ(tiny.settled, 1);
  Scan missing;
  // Called on the unit directly because scanPath would fail its check on the descriptor. It also
  // passes a null report, which the scan has to accept.
  missing.list = unit->scan(-1, *names, L"/nonexistent/file.exe", kOptionBytePatterns, &missing.settled, nullptr,
                            missing.result, 0, nullptr, 3);
  EXPECT_EQ(missing.settled, 0);
}

// The DLL bit 0x2000 decides first: subsystem 1 with 0x2102 is "DLL", not "NATIVE32", and 0x2000
// alone is enough without the executable bit 0x0002. Otherwise a missing 0x0002 gives "RAW", as
// with 0x0100. What remains is native for subsystem 1, with 64 or 32 by the image form, and "EXE"
// for 2 or 3.
TEST_F(PeEngine, ImageKinds) {
  struct Case {
    bool pe32Plus;
    std::uint16_t subsystem;
    std::uint16_t characteristics;
    const char* kind;
  } cases[] = {
      {true, 1, 0x0022, "NATIVE64"}, {false, 1, 0x0102, "NATIVE32"}, {false, 1, 0x2102, "DLL"},
      {true, 2, 0x2022, "DLL"},      {false, 3, 0x0102, "EXE"},      {false, 2, 0x0100, "RAW"},
      {true, 1, 0x2000, "DLL"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = imageWith(c.pe32Plus, c.subsystem, c.characteristics);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
    EXPECT_STREQ(Engine1Database::imageKind(&pe), c.kind) << c.subsystem << " " << c.characteristics;
    // The same bytes go through a full scan, so the facts in the result are checked against the
    // values patched in and not only against the parser.
    const Scan s = scanContent(asText(bytes));
    EXPECT_EQ(s.result.peFactsValid, 1);
    EXPECT_EQ(s.result.peSubsystem, c.subsystem);
    EXPECT_EQ(s.result.peCharacteristics, c.characteristics);
  }
  // No image counts as "RAW", so callers may pass null.
  EXPECT_STREQ(Engine1Database::imageKind(nullptr), "RAW");
}

// Facts of real libraries against objdump's header dump, digests against the digest tools.
// (The EFI programs of the test setup are left out: for an image without a symbol table the
// dump reports a "symbols stripped" flag the header does not hold.)
TEST_F(PeEngine, FactsAndDigestsEqualTheSystemTools) {
  std::vector<std::string> files = mingwRuntimeDlls(true, true);
  if (files.empty()) GTEST_SKIP() << "the cross-compiler runtimes (tools/setup.sh --tests) are not installed";
  // At most eight files, since each one starts six external commands. The min keeps resize from
  // adding empty paths when fewer are installed.
  files.resize(std::min<std::size_t>(files.size(), 8));
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const Scan s = scanPath(path);
    ASSERT_EQ(s.result.peFactsValid, 1);
    // Single quotes keep blanks in a path together in the shell; the path itself must not contain
    // one.
    const std::string quoted = "'" + path + "'";
    const std::string characteristics = commandLine("objdump -p " + quoted, "Characteristics");
    const std::string subsystem = commandLine("objdump -p " + quoted, "Subsystem");
    ASSERT_FALSE(characteristics.empty());
    // Cut from "0x" on; stoul with base 16 accepts that prefix and stops at the first character
    // that is no hex digit.
    EXPECT_EQ(std::stoul(characteristics.substr(characteristics.find("0x")), nullptr, 16), s.result.peCharacteristics);
    // The dump prints this number in hex without a prefix. Matching at the start of the line keeps
    // MajorSubsystemVersion from being taken for it.
    EXPECT_EQ(std::stoul(subsystem.substr(subsystem.find_first_of("0123456789")), nullptr, 16), s.result.peSubsystem);
    // Data directory 4 is the certificate table. The line splits into "Entry", "4", offset and
    // size, hence words 2 and 3 below.
    const std::string certificate = commandLine("objdump -p " + quoted, "Entry 4 ");
    const auto fields = splitString(certificate, ' ');
    std::vector<std::string> words;
    // Columns may be padded with several blanks, which leave empty pieces that would shift the
    // word positions.
    for (const std::string& f : fields)
      if (!f.empty()) words.push_back(f);
    // Without such a line in the dump the certificate comparison is left out.
    if (words.size() >= 4) {
      EXPECT_EQ(std::stoul(words[2], nullptr, 16), s.result.certificateOffset);
      EXPECT_EQ(std::stoul(words[3], nullptr, 16), s.result.certificateSize);
    }
    struct Digest {
      const char* tool;
      const std::uint8_t* bytes;
      int length;
    } digests[] = {{"md5sum", s.report.md5, 16}, {"sha1sum", s.report.sha1, 20}, {"sha256sum", s.report.sha256, 32}};
    for (const Digest& d : digests) {
      // The tools print the digest, a blank and the file name, so the text up to the first blank
      // is the digest.
      const std::string line = commandLine(std::string(d.tool) + " " + quoted, "");
      EXPECT_EQ(toHexString(d.bytes, d.length), upper(line.substr(0, line.find(' ')))) << d.tool;
    }
  }
}

// Goes through the function table the scanner uses, not the unit directly. The entries are
// asserted first because calling an unset one would crash the test.
TEST_F(PeEngine, RegisteredStagesScanWithTheDatabaseUnits) {
  ScanStageTable table;
  registerEngineStages(table);
  ASSERT_NE(table.file[static_cast<int>(ScanStage::Pe)].run, nullptr);
  ASSERT_NE(table.file[static_cast<int>(ScanStage::PeHeuristics)].run, nullptr);
  ASSERT_NE(table.readPeFacts, nullptr);

  const std::vector<std::uint8_t> signedImage = [] {
    PeImageSpec spec = typicalImage(true);
    // Directory 4 holds the certificate table; the values come back unchanged as certificateOffset
    // 0xC00 and certificateSize 0x10.
    spec.directories[4] = {0xC00, 0x10};
    return buildPeImage(spec);
  }();
  ScanStageTable::PeFacts facts;
  EXPECT_TRUE(table.readPeFacts(signedImage.data(), signedImage.size(), facts));
  EXPECT_TRUE(facts.hasCertificateTable);
  EXPECT_EQ(facts.certificateOffset, 0xC00u);
  EXPECT_EQ(facts.certificateSize, 0x10u);
  const std::string notPe = "not an image at all";
  EXPECT_FALSE(table.readPeFacts(reinterpret_cast<const std::uint8_t*>(notPe.data()), notPe.size(), facts));

  SignatureDatabase database;
  // Ownership passes to the database, which leaves names and unit null, so the scan helpers can't
  // be used from here on.
  database.nameCache = ownUnit(names.release());
  database.unit(UnitSlot::Pe) = ownUnit(unit.release());
  const std::string path = dir.write("stage.exe", asText(hashedPe));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  FileScanRequest request;
  request.options = kOptionBytePatterns;
  request.path = std::filesystem::path(path).wstring();
  FileScanResult result;
  ScanReportRecord report;
  const std::atomic<std::int32_t> stop{0};
  const std::set<std::string> none;
  const FileStageInput input{request,         database, result, report, fd.get(), request.path,
                             request.options, false,    3,      stop,   none,     false};
  bool completed = false;
  // The same three hits, in the same order, as scanning hashedPe through the unit, so the stage
  // adds and drops nothing.
  EXPECT_EQ(namesOf(table.file[static_cast<int>(ScanStage::Pe)].run(input, completed)),
            (Names{"Hash.Pe", "Hash.Pe", "Pat.Pe"}));
  EXPECT_TRUE(completed);
  // The stage must also fill the report it was given; 0x0102 is the value hashedPe was built with.
  EXPECT_EQ(report.peFactsValid, 1);
  EXPECT_EQ(report.peCharacteristics, 0x0102u);
  // The heuristics unit is absent from this database: its stage finds nothing.
  EXPECT_TRUE(table.file[static_cast<int>(ScanStage::PeHeuristics)].run(input, completed).empty());
}

}  // namespace
