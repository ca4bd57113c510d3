/*
 * Feeds ThreatReporter hand-made threat records and checks what comes out on two sides: rows in
 * the report database and events given to a sink. The fixture opens one settings and one report
 * database for the whole suite, and before each test it empties the reports and switches reporting
 * on again. Some tests queue records, start the reporter's thread and read the results once stop()
 * or join() has returned; others call handle() or run() directly in the test's own thread. The
 * tests outside the fixture call the queue, the code tables and the event builders alone, with no
 * database behind them.
 */
#include "service/ThreatReporter.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/ServiceValues.h"
#include "foundation/SqliteEasy.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "monitors/ProcessGuids.h"
#include "scanner/caches/FileHashCache.h"
#include "settings/ReportDatabase.h"
#include "settings/SettingsDatabase.h"
#include "settings/ThreatReport.h"

namespace {

// Owns copies of the five arguments of one sink call, which arrive as references, so a test can
// examine them after the reporter is done. capture() fills it by position, so the member order
// must stay that of the sink's parameters.
struct CapturedEvent {
  EventHeader header;
  ProcessInfo process;
  FileDetails file;
  DetectionInfo context;
  NetworkConnection network;
};

// The baseline that the tests alter field by field. Process, parent process, scan result and
// volume keep their defaults, so the list of detections is empty unless a test adds to it. Many
// expectations below repeat these values, so a change here has to be carried through to them.
ThreatRecord detectionRecord() {
  // As the final action fills it for a manual scan whose file was deleted.
  ThreatRecord r;
  r.path = L"/srv/data/evil.bin";
  r.detectionName = L"Trojan.Test";
  r.status = 1;
  // The report row keeps this number as it is, while the event carries eventActionCode of it: 2
  // becomes action type 1.
  r.outcome = 2;
  r.taskId = 77;
  r.sha256Text = L"00aa";
  r.origin = 12;
  r.severityFlags = 1024;
  r.userName = L"alice";
  r.processPath = L"/usr/bin/tool";
  r.fileSize = 123456;
  r.accessedTime = 1700000001;
  r.modifiedTime = 1700000002;
  // Its presence fills the event's network part; as an IPv4 text it gives ipProtocol 2, where an
  // IPv6 text gives 3 and no address gives 6.
  r.remoteAddress = L"10.1.2.3";
  r.accessClass = 2;
  r.objectType = kThreatObjectFile;
  // Because a trigger is set, the event header keeps it; kThreatTriggerUnset would have it worked
  // out from accessClass instead.
  r.trigger = kThreatTriggerScan;
  r.engine = kThreatEngineScanner;
  r.archivePath = L"/srv/a.zip";
  r.memberPath = L"in/evil.bin";
  r.archiveType = L"zip";
  r.depth = 1;
  return r;
}

// The databases are static and live as long as the suite, and the reporters hold plain pointers to
// them. A reporter must therefore end within its test, as the local ones here do, before
// TearDownTestSuite deletes the databases.
class ThreatReporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vexo-reporter-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and root_ can
    // be taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The trailing slash matters: quarantine paths are expected as this directory followed by
    // "quarantine/" and the copy's name.
    dataDirectory = fromRoot("/");
    SqliteEasy::initialize(false);
    settings_ = new SettingsDatabase;
    settings_->open(root_ + "/vexo_001.dat");
    reports_ = new ReportDatabase([] { return ReportIdentity{}; }, [] { return std::chrono::steady_clock::now(); });
    reports_->open(root_ + "/vexo_002.dat");
  }
  // Both databases are shut before their objects are deleted, and the directory goes last, when
  // its database files are no longer in use. The error_code overload keeps a failed removal from
  // throwing.
  static void TearDownTestSuite() {
    reports_->finalize();
    delete reports_;
    settings_->close();
    delete settings_;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Widens byte by byte, which is right for ASCII only; the directory pattern and the tails passed
  // here are ASCII.
  static std::wstring fromRoot(const std::string& tail) {
    const std::string path = root_ + tail;
    return std::wstring(path.begin(), path.end());
  }
  // Checks here that the databases opened, because SetUpTestSuite does not look at the outcome of
  // open().
  void SetUp() override {
    ASSERT_TRUE(settings_->isOpen());
    ASSERT_TRUE(reports_->isOpen());
    // Needed before each test, since ReportingSwitchedOffStillPublishes leaves a 0 in the shared
    // settings database.
    settings_->setInt("CC.Reporting.SG.malwareFound", 1, true);
    reports_->deleteAllReports();
  }

  // The sink appends to events_ without a lock. Once a reporter has been started the sink runs in
  // its thread, so a test may read events_ only after stop() or join(); after a direct handle() it
  // may do so at once.
  FileEventSink capture() {
    return [this](const EventHeader& h, const ProcessInfo& p, const FileDetails& f, const DetectionInfo& c,
                  const NetworkConnection& n) {
      events_.push_back({h, p, f, c, n});
    };
  }

  static std::string root_;
  static SettingsDatabase* settings_;
  static ReportDatabase* reports_;
  // Starts empty in each test, because GoogleTest builds a new fixture object for every one,
  // unlike the static members above.
  std::vector<CapturedEvent> events_;
};

