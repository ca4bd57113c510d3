/*
 * Runs one execution of a prepared statement: values are bound, sqlite3_step is called and the
 * current row is read, all through a statement handle shared with the SqliteStatement that made
 * the query and with copies of the query. Because that handle is shared, a reset by one query,
 * including the one its destructor makes, also rewinds and unbinds the others on it. Column reads
 * belong between a step that returned SQLITE_ROW and the next step or reset. Without a handle the
 * calls touch no SQLite state and give SQLITE_MISUSE or a neutral value.
 */
#include "foundation/SqliteQuery.h"

#include <time.h>

#include <utility>

#include "foundation/Log.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"

namespace SqliteEasy {

namespace {

// Milliseconds of the monotonic clock in 32-bit arithmetic; only differences are used.
uint32_t monotonicMilliseconds() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  // The value wraps after about 49.7 days, which unsigned subtraction in step absorbs: start
  // 4294967290 and end 5 give 11 ms.
  return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
}

// A plain SQLITE_CONSTRAINT counts as an expected outcome and is traced only by level, while
// SQLITE_BUSY counts as failing and is traced even at level 0.
bool isFailingStep(int rc) {
  return rc != SQLITE_OK && rc != SQLITE_CONSTRAINT && rc != SQLITE_ROW && rc != SQLITE_DONE;
}

}  // namespace

SqliteQuery::SqliteQuery(std::shared_ptr<SqliteStatementWrapper> handle, std::string sql)
    : handle_(std::move(handle)), sql_(std::move(sql)) {}

// The shared statement is not reset here, so the other query's bindings and current row stay until
// one of the two resets.
SqliteQuery::SqliteQuery(const SqliteQuery& other) : handle_(other.handle_), sql_(other.sql_) {}

SqliteQuery::SqliteQuery(SqliteQuery&& other) noexcept
    : handle_(std::move(other.handle_)),
      nextBindIndex_(other.nextBindIndex_),
      sql_(std::move(other.sql_)),
      stepCount_(other.stepCount_) {
  // The source now has no handle, so its destructor's reset returns early and cannot disturb the
  // execution that moved here.
  other.nextBindIndex_ = 1;
  other.stepCount_ = 0;
}

SqliteQuery& SqliteQuery::operator=(const SqliteQuery& other) {
  if (this == &other) return *this;
  // Must run before handle_ is replaced, since it ends the execution on the old statement.
  reset();
  handle_ = other.handle_;
  sql_ = other.sql_;
  nextBindIndex_ = 1;
  return *this;
}

SqliteQuery& SqliteQuery::operator=(SqliteQuery&& other) noexcept {
  if (this == &other) return *this;
  reset();
  handle_ = std::move(other.handle_);
  sql_ = std::move(other.sql_);
  nextBindIndex_ = other.nextBindIndex_;
  stepCount_ = other.stepCount_;
  other.nextBindIndex_ = 1;
  other.stepCount_ = 0;
  return *this;
}

// Ends the execution so that an unfinished read does not keep its lock, while the statement itself
// stays prepared for its other owners.
SqliteQuery::~SqliteQuery() { reset(); }

int SqliteQuery::bindNull(int index) { return handle_ ? sqlite3_bind_null(handle_->get(), index) : SQLITE_MISUSE; }
// The index rises even when the bind fails, so a later "next" bind still reaches its own
// parameter.
int SqliteQuery::bindNextNull() { return bindNull(nextBindIndex_++); }

int SqliteQuery::bindInt(int index, int32_t value) {
  return handle_ ? sqlite3_bind_int(handle_->get(), index, value) : SQLITE_MISUSE;
}
int SqliteQuery::bindNextInt(int32_t value) { return bindInt(nextBindIndex_++, value); }

int SqliteQuery::bindInt64(int index, int64_t value) {
  return handle_ ? sqlite3_bind_int64(handle_->get(), index, value) : SQLITE_MISUSE;
}
int SqliteQuery::bindNextInt64(int64_t value) { return bindInt64(nextBindIndex_++, value); }

int SqliteQuery::bindDouble(int index, double value) {
  return handle_ ? sqlite3_bind_double(handle_->get(), index, value) : SQLITE_MISUSE;
}
int SqliteQuery::bindNextDouble(double value) { return bindDouble(nextBindIndex_++, value); }

int SqliteQuery::bindText(int index, const std::string& value) {
  return handle_ ? sqlite3_bind_text(handle_->get(), index, value.c_str(), -1, SQLITE_TRANSIENT) : SQLITE_MISUSE;
}
int SqliteQuery::bindNextText(const std::string& value) { return bindText(nextBindIndex_++, value); }

int SqliteQuery::bindWide(int index, const std::wstring& value) {
  if (!handle_) return SQLITE_MISUSE;
  const std::string units = wideToUtf16(value);  // zero-terminated UTF-16 units
  // SQLITE_TRANSIENT is required because units dies on return, before the statement is stepped.
  return sqlite3_bind_text16(handle_->get(), index, units.data(), -1, SQLITE_TRANSIENT);
}
int SqliteQuery::bindNextWide(const std::wstring& value) { return bindWide(nextBindIndex_++, value); }

