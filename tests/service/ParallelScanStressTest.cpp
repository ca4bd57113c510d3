// A walk on eight scan threads through the real scan flow while the signature database is
// republished again and again: every file is scanned against one whole generation, every
// detection is acted on once, and the progress comes in walk order. Built and run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/Scanner.h"
#include "scanner/support/FakeUnits.h"
#include "scanner/support/ScannerTestSupport.h"
#include "service/ScanRequest.h"
#include "settings/SettingsDatabase.h"

namespace {

constexpr int kFiles = 240;

std::atomic<int64_t> tornGenerations{0};

// The path-name stage: checks its generation is intact from start to end and detects files
// whose name holds "evil".
DetectionList checkingStage(const FileStageInput& input, bool&) {
  const uint32_t before = fakeUnitId(input.database.unit(UnitSlot::PathNames));
  if (before != input.database.generation) tornGenerations.fetch_add(1);
  DetectionList hits;
  if (input.path.find(L"evil") != std::wstring::npos) hits.append(DetectionRecord::forSignature(L"Test.Evil"));
  std::this_thread::yield();
  if (fakeUnitId(input.database.unit(UnitSlot::PathNames)) != before) tornGenerations.fetch_add(1);
  return hits;
}

SignatureDatabase* makeDatabase(uint32_t generation) {
  auto* database = new SignatureDatabase;
  database->generation = generation;
  database->unit(UnitSlot::PathNames) = fakeUnit(generation);
  return database;
}

struct Walk {
  // When set, the first record waits (a few seconds at most) until a reload went past this
  // count, so that one surely happens while the threads scan, however fast the walk is.
  const std::atomic<uint32_t>* published = nullptr;
  uint32_t reloadAfter = 0;
  std::vector<std::pair<std::string, int32_t>> lines;
  int32_t scanned = 0;
  int32_t infected = 0;
  int actions = 0;
};

void record(ScanRequest& request, int32_t result, const DetectionRecord&, void* context) {
  Walk& walk = *static_cast<Walk*>(context);
  if (walk.published && walk.lines.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (walk.published->load() <= walk.reloadAfter && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  walk.lines.emplace_back(request.path, result);
}

TEST(ParallelScanStressTest, EightScanThreadsThroughRepeatedReloads) {
  TempDir dir;
  const std::string data = dir.file("data/");
  std::filesystem::create_directories(data + "Temp");
  dataDirectory = fromUtf8(data);
  for (int i = 0; i < kFiles; ++i)
    dir.write("tree/d" + std::to_string(i % 9) + "/" + (i % 8 == 0 ? "evil" : "file") + std::to_string(i),
              std::string(static_cast<size_t>(100 + i * 37 % 3000), static_cast<char>('a' + i % 26)));

  ScanStageTable table;
  table.file[static_cast<int>(ScanStage::PathNames)] = {UnitSlot::PathNames, &checkingStage};
  Scanner::setStageTable(table);
  Scanner::begin(fromUtf8(data).c_str());
  Scanner::publishDatabase(makeDatabase(1));
  SettingsDatabase settings;  // never opened: every key reads as its default

  std::atomic<uint32_t> published{1};
  const auto walk = [&](int32_t threads, uint32_t reloadAfter) {
    Walk result;
    if (threads > 1) {
      result.published = &published;
      result.reloadAfter = reloadAfter;
    }
    std::mutex actionsMutex;
    ScanRequest request;
    request.type = 5;
    request.origin = 5;
    request.scanThreads = threads;
    request.settings = &settings;
    request.setPath(dir.file("tree"));
    request.finalAction = [&](const CleanJobItem&) {
      std::lock_guard<std::mutex> lock(actionsMutex);
      ++result.actions;
    };
    request.scanPath(record, &result);
    result.scanned = request.scannedCount;
    result.infected = request.infectedCount;
    return result;
  };

  std::atomic<bool> scanning{true};
  std::thread reloader([&] {
    while (scanning.load()) {
      Scanner::publishDatabase(makeDatabase(published.load() + 1));
      published.fetch_add(1);
      std::this_thread::yield();
    }
  });
  const Walk one = walk(1, 0);
  const uint32_t afterFirst = published.load();
  const Walk eight = walk(8, afterFirst);
  scanning = false;
  reloader.join();

  EXPECT_EQ(tornGenerations.load(), 0);
  EXPECT_GT(published.load(), afterFirst) << "no reload happened during the parallel walk";
  EXPECT_EQ(eight.scanned, kFiles);
  EXPECT_EQ(eight.infected, kFiles / 8);
  EXPECT_EQ(eight.actions, kFiles / 8);
  EXPECT_EQ(eight.lines, one.lines);
  EXPECT_EQ(eight.infected, one.infected);

  Scanner::end();
  Scanner::setStageTable(ScanStageTable());
}

}  // namespace
