/*
 * Stores reports in an SQLite database and lists, counts and deletes them. Opening creates the
 * first table layout, upgrades it step by step, may convert the file to its scrambled form, and
 * only then prepares the statements that the other methods fetch through use(). Those methods work
 * under mutex_, which guards the connection, the statements, the batch state and rowCount_, where
 * -1 means unknown. A new report reaches insert, which writes it at once or, inside a Batch of the
 * same thread, holds it back until the outermost Batch ends.
 */
#include "settings/ReportDatabase.h"

#include "foundation/Log.h"
#include "foundation/MutexLocker.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>

namespace {

constexpr int kFields = ReportRecord::kFieldCount;
constexpr int kNarrowFields = 7;  // the fields of the first layout, before the table grew

// Column positions of the listing statements.
constexpr int kColumnId = 0;
constexpr int kColumnType = 1;
constexpr int kColumnSubType = 2;
constexpr int kColumnFirstInteger = 3;  // i1
// i1 is column 3, so i15 is column 3 + 14 = 17. This holds only for statements that select at
// least 15 integers, as the one pruneReports steps does.
constexpr int kColumnI15 = kColumnFirstInteger + 14;

constexpr const char* kLocalTime = "datetime(`date`, 'unixepoch', 'localtime')";
// Rows whose date is an empty text get a dash, where datetime() would give NULL.
constexpr const char* kLocalTimeOrDash =
    "CASE `date` WHEN '' THEN '-' ELSE datetime(`date`, 'unixepoch', 'localtime') END";

// The columns readReportRow reads: the first `fields` integers and texts, and the local date
// text only where an expression for it is given.
std::string selectAllColumns(const char* dateExpression, int fields = kFields) {
  // This order is a contract with readReportRow, which works out positions from the same field
  // count. With 7 fields the integers are columns 3 to 9, the texts 10 to 16 and the date 17;
  // change both functions together.
  std::string text = "SELECT `id`, `type`, `subType`";
  // Back-ticks are needed here: in a result list SQLite would take a single-quoted 'i1' as the
  // text i1, not as the column.
  for (int k = 1; k <= fields; ++k) text += ", `i" + std::to_string(k) + "`";
  for (int k = 1; k <= fields; ++k) text += ", `w" + std::to_string(k) + "`";
  text += ", `date`";
  if (dateExpression != nullptr) {
    text += ", ";
    text += dateExpression;
  }
  text += ", `consoleUsername`, `firstMacAddress`, `guid`, `hddSerial` ";
  return text;
}

// What the management server pages out: in id order, without the local date text, which
// costs a time-zone conversion per row and never goes on the wire.
std::string listForServer(int fields) {
  // SQLite takes a negative LIMIT as no limit, so this one text serves both cases without a second
  // statement.
  return selectAllColumns(nullptr, fields) + "FROM 'reports' WHERE `id`>? ORDER BY `id` ASC LIMIT ?;";
}

std::string insertHead() {
  std::string text = "INSERT INTO 'reports' ( 'type', 'subType'";
  for (int k = 1; k <= kFields; ++k) text += ", 'i" + std::to_string(k) + "'";
  for (int k = 1; k <= kFields; ++k) text += ", 'w" + std::to_string(k) + "'";
  text += ", 'date', 'consoleUsername', 'firstMacAddress', 'guid', 'hddSerial' ) VALUES ";
  return text;
}

// For 3 this gives "? , ? , ?", and for 0 an empty text.
std::string placeholders(int count) {
  std::string text;
  for (int k = 0; k < count; ++k) text += k == 0 ? "?" : " , ?";
  return text;
}

// The date has no placeholder here, so insertLocked must skip that bind. The clock is read when
// the row is inserted, so a report held back by a Batch gets the time of writing. strftime yields
// text, which the integer column turns into a number.
std::string insertWithCurrentTime() {
  return insertHead() + "( " + placeholders(2 + 2 * kFields) + " , strftime('%s', 'now'), ?, ?, ?, ?) ;";
}

// The five extra placeholders are the date and the four identity columns, in the order that
// insertHead names them.
std::string insertWithDate() { return insertHead() + "(" + placeholders(2 + 2 * kFields + 5) + ") ;"; }

// Starts at 8 because the first layout already has fields 1 to 7. Each ALTER ends in its own ';',
// since execScript cuts there and runs the pieces singly.
std::string upgradeToVersion3Script() {
  std::string text;
  for (int k = 8; k <= kFields; ++k) {
    text += "ALTER TABLE 'reports' ADD COLUMN 'i" + std::to_string(k) + "' integer DEFAULT 0 ; ";
  }
  for (int k = 8; k <= kFields; ++k) {
    if (k > 8) text += " ";
    text += "ALTER TABLE 'reports' ADD COLUMN 'w" + std::to_string(k) + "' TEXT DEFAULT '' ;";
  }
  return text;
}

// This stays the version 1 layout on purpose: a new file is created like this and gets its other
// columns through the same upgrades as an old one. A column added here as well would make the
// matching ALTER TABLE fail.
constexpr const char* kCreateReports =
    "CREATE TABLE IF NOT EXISTS 'reports' ( 'id' integer PRIMARY KEY AUTOINCREMENT, "
    "'type' integer, 'subType' integer, 'i1' integer, 'i2' integer, 'i3' integer, "
    "'i4' integer, 'i5' integer, 'i6' integer, 'i7' integer, 'w1' text, 'w2' text, "
    "'w3' text, 'w4' text, 'w5' text, 'w6' text, 'w7' text, 'date' integer ) ;";

// The row with version 1 is inserted only into an empty table, so running this at each open leaves
// the number of an upgraded database alone.
constexpr const char* kCreateVersion =
    "CREATE TABLE IF NOT EXISTS 'db_version' ('id' integer primary key autoincrement, "
    "'version' integer DEFAULT 1); INSERT INTO 'db_version' (`id`, `version`) SELECT 1, 1 "
    "WHERE NOT EXISTS (SELECT 1 FROM 'db_version');";

constexpr const char* kUpgradeToVersion2 =
    "ALTER TABLE 'reports' ADD COLUMN 'consoleUsername' TEXT DEFAULT '' ; "
    "ALTER TABLE 'reports' ADD COLUMN 'firstMacAddress' BLOB DEFAULT NULL ; "
    "ALTER TABLE 'reports' ADD COLUMN 'guid' BLOB DEFAULT NULL ; "
    "ALTER TABLE 'reports' ADD COLUMN 'hddSerial' TEXT DEFAULT '' ;";

// The statements prepared at open, in the order of ReportDatabase::Statement.
std::vector<std::string> statementTexts() {
  const std::string all = selectAllColumns(kLocalTime);
  const std::string allOrDash = selectAllColumns(kLocalTimeOrDash);
  return {
      "BEGIN TRANSACTION ;",
      "END TRANSACTION ;",
      all + "FROM 'reports' ORDER BY `id` DESC;",
      all + "FROM 'reports' WHERE `type`=? ORDER BY `id` DESC;",
      allOrDash + "FROM 'reports' WHERE `type`=? AND `id`>? ORDER BY `id` DESC;",
      allOrDash + "FROM 'reports' WHERE `type`=? AND `id`>? ORDER BY `id` DESC LIMIT ?;",
      "SELECT COUNT(*) FROM 'reports' WHERE `type` =? AND `id` > ? ;",
      insertWithCurrentTime(),
      insertWithDate(),
      "DELETE FROM 'reports' ;",
      "DELETE FROM 'reports' WHERE `id` =? ;",
      "SELECT `id` FROM 'reports' ORDER BY `id` DESC LIMIT 1 ;",
      all + "FROM 'reports' WHERE `id`>? ORDER BY `id` ASC;",
      all + "FROM 'reports' WHERE `id`>? ORDER BY `id` ASC LIMIT ?;",
      "DELETE FROM 'reports' WHERE `date` < ? ;",
      listForServer(kNarrowFields),
      listForServer(kFields),
      // The limits': the reports held, the oldest ones dropped, and the bytes of the pages in use.
      "SELECT COUNT(*) FROM 'reports' ;",
      "DELETE FROM 'reports' WHERE `id` IN (SELECT `id` FROM 'reports' ORDER BY `id` ASC LIMIT ?) ;",
      SqliteEasy::kUsedPagesSql,
  };
}

// Length -1 makes SQLite read up to a two-byte zero, so the image has to end in one, and text
// after an embedded zero is not stored. SQLITE_TRANSIENT has SQLite copy the bytes, because
// `image` is gone on return.
void bindWide(sqlite3_stmt* statement, int index, const std::wstring& text) {
  const std::string image = wideToUtf16(text);
  sqlite3_bind_text16(statement, index, image.data(), -1, SQLITE_TRANSIENT);
}

std::wstring columnWide(sqlite3_stmt* statement, int column) {
  const void* units = sqlite3_column_text16(statement, column);
  if (units == nullptr) return {};
  return utf16ToWide(units, -1);
}

// Always leaves `out` fully defined: NULL gives all zeros, a short blob is padded with zeros and a
// long one is cut. A 4-byte blob read into 6 bytes leaves the last two at 0.
template <size_t N>
void columnBytes(sqlite3_stmt* statement, int column, std::array<uint8_t, N>& out) {
  out.fill(0);
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return;
  const void* bytes = sqlite3_column_blob(statement, column);
  const int length = sqlite3_column_bytes(statement, column);
  if (bytes == nullptr || length <= 0) return;
  std::memcpy(out.data(), bytes, std::min<size_t>(N, static_cast<size_t>(length)));
}

// Reads a row of selectAllColumns(dateExpression, fields) into `record`; the integers and texts
// past `fields` are left as they are.
void readReportRow(sqlite3_stmt* statement, ReportRecord& record, int fields, bool withDateText) {
  record.id = sqlite3_column_int(statement, kColumnId);
  record.type = sqlite3_column_int(statement, kColumnType);
  record.subType = sqlite3_column_int(statement, kColumnSubType);
  const int firstText = kColumnFirstInteger + fields;
  for (int k = 1; k <= fields; ++k) {
    record.i[k] = sqlite3_column_int64(statement, kColumnFirstInteger + k - 1);
    record.w[k] = columnWide(statement, firstText + k - 1);
  }
  int column = firstText + fields;
  record.date = sqlite3_column_int(statement, column++);
  // The flag must agree with whether the statement was built with a date expression; otherwise the
  // user name, the blobs and the serial would each be read one column off.
  if (withDateText) {
    const unsigned char* text = sqlite3_column_text(statement, column++);
    record.dateText = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  record.consoleUsername = columnWide(statement, column++);
  columnBytes(statement, column++, record.firstMacAddress);
  columnBytes(statement, column++, record.guid);
  const unsigned char* serial = sqlite3_column_text(statement, column);
  record.hddSerial = serial != nullptr ? reinterpret_cast<const char*>(serial) : "";
}

// Only for statements that select all fields together with the date text.
ReportRecord readReportRow(sqlite3_stmt* statement) {
  ReportRecord record;
  readReportRow(statement, record, kFields, true);
  return record;
}

// Reports name users and machines; only root may read them. SQLite creates its files
// world-readable and gives the journal the database file's mode, so the database file is
// made (or tightened) before SQLite opens it and again after a conversion replaced it.
void restrictFileMode(const std::string& path) {
  // O_CREAT applies the mode only to a file it creates, so the fchmod below is what tightens an
  // existing one. If the file can't be opened, this step is skipped without a message.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    fchmod(fd, 0600);
    ::close(fd);
  }
  // PERSIST mode keeps the journal file between transactions, so one left by an earlier run may
  // still carry a wider mode.
  const std::string journal = path + "-journal";
  struct stat info {};
  if (stat(journal.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    chmod(journal.c_str(), 0600);
  }
}

}  // namespace

ReportDatabase* ReportDatabase::instance() {
  // Never destroyed: reporting threads may still run while the process exits.
  static ReportDatabase* database = new ReportDatabase();
  return database;
}

ReportDatabase::ReportDatabase() = default;

// Lets the caller supply where the machine identity comes from and the clock that its cache uses.
ReportDatabase::ReportDatabase(ReportIdentityCache::Collector collector, ReportIdentityCache::Clock clock)
    : identity_(std::move(collector), std::move(clock)) {}

ReportDatabase::~ReportDatabase() { finalize(); }

bool ReportDatabase::isOpen() {
  MutexLocker lock(&mutex_);
  return open_;
}

// Shows the error of the latest call on db_, so it has to run before another SQLite call replaces
// it, and with mutex_ held.
void ReportDatabase::logSqliteError() {
  fprintf(stderr, "%s | ERROR | ### sqlite errcode=%d, exerrcode=%d, msg=\"%s\"\n", logTimestamp(),
          sqlite3_errcode(db_), sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

// Returns nothing; a caller learns the outcome from isOpen(). While a database is open a further
// call does nothing, even with another path.
void ReportDatabase::open(const std::string& path) {
  MutexLocker lock(&mutex_);
  if (open_) return;
  // A failure anywhere (the conversion's exception included) leaves the database
  // closed rather than taking the caller's thread down.
  try {
    if (openLocked(path)) return;
  } catch (const std::exception& error) {
    fprintf(stderr, "%s | ERROR | ### report database open failed: %s\n", logTimestamp(), error.what());
  } catch (...) {
    fprintf(stderr, "%s | ERROR | ### report database open failed.\n", logTimestamp());
  }
  // Reached after a false result as well as after an exception, so openLocked may return at any
  // step and leave a half-open connection or some prepared statements behind.
  releaseAll();
}

bool ReportDatabase::openLocked(const std::string& path) {
  path_ = path;
  restrictFileMode(path_);
  // The layer is the name of the SQLite VFS, chosen from the file itself: a file already converted
  // needs "crypto", a plain or new one opens through "unix".
  const char* layer = SqliteEasy::isScrambledDatabase(path_) ? "crypto" : "unix";
  // SQLite usually sets db_ even when opening fails, so the error can be read from it, and
  // releaseAll has to close it.
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, layer) != SQLITE_OK) {
    logSqliteError();
    fprintf(stderr, "%s | INFO  | Finalizing report database.\n", logTimestamp());
    return false;
  }
  sqlite3_busy_timeout(db_, SqliteEasy::kBusyTimeoutMs);
  if (!execScript(kCreateReports)) {
    fprintf(stderr, "%s | ERROR | ### returning due to failure of table reports cration.\n", logTimestamp());
    return false;
  }
  if (!execScript(kCreateVersion)) {
    fprintf(stderr, "%s | ERROR | ### returning due to failure of table version cration.\n", logTimestamp());
    return false;
  }
  const int version = readVersion();
  if (version == -2) {
    fprintf(stderr, "%s | ERROR | ### returning due to db version mismatch.\n", logTimestamp());
    return false;
  }
  if (!updateSchema(version)) return false;
  // The conversion may have put another file at this path. Keep this call outside a running
  // transaction: closing a descriptor of the file drops the POSIX locks the process holds on it.
  restrictFileMode(path_);
  // Must follow updateSchema: the statements name columns that exist only after the upgrades, and
  // they belong to db_, which the conversion can replace.
  if (!prepareStatements()) {
    logSqliteError();
    fprintf(stderr, "%s | INFO  | Finalizing due to inability of preparing statements.\n", logTimestamp());
    fprintf(stderr, "%s | INFO  | Finalizing report database.\n", logTimestamp());
    return false;
  }
  fprintf(stderr, "%s | INFO  | Report database initialized.\n", logTimestamp());
  open_ = true;
  return true;
}

void ReportDatabase::finalize() {
  fprintf(stderr, "%s | INFO  | Finalizing report database.\n", logTimestamp());
  MutexLocker lock(&mutex_);
  releaseAll();
}

// Needs mutex_. The statements go first, because sqlite3_close refuses with SQLITE_BUSY while one
// is still alive. Harmless to repeat, as the destructor does after an explicit finalize().
void ReportDatabase::releaseAll() {
  for (auto& statement : statements_) statement.reset();
  closeConnection();
  open_ = false;
  rowCount_ = -1;
}

void ReportDatabase::closeConnection() {
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

// Runs the script piece by piece and stops at the first failure; pieces already run stay in effect
// unless a transaction surrounds them. It cuts at every ';', so a script must not hold one inside
// a literal, and text after the last ';' is not run.
bool ReportDatabase::execScript(const std::string& script) {
  size_t start = 0;
  for (size_t end = script.find(';'); end != std::string::npos; start = end + 1, end = script.find(';', start)) {
    const std::string piece = script.substr(start, end + 1 - start);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, piece.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      // A failed prepare sets raw to null, and finalizing null does nothing.
      sqlite3_finalize(raw);
      logSqliteError();
      return false;
    }
    StatementHandle statement(raw);
    if (!statement) continue;  // nothing but blanks before the ';'
    const int result = sqlite3_step(statement.get());
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
      fprintf(stderr, "%s | ERROR | ### sqlite errcode=%d, exerrcode=%d, msg=\"%s\" (res=%d)\n", logTimestamp(),
              sqlite3_errcode(db_), sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), result);
      return false;
    }
  }
  return true;
}

