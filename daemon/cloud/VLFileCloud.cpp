/*
 * Stores file records in one SQLite table and hands them out by destination flag, by key or in
 * resumable batches. The constructor brings the schema up to date before it installs the numbered
 * statements, and every later operation picks its SQL and its mutex by the same number. Public
 * methods first check that the store is open, then do their work inside a containing wrapper that
 * supplies the failure answer. addFile sets rows waiting, readBatch delivers them, markSent writes
 * the flags and purge deletes what both sides have. Reading positions and the last compaction time
 * live in the configuration table beside the records, so they survive a restart.
 */
#include "cloud/VLFileCloud.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <utility>

#include "foundation/Log.h"
#include "foundation/TextEncoding.h"

namespace {

constexpr const char* kStore = "VLFileCloud";

// Every lookup selects the same ten columns in the same order, so one reader fills each member
// of a record from its own column.
#define VEXO_FILE_COLUMNS \
  "`id`, `Type`, `FileID`, `SHA256`, `QuarantinePath`, `Size`, `Date`, `SentToVL`, `SentToEDR`, `filePath`"

// The position in this array is the statement number used by the enum below, by the lookup table
// in findFiles and by kBoundStatements. Inserting an entry in the middle shifts all of those, so
// new statements belong at the end. Parameters are bound strictly left to right, so changing the
// order of question marks means changing the binding code too.
const char* const kStatements[] = {
    /* 0 */
    "INSERT INTO `CloudFileData` (`Type`, `FileID`, `SHA256`, `QuarantinePath`, `Size`, `Date`, `SentToVL`, "
    "`SentToEDR`, `filePath`) VALUES (?,?,?,?,?,?,?,?,?);",
    /* 1 */
    "SELECT `id`, `Type`, `FileID`, `SHA256`, `QuarantinePath`, `Size`, `Date`, `SentToVL`, `SentToEDR` , `filePath` "
    "FROM `CloudFileData` WHERE `SentToVL`=? AND `id` > ? ORDER BY `id` ASC LIMIT ?;",
    /* 2 */
    "SELECT `id`, `Type`, `FileID`, `SHA256`, `QuarantinePath`, `Size`, `Date`, `SentToVL`, `SentToEDR`, `filePath` "
    "FROM `CloudFileData` WHERE `SentToEDR`=? AND `id` > ? ORDER BY `id` ASC LIMIT ?;",
    /* 3 */ "SELECT " VEXO_FILE_COLUMNS " FROM `CloudFileData` WHERE `FileID`=? ORDER BY `id` ASC LIMIT ?;",
    /* 4 */
    "SELECT " VEXO_FILE_COLUMNS " FROM `CloudFileData` WHERE `FileID`=? AND `SentToVL`=? ORDER BY `id` ASC LIMIT ?;",
    /* 5 */
    "SELECT " VEXO_FILE_COLUMNS " FROM `CloudFileData` WHERE `FileID`=? AND `SentToEDR`=? ORDER BY `id` ASC LIMIT ?;",
    /* 6 */ "SELECT " VEXO_FILE_COLUMNS " FROM `CloudFileData` WHERE `FilePath`=? ORDER BY `id` ASC LIMIT ?;",
    /* 7 */
    "SELECT " VEXO_FILE_COLUMNS " FROM `CloudFileData` WHERE `FilePath`=? AND `SentToVL`=? ORDER BY `id` ASC LIMIT ?;",
    /* 8 */
    "SELECT " VEXO_FILE_COLUMNS " FROM `CloudFileData` WHERE `FilePath`=? AND `SentToEDR`=? ORDER BY `id` ASC LIMIT ?;",
    /* 9 */
    "SELECT " VEXO_FILE_COLUMNS " FROM `CloudFileData` WHERE `SHA256`=? AND `Size`=? ORDER BY `id` ASC LIMIT ?;",
    /* 10 */
    "SELECT " VEXO_FILE_COLUMNS
    " FROM `CloudFileData` WHERE `SHA256`=? AND `Size`=? AND `SentToVL`=? ORDER BY `id` ASC LIMIT ?;",
    /* 11 */
    "SELECT " VEXO_FILE_COLUMNS
    " FROM `CloudFileData` WHERE `SHA256`=? AND `Size`=? AND `SentToEDR`=? ORDER BY `id` ASC LIMIT ?;",
    /* 12 */
    "UPDATE `CloudFileData` SET `SHA256`=?, `QuarantinePath`=?, `Size`=?, `Date`=?, `SentToVL`=?, `SentToEDR`=? WHERE "
    "`FileID`=?;",
    /* 13 */
    "UPDATE `CloudFileData` SET `SHA256`=?, `QuarantinePath`=?, `Size`=?, `Date`=?, `SentToVL`=?, `SentToEDR`=? WHERE "
    "`FilePath`=?;",
    /* 14 */ "UPDATE `CloudFileData` SET `SentToVL`=? WHERE `id`=?;",
    /* 15 */ "UPDATE `CloudFileData` SET `SentToEDR`=? WHERE `id`=?;",
    /* 16 */ "DELETE FROM `CloudFileData` WHERE `SHA256`=? AND `Size`=?;",
    /* 17 */ "SELECT count(id) FROM `CloudFileData`;",
    /* 18 */ "DELETE FROM `CloudFileData` WHERE `SentToVL` > 0 AND `SentToEDR` > 0 AND `Type` IN (1, 2);",
    /* 19 */ "SELECT `Value` FROM 'CloudFileConfig' WHERE `Key`=?;",
    /* 20 */ "INSERT INTO `CloudFileConfig` (`Key`, `Value`) VALUES (?,?);",
    /* 21 */ "DELETE FROM `CloudFileConfig` WHERE `Key`=?",
    // A file identity reused by a new path (the file it named is gone): the row moves to the
    // new path and facts and waits for both destinations again.
    /* 22 */
    "UPDATE `CloudFileData` SET `Type`=?, `SHA256`=?, `QuarantinePath`=?, `Size`=?, `Date`=?, `SentToVL`=0, "
    "`SentToEDR`=0, `filePath`=? WHERE `FileID`=?;",
    // The bound's: the span of ids, the bytes of the pages in use, the rows below an id and
    // their delete.
    /* 23 */ "SELECT MIN(id), MAX(id) FROM `CloudFileData`;",
    /* 24 */ SqliteEasy::kUsedPagesSql,
    /* 25 */ "SELECT COUNT(*) FROM `CloudFileData` WHERE `id` < ?;",
    /* 26 */ "DELETE FROM `CloudFileData` WHERE `id` < ?;",
};
#undef VEXO_FILE_COLUMNS
constexpr int kStatementCount = sizeof kStatements / sizeof kStatements[0];
// Adjacent string literals join silently, so a forgotten comma would merge two statements and
// shift those after it. The count catches that, but not two entries that were swapped.
static_assert(kStatementCount == 27);

// Each value must equal its entry's position in kStatements and also names the mutex taken around
// it. findFiles takes 3 to 11 from its own table and the bound receives 23 to 26 through
// kBoundStatements.
enum : int {
  kInsert = 0,
  kBatchVL = 1,
  kBatchEDR = 2,
  kByPath = 6,
  kUpdateByPath = 13,
  kMarkVL = 14,
  kMarkEDR = 15,
  kDeleteBySha256Size = 16,
  kCount = 17,
  kDeleteHandled = 18,
  kSelectConfig = 19,
  kInsertConfig = 20,
  kDeleteConfig = 21,
  kMoveFileId = 22,
};
// The same number as kInsert, so a vacuum and an insert wait for each other.
constexpr int kVacuumLock = 0;
// The bound's deletes keep apart from inserts and the vacuum, as those keep apart from each other.
constexpr cloudstore::BoundStatements kBoundStatements{23, 24, 25, 26, kVacuumLock};

// Compared with a record's operation field; any other value means store the record. Records read
// back carry 1, so passing one to addFile again never deletes.
constexpr int kDeleteOperation = 3;
// Used for two tests in readBatchContained: how close the start must be to the end of the rows
// seen before, and how few rows the first pass may return, for a second pass from the beginning.
constexpr uint64_t kWrapWindow = 128;
constexpr uint64_t kPurgeRowLimit = 51000;
// Four days: 4 * 86400 seconds.
constexpr int64_t kVacuumPeriodSeconds = 345600;
constexpr const char* kLastVacuumKey = "lastVacuum";

// The unique FileID index leaves empty identities out: files without one are all kept.
constexpr const char* kFileIdIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS 'CloudFileData_SHA256Size' ON `CloudFileData` (`FileID` ASC) WHERE `FileID` <> "
    "'';";

// Names of the two configuration values kept per destination: the row count at the previous read,
// renewed on each read, and the position, renewed only when a pass returned rows.
struct Destination {
  const char* countKey;
  const char* indexKey;
};

// Destinations 1 and 2 keep a position; any other reads from the start every time.
const Destination* destinationKeys(int destination) {
  // Static, so the pointers handed out stay valid after the function returns.
  static const Destination vl{"lastCountVL", "lastIndexVL"};
  static const Destination edr{"lastCountEDR", "lastIndexEDR"};
  if (destination == 1) return &vl;
  if (destination == 2) return &edr;
  return nullptr;
}

std::string formatUnsigned(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return text;
}

std::string formatSeconds(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  return text;
}

}  // namespace

