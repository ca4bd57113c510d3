#pragma once

#include "foundation/AccountPath.h"
#include "foundation/UserServedMounts.h"
#include "monitors/MonitorFrame.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class SettingsDatabase;

// One place the machine starts things from, and what runs from there.
struct AutorunLocation {
  std::string path;
  std::string description;
};

// One autostart item. Two entries are the same item when their command lines and file paths
// are equal; the description and the details take no part in that.
struct AutorunEntry {
  std::string commandLine;
  std::string description;
  std::string filePath;
  // "rule": the line the item was taken from; an empty object for a file that is itself the item.
  nlohmann::json details = nlohmann::json::object();
};

// An interactive account as the walk needs it: where its per-user files are, and whose
// reading rights apply to them.
struct AutorunAccount {
  std::string homeDirectory;
  uint32_t uid = 0;
};

struct AutorunMonitorOptions {
  // Where events go (the event and whether it is an inventory record); empty: the
  // process-wide cloud client, and nothing while there is none.
  std::function<void(const nlohmann::json& event, bool repository)> publish;
  // Null: the process-wide settings.
  SettingsDatabase* settings = nullptr;
  // The interactive accounts in the users list's order; false when the list cannot be had.
  // Empty: the daemon's own source.
  std::function<bool(std::vector<AutorunAccount>& accounts)> accounts;
  bool startThread = true;
  // Digests of published files through the file hash cache.
  bool hashFiles = true;
  std::chrono::milliseconds interval{30000};
};

// The programs and scripts the machine starts by itself: 41 fixed locations and seven files or
// folders in every interactive account's home are walked, every item found is compared with
// the previous walk, and items that come, go or change are reported as Autorun events. The
// walk runs as root over trees that users own, so it reads only regular files, through the
// descriptor it checked, and in a home only what the account itself could read, never past a
// link a user made; links are followed to classify, with a depth limit and each folder walked
// once per location. Nothing on a FUSE file system a user serves is looked at or read: what it
// holds is left out as a file that cannot be looked at, and named in the log.
class AutorunMonitor {
 public:
  static AutorunMonitor& instance();

  // Runs the first scan (running, not paused), marks the first start, then starts the thread.
  explicit AutorunMonitor(const AutorunMonitorOptions& options = AutorunMonitorOptions());
  ~AutorunMonitor();
  AutorunMonitor(const AutorunMonitor&) = delete;
  AutorunMonitor& operator=(const AutorunMonitor&) = delete;

  bool resume();
  bool pause();
  // One full walk; always true.
  bool scan(bool initial);
  bool getAutoruns(std::vector<AutorunEntry>* output, bool refresh);
  bool getAutorunsJson(nlohmann::json& output, bool refresh);
  // A Change event for the first listed item whose command line is the path; no rescan.
  void onFileChanged(const std::string& path);
  // Ends the thread; the monitor stays usable through its getters.
  void stop();

  const std::vector<AutorunLocation>& locations() const { return locations_; }
  const std::vector<AutorunLocation>& userFiles() const { return userFiles_; }

  static constexpr int kMaxDepth = 16;

 private:
  // What one location's walk carries along.
  struct Walk {
    const std::string* description;
    bool initial;
    // The account whose home the location is in; -1 for a system location.
    int64_t account;
    std::set<std::pair<dev_t, ino_t>> visited;
    // The account's rights, with which everything in its home is reached.
    const AccountRights* rights = nullptr;
  };
  // A name reached and classified: an O_PATH descriptor and its status. In a system location
  // links are followed; in a home only root's are (foundation/AccountPath.h).
  struct Reached;
  NamedPath reach(const std::string& path, Reached& reached, const Walk& walk, MountServer* server = nullptr) const;
  NamedPath reachMember(int folder, const char* name, Reached& reached, const Walk& walk,
                        MountServer* server = nullptr) const;
  // Names a location or member left out because a FUSE file system a user serves stands there.
  void logUserServed(const std::string& path, const MountServer* server, const Walk& walk) const;

  void scanLocation(const std::string& path, Walk& walk);
  void scanDirectory(int directory, const std::string& path, int depth, Walk& walk);
  void scanUdevRules(const std::string& file, const Reached& reached, Walk& walk);
  void scanPathReferences(const std::string& file, const Reached& reached, Walk& walk);
  bool isAutorunFile(const std::string& path, const Reached* reached, const Walk& walk);
  void recordEntry(AutorunEntry entry, const Walk& walk);
  void checkEntry(const AutorunEntry& entry, bool initial);
  void publishEntry(const AutorunEntry& entry, int32_t code);
  int contentDescriptor(const Reached& reached, const Walk& walk) const;
  void prepareScan();
  void threadPass();

  AutorunMonitorOptions options_;
  std::vector<AutorunLocation> locations_;
  std::vector<AutorunLocation> userFiles_;
  std::mutex mutex_;  // both lists, the account of each home and a whole scan
  std::vector<AutorunEntry> currentEntries_;
  std::vector<AutorunEntry> foundEntries_;
  std::vector<AutorunLocation> userLocations_;
  std::vector<uint32_t> userLocationAccounts_;
  std::vector<AccountRights> userLocationRights_;
  // The running scan's view of what is left of the current list: the current entries not yet
  // found again, by key in list order, and how many of them carry each command line.
  struct Unmatched {
    std::vector<size_t> indices;
    size_t next = 0;
  };
  std::unordered_map<std::string, Unmatched> unmatched_;
  std::unordered_map<std::string, size_t> unmatchedCommands_;
  std::vector<bool> matched_;
  std::unordered_set<std::string> userFilePaths_;
  bool accountsKnown_ = false;
  bool startedBefore_ = false;
  std::atomic<bool> paused_{false};
  MonitorThread thread_;
};

// The JSON form of an entry for the cloud's autorun inventory: six text members, always present.
nlohmann::json autorunEntryToJson(const AutorunEntry& entry);
