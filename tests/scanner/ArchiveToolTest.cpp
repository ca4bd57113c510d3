// The archive tool against archives made at test time by the usual command-line archivers, run
// through the archive helper (and its test build with faults).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <iterator>
#include <string>

#include "common/SilentMountChecks.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/archives/AcceptedArchiveTypes.h"
#include "scanner/archives/ArchiveHelper.h"
#include "scanner/archives/ArchiveHelperProtocol.h"
#include "scanner/archives/ArchiveSignatures.h"
#include "scanner/archives/ArchiveTool.h"
#include "support/ScannerTestSupport.h"

#include "support/ArchiveToolFixture.h"

namespace fs = std::filesystem;

namespace {

using namespace archive_tool_test;

struct FormatCase {
  const char* archive;
  const char* command;  // run in src/, writes ../<archive>
  const wchar_t* formatName;
  bool listsMembers;  // the listing counts the members' sizes (not one compressed stream)
};

const FormatCase kFormats[] = {
    {"x.zip", "zip -qr ../x.zip a.txt sub", L"zip", true},
    {"x.tar", "tar cf ../x.tar a.txt sub", L"tar", true},
    {"x.7z", "7zz a ../x.7z a.txt sub", L"7z", true},
    {"x.tar.gz", "tar cf - a.txt sub | gzip > ../x.tar.gz", L"gzip", false},
    {"x.tar.bz2", "tar cf - a.txt sub | bzip2 > ../x.tar.bz2", L"bzip2", false},
    {"x.tar.xz", "tar cf - a.txt sub | xz > ../x.tar.xz", L"xz", false},
};

TEST_F(ArchiveToolTest, ListsAndExtractsEveryFormatWithItsName) {
  const std::map<std::string, std::string> expected = {{"a.txt", "alpha\n"}, {"sub/b.txt", std::string(3000, 'b')}};
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.archive);
    make(c.command);
    ArchiveListing listing;
    ASSERT_EQ(tool.getCompressedInfo(path(c.archive), &listing), 0);
    EXPECT_EQ(listing.formatName, c.formatName);
    if (c.listsMembers) {
      EXPECT_EQ(listing.unpackedSize, 3006u);
    } else if (std::wstring(c.formatName) != L"bzip2") {  // a bzip2 stream keeps no size
      EXPECT_GE(listing.unpackedSize, 3006u);             // the whole inner tar
    }
    EXPECT_GT(listing.packedSize, 0u);