// The gap between each limit and its kept value spares a cut on every insert: after a cut by rows,
// 20,000 more id positions fit before the next one. The shifts turn megabytes into bytes, 64 << 20
// being 67,108,864.
cloudstore::Bound VLFileCloud::defaultBound() {
  cloudstore::Bound bound;
  bound.maxRows = 200000;
  bound.keptRows = 180000;
  bound.maxBytes = int64_t(64) << 20;
  bound.keptBytes = int64_t(56) << 20;
  return bound;
}

// The order matters: the statements refer to tables and to the filePath column that upgradeSchema
// creates, and getConfig needs the statements installed by prepare. A store without a compaction
// time gets the current one, so the first periodic vacuum falls due a full period later instead of
// at once.
VLFileCloud::VLFileCloud(const std::wstring& path)
    : file_(kStore, path), bound_(kFileName, defaultBound(), kBoundStatements) {
  upgradeSchema();
  file_.prepare(kStatements, kStatementCount);
  executeOnce(cloudstore::kJournalSizeLimit);
  if (getConfig(kLastVacuumKey, std::string()).empty()) setConfig(kLastVacuumKey, formatSeconds(now()));
}

VLFileCloud::~VLFileCloud() = default;

void VLFileCloud::setClock(cloudstore::Clock clock) { file_.setClock(std::move(clock)); }

