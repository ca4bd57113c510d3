#include "service/ScanRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/SilentMountChecks.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"
#include "protection/FileChangeDispatcher.h"
#include "scanner/archives/ArchiveTool.h"
#include "scanner/caches/FileHashCache.h"
#include "service/ScanKinds.h"
#include "service/SeenFilePost.h"
#include "service/ScanTask.h"
#include "settings/SettingsDatabase.h"

#include "service/support/ScanRequestFixture.h"

namespace {

using namespace scan_request_test;

std::string expectEqual(const std::string& found, const std::string& expected) {
  return found == expected ? std::string() : "found \"" + found + "\", expected \"" + expected + "\"";
}

struct WalkCase {
  const char* name;
  int32_t maxDepth;
  bool sizeLimitOn;
  int32_t scanned;
  int32_t infected;
  size_t finalActions;
};

class ScanWalkTest : public ScanRequestTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(ScanWalkTest, CountsAndResults) {
  const WalkCase& c = GetParam();
  ScanRequest request;
  prepare(request, base_ + "/root", c.maxDepth);
  request.sizeLimitOn = c.sizeLimitOn;  // with a limit of 0 bytes every archive is too large
  Progress progress;
  request.scanPath(onProgress, &progress);

  EXPECT_EQ(request.scannedCount, c.scanned);
  EXPECT_EQ(request.infectedCount, c.infected);
  EXPECT_EQ(static_cast<int32_t>(progress.files.size()), c.scanned);
  EXPECT_EQ(actions_.size(), c.finalActions);
  // The link member was never followed, and no extraction is left behind.
  for (const std::string& file : seen_) EXPECT_EQ(file.find("victim"), std::string::npos) << file;
  EXPECT_TRUE(fs::exists(base_ + "/victim.txt"));
  EXPECT_TRUE(fs::is_empty(base_ + "/data/Temp"));
  EXPECT_TRUE(fs::exists(base_ + "/root/outer.zip"));
}

// a, evil, b and evil-link (scanned as evil.txt) are plain files; the two links back into the
// tree, the dangling link and the fifo are not scanned. With depth 2: outer.zip, inner.zip,
// evil2, c and d as well; evil counts twice, evil2, inner.zip and outer.zip once each.
const WalkCase kWalkCases[] = {
    {"NestedArchivesUnpacked", 2, false, 9, 5, 4},
    {"OnlyTheOuterArchive", 1, false, 7, 2, 2},
    {"NoUnpackingAtDepthZero", 0, false, 5, 2, 2},
    {"ArchiveOverTheSizeLimit", 2, true, 5, 2, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScanWalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

TEST_F(ScanRequestTest, DetectionsReachTheirFinalActions) {
  ScanRequest request;
  prepare(request, base_ + "/root", 2);
  Progress progress;
  request.scanPath(onProgress, &progress);
  ASSERT_EQ(actions_.size(), 4u);
  const std::string root = base_ + "/root/";
  int plain = 0;
  bool member = false;
  bool archive = false;
  for (const CleanJobItem& item : actions_) {
    if (!item.isMember && !item.wasArchive) {
      EXPECT_EQ(item.path, narrowToWide(root + "evil.txt"));
      EXPECT_EQ(item.detection.nameView(), L"Test.Evil");
      EXPECT_FALSE(item.sha256.empty());
      ++plain;
    } else if (item.isMember) {
      member = true;
      EXPECT_EQ(item.path, narrowToWide(root + "outer.zip:/inner.zip:/evil2.txt"));
      EXPECT_EQ(item.depth, 2);
      EXPECT_EQ(item.archivePath, fromUtf8(root + "outer.zip"));
      EXPECT_EQ(item.archiveType, L"zip");
      EXPECT_EQ(item.memberPath, L"inner.zip:/evil2.txt");
    } else {
      archive = true;
      EXPECT_EQ(item.path, narrowToWide(root + "outer.zip"));
      EXPECT_EQ(item.depth, 0);
      EXPECT_FALSE(item.detection.hasName());
      EXPECT_EQ(item.detection.score, 100);
    }
  }
  EXPECT_EQ(plain, 2);
  EXPECT_TRUE(member);
  EXPECT_TRUE(archive);
}

// Every scanned file used to wait in the seen queue, five leaving a second: a scan of a large
// tree filled it with files no report would name and dropped the programs behind them.
TEST_F(ScanRequestTest, OnlyFilesThatMayBeProgramsAreQueuedAsSeen) {
  const std::string dir = base_ + "/seen";
  fs::create_directories(dir);
  for (int i = 0; i < 40; ++i) write(dir + "/note" + std::to_string(i) + ".txt", "plain words");
  std::string elf(64, '\0');
  elf.replace(0, 4,
              "\x7f"
              "ELF");
  elf[16] = 2;
  const std::string programs[] = {dir + "/tool.sh", dir + "/tool", dir + "/runnable.txt"};
  write(programs[0], "#!/bin/sh\necho hi\n");
  write(programs[1], elf);
  write(programs[2], "plain words");
  fs::permissions(programs[2], fs::perms::owner_exec, fs::perm_options::add);
  auto posted = [] {
    const FileChangeDispatcherCounters c = FileChangeDispatcher::instance().counters();
    return c.seenQueued + c.seenTaken + c.seenCoalesced + c.seenDropped;
  };
  const uint64_t before = posted();
  ScanRequest request;
  prepare(request, dir, 2);
  request.scanPath(nullptr, nullptr);
  EXPECT_EQ(request.scannedCount, 43);
  EXPECT_EQ(posted() - before, 3u);
}

// A file the requester holds open (a guard's opened file) whose name leads to another file by
// the time it is scanned: its detection's digests and size, and the seen-file record
// of it, are those of the held file.
TEST_F(ScanRequestTest, AHeldFileIsReportedAsTheFileItHolds) {
  const std::string name = base_ + "/held.txt";
  write(name, "EVIL held open");
  const int held = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat heldStatus {};
  ASSERT_EQ(::fstat(held, &heldStatus), 0);
  write(base_ + "/held.new", "clean");
  fs::rename(base_ + "/held.new", name);
  std::string heldSha256;
  write(base_ + "/held.copy", "EVIL held open");
  ASSERT_TRUE(FileHashCache::computeDigests(base_ + "/held.copy", nullptr, nullptr, &heldSha256, nullptr));

  ScanRequest request;
  prepare(request, name, 0);
  request.openedDescriptor = held;
  DetectionRecord record;
  EXPECT_EQ(request.scanFile(record, nullptr, nullptr), kResultInfected);
  ASSERT_EQ(actions_.size(), 1u);
  EXPECT_EQ(actions_[0].sha256, heldSha256);
  EXPECT_EQ(actions_[0].fileSize, 14u);

  const SeenFileRecord seen = scannedFileRecord(request, ArchiveListing{});
  EXPECT_EQ(seen.path, name);
  EXPECT_TRUE(seen.held.sameAs(heldStatus));
  EXPECT_EQ(seen.heldSize, 14);
  EXPECT_TRUE(seen.isHeldFile(heldStatus));
  struct stat nameStatus {};
  ASSERT_EQ(::stat(name.c_str(), &nameStatus), 0);
  EXPECT_FALSE(seen.isHeldFile(nameStatus));
  ::close(held);
  // A file named by its path holds nothing to compare.
  request.openedDescriptor = -1;
  EXPECT_FALSE(scannedFileRecord(request, ArchiveListing{}).held.known);
}

TEST_F(ScanRequestTest, StopFlagEndsTheWalk) {
  ScanRequest request;
  prepare(request, base_ + "/root", 2);
  Progress progress;
  progress.stopAfter = 1;
  request.scanPath(onProgress, &progress);
  EXPECT_EQ(request.scannedCount, 1);
}

// A directory entry whose whole path doesn't fit the request's path field is skipped; cutting
// it would scan (and act on) whatever file the cut text names instead.
TEST_F(ScanRequestTest, EntriesTooLongForThePathFieldAreScannedByTheirWholePath) {
  // A folder whose path is 4092 bytes long: a child's path cut to the field's 4095 bytes keeps
  // just two bytes of its name, and names another file.
  std::string folder = base_ + "/long";
  fs::create_directory(folder);
  while (folder.size() < kScanPathCapacity - 4) {
    const size_t room = kScanPathCapacity - 4 - folder.size() - 1;
    folder += "/" + std::string(std::min<size_t>(room, 200), 'd');
    fs::create_directory(folder);
  }
  ASSERT_EQ(folder.size(), kScanPathCapacity - 4);
  write(folder + "/ab", "clean");
  const int dir = open(folder.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(dir, 0);
  const std::string longName = "ab" + std::string(50, 'c');
  const int fd = openat(dir, longName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "EVIL long", 9), 9);
  close(fd);

  ScanRequest request;
  prepare(request, folder, 0);
  Progress progress;
  testing::internal::CaptureStderr();
  request.scanPath(onProgress, &progress);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(request.scannedCount, 2);
  EXPECT_EQ(request.infectedCount, 1);
  ASSERT_EQ(progress.files.size(), 2u);
  // The progress record holds what its field can; the action gets the whole path, and the log
  // names it.
  const std::string whole = folder + "/" + longName;
  std::set<std::string> reported;
  for (const auto& file : progress.files) reported.insert(file.first);
  EXPECT_EQ(reported, (std::set<std::string>{folder + "/ab", whole.substr(0, kScanPathCapacity - 1)}));
  ASSERT_EQ(actions_.size(), 1u);
  EXPECT_EQ(pathFromWide(actions_[0].path), whole);
  EXPECT_TRUE(actions_[0].identity.known);
  EXPECT_NE(log.find(whole), std::string::npos);
  unlinkat(dir, longName.c_str(), 0);
  close(dir);
  std::error_code ignored;
  fs::remove_all(base_ + "/long", ignored);
}

// Rule scans hand every file, archives included, to the requester's rules as they are: no
// signature scan, no unpacking, no final action. Without callbacks nothing is scanned.
TEST_F(ScanRequestTest, RuleScansHandEveryFileToTheRules) {
  for (const int32_t type : {8, 9, 10}) {
    std::vector<std::string> ruled;
    ScanTaskCallbacks callbacks;
    callbacks.onFile = [&ruled](const std::string& file, const std::vector<std::string>& rules, void*) {
      EXPECT_TRUE(rules.empty());
      ruled.push_back(file);
    };
    for (const bool withCallbacks : {true, false}) {
      ruled.clear();
      seen_.clear();
      actions_.clear();
      ScanRequest request;
      prepare(request, base_ + "/root", 2);
      request.type = type;
      request.callbacks = withCallbacks ? &callbacks : nullptr;
      request.ruleScanner = [&callbacks](const std::string& file, const YaraRuleSet::MatchCallback& onMatch,
                                         void* context) {
        EXPECT_EQ(context, &callbacks);
        onMatch(file, {}, context);
      };
      Progress progress;
      request.scanPath(onProgress, &progress);
      // a, evil, sub/b, evil-link (as evil) and outer.zip, each once as a file.
      EXPECT_EQ(request.scannedCount, 5) << type;
      EXPECT_EQ(request.infectedCount, 0) << type;
      EXPECT_TRUE(seen_.empty()) << type;
      EXPECT_TRUE(actions_.empty()) << type;
      EXPECT_EQ(ruled.size(), withCallbacks ? 5u : 0u) << type;
      for (const auto& [file, result] : progress.files)
        EXPECT_EQ(result, withCallbacks ? kResultClean : kResultNotScanned) << file;
      EXPECT_TRUE(fs::is_empty(base_ + "/data/Temp"));
    }
  }
}
// A FUSE file system a user serves is never entered: a walk passes over each such mount with one
// line naming it and why, and scans the rest; a path on one, or a link onto one, is answered not
// scanned, as a file that can't be read is. The mounts here never answer, so anything that asked
// one would wait for good (the checks run in a child with a watchdog).
TEST_F(ScanRequestTest, UserServedMountsAreNeitherWalkedNorWaitedOn) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string tree = base_ + "/mounts";
  fs::create_directories(tree + "/sub");
  fs::create_directories(tree + "/mnt");
  write(tree + "/a.txt", "clean");
  write(tree + "/evil.txt", "EVIL here");
  write(tree + "/sub/b.txt", "clean too");
  write(tree + "/file-mount", "covered");
  fs::create_directory_symlink("mnt", tree + "/into-mount");
  fs::create_symlink("mnt/f", tree + "/to-file-on-mount");
  const std::string served = "it leads onto a FUSE file system that user 65534 serves\n";

  // The walk's results and log, as text, for each scan type and number of scan threads.
  const auto walk = [&](const std::string& path, int32_t type, int32_t threads, std::string& log) {
    ScanRequest request;
    prepare(request, path, 0);
    // Root's own scan: none of its lines is held back.
    request.lineUser = kRootAsked;
    request.type = type;
    request.scanThreads = threads;
    // Scan threads at once: nothing shared is recorded.
    request.fileScanner = [](const FileScanRequest& r, FileScanResult& out) {
      std::vector<std::string> scanned;
      return fakeScanner(r, out, &scanned);
    };
    ScanTaskCallbacks callbacks;
    callbacks.onFile = [](const std::string&, const std::vector<std::string>&, void*) {};
    request.callbacks = &callbacks;
    request.ruleScanner = [](const std::string& file, const YaraRuleSet::MatchCallback& onMatch, void* context) {
      onMatch(file, {}, context);
    };
    Progress progress;
    const KeptStderr kept;
    request.scanPath(onProgress, &progress);
    log = kept.text();
    std::set<std::string> results;
    for (const auto& [file, result] : progress.files) results.insert(file + "=" + std::to_string(result));
    std::string text;
    for (const std::string& each : results) text += each + " ";
    return text + "counted " + std::to_string(request.scannedCount);
  };
  std::vector<std::pair<std::string, SilentMountCheck>> checks;
  for (const int32_t type : {kScanTypeGivenPaths, kScanTypeRulesPaths})
    for (const int32_t threads : {1, 4}) {
      const std::string label = " (type " + std::to_string(type) + ", " + std::to_string(threads) + " threads)";
      checks.emplace_back("walk of a folder holding user mounts" + label, [=, &walk] {
        std::string log;
        const std::string detected = type == kScanTypeGivenPaths ? "=2 " : "=0 ";
        const std::string expected = tree + "/a.txt=0 " + tree + "/evil.txt" + detected + tree + "/into-mount=1 " +
                                     tree + "/sub/b.txt=0 " + tree + "/to-file-on-mount=1 counted 5";
        std::string failure = expectEqual(walk(tree, type, threads, log), expected);
        for (const std::string& line :
             {"Scan (0) did not walk into " + tree + "/mnt: it is a FUSE file system that user 65534 serves\n",
              "Scan (0) did not walk into " + tree + "/file-mount: it is a FUSE file system that user 65534 serves\n",
              "Scan (0) did not scan " + tree + "/into-mount: " + served,
              "Scan (0) did not scan " + tree + "/to-file-on-mount: " + served})
          if (occurrencesOf(log, line) != 1) failure += " no single line: " + line;
        return failure;
      });
      for (const char* given : {"/mnt", "/mnt/deeper/f", "/file-mount", "/into-mount", "/to-file-on-mount"})
        checks.emplace_back(std::string("scan of ") + given + label, [=, &walk] {
          std::string log;
          std::string failure = expectEqual(walk(tree + given, type, threads, log), tree + given + "=1 counted 1");
          if (occurrencesOf(log, "Scan (0) did not scan " + tree + given + ": " + served) != 1)
            failure += " log: " + log;
          return failure;
        });
    }
  // A file named with no walk behind it (as the guard's kernel module names one) is not opened
  // either, nor handed to the scanner, nor reported as seen.
  checks.emplace_back("scan of a named file on a user mount", [&] {
    ScanRequest request;
    prepare(request, tree + "/mnt/f", 0);
    request.lineUser = kRootAsked;
    seen_.clear();
    DetectionRecord record;
    const KeptStderr kept;
    std::string failure = expectEqual(std::to_string(request.scanFile(record, nullptr, nullptr)), "1");
    if (!seen_.empty()) failure += " handed to the scanner";
    const std::string line = "Not scanning " + tree + "/mnt/f: it is on a FUSE file system that a user serves\n";
    if (occurrencesOf(kept.text(), line) != 1) failure += " log: " + kept.text();
    return failure;
  });
  const std::vector<std::string> failures =
      runBesideSilentMounts({{tree + "/mnt"}, {tree + "/file-mount", 65534, true}}, checks);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

TEST(ScanRequestPaths, ForbiddenRootsAreWholeComponents) {
  const struct {
    const char* path;
    bool forbidden;
  } cases[] = {{"/proc", true},       {"/proc/1/mem", true}, {"/dev", true},      {"/dev/sda", true},
               {"/sys/kernel", true}, {"/devops", false},    {"/system", false},  {"/procurement/x", false},
               {"/sysroot", false},   {"/", false},          {"/home/dev", false}};
  for (const auto& c : cases) EXPECT_EQ(isForbiddenScanPath(c.path), c.forbidden) << c.path;
}

TEST(ScanRequestPaths, DetectionResults) {
  for (int32_t result : {0, 1, 3, 4, 5, 100}) EXPECT_FALSE(isDetectionResult(result)) << result;
  for (int32_t result : {2, 6, 7, 255}) EXPECT_TRUE(isDetectionResult(result)) << result;
}

TEST(ScanRequestPaths, LongPathsAreCut) {
  ScanRequest request;
  request.setPath(std::string(5000, 'a'));
  EXPECT_EQ(std::string(request.path).size(), kScanPathCapacity - 1);
}

}  // namespace
