#include "service/QuarantineStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/SilentMountChecks.h"
#include "common/UserLineInterval.h"
#include "foundation/Log.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"
#include "scanner/caches/FileHashCache.h"
#include "settings/SettingsDatabase.h"
#include "service/support/QuarantineStoreTestPeer.h"

namespace {

constexpr int64_t kMiB = 1048576;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string bytesOfSize(int64_t size, char seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

class QuarantineStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexo-quarantine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    SqliteEasy::initialize(false);
    settings_.open(root_ + "/vexo_001.dat");
    ASSERT_TRUE(settings_.isOpen());
    hashes_ = std::make_unique<FileHashCache>(dataDir());
    store_ = std::make_unique<QuarantineStore>(settings_, *hashes_, dataDir());
    // Every limit off unless a test sets it.
    for (const char* key : {"CC.Quarantine.SizeLimit", "CC.Quarantine.MaxSizeMb", "CC.Quarantine.FileCountLimit",
                            "CC.Quarantine.MaxFileCount", "CC.Quarantine.LimitAction"})
      settings_.setInt(key, 0, true);
  }
  void TearDown() override {
    store_.reset();
    hashes_.reset();
    settings_.close();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::wstring dataDir() const { return fromUtf8(root_ + "/"); }
  std::string file(const std::string& name) const { return root_ + "/" + name; }

  std::string detected(const std::string& name, const std::string& bytes) {
    writeAll(file(name), bytes);
    return file(name);
  }

  void limits(int sizeOn, int maxMb, int countOn, int maxCount, int action) {
    settings_.setInt("CC.Quarantine.SizeLimit", sizeOn, true);
    settings_.setInt("CC.Quarantine.MaxSizeMb", maxMb, true);
    settings_.setInt("CC.Quarantine.FileCountLimit", countOn, true);
    settings_.setInt("CC.Quarantine.MaxFileCount", maxCount, true);
    settings_.setInt("CC.Quarantine.LimitAction", action, true);
  }

  // Stores and expects success; returns the row id.
  int32_t store(const std::string& path) {
    int32_t id = -1;
    std::wstring copy;
    EXPECT_EQ(store_->storeInQuarantine(fromUtf8(path), &id, L"Test.Malware", nullptr, &copy), kQuarantineStored);
    return id;
  }

  std::string root_;
  SettingsDatabase settings_;
  std::unique_ptr<FileHashCache> hashes_;
  std::unique_ptr<QuarantineStore> store_;
};

TEST_F(QuarantineStoreTest, FreshInstallGetsAPrivateFolderAndARestorableCopy) {
  const std::string original = bytesOfSize(600000, 3);  // more than two copy chunks
  const std::string path = detected("sample.exe", original);
  ASSERT_FALSE(std::filesystem::exists(file("quarantine")));

  int32_t id = -1;
  std::wstring copyPath;
  ASSERT_EQ(store_->storeInQuarantine(fromUtf8(path), &id, L"Test.Malware", nullptr, &copyPath), kQuarantineStored);

  struct stat folder {};
  ASSERT_EQ(stat(file("quarantine").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  const std::string copy = toUtf8(copyPath);
  EXPECT_EQ(copy.rfind(file("quarantine/"), 0), 0u);
  EXPECT_EQ(copy.substr(copy.size() - 4), ".qrn");

  std::string restored = readAll(copy);
  ASSERT_EQ(restored.size(), original.size());
  EXPECT_NE(restored, original);
  scrambleQuarantineBytes(restored.data(), restored.size());
  EXPECT_EQ(restored, original);

  const auto rows = settings_.findQuarantineById(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].filename, L"sample.exe");
  EXPECT_EQ(rows[0].originalLocation, fromUtf8(path));
  EXPECT_EQ(store_->folder() + rows[0].curname, copyPath);
  EXPECT_EQ(rows[0].filesize, 600000);
  EXPECT_EQ(rows[0].malwareName, L"Test.Malware");
  // The digest is of the stored (scrambled) bytes.
  std::string sha256;
  ASSERT_TRUE(FileHashCache::computeDigests(copy, nullptr, nullptr, &sha256, nullptr));
  EXPECT_EQ(rows[0].sha256, sha256);
  // Beside it the digest of the file itself, which the servers know it by.
  std::string ownSha256;
  ASSERT_TRUE(FileHashCache::computeDigests(path, nullptr, nullptr, &ownSha256, nullptr));
  EXPECT_EQ(rows[0].fileSha256, ownSha256);
}

TEST_F(QuarantineStoreTest, EmptyFileGivesAnEmptyCopy) {
  int32_t id = -1;
  std::wstring copyPath;
  ASSERT_EQ(store_->storeInQuarantine(fromUtf8(detected("empty", "")), &id, L"X", nullptr, &copyPath),
            kQuarantineStored);
  EXPECT_EQ(std::filesystem::file_size(toUtf8(copyPath)), 0u);
  EXPECT_EQ(settings_.findQuarantineById(id).at(0).filesize, 0);
}

TEST_F(QuarantineStoreTest, AdmissionAtAndOverEachLimit) {
  struct Case {
    const char* name;
    int sizeOn, maxMb, countOn, maxCount;
    std::vector<int64_t> stored;  // sizes already in the quarantine
    int64_t fileSize;             // -1: the file does not exist
    int32_t expected;
  } cases[] = {
      {"file alone over the size limit", 1, 2, 0, 0, {}, 3 * kMiB, kAdmissionFileTooLarge},
      {"file alone at the size limit", 1, 2, 0, 0, {}, 2 * kMiB, kAdmissionGranted},
      {"total at the size limit", 1, 2, 0, 0, {kMiB}, kMiB, kAdmissionGranted},
      {"total one byte over", 1, 2, 0, 0, {kMiB}, kMiB + 1, kAdmissionLimitReached},
      {"size limit switched off", 0, 2, 0, 0, {kMiB}, 3 * kMiB, kAdmissionGranted},
      {"size limit of 0 MB means none", 1, 0, 0, 0, {}, 3 * kMiB, kAdmissionGranted},
      {"unreadable file under a size limit", 1, 2, 0, 0, {}, -1, kAdmissionFileTooLarge},
      {"unreadable file without limits", 0, 0, 0, 0, {}, -1, kAdmissionGranted},
      {"one below the count limit", 0, 0, 1, 3, {1, 1}, 1, kAdmissionGranted},
      {"at the count limit", 0, 0, 1, 3, {1, 1, 1}, 1, kAdmissionLimitReached},
      {"count limit switched off", 0, 0, 0, 3, {1, 1, 1}, 1, kAdmissionGranted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QuarantineEntry& row : settings_.listQuarantine()) store_->removeFromQuarantine(row.id);
    limits(0, 0, 0, 0, 0);
    int n = 0;
    for (int64_t size : c.stored) store(detected("stored" + std::to_string(n++), bytesOfSize(size, 1)));
    limits(c.sizeOn, c.maxMb, c.countOn, c.maxCount, 0);
    const std::string path = file("candidate");
    std::filesystem::remove(path);
    if (c.fileSize >= 0) writeAll(path, bytesOfSize(c.fileSize, 9));
    EXPECT_EQ(store_->quarantineAdmission(fromUtf8(path)), c.expected);
  }
}

TEST_F(QuarantineStoreTest, FullStoreEvictsTheOldestOrRefuses) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(store(detected("old" + std::to_string(i), "bytes")));
  const std::wstring oldestCopy = store_->folder() + settings_.findQuarantineById(ids[0]).at(0).curname;

  limits(0, 0, 1, 3, 1);
  int32_t id = -1;
  std::wstring copy;
  EXPECT_EQ(store_->storeInQuarantine(fromUtf8(detected("new", "x")), &id, L"X", nullptr, &copy),
            kQuarantineLimitRefused);
  EXPECT_EQ(settings_.listQuarantine().size(), 3u);

  limits(0, 0, 1, 3, 0);
  ASSERT_EQ(store_->storeInQuarantine(fromUtf8(file("new")), &id, L"X", nullptr, &copy), kQuarantineStored);
  EXPECT_TRUE(settings_.findQuarantineById(ids[0]).empty());
  EXPECT_FALSE(std::filesystem::exists(toUtf8(oldestCopy)));
  EXPECT_EQ(settings_.findQuarantineById(ids[1]).size(), 1u);
  EXPECT_EQ(settings_.findQuarantineById(ids[2]).size(), 1u);
  EXPECT_EQ(settings_.listQuarantine().size(), 3u);

  // Making room by size removes as many of the oldest as it takes.
  limits(1, 1, 0, 0, 0);
  ASSERT_EQ(store_->storeInQuarantine(fromUtf8(detected("big", bytesOfSize(kMiB - 2, 5))), &id, L"X", nullptr, &copy),
            kQuarantineStored);
  std::vector<int32_t> left;
  for (const QuarantineEntry& row : settings_.listQuarantine()) left.push_back(row.id);
  EXPECT_EQ(left.size(), 2u);  // "x" (1 byte) + the big one still fit; the 5-byte copies went
  EXPECT_TRUE(settings_.findQuarantineById(ids[1]).empty());
  EXPECT_TRUE(settings_.findQuarantineById(ids[2]).empty());
}

// Stores running at once hold each limit exactly: each is admitted counting the copies the
// others are still writing, whether the full store refuses or evicts the oldest.
TEST_F(QuarantineStoreTest, ParallelFloodKeepsEachLimitExactly) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 6;
  constexpr int kLimit = 10;
  // Copies long enough to take a while, so that the stores overlap.
  const std::string bytes = bytesOfSize(256 * 1024, 9);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) detected("flood" + std::to_string(t) + "_" + std::to_string(i), bytes);
  const struct {
    const char* name;
    int sizeOn, maxMb, countOn, maxCount, action;
    size_t copiesAtMost;
  } cases[] = {
      {"count, refused", 0, 0, 1, kLimit, 1, kLimit},
      {"count, oldest evicted", 0, 0, 1, kLimit, 0, kLimit},
      // 1 MiB holds three of the 256 KiB copies besides the one being admitted.
      {"size, refused", 1, 1, 0, 0, 1, 4},
  };
  for (const auto& c : cases) {
    for (const QuarantineEntry& row : settings_.listQuarantine()) store_->removeFromQuarantine(row.id);
    limits(c.sizeOn, c.maxMb, c.countOn, c.maxCount, c.action);
    std::map<int32_t, int> codes;
    std::mutex codesMutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          int32_t id = -1;
          std::wstring copy;
          const int32_t code = store_->storeInQuarantine(
              fromUtf8(file("flood" + std::to_string(t) + "_" + std::to_string(i))), &id, L"Flood", nullptr, &copy);
          std::lock_guard<std::mutex> lock(codesMutex);
          ++codes[code];
        }
      });
    for (std::thread& thread : threads) thread.join();
    const size_t rows = settings_.listQuarantine().size();
    std::string tally;
    for (const auto& [code, count] : codes) tally += " " + std::to_string(code) + ":" + std::to_string(count);
    EXPECT_LE(rows, c.copiesAtMost) << c.name << tally;
    EXPECT_GE(rows, c.action == 0 ? c.copiesAtMost : size_t{1}) << c.name << tally;
    size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(toUtf8(store_->folder())))
      copies += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(copies, rows) << c.name;
  }
}

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// A user filling the store evicts the oldest copies, whoever made them and whichever run: each
// eviction line is the user's whose detection makes room, with the copy's original location, the
// newcomer and why, the paths cut. The first is written at once; the next ones that same second
// are held back with the user's other lines, and the next one after a quiet second says how many
// were. Another user's evictions have lines of their own.
TEST_F(QuarantineStoreTest, EvictionsAreChargedToTheUserWhoseDetectionMakesRoom) {
  using namespace std::chrono_literals;
  const UserLineInterval interval(1s);
  constexpr int32_t kRoot = 0, kUser = 1000, kMine = 12;
  std::string folder = "long";
  while (folder.size() < 3800) folder += "/" + std::string(250, 'd');
  std::filesystem::create_directories(file(folder));
  auto storeAs = [&](const std::string& name, int32_t user) {
    int32_t id = -1;
    std::wstring copy;
    EXPECT_EQ(store_->storeInQuarantine(fromUtf8(detected(name, "bytes of " + name)), &id, L"Test.Malware", nullptr,
                                        &copy, FileIdentity{}, user),
              kQuarantineStored)
        << name;
  };
  storeAs("root0", kRoot);
  storeAs("root1", kRoot);
  storeAs(folder + "/mine0", kUser);
  limits(0, 0, 1, 3, 0);
  // A store of a later run, which made none of the copies it evicts.
  store_ = std::make_unique<QuarantineStore>(settings_, *hashes_, dataDir());
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= kMine; ++i) storeAs(folder + "/mine" + std::to_string(i), kUser);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::this_thread::sleep_for(1100ms);
  storeAs(folder + "/last", kUser);
  // Root's detection makes room by the size limit: its line is root's own.
  limits(1, 1, 0, 0, 0);
  int32_t id = -1;
  std::wstring copy;
  ASSERT_EQ(store_->storeInQuarantine(fromUtf8(detected("bigger", bytesOfSize(kMiB - 20, 2))), &id, L"X", nullptr,
                                      &copy, FileIdentity{}, kRoot),
            kQuarantineStored);
  const std::string log = testing::internal::GetCapturedStderr();

  const std::string evicted = "| INFO  | Quarantine copy of ";
  const std::string cut = file(folder).substr(0, kLogTextKeep) + "\u2026(";
  // The first names root's copy, the newcomer (cut) and why, in full at once.
  const size_t first = log.find(evicted);
  ASSERT_NE(first, std::string::npos) << log;
  const std::string firstLine = log.substr(first, log.find('\n', first) + 1 - first);
  EXPECT_EQ(firstLine.find(evicted + file("root0") + " (Test.Malware, "), 0u) << firstLine;
  EXPECT_NE(firstLine.find(" evicted to make room for " + cut), std::string::npos) << firstLine;
  EXPECT_NE(firstLine.find(": the quarantine's limit of 3 copies is reached, oldest go first\n"), std::string::npos)
      << firstLine;
  // The user's 13 evictions: a line a second at most, and the one after the quiet second.
  const size_t userLines = countOf(log, " evicted to make room for " + cut);
  EXPECT_LE(userLines, static_cast<size_t>(seconds.count()) + 2) << log;
  EXPECT_NE(log.find(" more like it held back since the last)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" evicted to make room for " + cut), std::string::npos) << log;
  EXPECT_EQ(countOf(log, std::string(kLogTextKeep + 1, 'd')), 0) << log;
  for (size_t at = log.find(evicted); at != std::string::npos; at = log.find(evicted, at + 1))
    EXPECT_LE(log.find('\n', at) - at, kUserLineMaxBytes + 80) << log.substr(at, 600);  // its cut, its count
  // Root's eviction has its own line, whatever the user's held back.
  EXPECT_EQ(countOf(log, " evicted to make room for " + file("bigger") +
                             ": the quarantine's size limit of 1 MB is reached, oldest go first\n"),
            1)
      << log;
}

TEST_F(QuarantineStoreTest, FailuresLeaveNoCopyBehind) {
  int32_t id = -1;
  std::wstring copy;
  EXPECT_EQ(store_->storeInQuarantine(fromUtf8(detected("a", "x")), &id, L"X", nullptr, nullptr),
            kQuarantineNoPathOutput);
  EXPECT_EQ(store_->storeInQuarantine(fromUtf8(file("vanished")), &id, L"X", nullptr, &copy),
            kQuarantineSourceUnreadable);
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(store_->storeInQuarantine(fromUtf8(file("fifo")), &id, L"X", nullptr, &copy), kQuarantineSourceUnreadable);
  EXPECT_TRUE(std::filesystem::is_empty(file("quarantine")));
  EXPECT_TRUE(settings_.listQuarantine().empty());
}

// A detected file on a FUSE file system a user serves is never asked anything: its admission
// weighs it as a file that cannot be read, and no copy of it is made, with a line saying why.
TEST_F(QuarantineStoreTest, AFileOnAUsersMountIsNeitherWeighedNorCopied) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string folder = file("mnt"), covered = detected("covered.exe", "bytes");
  std::filesystem::create_directories(folder);
  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"admission",
       [&]() -> std::string {
         std::string failure;
         for (const std::string& path : {folder + "/f.exe", covered}) {
           limits(1, 2, 0, 0, 0);
           if (store_->quarantineAdmission(fromUtf8(path)) != kAdmissionFileTooLarge) failure += " weighed " + path;
           limits(0, 0, 0, 0, 0);
           if (store_->quarantineAdmission(fromUtf8(path)) != kAdmissionGranted) failure += " refused " + path;
         }
         return failure;
       }},
      {"copy",
       [&]() -> std::string {
         std::string failure;
         for (const std::string& path : {folder + "/f.exe", covered}) {
           int32_t id = -1;
           std::wstring copy;
           testing::internal::CaptureStderr();
           const int32_t stored = store_->storeInQuarantine(fromUtf8(path), &id, L"X", nullptr, &copy);
           const std::string log = testing::internal::GetCapturedStderr();
           if (stored != kQuarantineSourceUnreadable) failure += " stored " + path;
           if (log.find("Not acting on " + path + ": it is on a FUSE file system that a user serves") ==
               std::string::npos)
             failure += " log: " + log;
         }
         if (!settings_.listQuarantine().empty()) failure += " a row was added";
         return failure;
       }},
  };
  // Each refusal's line counted: none is held back for coming soon after another's.
  const UserLineInterval countEach(std::chrono::seconds(0));
  for (const std::string& failure : runBesideSilentMounts({{folder}, {covered, 65534, true}}, checks))
    ADD_FAILURE() << failure;
}