// ---- Opening and schema. ----

void VLFileCloud::upgradeSchema() {
  if (!isOpen()) return;
  version_ = file_.readVersion();
  debugTrace("VLFileCloud: Current version is %d\n", version_);
  // Each step writes its own version number when it ends, so an upgrade stopped after createSchema
  // is found as version 1 at the next open and continues from there.
  switch (version_) {
    case 2:
      debugTrace("VLFileCloud: Final Version\n");
      return;
    case 0:
      debugTrace("VLFileCloud: Upgrade to 1\n");
      createSchema();
      debugTrace("VLFileCloud: Upgrade to 2\n");
      upgradeToVersion2();
      debugTrace("VLFileCloud: Final Version\n");
      return;
    case 1:
      debugTrace("VLFileCloud: Upgrade to 2\n");
      narrowFileIdIndex();
      upgradeToVersion2();
      debugTrace("VLFileCloud: Final Version\n");
      return;
    default:
      debugTrace("VLFileCloud: Unknown version, refusing to work with DB\n");
      // From here on isOpen() is false, which is what makes the other methods return early and
      // leaves a file of an unknown layout as it is.
      file_.close();
      return;
  }
}

void VLFileCloud::createSchema() {
  // Autoincrement keeps SQLite from giving a deleted row's id to a new one, so ids rise in order
  // of insertion, as the batch reads and the bound expect. The last list entry declares two
  // columns, Size and Date. filePath is absent because version 2 adds it.
  executeOnce(cloudstore::createTableSql(
      "CloudFileData",
      {"'id' integer primary key autoincrement", "'Type' tinyint not null", "'FileID' text not null",
       "'SHA256' text not null", "'QuarantinePath' text default ''", "'Size' integer default 0,'Date' integer not null",
       "'SentToVL' tinyint not null", "'SentToEDR' tinyint not null"}));
  // The index name speaks of SHA256 and size, but the indexed column is FileID. Its uniqueness is
  // what makes an insert fail in addFileContained when another row already holds the identity.
  executeOnce(kFileIdIndex);
  executeOnce("CREATE INDEX IF NOT EXISTS 'CloudFileData_SHA256' ON `CloudFileData` (`SHA256` ASC);");
  executeOnce("CREATE INDEX IF NOT EXISTS 'CloudFileData_SentToVL' ON `CloudFileData` (`SentToVL` ASC);");
  executeOnce("CREATE INDEX IF NOT EXISTS 'CloudFileData_SentToEDR' ON `CloudFileData` (`SentToEDR` ASC);");
  executeOnce(cloudstore::createTableSql("CloudFileConfig", {"'Key' text primary key not null", "'Value' text"}));
  executeOnce("INSERT INTO `CloudFileConfig` (`Key`, `Value`) VALUES ('VLLastIndex','1');");
  // WAL mode is recorded in the database file itself, so setting it once at creation is enough for
  // later opens.
  executeOnce("PRAGMA journal_mode=WAL;");
  // Written last: a creation interrupted earlier leaves the version at 0 and is run again at the
  // next open.
  executeOnce("PRAGMA user_version=1;");
}

