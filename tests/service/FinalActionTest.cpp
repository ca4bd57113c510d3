/*
 * Checks how a detected file is acted on: runFinalAction is driven with settings from a real
 * database and a fake set of services, and the tests then look at what the fakes recorded. An item
 * goes through the file check, the exclusion answer, the quarantine copy and the deletion, and
 * usually ends as one queued threat record whose outcome is compared. The suites share one
 * fixture, which clears the action keys and writes the detected file anew before each test. Two
 * parameterised suites run tables of cases, one through the whole action and one through
 * applyAction with a single code; other tests put some real services back or read the log.
 */
#include "service/FinalAction.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/SilentMountChecks.h"
#include "common/UserLineInterval.h"
#include "foundation/SqliteEasy.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"
#include "scanner/rules/ExclusionRules.h"
#include "service/QuarantineStore.h"
#include "settings/SettingsDatabase.h"

namespace {

// What the fake world answers and what it saw.
struct FakeWorld {
  // An empty list means that each copy is stored.
  std::vector<int32_t> quarantineResults;  // per call; the last repeats
  // False makes a deletion come back as Failed, an ordinary failure that is tried again, unlike
  // the refusals below, which end the work on the file.
  bool deleteSucceeds = true;
  // Handed out through the code pointer while the call itself still returns Reached, so a nonzero
  // value is a member that was reached but not removed.
  int32_t memberDeleteCode = 0;
  bool excluded = false;
  // Where the file is found no longer leading to the scanned one: at the check, by the copy, by
  // the deletions (Reached: nowhere).
  PathCheck checkRefusal = PathCheck::Reached;
  PathCheck copyRefusal = PathCheck::Reached;
  PathCheck deleteRefusal = PathCheck::Reached;

  // Counts the attempts, refused and failed ones included, and doubles as the index into
  // quarantineResults.
  int quarantineCalls = 0;
  std::vector<std::string> deleted;
  std::vector<std::string> memberDeletes;
  std::vector<int32_t> removedQuarantine;
  std::vector<ThreatRecord> records;

