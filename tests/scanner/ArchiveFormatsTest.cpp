// The archive tool over one archive of every accepted format, formats it only lists, and hostile
// archives: nothing may be written outside the extraction folder, nor be anything but a plain
// file or a folder inside it.

#include "common/BoundedCommand.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scanner/archives/AcceptedArchiveTypes.h"
#include "scanner/archives/ArchiveHelper.h"
#include "scanner/archives/ArchiveSignatures.h"
#include "scanner/archives/SevenZipEngine.h"
#include "scanner/archives/SevenZipLibrary.h"
#include "support/ArchiveFormatFixtures.h"
#include "support/ArchiveToolFixture.h"
#include "support/StoredRar.h"
#include "foundation/UniqueFd.h"

namespace {

using namespace archive_tool_test;

// Every accepted format its Debian tool makes: the head test lets it through, the listing names
// it, and the payload comes out with its very bytes (a single stream's tar step aside, nothing is
// nested here), the archive read whole.
TEST_F(ArchiveToolTest, EveryAcceptedFormatListsAndYieldsItsMember) {
  const std::string payload = readText(src("sub/b.txt")) + std::string(5192, 'p');
  writeText(path("fixtures/payload.bin"), payload);
  int made = 0;
  for (const ArchiveFormatFixture& f : archiveFormatFixtures()) {
    SCOPED_TRACE(f.file);
    EXPECT_TRUE(isAcceptedArchiveType(fromUtf8(f.format)));
    if (!archiveFixtureToolsPresent(f)) {
      // CI installs every tool; a developer's machine may lack one.
      if (std::getenv("CI")) ADD_FAILURE() << "a tool is missing";
      continue;
    }
    ASSERT_TRUE(makeArchiveFixture(f, path("fixtures")));
    ++made;
    const std::string archive = path(std::string("fixtures/") + f.file);
    EXPECT_EQ(fileMayBeArchive(archive), f.unpackedByScan);
    ArchiveListing listing;
    ArchiveWholeness wholeness;
    ASSERT_EQ(tool.getCompressedInfo(archive, &listing, &wholeness), 0);
    EXPECT_EQ(toUtf8(listing.formatName), f.format);
    const std::string folder = path(std::string("out-") + f.file);
    const int32_t code = tool.extractCompressed(archive, folder, &listing.formatName, nullptr, &wholeness);
    EXPECT_TRUE(code == 0 || code == 1) << code;
    EXPECT_EQ(wholeness.notWhole, "");
    int copies = 0;
    for (const auto& [name, content] : filesUnder(folder)) copies += content == payload ? 1 : 0;
    EXPECT_EQ(copies, 1);
  }
  EXPECT_GT(made, 0);
}

// Formats the engine knows but the scan does not unpack: listed by their name, never extracted.
TEST_F(ArchiveToolTest, FormatsOutsideTheListAreListedNotExtracted) {
  make("ar rc ../x.a a.txt sub/b.txt");
  const bool ext = runBounded("command -v mkfs.ext4 >/dev/null 2>&1 || test -x /sbin/mkfs.ext4") == 0;
  if (ext) make("head -c 1048576 /dev/zero > ../x.ext && PATH=$PATH:/sbin mkfs.ext4 -q -d sub ../x.ext");
  const std::vector<std::pair<std::string, std::wstring>> cases = {{"x.a", L"Ar"}, {"x.ext", L"Ext"}};
  for (const auto& [file, format] : cases) {
    SCOPED_TRACE(file);
    if (file == "x.ext" && !ext) continue;
    ArchiveListing listing;
    ASSERT_EQ(tool.getCompressedInfo(path(file), &listing), 0);
    EXPECT_EQ(listing.formatName, format);
    EXPECT_FALSE(isAcceptedArchiveType(listing.formatName));
    const std::string folder = path("out-" + file);
    EXPECT_EQ(tool.extractCompressed(path(file), folder, &listing.formatName), 2);
    EXPECT_TRUE(filesUnder(folder).empty());
  }
}

// Rar is read by the archive library, which a helper loads only when it first meets one: the
// helper of a scan without a Rar never maps it, and the Rar is still listed by its name and its
// member extracted whole.
TEST_F(ArchiveToolTest, ARarIsReadByTheLibraryItsHelperLoadsForIt) {
  const std::string member = std::string(3000, 'r') + "rar member\n";
  writeText(path("m.rar"), storedRar4("dir/m.txt", member));
  make("zip -q ../z.zip a.txt");
  EXPECT_TRUE(fileMayBeArchive(path("m.rar")));
  // A thread of its own has a fresh helper of its own.
  std::thread([&] {
    const auto helperMapsLibrary = [] {
      std::ifstream maps("/proc/" + std::to_string(archiveHelperProcessId()) + "/maps");
      const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
      EXPECT_FALSE(text.empty());
      return text.find("libarchive.so") != std::string::npos;
    };
    ArchiveListing listing;
    ASSERT_EQ(tool.getCompressedInfo(path("z.zip"), &listing), 0);
    EXPECT_FALSE(helperMapsLibrary());
    ASSERT_EQ(tool.getCompressedInfo(path("m.rar"), &listing), 0);
    EXPECT_EQ(listing.formatName, L"Rar");
    EXPECT_EQ(listing.unpackedSize, member.size());
    EXPECT_TRUE(helperMapsLibrary());
    const std::string folder = path("out-rar");
    EXPECT_EQ(tool.extractCompressed(path("m.rar"), folder, &listing.formatName), 0);
    const auto files = filesUnder(folder);
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.count("dir/m.txt") && files.at("dir/m.txt") == member);
  }).join();
}

