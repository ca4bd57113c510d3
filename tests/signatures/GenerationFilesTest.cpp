/*
 * Checks how data files are named after a generation number, how files of other generations are
 * cleaned up, and how the summary file of a generation is written and read back. The scanner keeps
 * its data directory as static state, so the fixture points it at a temporary directory before
 * each test and tears it down afterwards. The summary tests build on that fixture: they fill a
 * flag table and a rule set, write them out, and then damage the file or ask for another header to
 * see it refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "foundation/TextEncoding.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "scanner/rules/RulePatternSet.h"
#include "scanner/core/Scanner.h"
#include "scanner/support/ScannerTestSupport.h"
#include "signatures/GenerationFiles.h"

namespace {

class GenerationFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { Scanner::begin(fromUtf8(dir.path()).c_str()); }
  void TearDown() override { Scanner::teardown(); }

  // Looks at the top level alone, so a subdirectory appears by its own name and its contents do
  // not.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.insert(entry.path().filename().string());
    return names;
  }

  TempDir dir;
};

TEST_F(GenerationFilesTest, BaseNamesCarryTheGenerationInLowerCaseHex) {
  EXPECT_EQ(Scanner::dataDirectory(), dir.path() + "/");
  const std::string root = dir.path() + "/vexo_004_";
  // 171 is 10 * 16 + 11, hence ab. The number is not padded, as the one-digit names below show.
  EXPECT_EQ(Scanner::generationBase(171), root + "ab");
  EXPECT_EQ(Scanner::generationBase(10), root + "a");
  EXPECT_EQ(Scanner::generationBase(0), root + "0");
  EXPECT_EQ(Scanner::generationBase(static_cast<uint32_t>(-1)), root + "ffffffff");
}

TEST_F(GenerationFilesTest, FileNamesOfGenerations) {
  struct Case {
    const char* name;
    bool ours;
    // Compared just for names that are accepted.
    uint32_t generation;
  };
  // After the prefix come hex digits in either case, worth at most 32 bits, and then the end of
  // the name, a dot or an underscore. So 0x1f fails at the x and b-pe at the hyphen, while a space
  // is refused even after a valid separator.
  const Case cases[] = {
      {"vexo_004_b_pe_pem_hc.dat", true, 0xb},
      {"vexo_004_A_nc_nc.dat", true, 0xa},
      {"vexo_004_b.dat", true, 0xb},
      {"vexo_004_ffffffff_sc.dat", true, 0xffffffff},
      {"vexo_004_1a2B", true, 0x1a2b},
      {"vexo_004_000000001_x", true, 1},  // leading zeros are no extra digits
      {"vexo_004_zz", false, 0},
      {"vexo_004_", false, 0},
      {"vexo_004__pe", false, 0},
      {"vexo_004_100000000_pe", false, 0},  // not a 32-bit number
      {"vexo_004_0x1f_pe", false, 0},
      {"vexo_004_b-pe", false, 0},
      {"vexo_004_b_pe dat", false, 0},
      {"vexo_003.dat", false, 0},
      {"vexo_010_003.dat", false, 0},
      {"Vexo_004_b_pe", false, 0},
      {"xvexo_004_b_pe", false, 0},
  };
  for (const Case& c : cases) {
    // The preset differs from the expected numbers, so a call that returns true without storing a
    // generation is caught.
    uint32_t generation = 12345;
    EXPECT_EQ(Scanner::generationOfFileName(c.name, generation), c.ours) << c.name;
    if (c.ours) {
      EXPECT_EQ(generation, c.generation) << c.name;
    }
  }
}

TEST_F(GenerationFilesTest, CleanupKeepsTheLiveGenerationAndUnrelatedFiles) {
  const std::vector<std::string> gone = {"vexo_004_b_pe_pem_hc.dat", "vexo_004_b.dat", "vexo_004_B_nc_nc.dat",
                                         "vexo_004_ffffffff_sc.dat"};
  // The two names with a and A are both generation 10, the live one. The others do not parse as
  // generation files and must survive whatever number is live.
  const std::vector<std::string> kept = {
      "vexo_004_a_pe_pem_hc.dat", "vexo_004_A_nc_nc.dat", "vexo_004_zz",     "vexo_003.dat",
      "vexo_010_003.dat",         "debugConfigJson",      "vexo_004_0x1f_pe"};
  for (const auto& name : gone) dir.write(name, "x");
  for (const auto& name : kept) dir.write(name, "x");
  // A directory named like a generation file stays, and so does everything inside it.
  dir.write("vexo_004_c_dir/vexo_004_c_pe", "x");
  // A link of another generation is removed itself; its target outside the directory stays.
  TempDir outside;
  const std::string target = outside.write("vexo_004_d_target", "keep");
  ASSERT_EQ(symlink(target.c_str(), dir.file("vexo_004_d_link").c_str()), 0);

  Scanner::deleteOtherGenerations(0xA);

  // Comparing whole sets catches both a file left behind and one deleted too many. The link is
  // absent from the expected names, so it must be gone.
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("vexo_004_c_dir");
  EXPECT_EQ(listing(), expected);
  EXPECT_TRUE(std::filesystem::exists(dir.file("vexo_004_c_dir/vexo_004_c_pe")));
  EXPECT_EQ(readBytes(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST_F(GenerationFilesTest, CleanupOfAMissingDirectoryDoesNothing) {
  // SetUp has already started the scanner on the existing directory, so that session is ended
  // before a new one begins. The fixture's TearDown then closes this second one.
  Scanner::teardown();
  Scanner::begin(fromUtf8(dir.file("missing")).c_str());
  Scanner::deleteOtherGenerations(1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

class SummaryFileTest : public GenerationFilesTest {
 protected:
  void SetUp() override {
    // Must come first, because generationBase below builds the path from the data directory set
    // there.
    GenerationFilesTest::SetUp();
    ASSERT_TRUE(flags.setFlag(16, "Trojan.Gen.123", true));
    ASSERT_TRUE(flags.setFlag(1, "Worm.X.9", true));
    ASSERT_TRUE(rules.addRule("exe", "ext,exe|off,0,4D5A"));
    ASSERT_TRUE(rules.addRule("pdf", "off,0,25504446"));
    path = Scanner::generationBase(171) + "_sc.dat";
  }

  MalwareFlagTable flags;
  RulePatternSet rules;
  std::string path;
};

TEST_F(SummaryFileTest, RoundTripsWithItsFixedHeader) {
  ASSERT_TRUE(Scanner::writeGenerationSummary(path, 171, 7, 8, flags, rules, 1234));
  const std::vector<uint8_t> bytes = readBytes(path);
  // The slices below take 16 bytes from the front and 4 from the back, which would run out of
  // bounds in a shorter file.
  ASSERT_GE(bytes.size(), 20u);
  // Four 32-bit words, low byte first: the generation, the two numbers passed after it, and the
  // format number 13.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16),
            (std::vector<uint8_t>{171, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 13, 0, 0, 0}));
  // The count closes the file: 1234 is 4 * 256 + 210, so the bytes are D2 04 00 00.
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<uint8_t>{0xD2, 0x04, 0, 0}));

  EXPECT_TRUE(Scanner::summaryHeaderMatches(path, 171, 7, 8));
  MalwareFlagTable flagsBack;
  RulePatternSet rulesBack;
  int32_t count = 0;
  ASSERT_TRUE(Scanner::readGenerationSummary(path, 171, 7, 8, flagsBack, rulesBack, count));
  EXPECT_EQ(count, 1234);
  EXPECT_EQ(flagsBack.flags(), flags.flags());
  EXPECT_EQ(rulesBack.rules().size(), 2u);
  EXPECT_EQ(rulesBack.headSize(), rules.headSize());
}

TEST_F(SummaryFileTest, AnyOtherHeaderIsRefused) {
  ASSERT_TRUE(Scanner::writeGenerationSummary(path, 171, 7, 8, flags, rules, -5));
  // Each row changes one word. The second is tried both below and above 7, so a check for order
  // instead of equality would fail here.
  const uint32_t headers[][3] = {{170, 7, 8}, {171, 6, 8}, {171, 8, 8}, {171, 7, 9}};
  for (const auto& h : headers) {
    MalwareFlagTable f;
    RulePatternSet r;
    // A refused read must leave the caller's count alone, hence a preset unlike the stored -5.
    int32_t count = 77;
    EXPECT_FALSE(Scanner::summaryHeaderMatches(path, h[0], h[1], h[2]));
    EXPECT_FALSE(Scanner::readGenerationSummary(path, h[0], h[1], h[2], f, r, count));
    EXPECT_EQ(count, 77);
  }
  // The format number is part of the header too.
  std::vector<uint8_t> bytes = readBytes(path);
  // Byte 12 is the low byte of the fourth word, so the format number drops from 13 to 12 while the
  // rest still matches.
  bytes[12] = 12;
  writeBytes(path, bytes);
  EXPECT_FALSE(Scanner::summaryHeaderMatches(path, 171, 7, 8));
  EXPECT_FALSE(Scanner::summaryHeaderMatches(dir.file("missing_sc.dat"), 171, 7, 8));
}

TEST_F(SummaryFileTest, EveryTruncationIsRefused) {
  ASSERT_TRUE(Scanner::writeGenerationSummary(path, 171, 7, 8, flags, rules, 99));
  const std::vector<uint8_t> whole = readBytes(path);
  const std::string cut = dir.file("cut_sc.dat");
  // Runs from the empty file to one byte short of the whole, with fresh tables each time so that
  // nothing carries over from an earlier read.
  for (size_t length = 0; length < whole.size(); ++length) {
    writeBytes(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + length));
    MalwareFlagTable f;
    RulePatternSet r;
    int32_t count = 0;
    EXPECT_FALSE(Scanner::readGenerationSummary(cut, 171, 7, 8, f, r, count)) << length;
  }
  // The complete bytes under the same file name must load, which shows that the refusals above
  // came from the length.
  writeBytes(cut, whole);
  MalwareFlagTable f;
  RulePatternSet r;
  int32_t count = 0;
  EXPECT_TRUE(Scanner::readGenerationSummary(cut, 171, 7, 8, f, r, count));
  EXPECT_EQ(count, 99);
}

TEST_F(SummaryFileTest, AnIncompleteSummaryNeverStaysBehind) {
  // The parent directory does not exist, so the file cannot even be opened.
  EXPECT_FALSE(Scanner::writeGenerationSummary(dir.file("no/dir_sc.dat"), 1, 0, 0, flags, rules, 1));
  // Every write to this device fails for want of space; only the link is removed.
  const std::string link = dir.file("full_sc.dat");
  ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
  EXPECT_FALSE(Scanner::writeGenerationSummary(link, 1, 0, 0, flags, rules, 1));
  struct stat status {};
  // lstat looks at the link itself, where stat would follow it to the device. The stat call after
  // it shows that the device is still there.
  EXPECT_NE(lstat(link.c_str(), &status), 0);
  EXPECT_EQ(stat("/dev/full", &status), 0);
}

}  // namespace
