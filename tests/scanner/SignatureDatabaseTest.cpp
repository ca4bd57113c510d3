/*
 * Tests how scans, reloads and shutdown share one signature database through counted references,
 * and what queries answer when none is published. The fixture begins the scanner without a
 * database, and the tests publish small ones whose fake units count their destruction in an array
 * indexed by unit number. Two tests hold a reference while a second thread publishes or ends, then
 * release it and check that the thread finishes and the units are gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "scanner/core/Scanner.h"
#include "scanner/support/FakeUnits.h"
#include "scanner/support/ScannerTestSupport.h"

namespace {

SignatureDatabase* makeDatabase(uint32_t generation) {
  auto* database = new SignatureDatabase;
  database->generation = generation;
  // Both units carry the generation as their number, so destroying one database adds 2 at that
  // index. Generations must stay below 16, the size of counts_.
  database->unit(UnitSlot::PathNames) = fakeUnit(generation);
  database->unit(UnitSlot::ScriptHeuristics) = fakeUnit(generation);
  return database;
}

class SignatureDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& c : counts_) c = 0;
    fakeUnitDestroyCounts = counts_;
    Scanner::begin(L"/nonexistent/data");
  }
  void TearDown() override {
    // Ending comes before the pointer is cleared: units destroyed here still count into counts_,
    // which dies with the fixture.
    Scanner::end();
    fakeUnitDestroyCounts = nullptr;
  }
  std::atomic<int> counts_[16] = {};
};

TEST_F(SignatureDatabaseTest, ReloadWaitsForTheScanThatHoldsTheOldGeneration) {
  Scanner::publishDatabase(makeDatabase(1));
  SignatureDatabase* held = Scanner::acquireDatabase();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->generation, 1u);

  std::atomic<bool> published{false};
  std::thread reload([&] {
    Scanner::publishDatabase(makeDatabase(2));
    published = true;
  });
  // New scans get the new generation at once, without waiting for the reload.
  SignatureDatabase* fresh = nullptr;
  while (!fresh || fresh->generation != 2) {
    // Until the reload has swapped, this may be generation 1 again. The extra reference goes back
    // at once, since one left over would keep the reload waiting even after held is released.
    if (fresh) fresh->release();
    fresh = Scanner::acquireDatabase();
  }
  fresh->release();
  // The old generation is still whole while the scan holds it, and the reload hasn't returned.
  EXPECT_FALSE(published.load());
  EXPECT_EQ(counts_[1].load(), 0);
  EXPECT_EQ(fakeUnitId(held->unit(UnitSlot::PathNames)), 1u);
  held->release();
  reload.join();
  EXPECT_TRUE(published.load());
  // Both units of the old generation went exactly once, and nothing of the new one.
  EXPECT_EQ(counts_[1].load(), 2);
  EXPECT_EQ(counts_[2].load(), 0);
}

TEST_F(SignatureDatabaseTest, ReloadWithoutScansDestroysAtOnce) {
  Scanner::publishDatabase(makeDatabase(3));
  Scanner::publishDatabase(makeDatabase(4));
  // No wait is needed before this check, because publishing returns only once the retired
  // generation is gone.
  EXPECT_EQ(counts_[3].load(), 2);
  EXPECT_TRUE(Scanner::isReady());
}

TEST_F(SignatureDatabaseTest, EndWhileScansRunAnswersNotReadyAndWaits) {
  Scanner::publishDatabase(makeDatabase(5));
  SignatureDatabase* held = Scanner::acquireDatabase();
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    Scanner::end();
    ended = true;
  });
  while (Scanner::isReady()) std::this_thread::yield();
  FileScanRequest request;
  request.flags = kScanVirus;
  request.path = L"/etc/hostname";
  FileScanResult result;
  // Ending withdraws the database first and then waits for held, so a scan arriving in between is
  // refused although generation 5 still exists.
  EXPECT_EQ(Scanner::scanFile(request, result), kScanNoDatabase);
  EXPECT_EQ(result.done, 0);
  EXPECT_FALSE(ended.load());
  held->release();
  stopper.join();
  EXPECT_EQ(counts_[5].load(), 2);
  // A second end finds nothing to destroy.
  Scanner::end();
  EXPECT_EQ(Scanner::exceptionList(), nullptr);
  Scanner::begin(nullptr);
}

TEST_F(SignatureDatabaseTest, QueriesAnswerNotReadyWithoutDatabase) {
  std::vector<BufferHit> hits(1);
  std::vector<UnitPath> paths(1);
  EXPECT_EQ(Scanner::scanRegistryBuffer(nullptr, 0, hits, nullptr), 0);
  EXPECT_EQ(Scanner::scanWmicBuffer(nullptr, 0, hits), 0);
  EXPECT_EQ(Scanner::scanBufferSignatures(nullptr, 0, hits, true), 0);
  EXPECT_EQ(Scanner::registryPaths(paths), 0);
  EXPECT_EQ(Scanner::applicationControlCategoryVersion(), 0u);
  // A query without a database leaves the caller's vectors as they were, here with one element
  // each.
  EXPECT_EQ(hits.size(), 1u);
  EXPECT_EQ(paths.size(), 1u);
  // This path gets 4 even without a database; the next one gets 0 now and 4 after the publish
  // below.
  EXPECT_EQ(Scanner::scanRegistryPath(L"\\REGISTRY\\A\\x", true), 4);
  EXPECT_EQ(Scanner::scanRegistryPath(L"\\REGISTRY\\MACHINE", true), 0);
  Scanner::publishDatabase(makeDatabase(6));
  EXPECT_EQ(Scanner::scanRegistryPath(L"\\REGISTRY\\MACHINE", true), 4);
  FileScanRequest request;
  FileScanResult result;
  EXPECT_EQ(Scanner::scanScriptBuffer(reinterpret_cast<const uint8_t*>("x"), 1, request, result, 0), kScanAnswered);
  EXPECT_TRUE(result.typeTags.count("ps1"));
}

TEST(ScannerModuleTest, DataDirectoryAndHexHelper) {
  struct DirCase {
    const wchar_t* given;
    const wchar_t* expected;
  };
  for (const DirCase& c :
       {DirCase{nullptr, L"/etc/vexo/"}, DirCase{L"/opt/x", L"/opt/x/"}, DirCase{L"/opt/y/", L"/opt/y/"}}) {
    Scanner::begin(c.given);
    EXPECT_EQ(Scanner::dataDirectoryWide(), c.expected);
    EXPECT_FALSE(Scanner::isReady());
    Scanner::end();
  }
  EXPECT_EQ(hexStringToBytes("4a5B"), std::string("\x4a\x5b"));
  // An odd number of digits or a character that is not hex gives an empty string, not the bytes
  // converted so far.
  EXPECT_EQ(hexStringToBytes("4a5"), "");
  EXPECT_EQ(hexStringToBytes("4g"), "");
  std::wstring self;
  EXPECT_TRUE(commandLineOfProcess(getpid(), self));
  EXPECT_NE(self.find(L"SignatureDatabaseTest"), std::wstring::npos);
  EXPECT_FALSE(commandLineOfProcess(-7, self));
}

}  // namespace
