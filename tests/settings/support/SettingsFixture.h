#pragma once

#include "foundation/SqliteEasy.h"
#include "common/TempDir.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace settings_test {

using TempDirectory = TempDir;

// A raw connection on a database file, for looking at what the store wrote (or preparing what
// an older build left behind). Through "crypto" for scrambled files, "unix" for plain ones.
class RawDatabase {
 public:
  RawDatabase(const std::string& path, const char* vfs) {
    rc_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  }
  ~RawDatabase() { sqlite3_close_v2(db_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3* get() const { return db_; }

  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Every row of the query, columns as text joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += '|';
        const unsigned char* text = sqlite3_column_text(s, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string value(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? std::string("<none>") : all.front();
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// A test with its own data directory and a settings database in it.
class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service body registers the scrambling layer before it opens any database.
    SqliteEasy::initialize(false);
    path_ = dir_.file("vexo_001.dat");
  }

  std::unique_ptr<SettingsDatabase> openStore() {
    auto database = std::make_unique<SettingsDatabase>();
    database->open(path_);
    return database;
  }

  TempDirectory dir_;
  std::string path_;
};

// A fixture whose store is open before each test.
class OpenStoreFixture : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    store_ = openStore();
    ASSERT_TRUE(store_->isOpen());
  }
  std::unique_ptr<SettingsDatabase> store_;
};

// The ids of listed rows, in the order listed.
template <typename Row>
std::vector<int32_t> ids(const std::vector<Row>& rows) {
  std::vector<int32_t> out;
  for (const Row& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace settings_test
