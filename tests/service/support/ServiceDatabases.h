// A settings database and a report database of their own in a temporary directory, for the
// tests of the service pieces that read settings and store reports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"

class ServiceDatabases {
 public:
  ServiceDatabases() : root_(temp_.path()) {
    if (root_.empty()) return;
    std::filesystem::create_directories(root_ + "/data/Temp");
    dataDirectory = fromUtf8(root_ + "/data/");
    SqliteEasy::initialize(false);
    settings_ = std::make_unique<SettingsDatabase>();
    settings_->open(root_ + "/data/vexo_001.dat");
    reports_ = std::make_unique<ReportDatabase>([] { return ReportIdentity{}; },
                                                [] { return std::chrono::steady_clock::now(); });
    reports_->open(root_ + "/data/vexo_002.dat");
  }
  ~ServiceDatabases() {
    if (reports_) reports_->finalize();
    if (settings_) settings_->close();
  }
  ServiceDatabases(const ServiceDatabases&) = delete;
  ServiceDatabases& operator=(const ServiceDatabases&) = delete;

  SettingsDatabase& settings() { return *settings_; }
  ReportDatabase& reports() { return *reports_; }
  const std::string& root() const { return root_; }
  std::string dataPath(const std::string& name) const { return root_ + "/data/" + name; }

  // The scan statistics reports stored so far, oldest first.
  std::vector<ReportRecord> scanStatistics() {
    std::vector<ReportRecord> found;
    for (ReportRecord& record : reports_->listAllReports())
      if (record.type == 3 && record.subType == 1) found.push_back(record);
    std::sort(found.begin(), found.end(), [](const ReportRecord& a, const ReportRecord& b) { return a.id < b.id; });
    return found;
  }

 private:
  TempDir temp_;  // declared first: removed after the databases are closed
  std::string root_;
  std::unique_ptr<SettingsDatabase> settings_;
  std::unique_ptr<ReportDatabase> reports_;
};
