// Every kind of action on a detected file, with the user's folder swapped for a link to another
// folder (standing for /etc) between the scan and the action: nothing outside the user's tree
// changes, the action fails as a failed action does, and one ERROR line names the path.
#include "management/RemoteCommands.h"

#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "foundation/UserLines.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "management/support/ManagementTestSupport.h"
#include "protection/IOnAccessGuard.h"
#include "scanner/archives/ArchiveTool.h"
#include "service/CleanJobs.h"
#include "service/FinalAction.h"
#include "service/OnAccessGuardChoice.h"
#include "service/QuarantineStore.h"
#include "service/ScanRequest.h"
#include "service/ServiceBody.h"
#include "settings/SettingsDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads like the scanner: the caller's descriptor where there is one, else the path (links and
// all), and records the identity of what it read. Content beginning "EVIL" is detected.
int32_t fakeScanner(const FileScanRequest& request, FileScanResult& result) {
  // A scan without a descriptor opens the path itself, and this open follows links like an
  // ordinary one.
  int fd = request.openedDescriptor;
  int own = -1;
  if (fd < 0) fd = own = ::open(pathFromWide(request.path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char head[4] = {};
  // pread leaves the file position alone, which matters when the descriptor belongs to the caller.
  // A file shorter than four bytes is not detected.
  const bool read = ::pread(fd, head, 4, 0) == 4;
  struct stat status {};
  // Taken from the descriptor that was read, not from the path, so the identity belongs to the
  // very bytes that were judged even if the path leads elsewhere a moment later.
  if (::fstat(fd, &status) == 0) result.scannedIdentity = FileIdentity::of(status);
  // Only a descriptor opened here is closed; the caller keeps its own.
  if (own >= 0) ::close(own);
  result.done = 1;
  if (read && std::string(head, 4) == "EVIL") {
    result.verdict = kDetected;
    result.detections.append(DetectionRecord::forSignature(L"Test.Evil"));
  }
  return 4;
}

// The clean-job threads are started once per process; each case says what they do.
std::mutex cleanJobMutex;
std::condition_variable cleanJobDone;
// Called on a clean-job thread. It may hold references to a test's locals, so a test must wait for
// its job and then clear this before it returns.
std::function<void(CleanJobItem&)> cleanJobAction;
// Only grows and is never reset between cases, so a waiter compares it with the value it saw
// before starting its job.
int cleanJobsRun = 0;

// The route by which a detected file reaches its action. It decides which set-up runs and where
// the failure has to show up.
enum class Kind {
  Delete,
  Quarantine,
  Disinfect,
  MemberDelete,
  WholeArchiveDelete,
  CleanJob,
  ServerDisinfection,
  GuardCloseAfterWrite,
};

struct Case {
  const char* name;
  Kind kind;
};

const Case kCases[] = {
    {"Delete", Kind::Delete},
    {"Quarantine", Kind::Quarantine},
    {"Disinfect", Kind::Disinfect},
    {"MemberDelete", Kind::MemberDelete},
    {"WholeArchiveDelete", Kind::WholeArchiveDelete},
    {"CleanJob", Kind::CleanJob},
    {"ServerDisinfection", Kind::ServerDisinfection},
    {"GuardCloseAfterWrite", Kind::GuardCloseAfterWrite},
};

// Builds a user folder holding a detected file and two archives, beside an outside folder with the
// same file names. The data directory and the clean-job threads belong to the suite; the folders,
// records and swap state belong to a single test.
class ScannedFileActionsTest : public ManagementDatabaseSuite, public ::testing::WithParamInterface<Case> {
 protected:
  static void SetUpTestSuite() {
    ManagementDatabaseSuite::SetUpTestSuite();
    data_ = new TempDir;
    dataDirectory = fromUtf8(data_->path() + "/");
    fs::create_directories(data_->path() + "/Temp");
    ArchiveTool::setHelperProgram(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelper");
    // Each case counts its own lines: none is held back for coming soon after another case's.
    userLineThrottle().setInterval(std::chrono::seconds(0));
    serviceRunning = true;
    // The callback looks up cleanJobAction at each job instead of capturing it, since the threads
    // outlive the test that set it.
    startCleanJobs([](CleanJobItem& item) {
      if (cleanJobAction) cleanJobAction(item);
      std::lock_guard<std::mutex> lock(cleanJobMutex);
      // Counted only after the action has returned, so a waiter that sees the new value knows that
      // the action no longer uses its locals.
      ++cleanJobsRun;
      cleanJobDone.notify_all();
    });
  }
  static void TearDownTestSuite() {
    userLineThrottle().setInterval(std::chrono::seconds(1));
    delete data_;
    data_ = nullptr;
    ManagementDatabaseSuite::TearDownTestSuite();
  }

  void SetUp() override {
    ASSERT_TRUE(haveProgram("zip"));
    box_ = dir_.file("home/box");
    evil_ = dir_.write("home/box/evil.exe", "EVIL scanned");
    // Kept in a folder of its own, so that a scan of the box meets this text only inside archives.
    dir_.write("stage/evil.txt", "EVIL member");
    // pack.zip holds evil.txt directly, at depth 1. nest.zip holds inner.zip, which holds
    // evil.txt, at depth 2.
    const std::string zip = "cd '" + dir_.path() + "/stage' && zip -q inner.zip evil.txt && zip -q '" + box_ +
                            "/pack.zip' evil.txt && zip -q '" + box_ + "/nest.zip' inner.zip";
    ASSERT_EQ(runBounded(zip), 0);
    // The same names outside, as a system folder would hold them.
    outside_ = dir_.path() + "/outside";
    // These also begin with EVIL, so looking at the first bytes again would not tell them from the
    // scanned files; only their identity or the way to them differs.
    for (const char* name : {"evil.exe", "pack.zip", "nest.zip"})
      dir_.write(std::string("outside/") + name, std::string("EVIL precious ") + name);
    SettingsDatabase& settings = *SettingsDatabase::instance();
    // Written anew before each test because the cases below change these settings in a database
    // that the suite shares.
    for (const char* source : {"Scan.", "SG."}) {
      settings.setInt(std::string(source) + "DefAct.Sig.1", 1, true);
      settings.setInt(std::string(source) + "DefAct.Sig.2", 0, true);
      settings.setInt(std::string(source) + "DefAct.Sig.Quarantine", 0, true);
    }
    settings.setInt("CC.Quarantine.SizeLimit", 0, true);
    settings.setInt("CC.Quarantine.FileCountLimit", 0, true);
  }

  void swapFolderForLink() {
    // A final action can be called more than once in a scan. A second rename would move the link
    // instead of the folder, so later calls do nothing.
    if (swapped_) return;
    swapped_ = true;
    // The files keep their identity under box.moved, while the old path home/box/evil.exe now
    // leads to outside/evil.exe.
    ASSERT_EQ(::rename(box_.c_str(), (box_ + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), box_.c_str()), 0);
  }

  // The default services with three replaced: no exclusion can spare a file, retries do not wait,
  // and threat records land in records_ for the checks.
  FinalActionServices services() {
    FinalActionServices s = defaultFinalActionServices();
    s.isExcluded = [](const ExclusionSubject&) { return false; };
    s.pause = [](int32_t) {};
    s.queueThreatRecord = [this](const ThreatRecord& record) { records_.push_back(record); };
    return s;
  }

  void prepare(ScanRequest& request, const std::string& path, int32_t maxDepth) {
    request.type = 5;
    request.origin = 5;
    request.setPath(path);
    request.maxDepth = maxDepth;
    request.settings = SettingsDatabase::instance();
    request.fileScanner = fakeScanner;
  }

  // The count is a total for the process, not for the case. The predicate also covers a job that
  // finished before the wait began.
  void waitForCleanJobs(int count) {
    std::unique_lock<std::mutex> lock(cleanJobMutex);
    ASSERT_TRUE(cleanJobDone.wait_for(lock, std::chrono::seconds(20), [&] { return cleanJobsRun >= count; }));
  }

  // Reads the outside folder directly, not through the link. A deleted file reads as empty text,
  // so removal is noticed as well as a changed byte.
  bool outsideIntact() const {
    for (const char* name : {"evil.exe", "pack.zip", "nest.zip"}) {
      std::ifstream in(outside_ + "/" + name, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes != std::string("EVIL precious ") + name) return false;
    }
    return true;
  }

  static TempDir* data_;
  TempDir dir_;
  std::string box_, evil_, outside_;
  bool swapped_ = false;
  // In two cases this is filled on a clean-job thread. The mutex taken in waitForCleanJobs makes
  // those writes visible to the test before it reads them.
  std::vector<ThreatRecord> records_;
};

TempDir* ScannedFileActionsTest::data_ = nullptr;

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The scan runs the final action in the middle of its work, so a swap made at the start of that
// callback falls between detection and action. Each case picks its route, then the common checks
// run, then those for the place where that route reports failure.
TEST_P(ScannedFileActionsTest, FolderSwappedForALinkLeavesItsTargetAlone) {
  const Case& c = GetParam();
  SettingsDatabase& settings = *SettingsDatabase::instance();
  // The callbacks below refer to this object, so it has to live until the last action has
  // finished.
  const FinalActionServices acting = services();
  // What reports the failure: a final action's record, applyAction's answer or the job's.
  bool applied = true;
  int32_t jobResult = -1;
  // The path the ERROR line must name. For members it becomes the archive on disk, since that is
  // the file an action would touch.
  std::string refusedPath = evil_;

  testing::internal::CaptureStderr();
  switch (c.kind) {
    case Kind::Delete:
    case Kind::Quarantine:
    case Kind::Disinfect: {
      if (c.kind == Kind::Quarantine) {
        settings.setInt("Scan.DefAct.Sig.1", 0, true);
        settings.setInt("Scan.DefAct.Sig.Quarantine", 1, true);
      }
      if (c.kind == Kind::Disinfect) settings.setInt("Scan.DefAct.Sig.1", 0, true);
      ScanRequest request;
      prepare(request, evil_, 0);
      request.finalAction = [&](const CleanJobItem& item) {
        swapFolderForLink();
        runFinalAction(item, acting);
      };
      request.scanPath(nullptr, nullptr);
      break;
    }
    case Kind::MemberDelete:
    case Kind::WholeArchiveDelete: {
      const bool nested = c.kind == Kind::WholeArchiveDelete;
      refusedPath = box_ + (nested ? "/nest.zip" : "/pack.zip");
      ScanRequest request;
      prepare(request, refusedPath, 2);
      int members = 0;
      request.finalAction = [&](const CleanJobItem& item) {
        // Items that are not members are passed over, so that the one action tried here is the one
        // on evil.txt.
        if (!item.isMember) return;
        ++members;
        EXPECT_EQ(item.depth, nested ? 2 : 1);
        swapFolderForLink();
        // applied starts as true, so a callback that never ran would fail the later check rather
        // than pass it.
        applied = applyAction(kActionDelete, item, -1, kActionTries, kActionPauseMs, acting);
      };
      request.scanPath(nullptr, nullptr);
      EXPECT_EQ(members, 1);
      break;
    }
    case Kind::CleanJob:
    case Kind::GuardCloseAfterWrite: {
      // Read before the scan starts, since the job may be done by the time the scan returns.
      const int before = cleanJobsRun;
      cleanJobAction = [&](CleanJobItem& item) {
        swapFolderForLink();
        runFinalAction(item, acting);
      };
      if (c.kind == Kind::CleanJob) {
        ScanRequest request;
        prepare(request, evil_, 0);
        // No final action is set on this request; with this source the detection goes to the
        // clean-job threads instead.
        request.source = kCleanSourceOnAccess;
        request.scanPath(nullptr, nullptr);
      } else {
        AccessEvent event;
        event.path = evil_;
        event.kind = 2;
        event.pid = static_cast<int32_t>(::getpid());
        // The guard builds its own request, so the fake scanner is put in through the callback.
        EXPECT_EQ(scanAccessEventWith(event, [](ScanRequest& request) { request.fileScanner = fakeScanner; }), 1);
      }
      waitForCleanJobs(before + 1);
      cleanJobAction = nullptr;
      break;
    }
    case Kind::ServerDisinfection: {
      // No scan stands behind the server's path: the swap is made before the job arrives.
      swapFolderForLink();
      // A global hook that refers to a local object, so it is cleared again once the reply has
      // arrived.
      remoteCommandHooks().finalActionServices = [&] { return acting; };
      const json job = {{"jobId", 3},
                        {"taskId", 4},
                        {"infectedFilesForDisinfection",
                         {json{{"infectedPath", evil_}, {"depthInArchive", 0}, {"parentArchivePath", ""}}}}};
      const std::string body = job.dump();
      int handled = -1;
      const std::string sent =
          exchangePacket(certificates(), 5090, static_cast<std::int32_t>(body.size()), body, &handled);
      remoteCommandHooks().finalActionServices = nullptr;
      EXPECT_EQ(handled, 0);
      // The reply starts with a 7-byte header. Without at least one byte after it there would be
      // no JSON to read.
      ASSERT_GT(sent.size(), 7u);
      jobResult = json::parse(sent.substr(7), nullptr, false).value("result", -1);
      break;
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();

  // Without this check, a case whose file was never detected would leave everything untouched and
  // seem to pass.
  EXPECT_TRUE(swapped_);
  EXPECT_TRUE(outsideIntact()) << log;
  // The scanned files stay where the folder went.
  EXPECT_TRUE(fs::exists(box_ + ".moved/evil.exe"));
  EXPECT_TRUE(fs::exists(box_ + ".moved/pack.zip"));
  EXPECT_TRUE(fs::exists(box_ + ".moved/nest.zip"));
  // Exactly one line, although the action is allowed several tries and a final action has a second
  // choice to fall back on.
  EXPECT_EQ(countOf(log, "| ERROR | Not acting on " + refusedPath + ": a symbolic link is on its way"), 1) << log;
  EXPECT_EQ(countOf(log, "Added to quarantine"), 0) << log;
  switch (c.kind) {
    case Kind::MemberDelete:
    case Kind::WholeArchiveDelete:
      EXPECT_FALSE(applied);
      break;
    case Kind::ServerDisinfection:
      EXPECT_EQ(jobResult, 1);
      EXPECT_EQ(countOf(log, "| ERROR | Both do actions failed! act1= 1, act2= 2 (" + evil_ + ")"), 1) << log;
      break;
    default:
      // These cases went through runFinalAction, which must leave one record even though nothing
      // was done. It carries the path as scanned, not the place the link leads to.
      ASSERT_EQ(records_.size(), 1u) << log;
      EXPECT_EQ(records_[0].outcome, kActionNone);
      EXPECT_EQ(pathFromWide(records_[0].path), evil_);
      EXPECT_EQ(countOf(log, "| ERROR | Both do actions failed!"), 1) << log;
      break;
  }
}

// The case name becomes part of the test's name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EveryAction, ScannedFileActionsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Without the swap the same actions go ahead: the checks refuse only what changed.
TEST_F(ScannedFileActionsTest, UnchangedFilesAreActedOn) {
  // This is a plain test in a fixture that takes parameters, so it must not call GetParam; there
  // is no case behind it.
  SettingsDatabase& settings = *SettingsDatabase::instance();
  settings.setInt("Scan.DefAct.Sig.1", 0, true);
  settings.setInt("Scan.DefAct.Sig.Quarantine", 1, true);
  const FinalActionServices acting = services();
  ScanRequest request;
  // Scans the whole folder. Depth 1 is enough to reach evil.txt inside pack.zip.
  prepare(request, box_, 1);
  bool memberDeleted = false;
  // Members are deleted directly, loose files follow the quarantine settings, and the entry for an
  // archive itself is passed over.
  request.finalAction = [&](const CleanJobItem& item) {
    if (item.isMember)
      memberDeleted = applyAction(kActionDelete, item, -1, kActionTries, kActionPauseMs, acting);
    else if (!item.wasArchive)
      runFinalAction(item, acting);
  };
  testing::internal::CaptureStderr();
  request.scanPath(nullptr, nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(evil_)) << log;
  EXPECT_TRUE(memberDeleted) << log;
  EXPECT_EQ(countOf(log, "Added to quarantine"), 1) << log;
  EXPECT_EQ(countOf(log, "| ERROR |"), 0) << log;
  // One record for evil.exe alone: the member was handled by applyAction, which adds none here. A
  // file moved to quarantine is recorded with kActionDelete, as its original is gone.
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].outcome, kActionDelete);
}

}  // namespace
