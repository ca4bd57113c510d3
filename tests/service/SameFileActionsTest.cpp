// Final actions on one file: a file detected twice (written, then opened) gets two actions, which
// the clean jobs may run at once. The file here is real, and it is reached and removed as the
// daemon's own steps do it (by device and inode); the quarantine is counted.
#include "service/FinalAction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/SilentMountChecks.h"
#include "common/TempDir.h"
#include "common/UserLineInterval.h"
#include "foundation/SqliteEasy.h"
#include "foundation/TextEncoding.h"
#include "service/FileActionLedger.h"
#include "service/QuarantineStore.h"
#include "settings/SettingsDatabase.h"
#include "support/FileActionLedgerTestPeer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the final actions on the file see and do, shared by the threads that run them.
struct SharedWorld {
  explicit SharedWorld(FileActionLedger& ledger) : ledger(ledger) {}

  FileActionLedger& ledger;
  bool deletionWorks = true;
  // Runs in the first copy, before the copy is made.
  std::function<void()> duringFirstCopy;

  std::mutex mutex;
  std::condition_variable changed;
  int checks = 0;
  int copies = 0;
  std::vector<std::string> deleted;
  std::vector<int32_t> removedCopies;
  std::vector<ThreatRecord> records;

  FinalActionServices services(SettingsDatabase* settings) {
    FinalActionServices s;
    s.settings = settings;
    s.ledger = &ledger;
    s.checkFile = [this](const std::string& path, const FileIdentity& identity, struct stat* status) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++checks;
      }
      changed.notify_all();
      if (::lstat(path.c_str(), status) != 0) return PathCheck::Missing;
      return identity.sameAs(*status) ? PathCheck::Reached : PathCheck::NotTheScannedFile;
    };
    s.storeInQuarantine = [this](const std::wstring&, const FileIdentity&, int32_t* id, const std::wstring&,
                                 std::wstring* path, int32_t, PathCheck*) {
      int copy = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        copy = ++copies;
      }
      changed.notify_all();
      if (copy == 1 && duringFirstCopy) duringFirstCopy();
      *id = 40 + copy;
      *path = L"/q/copy" + std::to_wstring(copy) + L".qrn";
      return kQuarantineStored;
    };
    s.removeFromQuarantine = [this](int32_t id) {
      std::lock_guard<std::mutex> lock(mutex);
      removedCopies.push_back(id);
      return true;
    };
    s.deleteFile = [this](const std::string& path, const FileIdentity& identity) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0) return PathCheck::Missing;
      if (!identity.sameAs(status)) return PathCheck::NotTheScannedFile;
      if (!deletionWorks || ::unlink(path.c_str()) != 0) return PathCheck::Failed;
      std::lock_guard<std::mutex> lock(mutex);
      deleted.push_back(path);
      return PathCheck::Reached;
    };
    s.deleteMember = [](const std::string&, const FileIdentity&, const std::string&, const std::wstring&, int32_t*) {
      return PathCheck::Failed;
    };
    s.isExcluded = [](const ExclusionSubject&) { return false; };
    s.pause = [](int32_t) {};
    s.queueThreatRecord = [this](const ThreatRecord& record) {
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(record);
    };
    return s;
  }

  // Until the other action waits for the file's turn, or (when actions don't take turns)
  // reaches the file itself; bounded, so a fault shows as a failed expectation, not a hang.
  void untilTheOtherActionComes() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::unique_lock<std::mutex> lock(mutex);
    // The ledger tells no one when an action starts to wait: looked at every millisecond.
    while (checks < 2 && FileActionLedgerTestPeer::waiting(ledger) == 0 && std::chrono::steady_clock::now() < deadline)
      changed.wait_for(lock, 1ms);
  }

  std::vector<int32_t> outcomes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int32_t> found;
    for (const ThreatRecord& record : records) found.push_back(record.outcome);
    return found;
  }
};

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class SameFileActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SqliteEasy::initialize(false);
    settings_ = new SettingsDatabase;
    settingsFolder_ = new TempDir;
    settings_->open(settingsFolder_->file("vexo_001.dat"));
  }
  static void TearDownTestSuite() {
    settings_->close();
    delete settings_;
    delete settingsFolder_;
  }
  void SetUp() override {
    ASSERT_TRUE(settings_->isOpen());
    guardActions(0, 0, 1);
    file_ = folder_.write("detected.bin", "payload");
  }

  // The guard's signature actions (the defaults: disinfect, else delete, with a copy first).
  static void guardActions(int first, int second, int quarantine) {
    settings_->setInt("SG.DefAct.Sig.1", first, true);
    settings_->setInt("SG.DefAct.Sig.2", second, true);
    settings_->setInt("SG.DefAct.Sig.Quarantine", quarantine, true);
  }

  static FileIdentity identityOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return FileIdentity::of(status);
  }

  // The guard's detection of the file as the scan saw it: written (accessKind 2) or opened.
  static CleanJobItem detection(const std::string& path, const FileIdentity& identity, bool written) {
    CleanJobItem job;
    job.path = fromUtf8(path);
    job.pathCopy = job.path;
    job.detection = DetectionRecord::forSignature(L"Trojan.Test", 0);
    job.result = 2;
    job.source = kCleanSourceOnAccess;
    job.origin = 8;
    job.accessKind = written ? 2 : 0;
    job.taskId = 7;
    job.fileSize = 7;
    job.sha256 = "ab";
    job.identity = identity;
    return job;
  }

  static SettingsDatabase* settings_;
  static TempDir* settingsFolder_;
  TempDir folder_;
  std::string file_;
};

