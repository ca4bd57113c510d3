// The database wrapper: connections, statements, queries with their binds and getters,
// transactions with their busy bound, the step and plan trace, and the helper operations.

#include "foundation/SqliteEasy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "support/LogTestHooks.h"
#include "support/ScratchDirectory.h"
#include "support/SqliteTestHelpers.h"

using namespace SqliteEasy;

namespace {

// A scratch database with the trace switched on, so that trace lines can be checked.
class Wrapper : public ::testing::Test {
 protected:
  // The order matters: the data directory is pointed at the scratch directory and the trace
  // document written there before the gate is reset, so the gate is evaluated afresh against this
  // test's document.
  void SetUp() override {
    savedDataDirectory_ = dataDirectory;
    dataDirectory = fromUtf8(scratch_.path() + "/");
    scratch_.write("debugConfigJson", R"({ "EnabledOutputDebugString" : true })");
    resetTraceGateForTesting();
    // The trace settings outlive a single test, so the plan trace, the filter and the level go
    // back to off, empty and 0 before the database is opened, and once more in TearDown.
    setSqlTrace(false, "", 0);
    path_ = scratch_ / "wrapper.db";
    db_ = openDatabase(path_);
  }
  // The connection goes first, while its file still exists and the trace is still configured. The
  // process-wide settings are put back after that, so the next test starts from the saved data
  // directory.
  void TearDown() override {
    db_.reset();
    setSqlTrace(false, "", 0);
    resetTraceGateForTesting();
    dataDirectory = savedDataDirectory_;
  }