void VLFileCloud::narrowFileIdIndex() {
  // A file of the first layout may carry the index over every FileID, the empty one included,
  // which refuses every second file without an identity.
  executeOnce("DROP INDEX IF EXISTS 'CloudFileData_SHA256Size';");
  // The drop has to come first. The old index bears the same name, and with IF NOT EXISTS this
  // statement would otherwise leave it in place.
  executeOnce(kFileIdIndex);
}

void VLFileCloud::upgradeToVersion2() {
  // Rows from version 1 get an empty path. Some statements spell the column FilePath; SQLite
  // ignores case in column names.
  executeOnce("ALTER TABLE CloudFileData ADD COLUMN filePath text default '';");
  executeOnce("PRAGMA user_version=2;");
}

// ---- Configuration. ----

std::string VLFileCloud::getConfig(const std::string& key, const std::string& defaultValue) {
  return file_.readConfig(kSelectConfig, key, defaultValue);
}

bool VLFileCloud::setConfig(const std::string& key, const std::string& value) {
  // Key is the table's primary key, so the old row must go before the new one can be inserted.
  return file_.replaceConfig(kDeleteConfig, kDeleteConfig, kInsertConfig, kInsertConfig, key, value);
}

// ---- Records. ----

CloudFileRecord VLFileCloud::readRecord(const SqliteEasy::SqliteQuery& query) {
  // The query must be standing on a row, that is, its last step returned SQLITE_ROW. The numbers
  // are positions in the select list.
  CloudFileRecord record;
  record.id = query.getInt64(0);
  record.Type = query.getInt(1);
  record.FileID = query.getText(2);
  record.SHA256 = query.getText(3);
  record.QuarantinePath = query.getWide(4);
  record.Size = query.getInt64(5);
  record.Date = query.getInt64(6);
  record.SentToVL = query.getInt(7) != 0;
  record.SentToEDR = query.getInt(8) != 0;
  record.filePath = query.getWide(9);
  record.operation = 1;
  return record;
}

bool VLFileCloud::addFile(const CloudFileRecord& record) {
  if (!isOpen()) return false;
  // The locks taken inside are released before the bound runs below. That matters because the
  // bound's deletes take lock 0, the one an insert holds, and a std::mutex must not be locked
  // twice by the same thread.
  const bool written = cloudstore::contained(kStore, "addFile", false, [&] { return addFileContained(record); });
  // An update in place counts too: it can make a row longer.
  if (written && record.operation != kDeleteOperation && bound_.added()) keepWithinBound();
  return written;
}

// Looks the path up first, then updates the stored row, inserts a new one or, when the insert hits
// a held FileID, moves that row. Each statement has its own scope, so its lock is released before
// the next is taken.
bool VLFileCloud::addFileContained(const CloudFileRecord& record) {
  if (record.operation == kDeleteOperation) {
    std::lock_guard<std::mutex> guard(lock(kDeleteBySha256Size));
    SqliteEasy::SqliteQuery query = statement(kDeleteBySha256Size).execute();
    query.bindNextText(record.SHA256);
    query.bindNextInt64(record.Size);
    // A delete that matches no row completes as well, so true does not prove that a row was
    // removed.
    return cloudstore::stepDone(query);
  }

  bool stored = false;
  bool unchanged = false;
  {
    std::lock_guard<std::mutex> guard(lock(kByPath));
    SqliteEasy::SqliteQuery query = statement(kByPath).execute();
    query.bindNextWide(record.filePath);
    query.bindNextInt(1);
    if (query.step() == SQLITE_ROW) {
      stored = true;
      // Only hash and size are compared. A record that differs just in type, date or quarantine
      // path counts as unchanged and does not alter the row.
      unchanged = query.getText(3) == record.SHA256 && query.getInt64(5) == record.Size;
    }
  }
  // Leaving before any write keeps the flags, so a file already delivered is not queued again.
  if (unchanged) return true;

  // A zero date means the caller gave none.
  const int64_t date = record.Date != 0 ? record.Date : now();
  if (stored) {
    std::lock_guard<std::mutex> guard(lock(kUpdateByPath));
    SqliteEasy::SqliteQuery query = statement(kUpdateByPath).execute();
    query.bindNextText(record.SHA256);
    query.bindNextWide(record.QuarantinePath);
    query.bindNextInt64(record.Size);
    query.bindNextInt64(date);
    // Both flags are cleared whatever the record says, since the new content has reached neither
    // destination. The row keeps its id, Type and FileID, so it may lie before a saved position;
    // the second pass in readBatchContained can still reach it.
    query.bindNextInt(0);
    query.bindNextInt(0);
    query.bindNextWide(record.filePath);
    return cloudstore::stepDone(query);
  }

  // Declared outside the block so that the insert's query and lock are gone before the move below
  // begins.
  int inserted = SQLITE_OK;
  {
    std::lock_guard<std::mutex> guard(lock(kInsert));
    SqliteEasy::SqliteQuery query = statement(kInsert).execute();
    query.bindNextInt(record.Type);
    query.bindNextText(record.FileID);
    query.bindNextText(record.SHA256);
    query.bindNextWide(record.QuarantinePath);
    query.bindNextInt64(record.Size);
    query.bindNextInt64(date);
    // Unlike the update, an insert takes over the record's own flags, so a file can enter as
    // already handled.
    query.bindNextInt(record.SentToVL ? 1 : 0);
    query.bindNextInt(record.SentToEDR ? 1 : 0);
    query.bindNextWide(record.filePath);
    inserted = query.step();
  }
  if (inserted == SQLITE_DONE) return true;
  // The low byte is the primary SQLite result code: the extended code 2067 for a unique violation
  // gives 19, SQLITE_CONSTRAINT. An empty FileID must stop here, because the move selects by
  // FileID and would rewrite every row without an identity.
  if ((inserted & 0xff) != SQLITE_CONSTRAINT || record.FileID.empty()) return false;

  std::lock_guard<std::mutex> guard(lock(kMoveFileId));
  SqliteEasy::SqliteQuery query = statement(kMoveFileId).execute();
  query.bindNextInt(record.Type);
  query.bindNextText(record.SHA256);
  query.bindNextWide(record.QuarantinePath);
  query.bindNextInt64(record.Size);
  query.bindNextInt64(date);
  query.bindNextWide(record.filePath);
  // Bound last because it belongs to the WHERE clause. The unique index allows one row per
  // non-empty FileID, so at most one row moves.
  query.bindNextText(record.FileID);
  return cloudstore::stepDone(query);
}

bool VLFileCloud::readBatch(int limit, std::vector<CloudFileRecord>& out, int destination, int kind) {
  if (!isOpen()) return false;
  // The batch is handed over only when the whole read went through.
  std::vector<CloudFileRecord> batch;
  const bool read = cloudstore::contained(kStore, "readBatch", false,
                                          [&] { return readBatchContained(limit, batch, destination, kind); });
  // On failure the partial batch is discarded and the caller's vector stays as it was.
  if (!read) return false;
  for (auto& record : batch) out.push_back(std::move(record));
  return !out.empty();
}