// Returns the stored version, -1 for a database with no schema at all, 0 when there is no
// db_version table, and -2 when a query can't be prepared or the row with id 1 can't be read.
// openLocked gives up only on -2.
int ReportDatabase::readVersion() {
  auto prepare = [this](const char* text) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, text, -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      raw = nullptr;
    }
    return StatementHandle(raw);
  };
  StatementHandle count = prepare("SELECT count(*) FROM `sqlite_master` ;");
  if (!count) return -2;
  if (sqlite3_step(count.get()) == SQLITE_ROW && sqlite3_column_int(count.get(), 0) == 0) {
    return -1;
  }
  StatementHandle table =
      prepare("SELECT name FROM `sqlite_master` WHERE `type` = 'table' AND `name` = 'db_version' ;");
  if (!table) return -2;
  if (sqlite3_step(table.get()) != SQLITE_ROW) return 0;
  StatementHandle version = prepare("SELECT version FROM `db_version` WHERE `id` = 1 ;");
  if (!version || sqlite3_step(version.get()) != SQLITE_ROW) return -2;
  return sqlite3_column_int(version.get(), 0);
}

// Version 1 passes through both upgrades and 2 through the last; any other number is accepted as
// it is. The number is written only when it changed, so the VACUUM in setVersion does not run at
// each open.
bool ReportDatabase::updateSchema(int version) {
  if (!execScript("PRAGMA journal_mode = PERSIST ;")) {
    fprintf(stderr, "%s | ERROR | ### returning due to failure of setting journal mode.\n", logTimestamp());
    return false;
  }
  int reached = version;
  if (version == 1) {
    upgradeToVersion2();
    reached = upgradeToVersion3();
  } else if (version == 2) {
    reached = upgradeToVersion3();
  }
  if (reached != version) setVersion(reached);
  return true;
}