// A file whose folder was swapped for a link to it since its scan is not copied. A caller that
// goes on to other actions on it is told why, to say it once for all of them; others get the line.
TEST_F(QuarantineStoreTest, AFileBehindASwappedFolderIsNotCopiedAndTheCallerMaySayWhy) {
  std::filesystem::create_directories(file("folder"));
  const std::string path = detected("folder/f.exe", "bytes");
  struct stat status {};
  ASSERT_EQ(lstat(path.c_str(), &status), 0);
  std::filesystem::rename(file("folder"), file("away"));
  std::filesystem::create_directory_symlink(file("away"), file("folder"));
  const UserLineInterval countEach(std::chrono::seconds(0));
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "told" : "said");
    int32_t id = -1;
    std::wstring copy;
    PathCheck refused = PathCheck::Reached;
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_->storeInQuarantine(fromUtf8(path), &id, L"X", nullptr, &copy, FileIdentity::of(status), 1000,
                                        told ? &refused : nullptr),
              kQuarantineSourceUnreadable);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, told ? PathCheck::LinkOnTheWay : PathCheck::Reached);
    EXPECT_EQ(log.find("Not acting on " + path + ": a symbolic link is on its way") != std::string::npos, !told) << log;
  }
  EXPECT_TRUE(settings_.listQuarantine().empty());
}