// Works out a start from the saved values, reads rows with an id above it, and near the end of the
// known rows reads once more from the beginning to pick up those left waiting. Finally it saves
// where the next call begins.
bool VLFileCloud::readBatchContained(int limit, std::vector<CloudFileRecord>& batch, int destination, int kind) {
  const Destination* keys = destinationKeys(destination);
  uint64_t rowCount = 0;
  uint64_t start = 0;
  bool wrapAllowed = false;
  {
    // Held until the saved values are read and the count rewritten, so two readers cannot
    // interleave between those steps.
    std::lock_guard<std::mutex> guard(lock(kCount));
    SqliteEasy::SqliteQuery query = statement(kCount).execute();
    if (query.step() != SQLITE_ROW) return false;
    rowCount = static_cast<uint64_t>(query.getInt64(0));
    if (keys != nullptr) {
      // The position mixes a row count with an id on purpose: after a purge shrank the
      // table, a saved index beyond the rows seen restarts the reading near the start.
      const uint64_t lastCount = cloudstore::parseDecimalUnsigned(getConfig(keys->countKey, "0"));
      const uint64_t lastIndex = cloudstore::parseDecimalUnsigned(getConfig(keys->indexKey, "0"));
      // Must follow the read of the old count, which it overwrites.
      setConfig(keys->countKey, formatUnsigned(rowCount));
      const uint64_t seen = std::min(lastCount, rowCount);
      // With 1000 rows now, a saved count of 1200 and a saved index of 1150, seen is 1000 and
      // start becomes 1000. Capping start at seen also keeps the unsigned subtraction below from
      // going under zero.
      start = std::min(lastIndex, seen);
      // A start of 1000 with 1000 rows seen allows the second pass; a start of 300 with 5000 seen
      // leaves 4700 to go and does not.
      wrapAllowed = seen - start <= kWrapWindow;
    }
  }
  // Reached after the row count was saved, so even a call that ends here renews it.
  if (rowCount == 0 || (kind != UnhandledAfter && kind != HandledAfter)) return false;

  // Every destination except 2 reads by the cloud service's flag; one without saved keys starts at
  // 0 and makes a single pass.
  const int batchStatement = destination == 2 ? kBatchEDR : kBatchVL;
  const int flag = kind == HandledAfter ? 1 : 0;
  std::lock_guard<std::mutex> guard(lock(batchStatement));
  SqliteEasy::SqliteQuery query = statement(batchStatement).execute();
  query.bindNextInt(flag);
  query.bindNextInt64(static_cast<int64_t>(start));
  query.bindNextInt(limit);
  uint64_t passCount = 0;
  std::set<int64_t> ids;
  while (query.step() == SQLITE_ROW) {
    batch.push_back(readRecord(query));
    ids.insert(batch.back().id);
    ++passCount;
  }
  // Both passes use the full limit, so a batch can hold up to twice that many records: with a
  // limit of 100, 100 rows after the start and 100 from the beginning.
  if (passCount <= kWrapWindow && wrapAllowed) {
    // The second pass starts from the first row and meets the first pass's rows again; a
    // batch carries each of them once, while the saved position counts the pass's rows.
    query.reset();
    query.bindNextInt(flag);
    query.bindNextInt64(0);
    query.bindNextInt(limit);
    passCount = 0;
    while (query.step() == SQLITE_ROW) {
      ++passCount;
      CloudFileRecord record = readRecord(query);
      if (ids.insert(record.id).second) batch.push_back(std::move(record));
    }
    // The second pass began at id 0, so the position saved below must count from there.
    start = 0;
  }
  // The position advances by rows read, not to the last id: a start of 300 and 100 rows give 400,
  // even if the ids ran higher. An empty pass leaves the old position.
  if (passCount != 0 && keys != nullptr) setConfig(keys->indexKey, formatUnsigned(start + passCount));
  return true;
}

// The value written comes from each record, so the caller sets SentToVL or SentToEDR beforehand; a
// record with false puts its row back among the waiting ones. An empty list returns true.
bool VLFileCloud::markSent(const std::vector<CloudFileRecord>& records, int destination) {
  if (!isOpen()) return false;
  return cloudstore::contained(kStore, "markSent", false, [&] {
    const int id = destination == 2 ? kMarkEDR : kMarkVL;
    std::lock_guard<std::mutex> guard(lock(id));
    bool all = true;
    for (const CloudFileRecord& record : records) {
      SqliteEasy::SqliteQuery query = statement(id).execute();
      query.bindNextInt((destination == 2 ? record.SentToEDR : record.SentToVL) ? 1 : 0);
      query.bindNextInt64(record.id);
      // One failed update does not stop the rest; it only turns the final answer to false.
      if (!cloudstore::stepDone(query)) all = false;
    }
    return all;
  });
}