int ReportDatabase::upgradeToVersion2() {
  execScript(kUpgradeToVersion2);
  return 2;
}

int ReportDatabase::upgradeToVersion3() {
  execScript(upgradeToVersion3Script());
  // A conversion that cannot even start its copy is a failed conversion: the plain
  // file stays in use, as when the copy itself fails.
  try {
    // Gets the address of db_ because the conversion can swap the connection. It runs after the
    // columns are added and before any lasting statement is prepared, as such a statement would
    // belong to the old connection.
    SqliteEasy::upgradeToScrambledDatabase(path_, &db_, true);
  } catch (const std::exception& error) {
    fprintf(stderr, "%s | ERROR | ### report database conversion failed: %s\n", logTimestamp(), error.what());
  }
  return 3;
}

void ReportDatabase::setVersion(int version) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "UPDATE 'db_version' SET `version` = ? ;", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    logSqliteError();
    return;
  }
  // The slot owns the statement from here on, and releaseAll drops it with the others before the
  // connection closes.
  statements_[kSetVersion].reset(raw);
  sqlite3_reset(raw);
  sqlite3_clear_bindings(raw);
  sqlite3_bind_int(raw, 1, version);
  sqlite3_step(raw);
  // VACUUM can't run inside a transaction or beside a running statement; the UPDATE above has been
  // stepped to its end by now.
  execScript("VACUUM ;");
}