  // Stderr written while `action` runs.
  static std::string traceOf(const std::function<void()>& action) {
    ::testing::internal::CaptureStderr();
    // The action must catch its own exceptions. One that escaped here would skip the call that
    // ends the capture, and GoogleTest allows just one stderr capture at a time.
    action();
    return ::testing::internal::GetCapturedStderr();
  }
  static int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so declaring this one first keeps the directory in
  // place until the connection declared last is gone.
  ScratchDirectory scratch_;
  std::wstring savedDataDirectory_;
  std::string path_;
  std::shared_ptr<SqliteWrapper> db_;
};

// ---- Binds and getters. ----

struct BindCase {
  const char* name;
  std::function<void(SqliteQuery&)> bind;         // binds parameter 1 of "INSERT INTO v VALUES(?)"
  std::function<void(const SqliteQuery&)> check;  // column 0 of the row read back
};

// Each case inserts one value through its bind, then reads the same row back through the getters.
// The cases share a table and two statements but don't depend on each other's rows.
TEST_F(Wrapper, BindsAndGettersRoundTrip) {
  // The explicit length keeps the zero bytes; built from the bare literal, the string would end
  // after "a".
  const std::string blob("a\0b\0", 4);
  const BindCase cases[] = {
      {"int", [](SqliteQuery& q) { q.bindInt(1, -7); },
       [](const SqliteQuery& q) {
         EXPECT_EQ(q.getInt(0), -7);
         EXPECT_EQ(q.columnType(0), SQLITE_INTEGER);
       }},
      {"next int", [](SqliteQuery& q) { q.bindNextInt(2147483647); },
       [](const SqliteQuery& q) { EXPECT_EQ(q.getInt(0), 2147483647); }},
      {"int64", [](SqliteQuery& q) { q.bindInt64(1, 1LL << 40); },
       [](const SqliteQuery& q) {
         EXPECT_EQ(q.getInt64(0), 1LL << 40);
         // SQLite converts the stored integer to decimal text when it is read as text: 2 to the
         // power 40 is 1099511627776.
         EXPECT_EQ(q.getText(0), "1099511627776");
       }},
      {"next int64", [](SqliteQuery& q) { q.bindNextInt64(-1); },
       [](const SqliteQuery& q) { EXPECT_EQ(q.getInt64(0), -1); }},
      {"double", [](SqliteQuery& q) { q.bindDouble(1, 2.5); },
       [](const SqliteQuery& q) {
         // 2.5 has an exact binary form, so comparing for equality is sound here, as it is for
         // -0.125 below.
         EXPECT_EQ(q.getDouble(0), 2.5);
         EXPECT_EQ(q.columnType(0), SQLITE_FLOAT);
       }},
      {"next double", [](SqliteQuery& q) { q.bindNextDouble(-0.125); },
       [](const SqliteQuery& q) { EXPECT_EQ(q.getDouble(0), -0.125); }},
      {"text", [](SqliteQuery& q) { q.bindText(1, "h\xC3\xA9llo"); },
       [](const SqliteQuery& q) {
         EXPECT_EQ(q.getText(0), "h\xC3\xA9llo");
         EXPECT_EQ(q.getWide(0), L"h\u00E9llo");
       }},
      {"text ends at its first NUL", [](SqliteQuery& q) { q.bindText(1, std::string("ab\0cd", 5)); },
       [](const SqliteQuery& q) { EXPECT_EQ(q.getText(0), "ab"); }},
      {"empty text is not NULL", [](SqliteQuery& q) { q.bindNextText(""); },
       [](const SqliteQuery& q) {
         // The fallback getters return their default for NULL alone. A stored empty string comes
         // back as empty.
         EXPECT_FALSE(q.isNull(0));
         EXPECT_EQ(q.getTextOr(0, "default"), "");
         EXPECT_EQ(q.getWideOr(0, L"default"), L"");
       }},
      {"wide surrogate pair",
       [](SqliteQuery& q) {
         // The elements are handled as UTF-16 units, even where wchar_t has 32 bits. This pair
         // encodes one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
         q.bindWide(1, std::wstring{0xD83D, 0xDE00});
       },
       [](const SqliteQuery& q) {
         // The wide getter returns the two units unjoined, while the text getter sees the single
         // character as its four UTF-8 bytes.
         EXPECT_EQ(q.getWide(0), (std::wstring{0xD83D, 0xDE00}));
         EXPECT_EQ(q.getText(0), "\xF0\x9F\x98\x80");
       }},
      {"wide element above 0xFFFF keeps its low 16 bits",
       [](SqliteQuery& q) {
         // 0x1F600 is cut to 0xF600, not split into a surrogate pair, so a caller has to pass such
         // characters as two units.
         q.bindNextWide(std::wstring{L'a', static_cast<wchar_t>(0x1F600)});
       },
       [](const SqliteQuery& q) {
         EXPECT_EQ(q.getWide(0), (std::wstring{L'a', 0xF600}));
       }},
      {"wide ends at its first zero unit",
       [](SqliteQuery& q) {
         // The cut to 16 bits comes before the search for the end: 0x10000 becomes 0, which ends
         // the text, and the "y" is lost.
         q.bindWide(1, std::wstring{L'x', static_cast<wchar_t>(0x10000), L'y'});
       },
       [](const SqliteQuery& q) { EXPECT_EQ(q.getWide(0), L"x"); }},
      {"blob keeps zero bytes", [&blob](SqliteQuery& q) { q.bindBlob(1, blob.data(), 4); },
       [&blob](const SqliteQuery& q) {
         // Unlike text, a blob is stored by its given length, so the zero bytes inside it and at
         // its end survive.
         EXPECT_EQ(q.getBlob(0), blob);
         EXPECT_EQ(q.columnType(0), SQLITE_BLOB);
       }},
      {"next blob", [](SqliteQuery& q) { q.bindNextBlob("\xFF\x00\x01", 3); },
       [](const SqliteQuery& q) { EXPECT_EQ(q.getBlob(0), std::string("\xFF\x00\x01", 3)); }},
      {"null", [](SqliteQuery& q) { q.bindNull(1); },
       [](const SqliteQuery& q) {
         EXPECT_TRUE(q.isNull(0));
         EXPECT_EQ(q.columnType(0), SQLITE_NULL);
         // The plain getters turn NULL into an empty value, which can't be told from a stored
         // empty one; isNull or the getters with a default make the difference visible.
         EXPECT_EQ(q.getText(0), "");
         EXPECT_EQ(q.getTextOr(0, "default"), "default");
         EXPECT_EQ(q.getWide(0), L"");
         EXPECT_EQ(q.getWideOr(0, L"default"), L"default");
         EXPECT_EQ(q.getBlob(0), "");
       }},
      {"next null", [](SqliteQuery& q) { q.bindNextNull(); }, [](const SqliteQuery& q) { EXPECT_TRUE(q.isNull(0)); }},
  };
  // The column has no declared type, so SQLite applies no conversion on insert and the columnType
  // checks see the type that was bound.
  ASSERT_TRUE(executeSql(db_, "CREATE TABLE v(x)"));
  SqliteStatement insert(db_, std::string("INSERT INTO v VALUES(?)"), true);
  SqliteStatement select(db_, std::string("SELECT x FROM v WHERE rowid = ?"), true);
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteQuery in = insert.execute();
    c.bind(in);
    ASSERT_EQ(in.step(), SQLITE_DONE);
    SqliteQuery out = select.execute();
    // The rowid of the insert just made ties the read to this case, whatever rows earlier cases
    // left in the table.
    out.bindInt64(1, sqlite3_last_insert_rowid(db_->get()));
    ASSERT_EQ(out.step(), SQLITE_ROW);
    c.check(out);
  }
}

