#include <mutex>
#include <string>

#include "cloud/VLCloud.h"

namespace {

constexpr int kEmptySentRows = 10;
constexpr int kEmptySentToBothRows = 11;
constexpr int kDeleteEmptiedOfType = 12;
constexpr int kIdSpan = 19;
constexpr int kDeleteBelowId = 20;
constexpr int kEmptyTakenByEdrRows = 21;
constexpr int kWriteLock = 0;

constexpr int64_t kSecondsPerDay = 86400;
// The table is cut back to its newest million ids once its ids span more than 1.1 million.
// Ids are 64-bit: a busy agent passes 2^31 of them, and the cap must keep working there.
constexpr int64_t kIdSpanLimit = 1100000;
constexpr int64_t kIdsKept = 1000000;
constexpr int64_t kVacuumEvery = 6;
constexpr const char* kVacuumPeriodKey = "VacuumPeriod";

}  // namespace

void VLCloud::purge(bool requireSentToQMC, int retentionDays, bool vendorCloudOff) {
  if (!isOpen()) return;
  cloudstore::containedVoid("VLCloud", "purge", [&] {
    const int64_t cutoff = now() - static_cast<int64_t>(retentionDays) * kSecondsPerDay;
    {
      std::lock_guard<std::mutex> guard(lock(kWriteLock));
      SqliteEasy::SqliteQuery query = statement(requireSentToQMC ? kEmptySentToBothRows : kEmptySentRows).execute();
      query.bindNextInt64(cutoff);
      query.step();
    }
    if (vendorCloudOff) {
      // Rows still waiting for the EDR server keep their data whatever their age.
      std::lock_guard<std::mutex> guard(lock(kWriteLock));
      SqliteEasy::SqliteQuery query = statement(kEmptyTakenByEdrRows).execute();
      query.step();
    }
    {
      // Emptied rows of other types stay as keys, so their key is still refused.
      std::lock_guard<std::mutex> guard(lock(kWriteLock));
      SqliteEasy::SqliteQuery query = statement(kDeleteEmptiedOfType).execute();
      query.bindNextText("Event");
      query.step();
      query.reset();
      query.bindNextText("Repository");
      query.step();
    }
    {
      std::lock_guard<std::mutex> spanGuard(lock(kIdSpan));
      SqliteEasy::SqliteQuery span = statement(kIdSpan).execute();
      if (span.step() == SQLITE_ROW) {
        const int64_t lowest = span.getInt64(0);
        const int64_t highest = span.getInt64(1);
        span.reset();
        if (highest - lowest > kIdSpanLimit) {
          std::lock_guard<std::mutex> writeGuard(lock(kWriteLock));
          SqliteEasy::SqliteQuery cut = statement(kDeleteBelowId).execute();
          cut.bindNextInt64(highest - kIdsKept);
          cut.step();
        }
      }
    }
    const int64_t runs = cloudstore::parseDecimal64(getConfig(kVacuumPeriodKey, "0")) + 1;
    setConfig(kVacuumPeriodKey, std::to_string(runs));
    if (runs % kVacuumEvery == 0) {
      std::lock_guard<std::mutex> guard(lock(kWriteLock));
      executeOnce("vacuum;");
    }
  });
}