SettingsDatabase* SameFileActionsTest::settings_ = nullptr;
TempDir* SameFileActionsTest::settingsFolder_ = nullptr;

// The file's two detections acted on at once: the one that comes second waits for the first and
// is reported with what it did to the file. One copy, at most one deletion, and both records
// and both answers say the same, truthful outcome; an action that failed says so once.
TEST_F(SameFileActionsTest, TwoActionsOnOneFileAtOnceActOnceAndReportItTwice) {
  const struct {
    const char* name;
    int first, second;
    bool deletionWorks;
    int32_t outcome;
    size_t deleted, copiesRemoved;
    const char* told;
    size_t bothFailedLines, copyDroppedLines;
  } cases[] = {
      {"copied, then deleted", 0, 0, true, kActionDelete, 1, 0, "", 0, 0},
      {"copied, then left as asked", 0, 1, true, kActionLeave, 0, 1, "", 0, 1},
      {"copied, the deletion fails", 0, 0, false, kActionNone, 0, 1, "both actions failed, the file stays", 1, 1},
  };
  const UserLineInterval countEach(0s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guardActions(c.first, c.second, 1);
    if (!fs::exists(file_)) file_ = folder_.write("detected.bin", "payload");
    FileActionLedger ledger(30s);
    SharedWorld world(ledger);
    world.deletionWorks = c.deletionWorks;
    world.duringFirstCopy = [&] { world.untilTheOtherActionComes(); };
    const FinalActionServices services = world.services(settings_);
    const FileIdentity identity = identityOf(file_);
    const CleanJobItem written = detection(file_, identity, true);
    const CleanJobItem opened = detection(file_, identity, false);

    std::string told[2];
    const KeptStderr kept;
    {
      std::thread writtenAction([&] { told[0] = runFinalAction(written, services); });
      std::thread openedAction([&] { told[1] = runFinalAction(opened, services); });
      writtenAction.join();
      openedAction.join();
    }
    const std::string log = kept.text();

    EXPECT_EQ(world.copies, 1);
    EXPECT_EQ(world.deleted.size(), c.deleted);
    EXPECT_EQ(world.removedCopies.size(), c.copiesRemoved);
    EXPECT_EQ(fs::exists(file_), c.deleted == 0);
    EXPECT_EQ(world.outcomes(), std::vector<int32_t>(2, c.outcome));
    ASSERT_EQ(world.records.size(), 2u);
    EXPECT_NE(world.records[0].trigger, world.records[1].trigger) << "both detections are reported";
    EXPECT_EQ(told[0], c.told);
    EXPECT_EQ(told[1], c.told);
    EXPECT_EQ(occurrences(log, "Both do actions failed!"), c.bothFailedLines) << log;
    EXPECT_EQ(occurrences(log, "so ignoring and deleting quarantine"), c.copyDroppedLines) << log;
    EXPECT_EQ(occurrences(log, " detected Trojan.Test on " + file_), 2u) << log;
  }
}