std::string ThreatReporterTest::root_;
SettingsDatabase* ThreatReporterTest::settings_ = nullptr;
ReportDatabase* ThreatReporterTest::reports_ = nullptr;

TEST_F(ThreatReporterTest, DetectionGivesOneReportRowAndOneEvent) {
  ThreatQueue queue;
  std::atomic<bool> running{true};
  ThreatReporter reporter(queue, running, reports_, settings_, capture());
  // Queued before the thread starts, so the record is sure to be waiting when stop() is called.
  queue.push(detectionRecord());
  reporter.start();
  reporter.stop();  // handles what is queued, then ends

  const std::vector<ReportRecord> rows = reports_->listAllReports();
  ASSERT_EQ(rows.size(), 1u);
  const ReportRecord& row = rows[0];
  EXPECT_EQ(row.type, 1);
  EXPECT_EQ(row.subType, 1);
  // The index in this array is the index in row.w; entry 0 is a filler, as the comparison starts
  // at 1. The mount point in w[5] is looked up at run time because it depends on the machine.
  const std::wstring texts[] = {L"",      L"Trojan.Test",   L"/srv/data/evil.bin",
                                L"alice", L"/usr/bin/tool", findMountPointWide(L"/srv/data/evil.bin"),
                                L"",      L"00aa",          L"-",
                                L"",      L"10.1.2.3",      L"/srv/a.zip",
                                L"zip",   L"in/evil.bin"};
  for (int i = 1; i <= 13; ++i) EXPECT_EQ(row.w[i], texts[i]) << "w" << i;
  // Indexed like the texts, with a filler at 0: i[1] is the outcome 2, i[3] the task 77, i[4] the
  // origin 12 and i[9] the file size 123456.
  const int64_t numbers[] = {0, 2, 1, 77, 12, 1024, 0, 1700000001, 1700000002, 123456, 0, 2, 1};
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(row.i[i], numbers[i]) << "i" << i;
  // The fallbacks, "" here and 0 below, differ from the expected values, so a setting that was
  // never written fails the check.
  EXPECT_EQ(settings_->getString("private.LastMalwareName", ""), "Trojan.Test");
  EXPECT_EQ(settings_->getInt("private.LastActionOnMalware", 0), 2);

  ASSERT_EQ(events_.size(), 1u);
  const CapturedEvent& e = events_[0];
  EXPECT_TRUE(e.header.Detected);
  EXPECT_EQ(e.header.Trigger, kThreatTriggerScan);
  ASSERT_EQ(e.context.rules.size(), 1u);  // empty detection list: one entry from the record
  EXPECT_EQ(e.context.rules[0].name, L"Trojan.Test");
  EXPECT_EQ(e.context.rules[0].actions[0].type, 1);  // outcome 2
  EXPECT_EQ(e.context.rules[0].severity, 2);         // 1024 = 0x400
  EXPECT_EQ(e.context.scanType, 2);                  // management full scan
  EXPECT_EQ(e.context.accessType, 0);
  EXPECT_EQ(e.context.detectionType, 16u);  // remote address present
  EXPECT_FALSE(e.context.absoluteDetection);
  EXPECT_EQ(e.context.destination, 3);
  EXPECT_TRUE(e.file.quarantinePath.empty());
  // The remote address becomes the source of the connection. With an address the destination port
  // is 445 and the direction 1; NetworkFamilies shows 0 and 3 without one.
  EXPECT_EQ(e.network.source.address, "10.1.2.3");
  EXPECT_EQ(e.network.ipProtocol, 2);
  EXPECT_EQ(e.network.destination.port, 445);
  EXPECT_EQ(e.network.direction, 1);
  EXPECT_EQ(queue.size(), 0u);
}

