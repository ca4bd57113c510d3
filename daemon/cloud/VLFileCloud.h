#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/CloudFileRecord.h"
#include "cloud/CloudStoreSupport.h"
#include "foundation/SqliteEasy.h"

// The local store of file records reported to the cloud service (destination 1) and the EDR
// server (destination 2): one SQLite file ("vexo_008.dat" in the data directory) opened through
// the default file layer. Records wait in table CloudFileData until both destinations have
// handled them; the file-sync cycles read them in batches from a saved position per
// destination, and purge drops handled rows once the table is large.
//
// Each operation runs its statements (numbered 0 to 26, compiled at first use) each under that
// number's mutex; lock 0 also keeps the vacuum and the bound's deletes apart from inserts. Locks
// nest only in readBatch (the count lock 17 around the configuration locks, a batch lock around
// the index write) and in the bound (its span lock 23 around the others).
//
// What CloudFileData holds is bounded as rows are written (see cloudstore::BoundKeeper): its
// purge drops only rows both destinations took, so with neither configured it never shrinks.
//
// A store that could not open its file or found an unknown schema version is closed for its
// whole life; an operation whose statement cannot be compiled answers, for that call, as a
// closed store does: false with the output untouched, the default, nothing done.
class VLFileCloud {
 public:
  static constexpr const char* kFileName = "vexo_008.dat";

  // The bound of CloudFileData: at most 200,000 id positions, cut back to 180,000, and at most
  // 64 MB of data, cut back to 56 MB.
  static cloudstore::Bound defaultBound();

  explicit VLFileCloud(const std::wstring& path);
  ~VLFileCloud();
  VLFileCloud(const VLFileCloud&) = delete;
  VLFileCloud& operator=(const VLFileCloud&) = delete;

  // Operation 3 deletes every row with the record's SHA256 and Size. Otherwise a stored path
  // with the same SHA256 and Size is left as it is (true); with other content it takes the
  // record's facts and waits for both destinations again; a new path is inserted, and when
  // its non-empty FileID is held by another path (identities are reused after a delete),
  // that row moves to the new path and facts and waits for both destinations again.
  bool addFile(const CloudFileRecord& record);
  // Kinds 9 (not handled) and 10 (handled) for destination 1 or 2; appends the batch, each id
  // once. True when the output holds at least one record.
  bool readBatch(int limit, std::vector<CloudFileRecord>& out, int destination, int kind);
  // Writes each record's flag for the destination by id; true when every update completed.
  bool markSent(const std::vector<CloudFileRecord>& records, int destination);
  // Kinds 0 to 8: by SHA256 and Size, by FileID or by path, optionally by the destination's
  // flag. True when the output holds at least one record.
  bool findFiles(int limit, const CloudFileRecord& key, std::vector<CloudFileRecord>& out, int destination, int kind);
  std::string getConfig(const std::string& key, const std::string& defaultValue);
  // True when the new value was stored.
  bool setConfig(const std::string& key, const std::string& value);
  // Deletes rows handled by both destinations once the table holds more than 51000 rows,
  // and compacts the file after such a deletion or 345600 s after the last compaction.
  void purge();
  // The schema version found at open (before any upgrade); -1 when none could be read.
  int version() const { return version_; }
  bool isOpen() const { return file_.isOpen(); }

  // Seconds since the epoch for row dates and the vacuum rhythm: the cloud client hands down its
  // own clock; empty restores the wall clock.
  void setClock(cloudstore::Clock clock);

  void setBound(const cloudstore::Bound& bound) { bound_.set(bound); }
  // Drops the oldest rows while the store is past its bound; the number dropped.
  int64_t keepWithinBound() { return bound_.keep(file_); }
  uint64_t droppedRows() const { return bound_.dropped(); }

 private:
  bool executeOnce(const std::string& sql) { return file_.executeOnce(sql); }
  void upgradeSchema();
  void createSchema();
  void upgradeToVersion2();
  void narrowFileIdIndex();
  int64_t now() const { return file_.now(); }

  bool addFileContained(const CloudFileRecord& record);
  bool readBatchContained(int limit, std::vector<CloudFileRecord>& batch, int destination, int kind);
  static CloudFileRecord readRecord(const SqliteEasy::SqliteQuery& query);
  std::mutex& lock(int id) { return file_.lock(id); }
  SqliteEasy::SqliteStatement& statement(int id) { return file_.statement(id); }

  cloudstore::StoreFile file_;
  int version_ = -1;
  cloudstore::BoundKeeper bound_;
};