TEST_F(QuarantineStoreTest, LocationOverrideStaysInsideTheFolder) {
  int32_t id = -1;
  std::wstring copy;
  const std::wstring location = L"/../../elsewhere/original.doc";
  ASSERT_EQ(store_->storeInQuarantine(fromUtf8(detected("a", "x")), &id, L"X", &location, &copy), kQuarantineStored);
  EXPECT_EQ(std::filesystem::path(toUtf8(copy)).parent_path(), std::filesystem::path(file("quarantine")));
  EXPECT_EQ(settings_.findQuarantineById(id).at(0).originalLocation, location);
}

TEST_F(QuarantineStoreTest, RemoveDeletesRowAndFile) {
  const int32_t id = store(detected("a", "x"));
  const std::wstring copy = store_->folder() + settings_.findQuarantineById(id).at(0).curname;
  EXPECT_TRUE(store_->removeFromQuarantine(id));
  EXPECT_FALSE(std::filesystem::exists(toUtf8(copy)));
  EXPECT_FALSE(store_->removeFromQuarantine(id));

  // A row whose file is already gone is still removed, but reported as not fully done.
  const int32_t second = store(detected("b", "y"));
  std::filesystem::remove(toUtf8(store_->folder() + settings_.findQuarantineById(second).at(0).curname));
  EXPECT_FALSE(store_->removeFromQuarantine(second));
  EXPECT_TRUE(settings_.findQuarantineById(second).empty());
}

