// The "crypto" file layer: its keystream, its byte-level I/O over "unix", and whole databases
// stored through it (no clear text in any file, repeated reopening, crash recovery).

#include "common/BoundedCommand.h"
#include "foundation/CryptoVfs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/SqliteEasy.h"
#include "support/ScratchDirectory.h"
#include "support/SqliteTestHelpers.h"

namespace {

// Every file of the directory except the shared-memory index, which is never scrambled.
std::vector<std::string> storedFiles(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().string();
    // The size test comes first because size() - 4 would wrap round for a shorter name and compare
    // would throw.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, "-shm") == 0) continue;
    files.push_back(name);
  }
  return files;
}

// Gives each test a fresh directory and both layers by name, so that one test can write through
// "crypto" and compare with "unix" or with the raw bytes on disk.
class CryptoLayer : public ::testing::Test {
 protected:
  // Runs once per suite and before SetUp, which looks both layers up by name.
  static void SetUpTestSuite() { ASSERT_EQ(SqliteEasy::initialize(false), SQLITE_OK); }
  void SetUp() override {
    crypto_ = sqlite3_vfs_find("crypto");
    unix_ = sqlite3_vfs_find("unix");
    ASSERT_NE(crypto_, nullptr);
    ASSERT_NE(unix_, nullptr);
  }

  // A file opened through the layer's own VFS record, closed when the test ends.
  struct File {
    std::vector<unsigned char> storage;
    sqlite3_file* get() { return reinterpret_cast<sqlite3_file*>(storage.data()); }
    ~File() {
      // xClose may be called only where xOpen installed methods; after a failed open pMethods is
      // still null from the zeroed storage.
      if (!storage.empty() && get()->pMethods) get()->pMethods->xClose(get());
    }
  };
  // SQLite's interface lets a VFS keep the name pointer until xClose. Callers therefore declare
  // the path string before the File, so that the File is destroyed, and closed, first.
  int openFile(File& file, const char* name, int flags) {
    // The layer says how many bytes its file record takes. Zeroing them makes pMethods null before
    // xOpen runs.
    file.storage.assign(static_cast<size_t>(crypto_->szOsFile), 0);
    int outFlags = 0;
    return crypto_->xOpen(crypto_, name, file.get(), flags, &outFlags);
  }

  ScratchDirectory scratch_;
  sqlite3_vfs* crypto_ = nullptr;
  sqlite3_vfs* unix_ = nullptr;
};

constexpr int kMainDbFlags = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// ---- Keystream. ----

TEST(CryptoKeystream, IsNeverZero) {
  // A zero keystream byte would leave the data byte at that offset unscrambled, since x ^ 0 = x.
  // The first megabyte is checked in full.
  for (int64_t offset = 0; offset < (1 << 20); ++offset) {
    ASSERT_NE(cryptoKeystreamByte(offset), 0) << offset;
  }
  // These 8192 offsets lie on both sides of 2^40, where an offset cut to 32 bits would start again
  // from 0.
  for (int64_t offset = (1LL << 40) - 4096; offset < (1LL << 40) + 4096; ++offset) {
    ASSERT_NE(cryptoKeystreamByte(offset), 0) << offset;
  }
}