    // The listing's name drives the extraction: a compressed tar lands as its members.
    const std::string folder = path(std::string("out-") + c.archive);
    ASSERT_EQ(tool.extractCompressed(path(c.archive), folder, &listing.formatName), 0);
    EXPECT_EQ(filesUnder(folder), expected);
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(ArchiveToolTest, CompressedTarWithoutFormatLeavesTheInnerTar) {
  make("tar cf - a.txt sub | gzip > ../x.tar.gz");
  const std::string folder = path("out");
  ASSERT_EQ(tool.extractCompressed(path("x.tar.gz"), folder, nullptr), 0);
  const auto files = filesUnder(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "x.tar");

  // A name differing only in letter case is no single-stream name either.
  const std::wstring upper = L"GZIP";
  const std::string other = path("out2");
  ASSERT_EQ(tool.extractCompressed(path("x.tar.gz"), other, &upper), 0);
  EXPECT_EQ(filesUnder(other).begin()->first, "x.tar");
}

TEST_F(ArchiveToolTest, GzipOfPlainTextExtractsToTheTextItself) {
  // Without a stored name the member is named after the archive.
  make("gzip -nc a.txt > ../note.gz");
  ArchiveListing listing;
  ASSERT_EQ(tool.getCompressedInfo(path("note.gz"), &listing), 0);
  EXPECT_EQ(listing.formatName, L"gzip");
  EXPECT_EQ(listing.unpackedSize, 6u);
  const std::string folder = path("out");
  ASSERT_EQ(tool.extractCompressed(path("note.gz"), folder, &listing.formatName), 0);
  EXPECT_EQ(filesUnder(folder), (std::map<std::string, std::string>{{"note", "alpha\n"}}));
}

TEST_F(ArchiveToolTest, NonArchivesAndRefusedFormats) {
  // Not an archive: 2, and the caller's listing stays as it was.
  ArchiveListing listing;
  listing.formatName = L"before";
  listing.unpackedSize = 7;
  EXPECT_EQ(tool.getCompressedInfo(src("a.txt"), &listing), 2);
  EXPECT_EQ(listing.formatName, L"before");
  EXPECT_EQ(listing.unpackedSize, 7u);
  EXPECT_EQ(tool.getCompressedInfo(path("missing.zip"), &listing), 2);
  // No listing record: 1 and the engine never runs.
  EXPECT_EQ(tool.getCompressedInfo(src("a.txt"), nullptr), 1);

  // A format the engine knows but that is not accepted: listed, never extracted.
  make("ar rc ../x.a a.txt");
  ASSERT_EQ(tool.getCompressedInfo(path("x.a"), &listing), 0);
  EXPECT_EQ(listing.formatName, L"Ar");
  const std::string folder = path("out");
  EXPECT_EQ(tool.extractCompressed(path("x.a"), folder, &listing.formatName), 2);
  EXPECT_TRUE(filesUnder(folder).empty());
}

TEST_F(ArchiveToolTest, EncryptedContentStopsWith255) {
  make(
      "zip -q -P secret ../enc.zip a.txt && 7zz a -psecret -mhe=on ../hdr.7z a.txt && "
      "cp ../enc.zip ../mixed.zip && zip -qr ../mixed.zip sub");
  ArchiveListing listing;
  // Member names in the clear list; their data needs the password that is never given.
  ASSERT_EQ(tool.getCompressedInfo(path("enc.zip"), &listing), 0);
  EXPECT_EQ(tool.extractCompressed(path("enc.zip"), path("out"), &listing.formatName), 255);
  EXPECT_TRUE(filesUnder(path("out")).empty());
  // Encrypted names: even the listing needs it.
  EXPECT_EQ(tool.getCompressedInfo(path("hdr.7z"), &listing), 255);
  // One encrypted member hides none of the others: they come out, and the code still says that
  // something is missing.
  EXPECT_EQ(tool.extractCompressed(path("mixed.zip"), path("out-mixed"), nullptr), 255);
  EXPECT_EQ(filesUnder(path("out-mixed")), (std::map<std::string, std::string>{{"sub/b.txt", std::string(3000, 'b')}}));
}

TEST_F(ArchiveToolTest, ArgumentVectorsTheEngineRefuses) {
  struct Case {
    std::vector<std::string> arguments;
    int32_t code;
  };
  const std::string archive = path("x.zip");
  const Case cases[] = {
      {{"Label"}, 0},                                        // help, silently
      {{"Label", "q", archive}, 7},                          // unknown command
      {{"Label", "l"}, 7},                                   // no archive
      {{"Label", "x", archive}, 7},                          // no output folder
      {{"Label", "l", "-zz", archive}, 7},                   // unknown switch
      {{"Label", "a", archive, "-tnope", src("a.txt")}, 7},  // unknown type
  };
  for (const Case& c : cases) {
    std::vector<std::string> copies = c.arguments;
    std::vector<char*> pointers;
    for (std::string& s : copies) pointers.push_back(s.data());
    ArchiveToolRequest request;
    request.arguments = pointers.data();
    request.argumentCount = static_cast<int32_t>(pointers.size());
    EXPECT_EQ(ArchiveToolMain(&request), c.code) << c.arguments.size();
  }
  EXPECT_EQ(ArchiveToolMain(nullptr), kArchiveEFail);
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(ArchiveToolTest, NothingReachesTheConsole) {
  make("ar rc ../x.a a.txt");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ArchiveListing listing;
  tool.getCompressedInfo(src("a.txt"), &listing);
  tool.extractCompressed(path("x.a"), path("out"), nullptr);
  tool.deleteFileInCompressed(path("x.a"), {"a.txt"}, L"");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ArchiveToolTest, EngineBoundsApplyInProcess) {
  make("zip -qr ../x.zip a.txt sub");
  const std::vector<uint8_t> bytes = readBytes(path("x.zip"));
  ArchiveSource source;
  source.data = bytes.data();
  source.size = bytes.size();
  source.baseName = "x.zip";

  ArchiveLimits open;
  EXPECT_EQ(ArchiveEngine::list(source, open).code, 0);
  ArchiveLimits noTime;
  noTime.timeLimitMilliseconds = 0;
  EXPECT_EQ(ArchiveEngine::list(source, noTime).code, 2);
  ArchiveLimits oneEntry;
  oneEntry.maxEntries = 1;
  EXPECT_EQ(ArchiveEngine::list(source, oneEntry).code, 2);
}

// A helper that crashes, allocates without end or never returns takes only itself down: the
// operation fails (2, or 8 for memory), one ERROR line names the file and how the helper ended, and no helper is
// left running or holding memory.
TEST_F(ArchiveToolTest, HelperFaultsAreContained) {
  struct Fault {
    const char* marker;
    uint32_t timeLimitMilliseconds;
    uint32_t cpuSeconds;
    int32_t code;
    const char* how;
  };
  const Fault faults[] = {
      {"crash", 10000, 0, 2, "was killed by signal 11"},
      // A generous bound: the case is about memory, and a loaded machine faults pages in slowly.
      {"allocate", 60000, 0, 8, "ran out of memory within its limit of 256 MiB"},
      {"spin", 300, 0, 2, "was killed after its time bound of 300 ms"},
      {"spin", 20000, 1, 2, "was stopped at its CPU-time limit of 1 s"},
  };
  ArchiveTool::setHelperProgram(kFaultyHelper);
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  for (const Fault& f : faults) {
    SCOPED_TRACE(std::string(f.marker) + " " + f.how);
    if (std::string(f.marker) == "allocate" && !archiveHelperMemoryLimitApplies())
      continue;  // no address-space limit beside the sanitizer's shadow memory
    writeText(src("fault.txt"), std::string("VEXO-HELPER-FAULT:") + f.marker);
    make("rm -f ../fault.zip && zip -q0 ../fault.zip fault.txt a.txt");
    ArchiveLimits limits;
    limits.timeLimitMilliseconds = f.timeLimitMilliseconds;
    limits.cpuSeconds = f.cpuSeconds;
    limits.maxMemoryBytes = uint64_t{256} << 20;
    ArchiveTool::setLimits(limits);

    testing::internal::CaptureStderr();
    ArchiveListing listing;
    ArchiveWholeness listed, extracted;
    EXPECT_EQ(tool.getCompressedInfo(path("fault.zip"), &listing, &listed), f.code);
    EXPECT_EQ(tool.extractCompressed(path("fault.zip"), path("out"), nullptr, nullptr, &extracted), f.code);
    // Whatever came out, the archive was not seen whole.
    EXPECT_EQ(listed.notWhole.rfind(std::string("the archive helper ") + f.how, 0), 0u) << listed.notWhole;
    EXPECT_EQ(extracted.notWhole.rfind(std::string("the archive helper ") + f.how, 0), 0u) << extracted.notWhole;
    const std::vector<std::string> errors = errorLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("Archive listing of " + path("fault.zip") + ": the helper " + f.how), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[1].find("Archive extraction of " + path("fault.zip")), std::string::npos) << errors[1];
    EXPECT_TRUE(listing.formatName.empty());
    // No helper is left behind.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // The allocations were the helpers', never this process's.
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

// The helper never looks anything up on a FUSE file system a user serves: not the archive's
// folder, not the archive itself (a file the mount's root covers), not a link's target there, and
// not the other volumes of a set beside it. The mounts here never answer: a helper that asked
// would wait until killed at its time bound, and its end would be logged.
TEST_F(ArchiveToolTest, NothingOnAUserServedMountIsRead) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  make("zip -q ../covered.zip a.txt && mkdir -p ../mnt && ln -s mnt ../into");
  // Stored in 1 KiB volumes, so that the set has several and its first is whole.
  make("7zz a -bso0 -bsp0 -mx0 -v1k ../set.7z a.txt sub");
  ASSERT_TRUE(fs::exists(path("set.7z.003")));
  std::vector<std::pair<std::string, SilentMountCheck>> checks;
  for (const char* name : {"mnt/x.zip", "into/x.zip", "covered.zip", "set.7z.001"})
    checks.emplace_back(name, [&, name] {
      const KeptStderr kept;
      ArchiveListing listing;
      const int32_t listed = tool.getCompressedInfo(path(name), &listing);
      const int32_t extracted = tool.extractCompressed(path(name), path("out"), &listing.formatName);
      std::string failure;
      // The set's first volume is read; the ones a mount covers are missing to it.
      if (std::string(name) != "set.7z.001" && (listed == 0 || extracted == 0)) failure += "read";
      if (kept.text().find("the helper") != std::string::npos) failure += " log: " + kept.text();
      return failure;
    });
  const std::vector<std::string> failures = runBesideSilentMounts(
      {{path("mnt")}, {path("covered.zip"), 65534, true}, {path("set.7z.002"), 65534, true}}, checks);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

// What an extraction had to leave out, as the tool tells its caller: a member in a method the
// engine lists but can't undo (here a stored member relabelled deflate64), and the byte budget.
TEST_F(ArchiveToolTest, ExtractionSaysWhatItLeftOut) {
  make(
      "zip -q0 ../relabelled.zip a.txt && zip -q ../good.zip a.txt && "
      "python3 -c \"import struct; b = bytearray(open('../relabelled.zip', 'rb').read()); "
      "struct.pack_into('<H', b, 8, 9); c = b.find(b'PK\\x01\\x02'); struct.pack_into('<H', b, c + 10, 9); "
      "open('../relabelled.zip', 'wb').write(b)\"");
  struct Case {
    const char* archive;
    uint64_t budget;
    const char* notWhole;  // the start of the reason; "" for none
    bool exhausted;
  } cases[] = {
      {"good.zip", uint64_t{4} << 30, "", false},
      {"relabelled.zip", uint64_t{4} << 30, "member a.txt could not be decoded: ", false},
      {"good.zip", 1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + std::to_string(c.budget));
    std::filesystem::remove_all(path("out"));
    ArchiveListing listing;
    ArchiveWholeness wholeness;
    ASSERT_EQ(tool.getCompressedInfo(path(c.archive), &listing, &wholeness), 0);
    EXPECT_EQ(wholeness.notWhole, "");
    uint64_t budget = c.budget;
    testing::internal::CaptureStderr();
    tool.extractCompressed(path(c.archive), path("out"), &listing.formatName, &budget, &wholeness);
    const std::vector<std::string> errors = errorLines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(wholeness.notWhole.rfind(c.notWhole, 0), 0u) << wholeness.notWhole;
    EXPECT_EQ(wholeness.notWhole.empty(), std::string(c.notWhole).empty()) << wholeness.notWhole;
    EXPECT_EQ(wholeness.bytesExhausted, c.exhausted);
    if (*c.notWhole) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find("Archive extraction of " + path(c.archive) + ": not whole, " + wholeness.notWhole),
                std::string::npos)
          << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << errors.front();
    }
  }
}

// A reply carries what an extraction left out on one line whatever the member's name holds, and
// whether a listing found the names encrypted.
TEST(ArchiveHelperProtocolTest, ReplyCarriesTheExtractionsGaps) {
  const struct {
    std::string incomplete;
    bool exhausted;
    bool namesEncrypted;
    std::string decoded;
  } cases[] = {
      {"", false, false, ""},
      {"member a\nb=c could not be decoded", true, false, "member a b=c could not be decoded"},
      {"its time bound ran out", false, false, "its time bound ran out"},
      {"", false, true, ""},
  };
  for (const auto& c : cases) {
    const std::string frame = encodeArchiveReply(2, nullptr, 10, c.incomplete, c.exhausted, c.namesEncrypted);
    ArchiveReply reply;
    ASSERT_TRUE(decodeArchiveReply(frame.substr(4), reply));
    EXPECT_EQ(reply.code, 2);
    EXPECT_EQ(reply.writtenBytes, 10u);
    EXPECT_EQ(reply.incomplete, c.decoded);
    EXPECT_EQ(reply.bytesExhausted, c.exhausted);
    EXPECT_EQ(reply.namesEncrypted, c.namesEncrypted);
  }
}

TEST_F(ArchiveToolTest, MissingHelperIsAnErrorNotACrash) {
  ArchiveTool::setHelperProgram(path("no-such-helper"));
  make("zip -qr ../x.zip a.txt sub");
  testing::internal::CaptureStderr();
  ArchiveListing listing;
  EXPECT_EQ(tool.getCompressedInfo(path("x.zip"), &listing), 2);
  const std::vector<std::string> errors = errorLines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("could not be started"), std::string::npos) << errors[0];
}