bool VLFileCloud::findFiles(int limit, const CloudFileRecord& key, std::vector<CloudFileRecord>& out, int destination,
                            int kind) {
  // The range check also keeps the index into the lookup table within its three entries.
  if (!isOpen() || kind < BySha256SizeUnhandled || kind > ByPath) return false;
  const bool edr = destination == 2;
  // Per kind: the statement without a flag, with the cloud service's and with the EDR
  // server's flag; the flag value bound (-1: none); what the key gives.
  enum class By { Sha256Size, FileId, Path };
  struct Lookup {
    int plain, vl, edr;
    By by;
  };
  static const Lookup lookups[] = {{9, 10, 11, By::Sha256Size}, {3, 4, 5, By::FileId}, {6, 7, 8, By::Path}};
  // The quotient picks the key and the remainder the flag. Kind 7 gives 7 / 3 = 2, the path, and 7
  // % 3 = 1, handled, so destination 2 runs statement 8. Kind 5 gives FileID with no flag,
  // statement 3, whatever the destination.
  const Lookup& lookup = lookups[kind / 3];
  const int flag = kind % 3 == 0 ? 0 : kind % 3 == 1 ? 1 : -1;
  const int id = flag < 0 ? lookup.plain : edr ? lookup.edr : lookup.vl;

  std::vector<CloudFileRecord> found;
  const bool read = cloudstore::contained(kStore, "findFiles", false, [&] {
    std::lock_guard<std::mutex> guard(lock(id));
    SqliteEasy::SqliteQuery query = statement(id).execute();
    switch (lookup.by) {
      case By::Sha256Size:
        query.bindNextText(key.SHA256);
        query.bindNextInt64(key.Size);
        break;
      case By::FileId:
        query.bindNextText(key.FileID);
        break;
      case By::Path:
        query.bindNextWide(key.filePath);
        break;
    }
    // The flag sits between the key and the limit in the SQL, so it must be bound here; the plain
    // statements have no place for it.
    if (flag >= 0) query.bindNextInt(flag);
    query.bindNextInt(limit);
    while (query.step() == SQLITE_ROW) found.push_back(readRecord(query));
    return true;
  });
  if (!read) return false;
  for (auto& record : found) out.push_back(std::move(record));
  return !out.empty();
}

// ---- Maintenance. ----

void VLFileCloud::purge() {
  if (!isOpen()) return;
  // Counts, deletes and compacts in separate scopes, so no two of these locks are held together.
  cloudstore::containedVoid(kStore, "purge", [&] {
    bool large = false;
    {
      std::lock_guard<std::mutex> guard(lock(kCount));
      SqliteEasy::SqliteQuery count = statement(kCount).execute();
      // Exactly 51000 rows is not yet large.
      large = count.step() == SQLITE_ROW && static_cast<uint64_t>(count.getInt64(0)) > kPurgeRowLimit;
    }
    bool deleted = false;
    if (large) {
      std::lock_guard<std::mutex> guard(lock(kDeleteHandled));
      SqliteEasy::SqliteQuery purgeHandled = statement(kDeleteHandled).execute();
      deleted = cloudstore::stepDone(purgeHandled);
    }
    const int64_t lastVacuum = cloudstore::parseDecimal64(getConfig(kLastVacuumKey, std::string()));
    // Without a completed delete, a vacuum 345600 seconds ago is still recent enough; at 345601
    // the next one is due.
    if (!deleted && now() - lastVacuum <= kVacuumPeriodSeconds) return;
    {
      std::lock_guard<std::mutex> guard(lock(kVacuumLock));
      // Deleted rows only leave free pages inside the file; the vacuum rebuilds it without them.
      // Ids survive because id is an integer primary key, so saved positions keep their meaning.
      executeOnce("vacuum;");
    }
    // The clock is read again, so the next period counts from the end of the vacuum.
    setConfig(kLastVacuumKey, formatSeconds(now()));
  });
}