// texts[k] goes into slot k, so the list in statementTexts and the enum must keep the same order,
// and the list needs at least kPreparedAtOpen entries. One bad statement fails the whole open.
bool ReportDatabase::prepareStatements() {
  const std::vector<std::string> texts = statementTexts();
  for (int k = 0; k < kPreparedAtOpen; ++k) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, texts[k].c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return false;
    }
    statements_[k].reset(raw);
  }
  return true;
}

// Makes a prepared statement ready for new use, wherever its last user stopped; parameters not
// bound afterwards are NULL. Call it with mutex_ held and the database open. The statement stays
// owned by statements_, and calling this again for the same one ends a listing still being read
// from it.
sqlite3_stmt* ReportDatabase::use(Statement which) {
  sqlite3_stmt* statement = statements_[which].get();
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return statement;
}

// Suits only the listings that include the date text, as it reads through the one-argument
// readReportRow. A failing step ends the list with the rows read so far.
std::vector<ReportRecord> ReportDatabase::readRows(sqlite3_stmt* statement) {
  std::vector<ReportRecord> records;
  while (sqlite3_step(statement) == SQLITE_ROW) records.push_back(readReportRow(statement));
  return records;
}

void ReportDatabase::insert(const ReportRecord& record, bool storeDate) {
  const std::optional<ReportRetention> retention = currentRetention();
  MutexLocker lock(&mutex_);
  if (!open_) {
    fprintf(stderr, "%s | ERROR | Database is NOT open.\n", logTimestamp());
    return;
  }
  // Only the thread that owns the Batch has its reports held back; those of other threads are
  // written at once. The record is copied, so the caller's may go away.
  if (batchDepth_ > 0 && batchThread_ == std::this_thread::get_id()) {
    heldBack_.emplace_back(record, storeDate);
    return;
  }
  // A count of -1 stays unknown: adding to it would make it look like a real 0.
  if (insertLocked(record, storeDate, true) == SQLITE_DONE && rowCount_ >= 0) ++rowCount_;
  keepWithinRetentionLocked(retention, storeDate ? record.date : 0);
}