TEST(CryptoKeystream, BulkEqualsBytewiseAtEveryAlignment) {
  // Starts and ends fall on and off multiples of 8: {7, 9} covers bytes 7 to 15, one odd byte and
  // then a whole aligned group, while {8191, 3} steps over 8192. {0, 0} must touch nothing, and
  // the last case needs more than 32 bits of offset.
  struct Case {
    int64_t offset;
    size_t count;
  } cases[] = {{0, 0},  {0, 1}, {0, 7}, {0, 8},    {0, 4096},    {1, 8},
               {3, 13}, {7, 1}, {7, 9}, {8191, 3}, {4095, 4097}, {(1LL << 33) + 5, 100}};
  for (const Case& c : cases) {
    std::vector<unsigned char> data(c.count);
    // Neighbouring bytes differ (7, 38, 69 and so on), so a byte taken from the wrong index would
    // show.
    for (size_t i = 0; i < c.count; ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    std::vector<unsigned char> out(c.count);
    cryptoApplyKeystream(out.data(), data.data(), c.count, c.offset);
    for (size_t i = 0; i < c.count; ++i) {
      // The byte-by-byte function is the reference: each output byte depends only on its input
      // byte and its own file offset, not on where the call began.
      ASSERT_EQ(out[i], data[i] ^ cryptoKeystreamByte(c.offset + static_cast<int64_t>(i)))
          << "offset " << c.offset << " byte " << i;
    }
    // In place gives the same, and applying twice gives the data back.
    std::vector<unsigned char> inPlace = data;
    // Source and destination are the same buffer here, which the bulk function has to allow.
    cryptoApplyKeystream(inPlace.data(), inPlace.data(), c.count, c.offset);
    EXPECT_EQ(inPlace, out);
    cryptoApplyKeystream(inPlace.data(), inPlace.data(), c.count, c.offset);
    EXPECT_EQ(inPlace, data);
  }
}

TEST(CryptoKeystream, DiffersBetweenPages) {
  // The same page content stored at two page offsets must not look the same on disk.
  int equal = 0;
  // Counts the places where the first two 4096-byte pages have the same keystream byte.
  for (int i = 0; i < 4096; ++i) equal += cryptoKeystreamByte(i) == cryptoKeystreamByte(4096 + i);
  // Unrelated non-zero bytes would agree about 4096 / 255, or 16 times, so 64 leaves room for
  // chance while a repeating keystream, with 4096 matches, fails.
  EXPECT_LT(equal, 64);
}

// ---- Byte-level I/O. ----

TEST_F(CryptoLayer, StoresScrambledAndReadsBackEveryByte) {
  const std::string path = scratch_ / "raw.bin";
  File file;
  ASSERT_EQ(openFile(file, path.c_str(), kMainDbFlags), SQLITE_OK);
  ASSERT_TRUE(isCryptoFile(file.get()));

  // A page of zeros shows the keystream itself on disk, because 0 ^ k = k; the raw check below
  // relies on that.
  std::vector<unsigned char> zeros(4096, 0);
  std::vector<unsigned char> text(4096);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>('a' + i % 26);
  ASSERT_EQ(file.get()->pMethods->xWrite(file.get(), zeros.data(), 4096, 0), SQLITE_OK);
  ASSERT_EQ(file.get()->pMethods->xWrite(file.get(), text.data(), 4096, 4096), SQLITE_OK);
  ASSERT_EQ(file.get()->pMethods->xWrite(file.get(), text.data(), 4096, 8192), SQLITE_OK);
  // Rewriting a range inside the second page leaves every other byte readable.
  ASSERT_EQ(file.get()->pMethods->xWrite(file.get(), "XYZ", 3, 5000), SQLITE_OK);
  // Offset 5000 is index 904 of the second page, so text now matches that page only. The third was
  // written before the change. The last comparison starts 1000 bytes into both pages, past the
  // three changed bytes, where the two held the same text.
  std::copy_n("XYZ", 3, text.begin() + (5000 - 4096));

  std::vector<unsigned char> back(3 * 4096);
  ASSERT_EQ(file.get()->pMethods->xRead(file.get(), back.data(), static_cast<int>(back.size()), 0), SQLITE_OK);
  EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), back.begin()));
  EXPECT_TRUE(std::equal(text.begin(), text.end(), back.begin() + 4096));

  // Reads the file without the layer, so these are the bytes as stored.
  const std::string raw = readWhole(path);
  ASSERT_EQ(raw.size(), 3u * 4096);  // same size as the plain form
  for (size_t i = 0; i < 4096; ++i) {
    ASSERT_NE(raw[i], 0) << "a zero byte stored in clear at " << i;
    ASSERT_EQ(static_cast<unsigned char>(raw[i]), cryptoKeystreamByte(static_cast<int64_t>(i)));
  }
  // The same bytes at two offsets are stored differently.
  EXPECT_NE(raw.substr(4096 + 1000, 2000), raw.substr(8192 + 1000, 2000));
}

// Counts the unix layer's positioned writes while a test runs.
struct WriteCall {
  size_t size;
  int64_t offset;
};
// Shared by both replacement functions, which are plain function pointers and can carry no state
// of their own. A test clears it before each write it measures.
std::vector<WriteCall> gWrites;
// The real calls, kept for forwarding and for putting back. Either may be null where the unix
// layer does not offer it, and is then left alone.
sqlite3_syscall_ptr gRealPwrite = nullptr;
sqlite3_syscall_ptr gRealPwrite64 = nullptr;
ssize_t countingPwrite(int fd, const void* buffer, size_t size, off_t offset) {
  // Notes the size asked for, before the real call can write less.
  gWrites.push_back({size, static_cast<int64_t>(offset)});
  // SQLite keeps system calls as a generic function pointer, which must be cast back to the true
  // signature before the call.
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(gRealPwrite)(fd, buffer, size, offset);
}
ssize_t countingPwrite64(int fd, const void* buffer, size_t size, off_t offset) {
  gWrites.push_back({size, static_cast<int64_t>(offset)});
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(gRealPwrite64)(fd, buffer, size, offset);
}