TEST_F(Wrapper, NextBindsCountUpAndResetStartsAgainAtOne) {
  ASSERT_TRUE(executeSql(db_, "CREATE TABLE m(a, b, c)"));
  SqliteStatement insert(db_, std::string("INSERT INTO m VALUES(?, ?, ?)"));
  SqliteQuery query = insert.execute();
  query.bindNextInt(1);
  query.bindNextText("one");
  query.bindNextNull();
  ASSERT_EQ(query.step(), SQLITE_DONE);
  query.reset();
  query.bindNextInt(2);  // index 1 again; the others are cleared to NULL by the reset
  ASSERT_EQ(query.step(), SQLITE_DONE);
  // quote() makes NULL visible as a word and puts text in quotes, so the row after the reset reads
  // 2NULLNULL. Had the old binds survived, it would read 2'one'NULL.
  EXPECT_EQ(scalarIn(path_, nullptr, "SELECT group_concat(quote(a)||quote(b)||quote(c), ' ') FROM m"),
            "1'one'NULL 2NULLNULL");
  // The count covers the latest insert, not the sum of both.
  EXPECT_EQ(db_->changes(), 1);
}

TEST_F(Wrapper, ColumnsByNameAndIndex) {
  ASSERT_TRUE(executeSql(db_, "CREATE TABLE c(id INTEGER, Name TEXT)"));
  // The constant is given the name id as well, to produce two result columns with equal names.
  SqliteStatement select(db_, std::string("SELECT id, Name, 5 AS id FROM c"));
  SqliteQuery query = select.execute();
  EXPECT_EQ(query.columnCount(), 3);
  EXPECT_EQ(query.columnName(1), "Name");
  EXPECT_EQ(query.columnIndex("id"), 0);  // the first of two equal names
  // The lookup by name is case-sensitive, although SQL itself treats column names without regard
  // to case. A name that isn't found gives -1.
  EXPECT_EQ(query.columnIndex("ID"), -1);
  EXPECT_EQ(query.columnIndex("name"), -1);
  EXPECT_EQ(query.columnIndex("Name"), 1);
  // A default-constructed query has no statement behind it; it reports zero columns and a misuse
  // code rather than failing harder.
  EXPECT_EQ(SqliteQuery().columnCount(), 0);
  EXPECT_EQ(SqliteQuery().step(), SQLITE_MISUSE);
}

// ---- Statements and one-shot SQL. ----

TEST_F(Wrapper, ExecuteSqlIsTrueOnlyForDone) {
  EXPECT_TRUE(executeSql(db_, "CREATE TABLE e(a)"));
  EXPECT_TRUE(executeSql(db_, "INSERT INTO e VALUES(1)"));
  EXPECT_FALSE(executeSql(db_, "SELECT a FROM e"));  // yields a row
  // The failure comes from abs(): the smallest 64-bit integer has no positive counterpart, so
  // SQLite reports an overflow. The number is written as a subtraction because its digits alone
  // don't fit an integer and would be read as a real. 1/0 is no error in SQLite; it yields NULL.
  EXPECT_FALSE(executeSql(db_, "INSERT INTO e SELECT 1/0 FROM e WHERE abs(-9223372036854775807 - 1)"));
}