// The requester's program is read through the requester's own image, and its facts are kept per
// file: a scan that finds many files reports them all with the same program.
TEST_F(ThreatReporterTest, RequesterProgramDigestsAreThoseOfItsImage) {
  ThreatQueue queue;
  std::atomic<bool> running{true};
  ThreatReporter reporter(queue, running, reports_, settings_, capture());
  ThreatRecord record = detectionRecord();
  // The test's own process is sure to be running, so its image can be read. The record still names
  // /usr/bin/tool as processPath, yet the event must carry the path of the real image.
  record.process.pid = static_cast<int32_t>(getpid());
  for (int i = 0; i < 3; ++i) queue.push(record);
  reporter.start();
  reporter.stop();

  const std::string program = getProcessExePath(getpid());
  // Worked out here straight from the file, then compared with all three events, so a digest that
  // is kept from the first record must be as right as a fresh one.
  const std::string md5 = md5FileHex(program), sha1 = sha1FileHex(program), sha256 = sha256FileHex(program);
  ASSERT_EQ(events_.size(), 3u);
  for (const CapturedEvent& event : events_) {
    EXPECT_EQ(event.process.executable.path, fromUtf8(program));
    EXPECT_EQ(event.process.executable.hashes.md5, md5);
    EXPECT_EQ(event.process.executable.hashes.sha1, sha1);
    EXPECT_EQ(event.process.executable.hashes.sha256, sha256);
  }
}

// The detection's file event names the requester and its parent by the GUIDs their own process
// events carry, so the cloud can tie the detection to them.
TEST_F(ThreatReporterTest, FileEventNamesTheRequestersAndParentsGuids) {
  ThreatQueue queue;
  std::atomic<bool> running{true};
  ThreatReporter reporter(queue, running, reports_, settings_, capture());
  ThreatRecord record = detectionRecord();
  // Real process records are needed, since the expected GUIDs are derived from them with the same
  // getProcessGuid that is asked below.
  ASSERT_TRUE(readProcessRecord(getpid(), record.process, false));
  ASSERT_TRUE(readProcessRecord(getppid(), record.parentProcess, false));
  std::string guid, parentGuid;
  ASSERT_TRUE(getProcessGuid(record.process, &guid));
  ASSERT_TRUE(getProcessGuid(record.parentProcess, &parentGuid));
  // handle() does its work in this thread, so no start or stop is needed and the event is there
  // when it returns.
  reporter.handle(record);

  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].process.guid, guid);
  EXPECT_EQ(events_[0].process.parentGuid, parentGuid);
  // Without this check, one GUID written into both fields could pass if the two expected values
  // were equal.
  EXPECT_NE(guid, parentGuid);
  EXPECT_EQ(events_[0].process.processId, getpid());
}

