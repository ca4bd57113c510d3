// Nested layers of one scanned file: every member of an archive goes through the scanner's one
// door, is told to the requester once done and gone from the extraction, and its results add
// up in the container's context.
#include "common/BoundedCommand.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/SilentMountChecks.h"
#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"
#include "scanner/archives/ArchiveTool.h"
#include "scanner/caches/FileHashCache.h"
#include "scanner/core/FileScanContext.h"
#include "foundation/SystemFacts.h"
#include "support/SharedRarFixtures.h"
#include "support/StoredRar.h"

namespace {

namespace fs = std::filesystem;

// Whether each scanned path came as a copy extracted for the scan, by path.
std::map<std::string, bool> extractedCopyOf;

// The compressed member of the archive library's self-extracting RAR test archive.
constexpr const char* kSfxShortcutSha256 = "08b633f146f22534956b11bbc92e85f3f975e2820ecb892f958db5ae7bd7cf1f";

// Files beginning with "EVIL" are detected with the score their next two digits give, and the
// shortcut above with a score of 50.
int32_t fakeScan(const FileScanRequest& request, FileScanResult& result) {
  extractedCopyOf[pathFromWide(request.path)] = request.extractedCopy != 0;
  std::ifstream in(pathFromWide(request.path), std::ios::binary);
  std::string head(6, '\0');
  in.read(head.data(), 6);
  result.done = 1;
  if (in && head.compare(0, 4, "EVIL") == 0) {
    DetectionRecord found = DetectionRecord::forSignature(L"Test.Evil");
    found.score = std::stoi(head.substr(4, 2));
    result.verdict = kDetected;
    result.detections.append(found);
  } else if (sha256FileHex(pathFromWide(request.path)) == kSfxShortcutSha256) {
    DetectionRecord found = DetectionRecord::forSignature(L"Test.Shortcut");
    found.score = 50;
    result.verdict = kDetected;
    result.detections.append(found);
  }
  return 4;
}

struct Seen {
  int32_t depth;
  std::string member;
  std::string shown;
  int32_t outcome;
  bool wasArchive;
  bool stillOnDisk;
};

class RecordingSink : public NestedLayerSink {
 public:
  void layerScanned(FileScanContext& layer) override {
    struct stat status;
    seen.push_back({layer.depth, layer.memberName, layer.shownPath(), layer.outcome, layer.wasArchive,
                    ::lstat(layer.path.c_str(), &status) == 0});
    if (isDetectionResult(layer.outcome)) {
      EXPECT_EQ(layer.sha256.size(), 64u) << layer.memberName;
    }
  }
  std::vector<Seen> seen;
};

void write(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }

// One top-level scan of a file with the given options, and what its sink heard.
struct TopLevelScan {
  ContainerStack stack;
  FileScanContext file;
  RecordingSink sink;

