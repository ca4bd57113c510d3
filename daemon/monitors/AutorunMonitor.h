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
#include <memory>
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
  // "rule": the line the item was taken from (its first 4 KiB and its length, when longer); an
  // empty object for a file that is itself the item.
  nlohmann::json details = nlohmann::json::object();
  // The account in whose home the item was found, whose rights its file is read with; -1 for
  // the system's own locations.
  int64_t account = -1;
};

// An interactive account as the walk needs it: where its per-user files are, and whose
// reading rights apply to them.
struct AutorunAccount {
  std::string homeDirectory;
  uint32_t uid = 0;
};

// What one pass takes on, within the 8 MiB it reads of a file and the 64 KiB of a line, so that
// nothing a home holds makes the monitor keep or spend out of proportion. The walk of what a cap
// cuts short ends there, and one line says so.
struct AutorunLimits {
  size_t entriesPerFile = 256;
  // Paths named on a file's lines that are looked at.
  size_t pathsPerFile = 256;
  size_t entriesPerAccount = 1000;
  // Names met in an account's folders, and paths looked at for its files.
  size_t namesPerAccount = 20000;
  size_t entriesPerPass = 10000;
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
  AutorunLimits limits;
};

// The programs and scripts the machine starts by itself: 41 fixed locations and seven files or
// folders in every interactive account's home are walked, every item found is compared with
// the previous walk, and items that come, go or change are reported as Autorun events. The
// walk runs as root over trees that users own, so it reads only regular files, through the
// descriptor it checked, and in a home only what the account itself could read, never past a
// link a user made; links are followed to classify, with a depth limit and each folder walked
// once per location. Nothing on a FUSE file system a user serves is looked at or read: what it
// holds is left out as a file that cannot be looked at, and named in the log. What a home makes
// the walk say goes to its account's share of the log, at most one line of a kind for each
// location and pass. A pass holds no lock that a listing needs: the lists are swapped when it
// ends, and a listing asked for while one runs gets the last finished pass.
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
  // One full walk, after the one under way if there is one; always true.
  bool scan(bool initial);
  // With refresh, a walk first unless one is under way, whose end is then not waited for.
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
  // One account's share of a pass: its rights, the kernel's answers on its folders, and what its
  // walk took on so far.
  struct AccountPass {
    uid_t uid = 0;
    AccountRights rights;
    SearchAnswers answers;
    size_t entries = 0;
    size_t names = 0;
    bool cutShort = false;
  };
  // What a location's walk left out, said in one line of each kind when the location is done.
  enum LeftOutKind { kTooDeep, kVanished, kLongPath, kFileInPart, kLeftOutKinds };
  struct LeftOut {
    size_t count = 0;
    std::string first;
  };
  // What one location's walk carries along.
  struct Walk {
    Walk(const AutorunLocation& where, bool initialPass, AccountPass* home)
        : location(&where.path), description(&where.description), initial(initialPass), account(home) {}
    const std::string* location;
    const std::string* description;
    bool initial;
    // The account whose home the location is in, whose rights everything there is reached
    // with; null for a system location.
    AccountPass* account;
    std::set<std::pair<dev_t, ino_t>> visited;
    LeftOut leftOut[kLeftOutKinds];
    int64_t uid() const { return account != nullptr ? static_cast<int64_t>(account->uid) : -1; }
  };
  // A name reached and classified: an O_PATH descriptor and its status. In a system location
  // links are followed; in a home only root's are (foundation/AccountPath.h).
  struct Reached;
  NamedPath reach(const std::string& path, Reached& reached, Walk& walk, MountServer* server = nullptr) const;
  NamedPath reachMember(int folder, const char* name, Reached& reached, Walk& walk,
                        MountServer* server = nullptr) const;
  // Names a location or member left out because a FUSE file system a user serves stands there.
  void logUserServed(const std::string& path, const MountServer* server, const Walk& walk) const;
  void noteLeftOut(Walk& walk, LeftOutKind kind, const std::string& path) const;
  void logLeftOut(const Walk& walk) const;
  // Whether the walk goes on: false once a cap of the account or the pass cut it short.
  bool walking(const Walk& walk) const;
  // Counts a name met or a path looked at for the account; false (and the line) past its cap.
  bool takeName(Walk& walk, const std::string& path);
  void cutShort(Walk& walk, const std::string& path, const char* what, size_t cap);

  void walkPass(bool initial);
  void scanLocation(const std::string& path, Walk& walk);
  void scanDirectory(int directory, const std::string& path, int depth, Walk& walk);
  void scanUdevRules(const std::string& file, const Reached& reached, Walk& walk);
  void scanPathReferences(const std::string& file, const Reached& reached, Walk& walk);
  bool isAutorunFile(const std::string& path, const Reached* reached, Walk& walk);
  // Records an item; false when no more are taken from this file.
  bool recordEntry(AutorunEntry entry, Walk& walk, size_t& fromFile, const std::string& file);
  void checkEntry(const AutorunEntry& entry, Walk& walk);
  // `account`: the pass's share of the entry's account, when a pass publishes it.
  void publishEntry(const AutorunEntry& entry, int32_t code, AccountPass* account);
  AccountPass* accountPassOf(int64_t uid);
  int contentDescriptor(const Reached& reached, const Walk& walk) const;
  void prepareScan();
  void refreshUnlessWalking();
  void threadPass();

  AutorunMonitorOptions options_;
  std::vector<AutorunLocation> locations_;
  std::vector<AutorunLocation> userFiles_;
  // One pass at a time; only a pass changes the lists, so it reads them without listMutex_.
  std::mutex passMutex_;
  // Both lists, held only to copy or swap them, never across a walk.
  std::mutex listMutex_;
  std::vector<AutorunEntry> currentEntries_;
  // The running pass's state, under passMutex_.
  std::vector<AutorunEntry> foundEntries_;
  std::vector<AutorunLocation> userLocations_;
  std::vector<size_t> userLocationAccounts_;  // index into accounts_
  std::vector<std::unique_ptr<AccountPass>> accounts_;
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
  bool passCutShort_ = false;
  std::atomic<bool> paused_{false};
  MonitorThread thread_;
};

// The JSON form of an entry for the cloud's autorun inventory: six text members, always present.
nlohmann::json autorunEntryToJson(const AutorunEntry& entry);
