// RAR archives as the archive library's own test suite has them: a self-extracting one, whose
// 7-Zip view is a program carrying a Rar, damaged ones read one after another by one helper, and
// archives that can't be read whole (damaged, encrypted, cut short), which are never passed over.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SystemFacts.h"
#include "scanner/archives/ArchiveHelper.h"
#include "scanner/archives/ArchiveHelperProtocol.h"
#include "support/ArchiveToolFixture.h"
#include "support/SharedRarFixtures.h"
#include "support/StoredRar.h"
#include "support/UnreadableRarFixtures.h"

namespace {

using namespace archive_tool_test;

// What the scan of an archive hears of its extraction.
struct Verdict {
  int32_t code = -1;
  std::string notWhole;
  std::map<std::string, std::string> files;
};

// The members of the self-extracting archive, as the archive library's own tool extracts them;
// testshortcut.lnk is the compressed one.
const std::map<std::string, std::string> kSfxMembers = {
    {"test.txt", "test text file\r\n"},
    {"testdir/test.txt", "test text file\r\n"},
};
constexpr const char* kSfxShortcutSha256 = "08b633f146f22534956b11bbc92e85f3f975e2820ecb892f958db5ae7bd7cf1f";

class RarFixturesTest : public ArchiveToolTest {
 protected:
  Verdict extract(const std::string& archive, const std::string& label) {
    Verdict verdict;
    ArchiveWholeness wholeness;
    const std::string folder = path("out-" + label);
    verdict.code = tool.extractCompressed(archive, folder, nullptr, nullptr, &wholeness);
    verdict.notWhole = wholeness.notWhole;
    verdict.files = filesUnder(folder);
    return verdict;
  }
};

// The 7-Zip engine opens the program as a Rar behind its code, and lacks the decoder of the
// compressed member: the archive library reads it, every member whole.
TEST_F(RarFixturesTest, ASelfExtractingRarIsReadWhole) {
  const std::string sfx = sharedRarFixture("test_read_format_rar_sfx.exe");
  ASSERT_TRUE(fs::is_regular_file(sfx)) << "the RAR fixtures are missing: " << sfx;
  ArchiveListing listing;
  ASSERT_EQ(tool.getCompressedInfo(sfx, &listing), 0);
  EXPECT_EQ(listing.formatName, L"Rar");
  const Verdict verdict = extract(sfx, "sfx");
  EXPECT_EQ(verdict.code, 0);
  EXPECT_EQ(verdict.notWhole, "");
  ASSERT_EQ(verdict.files.size(), 3u);
  for (const auto& [name, content] : kSfxMembers) EXPECT_EQ(verdict.files.at(name), content) << name;
  std::string digest;
  ASSERT_TRUE(sha256TextHex(verdict.files.at("testshortcut.lnk"), &digest));
  EXPECT_EQ(digest, kSfxShortcutSha256);
  EXPECT_TRUE(fs::is_directory(path("out-sfx/testemptydir")));
}

// A Rar behind bytes no format takes (nor the archive library, from the start) is read from its
// signature, past one that begins no archive.
TEST_F(RarFixturesTest, ARarBehindOtherBytesIsReadFromItsSignature) {
  const std::string rar = storedRar4("dir/m.txt", "member text");
  const struct {
    const char* label;
    std::string before;
  } cases[] = {
      {"text", std::string(70000, 't')},
      {"bytes like a signature", std::string(100, 't') + "Rar!\x1a\x07\x02" + std::string(5000, 't')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = path("behind.bin");
    writeText(file, c.before + rar);
    ArchiveListing listing;
    ASSERT_EQ(tool.getCompressedInfo(file, &listing), 0);
    EXPECT_EQ(listing.formatName, L"Rar");
    const Verdict verdict = extract(file, c.label);
    EXPECT_EQ(verdict.code, 0);
    EXPECT_EQ(verdict.files, (std::map<std::string, std::string>{{"dir/m.txt", "member text"}}));
  }
}

// The lines of a log at the given level ("ERROR", "INFO ").
std::vector<std::string> linesAt(const std::string& log, const std::string& level) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("| " + level + " |") != std::string::npos) lines.push_back(line);
  return lines;
}

// Every member the archive library names but can't decode, and every archive it can't read to
// its end, leaves the archive not whole, named with its reason: damaged members (of a kind the
// header does not name, or whose data end early) and archives cut short. An encrypted one stops
// its listing for want of a password, and says whether even its names are encrypted.
TEST_F(RarFixturesTest, WhatCannotBeReadWholeIsNamedWithItsReason) {
  for (const UnreadableRar& rar : unreadableRars()) {
    const std::string name = scannedName(rar);
    SCOPED_TRACE(name);
    ASSERT_TRUE(writeUnreadableRar(rar, path(""))) << "the RAR fixtures are missing: " << rarFixture(rar.fixture);
    const std::string archive = path(name);
    testing::internal::CaptureStderr();
    ArchiveListing listing;
    ArchiveWholeness listed;
    const int32_t code = tool.getCompressedInfo(archive, &listing, &listed);
    if (rar.why != Unreadable::kDamaged) {
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(code, kArchiveStopped);
      EXPECT_EQ(listed.namesEncrypted, rar.why == Unreadable::kNamesEncrypted);
      EXPECT_EQ(listed.notWhole, "");
      continue;
    }
    ASSERT_EQ(code, kArchiveOk);
    EXPECT_EQ(listing.formatName, std::string(rar.fixture).find("rar5") != std::string::npos ? L"Rar5" : L"Rar");
    EXPECT_EQ(listed.notWhole, "");
    const Verdict verdict = extract(archive, name);
    const std::vector<std::string> errors = linesAt(testing::internal::GetCapturedStderr(), "ERROR");
    EXPECT_EQ(verdict.code, kArchiveFatal);
    EXPECT_EQ(verdict.notWhole.rfind(rar.reason, 0), 0u) << verdict.notWhole;
    const bool named = verdict.notWhole.find(" could not be decoded") != std::string::npos ||
                       verdict.notWhole.rfind("the archive could not be read to its end", 0) == 0;
    EXPECT_TRUE(named) << verdict.notWhole;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("| ERROR | Archive extraction of " + archive + ": not whole, "), std::string::npos)
        << errors[0];
  }
}

