// The two cloud stores' bound, applied as rows are written: a store fed far past its rows or its
// bytes keeps its newest rows, says how many went, and its file stops growing, its free pages
// taken again by the rows that follow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud/VLCloud.h"
#include "cloud/VLFileCloud.h"
#include "cloud/support/CloudStoreShell.h"
#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "foundation/TextEncoding.h"

namespace {

// One store under test, made and fed the same way whatever it is.
struct Store {
  const char* name;
  const char* fileName;
  const char* table;
  // Opens the store on `path` with `bound`; rows are added with `add`; `close` ends it.
  std::function<void(const std::string& path, const cloudstore::Bound& bound)> open;
  std::function<bool(int n, const std::string& padding)> add;
  std::function<uint64_t()> dropped;
  std::function<void()> close;
};

class StoreBoundTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!haveProgram("sqlite3")) GTEST_SKIP() << "the sqlite3 command is needed to check the file";
    const std::string which = GetParam();
    if (which == "data") {
      store_ = Store{"cloud data store",
                     VLCloud::kFileName,
                     "CloudData",
                     [this](const std::string& path, const cloudstore::Bound& bound) {
                       data_ = std::make_unique<VLCloud>(fromUtf8(path));
                       data_->setBound(bound);
                     },
                     [this](int n, const std::string& padding) {
                       return data_->addCloudData("Event", nlohmann::json{{"GUID", std::to_string(n)}},
                                                  nlohmann::json{{"n", n}, {"padding", padding}}, 0, 0);
                     },
                     [this] { return data_->droppedRows(); },
                     [this] { data_.reset(); }};
    } else {
      store_ = Store{"cloud file store",
                     VLFileCloud::kFileName,
                     "CloudFileData",
                     [this](const std::string& path, const cloudstore::Bound& bound) {
                       files_ = std::make_unique<VLFileCloud>(fromUtf8(path));
                       files_->setBound(bound);
                     },
                     [this](int n, const std::string& padding) {
                       CloudFileRecord record;
                       record.Type = 1;
                       record.filePath = fromUtf8("/home/nobody/" + std::to_string(n) + padding);
                       record.FileID = "id" + std::to_string(n);
                       record.SHA256 = std::string(64, 'a');
                       record.Size = n;
                       return files_->addFile(record);
                     },
                     [this] { return files_->droppedRows(); },
                     [this] { files_.reset(); }};
    }
    path_ = dir_ / store_.fileName;
  }

  int64_t count(const std::string& what) {
    return std::stoll(shellQuery(path_, "SELECT " + what + " FROM " + store_.table + ";"));
  }
  // The file alone, its journal written back when the store closed.
  int64_t fileBytes() {
    struct stat status {};
    return ::stat(path_.c_str(), &status) == 0 ? status.st_size : -1;
  }

  TempDir dir_;
  std::string path_;
  Store store_;
  std::unique_ptr<VLCloud> data_;
  std::unique_ptr<VLFileCloud> files_;
};

TEST_P(StoreBoundTest, PastItsRowsTheStoreKeepsTheNewestAndSaysHowManyWent) {
  cloudstore::Bound bound;
  bound.maxRows = 1000;
  bound.keptRows = 800;
  bound.maxBytes = int64_t(1) << 40;
  bound.keptBytes = bound.maxBytes;
  bound.checkEvery = 16;
  store_.open(path_, bound);
  testing::internal::CaptureStderr();
  constexpr int kRows = 5000;
  for (int n = 1; n <= kRows; ++n) ASSERT_TRUE(store_.add(n, std::string())) << n;
  const std::string log = testing::internal::GetCapturedStderr();
  const uint64_t dropped = store_.dropped();
  store_.close();

  const int64_t rows = count("COUNT(*)");
  std::printf("%s: %lld rows of %d kept, %llu dropped\n", store_.name, static_cast<long long>(rows), kRows,
              static_cast<unsigned long long>(dropped));
  EXPECT_LE(rows, bound.maxRows + bound.checkEvery);
  EXPECT_GE(rows, bound.keptRows);
  EXPECT_EQ(static_cast<int64_t>(dropped), kRows - rows);
  // The oldest went, the newest stay, with nothing missing in between.
  EXPECT_EQ(count("MAX(id)"), kRows);
  EXPECT_EQ(count("MIN(id)"), kRows - rows + 1);
  EXPECT_NE(log.find(std::string("| INFO  | Store ") + store_.fileName +
                     " kept within its bound of 1000 rows and 1048576 MB: dropped its "),
            std::string::npos)
      << log;
  // One line a minute, however often it dropped.
  size_t lines = 0;
  for (size_t at = log.find(" dropped its "); at != std::string::npos; at = log.find(" dropped its ", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST_P(StoreBoundTest, PastItsBytesTheFileStopsGrowing) {
  cloudstore::Bound bound;
  bound.maxRows = 1000000;
  bound.keptRows = 900000;
  bound.maxBytes = int64_t(2) << 20;
  bound.keptBytes = int64_t(7) << 18;
  bound.checkEvery = 16;
  // Rows of about 3 KB: the bound holds some 700 of them.
  const std::string padding(3000, 'p');
  store_.open(path_, bound);
  int n = 0;
  for (; n < 3000; ++n) ASSERT_TRUE(store_.add(n + 1, padding)) << n;
  store_.close();
  const int64_t first = fileBytes();
  // As much again: the file takes its free pages again instead of growing.
  store_.open(path_, bound);
  for (; n < 6000; ++n) ASSERT_TRUE(store_.add(n + 1, padding)) << n;
  store_.close();
  const int64_t second = fileBytes();
  const int64_t rows = count("COUNT(*)");
  std::printf("%s: 6000 rows of 3 KB, %lld kept, file %lld then %lld bytes (bound %lld)\n", store_.name,
              static_cast<long long>(rows), static_cast<long long>(first), static_cast<long long>(second),
              static_cast<long long>(bound.maxBytes));
  // The bound, the rows added between two looks, and the pages the store itself keeps.
  const int64_t slack = bound.checkEvery * 8192 + (int64_t(256) << 10);
  EXPECT_LE(first, bound.maxBytes + slack);
  EXPECT_LE(second, bound.maxBytes + slack);
  EXPECT_LT(rows, 1000);
  EXPECT_GT(rows, 300);
  EXPECT_EQ(count("MAX(id)"), 6000);
  EXPECT_EQ(count("MIN(id)"), 6000 - rows + 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreBoundTest, ::testing::Values("data", "files"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "data" ? "CloudDataStore" : "CloudFileStore";
                         });

}  // namespace
