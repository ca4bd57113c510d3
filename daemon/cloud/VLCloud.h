#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/CloudStoreSupport.h"
#include "foundation/SqliteEasy.h"

// The local store of every event and inventory record the agent reports to its two telemetry
// destinations, the cloud service ("VL" columns and keys) and the EDR server ("QMC"), until
// both have taken it. One SQLite file ("vexo_007_03.dat" in the data directory) opened through
// the default file layer, which the daemon has made the scrambling one by then.
//
// Each operation runs one of 24 statements, numbered 0 to 23 and compiled at first use, while
// it holds that number's mutex; every writing statement runs under mutex 0, the store's write
// lock. Locks nest only from a reader's own lock to lock 3 (batch reads) and from lock 19 to
// lock 0 (purge and bound); nothing is taken while lock 0 is held.
//
// What CloudData holds is bounded as rows are written, not only by the purge (see
// cloudstore::BoundKeeper): one user's minute of connections grew a store that only the
// 4-hourly purge trimmed by hundreds of megabytes, and without a destination that takes rows the
// purge empties nothing.
//
// A store that could not open its file, or found a schema version it does not know, is closed
// for its whole life; so is, for one call, an operation whose statement cannot be compiled.
// A closed store answers as if no row came: false, the default, the empty text, nothing
// appended, and never touches the missing connection.
class VLCloud {
 public:
  using KeyPair = std::pair<std::string, std::string>;  // (Type, KeyData)
  using Sha256Bytes = std::array<uint8_t, 32>;

  static constexpr const char* kFileName = "vexo_007_03.dat";

  // The bound of CloudData (see the class comment): at most 1.1 million id positions, cut back
  // to the newest million, as the purge does; at most 256 MB of data, cut back to 224 MB.
  static cloudstore::Bound defaultBound();

  explicit VLCloud(const std::wstring& path);
  ~VLCloud();
  VLCloud(const VLCloud&) = delete;
  VLCloud& operator=(const VLCloud&) = delete;

  // Schema version read at open after any upgrade; -1 when the store is closed.
  int version() const { return version_; }
  bool isOpen() const { return file_.isOpen(); }
  const std::wstring& path() const { return file_.path(); }

  // ---- Utilities. ----
  // Runs one text once without a lock; true when its step completes (SQLITE_DONE).
  bool executeOnce(const std::string& sql);
  // A statement over the store's file for a reader of its own; null when the store is closed.
  std::shared_ptr<SqliteEasy::SqliteStatement> makeStatement(const std::string& sql);
  // Equal objects give equal texts (members in ascending byte order): the key text is a
  // row's identity.
  static std::string toJsonText(const nlohmann::json& value);
  // An empty object unless the text is a JSON object.
  static nlohmann::json parseJsonObject(const std::string& text);

  // ---- Configuration (table CloudConfig). ----
  std::string getConfig(const std::string& key, const std::string& defaultValue);
  // Replaces the value: a delete and an insert, each under the write lock.
  void setConfig(const std::string& key, const std::string& value);

  // ---- Event rows (table CloudData). ----
  // False when a row with the same type and key object is stored (it keeps its data, date
  // and flags). Each flag 0 means "still to be sent" to that destination.
  bool addCloudData(const std::string& type, const nlohmann::json& key, const nlohmann::json& data, int qmcFlag,
                    int vlFlag);
  bool containsKey(const std::string& type, const std::string& keyText);
  std::string getCloudDataText(const std::string& type, const std::string& keyText);
  bool containsKeyObject(const std::string& type, const nlohmann::json& key);
  nlohmann::json getCloudData(const std::string& type, const nlohmann::json& key);

  // ---- Sending. ----
  // Appends at most `limit` rows not yet sent to the destination, in ascending id after the
  // saved position: their data objects to items and their (Type, KeyData) to keys. The first
  // index is the saved position, the last the id of the last row read (the first when none).
  void readBatchForQMC(int limit, std::vector<nlohmann::json>& items, std::vector<KeyPair>& keys, int64_t& firstIndex,
                       int64_t& lastIndex);
  void readBatchForVL(int limit, std::vector<nlohmann::json>& items, std::vector<KeyPair>& keys, int64_t& firstIndex,
                      int64_t& lastIndex);
  // Saves the last index as the destination's position when it lies beyond the first.
  bool commitQMCIndex(int64_t firstIndex, int64_t lastIndex);
  bool commitVLIndex(int64_t firstIndex, int64_t lastIndex);
  // True when the update completed, also when no row matched.
  bool markSentToQMC(const std::string& type, const std::string& keyText);
  bool markSentToVL(const std::string& type, const std::string& keyText);
  // The EDR server's keep-alive: a batch of one empty object.
  static void appendEmptyItem(std::vector<nlohmann::json>& items);

  // ---- File uploads (table FileUploadData). ----
  // Queues a new (SHA-256, path); an existing one only gets its quarantine path replaced.
  void addFileUpload(const Sha256Bytes& sha256, const std::wstring& path, const std::wstring& quarantinePath,
                     uint64_t size);
  // (upper-case SHA-256 text, size) of files not yet sent and not lost, oldest first.
  std::vector<std::pair<std::string, int64_t>> pendingFileUploads(int limit);
  // (path, quarantine path) of a 64-character SHA-256 text, newest first; empty otherwise.
  std::vector<std::pair<std::wstring, std::wstring>> fileUploadPaths(const std::string& sha256);
  // Texts that are not 64 characters long are skipped.
  void markUploadsSentToQMC(const std::vector<std::string>& sha256s);
  void removeFileUpload(const Sha256Bytes& sha256, const std::wstring& path, const std::wstring& quarantinePath);

  // ---- Maintenance. ----
  // Empties the data of rows no destination still needs, deletes emptied "Event" and
  // "Repository" rows, keeps at most the newest million ids once the span passes 1.1 million,
  // and compacts the file on every sixth run. With `vendorCloudOff` (the cloud service is
  // switched off while the EDR server is on) a row the EDR server has taken is emptied too:
  // no destination will ever take it again, and the store would otherwise grow by a day of
  // events whatever the EDR server has taken.
  void purge(bool requireSentToQMC, int retentionDays, bool vendorCloudOff = false);

  // Seconds since the epoch used for row dates and the purge cutoff: the cloud client hands down
  // its own clock; empty restores the wall clock.
  void setClock(cloudstore::Clock clock);

  void setBound(const cloudstore::Bound& bound) { bound_.set(bound); }
  // Drops the oldest rows while the store is past its bound; the number dropped.
  int64_t keepWithinBound() { return bound_.keep(file_); }
  // Rows dropped by the bound since the store was opened.
  uint64_t droppedRows() const { return bound_.dropped(); }

 private:
  void upgradeSchema();
  void createSchema();
  int64_t now() const { return file_.now(); }

  void readBatch(int statement, const char* indexKey, int limit, std::vector<nlohmann::json>& items,
                 std::vector<KeyPair>& keys, int64_t& firstIndex, int64_t& lastIndex);
  bool commitIndex(const char* indexKey, int64_t firstIndex, int64_t lastIndex);
  bool markSent(int statement, const std::string& type, const std::string& keyText);
  std::mutex& lock(int number) { return file_.lock(number); }
  SqliteEasy::SqliteStatement& statement(int number) { return file_.statement(number); }

  cloudstore::StoreFile file_;
  int version_ = -1;
  cloudstore::BoundKeeper bound_;
};