// The setting governs the report row alone: with 0 no row is written, but the event still reaches
// the sink.
TEST_F(ThreatReporterTest, ReportingSwitchedOffStillPublishes) {
  settings_->setInt("CC.Reporting.SG.malwareFound", 0, true);
  std::atomic<bool> running{true};
  ThreatQueue queue;
  ThreatReporter reporter(queue, running, reports_, settings_, capture());
  reporter.handle(detectionRecord());
  EXPECT_TRUE(reports_->listAllReports().empty());
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ThreatReporterTest, NonFileRecordGivesReportButNoEvent) {
  std::atomic<bool> running{true};
  ThreatQueue queue;
  ThreatReporter reporter(queue, running, reports_, settings_, capture());
  ThreatRecord record = detectionRecord();
  // Differs from kThreatObjectFile, which is enough to suppress the event while the report row is
  // still written.
  record.objectType = 15;
  reporter.handle(record);
  EXPECT_EQ(reports_->listAllReports().size(), 1u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ThreatReporterTest, QuarantineRowGivesThePathOfTheCopy) {
  QuarantineEntry entry;
  entry.filename = L"evil.bin";
  // Equal to the path in detectionRecord(), so the entry belongs to the detected file; curname is
  // the name the copy has under the quarantine directory. The resulting path must appear both in
  // the file part and in the rule's action.
  entry.originalLocation = L"/srv/data/evil.bin";
  entry.curname = L"copy1.qrn";
  settings_->addQuarantineEntry(entry);
  std::atomic<bool> running{true};
  ThreatQueue queue;
  ThreatReporter reporter(queue, running, reports_, settings_, capture());
  reporter.handle(detectionRecord());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].file.quarantinePath, fromRoot("/quarantine/copy1.qrn"));
  EXPECT_EQ(events_[0].context.rules[0].actions[0].quarantinePath, fromRoot("/quarantine/copy1.qrn"));
}

TEST_F(ThreatReporterTest, ClearRunningFlagOnEntryHandlesNothing) {
  std::atomic<bool> running{false};
  ThreatQueue queue;
  queue.push(detectionRecord());
  ThreatReporter reporter(queue, running, reports_, settings_, capture());
  // Called directly, so the loop runs in this thread and has to return by itself. With the flag
  // already clear it must leave the record in the queue, not drain it.
  reporter.run();
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ThreatReporterTest, ClearedRunningFlagEndsTheThreadAfterTheQueue) {
  std::atomic<bool> running{true};
  ThreatQueue queue;
  // The first event queues two more records and clears the running flag, from the reporter's
  // own thread, so the order is fixed: both must still be handled before the thread ends.
  FileEventSink sink = [&, inner = capture()](const EventHeader& h, const ProcessInfo& p, const FileDetails& f,
                                              const DetectionInfo& c, const NetworkConnection& n) {
    inner(h, p, f, c, n);
    // inner has already stored the event, so the size is 1 for the first record only. The two
    // records queued here bring it to 2 and 3 and queue nothing more.
    if (events_.size() == 1) {
      queue.push(detectionRecord());
      queue.push(detectionRecord());
      running = false;
    }
  };
  ThreatReporter reporter(queue, running, reports_, settings_, sink, std::chrono::milliseconds(10));
  queue.push(detectionRecord());
  reporter.start();
  // join() and not stop(), so that the cleared flag alone has to end the thread; if it did not,
  // the test would hang here.
  reporter.join();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_EQ(reports_->listAllReports().size(), 3u);
}