// A file looked at again once the action on it has ended (a scan the administrator runs again)
// is a new detection, not a repeat: after an action that fell short of the settings (here its
// deletion failed, as it does while the data directory is full or the file is busy), the file is
// tried again and this time copied and deleted. A file left as the settings ask is not copied
// again by a later look at it unchanged.
TEST_F(SameFileActionsTest, AFileLookedAtAgainAfterAFailedActionIsTriedAgain) {
  const struct {
    const char* name;
    int first, second;
    bool firstDeletionWorks;
    int copies;
    std::vector<int32_t> outcomes;
    const char* toldLater;
  } cases[] = {
      {"the deletion failed, then works", 0, 0, false, 2, {kActionNone, kActionDelete}, ""},
      {"copied and left as asked", 0, 1, true, 1, {kActionLeave, kActionLeave}, ""},
  };
  const UserLineInterval countEach(0s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guardActions(c.first, c.second, 1);
    if (!fs::exists(file_)) file_ = folder_.write("detected.bin", "payload");
    FileActionLedger ledger(30s);
    SharedWorld world(ledger);
    const FinalActionServices services = world.services(settings_);
    world.deletionWorks = c.firstDeletionWorks;
    const KeptStderr kept;
    runFinalAction(detection(file_, identityOf(file_), false), services);
    world.deletionWorks = true;
    EXPECT_EQ(runFinalAction(detection(file_, identityOf(file_), false), services), c.toldLater);
    EXPECT_EQ(world.copies, c.copies);
    EXPECT_EQ(world.outcomes(), c.outcomes);
    EXPECT_EQ(fs::exists(file_), c.outcomes.back() != kActionDelete);
  }
}

// A file renamed away, or gone, before an action reaches it is reported as not acted on (no
// record, as before), never as deleted: not when the action on its other detection was the one
// that found it gone, nor when that action had removed a file under the same name that was made
// after this detection saw its own (which a later file may be, with the same device and inode).
TEST_F(SameFileActionsTest, AFileMovedOrGoneIsNeverTakenForRemoved) {
  const std::string moved = folder_.file("moved.bin");
  const struct {
    const char* name;
    int first;  // SG.DefAct.Sig.1: 0 copies then deletes, 2 leaves
    bool movedBeforeAny, movedDuringFirstCopy, movedAfterFirst;
    bool secondSeenAfterRemoval;
    std::vector<int32_t> outcomes;
    bool movedFileStays;
  } cases[] = {
      {"moved before any action", 0, true, false, false, false, {}, true},
      {"moved while the first action copies it", 0, false, true, false, false, {kActionNone}, true},
      {"left by the first action, then moved", 2, false, false, true, false, {kActionLeave}, true},
      {"removed by the first action (control)", 0, false, false, false, false, {kActionDelete, kActionDelete}, false},
      {"a later file under the name, moved", 0, false, false, false, true, {kActionDelete}, true},
  };
  const UserLineInterval countEach(0s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guardActions(c.first, 0, 1);
    std::error_code ignored;
    fs::remove(moved, ignored);
    file_ = folder_.write("detected.bin", "payload");
    FileActionLedger ledger(30s);
    SharedWorld world(ledger);
    if (c.movedDuringFirstCopy) world.duringFirstCopy = [&] { fs::rename(file_, moved); };
    const FinalActionServices services = world.services(settings_);
    const FileIdentity identity = identityOf(file_);
    const CleanJobItem written = detection(file_, identity, true);
    CleanJobItem opened = detection(file_, identity, false);
    if (c.movedBeforeAny) fs::rename(file_, moved);

    const KeptStderr kept;
    const std::string firstTold = runFinalAction(written, services);
    if (c.movedAfterFirst) fs::rename(file_, moved);
    if (c.secondSeenAfterRemoval) {
      // What the second detection saw is a file written under the name after the first action
      // removed the one it acted on, and given the same device and inode; then it was moved.
      opened.identity.seen = std::chrono::steady_clock::now();
      std::ofstream(file_) << "payload";
      fs::rename(file_, moved);
    }
    const std::string secondTold = runFinalAction(opened, services);

    EXPECT_EQ(world.outcomes(), c.outcomes) << kept.text();
    EXPECT_EQ(fs::exists(moved), c.movedFileStays);
    EXPECT_EQ(secondTold, c.movedFileStays ? "" : firstTold);
    EXPECT_LE(world.copies, 1);
  }
}