// ---- Hostile archives: nothing outside the extraction folder may change. ----

class HostileArchiveTest : public ArchiveToolTest {
 protected:
  void SetUp() override {
    ArchiveToolTest::SetUp();
    // What an escaping member would hit.
    writeText(path("victim.txt"), "original\n");
    fs::create_directories(path("outside"));
    extractRoot_ = path("extract");
    fs::create_directories(extractRoot_);
  }

  // Everything of the test root outside the extraction root.
  std::map<std::string, std::string> outsideState() {
    std::map<std::string, std::string> state;
    for (const auto& [name, content] : filesUnder(root_)) {
      if (name.rfind("extract/", 0) != 0) state[name] = content;
    }
    return state;
  }

  std::string extractRoot_;
};

TEST_F(HostileArchiveTest, ZipSlipAndAbsoluteMembersStayInside) {
  // "../../victim.txt" from extract/<private folder>/ would reach the root's victim.txt.
  writeText(src("victim.txt"), "pwned\n");
  writeText(src("deep/evil/a.txt"), "alpha\n");
  make("cd deep/evil && zip -q ../../../slip.zip a.txt ../../victim.txt");
  writeText(path("abs-victim.txt"), "pwned\n");
  make("tar -cPf ../abs.tar '" + path("abs-victim.txt") + "' a.txt");
  writeText(path("abs-victim.txt"), "original\n");
  const auto before = outsideState();

  for (const char* archive : {"slip.zip", "abs.tar"}) {
    SCOPED_TRACE(archive);
    const std::string folder = ArchiveTool::makeExtractionFolder(extractRoot_, "scan:");
    ASSERT_FALSE(folder.empty());
    ArchiveListing listing;
    ASSERT_EQ(tool.getCompressedInfo(path(archive), &listing), 0);
    EXPECT_EQ(tool.extractCompressed(path(archive), folder, &listing.formatName), 0);
    EXPECT_EQ(outsideState(), before);
    // Every member arrives inside, the escaping one under its name without the way out, so all
    // of the archive is scanned.
    const auto files = filesUnder(folder);
    EXPECT_EQ(files.at("a.txt"), "alpha\n");
    EXPECT_EQ(files.size(), 2u);
    for (const auto& [name, content] : files) EXPECT_EQ(name.find(".."), std::string::npos) << name;
  }
}