TEST_F(ThreatReporterTest, BurstOfQueuedRecordsGivesOneRowEachInQueueOrder) {
  // More than one batch, and a last batch that is not full.
  const int count = static_cast<int>(2 * ThreatReporter::kMostRecordsPerBatch + 5);
  ThreatQueue queue;
  for (int n = 0; n < count; ++n) {
    ThreatRecord record = detectionRecord();
    record.detectionName = L"Trojan.Burst." + std::to_wstring(n);
    // Runs through 0 to 6, so neighbouring rows differ in outcome as well as in name and task, and
    // a row that mixes two records shows up.
    record.outcome = n % 7;
    record.taskId = n;
    queue.push(record);
  }
  std::atomic<bool> running{true};
  ThreatReporter reporter(queue, running, reports_, settings_, capture());
  reporter.start();
  reporter.stop();

  const std::vector<ReportRecord> rows = reports_->listReportsAfter(0, -1);
  ASSERT_EQ(rows.size(), static_cast<size_t>(count));
  for (int n = 0; n < count; ++n) {
    // Compared with the first row's id, so the test needs no particular starting number, only ids
    // that rise by one in queue order.
    EXPECT_EQ(rows[n].id, rows[0].id + n) << n;
    EXPECT_EQ(rows[n].w[1], L"Trojan.Burst." + std::to_wstring(n));
    EXPECT_EQ(rows[n].i[1], n % 7);
    EXPECT_EQ(rows[n].i[3], n);
  }
  EXPECT_EQ(reports_->lastReportId(), rows.back().id);
  ASSERT_EQ(events_.size(), static_cast<size_t>(count));
  EXPECT_EQ(events_.back().context.rules[0].name, L"Trojan.Burst." + std::to_wstring(count - 1));
  // The last record of the queue must win: both settings describe record count - 1, whatever batch
  // it was handled in.
  EXPECT_EQ(settings_->getString("private.LastMalwareName", ""), "Trojan.Burst." + std::to_string(count - 1));
  // The fallback is -1 because 0 is a possible outcome here and could not be told from a missing
  // setting.
  EXPECT_EQ(settings_->getInt("private.LastActionOnMalware", -1), (count - 1) % 7);
  EXPECT_EQ(queue.size(), 0u);
}

// Five records with a limit of 3 come out as tasks 0 to 2, then 3 and 4. A third call finds
// nothing within its 1 ms wait, returns false and leaves the vector empty.
TEST(ThreatQueueTest, PopSomeTakesAtMostTheLimitInQueueOrder) {
  ThreatQueue queue;
  for (int n = 0; n < 5; ++n) {
    ThreatRecord record;
    record.taskId = n;
    queue.push(record);
  }
  std::vector<ThreatRecord> taken;
  ASSERT_TRUE(queue.popSome(taken, 3, std::chrono::milliseconds(0)));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].taskId, 0);
  EXPECT_EQ(taken[2].taskId, 2);
  ASSERT_TRUE(queue.popSome(taken, 3, std::chrono::milliseconds(0)));
  ASSERT_EQ(taken.size(), 2u) << "replaced, not appended";
  EXPECT_EQ(taken[1].taskId, 4);
  EXPECT_FALSE(queue.popSome(taken, 3, std::chrono::milliseconds(1)));
  EXPECT_TRUE(taken.empty());
}

TEST(ThreatReporterTables, ActionOriginAndSeverity) {
  const struct {
    int32_t outcome, action;
  } actions[] = {{-1, 9}, {0, 0}, {2, 1}, {3, 2}, {4, 2}, {8, 7}, {9, 2}, {16, 1}, {17, 9}};
  for (const auto& c : actions) EXPECT_EQ(eventActionCode(c.outcome), c.action) << c.outcome;
  const struct {
    int32_t origin, kind;
  } origins[] = {{0, 8}, {1, 1}, {5, 4}, {8, 0}, {11, 1}, {12, 2}, {17, 4}, {18, 8}};
  for (const auto& c : origins) EXPECT_EQ(eventOriginKind(c.origin), c.kind) << c.origin;
  const struct {
    uint32_t flags;
    int32_t severity;
  } severities[] = {{0, 0}, {0x800, 1}, {0x400, 2}, {0xC00, 2}, {0x200, 3}, {0x100 | 0x800, 4}, {0x1000, 0}};
  for (const auto& c : severities) EXPECT_EQ(severityOfFlags(c.flags), c.severity) << c.flags;
}

TEST(ThreatReporterTables, MitreTags) {
  DetectionRule entry;
  // Each triple becomes one tag, zero-padded to three, four and four digits: {1, 59, 3} turns into
  // 001, 0059 and 0003.
  appendMitreTags({{1, 59, 3}, {12, 1059, 4}}, entry);
  ASSERT_EQ(entry.mitre.size(), 2u);
  EXPECT_EQ(entry.mitre[0].id, "Tactic_001.Technique_0059.0003");
  EXPECT_EQ(entry.mitre[1].id, "Tactic_012.Technique_1059.0004");
  EXPECT_TRUE(entry.mitre[1].name.empty());
}