// Another name of the same file (a hard link) is no detection of the removed name: it is acted
// on in its turn, copied and deleted too, and both are reported so.
TEST_F(SameFileActionsTest, AnotherNameOfTheFileIsActedOnInItsTurn) {
  const UserLineInterval countEach(0s);
  const std::string other = folder_.file("other-name.bin");
  fs::create_hard_link(file_, other);
  FileActionLedger ledger(30s);
  SharedWorld world(ledger);
  world.duringFirstCopy = [&] { world.untilTheOtherActionComes(); };
  const FinalActionServices services = world.services(settings_);
  const FileIdentity identity = identityOf(file_);
  std::string told[2];
  const KeptStderr kept;
  {
    std::thread first([&] { told[0] = runFinalAction(detection(file_, identity, true), services); });
    std::thread second([&] { told[1] = runFinalAction(detection(other, identity, true), services); });
    first.join();
    second.join();
  }
  EXPECT_EQ(world.copies, 2);
  EXPECT_TRUE(world.removedCopies.empty());
  EXPECT_EQ(world.deleted.size(), 2u);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(world.outcomes(), std::vector<int32_t>(2, kActionDelete));
  EXPECT_EQ(told[0], "");
  EXPECT_EQ(told[1], "");
  EXPECT_EQ(occurrences(kept.text(), "| ERROR |"), 0u) << kept.text();
}

// An action that does not end holds up the other detections of its file for the ledger's bound
// only: the second one is then reported as not acted on, the file left to the first, and looks
// at nothing of it (whatever stalls the first would stall it too). No error is said.
TEST_F(SameFileActionsTest, AStalledActionLeavesTheFileToItAfterTheBound) {
  const UserLineInterval countEach(0s);
  FileActionLedger ledger(200ms);
  SharedWorld world(ledger);
  std::mutex stall;
  std::condition_variable released;
  bool release = false;
  world.duringFirstCopy = [&] {
    std::unique_lock<std::mutex> lock(stall);
    released.wait_for(lock, 30s, [&] { return release; });
  };
  const FinalActionServices services = world.services(settings_);
  const FileIdentity identity = identityOf(file_);
  std::string firstTold;
  std::thread first([&] { firstTold = runFinalAction(detection(file_, identity, true), services); });
  {
    std::unique_lock<std::mutex> lock(world.mutex);
    ASSERT_TRUE(world.changed.wait_for(lock, 10s, [&] { return world.copies == 1; }));
  }
  const KeptStderr kept;
  const std::string secondTold = runFinalAction(detection(file_, identity, false), services);
  const std::string log = kept.text();
  {
    std::lock_guard<std::mutex> lock(stall);
    release = true;
  }
  released.notify_all();
  first.join();

  EXPECT_EQ(secondTold, "not acted on, an action on another detection of the file was still going on");
  EXPECT_EQ(world.checks, 1);
  EXPECT_EQ(world.copies, 1);
  EXPECT_EQ(world.outcomes(), (std::vector<int32_t>{kActionNone, kActionDelete}));
  EXPECT_EQ(occurrences(log, "| ERROR |"), 0u) << log;
  EXPECT_EQ(occurrences(log, "Not acting on " + file_ + ": an action on another detection of it has gone on"), 1u)
      << log;
  EXPECT_EQ(firstTold, "");
  EXPECT_FALSE(fs::exists(file_));
}

// What the ledger remembers is bounded in files and in bytes; the oldest file is forgotten
// first, never one an action holds.
TEST(FileActionLedgerTest, RemembersABoundedNumberOfFilesAndBytes) {
  FileActionLedger ledger(1s);
  const auto act = [&](ino_t inode, const std::string& path) {
    FileActionLedger::Turn turn = ledger.take({1, inode, "c"});
    const bool known = turn.previous() != nullptr;
    FileActionRecord record;
    record.path = path;
    turn.finish(record);
    return known;
  };
  FileActionLedger::Turn held = ledger.take({1, 0, "c"});
  for (ino_t inode = 1; inode <= FileActionLedger::kRememberedFiles + 10; ++inode) act(inode, "/f");
  EXPECT_EQ(FileActionLedgerTestPeer::files(ledger), FileActionLedger::kRememberedFiles + 1);
  EXPECT_FALSE(act(1, "/f"));
  EXPECT_TRUE(act(FileActionLedger::kRememberedFiles + 10, "/f"));

  const std::string longName(1 << 20, 'n');
  for (ino_t inode = 1; inode <= 20; ++inode) act(inode, longName);
  // The names alone fill the bound: the newest few are kept, and the file held.
  EXPECT_LE(FileActionLedgerTestPeer::files(ledger), FileActionLedger::kRememberedBytes / longName.size() + 1);
  EXPECT_TRUE(act(20, "/f"));
  EXPECT_FALSE(act(1, "/f"));
  // The file held all along was never forgotten: its action's end is still recorded.
  held.finish(FileActionRecord{});
  EXPECT_TRUE(act(0, "/f"));
}

}  // namespace
