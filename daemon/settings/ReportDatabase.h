#pragma once

#include "foundation/LogThrottle.h"
#include "settings/ReportIdentityCache.h"
#include "settings/ReportRecord.h"
#include "settings/ThreatReport.h"

#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class SettingsDatabase;

// What the report database keeps, applied as reports are written: at most `maxCount` reports
// and none dated more than `maxDays` days ago, the oldest going first, and at most `maxBytes` of
// data (a row per detection can be long: it names paths, archives and their members). 0 stands
// for no limit.
struct ReportRetention {
  int32_t maxCount = 0;
  int32_t maxDays = 0;
  int64_t maxBytes = 0;
};

// The report database "vexo_002.dat": table `reports`, one row per report, kept until the
// management server collects them by id. One connection, one mutex; every statement is
// prepared at open and reused. Nothing here throws: a closed database gives fixed results
// and a failed statement is reported on standard error.
class ReportDatabase {
 public:
  static constexpr int kCurrentVersion = 3;

  static ReportDatabase* instance();

  ReportDatabase();
  // For programs that must not run the machine identity collection (tests, benchmarks).
  ReportDatabase(ReportIdentityCache::Collector collector, ReportIdentityCache::Clock clock);
  ~ReportDatabase();

  ReportDatabase(const ReportDatabase&) = delete;
  ReportDatabase& operator=(const ReportDatabase&) = delete;

  void open(const std::string& path);
  void finalize();
  bool isOpen();

  void insert(const ReportRecord& record, bool storeDate);

  // Where the limits come from, asked before each write (never under the database's lock); an
  // empty source keeps every report, as a database that no service runs does.
  void setRetention(std::function<ReportRetention()> source);
  // The settings' limits: `CC.Reporting.LimitCount.Value` reports (5000) while
  // `CC.Reporting.LimitCount.Enable` is not 0, `CC.Reporting.LimitDate.Value` days (60) while
  // `CC.Reporting.LimitDate.Enable` is not 0 (both 1 by default), and kRetainedBytes always.
  static ReportRetention retentionOf(SettingsDatabase& settings);
  static constexpr int64_t kRetainedBytes = int64_t(64) << 20;
  // Reports dropped by the limits since the database was made.
  uint64_t droppedReports();

  // While a Batch lives, the reports that its own thread inserts are held back and written
  // together, in the order they came, in one transaction when the outermost Batch of that
  // thread ends: a burst of detections then costs one commit instead of one per report.
  // Ids and rows are those that inserting the reports one by one would give. When the
  // transaction cannot be completed it is rolled back and the reports are inserted one by
  // one, so a report that cannot be written is reported and lost alone. Reports of other
  // threads are written at once, as without a Batch.
  class Batch {
   public:
    explicit Batch(ReportDatabase* database);  // null: holds nothing back
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    ReportDatabase* database_;  // null when this Batch holds nothing back
  };

  // 0 when the table has no row (the management server asks for the reports after it),
  // -1 when not open.
  int32_t lastReportId();
  std::vector<ReportRecord> listReportsAfter(int32_t id, int32_t limit);
  // What the management server pages out: the reports after `id` in id order, at most
  // `limit` (-1: no limit), each handed to `take` until it returns false. Only the first
  // `fields` integers and texts are read (7 or 40; the rest stay empty) and no local date
  // text; one record is reused for every row, and the database stays locked meanwhile.
  void forEachReportAfter(int32_t id, int32_t limit, int fields, const std::function<bool(const ReportRecord&)>& take);
  int32_t countReportsAfter(int32_t type, int32_t id);
  std::vector<ReportRecord> listAllReports();
  std::vector<ReportRecord> listReportsOfType(int32_t type);
  std::vector<ReportRecord> listReportsOfTypeAfter(int32_t type, int32_t id, int32_t limit);
  void deleteReport(int32_t id);
  void deleteAllReports();
  void deleteReportsOlderThan(int32_t days);
  // Keeps the newest keepCount reports of every type, and of the older ones those whose
  // `i15` exceeds i15Limit.
  void pruneReports(int32_t keepCount, int32_t i15Limit);