// The same archives whole are read whole: nothing of the above is said of them.
TEST_F(RarFixturesTest, WholeArchivesAreReadWhole) {
  const struct {
    const char* fixture;
    size_t files;  // links are never made
  } cases[] = {
      {"test_read_format_rar_compress_best.rar", 3},
      {"test_read_format_rar_unicode.rar", 3},
      {"test_read_format_rar5_compressed.rar", 1},
      {"test_read_format_rar5_multiple_files.rar", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ArchiveListing listing;
    ArchiveWholeness listed;
    ASSERT_EQ(tool.getCompressedInfo(rarFixture(c.fixture), &listing, &listed), kArchiveOk);
    const Verdict verdict = extract(rarFixture(c.fixture), c.fixture);
    EXPECT_EQ(verdict.code, kArchiveOk);
    EXPECT_EQ(verdict.notWhole, "");
    EXPECT_EQ(verdict.files.size(), c.files);
  }
}

// Behind other bytes (as a self-extracting program carries it), an archive whose names are
// encrypted is named so too, whichever reader finds it.
TEST_F(RarFixturesTest, EncryptedNamesBehindOtherBytesAreNamedSo) {
  std::ifstream in(rarFixture("test_read_format_rar5_encrypted_filenames.rar"), std::ios::binary);
  const std::string rar((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(rar.empty());
  writeText(path("behind.bin"), std::string(70000, 't') + rar);
  ArchiveListing listing;
  ArchiveWholeness listed;
  EXPECT_EQ(tool.getCompressedInfo(path("behind.bin"), &listing, &listed), kArchiveStopped);
  EXPECT_TRUE(listed.namesEncrypted);
}

// The address space the helper of this thread holds, in bytes (what its limit counts).
uint64_t helperAddressSpace() {
  std::ifstream statm("/proc/" + std::to_string(archiveHelperProcessId()) + "/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A helper serves archive after archive: what one left behind must not change the verdict of
// the next. This Rar makes the archive library ask for nearly all of a helper's address space at
// once: it fits in a fresh helper, and must still fit after archives whose decoding threads,
// engine library and freed heap the helper keeps.
TEST_F(RarFixturesTest, ARarGetsTheSameVerdictWhateverTheHelperReadBefore) {
  const std::string target = sharedRarFixture("test_read_format_rar_unbound_staticdata.rar");
  ASSERT_TRUE(fs::is_regular_file(target)) << "the RAR fixtures are missing: " << target;
  Verdict alone;
  uint64_t fresh = 0;
  // A thread of its own has a helper of its own, fresh.
  std::thread([&] {
    alone = extract(target, "alone");
    fresh = helperAddressSpace();
  }).join();
  EXPECT_EQ(alone.code, 0);
  EXPECT_EQ(alone.notWhole, "");
  EXPECT_EQ(alone.files.size(), 1u);

  // Multi-block xz and bzip2 streams, which the 7-Zip engine decodes on threads of its own.
  make(
      "head -c 24000000 /dev/zero | tr '\\0' 'x' > big.txt && xz -T4 --block-size=1MiB -k big.txt && "
      "bzip2 -k big.txt && mv big.txt.xz big.txt.bz2 ..");
  int index = 0;
  for (const std::string& archive : {path("big.txt.xz"), path("big.txt.bz2")})
    extract(archive, "big" + std::to_string(index++));
  for (const std::string& archive : sharedRarFixtures()) {
    ArchiveListing listing;
    tool.getCompressedInfo(archive, &listing);
    extract(archive, "run" + std::to_string(index++));
  }
  const uint64_t held = helperAddressSpace();
  // The helper holds more than it did fresh, by enough to matter: else this test shows nothing.
  // The sanitizer build leaves the address space unbounded, and its shadow memory unmeasured.
  if (archiveHelperMemoryLimitApplies()) {
    EXPECT_GT(held, fresh + (uint64_t{64} << 20)) << "fresh " << fresh << " after " << held;
  }
  const Verdict after = extract(target, "after");
  EXPECT_EQ(after.code, alone.code);
  EXPECT_EQ(after.notWhole, alone.notWhole);
  EXPECT_EQ(after.files, alone.files);
}

}  // namespace