// Binds in the order of insertHead, with a running index so that the date can be left out. With n
// fields the integers take n places from 3 and the texts n places from n + 3; place 2n + 3 is the
// date if storeDate is set, else the user name. The result of the step is returned for the caller
// to judge.
int ReportDatabase::insertLocked(const ReportRecord& record, bool storeDate, bool reportFailure) {
  sqlite3_stmt* statement = use(storeDate ? kInsertDated : kInsertNow);
  int index = 1;
  sqlite3_bind_int(statement, index++, record.type);
  sqlite3_bind_int(statement, index++, record.subType);
  for (int k = 1; k <= kFields; ++k) sqlite3_bind_int64(statement, index++, record.i[k]);
  for (int k = 1; k <= kFields; ++k) bindWide(statement, index++, record.w[k]);
  if (storeDate) sqlite3_bind_int(statement, index++, record.date);
  bindWide(statement, index++, record.consoleUsername);
  sqlite3_bind_blob(statement, index++, record.firstMacAddress.data(), static_cast<int>(record.firstMacAddress.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_blob(statement, index++, record.guid.data(), static_cast<int>(record.guid.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, index++, record.hddSerial.c_str(), -1, SQLITE_TRANSIENT);
  const int result = sqlite3_step(statement);
  if (result != SQLITE_DONE && reportFailure) {
    fprintf(stderr, "%s | ERROR | ### sqlite errcode=%d, exerrcode=%d, msg=\"%s\" res=%d\n", logTimestamp(),
            sqlite3_errcode(db_), sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), result);
  }
  return result;
}

// All or nothing: on any failure the transaction is rolled back (SQLite may already have
// done so itself, for a full disk for instance), which also takes back the ids it used.
bool ReportDatabase::writeInOneTransaction(const std::vector<std::pair<ReportRecord, bool>>& reports) {
  // If not even BEGIN works, nothing has been written, and the caller goes on to single inserts.
  if (sqlite3_step(use(kBegin)) != SQLITE_DONE) return false;
  bool written = true;
  for (const auto& [record, storeDate] : reports) {
    // Failures aren't logged per report here; the one message below covers the whole group, and
    // the single inserts that follow log their own.
    if (insertLocked(record, storeDate, false) != SQLITE_DONE) {
      written = false;
      break;
    }
  }
  if (written && sqlite3_step(use(kEnd)) == SQLITE_DONE) return true;
  fprintf(stderr,
          "%s | ERROR | ### sqlite errcode=%d, exerrcode=%d, msg=\"%s\" (%zu reports written "
          "one by one)\n",
          logTimestamp(), sqlite3_errcode(db_), sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), reports.size());
  // Reset here, not only before the next use: no statement of the failed transaction may
  // still be running when it is rolled back.
  sqlite3_reset(statements_[kInsertNow].get());
  sqlite3_reset(statements_[kInsertDated].get());
  sqlite3_reset(statements_[kEnd].get());
  // Autocommit off means the transaction is still open; if SQLite has already rolled it back, a
  // ROLLBACK would only produce an error.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK ;", nullptr, nullptr, nullptr);
  return false;
}

void ReportDatabase::writeHeldBackLocked() {
  std::vector<std::pair<ReportRecord, bool>> reports;
  // Emptied first, so that whichever way this ends no report is left to be written a second time.
  reports.swap(heldBack_);
  if (reports.empty()) return;
  if (!open_) {
    // One message per lost report, just as insert gives when the database is closed.
    for (size_t n = 0; n < reports.size(); ++n) {
      fprintf(stderr, "%s | ERROR | Database is NOT open.\n", logTimestamp());
    }
    return;
  }
  // A lone report skips this, as SQLite wraps a single INSERT in its own transaction. When the
  // group fails it has been taken back whole, so the loop below can write each report without
  // making duplicates, and one bad report no longer costs the others.
  if (reports.size() > 1 && writeInOneTransaction(reports)) {
    if (rowCount_ >= 0) rowCount_ += static_cast<int64_t>(reports.size());
    return;
  }
  for (const auto& [record, storeDate] : reports)
    if (insertLocked(record, storeDate, true) == SQLITE_DONE && rowCount_ >= 0) ++rowCount_;
}

ReportDatabase::Batch::Batch(ReportDatabase* database) : database_(nullptr) {
  if (database == nullptr) return;
  MutexLocker lock(&database->mutex_);
  // A Batch of a second thread while one is in force holds nothing back: the first
  // thread's reports must not wait for it.
  if (database->batchDepth_ > 0 && database->batchThread_ != std::this_thread::get_id()) return;
  database->batchThread_ = std::this_thread::get_id();
  // Batches of one thread nest: an inner one raises the depth to 2, and its end brings it back to
  // 1 without writing.
  ++database->batchDepth_;
  database_ = database;
}

ReportDatabase::Batch::~Batch() {
  if (database_ == nullptr) return;
  const std::optional<ReportRetention> retention = database_->currentRetention();
  MutexLocker lock(&database_->mutex_);
  if (--database_->batchDepth_ > 0) return;
  database_->batchThread_ = std::thread::id();
  // The earliest date among the held-back reports that carry their own, or 0 if none does: dates
  // 500 and 300 give 300. It has to be found before writeHeldBackLocked empties the list.
  int64_t oldest = 0;
  for (const auto& [record, storeDate] : database_->heldBack_)
    if (storeDate && (oldest == 0 || record.date < oldest)) oldest = record.date;
  database_->writeHeldBackLocked();
  database_->keepWithinRetentionLocked(retention, oldest);
}

// Gives -1 when closed and 0 when there are no rows or the step fails. It is the highest id still
// stored, so it can go down after a deletion.
int32_t ReportDatabase::lastReportId() {
  MutexLocker lock(&mutex_);
  if (!open_) return -1;
  sqlite3_stmt* statement = use(kLastId);
  if (sqlite3_step(statement) != SQLITE_ROW) return 0;
  return sqlite3_column_int(statement, 0);
}

// The id is exclusive and the order ascending, so passing the last id received continues the list:
// with ids 5, 6 and 7, after 5 with limit 1 gives 6. A limit of -1 means no limit.
std::vector<ReportRecord> ReportDatabase::listReportsAfter(int32_t id, int32_t limit) {
  MutexLocker lock(&mutex_);
  if (!open_) return {};
  sqlite3_stmt* statement = use(limit == -1 ? kListAfter : kListAfterLimited);
  sqlite3_bind_int(statement, 1, id);
  if (limit != -1) sqlite3_bind_int(statement, 2, limit);
  return readRows(statement);
}

// Streams the rows instead of collecting them. One record is reused, so `take` must copy what it
// wants to keep. It runs with mutex_ held, so a slow one makes other threads wait to report, and
// returning false ends the listing.
void ReportDatabase::forEachReportAfter(int32_t id, int32_t limit, int fields,
                                        const std::function<bool(const ReportRecord&)>& take) {
  MutexLocker lock(&mutex_);
  if (!open_) return;
  // There are just two widths: up to 7 fields reads the narrow statement, 8 or more reads all of
  // them. In a narrow listing the later fields keep their defaults.
  const int read = fields <= kNarrowFields ? kNarrowFields : kFields;
  sqlite3_stmt* statement = use(read == kNarrowFields ? kListNarrowForServer : kListForServer);
  sqlite3_bind_int(statement, 1, id);
  sqlite3_bind_int(statement, 2, limit);
  ReportRecord record;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    readReportRow(statement, record, read, false);
    if (!take(record)) break;
  }
  // A statement left mid-way would hold its read lock until its next use.
  sqlite3_reset(statement);
}