  // Report builders. Each completes its record through submit(); a report that cannot
  // be written is lost.
  void submit(ReportRecord& record, bool storeDate);
  void reportMalwareFound(SettingsDatabase& settings, const ThreatReport& report);
  void reportUpdate(const std::wstring& text, int32_t number);
  void reportTextEvent(const std::wstring& first, const std::wstring& second, const std::wstring& third);
  void reportServerConnected(int64_t secondsSinceLastDisconnect);
  void reportServerDisconnected(int64_t secondsConnected);
  void reportSettingsChange(SettingsDatabase& settings, int32_t subType, int32_t number, const std::wstring& text);
  void reportScanStatistics(SettingsDatabase& settings, const std::wstring& requester, int32_t scanType, int32_t second,
                            int32_t third, int64_t startTime, int64_t endTime, int32_t filesScanned,
                            int32_t infectedFiles, int32_t taskId, int32_t origin);
  void reportDeviceEvent(const std::wstring& identifier, const std::wstring& displayName, int64_t deviceClass,
                         int64_t bus, bool letIn, int64_t time);

  // Drops the shared machine identity so that the next report collects it again.
  void refreshMachineIdentity();

 private:
  enum Statement {
    kBegin,
    kEnd,
    kListAll,
    kListOfType,
    kListOfTypeAfter,
    kListOfTypeAfterLimited,
    kCountAfter,
    kInsertNow,
    kInsertDated,
    kDeleteAll,
    kDeleteById,
    kLastId,
    kListAfter,
    kListAfterLimited,
    kDeleteOlder,
    kListNarrowForServer,
    kListForServer,
    kCountAll,
    kDeleteOldest,
    kUsedBytes,
    kPreparedAtOpen,  // the statements above are prepared together at open
    kSetVersion = kPreparedAtOpen,
    kStatementCount
  };

  struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

  bool openLocked(const std::string& path);
  bool execScript(const std::string& script);
  int readVersion();
  bool updateSchema(int version);  // false stops the open
  int upgradeToVersion2();
  int upgradeToVersion3();
  void setVersion(int version);
  bool prepareStatements();
  void closeConnection();
  void releaseAll();
  void logSqliteError();
  int insertLocked(const ReportRecord& record, bool storeDate, bool reportFailure);
  bool writeInOneTransaction(const std::vector<std::pair<ReportRecord, bool>>& reports);
  void writeHeldBackLocked();
  sqlite3_stmt* use(Statement which);
  // The limits in force now: the source's answer, asked without the lock held.
  std::optional<ReportRetention> currentRetention();
  // `oldestWritten`: the earliest date among the reports just written (0 for none dated).
  void keepWithinRetentionLocked(const std::optional<ReportRetention>& retention, int64_t oldestWritten);
  int64_t dropOldestLocked(int64_t count);
  std::vector<ReportRecord> readRows(sqlite3_stmt* statement);

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::string path_;
  bool open_ = false;
  sqlite3* db_ = nullptr;
  std::array<StatementHandle, kStatementCount> statements_;
  ReportIdentityCache identity_;
  // The Batch in force: its thread, how deeply nested, and the reports (with their
  // store-date flag) held back until it ends. Guarded by mutex_.
  std::thread::id batchThread_;
  int batchDepth_ = 0;
  std::vector<std::pair<ReportRecord, bool>> heldBack_;
  // The limits' source (guarded by retentionMutex_, never held with mutex_), the reports the
  // table holds (-1: to be counted again), when the dates were last looked at, and what was
  // dropped. The rest under mutex_.
  std::mutex retentionMutex_;
  std::function<ReportRetention()> retentionSource_;
  int64_t rowCount_ = -1;
  std::chrono::steady_clock::time_point lastDateSweep_{};
  int32_t lastSweptDays_ = 0;
  uint64_t dropped_ = 0;
  LogThrottle droppedLines_{std::chrono::seconds(60)};
};