TEST_F(CryptoLayer, SplitsLargeWritesIntoPiecesOf8192) {
  // Each piece starts where the one before ended: 20000 bytes from offset 1000 go out as 8192 at
  // 1000, 8192 at 9192 and the remaining 3616 at 17384. 8192 and 8193 test both sides of the
  // limit.
  struct Case {
    int count;
    std::vector<WriteCall> expected;
  } cases[] = {
      {100, {{100, 1000}}},
      {8192, {{8192, 1000}}},
      {8193, {{8192, 1000}, {1, 9192}}},
      {20000, {{8192, 1000}, {8192, 9192}, {3616, 17384}}},
  };
  gRealPwrite = unix_->xGetSystemCall(unix_, "pwrite");
  gRealPwrite64 = unix_->xGetSystemCall(unix_, "pwrite64");
  for (const Case& c : cases) {
    const std::string path = scratch_ / ("split" + std::to_string(c.count));
    File file;
    ASSERT_EQ(openFile(file, path.c_str(), kMainDbFlags), SQLITE_OK);
    std::vector<unsigned char> data(static_cast<size_t>(c.count), 0x42);
    gWrites.clear();
    // The replacement goes in only after the file is open and comes out before the read, so that
    // gWrites holds the writes of this one xWrite.
    if (gRealPwrite) unix_->xSetSystemCall(unix_, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(countingPwrite));
    if (gRealPwrite64)
      unix_->xSetSystemCall(unix_, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(countingPwrite64));
    const int rc = file.get()->pMethods->xWrite(file.get(), data.data(), c.count, 1000);
    // Put back before any ASSERT can leave the test: the table of system calls belongs to the
    // whole process, and later tests would go on recording.
    if (gRealPwrite) unix_->xSetSystemCall(unix_, "pwrite", gRealPwrite);
    if (gRealPwrite64) unix_->xSetSystemCall(unix_, "pwrite64", gRealPwrite64);
    ASSERT_EQ(rc, SQLITE_OK);
    ASSERT_EQ(gWrites.size(), c.expected.size()) << "count " << c.count;
    for (size_t i = 0; i < gWrites.size(); ++i) {
      EXPECT_EQ(gWrites[i].size, c.expected[i].size) << "count " << c.count << " piece " << i;
      EXPECT_EQ(gWrites[i].offset, c.expected[i].offset) << "count " << c.count << " piece " << i;
    }
    // The pieces must also join up: a keystream restarted at a piece's beginning instead of
    // following the file offset would be visible in this comparison only if reading split
    // differently.
    std::vector<unsigned char> back(data.size());
    ASSERT_EQ(file.get()->pMethods->xRead(file.get(), back.data(), c.count, 1000), SQLITE_OK);
    EXPECT_EQ(back, data);
  }
}

TEST_F(CryptoLayer, ShortReadKeepsReadBytesScrambledAndZeroFillsTheRest) {
  const std::string path = scratch_ / "short.bin";
  File file;
  ASSERT_EQ(openFile(file, path.c_str(), kMainDbFlags), SQLITE_OK);
  ASSERT_EQ(file.get()->pMethods->xWrite(file.get(), "0123456789", 10, 0), SQLITE_OK);
  unsigned char buffer[20];
  // The filler is neither zero nor file data, so the zeros expected in the second half must have
  // been written by xRead.
  std::memset(buffer, 0xEE, sizeof buffer);
  // 20 bytes are asked of a 10-byte file. SQLite requires the missing tail to be zero-filled when
  // this code is returned.
  EXPECT_EQ(file.get()->pMethods->xRead(file.get(), buffer, 20, 0), SQLITE_IOERR_SHORT_READ);
  for (int i = 0; i < 10; ++i) {
    // The bytes that were read are still as stored, so a caller can't take them for clear text
    // after a short read.
    EXPECT_EQ(buffer[i], static_cast<unsigned char>('0' + i) ^ cryptoKeystreamByte(i)) << i;
  }
  for (int i = 10; i < 20; ++i) EXPECT_EQ(buffer[i], 0) << i;
}