int32_t ReportDatabase::countReportsAfter(int32_t type, int32_t id) {
  MutexLocker lock(&mutex_);
  if (!open_) return 0;
  sqlite3_stmt* statement = use(kCountAfter);
  sqlite3_bind_int(statement, 1, type);
  sqlite3_bind_int(statement, 2, id);
  if (sqlite3_step(statement) != SQLITE_ROW) return 0;
  return sqlite3_column_int(statement, 0);
}

std::vector<ReportRecord> ReportDatabase::listAllReports() {
  MutexLocker lock(&mutex_);
  if (!open_) return {};
  return readRows(use(kListAll));
}

std::vector<ReportRecord> ReportDatabase::listReportsOfType(int32_t type) {
  MutexLocker lock(&mutex_);
  if (!open_) return {};
  sqlite3_stmt* statement = use(kListOfType);
  sqlite3_bind_int(statement, 1, type);
  return readRows(statement);
}

// Lists newest first, unlike listReportsAfter. With a limit it therefore gives the newest matches,
// and the last row received is not the point to continue from.
std::vector<ReportRecord> ReportDatabase::listReportsOfTypeAfter(int32_t type, int32_t id, int32_t limit) {
  MutexLocker lock(&mutex_);
  if (!open_) return {};
  sqlite3_stmt* statement = use(limit == -1 ? kListOfTypeAfter : kListOfTypeAfterLimited);
  sqlite3_bind_int(statement, 1, type);
  sqlite3_bind_int(statement, 2, id);
  if (limit != -1) sqlite3_bind_int(statement, 3, limit);
  return readRows(statement);
}