TEST_F(Wrapper, BadPrepareThrowsWithTheStatementAndSqliteMessage) {
  const std::string trace = traceOf([&] {
    try {
      SqliteStatement bad(db_, std::string("SELEC nonsense"));
      ADD_FAILURE() << "no exception";
    } catch (const SqliteException& e) {
      EXPECT_EQ(std::string(e.what()),
                "Error while compiling statement: SELEC nonsense, Error: near \"SELEC\": syntax error");
      // Code that catches std::logic_error gets the same full message through the base class.
      const std::logic_error& base = e;
      EXPECT_STREQ(base.what(), e.what());
    }
  });
  EXPECT_NE(trace.find("Error while compiling statement: SELEC nonsense"), std::string::npos) << trace;

  // Deferred statements throw at their first execute, and every caller that prepares passes
  // the exception on.
  SqliteStatement deferred(db_, std::string("SELECT * FROM missing_table"), true);
  // With the last argument true the constructor doesn't compile the text, so a missing table goes
  // unnoticed until execute().
  EXPECT_FALSE(deferred.isPrepared());
  EXPECT_THROW(deferred.execute(), SqliteException);
  // A false result from executeSql stands for a failed or row-yielding step; SQL that can't be
  // compiled is reported by the exception instead.
  EXPECT_THROW(executeSql(db_, "DROP TABLE missing_table"), SqliteException);
  std::unique_ptr<SqliteQuery> slot;
  EXPECT_THROW(selectRowsAfter(db_, "missing_table", "id", 0, 1, &slot), SqliteException);
}

TEST_F(Wrapper, StatementLifecycle) {
  ASSERT_TRUE(executeSql(db_, "CREATE TABLE s(a)"));
  ASSERT_TRUE(executeSql(db_, "INSERT INTO s VALUES(41), (42)"));
  SqliteStatement statement(db_, std::wstring(L"SELECT max(a) FROM s"), true);
  EXPECT_FALSE(statement.isPrepared());
  EXPECT_TRUE(statement.prepare());
  EXPECT_TRUE(statement.isPrepared());

  SqliteQuery query = statement.execute();
  // The text is replaced while a query made from the old one is still waiting for its first step.
  EXPECT_TRUE(statement.reassign(db_, std::string("SELECT min(a) FROM s"), true));
  EXPECT_FALSE(statement.isPrepared());
  // The query keeps the old handle alive.
  ASSERT_EQ(query.step(), SQLITE_ROW);
  // 42 is the result of max(a), so the old query still runs the old text. The next execute()
  // compiles the new one and gives 41.
  EXPECT_EQ(query.getInt(0), 42);
  SqliteQuery second = statement.execute();
  ASSERT_EQ(second.step(), SQLITE_ROW);
  EXPECT_EQ(second.getInt(0), 41);

  // Copy assignment resets the target and shares the other's handle.
  query = second;
  // The handle is shared and `second` has already stepped to its one row. Without this reset the
  // next step would find no further row.
  query.reset();
  ASSERT_EQ(query.step(), SQLITE_ROW);
  EXPECT_EQ(query.getInt(0), 41);

  statement.clear();
  EXPECT_FALSE(statement.isPrepared());
  EXPECT_EQ(statement.sql(), "");
}

