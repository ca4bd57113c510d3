// The report database's limits, applied as reports are written: a row for every detection, and
// nothing else ever deleted one, let one user's flood of detected files grow the file without end.
#include "foundation/Log.h"
#include "foundation/MutexLocker.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <algorithm>
#include <ctime>

namespace {

constexpr int32_t kDefaultCount = 5000;
constexpr int32_t kDefaultDays = 60;
constexpr int64_t kSecondsPerDay = 86400;
// The dates are looked at (a walk of the whole table, which has no index on them) at the first
// write and then at most this often.
constexpr auto kDateSweepInterval = std::chrono::seconds(60);
// Rows differ in size, so a cut by bytes is measured again after it: a few rounds at most.
constexpr int kByteRounds = 8;

}  // namespace

void ReportDatabase::setRetention(std::function<ReportRetention()> source) {
  std::lock_guard<std::mutex> guard(retentionMutex_);
  retentionSource_ = std::move(source);
}

ReportRetention ReportDatabase::retentionOf(SettingsDatabase& settings) {
  ReportRetention retention;
  // A limit of 0 or below keeps every report, as a switched-off one does.
  if (settings.getInt("CC.Reporting.LimitCount.Enable", 1) != 0)
    retention.maxCount = std::max(0, settings.getInt("CC.Reporting.LimitCount.Value", kDefaultCount));
  if (settings.getInt("CC.Reporting.LimitDate.Enable", 1) != 0)
    retention.maxDays = std::max(0, settings.getInt("CC.Reporting.LimitDate.Value", kDefaultDays));
  retention.maxBytes = kRetainedBytes;
  return retention;
}

uint64_t ReportDatabase::droppedReports() {
  MutexLocker lock(&mutex_);
  return dropped_;
}

std::optional<ReportRetention> ReportDatabase::currentRetention() {
  std::function<ReportRetention()> source;
  {
    std::lock_guard<std::mutex> guard(retentionMutex_);
    source = retentionSource_;
  }
  if (!source) return std::nullopt;
  return source();
}

int64_t ReportDatabase::dropOldestLocked(int64_t count) {
  if (count <= 0) return 0;
  sqlite3_stmt* statement = use(kDeleteOldest);
  sqlite3_bind_int64(statement, 1, count);
  if (sqlite3_step(statement) != SQLITE_DONE) {
    logSqliteError();
    rowCount_ = -1;
    return 0;
  }
  const int64_t dropped = sqlite3_changes(db_);
  if (rowCount_ >= 0) rowCount_ = std::max<int64_t>(0, rowCount_ - dropped);
  return dropped;
}

void ReportDatabase::keepWithinRetentionLocked(const std::optional<ReportRetention>& retention, int64_t oldestWritten) {
  if (!retention || !open_) return;
  int64_t dropped = 0;
  const auto now = std::chrono::steady_clock::now();
  const int64_t limit = static_cast<int64_t>(time(nullptr)) - retention->maxDays * kSecondsPerDay;
  // Reports age past the limit as time goes by, which a sweep a minute catches; one written
  // already past it goes at once.
  const bool writtenOld = oldestWritten != 0 && oldestWritten < limit;
  if (retention->maxDays > 0 &&
      (writtenOld || lastSweptDays_ != retention->maxDays ||
       lastDateSweep_ == std::chrono::steady_clock::time_point() || now - lastDateSweep_ >= kDateSweepInterval)) {
    lastDateSweep_ = now;
    lastSweptDays_ = retention->maxDays;
    sqlite3_stmt* statement = use(kDeleteOlder);
    sqlite3_bind_int64(statement, 1, limit);
    if (sqlite3_step(statement) == SQLITE_DONE) {
      const int64_t old = sqlite3_changes(db_);
      dropped += old;
      if (rowCount_ >= 0) rowCount_ = std::max<int64_t>(0, rowCount_ - old);
    }
  }
  auto countRows = [this] {
    if (rowCount_ >= 0) return;
    sqlite3_stmt* statement = use(kCountAll);
    if (sqlite3_step(statement) == SQLITE_ROW) rowCount_ = sqlite3_column_int64(statement, 0);
    sqlite3_reset(statement);
  };
  if (retention->maxCount > 0) {
    countRows();
    if (rowCount_ > retention->maxCount) dropped += dropOldestLocked(rowCount_ - retention->maxCount);
  }
  if (retention->maxBytes > 0) {
    // Once over, down to seven eighths of the bound, so that a full database does not drop its
    // oldest report at every write.
    const int64_t kept = retention->maxBytes / 8 * 7;
    for (int round = 0; round < kByteRounds; ++round) {
      sqlite3_stmt* statement = use(kUsedBytes);
      if (sqlite3_step(statement) != SQLITE_ROW) break;
      const int64_t used = sqlite3_column_int64(statement, 0) * sqlite3_column_int64(statement, 1);
      sqlite3_reset(statement);
      if (used <= (round == 0 ? retention->maxBytes : kept)) break;
      countRows();
      if (rowCount_ <= 0) break;
      const double excess = static_cast<double>(used - kept) / static_cast<double>(used);
      dropped += dropOldestLocked(std::max<int64_t>(1, static_cast<int64_t>(rowCount_ * excess) + 1));
    }
  }
  if (dropped == 0) return;
  dropped_ += static_cast<uint64_t>(dropped);
  // A user's flood of detections makes the database drop a report at each new one: a line a
  // minute, with the running total, says it.
  uint64_t heldBack = 0;
  if (droppedLines_.admit("dropped", &heldBack))
    logLine("INFO ",
            "Report database kept within its limits of %d reports, %d days and %lld MB (0: none): dropped its "
            "%lld oldest reports, %llu so far%s\n",
            retention->maxCount, retention->maxDays, static_cast<long long>(retention->maxBytes >> 20),
            static_cast<long long>(dropped), static_cast<unsigned long long>(dropped_), heldBackNote(heldBack).c_str());
}
