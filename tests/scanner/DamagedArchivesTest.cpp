// Archives cut short or damaged, of the kinds the usual tools write: whichever road reads them
// (the 7-Zip engine's library in the helper, or its program where the library is missing), what
// could not be read whole is named with its reason and never passed over; whole archives, also
// with bytes after their end, are read whole.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/BoundedCommand.h"
#include "scanner/archives/ArchiveToolRequest.h"
#include "scanner/archives/SevenZipEngine.h"
#include "support/ArchiveToolFixture.h"
#include "support/DamagedArchiveFixtures.h"

namespace {

using namespace archive_tool_test;

class DamagedArchivesTest : public ArchiveToolTest {
 protected:
  void SetUp() override {
    ArchiveToolTest::SetUp();
    fs::create_directories(path("stage"));
    ASSERT_TRUE(writeDamagedArchiveMembers(path("stage")));
  }
  // Makes the archive of the table in the stage folder; its path.
  std::string stage(const DamagedArchive& archive) {
    EXPECT_TRUE(makeDamagedArchive(archive, path("stage"))) << archive.file;
    return path("stage/") + archive.file;
  }
};

// What the scan hears of each archive: the listing, then (when it lists) the extraction as the
// scan asks for it. What can't be read whole gives its reason and one ERROR line naming the file;
// the rest comes out whole without a word.
TEST_F(DamagedArchivesTest, WhatCannotBeReadWholeIsNamedWithItsReason) {
  for (const DamagedArchive& d : damagedArchives()) {
    SCOPED_TRACE(d.file);
    const std::string archive = stage(d);
    testing::internal::CaptureStderr();
    ArchiveListing listing;
    ArchiveWholeness listed;
    const int32_t listCode = tool.getCompressedInfo(archive, &listing, &listed);
    ArchiveWholeness extracted;
    int32_t code = listCode;
    if (listCode == kArchiveOk)
      code =
          tool.extractCompressed(archive, path(std::string("out-") + d.file), &listing.formatName, nullptr, &extracted);
    const std::vector<std::string> errors = errorLines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(listCode == kArchiveOk, d.listed) << listCode;
    const std::string notWhole = d.listed ? extracted.notWhole : listed.notWhole;
    if (*d.reason == '\0') {
      EXPECT_EQ(code, kArchiveOk);
      EXPECT_EQ(notWhole, "");
      EXPECT_TRUE(errors.empty()) << errors.front();
      EXPECT_FALSE(filesUnder(path(std::string("out-") + d.file)).empty());
      continue;
    }
    EXPECT_EQ(code, kArchiveFatal);
    EXPECT_EQ(notWhole.rfind(d.reason, 0), 0u) << notWhole;
    ASSERT_EQ(errors.size(), 1u);
    const std::string said = std::string("| ERROR | Archive ") + (d.listed ? "extraction" : "listing") + " of " +
                             archive + ": not whole, " + notWhole;
    EXPECT_NE(errors[0].find(said), std::string::npos) << errors[0];
  }
}

// The program's output as its readers take it, a line at a time.
template <class Reader>
void feedOutput(const std::string& file, Reader& reader) {
  std::istringstream in(readWholeFile(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    reader.feed(line);
  }
}

// Where the library is missing the 7-Zip program lists and extracts: its words say the same as
// the library's flags. A 7z cut short is taken for one it could not open, names that need a
// password are asked for, the archive's own errors (cut short, between members too) and its
// members' are named, and data after a stream's end is no loss.
TEST_F(DamagedArchivesTest, TheProgramsOutputSaysTheSame) {
  stage({"names-encrypted.7z", "7zz a -bso0 -bsp0 -psecret -mhe=on \"$OUT\" a.txt", Harm::kNone, 0, "", false});
  writeText(path("stage/text.7z"), "no archive at all\n");
  for (const DamagedArchive& d : damagedArchives()) stage(d);
  const std::string program = "cd '" + path("stage") + "' && timeout -k 10 120 7zz ";
  const struct {
    const char* file;
    const char* damage;  // of the listing
    bool passwordAsked;
  } listings[] = {
      {"7z-cut.7z", "Unexpected end of archive", false},
      {"names-encrypted.7z", "", true},
      {"whole.7z", "", false},
      {"text.7z", "", false},
  };
  for (const auto& c : listings) {
    SCOPED_TRACE(c.file);
    runBounded(program + "l -slt -bsp0 " + c.file + " </dev/null >" + path("said") + " 2>&1");
    SevenZip::ListingParser parser;
    feedOutput(path("said"), parser);
    EXPECT_EQ(parser.listing().damage, c.damage);
    EXPECT_EQ(parser.listing().passwordAsked, c.passwordAsked);
  }
  const struct {
    const char* file;
    const char* notWhole;
    bool wrongPassword;
    uint32_t dataAfterEnd;
  } extractions[] = {
      {"tar-cut-between-members.tar", "the archive could not be read to its end: Unexpected end of archive", false, 0},
      {"zip-damaged.zip", "member big.bin could not be decoded: CRC Failed", false, 0},
      {"names-encrypted.7z", "", true, 0},
      {"trailing.gz", "", false, 1},
      {"whole.zip", "", false, 0},
  };
  for (const auto& c : extractions) {
    SCOPED_TRACE(c.file);
    runBounded(program + "x -aoa -bsp0 -p -o" + path(std::string("x-") + c.file) + " " + c.file + " </dev/null >" +
               path("said") + " 2>&1");
    SevenZip::ExtractionErrors errors;
    feedOutput(path("said"), errors);
    EXPECT_EQ(errors.type.empty(), c.wrongPassword);
    if (!c.wrongPassword) {
      EXPECT_EQ(errors.notWhole(), c.notWhole);
    }
    EXPECT_EQ(errors.wrongPassword, c.wrongPassword);
    EXPECT_EQ(errors.dataAfterEnd, c.dataAfterEnd);
  }
}

}  // namespace
