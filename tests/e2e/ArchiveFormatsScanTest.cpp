// One manual scan through the real daemon over one archive of every accepted format that a
// Debian tool makes, each holding a member the signed test bundle lists by its MD5 digest.
#include "common/BoundedCommand.h"
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"
#include "scanner/support/ArchiveFormatFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace
