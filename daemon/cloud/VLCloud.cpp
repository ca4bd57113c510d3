/*
 * Stores events, per-destination send positions and files awaiting upload in one SQLite database,
 * through a table of numbered prepared statements. An event enters through addCloudData under a
 * unique type and key, is read back in batches above a stored position, and leaves the batches
 * once its flag is set or the position has moved past it. Reads hold the mutex of their own
 * statement, while the writes made here share one mutex. A failed or closed store shows up as the
 * result a caller would get for nothing found or nothing done. After an insert, the size bound may
 * be applied to the event rows.
 */
#include "cloud/VLCloud.h"

#include <utility>

#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"

namespace {

constexpr const char* kStore = "VLCloud";

// The statements, keyed by their number; the number's mutex guards each one's use.
const char* const kStatements[] = {
    /* 0 */
    "INSERT INTO 'CloudData' ('Type', 'KeyData', 'CloudData', 'Date', 'SentToVL', 'SentToQMC') VALUES (?,?,?,?,?,?);",
    /* 1 */ "SELECT COUNT(*) FROM 'CloudData' WHERE `Type`=? AND `KeyData`=?;",
    /* 2 */ "SELECT `CloudData` FROM 'CloudData' WHERE `Type`=? AND `KeyData`=?;",
    /* 3 */ "SELECT `Value` FROM 'CloudConfig' WHERE `Key`=?;",
    /* 4 */ "INSERT INTO `CloudConfig` (`Key`, `Value`) VALUES (?,?);",
    /* 5 */ "DELETE FROM `CloudConfig` WHERE `Key`=?",
    /* 6 */
    "SELECT `id`, `Type`, `KeyData`, `CloudData`, `Date` FROM `CloudData` WHERE `id`>? AND `SentToQMC`=0 ORDER BY `id` "
    "ASC LIMIT ?;",
    /* 7 */
    "SELECT `id`, `Type`, `KeyData`, `CloudData`, `Date` FROM `CloudData` WHERE `id`>? AND `SentToVL`=0 ORDER BY `id` "
    "ASC LIMIT ?;",
    /* 8 */ "UPDATE `CloudData` SET `SentToQMC`=1 WHERE `Type`=? AND `KeyData`=?;",
    /* 9 */ "UPDATE `CloudData` SET `SentToVL`=1 WHERE `Type`=? AND `KeyData`=?;",
    /* 10 */
    "UPDATE `CloudData` SET `CloudData`=NULL, `SentToQMC`=`SentToQMC`+1000, `SentToVL`=`SentToVL`+1000 WHERE "
    "`CloudData` IS NOT NULL AND (`SentToVL`>0 OR `Date`<?);",
    /* 11 */
    "UPDATE `CloudData` SET `CloudData`=NULL, `SentToQMC`=`SentToQMC`+1000, `SentToVL`=`SentToVL`+1000 WHERE "
    "`CloudData` IS NOT NULL AND (`SentToQMC`>0) AND (`SentToVL`>0 OR `Date`<?);",
    /* 12 */ "DELETE FROM `CloudData` WHERE `CloudData` IS NULL AND `Type`=?;",
    /* 13 */
    "SELECT DISTINCT `Sha256`, `Size` FROM `FileUploadData` WHERE `SentToQMC`=0 AND `FileLost`=0 ORDER BY `Date` ASC "
    "LIMIT ?;",
    /* 14 */ "SELECT `Path`, `QuarantinePath` FROM `FileUploadData` WHERE `Sha256`=? ORDER BY `Date` DESC;",
    /* 15 */ "UPDATE `FileUploadData` SET `SentToQMC`=1 WHERE `Sha256`=?;",
    /* 16 */
    "INSERT INTO `FileUploadData` (`Sha256`, `Path`, `QuarantinePath`, `FileLost`, `SentToQMC`, `SentToVL`, `Date`, "
    "`Size`) VALUES (?,?,?,0,0,0,?,?);",
    /* 17 */ "UPDATE `FileUploadData` SET `QuarantinePath`=? WHERE `Sha256`=? AND `Path`=?;",
    /* 18 */ "DELETE FROM `FileUploadData` WHERE `Sha256`=? AND `Path`=? AND `QuarantinePath`=?;",
    /* 19 */ "SELECT MIN(id), MAX(id) FROM `CloudData`;",
    /* 20 */ "DELETE FROM `CloudData` WHERE `id` < ?;",
    /* 21 */
    "UPDATE `CloudData` SET `CloudData`=NULL, `SentToQMC`=`SentToQMC`+1000, `SentToVL`=`SentToVL`+1000 WHERE "
    "`CloudData` IS NOT NULL AND `SentToQMC`>0;",
    // The bound's: the bytes of the pages in use, and the rows below an id.
    /* 22 */ SqliteEasy::kUsedPagesSql,
    /* 23 */ "SELECT COUNT(*) FROM `CloudData` WHERE `id` < ?;",
};
constexpr int kStatementCount = sizeof kStatements / sizeof kStatements[0];
// Two adjacent literals with no comma between them would join into one entry and shift every later
// number. The count would then be 23, and the build stops here.
static_assert(kStatementCount == 24);

// Each value is a position in kStatements, so inserting a statement in the middle means
// renumbering these and kBoundStatements. The count check does not notice two entries that changed
// places.
enum : int {
  kInsertData = 0,
  kCountKey = 1,
  kSelectData = 2,
  kSelectConfig = 3,
  kInsertConfig = 4,
  kDeleteConfig = 5,
  kBatchQMC = 6,
  kBatchVL = 7,
  kMarkQMC = 8,
  kMarkVL = 9,
  kPendingUploads = 13,
  kUploadPaths = 14,
  kMarkUploadQMC = 15,
  kInsertUpload = 16,
  kUpdateUpload = 17,
  kDeleteUpload = 18,
};
// Mutex 0 is also the one belonging to kInsertData. Inserts, marks, upload changes and
// configuration writes all take it instead of the mutex of their own number, so they run one at a
// time.
constexpr int kWriteLock = 0;

// Where each destination's batches start. Seeded and defaulted "0": the reads take ids above
// the position, and ids start at 1, so the first row is sent like every other.
constexpr const char* kVLIndexKey = "VLLastIndex";
constexpr const char* kQMCIndexKey = "QMCLastIndex";
constexpr const char* kFirstIndex = "0";

// The purge's span and cut by ids (statements 19 and 20) serve the bound too; its deletes run
// under the write lock, inside the span lock, as the purge's do.
constexpr cloudstore::BoundStatements kBoundStatements{19, 22, 23, 20, kWriteLock};

}  // namespace

// The byte limits are 256 MiB (268,435,456) and 224 MiB (234,881,024). The kept values lie 100,000
// rows and 32 MiB under the maximums.
cloudstore::Bound VLCloud::defaultBound() {
  cloudstore::Bound bound;
  bound.maxRows = 1100000;
  bound.keptRows = 1000000;
  bound.maxBytes = int64_t(256) << 20;
  bound.keptBytes = int64_t(224) << 20;
  return bound;
}

// The order matters: SQLite can compile a statement only when its tables exist, so the schema
// comes before prepare. version_ is read after the upgrade, so a new database reports 1 and not 0,
// and it is left alone when upgradeSchema closed the file.
VLCloud::VLCloud(const std::wstring& path) : file_(kStore, path), bound_(kFileName, defaultBound(), kBoundStatements) {
  upgradeSchema();
  file_.prepare(kStatements, kStatementCount);
  if (isOpen()) version_ = file_.readVersion();
  executeOnce(cloudstore::kJournalSizeLimit);
}

VLCloud::~VLCloud() = default;

void VLCloud::setClock(cloudstore::Clock clock) { file_.setClock(std::move(clock)); }

// ---- Opening. ----

void VLCloud::upgradeSchema() {
  if (!isOpen()) return;
  // SQLite gives a new database user_version 0, so 0 means the tables have still to be made.
  const int current = file_.readVersion();
  debugTrace("VLCloud: Current version is %d\n", current);
  if (current == 0) {
    debugTrace("VLCloud: Upgrade to 1\n");
    createSchema();
    debugTrace("VLCloud: Final Version\n");
  } else if (current == 1) {
    debugTrace("VLCloud: Final Version\n");
  } else {
    debugTrace("VLCloud: Unknown version, refusing to work with DB\n");
    // Closing makes isOpen() false, and the methods that test it then return their empty results,
    // so a layout this code does not know is neither read nor written.
    file_.close();
  }
}

void VLCloud::createSchema() {
  executeOnce(cloudstore::createTableSql(
      "CloudData", {"'id' integer primary key autoincrement", "'Type' text not null", "'KeyData' text not null",
                    "'CloudData' text null", "'Date' integer not null", "'SentToVL' tinyint not null",
                    "'SentToQMC' tinyint not null"}));
  // One row for each type and key: addCloudData relies on this index to refuse the second of two
  // concurrent adds, and lookups by both columns can use it.
  executeOnce("CREATE UNIQUE INDEX IF NOT EXISTS 'CloudData_TypeKeyData' ON 'CloudData' ('Type' ASC, 'KeyData' ASC);");
  executeOnce("CREATE INDEX IF NOT EXISTS 'CloudData_SentToVL' ON 'CloudData' ('SentToVL' ASC);");
  executeOnce("CREATE INDEX IF NOT EXISTS 'CloudData_SentToQMC' ON 'CloudData' ('SentToQMC' ASC);");
  executeOnce(cloudstore::createTableSql("CloudConfig", {"'Key' text primary key not null", "'Value' text"}));
  executeOnce(cloudstore::createTableSql(
      "FileUploadData",
      {"'id' integer primary key autoincrement", "'Sha256' blob not null", "'Path' text not null collate nocase",
       "'QuarantinePath' text", "'Size' integer,'FileLost' tinyint not null", "'Date' integer not null",
       "'SentToQMC' tinyint not null", "'SentToVL' tinyint not null"}));
  // Path compares without regard to ASCII case (collate nocase), so one hash at C:\A.exe and
  // c:\a.exe is a single row. The same hash at two different paths makes two rows.
  executeOnce(
      "CREATE UNIQUE INDEX IF NOT EXISTS 'FileUploadData_Sha256Path' ON 'FileUploadData' ('Sha256' ASC, 'Path' ASC);");
  executeOnce("CREATE INDEX IF NOT EXISTS 'FileUploadData_SentToVL' ON 'FileUploadData' ('SentToVL' ASC);");
  executeOnce("CREATE INDEX IF NOT EXISTS 'FileUploadData_SentToQMC' ON 'FileUploadData' ('SentToQMC' ASC);");
  executeOnce("CREATE INDEX IF NOT EXISTS 'CloudData_Type' ON 'CloudData' ('Type' ASC);");
  // Key is the primary key, so if creation runs again over an existing table this insert is
  // refused and a position already stored stays as it is.
  executeOnce("INSERT INTO `CloudConfig` (`Key`, `Value`) VALUES ('VLLastIndex','0');");
  executeOnce("INSERT INTO `CloudConfig` (`Key`, `Value`) VALUES ('QMCLastIndex','0');");
  // WAL mode is recorded in the database file, so setting it once at creation is enough for later
  // openings.
  executeOnce("PRAGMA journal_mode=WAL;");
  // Comes last on purpose: if the process stops before this point the version is still 0, and the
  // next opening goes through the creation again.
  executeOnce("PRAGMA user_version=1;");
}

// ---- Utilities. ----

bool VLCloud::executeOnce(const std::string& sql) { return file_.executeOnce(sql); }

// Gives a statement outside the numbered table, on the same connection. No numbered mutex is taken
// here, and the result is null when the store is closed, so callers must test it.
std::shared_ptr<SqliteEasy::SqliteStatement> VLCloud::makeStatement(const std::string& sql) {
  if (!isOpen()) return nullptr;
  return std::make_shared<SqliteEasy::SqliteStatement>(file_.connection(), sql, true, false);
}

// This text is the identity of a key in the database. Because members are sorted and no spaces are
// written, {"b":1,"a":2} and {"a":2,"b":1} both become {"a":2,"b":1} and find the same row.
// Changing the format would make stored keys unreachable.
std::string VLCloud::toJsonText(const nlohmann::json& value) {
  // Objects are ordered maps, so the text depends on the members alone. Texts that are not
  // UTF-8 are written with replacement characters instead of failing the write.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsing with exceptions off yields a discarded value for malformed or empty text, which is not
// an object. That text, and valid JSON such as [1,2] or 5, therefore all come back as {}.
nlohmann::json VLCloud::parseJsonObject(const std::string& text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return nlohmann::json::object();
  return value;
}

// ---- Configuration. ----

std::string VLCloud::getConfig(const std::string& key, const std::string& defaultValue) {
  return file_.readConfig(kSelectConfig, key, defaultValue);
}

// The old row is deleted and a new one inserted, both under the write lock, so a key that was not
// there yet is handled the same way as an existing one.
void VLCloud::setConfig(const std::string& key, const std::string& value) {
  file_.replaceConfig(kDeleteConfig, kWriteLock, kInsertConfig, kWriteLock, key, value);
}

// ---- Event rows. ----

bool VLCloud::addCloudData(const std::string& type, const nlohmann::json& key, const nlohmann::json& data, int qmcFlag,
                           int vlFlag) {
  if (!isOpen()) return false;
  const std::string keyText = toJsonText(key);
  // Spares the insert for a key already stored. It is only a shortcut, as the lock is released
  // before the insert; the unique index has the final word.
  if (containsKey(type, keyText)) return false;
  const bool added = cloudstore::contained(kStore, "addCloudData", false, [&] {
    // A concurrent add of the same key between the test and the insert fails here on the
    // unique index, so the first stored row always wins.
    std::lock_guard<std::mutex> guard(lock(kWriteLock));
    SqliteEasy::SqliteQuery query = statement(kInsertData).execute();
    query.bindNextText(type);
    query.bindNextText(keyText);
    query.bindNextText(toJsonText(data));
    query.bindNextInt64(now());
    // The statement lists SentToVL before SentToQMC, the reverse of this method's parameters, so
    // vlFlag must be bound first. A flag of 0 leaves the row waiting for that destination's
    // batches; any other value keeps it out of them.
    query.bindNextInt(vlFlag);
    query.bindNextInt(qmcFlag);
    return cloudstore::stepDone(query);
  });
  // False covers a closed store, a key already present and a failed write alike; callers cannot
  // tell them apart.
  if (!added) return false;
  // Runs after the lambda has released the write lock. The bound's deletes take that same
  // std::mutex, which is not recursive, so calling this inside the lambda would deadlock.
  if (bound_.added()) keepWithinBound();
  return true;
}

// keyText must be in the form toJsonText writes, since it is compared as plain text. A failed read
// answers false, just like a missing key.
bool VLCloud::containsKey(const std::string& type, const std::string& keyText) {
  if (!isOpen()) return false;
  return cloudstore::contained(kStore, "containsKey", false, [&] {
    std::lock_guard<std::mutex> guard(lock(kCountKey));
    SqliteEasy::SqliteQuery query = statement(kCountKey).execute();
    query.bindNextText(type);
    query.bindNextText(keyText);
    return query.step() == SQLITE_ROW && query.getInt64(0) > 0;
  });
}

// An empty string stands for a missing row, a closed store or a failed read.
std::string VLCloud::getCloudDataText(const std::string& type, const std::string& keyText) {
  if (!isOpen()) return std::string();
  return cloudstore::contained(kStore, "getCloudDataText", std::string(), [&] {
    std::lock_guard<std::mutex> guard(lock(kSelectData));
    SqliteEasy::SqliteQuery query = statement(kSelectData).execute();
    query.bindNextText(type);
    query.bindNextText(keyText);
    return query.step() == SQLITE_ROW ? query.getText(0) : std::string();
  });
}

bool VLCloud::containsKeyObject(const std::string& type, const nlohmann::json& key) {
  return containsKey(type, toJsonText(key));
}

// Returns {} for a missing key as well as for stored text that is not an object; containsKeyObject
// tells whether the row exists.
nlohmann::json VLCloud::getCloudData(const std::string& type, const nlohmann::json& key) {
  return parseJsonObject(getCloudDataText(type, toJsonText(key)));
}

// ---- Sending. ----

void VLCloud::readBatchForQMC(int limit, std::vector<nlohmann::json>& items, std::vector<KeyPair>& keys,
                              int64_t& firstIndex, int64_t& lastIndex) {
  readBatch(kBatchQMC, kQMCIndexKey, limit, items, keys, firstIndex, lastIndex);
}

void VLCloud::readBatchForVL(int limit, std::vector<nlohmann::json>& items, std::vector<KeyPair>& keys,
                             int64_t& firstIndex, int64_t& lastIndex) {
  readBatch(kBatchVL, kVLIndexKey, limit, items, keys, firstIndex, lastIndex);
}

// The range is open at its start: firstIndex is the stored position, not the first row's id. With
// position 40, limit 3 and unsent rows 41, 43 and 44, it gives 40 and 44, and committing that pair
// stores "44". With no rows both values are equal; with a closed store or a failed read both are
// 0. commitIndex refuses either case.
void VLCloud::readBatch(int number, const char* indexKey, int limit, std::vector<nlohmann::json>& items,
                        std::vector<KeyPair>& keys, int64_t& firstIndex, int64_t& lastIndex) {
  firstIndex = 0;
  lastIndex = 0;
  if (!isOpen()) return;
  // Rows are collected apart and handed over only when the whole read went through, so a
  // contained failure appends nothing.
  std::vector<nlohmann::json> batchItems;
  std::vector<KeyPair> batchKeys;
  int64_t first = 0;
  int64_t last = 0;
  const bool read = cloudstore::contained(kStore, "readBatch", false, [&] {
    std::lock_guard<std::mutex> guard(lock(number));
    // The position is read while the batch statement's mutex is held, so two readers of the same
    // destination take turns. Until the position is committed or rows are marked, both get the
    // same rows.
    first = cloudstore::parseDecimal64(getConfig(indexKey, kFirstIndex));
    last = first;
    SqliteEasy::SqliteQuery query = statement(number).execute();
    query.bindNextInt64(first);
    query.bindNextInt(limit);
    while (query.step() == SQLITE_ROW) {
      // Rows come in ascending id order, so the last one read is the highest, and gaps left by
      // sent or deleted rows do no harm.
      last = query.getInt64(0);
      batchKeys.emplace_back(query.getText(1), query.getText(2));
      // Unreadable data still adds an item, as {}, so items and keys grow by the same number and
      // the position can pass the row.
      batchItems.push_back(parseJsonObject(query.getText(3)));
    }
    return true;
  });
  if (!read) return;
  firstIndex = first;
  lastIndex = last;
  // Appends to whatever the caller's vectors already hold; they are not cleared, so the caller
  // starts with empty ones if it wants this batch alone.
  for (auto& item : batchItems) items.push_back(std::move(item));
  for (auto& key : batchKeys) keys.push_back(std::move(key));
}

bool VLCloud::commitQMCIndex(int64_t firstIndex, int64_t lastIndex) {
  return commitIndex(kQMCIndexKey, firstIndex, lastIndex);
}

bool VLCloud::commitVLIndex(int64_t firstIndex, int64_t lastIndex) {
  return commitIndex(kVLIndexKey, firstIndex, lastIndex);
}

// Once the position has moved, rows at or below lastIndex are no longer read for this destination,
// even if their flag is still 0. Commit only after the batch has been dealt with. An empty batch,
// such as 44 and 44, writes nothing and returns false.
bool VLCloud::commitIndex(const char* indexKey, int64_t firstIndex, int64_t lastIndex) {
  if (!isOpen() || lastIndex <= firstIndex) return false;
  setConfig(indexKey, std::to_string(lastIndex));
  return true;
}

bool VLCloud::markSentToQMC(const std::string& type, const std::string& keyText) {
  return markSent(kMarkQMC, type, keyText);
}

bool VLCloud::markSentToVL(const std::string& type, const std::string& keyText) {
  return markSent(kMarkVL, type, keyText);
}

// The flag takes a row out of later batches even when the position was not moved. To SQLite an
// UPDATE that matches no row is no error, so true does not prove that the row exists.
bool VLCloud::markSent(int number, const std::string& type, const std::string& keyText) {
  if (!isOpen()) return false;
  return cloudstore::contained(kStore, "markSent", false, [&] {
    std::lock_guard<std::mutex> guard(lock(kWriteLock));
    SqliteEasy::SqliteQuery query = statement(number).execute();
    query.bindNextText(type);
    query.bindNextText(keyText);
    return cloudstore::stepDone(query);
  });
}

// Adds an item with no matching entry in keys, so from here on the two lists no longer pair up by
// position.
void VLCloud::appendEmptyItem(std::vector<nlohmann::json>& items) { items.push_back(nlohmann::json::object()); }

// ---- File uploads. ----

void VLCloud::addFileUpload(const Sha256Bytes& sha256, const std::wstring& path, const std::wstring& quarantinePath,
                            uint64_t size) {
  if (!isOpen()) return;
  cloudstore::containedVoid(kStore, "addFileUpload", [&] {
    {
      // The inner block ends the query and frees the mutex before the second step locks it again;
      // without it the second lock would deadlock.
      std::lock_guard<std::mutex> guard(lock(kWriteLock));
      SqliteEasy::SqliteQuery query = statement(kInsertUpload).execute();
      query.bindNextBlob(sha256.data(), static_cast<int32_t>(sha256.size()));
      query.bindNextWide(path);
      query.bindNextWide(quarantinePath);
      query.bindNextInt64(now());
      query.bindNextInt64(static_cast<int64_t>(size));
      // The result is ignored because a hash and path already stored are refused by the unique
      // index, and the update below then takes over.
      query.step();
    }
    std::lock_guard<std::mutex> guard(lock(kWriteLock));
    // For a known file only QuarantinePath changes; Date, Size and the sent flag keep their first
    // values, so a file already sent does not become pending again. For a row just inserted it
    // writes the same path once more.
    SqliteEasy::SqliteQuery query = statement(kUpdateUpload).execute();
    query.bindNextWide(quarantinePath);
    query.bindNextBlob(sha256.data(), static_cast<int32_t>(sha256.size()));
    query.bindNextWide(path);
    query.step();
  });
}

// Identical content found at several paths is listed once, as hex text with its size. That text is
// the form fileUploadPaths and markUploadsSentToQMC accept.
std::vector<std::pair<std::string, int64_t>> VLCloud::pendingFileUploads(int limit) {
  using List = std::vector<std::pair<std::string, int64_t>>;
  if (!isOpen()) return List();
  return cloudstore::contained(kStore, "pendingFileUploads", List(), [&] {
    List pending;
    std::lock_guard<std::mutex> guard(lock(kPendingUploads));
    SqliteEasy::SqliteQuery query = statement(kPendingUploads).execute();
    query.bindNextInt(limit);
    while (query.step() == SQLITE_ROW) {
      const std::string bytes = query.getBlob(0);
      pending.emplace_back(toHexString(bytes.data(), static_cast<int>(bytes.size())), query.getInt64(1));
    }
    return pending;
  });
}

namespace {

constexpr size_t kSha256TextLength = 64;

// The text must hold 64 characters, two for each of the 32 bytes. No length is passed on from
// here, so both callers test it first.
VLCloud::Sha256Bytes sha256FromText(const std::string& text) {
  VLCloud::Sha256Bytes bytes{};
  hexToBytes(bytes.data(), text.c_str(), static_cast<int>(bytes.size()));
  return bytes;
}

}  // namespace

// Gives each stored path with its quarantine path, newest first, so a caller can try them in turn.
// Text of any other length than 64 returns an empty list without touching the database.
std::vector<std::pair<std::wstring, std::wstring>> VLCloud::fileUploadPaths(const std::string& sha256) {
  using List = std::vector<std::pair<std::wstring, std::wstring>>;
  if (!isOpen() || sha256.size() != kSha256TextLength) return List();
  return cloudstore::contained(kStore, "fileUploadPaths", List(), [&] {
    List paths;
    std::lock_guard<std::mutex> guard(lock(kUploadPaths));
    const Sha256Bytes bytes = sha256FromText(sha256);
    SqliteEasy::SqliteQuery query = statement(kUploadPaths).execute();
    query.bindBlob(1, bytes.data(), static_cast<int32_t>(bytes.size()));
    while (query.step() == SQLITE_ROW) paths.emplace_back(query.getWide(0), query.getWide(1));
    return paths;
  });
}

void VLCloud::markUploadsSentToQMC(const std::vector<std::string>& sha256s) {
  if (!isOpen()) return;
  cloudstore::containedVoid(kStore, "markUploadsSentToQMC", [&] {
    // Held for the whole list, so other writers wait until the last hash is done.
    std::lock_guard<std::mutex> guard(lock(kWriteLock));
    for (const std::string& text : sha256s) {
      if (text.size() != kSha256TextLength) continue;
      const Sha256Bytes bytes = sha256FromText(text);
      // Made anew in each round, so every hash starts again at the first parameter. The update
      // goes by hash alone and marks every path that has this content.
      SqliteEasy::SqliteQuery query = statement(kMarkUploadQMC).execute();
      query.bindNextBlob(bytes.data(), static_cast<int32_t>(bytes.size()));
      query.step();
    }
  });
}

// All three values must match the row. If addFileUpload has since stored another quarantine path
// for the file, nothing is deleted and the newer record stays.
void VLCloud::removeFileUpload(const Sha256Bytes& sha256, const std::wstring& path,
                               const std::wstring& quarantinePath) {
  if (!isOpen()) return;
  cloudstore::containedVoid(kStore, "removeFileUpload", [&] {
    std::lock_guard<std::mutex> guard(lock(kWriteLock));
    SqliteEasy::SqliteQuery query = statement(kDeleteUpload).execute();
    query.bindNextBlob(sha256.data(), static_cast<int32_t>(sha256.size()));
    query.bindNextWide(path);
    query.bindNextWide(quarantinePath);
    query.step();
  });
}