// The text a gzip held is no archive: no helper is asked about it (one that would crash on it
// says so in the log).
TEST_F(ArchiveToolTest, GzipOfPlainTextCostsNoHelperRunForTheText) {
  writeText(src("crash.txt"), "VEXO-HELPER-FAULT:crash");
  make("gzip -nc crash.txt > ../crash.gz");
  ArchiveTool::setHelperProgram(kFaultyHelper);
  const std::wstring gzip = L"gzip";
  const std::string folder = path("out");
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.extractCompressed(path("crash.gz"), folder, &gzip), 0);
  EXPECT_TRUE(errorLines(testing::internal::GetCapturedStderr()).empty());
  EXPECT_EQ(filesUnder(folder), (std::map<std::string, std::string>{{"crash", "VEXO-HELPER-FAULT:crash"}}));
}

// A thread hands its requests to one helper; a helper that faulted or ran out of memory is
// replaced before the next request, which it never spoils; each thread has its own, and a
// thread's helper ends with the thread.
TEST_F(ArchiveToolTest, HelpersAreReusedReplacedAfterFaultsAndEndWithTheirThread) {
  make("zip -qr ../x.zip a.txt sub");
  writeText(src("crash.txt"), "VEXO-HELPER-FAULT:crash");
  writeText(src("allocate.txt"), "VEXO-HELPER-FAULT:allocate");
  make("zip -q0 ../crash.zip crash.txt && zip -q0 ../allocate.zip allocate.txt");
  ArchiveLimits limits;
  limits.maxMemoryBytes = uint64_t{256} << 20;
  ArchiveTool::setLimits(limits);
  ArchiveTool::setHelperProgram(kFaultyHelper);
  const auto listsZip = [this] {
    ArchiveListing listing;
    return tool.getCompressedInfo(path("x.zip"), &listing) == 0 && listing.formatName == L"zip";
  };
  ASSERT_TRUE(listsZip());
  const int first = archiveHelperProcessId();
  ASSERT_GT(first, 0);
  const std::string folder = path("out");
  EXPECT_EQ(tool.extractCompressed(path("x.zip"), folder, nullptr), 0);
  EXPECT_EQ(filesUnder(folder).size(), 2u);
  EXPECT_EQ(archiveHelperProcessId(), first);

  testing::internal::CaptureStderr();
  for (const char* fault : {"crash.zip", "allocate.zip"}) {
    SCOPED_TRACE(fault);
    if (std::string(fault) == "allocate.zip" && !archiveHelperMemoryLimitApplies()) continue;
    const int before = archiveHelperProcessId();
    ArchiveListing listing;
    EXPECT_NE(tool.getCompressedInfo(path(fault), &listing), 0);
    EXPECT_EQ(archiveHelperProcessId(), -1);  // gone, collected, not to be asked again
    EXPECT_TRUE(listsZip());
    EXPECT_NE(archiveHelperProcessId(), before);
  }
  testing::internal::GetCapturedStderr();

  // A helper killed from outside while idle costs no request and no ERROR line.
  const int idle = archiveHelperProcessId();
  ASSERT_EQ(kill(idle, SIGKILL), 0);
  // SIGKILL lands asynchronously: wait until the helper is really dead (a zombie whose socket is
  // closed), not a fixed time that a loaded machine may overrun.
  const auto dead = [idle] {
    std::ifstream stat("/proc/" + std::to_string(idle) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
  };
  for (int i = 0; i < 1000 && !dead(); ++i) usleep(10000);
  ASSERT_TRUE(dead());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(listsZip());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Another thread gets its own helper, which is gone once the thread has ended.
  int other = -1;
  std::thread([&] {
    EXPECT_TRUE(listsZip());
    other = archiveHelperProcessId();
  }).join();
  EXPECT_GT(other, 0);
  EXPECT_NE(other, archiveHelperProcessId());
  EXPECT_NE(::kill(other, 0), 0);
}

// A lzma header may claim a 4 GiB dictionary in a few bytes. The helper meets it inside its bounded
// address space: the allocation fails, the stream is reported as past the memory limit (8), and the
// next archive gets a fresh helper.
TEST_F(ArchiveToolTest, ADictionaryClaimBeyondTheAddressSpaceEndsAsOutOfMemory) {
  if (!archiveHelperMemoryLimitApplies()) GTEST_SKIP() << "the sanitizer build leaves the address space unbounded";
  make("zip -qr ../x.zip a.txt sub");
  writeBytes(path("claim.lzma"), {0x4a, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4a});
  ArchiveLimits limits;
  limits.maxMemoryBytes = uint64_t{1} << 30;
  ArchiveTool::setLimits(limits);
  testing::internal::CaptureStderr();
  ArchiveWholeness extracted;
  EXPECT_EQ(tool.extractCompressed(path("claim.lzma"), path("out"), nullptr, nullptr, &extracted), 8);
  const std::vector<std::string> errors = errorLines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(extracted.notWhole, "the archive helper ran out of memory within its limit of 1024 MiB");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Archive extraction of " + path("claim.lzma")), std::string::npos) << errors[0];
  ArchiveListing listing;
  EXPECT_EQ(tool.getCompressedInfo(path("x.zip"), &listing), 0);
  EXPECT_EQ(listing.formatName, L"zip");
}

// Only files whose head (or, for a zip, whose end) a format of the engine could match cost a
// helper; every fixture the engine lists in a format the scan unpacks must pass the head test.
TEST_F(ArchiveToolTest, HeadTestPassesEveryArchiveTheEngineOpens) {
  struct Case {
    const char* file;
    const char* command;
    bool archive;
  };
  const Case cases[] = {
      {"x.zip", "zip -qr ../x.zip a.txt sub", true},
      {"x.tar", "tar cf ../x.tar a.txt sub", true},
      {"v7.tar", "tar --format=v7 -cf ../v7.tar a.txt", true},
      {"x.7z", "7zz a ../x.7z a.txt", true},
      {"x.gz", "gzip -c a.txt > ../x.gz", true},
      {"x.bz2", "bzip2 -c a.txt > ../x.bz2", true},
      {"x.xz", "xz -c a.txt > ../x.xz", true},
      {"x.lzma", "xz --format=lzma -c a.txt > ../x.lzma", true},
      // Listed, but never unpacked: it is scanned plain without a helper.
      {"x.a", "ar rc ../x.a a.txt", false},
      {"appended.exe", "(printf 'MZ'; head -c 5000 /dev/zero; cat ../x.zip) > ../appended.exe", true},
      {"appended.bin", "(head -c 200000 /dev/zero; cat ../x.zip) > ../appended.bin", true},
      // Whether the engine finds it or not, a carried 7z costs a helper.
      {"sfx.exe", "(printf 'MZ'; head -c 70000 /dev/zero; cat ../x.7z) > ../sfx.exe", true},
      {"text.txt", "cp a.txt ../text.txt", false},
      {"random.bin", "(printf 'R'; head -c 70000 /dev/zero) > ../random.bin", false},
      {"plain.exe", "(printf 'MZ'; head -c 70000 /dev/zero) > ../plain.exe", false},
      // A program of the system: scanned whole, never unpacked into its sections.
      {"program", "cp /bin/true ../program", false},
      {"empty", ": > ../empty", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    make(c.command);
    EXPECT_EQ(fileMayBeArchive(path(c.file)), c.archive);
    ArchiveListing listing;
    if (tool.getCompressedInfo(path(c.file), &listing) == 0 && isAcceptedArchiveType(listing.formatName) &&
        listing.formatName != L"ELF") {
      EXPECT_TRUE(fileMayBeArchive(path(c.file)));
    }
  }
}

TEST_F(ArchiveToolTest, ConcurrentOperationsKeepTheirOwnResults) {
  make("zip -qr ../x.zip a.txt sub && tar cf - a.txt sub | xz > ../x.tar.xz");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const bool zip = (t + i) % 2 == 0;
        ArchiveListing listing;
        if (tool.getCompressedInfo(path(zip ? "x.zip" : "x.tar.xz"), &listing) != 0 ||
            listing.formatName != (zip ? L"zip" : L"xz")) {
          ++wrong;
        }
        const std::string folder = path("out-" + std::to_string(t) + "-" + std::to_string(i));
        if (tool.extractCompressed(path(zip ? "x.zip" : "x.tar.xz"), folder, &listing.formatName) != 0 ||
            filesUnder(folder).size() != 2) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- Adding and deleting members. ----

TEST_F(ArchiveToolTest, CompressChoosesTheFormatFromTheNameOrTheSwitch) {
  struct Case {
    const char* archive;
    const wchar_t* format;
    const wchar_t* listed;
  };
  const Case cases[] = {
      {"new.zip", L"", L"zip"},
      {"new.7z", L"", L"7z"},
      {"named.zip", L"tar", L"tar"},  // the switch wins over the name
      {"new.gz", L"gzip", L"gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    ASSERT_EQ(tool.compressFiles(path(c.archive), {src("a.txt")}, c.format), 0);
    ArchiveListing listing;
    ASSERT_EQ(tool.getCompressedInfo(path(c.archive), &listing), 0);
    EXPECT_EQ(listing.formatName, c.listed);
  }
  // A missing input is a warning; the rest is still added.
  EXPECT_EQ(tool.compressFiles(path("partial.zip"), {src("a.txt"), src("nope")}, L""), 1);
  ASSERT_EQ(tool.extractCompressed(path("partial.zip"), path("out"), nullptr), 0);
  EXPECT_EQ(filesUnder(path("out")), (std::map<std::string, std::string>{{"a.txt", "alpha\n"}}));
}

TEST_F(ArchiveToolTest, DeleteRewritesTheArchiveWithoutTheMember) {
  const FormatCase cases[] = {kFormats[0], kFormats[1], kFormats[2]};
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.archive);
    make(c.command);
    ASSERT_EQ(tool.deleteFileInCompressed(path(c.archive), {"sub/b.txt"}, c.formatName), 0);
    const std::string folder = path(std::string("out-") + c.archive);
    ASSERT_EQ(tool.extractCompressed(path(c.archive), folder, nullptr), 0);
    auto files = filesUnder(folder);
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"a.txt", "alpha\n"}}));
  }
}