TEST_F(CryptoLayer, FailedOpenInstallsNoMethods) {
  File file;
  // Without SQLITE_OPEN_CREATE a missing file can't be opened.
  EXPECT_NE(openFile(file, (scratch_ / "missing.db").c_str(), SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE), SQLITE_OK);
  // SQLite calls xClose on a file whose pMethods is set even if xOpen failed, so a null here
  // matters to real callers as well as to ~File.
  EXPECT_EQ(file.get()->pMethods, nullptr);
}

TEST_F(CryptoLayer, EveryKindOfFileGetsTheLayer) {
  // Each kind can receive page contents or file names, so one left out of the layer would put
  // clear text on disk.
  struct Case {
    const char* name;  // nullptr: a temporary file named by SQLite
    int kind;
  } cases[] = {
      {"main.db", SQLITE_OPEN_MAIN_DB},
      {"main.db-journal", SQLITE_OPEN_MAIN_JOURNAL},
      {"main.db-wal", SQLITE_OPEN_WAL},
      {"super-mj01", SQLITE_OPEN_SUPER_JOURNAL},
      {nullptr, SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_DELETEONCLOSE},
      {nullptr, SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_DELETEONCLOSE},
      {nullptr, SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_DELETEONCLOSE},
      {nullptr, SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_DELETEONCLOSE},
  };
  for (const Case& c : cases) {
    const std::string path = c.name ? scratch_ / c.name : std::string();
    File file;
    ASSERT_EQ(openFile(file, c.name ? path.c_str() : nullptr, c.kind | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
              SQLITE_OK)
        << (c.name ? c.name : "temporary") << " kind " << c.kind;
    EXPECT_TRUE(isCryptoFile(file.get())) << "kind " << c.kind;
    // Version 2 has the shared-memory methods that the log mode needs. Version 3 would add xFetch,
    // which hands out mapped file bytes directly and so without unscrambling.
    EXPECT_EQ(file.get()->pMethods->iVersion, 2) << "no memory-mapped pages";
    // 16 bytes are the 15 characters and their terminating zero, which EXPECT_STREQ needs on the
    // way back.
    ASSERT_EQ(file.get()->pMethods->xWrite(file.get(), "SQLite format 3", 16, 0), SQLITE_OK);
    char back[16];
    ASSERT_EQ(file.get()->pMethods->xRead(file.get(), back, 16, 0), SQLITE_OK);
    EXPECT_STREQ(back, "SQLite format 3");
    // Temporary files have no name to read them by, so only the named ones are checked on disk.
    if (c.name) {
      EXPECT_EQ(readWhole(path).find("SQLite"), std::string::npos) << c.name;
    }
  }
}

// ---- Whole databases. ----

TEST_F(CryptoLayer, DatabaseIsThePlainFileByteForByteUnderTheKeystream) {
  const std::string sql =
      "PRAGMA synchronous=OFF; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      " INSERT INTO t(v) SELECT printf('value %d %0100d', i, i) FROM n;"
      "DELETE FROM t WHERE id % 3 = 0; CREATE INDEX tv ON t(v);";
  // Both layers run the same statements, with nothing random or time-dependent in them, so the two
  // files may differ only by the keystream.
  for (const char* layer : {"unix", "crypto"}) {
    sqlite3* db = openThrough(scratch_ / (std::string(layer) + ".db"), layer);
    exec(db, sql);
    sqlite3_close(db);
  }
  const std::string plain = readWhole(scratch_ / "unix.db");
  std::string stored = readWhole(scratch_ / "crypto.db");
  ASSERT_EQ(stored.size(), plain.size());
  // Guards against comparing two nearly empty files: 2000 of the 3000 rows remain, each with over
  // 100 characters, and the index holds them again.
  ASSERT_GT(plain.size(), 100000u);
  // XOR undoes itself, so applying the keystream from offset 0 once more turns the whole stored
  // file back into the plain one.
  cryptoApplyKeystream(reinterpret_cast<unsigned char*>(stored.data()),
                       reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), 0);
  EXPECT_TRUE(stored == plain) << "same pages, same places, only the bytes scrambled";
}