  TopLevelScan(FileScanOptions& options, const std::string& path) : file(options, stack) {
    options.fileScanner = fakeScan;
    file.path = path;
    file.size = fs::file_size(path);
    Scanner::scanLayer(file, sink);
  }
};

class NestedScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string base = dir_->path();
    fs::create_directories(base + "/data/Temp");
    fs::create_directories(base + "/stage/inner");
    fs::create_directories(base + "/root");
    write(base + "/stage/inner/evil2.txt", "EVIL40 two");
    write(base + "/stage/inner/c.txt", "clean");
    write(base + "/stage/d.txt", "EVIL25 three");
    const std::string make = "cd " + base + "/stage/inner && zip -q ../inner.zip evil2.txt c.txt && cd .. && " +
                             "zip -q " + base + "/root/outer.zip inner.zip d.txt";
    ASSERT_EQ(runBounded(make), 0);
    // A Rar in a zip, its member detected.
    write(base + "/stage/in.rar", archive_tool_test::storedRar4("evil4.txt", "EVIL30 four"));
    const std::string rar = "cd " + base + "/stage && zip -q " + base + "/root/rar-outer.zip in.rar";
    ASSERT_EQ(runBounded(rar), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    dataDirectory = fromUtf8(dir_->path() + "/data/");
    ArchiveTool::setHelperProgram(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelper");
  }

  static TempDir* dir_;
};

TempDir* NestedScanTest::dir_ = nullptr;

TEST_F(NestedScanTest, MembersGoThroughOneDoorAndAddUpInTheirContainer) {
  const std::string root = dir_->path() + "/root/";
  const std::string outer = root + "outer.zip";
  struct Case {
    const char* label;
    int32_t maxDepth;
    std::vector<Seen> seen;  // in the order the sink hears them
    int32_t outcome, infectedInside, score;
    bool wasArchive;
  };
  const Case cases[] = {
      {"not unpacked", 0, {}, kResultClean, 0, 0, false},
      {"outer only",
       1,
       {{1, "inner.zip", outer + ":/inner.zip", kResultClean, false, false},
        {1, "d.txt", outer + ":/d.txt", kResultInfected, false, false}},
       kResultInfected,
       1,
       25,
       true},
      {"both levels",
       2,
       {{2, "inner.zip:/evil2.txt", outer + ":/inner.zip:/evil2.txt", kResultInfected, false, false},
        {2, "inner.zip:/c.txt", outer + ":/inner.zip:/c.txt", kResultClean, false, false},
        {1, "inner.zip", outer + ":/inner.zip", kResultInfected, true, false},
        {1, "d.txt", outer + ":/d.txt", kResultInfected, false, false}},
       kResultInfected,
       3,
       40,
       true},
  };
  for (const Case& c : cases) {
    FileScanOptions options;
    options.maxDepth = c.maxDepth;
    extractedCopyOf.clear();
    TopLevelScan scan(options, outer);
    // Only the members are scanned as copies the scan made for itself (the hash cache leaves
    // them alone); the archive itself is not one.
    ASSERT_EQ(extractedCopyOf.size(), c.seen.size() + 1) << c.label;
    for (const auto& [path, copy] : extractedCopyOf) EXPECT_EQ(copy, path != outer) << c.label << " " << path;
    const FileScanContext& file = scan.file;
    const RecordingSink& sink = scan.sink;

    // Members come out in the order the archive lists them; compare as sets of what was heard.
    ASSERT_EQ(sink.seen.size(), c.seen.size()) << c.label;
    for (const Seen& want : c.seen) {
      bool found = false;
      for (const Seen& got : sink.seen) {
        if (got.member != want.member) continue;
        found = true;
        EXPECT_EQ(got.depth, want.depth) << c.label << " " << want.member;
        EXPECT_EQ(got.shown, want.shown) << c.label << " " << want.member;
        EXPECT_EQ(got.outcome, want.outcome) << c.label << " " << want.member;
        EXPECT_EQ(got.wasArchive, want.wasArchive) << c.label << " " << want.member;
        EXPECT_FALSE(got.stillOnDisk) << c.label << " " << want.member;
      }
      EXPECT_TRUE(found) << c.label << " " << want.member;
    }
    // A nested archive is heard of after its own members.
    for (size_t i = 0; i < sink.seen.size(); ++i) {
      if (sink.seen[i].member != "inner.zip") continue;
      for (size_t j = i + 1; j < sink.seen.size(); ++j) {
        EXPECT_EQ(sink.seen[j].member.rfind("inner.zip:/", 0), std::string::npos) << c.label;
      }
    }

    EXPECT_EQ(file.outcome, c.outcome) << c.label;
    EXPECT_EQ(file.infectedInside, c.infectedInside) << c.label;
    EXPECT_EQ(file.record.score, c.score) << c.label;
    EXPECT_FALSE(file.record.hasName()) << c.label;
    EXPECT_EQ(file.wasArchive, c.wasArchive) << c.label;
    EXPECT_EQ(file.depth, 0) << c.label;
    if (c.wasArchive) {
      EXPECT_EQ(scan.stack.archivePath, fromUtf8(outer)) << c.label;
      EXPECT_EQ(scan.stack.archiveType, L"zip") << c.label;
    }
    EXPECT_TRUE(fs::is_empty(dir_->path() + "/data/Temp")) << c.label;
  }
}

// A Rar, which another library reads, is unpacked at any depth like the rest: its member is
// scanned and detected inside the zip that holds it.
TEST_F(NestedScanTest, ARarMemberIsDetectedAtDepth) {
  const std::string outer = dir_->path() + "/root/rar-outer.zip";
  FileScanOptions options;
  options.maxDepth = 2;
  TopLevelScan scan(options, outer);
  ASSERT_EQ(scan.sink.seen.size(), 2u);
  const Seen& member = scan.sink.seen[0];
  EXPECT_EQ(member.member, "in.rar:/evil4.txt");
  EXPECT_EQ(member.depth, 2);
  EXPECT_EQ(member.outcome, kResultInfected);
  EXPECT_EQ(scan.sink.seen[1].member, "in.rar");
  EXPECT_TRUE(scan.sink.seen[1].wasArchive);
  EXPECT_EQ(scan.file.outcome, kResultInfected);
  EXPECT_EQ(scan.file.record.score, 30);
  EXPECT_TRUE(fs::is_empty(dir_->path() + "/data/Temp"));
}

// A self-extracting Rar, which the 7-Zip engine sees as a program carrying a Rar, is read by the
// archive library like a plain one: its compressed member is detected, and the scan is whole,
// alone and inside a zip.
TEST_F(NestedScanTest, ACompressedMemberOfASelfExtractingRarIsDetected) {
  const std::string sfx = archive_tool_test::sharedRarFixture("test_read_format_rar_sfx.exe");
  ASSERT_TRUE(fs::is_regular_file(sfx)) << "the RAR fixtures are missing: " << sfx;
  const std::string zip = dir_->path() + "/root/sfx-outer.zip";
  if (!fs::exists(zip)) {
    ASSERT_EQ(runBounded("zip -qj '" + zip + "' '" + sfx + "'"), 0);
  }
  const struct {
    std::string file;
    int32_t depth;
    std::string member;
  } cases[] = {{sfx, 1, "testshortcut.lnk"}, {zip, 2, "test_read_format_rar_sfx.exe:/testshortcut.lnk"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    FileScanOptions options;
    options.maxDepth = c.depth;
    TopLevelScan scan(options, c.file);
    int detected = 0;
    for (const Seen& seen : scan.sink.seen) {
      EXPECT_NE(seen.outcome, kResultNotScanned) << seen.member;
      if (seen.member != c.member) continue;
      ++detected;
      EXPECT_EQ(seen.depth, c.depth);
      EXPECT_EQ(seen.outcome, kResultInfected);
    }
    EXPECT_EQ(detected, 1);
    EXPECT_EQ(scan.file.outcome, kResultInfected);
    EXPECT_EQ(scan.file.record.score, 50);
    EXPECT_EQ(scan.file.result.notWhole, "");
    EXPECT_TRUE(fs::is_empty(dir_->path() + "/data/Temp"));
  }
}

// An on-access scan, a file over the size limit and a stopped scan never unpack.
TEST_F(NestedScanTest, ContainersStayShutWhenTheRequestSaysSo) {
  const std::string outer = dir_->path() + "/root/outer.zip";
  std::atomic<int32_t> stopped{1};
  struct Case {
    const char* label;
    bool onAccess, sizeLimitOn;
    const std::atomic<int32_t>* stop;
    bool unpacked;
  } cases[] = {
      {"on access", true, false, nullptr, false},
      {"over the size limit", false, true, nullptr, false},
      {"stopped", false, false, &stopped, true},
  };
  for (const Case& c : cases) {
    FileScanOptions options;
    options.maxDepth = 2;
    options.onAccess = c.onAccess;
    options.sizeLimitOn = c.sizeLimitOn;  // with a limit of 0 bytes
    options.stopFlag = c.stop;
    TopLevelScan scan(options, outer);
    // A stopped scan still unpacks what it began, but walks none of it.
    EXPECT_TRUE(scan.sink.seen.empty()) << c.label;
    EXPECT_EQ(scan.file.wasArchive, c.unpacked) << c.label;
    EXPECT_EQ(scan.file.outcome, kResultClean) << c.label;
  }
}

// A file its requester holds open (the guard's opened file) is read through that descriptor
// alone: its name, which leads to another file by now, is never looked up, the hash cache is not
// asked about it, and the work its verdict need not wait for goes back to the requester.
TEST_F(NestedScanTest, AHeldFileIsReadThroughItsDescriptorAlone) {
  const std::string name = dir_->path() + "/root/held.txt";
  write(name, "EVIL30 held");
  UniqueFd held(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  write(name + ".new", "clean");
  fs::rename(name + ".new", name);

  std::vector<FileScanRequest> seen;
  FileScanOptions options;
  options.onAccess = true;
  options.fileScanner = [&](const FileScanRequest& request, FileScanResult& result) {
    seen.push_back(request);
    std::string head(6, '\0');
    if (request.openedDescriptor < 0 || ::pread(request.openedDescriptor, head.data(), head.size(), 0) != 6) return 2;
    result.done = 1;
    if (head.compare(0, 4, "EVIL") == 0) {
      result.verdict = kDetected;
      result.detections.append(DetectionRecord::forSignature(L"Test.Evil"));
    }
    return 4;
  };
  std::vector<std::function<void()>> afterAnswer;
  ContainerStack stack;
  FileScanContext file(options, stack);
  file.path = name;
  file.size = 5;
  file.held = held.get();
  file.afterAnswer = &afterAnswer;
  RecordingSink sink;
  Scanner::scanLayer(file, sink);

  EXPECT_EQ(file.outcome, kResultInfected);
  // The detection's digests and size, for its reports, are the held file's too.
  std::string heldSha256, nameSha256;
  write(name + ".copy", "EVIL30 held");
  ASSERT_TRUE(FileHashCache::computeDigests(name + ".copy", nullptr, nullptr, &heldSha256, nullptr));
  ASSERT_TRUE(FileHashCache::computeDigests(name, nullptr, nullptr, &nameSha256, nullptr));
  EXPECT_EQ(file.sha256, heldSha256);
  EXPECT_NE(file.sha256, nameSha256);
  EXPECT_EQ(file.size, 11u);
  EXPECT_TRUE(sink.seen.empty());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].openedDescriptor, held.get());
  EXPECT_EQ(seen[0].noCacheQuery, 1);
  EXPECT_EQ(seen[0].afterAnswer, &afterAnswer);
}

// A user's FUSE mount made over the folder of a file after the walk saw it: the file is not
// opened (the mount here never answers, so an open would wait for good), not handed to the
// scanner, and reported not scanned, never clean; the log says why, and no report of programs
// seen is asked to look at it later.
TEST_F(NestedScanTest, AWalkedFileUnderAUserMountMadeSinceIsNotScanned) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string folder = dir_->path() + "/later";
  fs::create_directories(folder);
  write(folder + "/evil.txt", "EVIL10 plain");
  fs::copy_file(dir_->path() + "/root/outer.zip", folder + "/outer.zip");
  std::vector<std::pair<std::string, SilentMountCheck>> checks;
  for (const char* name : {"evil.txt", "outer.zip"}) {
    const std::string path = folder + "/" + name;
    struct stat walked {};
    ASSERT_EQ(::stat(path.c_str(), &walked), 0);
    checks.emplace_back(name, [path, walked] {
      FileScanOptions options;
      options.maxDepth = 2;
      options.user = kRootAsked;
      options.fileScanner = fakeScan;
      ContainerStack stack;
      FileScanContext file(options, stack);
      file.path = path;
      file.size = static_cast<uint64_t>(walked.st_size);
      file.walked = FileIdentity::of(walked);
      RecordingSink sink;
      extractedCopyOf.clear();
      const KeptStderr kept;
      Scanner::scanLayer(file, sink);
      std::string failure;
      if (file.outcome != kResultNotScanned) failure += "outcome " + std::to_string(file.outcome);
      if (!extractedCopyOf.empty() || !sink.seen.empty()) failure += " scanned";
      if (file.mayBeProgram) failure += " may be a program";
      const std::string line = "Not scanning " + path + ": it is on a FUSE file system that a user serves\n";
      if (occurrencesOf(kept.text(), line) != 1) failure += " log: " + kept.text();
      return failure;
    });
  }
  for (const std::string& failure : runBesideSilentMounts({{folder}}, checks)) ADD_FAILURE() << failure;
}

}  // namespace