  // Builds services whose functions capture this world by pointer, so the world must outlive them.
  // The answers are read when a function is called, not when the services are built. The settings
  // pointer is only passed on.
  FinalActionServices services(SettingsDatabase* settings) {
    FinalActionServices s;
    s.settings = settings;
    s.checkFile = [this](const std::string& path, const FileIdentity&, struct stat* status) {
      // A refusal returns before the status is filled. Otherwise the real file is asked, which
      // gives the record true times and makes a file that was unlinked come back as Missing.
      if (checkRefusal != PathCheck::Reached) return checkRefusal;
      return ::lstat(path.c_str(), status) == 0 ? PathCheck::Reached : PathCheck::Missing;
    };
    s.storeInQuarantine = [this](const std::wstring&, const FileIdentity&, int32_t* id, const std::wstring&,
                                 std::wstring* path, int32_t, PathCheck* refused) {
      // The count goes up before the refusal is looked at, so a refused copy still shows as one
      // call.
      const size_t i = static_cast<size_t>(quarantineCalls++);
      if (copyRefusal != PathCheck::Reached) {
        *refused = copyRefusal;
        return kQuarantineSourceUnreadable;
      }
      // The index stops at the last entry: with {kWriteFailed, 0} call 0 fails to write and call 1
      // and later ones give 0. The empty list is handled first because size() - 1 would wrap
      // around on it.
      const int32_t result =
          quarantineResults.empty() ? kQuarantineStored : quarantineResults[std::min(i, quarantineResults.size() - 1)];
      // Only a stored copy gets an id and a path; a failed one leaves the caller's values as they
      // were.
      if (result == kQuarantineStored) {
        *id = 42;
        *path = L"/q/copy.qrn";
      }
      return result;
    };
    s.removeFromQuarantine = [this](int32_t id) {
      removedQuarantine.push_back(id);
      return true;
    };
    s.deleteFile = [this](const std::string& path, const FileIdentity&) {
      // Noted before the answer is chosen, so failed and refused attempts count as deletions in
      // the tables too.
      deleted.push_back(path);
      if (deleteRefusal != PathCheck::Reached) return deleteRefusal;
      return deleteSucceeds ? PathCheck::Reached : PathCheck::Failed;
    };
    s.deleteMember = [this](const std::string& archive, const FileIdentity&, const std::string& member,
                            const std::wstring&, int32_t* code) {
      // Archive and member are joined into one text so that a test can compare both at once.
      memberDeletes.push_back(archive + "|" + member);
      *code = memberDeleteCode;
      return PathCheck::Reached;
    };
    s.isExcluded = [this](const ExclusionSubject&) { return excluded; };
    // No waiting, so a case that tries its copy ten times costs no time.
    s.pause = [](int32_t) {};
    s.queueThreatRecord = [this](const ThreatRecord& record) { records.push_back(record); };
    return s;
  }
};

// Holds the folder, the settings database and the detected file that the tests work on. Folder and
// database live as long as a suite; keys and file are renewed for each test, so no test depends on
// what an earlier one left.
class FinalActionTest : public ::testing::Test {
 protected:
  // One settings database for the whole program (opening one costs a noticeable time); every
  // test sets the keys it relies on.
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name into this array, so it has to be writable and not a pointer
    // to a literal.
    char pattern[] = "/tmp/vexo-finalaction-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    SqliteEasy::initialize(false);
    settings_ = new SettingsDatabase;
    settings_->open(root_ + "/vexo_001.dat");
  }
  static void TearDownTestSuite() {
    // The database is closed and freed before its folder is removed.
    settings_->close();
    delete settings_;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the suite.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // GoogleTest runs this before each test. The database outlives a test, so both sets of action
  // keys go back to 0 here, the value an unset key is read as.
  void SetUp() override {
    ASSERT_TRUE(settings_->isOpen());
    for (const char* prefix : {"Scan.", "SG."})
      for (const char* key :
           {"DefAct.Sig.1", "DefAct.Sig.2", "DefAct.Sig.Quarantine", "DefAct.Gen.Mode", "DefAct.Gen.1", "DefAct.Gen.2"})
        settings_->setInt(std::string(prefix) + key, 0, true);
    file_ = root_ + "/detected.bin";
    // The temporary stream closes at the end of the statement, so the seven bytes are in the file
    // before a test starts. Writing it anew also restores it after a test that removed it.
    std::ofstream(file_) << "payload";
  }

  // The signature action keys of scans.
  static void scanActions(int first, int second, int quarantine) {
    settings_->setInt("Scan.DefAct.Sig.1", first, true);
    settings_->setInt("Scan.DefAct.Sig.2", second, true);
    settings_->setInt("Scan.DefAct.Sig.Quarantine", quarantine, true);
  }

  // Makes the item that a scan would hand over for file_. The source decides which set of keys
  // applies: kCleanSourceOnAccess reads the "SG." keys, the control socket's the "Scan." ones. The
  // fileSize of 7 matches the length of the payload, while the digest is only a marker that the
  // record test looks for.
  CleanJobItem item(bool generic, uint32_t flags, int32_t source) const {
    CleanJobItem job;
    job.path = narrowToWide(file_);
    job.pathCopy = job.path;
    job.detection = DetectionRecord::forSignature(L"Trojan.Test", flags);
    // The record is made as a signature's and only its tag is changed, so the flags given by the
    // caller stay in place for generic detections too.
    if (generic) job.detection.tag = kGenericDetectionTag;
    job.result = 2;
    job.source = source;
    job.origin = source == kCleanSourceOnAccess ? 8 : 5;
    job.taskId = 7;
    job.fileSize = 7;
    job.sha256 = "ab";
    return job;
  }

  // Static members, since SetUpTestSuite runs before any fixture object exists.
  static std::string root_;
  static SettingsDatabase* settings_;
  std::string file_;
};

std::string FinalActionTest::root_;
SettingsDatabase* FinalActionTest::settings_ = nullptr;

// One row of the table: the settings, the detection and the answers of the fakes, followed by what
// must come out.
struct ActionCase {
  const char* name;
  // Settings of the item's source: -1 leaves the key unset (read as 0).
  int sig1, sig2, quarantine, genMode, gen1, gen2;
  // Picks the "DefAct.Gen." keys instead of the signature ones. With genMode 0 the file is only
  // reported; with 1 it is acted on, and a copy is made even where the signature's quarantine key
  // is 0, as in GenericActedOn.
  bool generic;
  uint32_t flags;
  bool member, wasArchive, excluded, onAccess;
  std::vector<int32_t> quarantineResults;
  bool deleteSucceeds;
  // Expected.
  int32_t outcome;
  // Attempts, not stored copies: a write failure that never ends gives 10, a file that is too
  // large gives 1.
  int quarantineCalls;
  // Attempts as well: a deletion that keeps failing is tried twice, so it shows as 2.
  size_t deletes;
  // True where a copy was stored but the file stayed, so that no copy is left of a file that is
  // still in place.
  bool copyRemoved;
};

// A detection flag that rules out deletion: the rows that carry it expect no deletion and outcome
// 3, whatever the keys ask for.
constexpr uint32_t kNoDelete = 0x20;
// Not worth another try, so its rows expect a single call.
const int32_t kTooLarge = kQuarantineFileTooLarge;
// Tried again, up to ten calls in all.
const int32_t kWriteFailed = kQuarantineWriteFailed;

// The outcomes are 2 for deleted, 3 for left in place, -1 when no action worked and 9 for
// excluded. DefaultsDeleteFailsCopyRemoved, for example, stores one copy, fails to delete twice,
// removes copy 42 again and ends with -1. A wanted copy that fails blocks the deletion:
// DefaultsCopyFailsNothingDeleted has no deletion at all, and FirstDeleteCopyFailsLeaves goes on
// to its second action, which leaves the file. UnknownKeysNoAction stores a copy, finds nothing to
// carry out for 7 and removes the copy.
const ActionCase kCases[] = {
    // name, sig1, sig2, q, genMode, gen1, gen2, generic, flags, member, wasArchive, excluded, onAccess,
    // quarantine results, delete ok, outcome, quarantine calls, deletes, copy removed
    {"DefaultsCopyThenDelete", 0, 0, 1, 0, 0, 0, false, 0, false, false, false, false, {0}, true, 2, 1, 1, false},
    {"DefaultsCopyFailsNothingDeleted",
     0,
     0,
     1,
     0,
     0,
     0,
     false,
     0,
     false,
     false,
     false,
     false,
     {kTooLarge},
     true,
     -1,
     1,
     0,
     false},
    {"DefaultsCopyRetriedTenTimes",
     0,
     0,
     1,
     0,
     0,
     0,
     false,
     0,
     false,
     false,
     false,
     false,
     {kWriteFailed},
     true,
     -1,
     10,
     0,
     false},
    {"DefaultsCopyRetriedThenStored",
     0,
     0,
     1,
     0,
     0,
     0,
     false,
     0,
     false,
     false,
     false,
     false,
     {kWriteFailed, 0},
     true,
     2,
     2,
     1,
     false},
    {"DefaultsDeleteFailsCopyRemoved",
     0,
     0,
     1,
     0,
     0,
     0,
     false,
     0,
     false,
     false,
     false,
     false,
     {0},
     false,
     -1,
     1,
     2,
     true},
    {"DefaultsNoQuarantineDeletes", 0, 0, 0, 0, 0, 0, false, 0, false, false, false, false, {}, true, 2, 0, 1, false},
    {"NoQuarantineDeleteFails", 0, 0, 0, 0, 0, 0, false, 0, false, false, false, false, {}, false, -1, 0, 2, false},
    {"FirstLeaveNoCopy", 2, 0, 1, 0, 0, 0, false, 0, false, false, false, false, {0}, true, 3, 0, 0, false},
    {"SecondLeaveCopyRemoved", 0, 1, 1, 0, 0, 0, false, 0, false, false, false, false, {0}, true, 3, 1, 0, true},
    {"FirstDeleteWithCopy", 1, 0, 1, 0, 0, 0, false, 0, false, false, false, false, {0}, true, 2, 1, 1, false},
    {"FirstDeleteCopyFailsLeaves",
     1,
     1,
     1,
     0,
     0,
     0,
     false,
     0,
     false,
     false,
     false,
     false,
     {kTooLarge},
     true,
     3,
     1,
     0,
     false},
    {"FirstDeleteNoQuarantine", 1, 1, 0, 0, 0, 0, false, 0, false, false, false, false, {}, true, 2, 0, 1, false},
    {"FirstDeleteFailsSecondLeaves", 1, 1, 0, 0, 0, 0, false, 0, false, false, false, false, {}, false, 3, 0, 2, false},
    {"UnknownKeysNoAction", 7, 7, 1, 0, 0, 0, false, 0, false, false, false, false, {0}, true, -1, 1, 0, true},
    {"GenericReportOnly", 0, 0, 1, 0, 0, 0, true, 0, false, false, false, false, {0}, true, 3, 0, 0, false},
    {"GenericActedOn", 0, 0, 0, 1, 0, 0, true, 0, false, false, false, false, {0}, true, 2, 1, 1, false},
    {"GenericCopyFailsNothingDeleted",
     0,
     0,
     0,
     1,
     0,
     0,
     true,
     0,
     false,
     false,
     false,
     false,
     {kTooLarge},
     true,
     -1,
     1,
     0,
     false},
    {"GenericNoDeleteFlagLeaves",
     0,
     0,
     1,
     1,
     1,
     0,
     true,
     kNoDelete,
     false,
     false,
     false,
     false,
     {0},
     true,
     3,
     0,
     0,
     false},
    {"GenericNoDeleteKeepsDisinfectCopy",
     0,
     0,
     1,
     1,
     0,
     0,
     true,
     kNoDelete,
     false,
     false,
     false,
     false,
     {0},
     true,
     3,
     1,
     0,
     true},
    {"SignatureNoDeleteDefaults",
     0,
     0,
     1,
     0,
     0,
     0,
     false,
     kNoDelete,
     false,
     false,
     false,
     false,
     {0},
     true,
     3,
     1,
     0,
     true},
    {"SignatureNoDeleteFirstDelete",
     1,
     0,
     1,
     0,
     0,
     0,
     false,
     kNoDelete,
     false,
     false,
     false,
     false,
     {0},
     true,
     3,
     0,
     0,
     false},
    {"ArchiveMemberLeft", 0, 0, 1, 0, 0, 0, false, 0, true, false, false, false, {0}, true, 3, 0, 0, false},
    {"ArchiveItselfLeft", 0, 0, 1, 0, 0, 0, false, 0, false, true, false, false, {0}, true, 3, 0, 0, false},
    {"ExcludedUntouched", 0, 0, 1, 0, 0, 0, false, 0, false, false, true, false, {0}, true, 9, 0, 0, false},
    {"OnAccessReadsGuardKeys", 2, 0, 1, 0, 0, 0, false, 0, false, false, false, true, {0}, true, 3, 0, 0, false},
};

// Adds a table row to the fixture; the database and the file come from FinalActionTest.
class FinalActionTableTest : public FinalActionTest, public ::testing::WithParamInterface<ActionCase> {};

// Runs one row through the whole action and compares the record's outcome with the number of
// copies, deletions and removed copies. The counts matter as much as the outcome, since two
// different paths can end in the same one.
TEST_P(FinalActionTableTest, ActsAsConfigured) {
  const ActionCase& c = GetParam();
  // The other source's keys say "delete without a copy", so reading the wrong set shows.
  const char* own = c.onAccess ? "SG." : "Scan.";
  const char* other = c.onAccess ? "Scan." : "SG.";
  auto set = [&](const char* prefix, const char* key, int value) {
    settings_->setInt(std::string(prefix) + key, value, true);
  };
  set(own, "DefAct.Sig.1", c.sig1);
  set(own, "DefAct.Sig.2", c.sig2);
  set(own, "DefAct.Sig.Quarantine", c.quarantine);
  set(own, "DefAct.Gen.Mode", c.genMode);
  set(own, "DefAct.Gen.1", c.gen1);
  set(own, "DefAct.Gen.2", c.gen2);
  set(other, "DefAct.Sig.1", 1);
  set(other, "DefAct.Sig.Quarantine", 0);

  FakeWorld world;
  world.quarantineResults = c.quarantineResults;
  world.deleteSucceeds = c.deleteSucceeds;
  world.excluded = c.excluded;
  // The source has to agree with the choice of own above, or the action would read the keys meant
  // as the trap.
  CleanJobItem job = item(c.generic, c.flags, c.onAccess ? kCleanSourceOnAccess : kCleanSourceControlSocket);
  job.isMember = c.member;
  job.wasArchive = c.wasArchive;
  // Depth 1 is a member lying directly in the archive, the kind applyAction can delete inside it.
  // That memberDeletes stays empty below therefore shows that the settings left it alone, not that
  // its depth did.
  if (c.member) job.depth = 1;

  runFinalAction(job, world.services(settings_));

  // Files that are left or excluded are reported too, so each row expects exactly one record. The
  // assertion stops the test before the first record is read from an empty list.
  ASSERT_EQ(world.records.size(), 1u);
  EXPECT_EQ(world.records[0].outcome, c.outcome);
  EXPECT_EQ(world.quarantineCalls, c.quarantineCalls);
  EXPECT_EQ(world.deleted.size(), c.deletes);
  EXPECT_TRUE(world.memberDeletes.empty());
  // At most one copy can be stored and taken back in a run, so the flag stands for a count of 0 or
  // 1.
  EXPECT_EQ(world.removedQuarantine.size(), c.copyRemoved ? 1u : 0u);
  for (const std::string& path : world.deleted) EXPECT_EQ(path, file_);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, FinalActionTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

// Checks which fields of the item and which facts of the file reach the record. The archive fields
// are filled while isMember stays unset, so the object is still reported as a file although its
// archive type is carried along.
TEST_F(FinalActionTest, RecordCarriesTheItemAndTheFileFacts) {
  FakeWorld world;
  CleanJobItem job = item(false, 0, kCleanSourceOnAccess);
  job.accessKind = 2;
  job.archivePath = L"/a.zip";
  job.memberPath = L"m";
  job.archiveType = L"zip";
  job.depth = 0;
  // First action 2 leaves the file where it is, which keeps the run to the record alone, without a
  // copy or a deletion.
  settings_->setInt("SG.DefAct.Sig.1", 2, true);
  runFinalAction(job, world.services(settings_));
  ASSERT_EQ(world.records.size(), 1u);
  const ThreatRecord& r = world.records[0];
  EXPECT_EQ(r.path, job.path);
  EXPECT_EQ(r.detectionName, L"Trojan.Test");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.taskId, 7);
  EXPECT_EQ(r.sha256Text, L"ab");
  EXPECT_EQ(r.origin, 8);
  EXPECT_EQ(r.severityFlags, 1024);
  EXPECT_EQ(r.fileSize, 7u);
  // Comes from the file on disk, as the item itself sets no time.
  EXPECT_GT(r.modifiedTime, 0u);
  EXPECT_EQ(r.accessClass, 1);
  EXPECT_EQ(r.onAccess, 1);
  EXPECT_EQ(r.objectType, kThreatObjectFile);
  EXPECT_EQ(r.trigger, kThreatTriggerWrite);
  EXPECT_EQ(r.engine, kThreatEngineGuard);
  EXPECT_EQ(r.archiveType, L"zip");
  EXPECT_GT(r.volume.totalSpace, 0u);
  EXPECT_EQ(r.volume.volumeInt3, -1);
}

// A file that is gone by the time of the action is dropped silently: the check gives Missing, no
// copy is tried and no record is queued. This differs from a refused file, which does get a
// record.
TEST_F(FinalActionTest, VanishedFileLeavesNoRecord) {
  FakeWorld world;
  CleanJobItem job = item(false, 0, kCleanSourceControlSocket);
  unlink(file_.c_str());
  runFinalAction(job, world.services(settings_));
  EXPECT_TRUE(world.records.empty());
  EXPECT_EQ(world.quarantineCalls, 0);
}

TEST_F(FinalActionTest, RealDeletionKeepsFileWhenCopyFails) {
  // The real deletion under a quarantine that refuses the copy: the file must survive.
  FakeWorld world;
  world.quarantineResults = {kQuarantineFileTooLarge};
  FinalActionServices services = world.services(settings_);
  // Only the deletion is real here. The copy is still answered by the fake, so the file on disk,
  // not world.deleted, shows whether the deletion ran.
  services.deleteFile = defaultFinalActionServices().deleteFile;
  settings_->setInt("Scan.DefAct.Sig.Quarantine", 1, true);
  runFinalAction(item(false, 0, kCleanSourceControlSocket), services);
  EXPECT_TRUE(std::filesystem::exists(file_));
  ASSERT_EQ(world.records.size(), 1u);
  EXPECT_EQ(world.records[0].outcome, -1);
}

// A detected file on a FUSE file system a user serves is acted on by no action and refused at
// once, with one line saying why; nothing of it is asked (its status, its digests for a file
// rule, its size, times, storage or space), so its record has the facts of a file that cannot be
// read. The same for an archive there whose member was detected.
TEST_F(FinalActionTest, AFileOnAUsersMountIsRefusedWithoutAskingIt) {
  // Without such mounts there is nothing to test, so the reason is shown and the test counts as
  // skipped, not failed.
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string folder = root_ + "/mnt", covered = root_ + "/covered.bin";
  std::filesystem::create_directories(folder);
  std::ofstream(covered) << "payload";
  int pauses = 0;
  FakeWorld world;
  // The steps that touch the file or its archive are the real ones, while the quarantine, the
  // records and the pause stay fake. The services are built anew for each run and refer to the one
  // world shared by all checks.
  const auto services = [&] {
    FinalActionServices real = defaultFinalActionServices();
    FinalActionServices s = world.services(settings_);
    s.checkFile = real.checkFile;
    s.deleteFile = real.deleteFile;
    s.deleteMember = real.deleteMember;
    s.isExcluded = real.isExcluded;
    s.pause = [&](int32_t) { ++pauses; };
    return s;
  };
  // True for exactly one such line: the second search starts one character after the first hit and
  // must find nothing.
  const auto refusedOnce = [](const std::string& log, const std::string& path) {
    const std::string line = "Not acting on " + path + ": it is on a FUSE file system that a user serves";
    const size_t first = log.find(line);
    return first != std::string::npos && log.find(line, first + 1) == std::string::npos;
  };
  std::vector<std::pair<std::string, SilentMountCheck>> checks;
  for (const std::string& path : {folder + "/f.bin", covered}) {
    // The check runs after this loop has ended, so path is captured by value; the other locals
    // outlive the run and are captured by reference.
    checks.emplace_back("final action on " + path, [&, path]() -> std::string {
      // A file rule asks for the file's digests and size.
      ExclusionRules::instance().loadFromText(
          R"({"Exceptions":[{"type":0,"apply":3,"fileSize":7,"hash":"aa","sha512":"bb"}]})");
      // The world is shared between the checks, so records of an earlier one would break the count
      // of one.
      world.records.clear();
      CleanJobItem job = item(false, 0, kCleanSourceControlSocket);
      job.path = fromUtf8(path);
      // Made before the action so that its line is caught, and made anew for each check so that
      // the log holds that check's lines only.
      const KeptStderr kept;
      std::string failure;
      const std::string told = runFinalAction(job, services());
      if (told != "not acted on, it is on a FUSE file system that a user serves") failure += " told: " + told;
      if (!refusedOnce(kept.text(), path)) failure += " log: " + kept.text();
      if (world.records.size() != 1) return failure + " no single record";
      const ThreatRecord& r = world.records[0];
      if (r.accessedTime != 0 || r.modifiedTime != 0 || r.volume.totalSpace != 0 ||
          r.volume.storageType != kStorageUnknown)
        failure += " facts of a file that was not to be asked";
      return failure;
    });
  }
  // Calls applyAction directly, so the refusal has to come from the deletion itself and not from
  // the check that runFinalAction makes first.
  checks.emplace_back("deletions asked for", [&]() -> std::string {
    std::string failure;
    CleanJobItem loose = item(false, 0, kCleanSourceControlSocket);
    loose.path = fromUtf8(folder + "/f.bin");
    // The member keeps the loose file's path, but what would be touched is its archive, so the
    // refusal must name covered and not path.
    CleanJobItem member = loose;
    member.isMember = true;
    member.depth = 1;
    member.archivePath = fromUtf8(covered);
    member.memberPath = L"m.exe";
    member.archiveType = L"zip";
    for (const CleanJobItem& job : {loose, member}) {
      const KeptStderr kept;
      if (applyAction(kActionDelete, job, -1, kActionTries, kActionPauseMs, services()))
        failure += " deleted " + toUtf8(job.path);
      if (!refusedOnce(kept.text(), job.isMember ? covered : folder + "/f.bin")) failure += " log: " + kept.text();
    }
    // A pause would mean another try, and a refused file must not get one.
    if (pauses != 0) failure += " tried again";
    // What a member's record says of its archive is not asked either.
    world.records.clear();
    runFinalAction(member, services());
    if (world.records.size() != 1 || world.records[0].modifiedTime != 0 || world.records[0].volume.totalSpace != 0)
      failure += " facts of the member's path";
    return failure;
  });
  // Each refusal's line counted: none is held back for coming soon after another's.
  const UserLineInterval countEach(std::chrono::seconds(0));
  // Each text that comes back becomes one failure of the test. The checks refer to locals of this
  // test, so they have to be finished when this call returns.
  for (const std::string& failure : runBesideSilentMounts({{folder}, {covered, 65534, true}}, checks))
    ADD_FAILURE() << failure;
}

// What the scan's client is told when the action did not do what the settings asked; nothing
// when it did.
TEST_F(FinalActionTest, FailedActionsAreToldToTheScan) {
  // The told text depends on what went wrong, not on the outcome alone. In "copy fails, left as
  // asked" the first action is a deletion that needs a copy; the copy fails and the second action
  // leaves the file, yet the client still hears of the failed copy. With "left as asked" no step
  // failed, so the text is empty.
  const struct {
    const char* name;
    int sig1, sig2, quarantine;
    std::vector<int32_t> quarantineResults;
    bool deleteSucceeds;
    const char* told;
  } cases[] = {
      {"copied and deleted", 0, 0, 1, {0}, true, ""},
      {"copy too large",
       0,
       0,
       1,
       {kQuarantineFileTooLarge},
       true,
       "quarantine copy failed (the file is over the quarantine's size limit or could not be read), the file was "
       "not deleted"},
      {"copy not written",
       0,
       0,
       1,
       {kQuarantineWriteFailed},
       true,
       "quarantine copy failed (the copy could not be written), the file was not deleted"},
      {"store refuses",
       0,
       0,
       1,
       {kQuarantineLimitRefused},
       true,
       "quarantine copy failed (the quarantine is at its limit and set to refuse new copies), the file was not "
       "deleted"},
      {"copy fails, left as asked",
       1,
       1,
       1,
       {kQuarantineFileTooLarge},
       true,
       "quarantine copy failed (the file is over the quarantine's size limit or could not be read), the file was "
       "not deleted"},
      {"deletion fails", 0, 0, 1, {0}, false, "both actions failed, the file stays"},
      {"left as asked", 2, 0, 1, {0}, true, ""},
      {"no copy asked, deleted", 0, 0, 0, {}, true, ""},
  };
  for (const auto& c : cases) {
    // Written for each case because the keys of the case before are still in the database. The
    // file needs no renewal, as the fake deletion does not touch it.
    scanActions(c.sig1, c.sig2, c.quarantine);
    FakeWorld world;
    world.quarantineResults = c.quarantineResults;
    world.deleteSucceeds = c.deleteSucceeds;
    EXPECT_EQ(runFinalAction(item(false, 0, kCleanSourceControlSocket), world.services(settings_)), c.told) << c.name;
  }
}

// Counts overlapping hits too, since the search moves on by one character: "aa" is found twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The lines that name the path with the reason.
size_t refusalLines(const std::string& log, const std::string& path, PathCheck check) {
  // Matching the level, the path and the reason together keeps a line about another file or
  // another reason from being counted.
  return occurrences(log, "| ERROR | Not acting on " + path + ": " + describePathCheck(check));
}

// A file that any step finds no longer leading to the scanned one (at the check, by the copy, by
// a deletion) is tried by no later step, and one line names it with why, whichever steps would
// have touched it: the copy is not tried ten times, nor the second deletion after the first.
TEST_F(FinalActionTest, ARefusedFileIsNamedOnceWhicheverStepFindsIt) {
  // Each row lets one step refuse and expects the counts to stop there. In the fourth row the
  // first action deletes and finds a link, so deletes is 1: neither a further try nor the second
  // action, also a deletion, may follow. In the last row the copy is already stored when the
  // deletion is refused, so it is taken back.
  const struct {
    const char* name;
    int sig1, sig2, quarantine;
    PathCheck atCheck, byCopy, byDeletion;
    int quarantineCalls;
    size_t deletes;
    bool copyRemoved;  // a copy made before the refusal goes again: the file stays
    const char* told;
  } cases[] = {
      {"at the check", 0, 0, 1, PathCheck::LinkOnTheWay, PathCheck::Reached, PathCheck::Reached, 0, 0, false,
       "not acted on, the name no longer leads to the scanned file"},
      {"by the copy", 0, 0, 1, PathCheck::Reached, PathCheck::NotTheScannedFile, PathCheck::Reached, 1, 0, false,
       "not acted on, the name no longer leads to the scanned file"},
      {"by the copy, a user's mount", 0, 0, 1, PathCheck::Reached, PathCheck::UserServed, PathCheck::Reached, 1, 0,
       false, "not acted on, it is on a FUSE file system that a user serves"},
      {"by the first of two deletions", 1, 0, 0, PathCheck::Reached, PathCheck::Reached, PathCheck::LinkOnTheWay, 0, 1,
       false, "not acted on, the name no longer leads to the scanned file"},
      {"by the deletion after the copy", 0, 0, 1, PathCheck::Reached, PathCheck::Reached, PathCheck::UserServed, 1, 1,
       true, "not acted on, it is on a FUSE file system that a user serves"},
  };
  // Each line counted: none is held back for coming soon after another's.
  const UserLineInterval countEach(std::chrono::seconds(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scanActions(c.sig1, c.sig2, c.quarantine);
    FakeWorld world;
    world.checkRefusal = c.atCheck;
    world.copyRefusal = c.byCopy;
    world.deleteRefusal = c.byDeletion;
    // Takes the reason in the order the steps run: check, copy, deletion. As one of them is set in
    // each row, this is the reason the log must give.
    const PathCheck reason = c.atCheck != PathCheck::Reached  ? c.atCheck
                             : c.byCopy != PathCheck::Reached ? c.byCopy
                                                              : c.byDeletion;
    const KeptStderr kept;
    EXPECT_EQ(runFinalAction(item(false, 0, kCleanSourceControlSocket), world.services(settings_)), c.told);
    const std::string log = kept.text();
    EXPECT_EQ(refusalLines(log, file_, reason), 1u) << log;
    // Together with the count above this rules out a second refusal line with a different path or
    // reason.
    EXPECT_EQ(occurrences(log, "Not acting on"), 1u) << log;
    EXPECT_EQ(world.quarantineCalls, c.quarantineCalls);
    EXPECT_EQ(world.deleted.size(), c.deletes);
    EXPECT_EQ(world.removedQuarantine.size(), c.copyRemoved ? 1u : 0u);
    ASSERT_EQ(world.records.size(), 1u);
    // A refused file is still reported, as one on which no action was carried out.
    EXPECT_EQ(world.records[0].outcome, kActionNone);
  }
}

// The refusals of one user's flood are that user's lines: the file's owner as the scan saw it
// (its archive's, for a member), whoever opened it. Within a second, the first one is written
// whole, at once, and the rest are held back; another owner's lone refusal still gets its line,
// and a refusal in a scan root asked for is written every time.
TEST_F(FinalActionTest, RefusalsAreChargedToTheFilesOwner) {
  // Sets the interval for the lines of one user, so that the flood below falls into a single one.
  const UserLineInterval daemonsSecond(std::chrono::seconds(1));
  // The second owner's refusal comes from the copy, which is tried only if the quarantine key asks
  // for one.
  settings_->setInt("SG.DefAct.Sig.Quarantine", 1, true);
  // Makes an item of the given owner and asker. The owner counts only because known is set with
  // it.
  const auto refused = [&](int32_t owner, int32_t lineUser) {
    CleanJobItem job = item(false, 0, kCleanSourceOnAccess);
    job.identity.known = true;
    job.identity.owner = static_cast<uid_t>(owner);
    job.process.uid = 0;  // root opened it: the owner is charged all the same
    job.lineUser = lineUser;
    return job;
  };
  const KeptStderr kept;
  // Fifty refusals with the same owner, path and reason; the log must show one line for them.
  for (int i = 0; i < 50; ++i) {
    FakeWorld world;
    world.checkRefusal = PathCheck::LinkOnTheWay;
    runFinalAction(refused(64101, kUnknownUser), world.services(settings_));
  }
  FakeWorld other;
  other.copyRefusal = PathCheck::UserServed;
  runFinalAction(refused(64102, kUnknownUser), other.services(settings_));
  // Its report waits in the owner's share of the reporter's queue.
  ASSERT_EQ(other.records.size(), 1u);
  // The item came with kUnknownUser, so the charged owner was filled in on the way to the record.
  EXPECT_EQ(other.records[0].lineUser, 64102);
  for (int i = 0; i < 3; ++i) {
    FakeWorld root;
    root.checkRefusal = PathCheck::NotTheScannedFile;
    // The same owner whose lines are being held back above, but asked for by root, so all three
    // lines are written. Their reason differs from the flood's, which keeps the two counts apart.
    runFinalAction(refused(64101, kRootAsked), root.services(settings_));
    ASSERT_EQ(root.records.size(), 1u);
    EXPECT_EQ(root.records[0].lineUser, kRootAsked);
  }
  const std::string log = kept.text();
  EXPECT_EQ(refusalLines(log, file_, PathCheck::LinkOnTheWay), 1u) << log;
  EXPECT_EQ(refusalLines(log, file_, PathCheck::UserServed), 1u) << log;
  EXPECT_EQ(refusalLines(log, file_, PathCheck::NotTheScannedFile), 3u) << log;

  // Who is charged, in order: root's asking, the owner the scan saw (the archive's for a
  // member), the owner in the status, the asker, the process.
  CleanJobItem job = item(false, 0, kCleanSourceOnAccess);
  // The sources are added from the weakest to the strongest and none is taken away, so each
  // expectation shows that the new one wins over those before: 7 from the process, 6 from the
  // asker, 5 from the status, 4 from the scanned identity, 3 from the archive's identity and at
  // last root's asking.
  job.process.uid = 7;
  EXPECT_EQ(userOfItem(job, nullptr), 7);
  job.lineUser = 6;
  EXPECT_EQ(userOfItem(job, nullptr), 6);
  struct stat status {};
  status.st_uid = 5;
  EXPECT_EQ(userOfItem(job, &status), 5);
  job.identity = {1, 2, true, 4};
  EXPECT_EQ(userOfItem(job, &status), 4);
  job.isMember = true;
  job.archiveIdentity = {1, 3, true, 3};
  EXPECT_EQ(userOfItem(job, &status), 3);
  job.lineUser = kRootAsked;
  EXPECT_EQ(userOfItem(job, &status), kRootAsked);
}

// One row for applyAction: a single action code with the state it starts from, then the result and
// the deletions it must cause.
struct ApplyCase {
  const char* name;
  int32_t code;
  bool member;
  int32_t depth;
  // The result of a copy made earlier and passed in by the caller: 0 for a stored one, -1 in the
  // rows that have none.
  int32_t quarantineResult;
  int32_t memberCode;
  bool deleteSucceeds;
  bool expected;
  size_t memberDeletes;
  // Compared in order and with repeats, so two tries on the file are written as "file" twice.
  std::vector<std::string> deleted;  // "file" or "archive"
};

// Code 0 deletes only after a stored copy, while code 2 needs none. Code 2 on a member at depth 1
// deletes inside the archive first and falls back to the whole archive if that fails: with member
// code 2 there is one member deletion and then "archive". At depth 2 the member is not tried and
// the archive goes at once. Codes 3 and 4 succeed by leaving the file, whereas 1 and the unknown 9
// give false without touching anything.
const ApplyCase kApplyCases[] = {
    {"CodeZeroAfterCopy", 0, false, 0, 0, 0, true, true, 0, {"file"}},
    {"CodeZeroWithoutCopy", 0, false, 0, -1, 0, true, false, 0, {}},
    {"CodeZeroDeleteFailsTwice", 0, false, 0, 0, 0, false, false, 0, {"file", "file"}},
    {"CodeOneNeverSucceeds", 1, false, 0, 0, 0, true, false, 0, {}},
    {"CodeTwoFile", 2, false, 0, -1, 0, true, true, 0, {"file"}},
    {"MemberDeletedInArchive", 2, true, 1, -1, 0, true, true, 1, {}},
    {"MemberDeleteFailsWholeArchive", 2, true, 1, -1, 2, true, true, 1, {"archive"}},
    {"DeepMemberWholeArchive", 2, true, 2, -1, 0, true, true, 0, {"archive"}},
    {"CodeThreeLeaves", 3, false, 0, -1, 0, true, true, 0, {}},
    {"CodeFourLeaves", 4, false, 0, -1, 0, true, true, 0, {}},
    {"UnknownCode", 9, false, 0, -1, 0, true, false, 0, {}},
};

class ApplyActionTest : public FinalActionTest, public ::testing::WithParamInterface<ApplyCase> {};

// Calls applyAction without the steps around it, so the code and the copy's result come from the
// row and no settings key chooses them.
TEST_P(ApplyActionTest, CarriesOutOneCode) {
  const ApplyCase& c = GetParam();
  FakeWorld world;
  world.memberDeleteCode = c.memberCode;
  world.deleteSucceeds = c.deleteSucceeds;
  CleanJobItem job = item(false, 0, kCleanSourceControlSocket);
  job.isMember = c.member;
  job.depth = c.depth;
  // No archive is created at this path: the fakes only note the names they are given.
  job.archivePath = fromUtf8(root_ + "/a.zip");
  job.memberPath = L"dir/m.exe";
  EXPECT_EQ(applyAction(c.code, job, c.quarantineResult, kActionTries, kActionPauseMs, world.services(settings_)),
            c.expected);
  EXPECT_EQ(world.memberDeletes.size(), c.memberDeletes);
  // Guards the access to the first entry, since the count above is a check that lets the test go
  // on.
  if (c.memberDeletes) {
    EXPECT_EQ(world.memberDeletes[0], root_ + "/a.zip|dir/m.exe");
  }
  std::vector<std::string> expected;
  // Turns the short words of the row into real paths, which are not known until the suite has made
  // its folder.
  for (const std::string& which : c.deleted) expected.push_back(which == "file" ? file_ : root_ + "/a.zip");
  EXPECT_EQ(world.deleted, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyActionTest, ::testing::ValuesIn(kApplyCases),
                         [](const ::testing::TestParamInfo<ApplyCase>& info) { return info.param.name; });

}  // namespace