TEST_F(HostileArchiveTest, SymlinkMemberAndAFileWrittenThroughIt) {
  // First member: link -> the outside folder; second: link/planted.txt.
  fs::create_symlink(path("outside"), src("link"));
  make("tar cf ../evil.tar link");
  fs::remove(src("link"));
  writeText(path("stage/link/planted.txt"), "planted\n");
  make("tar rf ../evil.tar -C ../stage link/planted.txt");
  // And a link to a file, then a member of the same name: overwriting must not write through.
  fs::create_symlink(path("victim.txt"), src("file-link"));
  make("tar cf ../evil2.tar file-link");
  fs::remove(src("file-link"));
  writeText(path("stage2/file-link"), "pwned\n");
  make("tar rf ../evil2.tar -C ../stage2 file-link");
  const auto before = outsideState();

  for (const char* archive : {"evil.tar", "evil2.tar"}) {
    SCOPED_TRACE(archive);
    const std::string folder = ArchiveTool::makeExtractionFolder(extractRoot_, "scan:");
    EXPECT_EQ(tool.extractCompressed(path(archive), folder, nullptr), 0);
    EXPECT_EQ(outsideState(), before);
    EXPECT_TRUE(fs::is_empty(path("outside")));
    for (const auto& [name, content] : filesUnder(folder)) EXPECT_NE(content, "<link>") << name;
  }
}

// Members that would be anything but a plain file or a folder inside: devices, a FIFO, hard
// links to files outside, drive-letter and over-long names. None of them becomes one, nothing
// outside changes, and the harmless member still arrives.
TEST_F(HostileArchiveTest, SpecialMembersNeverBecomeSpecialFiles) {
  const std::string script =
      "import tarfile, io\n"
      "def add(t, name, data=None, **kw):\n"
      "    i = tarfile.TarInfo(name)\n"
      "    for k, v in kw.items(): setattr(i, k, v)\n"
      "    if data is None: t.addfile(i)\n"
      "    else:\n"
      "        i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
      "with tarfile.open('../special.tar', 'w') as t:\n"
      "    add(t, 'null', type=tarfile.CHRTYPE, devmajor=1, devminor=3)\n"
      "    add(t, 'disk', type=tarfile.BLKTYPE, devmajor=8, devminor=0)\n"
      "    add(t, 'pipe', type=tarfile.FIFOTYPE)\n"
      "    add(t, 'hard', type=tarfile.LNKTYPE, linkname='" +
      path("victim.txt") +
      "')\n"
      "    add(t, 'hard2', type=tarfile.LNKTYPE, linkname='../../victim.txt')\n"
      "    add(t, 'hard2', b'pwned\\n')\n"
      "    add(t, 'c:/drive.txt', b'drive\\n')\n"
      "    add(t, 'C:\\\\windows\\\\win.ini', b'ini\\n')\n"
      "    add(t, 'n' * 300, b'long\\n')\n"
      "    add(t, 'a.txt', b'alpha\\n')\n";
  writeText(src("special.py"), script);
  make("python3 special.py");
  const auto before = outsideState();
  const std::string folder = ArchiveTool::makeExtractionFolder(extractRoot_, "scan:");
  ArchiveListing listing;
  ASSERT_EQ(tool.getCompressedInfo(path("special.tar"), &listing), 0);
  tool.extractCompressed(path("special.tar"), folder, &listing.formatName);
  EXPECT_EQ(outsideState(), before);
  EXPECT_EQ(readText(path("victim.txt")), "original\n");
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) << it->path();
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_nlink, 1u) << it->path();
    }
  }
  EXPECT_EQ(filesUnder(folder).count("a.txt"), 1u);
}

