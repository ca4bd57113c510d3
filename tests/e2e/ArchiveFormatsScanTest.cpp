// One manual scan through the real daemon over one archive of every accepted format that a
// Debian tool makes, each holding a member the signed test bundle lists by its MD5 digest; and
// scans of archives that can't be read whole, which are never reported clean.
#include "common/BoundedCommand.h"
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"
#include "scanner/support/ArchiveFormatFixtures.h"
#include "scanner/support/DamagedArchiveFixtures.h"
#include "scanner/support/UnreadableRarFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

class ArchiveFormatsScanTest : public EmptyDataDirectoryTest {};

TEST_F(ArchiveFormatsScanTest, EveryFormatsMemberIsDetected) {
  // Sector-sized, as the disk-image fixtures want it.
  std::string payload;
  for (int i = 0; payload.size() < 8192; ++i) payload += "member listed by digest " + std::to_string(i) + "\n";
  payload.resize(8192);
  const std::string hashes = hashRecordWithTag("Test.Hash.9", "any", payload);
  ASSERT_EQ(writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, {{"test.bmd5_v2", hashes}}),
            "");
  std::error_code ignored;
  fs::remove_all("/tmp/formats", ignored);
  fs::create_directories("/tmp/formats/stage");
  fs::create_directories("/tmp/formats/tree");
  std::ofstream("/tmp/formats/stage/payload.bin", std::ios::binary) << payload;
  std::vector<std::string> made;
  for (const ArchiveFormatFixture& f : archiveFormatFixtures()) {
    if (!f.unpackedByScan) continue;
    if (!archiveFixtureToolsPresent(f)) {
      if (std::getenv("CI")) ADD_FAILURE() << f.file << ": a tool is missing";
      continue;
    }
    ASSERT_TRUE(makeArchiveFixture(f, "/tmp/formats/stage")) << f.file;
    const std::string name = f.file;
    // The volumes of a set stay together.
    const std::string glob =
        name.size() > 4 && name.substr(name.size() - 4) == ".001" ? name.substr(0, name.size() - 3) + "*" : name;
    ASSERT_EQ(runBounded("mv /tmp/formats/stage/" + glob + " /tmp/formats/tree/"), 0) << f.file;
    made.push_back(name);
  }
  ASSERT_FALSE(made.empty());

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  // Bounded by run(): a scan that never ends fails here, saying so in scan.err.
  RunResult scan = runClient({"scan", "/tmp/formats/tree"});
  EXPECT_EQ(scan.exitStatus, 0) << "the scan of one archive of each format: " << scan.err << "\n"
                                << scan.out << daemon.log();
  for (const std::string& name : made) {
    // "<archive>:/<member> : Malware Detected (100%) - Test.Hash.9", whatever the member's name.
    const std::string prefix = "/tmp/formats/tree/" + name + ":/";
    bool found = false;
    std::istringstream lines(scan.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) == 0 && line.find(" : Malware Detected (100%) - Test.Hash.9") != std::string::npos)
        found = true;
    }
    EXPECT_TRUE(found) << name << "\n" << scan.out;
  }
}

// The lines of a scan's output: "<path> : <result>" for each file, among others.
std::multiset<std::string> outputLines(const std::string& out) {
  std::multiset<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Signatures that match none of the files scanned, so that what is read whole is clean; and the
// folders, made empty.
bool noSignatureMatchesAndEmpty(const std::vector<std::string>& folders) {
  if (writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                        {{"test.bmd5_v2", hashRecordWithTag("Test.Hash.9", "any", "in no archive here")}}) != "")
    return false;
  for (const std::string& folder : folders) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (!fs::create_directories(folder, ignored)) return false;
  }
  return true;
}

