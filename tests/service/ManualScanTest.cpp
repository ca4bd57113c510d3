/*
 * Runs the manual-scan handler over a small real folder tree and checks what it streams, returns,
 * logs and stores. The scan helper fills a request, then calls the handler with a collecting
 * sender, a fake scanner and a recording final action. File records pass through the sender into
 * sent_, while the closing record is left in reply_ and a report row in the databases. sent_,
 * actions_ and the report rows add up over the scans of one test.
 */
#include "service/ManualScan.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "service/support/ServiceDatabases.h"

namespace {

// Files whose content begins with "EVIL" are detected; everything else is clean.
int32_t fakeScanner(const FileScanRequest& request, FileScanResult& result) {
  // A file shorter than four bytes, or one that can't be opened, leaves the stream failed, so it
  // counts as clean although done is set and 4 is returned.
  std::ifstream in(toUtf8(request.path), std::ios::binary);
  std::string head(4, '\0');
  in.read(head.data(), 4);
  result.done = 1;
  if (in && head == "EVIL") {
    result.verdict = kDetected;
    result.detections.append(DetectionRecord::forSignature(L"Test.Evil.1"));
  }
  return 4;
}

// The fields of one progress record the client prints.
struct Sent {
  uint8_t type;
  int32_t state, result, percent;
  std::string path, name;
};

class ManualScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = databases_.root() + "/tree";
    std::filesystem::create_directories(tree_ + "/sub");
    std::filesystem::create_directories(tree_ + "/empty");
    std::ofstream(tree_ + "/a.txt") << "clean";
    std::ofstream(tree_ + "/evil.txt") << "EVIL content";
    std::ofstream(tree_ + "/sub/b.txt") << "clean too";
    peer_.pid = getpid();
    peer_.uid = getuid();
    request_ = std::make_unique<ControlMessage>();
    reply_ = std::make_unique<ControlMessage>();
  }

  // Scans the path; the sender accepts `accepted` records and then reports the client gone.
  void scan(const std::string& path, size_t accepted = SIZE_MAX) {
    std::memset(request_.get(), 0, sizeof *request_);
    request_->type = kManualScanRequest;
    std::strcpy(request_->payload.manualScan.path, path.c_str());
    // The request's own claims are not believed.
    std::strcpy(request_->payload.manualScan.userName, "someone-else");
    request_->payload.manualScan.pid = 1;
    const ControlSender send = [this, accepted](const ControlMessage& record) {
      // The limit is checked before storing, so a refused record never reaches sent_. With
      // accepted = 1 the first call stores its record; the second finds size 1 and returns false.
      if (sent_.size() >= accepted) return false;
      const ScanProgressReply& p = record.payload.scanProgress;
      sent_.push_back({record.type, p.state, p.result, p.percent, p.path, p.malwareName});
      return true;
    };
    ManualScanContext context;
    context.settings = &databases_.settings();
    context.reports = &databases_.reports();
    // The handler's own values are checked first, then its scanner and final action are replaced,
    // so detections depend on file content alone and actions are only recorded.
    context.prepare = [this](ScanRequest& request) {
      EXPECT_EQ(request.type, 5);
      EXPECT_EQ(request.origin, 5);
      EXPECT_EQ(request.source, 0);
      request.fileScanner = fakeScanner;
      request.finalAction = [this](const CleanJobItem& item) { actions_.push_back(item); };
    };
    ::testing::internal::CaptureStderr();
    handleManualScan(*request_, peer_, *reply_, send, context);
    log_ = ::testing::internal::GetCapturedStderr();
  }

  // The expected name comes from the uid also put in peer_; an account without a passwd entry
  // gives an empty name.
  static std::wstring userName() {
    const passwd* entry = getpwuid(getuid());
    return entry ? fromUtf8(entry->pw_name) : std::wstring();
  }

  ServiceDatabases databases_;
  std::string tree_;
  PeerCredentials peer_;
  std::unique_ptr<ControlMessage> request_, reply_;
  std::vector<Sent> sent_;
  std::vector<CleanJobItem> actions_;
  std::string log_;
};

TEST_F(ManualScanTest, EveryFileIsStreamedThenTheCountsAreReportedAndReturned) {
  scan(tree_);
  ASSERT_EQ(sent_.size(), 3u);
  int infected = 0;
  // Records are matched by path, not position, so the order in which folders are listed doesn't
  // matter. The counter proves that evil.txt came exactly once.
  for (const Sent& s : sent_) {
    EXPECT_EQ(s.type, kManualScanReply);
    EXPECT_EQ(s.state, kScanStateFile);
    if (s.path == tree_ + "/evil.txt") {
      ++infected;
      EXPECT_EQ(s.result, kResultInfected);
      EXPECT_EQ(s.name, "Test.Evil.1");
      EXPECT_EQ(s.percent, 100);
    } else {
      EXPECT_EQ(s.result, kResultClean) << s.path;
      EXPECT_EQ(s.name, "") << s.path;
    }
  }
  EXPECT_EQ(infected, 1);
  ASSERT_EQ(actions_.size(), 1u);
  EXPECT_EQ(actions_[0].origin, 5);

  EXPECT_EQ(reply_->type, kManualScanReply);
  EXPECT_EQ(reply_->payload.scanProgress.state, kScanStateEnd);
  EXPECT_EQ(reply_->payload.scanProgress.totalScanned, 3);
  EXPECT_EQ(reply_->payload.scanProgress.totalInfected, 1);
  EXPECT_NE(log_.find("| INFO  | Going to manual scan " + tree_ + "\n"), std::string::npos) << log_;

  const std::vector<ReportRecord> reports = databases_.scanStatistics();
  ASSERT_EQ(reports.size(), 1u);
  const ReportRecord& r = reports[0];
  EXPECT_EQ(r.w[1], userName());
  EXPECT_EQ(r.w[2], L"0");
  EXPECT_EQ(r.i[1], 5);
  EXPECT_EQ(r.i[2], 1);
  EXPECT_EQ(r.i[3], 0);
  EXPECT_LE(r.i[4], r.i[5]);
  EXPECT_EQ(r.i[6], 3);
  EXPECT_EQ(r.i[7], 1);
  EXPECT_EQ(r.i[8], 5);
}

// The client going away after the first record stops the walk; the report keeps the counts
// reached.
TEST_F(ManualScanTest, ClientGoneStopsTheScanAndTheReportKeepsTheCountsSoFar) {
  // The second record is refused after its file was counted, so two of the three files are
  // scanned. The infected count isn't checked, as it depends on whether evil.txt is among those
  // two.
  scan(tree_, 1);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(reply_->payload.scanProgress.totalScanned, 2);  // the second file found the client gone
  const std::vector<ReportRecord> reports = databases_.scanStatistics();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].i[6], 2);
}

TEST_F(ManualScanTest, PathWithoutRegularFilesSendsOnlyTheEndRecord) {
  for (const std::string& path : {tree_ + "/empty", tree_ + "/missing", std::string("/proc/self")}) {
    // Keeps records wrongly sent for one path from being blamed on the next.
    sent_.clear();
    scan(path);
    EXPECT_TRUE(sent_.empty()) << path;
    EXPECT_EQ(reply_->payload.scanProgress.state, kScanStateEnd) << path;
    EXPECT_EQ(reply_->payload.scanProgress.totalScanned, 0) << path;
    EXPECT_EQ(reply_->payload.scanProgress.totalInfected, 0) << path;
  }
  // A report row is written even when nothing was scanned, one for each of the three paths.
  EXPECT_EQ(databases_.scanStatistics().size(), 3u);
}

}  // namespace
