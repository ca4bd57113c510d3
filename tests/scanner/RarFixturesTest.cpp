// RAR archives as the archive library's own test suite has them: a self-extracting one, whose
// 7-Zip view is a program carrying a Rar, and damaged ones read one after another by one helper.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "foundation/SystemFacts.h"
#include "scanner/archives/ArchiveHelper.h"
#include "scanner/archives/ArchiveHelperProtocol.h"
#include "support/ArchiveToolFixture.h"
#include "support/SharedRarFixtures.h"
#include "support/StoredRar.h"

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