TEST_F(ArchiveToolTest, DeleteInsideCompressedTarRepacksIt) {
  make("tar cf - a.txt sub | gzip > ../x.tar.gz && cp ../x.tar.gz ../y.tar.gz");
  ASSERT_EQ(tool.deleteFileInCompressed(path("x.tar.gz"), {"sub/b.txt"}, L"gzip"), 0);
  ArchiveListing listing;
  ASSERT_EQ(tool.getCompressedInfo(path("x.tar.gz"), &listing), 0);
  EXPECT_EQ(listing.formatName, L"gzip");
  ASSERT_EQ(tool.extractCompressed(path("x.tar.gz"), path("out"), &listing.formatName), 0);
  EXPECT_EQ(filesUnder(path("out")), (std::map<std::string, std::string>{{"a.txt", "alpha\n"}}));
  // No work folder is left behind.
  EXPECT_TRUE(fs::is_empty(root_ + "/data/Temp"));

  // Without the format name only the plain deletion runs, and a gzip stream has no members to
  // delete: the file stays as it was.
  const std::vector<uint8_t> before = readBytes(path("y.tar.gz"));
  EXPECT_EQ(tool.deleteFileInCompressed(path("y.tar.gz"), {"sub/b.txt"}, L""), 2);
  EXPECT_EQ(readBytes(path("y.tar.gz")), before);

  // Named through a link on the way, the archive is never written through it: it stays as it
  // was, and the log says why.
  fs::create_directory(path("real"));
  fs::copy_file(path("y.tar.gz"), path("real/z.tar.gz"));
  fs::create_directory_symlink("real", path("via"));
  testing::internal::CaptureStderr();
  EXPECT_NE(tool.deleteFileInCompressed(path("via/z.tar.gz"), {"sub/b.txt"}, L"gzip"), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(readBytes(path("real/z.tar.gz")), before);
  EXPECT_NE(log.find("Not acting on " + path("via/z.tar.gz") + ": a symbolic link is on its way"), std::string::npos)
      << log;
}

TEST_F(ArchiveToolTest, RemoveInsideFolderNeverLeavesIt) {
  const std::string folder = ArchiveTool::makeExtractionFolder(path(""), "scan:");
  ASSERT_FALSE(folder.empty());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  writeText(folder + "/d/m.txt", "member\n");
  writeText(path("keep/k.txt"), "keep\n");
  fs::create_symlink(path("keep"), folder + "/escape");

  EXPECT_FALSE(ArchiveTool::removeInsideFolder(folder, folder + "/escape/k.txt"));
  EXPECT_FALSE(ArchiveTool::removeInsideFolder(folder, folder + "/../keep/k.txt"));
  EXPECT_FALSE(ArchiveTool::removeInsideFolder(folder, path("keep/k.txt")));
  EXPECT_TRUE(ArchiveTool::removeInsideFolder(folder, folder + "/escape"));  // the link only
  EXPECT_TRUE(ArchiveTool::removeInsideFolder(folder, folder + "/d"));
  EXPECT_EQ(readText(path("keep/k.txt")), "keep\n");
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