struct JournalCase {
  const char* mode;
  const char* sideFile;  // the journal or log beside the database
  bool keptAfterCommit;  // whether it still holds page images after a commit
};

// GoogleTest finds this by argument type and shows the mode instead of the raw bytes of the
// struct.
void PrintTo(const JournalCase& c, std::ostream* out) { *out << c.mode; }

// Runs each of its tests once per journal mode, with the directory and layers of CryptoLayer.
class CryptoDatabase : public CryptoLayer, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(CryptoDatabase, NoFileHoldsTheHeaderOrAnyInsertedText) {
  const std::string path = scratch_ / "store.db";
  sqlite3* db = openThrough(path, "crypto");
  ASSERT_EQ(scalar(db, std::string("PRAGMA journal_mode=") + GetParam().mode), GetParam().mode);
  // Keeps committed pages in the log until the files are scanned; the other modes have no log to
  // checkpoint.
  exec(db, "PRAGMA wal_autocheckpoint=0");
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  for (int round = 0; round < 3; ++round) {
    exec(db, "BEGIN");
    for (int i = 0; i < 200; ++i) {
      exec(db, "INSERT INTO t(v) VALUES('needle-secret-" + std::to_string(round * 1000 + i) + "')");
    }
    exec(db, "COMMIT");
    // Rewrites put the previous page images into the journal.
    exec(db, "UPDATE t SET v = v || '-updated-needle-secret' WHERE id % 3 = 0");
  }
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), "600");

  if (GetParam().keptAfterCommit) {
    const std::string kept = path + GetParam().sideFile;
    ASSERT_TRUE(std::filesystem::exists(kept)) << kept;
    // More than 4096 bytes means the side file holds page contents and not just a header, so the
    // search below has something to find.
    EXPECT_GT(std::filesystem::file_size(kept), 4096u) << kept;
  }
  // The database is still open on purpose: closing the last connection in log mode would normally
  // remove the log before it could be searched.
  for (const std::string& file : storedFiles(scratch_.path())) {
    const std::string bytes = readWhole(file);
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos) << file;
    EXPECT_EQ(bytes.find("needle-secret"), std::string::npos) << file;
    EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos) << file;
  }
  sqlite3_close(db);

  // Through "unix" the file is no database.
  sqlite3* plain = openThrough(path, "unix");
  // 26 is SQLITE_NOTADB: the scrambled header is not recognised.
  EXPECT_EQ(scalar(plain, "SELECT count(*) FROM sqlite_master"), "<error 26>");
  sqlite3_close(plain);
}

TEST_P(CryptoDatabase, ReopensIntactManyTimes) {
  const std::string path = scratch_ / "reopen.db";
  int expected = 0;
  for (int round = 0; round < 10; ++round) {
    sqlite3* db = openThrough(path, "crypto");
    exec(db, std::string("PRAGMA journal_mode=") + GetParam().mode);
    // Durability is the crash test's subject; here fsync would only cost time.
    exec(db, "PRAGMA synchronous=OFF");
    exec(db, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT, b BLOB)");
    exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
         " INSERT INTO t(v, b) SELECT 'row ' || i, zeroblob(10 + i * 37) FROM n");
    // Looks only at the 100 newest ids, of which 14 or 15 have the given remainder, so every round
    // removes some rows and adds at least 85.
    exec(db, "DELETE FROM t WHERE id > (SELECT max(id) - 100 FROM t) AND id % 7 = " + std::to_string(round % 7));
    // Counted before VACUUM, so the count after reopening also shows that the rewrite lost no row.
    expected = std::stoi(scalar(db, "SELECT count(*) FROM t"));
    // VACUUM runs through a temporary database and rewrites every page.
    if (round % 3 == 2) exec(db, "VACUUM");
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok") << "round " << round;
    sqlite3_close(db);

    // A new connection has no pages cached by the first and must read what is on disk.
    sqlite3* again = openThrough(path, "crypto");
    EXPECT_EQ(scalar(again, "PRAGMA integrity_check"), "ok") << "round " << round;
    EXPECT_EQ(scalar(again, "SELECT count(*) FROM t"), std::to_string(expected));
    sqlite3_close(again);
  }
  // Ten rounds of at least 85 rows give 850 or more; a database that started afresh on some open
  // would fall short.
  EXPECT_GT(expected, 800);
}