TEST_F(Wrapper, OpenFailuresThrowWithPathAndCode) {
  // Error 14 is SQLITE_CANTOPEN: SQLite creates no parent directories, and a read-only open
  // creates no file. Error 1 is SQLITE_ERROR, given for a layer name that isn't registered.
  struct Case {
    std::string path;
    bool readOnly;
    std::string vfs;
    std::string message;
  } cases[] = {
      {scratch_ / "no/such/dir/x.db", false, "",
       "Cannot open database: " + (scratch_ / "no/such/dir/x.db") + " error: 14"},
      {scratch_ / "missing.db", true, "", "Cannot open database: " + (scratch_ / "missing.db") + " error: 14"},
      {scratch_ / "x.db", false, "no-such-layer", "Cannot open database: " + (scratch_ / "x.db") + " error: 1"},
  };
  for (const Case& c : cases) {
    try {
      openDatabase(c.path, false, false, c.readOnly, c.vfs);
      ADD_FAILURE() << c.path << " opened";
    } catch (const SqliteException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_NE(openDatabaseWide(fromUtf8(scratch_ / "wide.db")), nullptr);
  EXPECT_TRUE(std::filesystem::exists(scratch_ / "wide.db"));
}

// ---- Transactions. ----

TEST_F(Wrapper, TransactionsCommitRollBackAndCommitOnDestruction) {
  ASSERT_TRUE(executeSql(db_, "CREATE TABLE t(a)"));
  {
    SqliteTransaction kept(db_);
    ASSERT_TRUE(kept.isActive());
    executeSql(db_, "INSERT INTO t VALUES('committed')");
    EXPECT_TRUE(kept.commit());
    EXPECT_FALSE(kept.isActive());
    // Once finished, a transaction is inactive, and a further commit reports success without doing
    // anything. The second rollback below behaves the same way.
    EXPECT_TRUE(kept.commit());
  }
  {
    auto dropped = beginTransaction(db_);
    executeSql(db_, "INSERT INTO t VALUES('rolled back')");
    const std::string trace = traceOf([&] { EXPECT_TRUE(dropped->rollback()); });
    EXPECT_NE(trace.find("Rollback succeeded..."), std::string::npos);
    EXPECT_TRUE(dropped->rollback());
  }
  {
    // Neither commit nor rollback is called, so leaving the block is what commits the row. Code
    // that wants its changes dropped must call rollback() itself.
    SqliteTransaction implicit(db_);
    executeSql(db_, "INSERT INTO t VALUES('by destructor')");
  }
  EXPECT_EQ(scalarIn(path_, nullptr, "SELECT group_concat(a, ',') FROM t"), "committed,by destructor");

  // A begin inside a transaction fails: inactive, and commit and rollback are no-ops.
  SqliteTransaction outer(db_);
  std::string trace = traceOf([&] {
    // SQLite doesn't nest BEGIN. The inner object lives entirely inside the captured action, so
    // the check on `outer` afterwards also covers what the inner destructor does.
    SqliteTransaction inner(db_);
    EXPECT_FALSE(inner.isActive());
    EXPECT_TRUE(inner.commit());
    EXPECT_TRUE(inner.rollback());
  });
  EXPECT_NE(trace.find("Error 1 on begin transaction."), std::string::npos) << trace;
  EXPECT_TRUE(outer.isActive());
}

TEST_F(Wrapper, BusyCommitGivesUpAfterTenTriesAndTheDestructorRollsBack) {
  ASSERT_TRUE(executeSql(db_, "CREATE TABLE t(a)"));
  ASSERT_TRUE(executeSql(db_, "INSERT INTO t VALUES(1), (2)"));
  sqlite3_busy_timeout(db_->get(), 0);  // report busy at once instead of waiting 30 s

  // A reader in the middle of its statement holds a shared lock, so no commit can finish.
  auto reader = openDatabase(path_);
  SqliteStatement readAll(reader, std::string("SELECT a FROM t"));
  // This query must stay unfinished until the transaction is gone, since its open read is what
  // holds the shared lock.
  SqliteQuery reading = readAll.execute();
  ASSERT_EQ(reading.step(), SQLITE_ROW);

  // Held by pointer so that the destructor can be run inside a capture further down.
  auto transaction = std::make_unique<SqliteTransaction>(db_);
  // The insert succeeds despite the reader: in rollback-journal mode a writer can prepare its
  // changes beside shared locks, and needs the file to itself when it commits.
  ASSERT_TRUE(executeSql(db_, "INSERT INTO t VALUES(3)"));
  std::string trace = traceOf([&] { EXPECT_FALSE(transaction->commit()); });
  EXPECT_EQ(countOf(trace, "Busy on transaction commit, try "), 10) << trace;
  EXPECT_NE(trace.find("try 10/10..."), std::string::npos);
  EXPECT_EQ(trace.find("try 11/"), std::string::npos);
  // A commit that gave up leaves the transaction open, so the caller can still try again or roll
  // back.
  EXPECT_TRUE(transaction->isActive());

  // The reader still holds its lock, so here the destructor ends in a rollback, not in the commit
  // it makes when nothing is in the way.
  trace = traceOf([&] { transaction.reset(); });
  EXPECT_NE(trace.find("Rollback succeeded..."), std::string::npos) << trace;
  reading.reset();
  // Rows 1 and 2 remain; row 3 went with the rollback.
  EXPECT_EQ(scalarIn(path_, nullptr, "SELECT count(*) FROM t"), "2");
}

// ---- Trace. ----

TEST_F(Wrapper, StepTraceFollowsTheLevel) {
  ASSERT_TRUE(executeSql(db_, "CREATE TABLE k(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(executeSql(db_, "INSERT INTO k VALUES(1), (2), (3)"));

  // Level 0: a constraint violation is no failure; a real error is traced.
  std::string trace = traceOf([&] {
    EXPECT_FALSE(executeSql(db_, "INSERT INTO k VALUES(1)"));
    // A query without rows ends in SQLITE_DONE at its first step, which counts as success.
    EXPECT_TRUE(executeSql(db_, "SELECT 1 WHERE 0"));
  });
  EXPECT_EQ(trace.find("[SQL]"), std::string::npos) << trace;
  trace = traceOf([&] { EXPECT_FALSE(executeSql(db_, "SELECT abs(-9223372036854775807 - 1)")); });
  // The duration varies from run to run, so the line is checked in two parts, the second searched
  // for from where the first was found.
  const size_t at = trace.find("[SQL] [Step 1] error errno:1 dur:");
  ASSERT_NE(at, std::string::npos) << trace;
  EXPECT_NE(trace.find(" on statement SELECT abs(-9223372036854775807 - 1)\n", at), std::string::npos) << trace;

  // Level 1: only the first step of a query object, also after reset.
  SqliteStatement select(db_, std::string("SELECT id FROM k"));
  SqliteQuery query = select.execute();
  // The level changes after the query was created and still takes effect, so it is consulted when
  // stepping.
  setSqlTrace(false, "", 1);
  trace = traceOf([&] {
    // Three rows and the final SQLITE_DONE make four steps; the one after the reset is the fifth.
    // Of these five, level 1 traces the first.
    while (query.step() == SQLITE_ROW) {
    }
    query.reset();
    query.step();
  });
  EXPECT_EQ(countOf(trace, "[SQL] [Step "), 1) << trace;
  EXPECT_NE(trace.find("[SQL] [Step 1]  errno:100 dur:"), std::string::npos) << trace;

  // Level 2: every step, numbered across resets.
  setSqlTrace(false, "", 2);
  trace = traceOf([&] {
    query.reset();
    query.step();
  });
  // reset() doesn't restart the step number, so after the five steps above this is step 6. Code
  // 100 is SQLITE_ROW.
  EXPECT_NE(trace.find("[SQL] [Step 6]  errno:100 dur:"), std::string::npos) << trace;
}

TEST_F(Wrapper, PlanTraceSelectsByFilter) {
  ASSERT_TRUE(executeSql(db_, "CREATE TABLE p(id INTEGER PRIMARY KEY, v)"));
  // An empty filter selects every statement, and otherwise a piece of the SQL text does. "###" is
  // traced although the statement doesn't contain it, so it isn't treated as text to look for.
  struct Case {
    std::string filter;
    bool traced;
  } cases[] = {{"", true}, {"###", true}, {"FROM p", true}, {"other_table", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("filter '" + c.filter + "'");
    setSqlTrace(true, c.filter, 0);
    const std::string trace = traceOf([&] {
      // Statement and query are created and destroyed inside the capture, so the lines from both
      // ends of their life are collected.
      SqliteStatement select(db_, std::string("SELECT v FROM p WHERE id = 1"));
      SqliteQuery query = select.execute();
      query.step();
    });
    EXPECT_EQ(trace.find("[SQL] [QP] QUERY : SELECT v FROM p WHERE id = 1 \n") != std::string::npos, c.traced) << trace;
    EXPECT_EQ(trace.find("[SQL] [QP]     PLAN: SEARCH p USING INTEGER PRIMARY KEY (rowid=?) \n") != std::string::npos,
              c.traced)
        << trace;
    EXPECT_EQ(trace.find("[SQL] [QP]  RESET : SELECT v FROM p WHERE id = 1\n") != std::string::npos, c.traced) << trace;
    // The statement that fetches the plan must not be reported as a query itself, even where the
    // filter, such as "FROM p", would match the SQL inside it.
    EXPECT_EQ(trace.find("QUERY : explain query plan"), std::string::npos) << trace;
  }
}

// ---- Helper operations. ----

TEST_F(Wrapper, SelectRowsAfterPagesInOrder) {
  // The table name contains a single quote and the column name a backtick, so the helper has to
  // escape both kinds of name correctly to find them.
  ASSERT_TRUE(executeSql(db_, "CREATE TABLE 'we''ird'(`i``d` INTEGER, v)"));
  ASSERT_TRUE(executeSql(db_, "INSERT INTO 'we''ird' VALUES(5,'e'),(1,'a'),(3,'c'),(2,'b'),(4,'d'),(6,'f')"));
  EXPECT_EQ(selectRowsAfter(db_, "we'ird", "i`d", 0, 10, nullptr), -1);

  std::unique_ptr<SqliteQuery> slot = std::make_unique<SqliteQuery>();
  // Rows with an id above 2, at most three of them: 3, 4 and 5, hence "cde". They were inserted
  // out of order, so the result also depends on the sorting.
  ASSERT_EQ(selectRowsAfter(db_, "we'ird", "i`d", 2, 3, &slot), 0);
  std::string seen;
  while (slot->step() == SQLITE_ROW) seen += slot->getText(1);
  EXPECT_EQ(seen, "cde");

  // A name is only ever a name: text that tries to extend the statement finds no column.
  EXPECT_THROW(selectRowsAfter(db_, "we'ird", "i`d` > 0 OR `i`d", 0, 10, &slot), SqliteException);
}

TEST_F(Wrapper, ListTableColumnsGivesNamesAndTypes) {
  ASSERT_TRUE(executeSql(db_, "CREATE TABLE cols(id INTEGER PRIMARY KEY, name TEXT, data BLOB, untyped)"));
  // The entry already present shows that the function appends to the vector and leaves earlier
  // content in place.
  std::vector<std::pair<std::string, std::string>> columns{{"kept", "x"}};
  EXPECT_EQ(listTableColumns(db_, "cols", &columns), 0);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"kept", "x"}, {"id", "INTEGER"}, {"name", "TEXT"}, {"data", "BLOB"}, {"untyped", ""}};
  EXPECT_EQ(columns, expected);
  EXPECT_EQ(listTableColumns(db_, "cols", nullptr), -1);
  columns.clear();
  // The whole string is taken as a table name. No such table exists, which counts as success with
  // nothing added, so a caller can't tell an unknown table by the return value.
  EXPECT_EQ(listTableColumns(db_, "no') UNION SELECT 1,2,3,4,5,6 --", &columns), 0);
  EXPECT_TRUE(columns.empty());
}

TEST_F(Wrapper, CheckpointWalTruncatesTheLog) {
  const std::string walPath = scratch_ / "wal.db";
  // This connection stays open across the checkpoint, because closing the last one would make
  // SQLite checkpoint and delete the log itself. Automatic checkpoints are off for the same
  // reason: the log has to be full beforehand.
  sqlite3* writer = openThrough(walPath, nullptr);
  exec(writer,
       "PRAGMA journal_mode=wal; PRAGMA wal_autocheckpoint=0; CREATE TABLE w(a);"
       "INSERT INTO w VALUES(randomblob(50000));");
  ASSERT_GT(std::filesystem::file_size(walPath + "-wal"), 50000u);
  std::string trace = traceOf([&] { checkpointWal(fromUtf8(walPath)); });
  EXPECT_NE(trace.find("[SqliteTools] Success WAL checkpoint for " + walPath + " \n"), std::string::npos) << trace;
  // The log file still exists but is empty, which sets a truncating checkpoint apart from one that
  // merely copies the pages back.
  EXPECT_EQ(std::filesystem::file_size(walPath + "-wal"), 0u);
  sqlite3_close(writer);

  // The name in the lines is what follows the last backslash.
  trace = traceOf([&] { checkpointWal(fromUtf8(scratch_ / "no-such-dir/share\\x.db")); });
  EXPECT_NE(trace.find("[SqliteTools] Can not open database x.db : 14 \n"), std::string::npos) << trace;
}

TEST(WrapperStartup, InitializeRegistersTheLayerAndCanMakeItTheDefault) {
  ScratchDirectory scratch;
  // The list of layers belongs to the whole process, so the platform's own is remembered here and
  // made the default again at the end.
  sqlite3_vfs* platform = sqlite3_vfs_find(nullptr);
  ASSERT_STREQ(platform->zName, "unix");

  EXPECT_EQ(initialize(false), SQLITE_OK);
  ASSERT_NE(sqlite3_vfs_find("crypto"), nullptr);
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "unix");
  // A negative argument reads the limit without changing it; initialize() has set it to 32 MiB.
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), 32 * 1024 * 1024);

  EXPECT_EQ(initialize(true), SQLITE_OK);
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "crypto");
  EXPECT_EQ(initialize(true), SQLITE_OK);  // again, now with the layer as the default
  {
    // No layer is named, so the file goes through the default one. The block closes the connection
    // before the probe looks at the file.
    auto db = openDatabase(scratch / "default.db");
    ASSERT_TRUE(executeSql(db, "CREATE TABLE d(a)"));
  }
  EXPECT_TRUE(isScrambledDatabase(scratch / "default.db"));
  // The 1 makes the platform layer the default again. Without it, later tests in this process that
  // name no layer would write scrambled files.
  sqlite3_vfs_register(platform, 1);
}

}  // namespace