// The other volumes of a set come from the folder the first one was opened from: a folder
// swapped after that open (for another one, or for a link to one) holding volumes of the same
// names is never read, and the set still comes out whole.
TEST_F(HostileArchiveTest, AVolumeSetSwappedAfterItsOpenIsNotRead) {
  if (!SevenZip::Library::get()) GTEST_SKIP() << "no 7-Zip plug-in library";
  const std::string genuine = std::string(9000, 'g') + "genuine\n";
  const std::string planted = std::string(9000, 'p') + "planted\n";
  writeText(src("set/payload.bin"), genuine);
  writeText(src("planted/payload.bin"), planted);
  // Stored, so that each volume holds a part of the member's very bytes.
  make("cd set && 7zz a -bso0 -bsp0 -mx0 -v4k ../../set/v.7z payload.bin");
  make("cd planted && 7zz a -bso0 -bsp0 -mx0 -v4k ../../planted/v.7z payload.bin");
  const bool swaps[] = {false, true};  // another folder put in its place; a link to one
  for (const bool byLink : swaps) {
    SCOPED_TRACE(byLink ? "swapped for a link" : "swapped for a folder");
    const std::string first = path("set/v.7z.001");
    const UniqueFd folder(::open(path("set").c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const UniqueFd archive(::openat(folder.get(), "v.7z.001", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid() && archive.valid());
    fs::rename(path("set"), path("set-moved"));
    if (byLink)
      fs::create_directory_symlink(path("planted"), path("set"));
    else
      fs::rename(path("planted"), path("set"));

    const ArchiveOutcome listed = SevenZip::list(archive.get(), folder.get(), first, ArchiveLimits{});
    EXPECT_EQ(listed.code, 0);
    EXPECT_EQ(listed.listing.unpackedSize, genuine.size());
    const std::string out = ArchiveTool::makeExtractionFolder(extractRoot_, "scan:");
    EXPECT_EQ(SevenZip::extract(archive.get(), folder.get(), first, out, ArchiveLimits{}).code, 0);
    const auto files = filesUnder(out);
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.count("payload.bin") && files.at("payload.bin") == genuine) << "the planted set was read";

    if (byLink)
      fs::remove(path("set"));
    else
      fs::rename(path("set"), path("planted"));
    fs::rename(path("set-moved"), path("set"));
  }
  // Named by its path, the set is found beside its first volume as before.
  ArchiveListing listing;
  ASSERT_EQ(tool.getCompressedInfo(path("set/v.7z.001"), &listing), 0);
  const std::string out = ArchiveTool::makeExtractionFolder(extractRoot_, "scan:");
  EXPECT_EQ(tool.extractCompressed(path("set/v.7z.001"), out, &listing.formatName), 0);
  const auto files = filesUnder(out);
  EXPECT_TRUE(files.count("payload.bin") && files.at("payload.bin") == genuine);
}

TEST_F(HostileArchiveTest, BombsStopAtTheByteCap) {
  ArchiveLimits limits;
  limits.maxExtractedBytes = 1 << 20;
  ArchiveTool::setLimits(limits);
  struct Bomb {
    const char* archive;
    const char* command;
  };
  const Bomb bombs[] = {
      // gzip keeps the size modulo 4 GiB and bzip2 keeps none; neither may be trusted.
      {"zeros.gz", "head -c 16777216 /dev/zero | gzip > ../zeros.gz"},
      {"zeros.bz2", "head -c 16777216 /dev/zero | bzip2 > ../zeros.bz2"},
      {"zeros.zip",
       "head -c 16777216 /dev/zero > ../zeros.bin && zip -qj ../zeros.zip ../zeros.bin "
       "&& rm ../zeros.bin"},
  };
  for (const Bomb& b : bombs) make(b.command);
  const auto before = outsideState();
  for (const Bomb& b : bombs) {
    SCOPED_TRACE(b.archive);
    const std::string folder = ArchiveTool::makeExtractionFolder(extractRoot_, "scan:");
    ArchiveListing listing;
    // Counting a single stream means decoding it, so the listing hits the cap too.
    const int32_t listed = tool.getCompressedInfo(path(b.archive), &listing);
    const std::wstring format = listed == 0 ? listing.formatName : L"gzip";
    EXPECT_EQ(tool.extractCompressed(path(b.archive), folder, &format), 2);
    uint64_t total = 0;
    for (const auto& [name, content] : filesUnder(folder)) total += content.size();
    EXPECT_LE(total, limits.maxExtractedBytes);
    EXPECT_EQ(outsideState(), before);
  }
}

}  // namespace