TEST_F(QuarantineStoreTest, StartAfterACrashMatchesCopiesAndRowsAgain) {
  // Settled copies, each with its row: left as they are.
  const int32_t kept = store(detected("kept", "kept bytes"));
  const int32_t gone = store(detected("gone", "gone bytes"));
  const std::string folder = toUtf8(store_->folder());
  const std::wstring goneName = settings_.findQuarantineById(gone).at(0).curname;
  std::filesystem::remove(folder + toUtf8(goneName));

  // Stores ended by a crash after the copy and its pending row.
  QuarantineStoreTestPeer::stopBeforeRow(*store_, true);
  std::wstring whole, truncated, halfDone, emptyRow, halfRow;
  int32_t id = -1;
  const std::string wholePath = detected("w\xc3\xa9ird name", bytesOfSize(300000, 5));
  ASSERT_EQ(store_->storeInQuarantine(narrowToWide(wholePath), &id, L"Test.Whole", nullptr, &whole),
            kQuarantineWriteFailed);
  ASSERT_EQ(store_->storeInQuarantine(fromUtf8(detected("cut", "cut bytes")), &id, L"Test.Cut", nullptr, &truncated),
            kQuarantineWriteFailed);
  ASSERT_EQ(store_->storeInQuarantine(fromUtf8(detected("half", "half bytes")), &id, L"Test.Half", nullptr, &halfDone),
            kQuarantineWriteFailed);
  ASSERT_EQ(store_->storeInQuarantine(fromUtf8(detected("e", "e bytes")), &id, L"Test.E", nullptr, &emptyRow),
            kQuarantineWriteFailed);
  ASSERT_EQ(store_->storeInQuarantine(fromUtf8(detected("h", "h bytes")), &id, L"Test.H", nullptr, &halfRow),
            kQuarantineWriteFailed);
  QuarantineStoreTestPeer::stopBeforeRow(*store_, false);
  ASSERT_TRUE(std::filesystem::exists(toUtf8(whole) + ".row"));
  // A copy cut short after its pending row was written, and one whose copy never finished
  // (no pending row yet).
  std::filesystem::resize_file(toUtf8(truncated), 3);
  std::filesystem::remove(toUtf8(halfDone) + ".row");
  // Stores killed between creating the pending row and writing it whole.
  writeAll(toUtf8(emptyRow) + ".row", "");
  const std::string halfText = readAll(toUtf8(halfRow) + ".row");
  writeAll(toUtf8(halfRow) + ".row", halfText.substr(0, halfText.size() / 2));
  // A pending row whose store had already written the row, one without any copy, and a file
  // that is no copy of ours.
  const int32_t finished = store(detected("finished", "finished bytes"));
  const std::wstring finishedName = settings_.findQuarantineById(finished).at(0).curname;
  writeAll(folder + toUtf8(finishedName) + ".row", readAll(toUtf8(whole) + ".row"));
  writeAll(folder + "00000000_lost.qrn.row", readAll(toUtf8(whole) + ".row"));
  writeAll(folder + "notes.txt", "an administrator's file");

  testing::internal::CaptureStderr();
  const QuarantineRecovery found = store_->recoverQuarantine();
  const std::string log = testing::internal::GetCapturedStderr();

  const std::wstring wholeName = whole.substr(store_->folder().size());
  const std::wstring cutName = truncated.substr(store_->folder().size());
  const std::wstring halfName = halfDone.substr(store_->folder().size());
  const std::wstring emptyRowName = emptyRow.substr(store_->folder().size());
  const std::wstring halfRowName = halfRow.substr(store_->folder().size());
  EXPECT_EQ(found.indexedBack, std::vector<std::wstring>{wholeName});
  std::vector<std::wstring> unknown = found.unknown;
  std::sort(unknown.begin(), unknown.end());
  std::vector<std::wstring> expectedUnknown{cutName, halfName, emptyRowName, halfRowName};
  std::sort(expectedUnknown.begin(), expectedUnknown.end());
  EXPECT_EQ(unknown, expectedUnknown);
  EXPECT_EQ(found.rowsDropped, std::vector<std::wstring>{goneName});

  // The copy indexed back has the row its store would have written.
  QuarantineEntry back;
  for (const QuarantineEntry& row : settings_.listQuarantine())
    if (row.curname == wholeName) back = row;
  int32_t againId = -1;
  std::wstring againCopy;
  ASSERT_EQ(store_->storeInQuarantine(narrowToWide(wholePath), &againId, L"Test.Whole", nullptr, &againCopy),
            kQuarantineStored);
  const QuarantineEntry stored = settings_.findQuarantineById(againId).at(0);
  store_->removeFromQuarantine(againId);
  EXPECT_EQ(back.filename, stored.filename);
  EXPECT_EQ(back.originalLocation, stored.originalLocation);
  EXPECT_EQ(back.malwareName, L"Test.Whole");
  EXPECT_EQ(back.filesize, 300000);
  std::string sha256;
  ASSERT_TRUE(FileHashCache::computeDigests(toUtf8(whole), nullptr, nullptr, &sha256, nullptr));
  EXPECT_EQ(back.sha256, sha256);
  EXPECT_EQ(back.fileSha256, stored.fileSha256);
  EXPECT_EQ(back.fileSha256.size(), 64u);

  // Nothing that may be the last copy of a file is gone; the pending rows that told what they
  // could are, and those that told nothing.
  for (const std::wstring& copy : {whole, truncated, halfDone, emptyRow, halfRow})
    EXPECT_TRUE(std::filesystem::exists(toUtf8(copy))) << toUtf8(copy);
  EXPECT_TRUE(std::filesystem::exists(toUtf8(truncated) + ".row"));
  for (const std::string& pending :
       {toUtf8(whole) + ".row", folder + toUtf8(finishedName) + ".row", folder + "00000000_lost.qrn.row",
        toUtf8(emptyRow) + ".row", toUtf8(halfRow) + ".row"})
    EXPECT_FALSE(std::filesystem::exists(pending)) << pending;
  EXPECT_TRUE(std::filesystem::exists(folder + "notes.txt"));
  EXPECT_EQ(settings_.findQuarantineById(kept).size(), 1u);
  EXPECT_EQ(settings_.findQuarantineById(finished).size(), 1u);
  EXPECT_TRUE(settings_.findQuarantineById(gone).empty());

  // One line names the copies kept without a row.
  const std::string line = "| ERROR | Quarantine copies kept without an index row (what they hold is not known): ";
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string listed = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(listed.find(toUtf8(cutName)), std::string::npos) << listed;
  EXPECT_NE(listed.find(toUtf8(halfName)), std::string::npos) << listed;

  // A second start finds nothing more to do than to name the same copies again.
  testing::internal::CaptureStderr();
  const QuarantineRecovery again = store_->recoverQuarantine();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(again.indexedBack.empty());
  EXPECT_TRUE(again.rowsDropped.empty());
  EXPECT_EQ(again.unknown.size(), 4u);
}

TEST_F(QuarantineStoreTest, RemovalTakesTheCopyBeforeTheRow) {
  // A copy that can't be removed (here a folder with something in it stands in its place)
  // keeps its row: a copy is never left without one.
  const int32_t stuck = store(detected("x", "x bytes"));
  const std::string copy = toUtf8(store_->folder() + settings_.findQuarantineById(stuck).at(0).curname);
  std::filesystem::remove(copy);
  std::filesystem::create_directories(copy + "/inside");
  EXPECT_FALSE(store_->removeFromQuarantine(stuck));
  EXPECT_EQ(settings_.findQuarantineById(stuck).size(), 1u);
  // A copy already gone takes its row with it.
  std::filesystem::remove_all(copy);
  EXPECT_FALSE(store_->removeFromQuarantine(stuck));
  EXPECT_TRUE(settings_.findQuarantineById(stuck).empty());
  // The ordinary case: both go.
  const int32_t plain = store(detected("y", "y bytes"));
  EXPECT_TRUE(store_->removeFromQuarantine(plain));
  EXPECT_TRUE(settings_.findQuarantineById(plain).empty());
}

}  // namespace