// A process killed in the middle of a big transaction, after SQLite had already spilled
// changed pages into the database (or log) file: the next open must roll back to the last
// commit through the scrambled journal.
TEST_P(CryptoDatabase, KilledTransactionIsRolledBackOnNextOpen) {
  const std::string path = scratch_ / "crash.db";
  {
    sqlite3* db = openThrough(path, "crypto");
    exec(db, std::string("PRAGMA journal_mode=") + GetParam().mode);
    exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    exec(db, "BEGIN");
    for (int i = 0; i < 300; ++i) exec(db, "INSERT INTO t(v) VALUES('committed-" + std::to_string(i) + "')");
    exec(db, "COMMIT");
    sqlite3_close(db);
  }
  // Taken after the close, when the committed rows are in the database file, as the state to
  // compare with after the kill.
  const std::string before = readWhole(path);

  ASSERT_TRUE(killMidTransaction(path, "crypto", bigUncommittedTransaction(GetParam().mode)))
      << "the child failed before its transaction was under way";

  const std::string side = path + GetParam().sideFile;
  ASSERT_TRUE(std::filesystem::exists(side)) << side;
  // Rollback modes spill changed pages into the database itself and keep the old ones in the
  // journal. In log mode they go to the log, so an unchanged database file proves nothing there.
  if (std::string(GetParam().mode) != "wal") {
    EXPECT_NE(readWhole(path), before) << "no page reached the database file: nothing to roll back";
  }
  for (const std::string& file : storedFiles(scratch_.path())) {
    EXPECT_EQ(readWhole(file).find("committed-"), std::string::npos) << file;
  }

  // The probe reads only the header and leaves the hot journal alone.
  EXPECT_TRUE(SqliteEasy::isScrambledDatabase(path));
  // The side file has to outlast the probe, because the open below needs it for recovery.
  EXPECT_TRUE(std::filesystem::exists(side));

  sqlite3* db = openThrough(path, "crypto");
  // SQLite recovers when a connection first reads the database, so this check already sees the
  // recovered state.
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), "300");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t WHERE v LIKE 'uncommitted%'"), "0");
  // Ids start at 1 and the loop counter at 0, so the last committed row, 300, carries 299.
  EXPECT_EQ(scalar(db, "SELECT v FROM t WHERE id = 300"), "committed-299");
  sqlite3_close(db);
}

// The loadable extension lets the sqlite3 shell read what the daemon writes.
TEST_F(CryptoLayer, ShellReadsScrambledFilesThroughTheExtension) {
  const std::string extension = std::string(VEXO_BINARY_DIR) + "/tools/crypto_ext/libvexo_crypto_ext.so";
  if (!std::filesystem::exists(extension)) GTEST_SKIP() << "extension not built: " << extension;
  // The command's status is non-zero if the shell is not installed.
  if (runBounded("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer-built extension cannot load into the uninstrumented shell";
#endif

  const std::string path = scratch_ / "shell.db";
  sqlite3* db = openThrough(path, "crypto");
  exec(db, "CREATE TABLE t(v); INSERT INTO t VALUES('a'), ('b'), ('c');");
  sqlite3_close(db);

  // The name is passed without its last three characters, ".so", as SQLite adds the platform's
  // suffix itself. Loading must come before .open, since vfs=crypto can only name a layer that is
  // already registered. Errors are sent to the same output and would break the exact comparison
  // below.
  const std::string command =
      "sqlite3 -cmd '.load " + extension.substr(0, extension.size() - 3) + "' -cmd '.open file:" + path +
      "?vfs=crypto' :memory: " + "'PRAGMA integrity_check; SELECT group_concat(v) FROM t;' 2>&1";
  FILE* shell = ::popen(boundedCommand(command).c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, shell)) output += buffer;
  // pclose waits for the shell and returns its status, so 0 means that loading, opening and both
  // queries went through.
  EXPECT_EQ(::pclose(shell), 0) << output;
  EXPECT_EQ(output, "ok\na,b,c\n");
}

// At commit, "delete" removes the journal and "truncate" empties it, so neither keeps page images;
// "persist" only overwrites the header, and the log keeps its pages. The last argument names each
// run after its mode.
INSTANTIATE_TEST_SUITE_P(JournalModes, CryptoDatabase,
                         ::testing::Values(JournalCase{"delete", "-journal", false},
                                           JournalCase{"persist", "-journal", true},
                                           JournalCase{"truncate", "-journal", false},
                                           JournalCase{"wal", "-wal", true}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