void ReportDatabase::deleteReport(int32_t id) {
  MutexLocker lock(&mutex_);
  if (!open_) return;
  // The deletion may or may not hit a row, so the cached count is given up rather than adjusted.
  rowCount_ = -1;
  sqlite3_stmt* statement = use(kDeleteById);
  sqlite3_bind_int(statement, 1, id);
  sqlite3_step(statement);
}

void ReportDatabase::deleteAllReports() {
  MutexLocker lock(&mutex_);
  if (!open_) return;
  rowCount_ = -1;
  sqlite3_step(use(kDeleteAll));
}

void ReportDatabase::deleteReportsOlderThan(int32_t days) {
  MutexLocker lock(&mutex_);
  if (!open_) return;
  rowCount_ = -1;
  // Computed in 64 bits: a large day count must delete nothing rather than wrap
  // around to a limit in the future.
  const int64_t limit = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(days) * 86400;
  sqlite3_stmt* statement = use(kDeleteOlder);
  sqlite3_bind_int64(statement, 1, limit);
  sqlite3_step(statement);
}

// Keeps the newest keepCount reports of each type, and of the older ones those whose i15 is above
// i15Limit. With keepCount 2 and ids 9, 7 and 4 of one type, only 4 can go. A row spared for its
// i15 has still been counted.
void ReportDatabase::pruneReports(int32_t keepCount, int32_t i15Limit) {
  MutexLocker lock(&mutex_);
  if (!open_) return;
  rowCount_ = -1;
  sqlite3_stmt* newestFirst = use(kListAll);
  std::map<int32_t, int64_t> seenPerType;
  // The ids are collected first and deleted once the listing has ended, so rows don't vanish under
  // the statement that is reading them.
  std::vector<int32_t> doomed;
  while (sqlite3_step(newestFirst) == SQLITE_ROW) {
    const int32_t type = sqlite3_column_int(newestFirst, kColumnType);
    const int64_t i15 = sqlite3_column_int64(newestFirst, kColumnI15);
    if (++seenPerType[type] > keepCount && i15 <= i15Limit) {
      doomed.push_back(sqlite3_column_int(newestFirst, kColumnId));
    }
  }
  if (doomed.empty()) return;
  // One transaction for all deletions, so they are committed together instead of one at a time.
  sqlite3_step(use(kBegin));
  for (const int32_t id : doomed) {
    sqlite3_stmt* statement = use(kDeleteById);
    sqlite3_bind_int(statement, 1, id);
    sqlite3_step(statement);
  }
  sqlite3_step(use(kEnd));
}

// Touches only later reports: submit stamps the identity before insert, so reports already held
// back by a Batch keep the one they got.
void ReportDatabase::refreshMachineIdentity() { identity_.invalidate(); }
