#pragma once

#include "foundation/UniqueFd.h"
#include "monitors/ProcessRecord.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class SettingsDatabase;

// Settings key: the time of the daemon's last start, compared with the boot time to tell
// whether the GUID file belongs to this boot.
inline constexpr const char* kLastProcessGuidsLoadKey = "private.ProcessListMonitor.LastProcessGuidsLoad";
inline constexpr const char* kProcessGuidsFileName = "processGuids";

// GUIDs of processes, keyed by (pid, start time, executable path), so that one process keeps
// its GUID for as long as it runs that program, across daemon restarts within one boot. Every
// new entry is appended to the GUID file as one JSON line; the file is read back at the next
// start in the same boot.
class ProcessGuidTable {
 public:
  // An empty file path means the data directory's "processGuids" at each use; a null
  // settings database means the process-wide one.
  explicit ProcessGuidTable(std::string filePath = {}, SettingsDatabase* settings = nullptr);

  // The table that the daemon's code shares.
  static ProcessGuidTable& processWide();

  // The GUID of the record's key, made and appended to the file when the key is new. False
  // for a null output or a negative pid (the output then stays empty).
  bool getProcessGuid(const ProcessRecord& record, std::string* guid);
  // The key record stored with that GUID; false (output untouched) when none has it.
  bool findProcessByGuid(const std::string& guid, ProcessRecord* record);
  // Loads the file when it belongs to this boot, deletes it when it does not (or when the
  // boot time cannot be known), and notes the start time in the settings key.
  void load();
  // Drops every entry whose pid is not among the live records and rewrites the file with
  // the entries that stay, so the file does not grow all boot long.
  void prune(const std::vector<ProcessRecord>& live);

  size_t size();
  std::string filePath() const;

 private:
  struct KeyLess {
    bool operator()(const ProcessRecord& a, const ProcessRecord& b) const;
  };
  struct Entry {
    std::string guid;
    uint64_t sequence = 0;  // creation order, kept in the rewritten file
  };

  SettingsDatabase* settings() const;
  void appendLine(const ProcessRecord& record, const std::string& guid);
  bool rewriteFile();

  std::string filePath_;
  SettingsDatabase* settings_;
  std::mutex mutex_;
  std::map<ProcessRecord, Entry, KeyLess> entries_;
  uint64_t nextSequence_ = 0;
  // The file new lines go to, open since the first of them (under mutex_), and its path then.
  UniqueFd appendFd_;
  std::string appendPath_;
};

// The process-wide table's operations, as the rest of the daemon calls them.
bool getProcessGuid(const ProcessRecord& record, std::string* guid);
bool findProcessByGuid(const std::string& guid, ProcessRecord* record);
void loadProcessGuids();

// One line of the GUID file: seven members, names in ascending byte order.
nlohmann::json processGuidToJson(const ProcessRecord& record, const std::string& guid);
// A record from a line; absent members and members of another type give 0 or the empty text.
ProcessRecord processRecordFromJson(const nlohmann::json& value);