// With two detections in the scan result, the first becomes the primary entry and the second a
// further one. The primary's severity 2 matches the record's 0x400, while the further one gets 3
// from its own 0x200; the quarantine path goes to the primary alone.
TEST(ThreatReporterEntries, PrimaryAndFurtherDetections) {
  ThreatRecord record = detectionRecord();
  record.outcome = -1;
  record.status = 0;
  DetectionRecord primary = DetectionRecord::forSignature(L"Trojan.Test.Variant", 0x40);
  primary.mitreTriples = {{1, 59, 3}};
  DetectionRecord other = DetectionRecord::forSignature(L"ST-Other", 0x200 | 0x40);
  record.scanResult.detections.append(primary);
  record.scanResult.detections.append(other);
  const EventHeader header = buildEventHeader(record, 5);
  DetectionInfo context = initialScanContext();
  FileDetails file;
  ASSERT_TRUE(buildDetectionEntries(record, header, context, file, L"/q/x.qrn"));
  ASSERT_EQ(context.rules.size(), 2u);
  const DetectionRule& p = context.rules[0];
  EXPECT_EQ(p.type, 1);
  EXPECT_EQ(p.severity, 2);
  EXPECT_EQ(p.stage, 0);
  EXPECT_EQ(p.mitre.size(), 1u);
  ASSERT_EQ(p.actions.size(), 1u);
  EXPECT_EQ(p.actions[0].type, 9);
  EXPECT_EQ(p.actions[0].status, 1);  // record status 0
  EXPECT_EQ(p.actions[0].quarantinePath, L"/q/x.qrn");
  const DetectionRule& o = context.rules[1];
  EXPECT_EQ(o.type, 0);
  EXPECT_EQ(o.severity, 3);
  EXPECT_EQ(o.stage, 4);
  EXPECT_EQ(o.actions[0].type, 9);
  EXPECT_EQ(o.actions[0].kind, 4);
  EXPECT_EQ(o.actions[0].status, 0);
  EXPECT_TRUE(o.actions[0].quarantinePath.empty());
}

TEST(ThreatReporterEntries, HeaderTriggerAndAccessKind) {
  // An unset trigger is derived from accessClass: 1 gives write, 0 and 2 give read, and 7 leaves
  // it unset. The access kind in the context follows separately: classes 0 and 1 give 1, class 2
  // gives 0 and class 7 gives 2.
  const struct {
    int32_t trigger, accessClass, headerTrigger, contextAccess;
  } cases[] = {{kThreatTriggerUnset, 1, kThreatTriggerWrite, 1},
               {kThreatTriggerUnset, 0, kThreatTriggerRead, 1},
               {kThreatTriggerUnset, 2, kThreatTriggerRead, 0},
               {kThreatTriggerUnset, 7, kThreatTriggerUnset, 2},
               {kThreatTriggerWrite, 1, kThreatTriggerWrite, 1}};
  for (const auto& c : cases) {
    ThreatRecord record = detectionRecord();
    record.trigger = c.trigger;
    record.accessClass = c.accessClass;
    const EventHeader header = buildEventHeader(record, 0);
    EXPECT_EQ(header.Trigger, c.headerTrigger);
    // Made anew for each case, so an access kind set by the case before cannot satisfy the check.
    DetectionInfo context = initialScanContext();
    FileDetails file;
    ASSERT_TRUE(buildDetectionEntries(record, header, context, file, L""));
    EXPECT_EQ(context.accessType, c.contextAccess);
  }
}

