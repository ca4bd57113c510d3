#pragma once

// What the report database tests share: a machine identity the test controls, a raw
// connection through the layer a file is stored in, and the fixture with a settings store and
// an open report database.
#include "common/TempDir.h"
#include "foundation/SqliteEasy.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace report_test {

namespace fs = std::filesystem;

inline const std::array<uint8_t, 6> kMac = {0x02, 0x42, 0xac, 0x11, 0x00, 0x07};
inline const std::string kDisk = "ATA ST1000 Z1X2";

class ScrambledLayerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { SqliteEasy::initialize(false); }
};
inline const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ScrambledLayerEnvironment);

using TempDirectory = TempDir;

// A machine identity that counts its collections and whose age the test controls.
struct FakeMachine {
  std::atomic<int> collections{0};
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};

  ReportIdentityCache::Collector collector() {
    return [this] {
      ++collections;
      ReportIdentity identity;
      identity.firstMacAddress = kMac;
      identity.hddSerial = kDisk;
      return identity;
    };
  }
  ReportIdentityCache::Clock clock() {
    return [this] { return now; };
  }
};

// A raw connection on a database file, through the layer it is stored in.
class RawConnection {
 public:
  RawConnection(const std::string& path, const char* layer) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, layer);
  }
  ~RawConnection() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

  int exec(const std::string& sql) const { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  int64_t integer(const std::string& sql) const {
    sqlite3_stmt* statement = nullptr;
    int64_t value = -12345;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::array<uint8_t, 16> zeroGuid() { return {}; }

class ReportDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.open(dir_.file("vexo_001.dat"));
    ASSERT_TRUE(settings_.isOpen());
    openReports();
  }

  void openReports() {
    reports_ = std::make_unique<ReportDatabase>(machine_.collector(), machine_.clock());
    reports_->open(path());
  }

  std::string path() const { return dir_.file("vexo_002.dat"); }

  std::vector<ReportRecord> all() { return reports_->listReportsAfter(0, -1); }

  TempDirectory dir_;
  FakeMachine machine_;
  SettingsDatabase settings_;
  std::unique_ptr<ReportDatabase> reports_;
};

}  // namespace report_test