int SqliteQuery::bindBlob(int index, const void* data, int32_t length) {
  // SQLite binds NULL for a null data pointer whatever the length, so an empty blob needs a
  // non-null pointer with length 0.
  return handle_ ? sqlite3_bind_blob(handle_->get(), index, data, length, SQLITE_TRANSIENT) : SQLITE_MISUSE;
}
int SqliteQuery::bindNextBlob(const void* data, int32_t length) { return bindBlob(nextBindIndex_++, data, length); }

// SQLite returns the low 32 bits of a larger integer, so 4294967297 reads as 1; getInt64 keeps the
// full value.
int32_t SqliteQuery::getInt(int column) const { return handle_ ? sqlite3_column_int(handle_->get(), column) : 0; }

int64_t SqliteQuery::getInt64(int column) const { return handle_ ? sqlite3_column_int64(handle_->get(), column) : 0; }

double SqliteQuery::getDouble(int column) const {
  return handle_ ? sqlite3_column_double(handle_->get(), column) : 0.0;
}

std::string SqliteQuery::getText(int column) const {
  if (!handle_) return std::string();
  const unsigned char* text = sqlite3_column_text(handle_->get(), column);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::string SqliteQuery::getTextOr(int column, const std::string& fallback) const {
  // The type is asked before the value is read, because SQLite leaves the column type undefined
  // once a read has converted the value.
  return isNull(column) ? fallback : getText(column);
}

std::wstring SqliteQuery::getWide(int column) const {
  if (!handle_) return std::wstring();
  const void* units = sqlite3_column_text16(handle_->get(), column);
  return units ? utf16ToWide(units, -1) : std::wstring();
}

std::wstring SqliteQuery::getWideOr(int column, const std::wstring& fallback) const {
  return isNull(column) ? fallback : getWide(column);
}

std::string SqliteQuery::getBlob(int column) const {
  if (!handle_) return std::string();
  const void* data = sqlite3_column_blob(handle_->get(), column);
  // Asked after sqlite3_column_blob, since that call may convert the value and the size must match
  // the converted bytes. A zero-length blob comes back as a null pointer, so only isNull tells it
  // from NULL.
  const int size = sqlite3_column_bytes(handle_->get(), column);
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

bool SqliteQuery::isNull(int column) const { return columnType(column) == SQLITE_NULL; }

int SqliteQuery::columnType(int column) const {
  return handle_ ? sqlite3_column_type(handle_->get(), column) : SQLITE_NULL;
}

int SqliteQuery::columnCount() const { return handle_ ? sqlite3_column_count(handle_->get()) : 0; }

std::string SqliteQuery::columnName(int column) const {
  if (!handle_) return std::string();
  const char* name = sqlite3_column_name(handle_->get(), column);
  return name ? std::string(name) : std::string();
}

int SqliteQuery::columnIndex(const std::string& name) const {
  // The count is 0 without a handle, which keeps the loop from dereferencing a null handle_.
  const int count = columnCount();
  for (int i = 0; i < count; ++i) {
    const char* columnName = sqlite3_column_name(handle_->get(), i);
    if (columnName != nullptr && name == columnName) return i;
  }
  return -1;
}

int SqliteQuery::step() {
  if (!handle_) return SQLITE_MISUSE;
  const uint32_t start = monotonicMilliseconds();
  const int rc = sqlite3_step(handle_->get());
  const uint32_t end = monotonicMilliseconds();
  const int stepNumber = stepCount_++;
  const bool failing = isFailingStep(rc);
  const int level = sqlTraceLevel.load(std::memory_order_relaxed);
  // At level 1 a third step that gives SQLITE_ROW has stepNumber 2 and stays silent, but the same
  // step giving SQLITE_BUSY is traced as Step 3.
  if (level == 2 || (level == 1 && stepNumber == 0) || failing) {
    debugTrace("[SQL] [Step %d] %s errno:%d dur:%d on statement %s\n", stepNumber + 1, failing ? "error" : "", rc,
               static_cast<int32_t>(end - start), sql_.c_str());
  }
  return rc;
}

void SqliteQuery::reset() {
  if (!handle_) return;
  if (planTraceSelects(sql_)) debugTrace("[SQL] [QP]  RESET : %s\n", sql_.c_str());
  // SQLite refuses new binds with SQLITE_MISUSE while a statement is in the middle of its rows, so
  // this comes before any reuse. The returned code only repeats the last step's error and is
  // ignored.
  sqlite3_reset(handle_->get());
  // sqlite3_reset keeps bound values; without this call a parameter left unbound next time would
  // reuse the old value instead of NULL.
  sqlite3_clear_bindings(handle_->get());
  nextBindIndex_ = 1;
}

}  // namespace SqliteEasy