// Where each fact of the record lands in the file part: version texts and signer texts in the
// scanner's order, the volume facts as the partition.
TEST(ThreatReporterEntries, FilePartCarriesTheScannerFacts) {
  ThreatRecord record = detectionRecord();
  record.scanResult.identifierText = "fs:9";
  record.md5 = "m";
  record.sha256 = "s";
  // Each text carries its own index, here and in the signer texts, so the checks below show which
  // slot feeds which field: "v5" in fileDescription means slot 5.
  for (int i = 0; i < 7; ++i) record.scanResult.versionTexts[i] = L"v" + std::to_wstring(i);
  for (int i = 0; i < 13; ++i) record.scanResult.signerTexts[i] = L"t" + std::to_wstring(i);
  record.scanResult.signatureStatus = 5;
  record.volume.volumeText1 = L"part";
  record.volume.volumeText4 = L"disk";
  record.volume.totalSpace = 1000;
  record.volume.storageType = 2;
  record.fileState = 7;

  // peFactsValid is not set yet, so the version and signer texts are ignored although they are
  // filled, and the kind is 2. Setting that one flag below brings them in and makes the kind 0.
  FileDetails plain = buildEventFileInfo(record);
  EXPECT_EQ(plain.kind, 2) << "no PE facts";
  EXPECT_TRUE(plain.signatures.empty());
  EXPECT_TRUE(plain.version.productVersion.empty());

  record.scanResult.peFactsValid = 1;
  const FileDetails file = buildEventFileInfo(record);
  EXPECT_EQ(file.path, L"/srv/data/evil.bin");
  EXPECT_EQ(file.fileIdentity, "fs:9");
  EXPECT_EQ(file.size, 123456);
  EXPECT_EQ(file.accessedTime, 1700000001);
  EXPECT_EQ(file.modifiedTime, 1700000002);
  EXPECT_EQ(file.hashes.md5, "m");
  EXPECT_EQ(file.hashes.sha256, "s");
  EXPECT_EQ(file.kind, 0);
  EXPECT_EQ(file.state, 7);
  EXPECT_EQ(file.version.productVersion, L"v0");
  EXPECT_EQ(file.version.fileDescription, L"v5");
  EXPECT_EQ(file.version.internalName, L"v6");
  ASSERT_EQ(file.signatures.size(), 1u);
  // The scanner's signatureStatus 5 is mapped to status 3, and the raw number is kept in
  // statusDetail.
  EXPECT_EQ(file.signatures[0].status, 3);
  EXPECT_EQ(file.signatures[0].statusDetail, 5);
  ASSERT_EQ(file.signatures[0].chain.size(), 1u);
  const CertificateInfo& c = file.signatures[0].chain[0];
  EXPECT_EQ(c.signerName, L"t0");
  EXPECT_EQ(c.version, "t1");
  EXPECT_EQ(c.signatureHashAlgorithm, "t12");
  EXPECT_EQ(c.keyLength, 5);
  EXPECT_EQ(file.partition.partitionId, L"part");
  EXPECT_EQ(file.partition.diskId, L"disk");
  EXPECT_EQ(file.partition.totalSize, 1000);
  EXPECT_EQ(file.partition.storageType, 2);
  EXPECT_EQ(file.partition.partitionStyle, -1);

  record.path.clear();
  // With the path empty the volume facts are left out altogether, so the partition style stays at
  // -1 even though this field is now 0.
  record.volume.volumeInt3 = 0;
  EXPECT_TRUE(buildEventFileInfo(record).partition.partitionId.empty()) << "no path, no volume facts";
  EXPECT_EQ(buildEventFileInfo(record).partition.partitionStyle, -1);
}

// A record without a remote address still gives a network part, with protocol 6, direction 3, port
// 0 and no source; the IPv6 address then changes the protocol to 3.
TEST(ThreatReporterEntries, NetworkFamilies) {
  ThreatRecord record;
  EXPECT_EQ(buildEventNetworkInfo(record).ipProtocol, 6);
  EXPECT_EQ(buildEventNetworkInfo(record).direction, 3);
  EXPECT_EQ(buildEventNetworkInfo(record).destination.port, 0);
  EXPECT_TRUE(buildEventNetworkInfo(record).source.address.empty());
  record.remoteAddress = L"fe80::1";
  EXPECT_EQ(buildEventNetworkInfo(record).ipProtocol, 3);
}

}  // namespace
