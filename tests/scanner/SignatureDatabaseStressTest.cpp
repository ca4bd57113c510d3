#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "scanner/core/Scanner.h"
#include "scanner/support/FakeUnits.h"
#include "scanner/support/ScannerTestSupport.h"

// Many scans against a stream of reloads: every scan must see one whole generation from its
// first to its last step, no reload may free a generation a scan still holds, and every retired
// generation must be freed exactly once. Built and run under ThreadSanitizer too.
namespace {

constexpr int kScanThreads = 16;
constexpr uint32_t kPublishes = 1000;

std::atomic<int64_t> stageCalls{0};
std::atomic<int64_t> tornGenerations{0};

// A path-name stage that checks its generation is intact at its start and end.
DetectionList checkingStage(const FileStageInput& input, bool&) {
  const uint32_t before = fakeUnitId(input.database.unit(UnitSlot::PathNames));
  if (before != input.database.generation) tornGenerations.fetch_add(1);
  std::this_thread::yield();
  if (fakeUnitId(input.database.unit(UnitSlot::PathNames)) != before) tornGenerations.fetch_add(1);
  stageCalls.fetch_add(1);
  return DetectionList();
}

SignatureDatabase* makeDatabase(uint32_t generation) {
  auto* database = new SignatureDatabase;
  database->generation = generation;
  database->unit(UnitSlot::PathNames) = fakeUnit(generation);
  return database;
}

TEST(SignatureDatabaseStressTest, SixteenScannersAgainstAThousandReloads) {
  TempDir dir;
  const std::string file = dir.file("sample.bin");
  ASSERT_TRUE(writeBytes(file, patternBytes(64, 9)));
  std::vector<std::atomic<int>> counts(kPublishes + 2);
  fakeUnitDestroyCounts = counts.data();
  const int64_t aliveBefore = fakeUnitsAlive.load();

  ScanStageTable table;
  table.file[static_cast<int>(ScanStage::PathNames)] = {UnitSlot::PathNames, &checkingStage};
  Scanner::setStageTable(table);
  Scanner::begin(std::wstring(dir.path().begin(), dir.path().end()).c_str());
  Scanner::publishDatabase(makeDatabase(1));

  std::atomic<bool> done{false};
  std::atomic<int64_t> scans{0}, failures{0};
  std::atomic<int> running{0};
  std::vector<std::thread> scanners;
  for (int t = 0; t < kScanThreads; ++t) {
    scanners.emplace_back([&, t] {
      FileScanRequest request;
      request.flags = kScanVirus;
      request.noCache = 1;
      request.path = std::wstring(file.begin(), file.end());
      bool counted = false;
      while (!done.load()) {
        if (t % 2 == 0) {
          FileScanResult result;
          if (Scanner::scanFile(request, result) != kScanAnswered || result.done != 1) failures.fetch_add(1);
        } else {
          // A bare reference, held across a yield, the way every query holds one.
          Scanner::DatabaseReference reference;
          if (!reference || fakeUnitId(reference->unit(UnitSlot::PathNames)) != reference->generation)
            failures.fetch_add(1);
          std::this_thread::yield();
        }
        scans.fetch_add(1);
        if (!counted) {
          counted = true;
          running.fetch_add(1);
        }
      }
    });
  }
  // The reloads race the scans only once every scanner is under way: on a busy machine the
  // thousand reloads can otherwise be over before the first scanner thread is scheduled.
  while (running.load() < kScanThreads) std::this_thread::yield();
  for (uint32_t generation = 2; generation <= kPublishes + 1; ++generation) {
    Scanner::publishDatabase(makeDatabase(generation));
    // The reload returns only once the generation it retired is gone.
    EXPECT_EQ(counts[generation - 1].load(), 1) << generation;
  }
  done = true;
  for (std::thread& t : scanners) t.join();
  Scanner::end();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(tornGenerations.load(), 0);
  EXPECT_GT(scans.load(), 0);
  EXPECT_GT(stageCalls.load(), 0);
  for (uint32_t generation = 1; generation <= kPublishes + 1; ++generation) {
    EXPECT_EQ(counts[generation].load(), 1) << "generation " << generation;
  }
  EXPECT_EQ(fakeUnitsAlive.load(), aliveBefore);
  fakeUnitDestroyCounts = nullptr;
  Scanner::setStageTable(ScanStageTable());
}

}  // namespace