// Scans each file alone and then the whole folder. A file with a line (the start of what each
// scan of it logs) is answered "Access Denied" and has its line said once per scan of it; one
// without is "Clean" and never said to be "not whole". The daemon's log after both.
std::string scanEachAloneThenTheFolder(const Daemon& daemon, const std::string& folder,
                                       const std::map<std::string, std::string>& lineOf) {
  for (const auto& [file, line] : lineOf) {
    const RunResult scan = runClient({"scan", file});
    EXPECT_EQ(scan.exitStatus, 0) << scan.err;
    const char* result = line.empty() ? " : Clean" : " : Access Denied";
    EXPECT_EQ(outputLines(scan.out).count(file + result), 1u) << file << "\n" << scan.out;
    if (!line.empty()) {
      EXPECT_EQ(countOccurrences(daemon.log(), line), 1) << file << "\n" << daemon.log();
    }
  }
  const RunResult scan = runClient({"scan", folder});
  EXPECT_EQ(scan.exitStatus, 0) << scan.err;
  const std::multiset<std::string> lines = outputLines(scan.out);
  const std::string log = daemon.log();
  for (const auto& [file, line] : lineOf) {
    const char* result = line.empty() ? " : Clean" : " : Access Denied";
    EXPECT_EQ(lines.count(file + result), 1u) << file << "\n" << scan.out;
    if (line.empty()) {
      EXPECT_EQ(countOccurrences(log, file + ": not whole, "), 0) << file << "\n" << log;
    } else {
      EXPECT_EQ(countOccurrences(log, line), 2) << file << "\n" << log;
    }
  }
  return log;
}

// RAR archives that can't be read whole (damaged, encrypted, with encrypted names, cut short as
// an interrupted download leaves them) are reported not scanned, whether scanned alone or in a
// folder with others, and every scan of one logs it with its reason; whole ones beside them are
// clean.
TEST_F(ArchiveFormatsScanTest, ArchivesNotReadWholeAreNotScanned) {
  using namespace archive_tool_test;
  const std::string folder = "/tmp/rars";
  ASSERT_TRUE(noSignatureMatchesAndEmpty({folder}));
  // The line each scan of a file logs, and what else a scan of it may say.
  std::map<std::string, std::string> lineOf;
  for (const UnreadableRar& rar : unreadableRars()) {
    ASSERT_TRUE(writeUnreadableRar(rar, folder)) << rarFixture(rar.fixture);
    const std::string file = folder + "/" + scannedName(rar);
    lineOf[file] = rar.why == Unreadable::kDamaged
                       ? "| ERROR | Archive extraction of " + file + ": not whole, " + rar.reason
                       : "| INFO  | Scan (0) did not unpack all of " + file + ": " + rar.reason + "\n";
  }
  const std::vector<std::string> whole = {"test_read_format_rar5_compressed.rar",
                                          "test_read_format_rar5_multiple_files.rar"};
  for (const std::string& name : whole) {
    fs::copy_file(rarFixture(name), folder + "/" + name);
    lineOf[folder + "/" + name] = std::string();
  }

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string log = scanEachAloneThenTheFolder(daemon, folder, lineOf);
  // Each archive's reason is said once per scan of it: no other line names it "not whole".
  EXPECT_EQ(countOccurrences(log, ": not whole, "),
            2 * static_cast<int>(std::count_if(unreadableRars().begin(), unreadableRars().end(),
                                               [](const UnreadableRar& r) { return r.why == Unreadable::kDamaged; })))
      << log;
}

// Archives of the usual tools' kinds cut short (between members too, or before their names) or
// damaged are reported not scanned, alone or in a folder with others, and every scan of one logs
// its reason; whole ones, also with bytes of no archive after their end, are clean and logged as
// nothing of the kind.
TEST_F(ArchiveFormatsScanTest, CutAndDamagedArchivesAreNotScanned) {
  using namespace archive_tool_test;
  const std::string stage = "/tmp/damaged-stage";
  const std::string folder = "/tmp/damaged";
  ASSERT_TRUE(noSignatureMatchesAndEmpty({stage, folder}));
  ASSERT_TRUE(writeDamagedArchiveMembers(stage));
  // The start of the line each scan of a file logs; empty for a file read whole.
  std::map<std::string, std::string> lineOf;
  for (const DamagedArchive& d : damagedArchives()) {
    ASSERT_TRUE(makeDamagedArchive(d, stage)) << d.file;
    const std::string file = folder + "/" + d.file;
    fs::rename(stage + "/" + d.file, file);
    lineOf[file] = *d.reason == '\0' ? std::string()
                                     : std::string("| ERROR | Archive ") + (d.listed ? "extraction" : "listing") +
                                           " of " + file + ": not whole, " + d.reason;
  }

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  scanEachAloneThenTheFolder(daemon, folder, lineOf);
}

}  // namespace
