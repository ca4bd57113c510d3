// The traffic-limited file senders against the fake "/api/file/sync" peer, with the loops' clock
// in the test's hand and file records put into the cloud client's file store.
#include "cloud_manager/CommandLoops.h"
#include "cloud_manager/FileSending.h"
#include "cloud_manager/support/EdrPeerFixture.h"
#include "cloud_manager/support/CloudManagerTestHooks.h"
#include "common/TraceCapture.h"
#include "scanner/caches/FileHashCache.h"
#include "settings/QuarantineEntry.h"

#include <unistd.h>

namespace {

using nlohmann::json;

// The fake clock's value when a test starts. States are laid out relative to it, so times a pass
// stores can be compared exactly instead of within a tolerance.
constexpr int64_t kStart = 1'700'000'000;

// A hash text of 64 hex digits, distinct per number.
std::string hashOf(int number) {
  // 64 digits and the terminating zero.
  char text[65];
  // Zero-padded to full width, so 1 gives 58 zeros followed by abc001. Records and requests built
  // from the same number therefore match by text.
  std::snprintf(text, sizeof text, "%064x", number + 0xabc000);
  return text;
}

// The body is served as text, so the envelope is dumped to a string here. The senders act on
// "cmds" when "ok" is true.
json reply(const json& commands) { return {{"body", json{{"ok", true}, {"cmds", commands}}.dump()}}; }

// A state reset 100 s before the fake now. Times a pass stamps with the current clock can then be
// told from ones it left alone: kStart against kStart - 100.
FileSendState validState() {
  FileSendState state;
  state.reset(EdrPeerFixture::fakeNow().load() - 100);
  return state;
}

// Fixture for both senders, the vendor's (edr false) and the EDR server's (edr true). A test puts
// records in the store, scripts the replies through serve(), runs a turn or a round, then reads
// back the posted items, the saved state and the marks on the records.
class FileSendingTest : public EdrPeerFixture {
 protected:
  static void SetUpTestSuite() {
    EdrPeerFixture::SetUpTestSuite();
    // The quarantine folder and the file hash cache live in the suite's data directory.
    std::filesystem::create_directories(suiteDirectory()->file("quarantine"));
  }

  void SetUp() override {
    EdrPeerFixture::SetUp();
    // The clock outlives a single test and some tests move it forward, so it is put back here.
    // Table tests also call SetUp() again for each case.
    fakeNow() = kStart;
    // With both switches at 1 either sender starts enabled. Tests of the switches override these
    // afterwards.
    settings()->setInt("CL.Active", 1, true);
    settings()->setInt("EDR.SendFile.Action", 1, true);
    // With no stored state, startFileSender() finds its member missing, resets it and makes the
    // first pass due at once.
    settings()->removeKey(kFileSendSettingsKey);
  }

  // A record put into the file store; its path under the test's directory.
  CloudFileRecord addRecord(const std::string& name, const std::string& sha256, int64_t size,
                            const std::string& fileId = "", const std::wstring& quarantinePath = L"") {
    // Only the store's record is made, not a file at the path. A test that needs contents writes
    // them itself, so the recorded size and what is on disk can be made to disagree.
    CloudFileRecord record;
    record.Type = 2;
    record.filePath = fromUtf8(dir_.file("files/" + name));
    record.SHA256 = sha256;
    record.Size = size;
    record.FileID = fileId;
    record.QuarantinePath = quarantinePath;
    EXPECT_TRUE(client_->fileStoreRef().addFile(record));
    return record;
  }
  // True while the lookup by path still finds the record unhandled for the given target, 1 for the
  // vendor and 2 for the EDR server. The two targets are asked separately because each keeps its
  // own marks.
  bool unsent(const CloudFileRecord& record, bool edr) {
    std::vector<CloudFileRecord> rows;
    return client_->fileStoreRef().findFiles(1, record, rows, edr ? 2 : 1, ByPathUnhandled);
  }

  // The "FilesData" items posted to "/api/file/sync", in order.
  static std::vector<json> syncItems(const FakeCloudServer& server) {
    // The logged "json" is itself text and needs a second parse. One item is taken per request,
    // the first of "FilesData"; at(0) throws if a post carried none, which fails the test.
    std::vector<json> items;
    for (const json& request : server.requests())
      if (request.value("path", "") == "/api/file/sync")
        items.push_back(json::parse(request["json"].get<std::string>())["FilesData"].at(0));
    return items;
  }
  // The multipart uploads: each one's parts by name, the file part's name under "fileName".
  static std::vector<std::map<std::string, std::string>> uploads(const FakeCloudServer& server) {
    std::vector<std::map<std::string, std::string>> all;
    for (const json& request : server.requests()) {
      if (request.value("path", "") != "/api/file/upload2") continue;
      std::map<std::string, std::string> fields;
      for (const json& part : request["parts"]) {
        // The log keeps part contents in base64, so they are decoded here to compare with the
        // bytes on disk.
        fields[part["name"].get<std::string>()] = base64Decode(part["data"].get<std::string>());
        // The file part's own name is always "files", so the name sent for the file goes under a
        // separate key that no form field uses.
        if (part["name"] == "files") fields["fileName"] = part["filename"].get<std::string>();
      }
      all.push_back(std::move(fields));
    }
    return all;
  }
};

// For each sender, one member of the shared setting is stored in a given shape while the other
// sender's member stays valid. Starting the sender must replace an unusable member with a fresh
// state, keep a usable one unchanged, and leave its neighbour as it was even though both live in
// one text.
TEST_F(FileSendingTest, StartResetsAMissingOrInvalidMemberAndSavesItLeavingTheOtherAlone) {
  const json other = validState().toJson();
  json interval20 = validState().toJson();
  // Below the 30 s that the "smallest valid" case shows to be accepted.
  interval20["sendInterval"] = 20;
  json volumeTooSmall = validState().toJson();
  // One byte under the smallest accepted volume, 102400, which pins the edge exactly.
  volumeTooSmall["trafficVolume"] = 102399;
  json noTryTime = validState().toJson();
  noTryTime["lastTryTime"] = 0;
  json textTimestamp = validState().toJson();
  // The right digits in the wrong JSON type: text is not converted to a number but makes the whole
  // member invalid.
  textTimestamp["timestamp"] = "1700000000";
  json smallest = validState().toJson();
  // Both values sit on their lower limits, so this state must survive the start untouched.
  smallest["sendInterval"] = 30;
  smallest["trafficVolume"] = 102400;
  struct Case {
    const char* name;
    json stored;  // null: no member
    bool reset;
  } cases[] = {
      {"missing", nullptr, true},
      {"interval 20", interval20, true},
      {"volume 102399", volumeTooSmall, true},
      {"no try time", noTryTime, true},
      {"timestamp as text", textTimestamp, true},
      {"smallest valid", smallest, false},
  };
  for (const bool edr : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (edr ? " (EDR)" : " (vendor)"));
      // The vendor sender's member is "Cloud" and the EDR sender's is "EDR". The valid state goes
      // under the name that is not being started.
      json document = {{edr ? "Cloud" : "EDR", other}};
      // A null case leaves the member out altogether rather than storing a JSON null.
      if (!c.stored.is_null()) document[edr ? "EDR" : "Cloud"] = c.stored;
      settings()->setString(kFileSendSettingsKey, document.dump(), true);
      const FileSender sender = startFileSender(edr);
      // A reset state asks for a pass straight away, while a kept one goes on waiting for its
      // interval.
      EXPECT_EQ(sender.dueAtOnce, c.reset);
      const json stored = storedFileSendState(edr);
      if (c.reset) {
        FileSendState expected;
        // The clock stands still during the test, so a state reset here equals the one the sender
        // saved, times included.
        expected.reset(fakeNow().load());
        EXPECT_EQ(stored, expected.toJson());
        // The defaults are spelled out as numbers because the comparison above takes them from the
        // same reset(). They are one day in seconds and 1024 * 1024 * 1024 bytes.
        EXPECT_EQ(stored["sendInterval"], 86400);
        EXPECT_EQ(stored["trafficVolume"], 1073741824);
      } else {
        EXPECT_EQ(stored, c.stored);
      }
      EXPECT_EQ(storedFileSendState(!edr), other) << "the other sender's member";
    }
  }
  // Without the setting at all both members come out reset, the text compact JSON.
  settings()->removeKey(kFileSendSettingsKey);
  startFileSender(false);
  // The second start must add its member to the text the first one wrote, not replace it.
  startFileSender(true);
  const std::string text = settings()->getString(kFileSendSettingsKey, "");
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  EXPECT_TRUE(FileSendState::fromJson(storedFileSendState(false)).isValid());
  EXPECT_TRUE(FileSendState::fromJson(storedFileSendState(true)).isValid());
}

// The defaults differ: the vendor sender runs unless its setting is 0, while the EDR sender runs
// only when its setting is exactly 1. The value 2 therefore enables one and not the other.
TEST_F(FileSendingTest, EnablingSettingsAreReadAtStart) {
  struct Case {
    const char* name;
    bool edr;
    std::optional<int> value;
    bool enabled;
  } cases[] = {
      {"vendor by default", false, std::nullopt, true},   {"vendor off", false, 0, false}, {"vendor 2", false, 2, true},
      {"EDR without a value", true, std::nullopt, false}, {"EDR 1", true, 1, true},        {"EDR 2", true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* key = c.edr ? "EDR.SendFile.Action" : "CL.Active";
    // SetUp() and the previous case left a value here. Without the removal the cases with no value
    // would never see an absent key.
    settings()->removeKey(key);
    if (c.value) settings()->setInt(key, *c.value, true);
    EXPECT_EQ(startFileSender(c.edr).enabled, c.enabled);
  }
}

// Follows one sender through its first pass, a quiet interval and a second pass, then starts the
// other on a store larger than one listing. The number a turn returns is the wait in seconds
// before the next turn.
TEST_F(FileSendingTest, FirstPassListsAtOnceThenFollowsTheIntervalAndThePauses) {
  auto server = serve();
  // Sizes run from 100 to 109, so record 3 must be listed with size 103.
  for (int i = 0; i < 10; ++i) addRecord("f" + std::to_string(i), hashOf(i), 100 + i);
  FileSender vendor = startFileSender(false);
  ASSERT_TRUE(vendor.dueAtOnce);
  EXPECT_EQ(fileSenderTurn(vendor), 60);
  std::vector<json> items = syncItems(*server);
  ASSERT_EQ(items.size(), 1u);
  const json& listing = items[0];
  ASSERT_EQ(listing["files"].size(), 10u);
  EXPECT_EQ(listing["files"][3], (json{{"hash", hashOf(3)}, {"size", 103}}));
  EXPECT_EQ(listing["rflag"], 0);
  EXPECT_EQ(listing["configs"],
            (json{{"timestamp", kStart}, {"sendInterval", 86400}, {"trafficVolume", 1073741824}, {"sendTheFiles", 1}}));
  // The budget is charged for the listing itself: 10 records * (0 + 8) = 80. The files' sizes of
  // 100 and more do not enter into it.
  EXPECT_EQ(vendor.state.sentFilesSize, 80) << "each record counts its empty FileID + 8";
  EXPECT_EQ(storedFileSendState(false)["sentFilesSize"], 80) << "saved at the end of the pass";

  // Within the interval nothing is posted; once it has run out the next pass lists again.
  fakeNow() += 86400;
  // Exactly 86400 s after the last pass is still within the interval. One more second, added
  // below, makes the pass due.
  EXPECT_EQ(fileSenderTurn(vendor), 60);
  EXPECT_EQ(syncItems(*server).size(), 1u);
  // The IDs are four characters long, so each of these records costs 4 + 8 = 12 in the listing.
  for (int i = 0; i < 3; ++i) addRecord("g" + std::to_string(i), hashOf(100 + i), 7, "id-" + std::to_string(i));
  fakeNow() += 1;
  EXPECT_EQ(fileSenderTurn(vendor), 60);
  items = syncItems(*server);
  ASSERT_EQ(items.size(), 2u);
  // Being listed does not mark a record as sent, so the first ten come round again.
  EXPECT_EQ(items[1]["files"].size(), 13u) << "the new records, and the unsent ones once more";
  // The first pass's 80, another 80 for the same ten records, and 3 * 12 = 36 for the new ones
  // make 196.
  EXPECT_EQ(vendor.state.sentFilesSize, 80 + 80 + 3 * 12);

  // A full listing of 256 brings the next turn after 5 s; the pass itself still waits for the
  // interval.
  for (int i = 0; i < 300; ++i) addRecord("h" + std::to_string(i), hashOf(1000 + i), 1);
  FileSender edr = startFileSender(true);
  EXPECT_EQ(fileSenderTurn(edr), 5);
  EXPECT_EQ(syncItems(*server).back()["files"].size(), 256u);
  // The 13 earlier records come first in the listing, among them the three with a four-character
  // ID: 2048 + 12 = 2060.
  EXPECT_EQ(edr.state.sentFilesSize, 256 * 8 + 3 * 4);
  // The early turn finds the interval still running and posts nothing. The count of posts stays at
  // three, two from the vendor sender and one from the EDR sender.
  EXPECT_EQ(fileSenderTurn(edr), 5);
  EXPECT_EQ(syncItems(*server).size(), 3u);
}

// Covers two kinds of switch: "Telvo.Enabled", which holds back an EDR sender that started
// enabled, and "CL.Active", which leaves the vendor sender disabled from its start.
TEST_F(FileSendingTest, SendersStayIdleWhileSwitchedOff) {
  auto server = serve();
  addRecord("f", hashOf(1), 1);
  // Set before the start, yet the sender still comes out enabled below: this switch is looked at
  // in the turn, not in startFileSender().
  settings()->setInt("Telvo.Enabled", 0, true);
  FileSender edr = startFileSender(true);
  ASSERT_TRUE(edr.enabled);
  EXPECT_EQ(fileSenderTurn(edr), 5);
  settings()->setInt("CL.Active", 0, true);
  FileSender vendor = startFileSender(false);
  EXPECT_EQ(fileSenderTurn(vendor), 5);
  EXPECT_TRUE(syncItems(*server).empty()) << "nothing while the EDR service is off, even with the action 1";
  EXPECT_EQ(storedFileSendState(true)["lastTryTime"], kStart) << "no pass was begun";

  // The same sender object is used on, so switching the service back on takes effect without
  // another start.
  settings()->setInt("Telvo.Enabled", 1, true);
  fakeNow() += 5;
  // After a pass with a short listing the EDR sender waits 600 s, where the vendor sender waits 60
  // s.
  EXPECT_EQ(fileSenderTurn(edr), 600);
  ASSERT_EQ(syncItems(*server).size(), 1u) << "the reset state's first pass is still due at once";
  // Switching the EDR service on does nothing for the vendor sender, which keeps polling at 5 s
  // without posting.
  EXPECT_EQ(fileSenderTurn(vendor), 5);
  EXPECT_EQ(syncItems(*server).size(), 1u);
}

// Runs one round from a prepared budget and compares what was listed, what state remained and
// whether a second post followed. "sendTheFiles" is 1 while the window is open and 2 once its
// budget is used. In the last three cases the flag is still 1, so the records are listed although
// the counter starts at 999999, over the volume of 40 in two of them.
TEST_F(FileSendingTest, WindowAndReplyCommandsChangeTheBudget) {
  struct Case {
    const char* name;
    int64_t sinceReset;    // seconds since "lastResetTime"
    int64_t sendTheFiles;  // before the pass
    int64_t volume;
    json commands;
    size_t listed;
    int64_t afterSendTheFiles;
    int64_t afterSentSize;
    bool processedReport;
  } cases[] = {
      {"budget used, window running", 86400, 2, 1000000, json::array(), 0, 2, 999999, true},
      {"budget used, window over", 86401, 2, 1000000, json::array(), 4, 1, 32, false},
      {"listing reaches a small budget", 10, 1, 40, json::array(), 4, 2, 32 + 999999, true},
      {"resetVolume reopens at once", 10, 1, 40, json::array({{{"resetVolume", 0}}}), 4, 1, 0, false},
      {"configs then resetVolume", 10, 1, 1000000,
       json::array({{{"configs", {{"sendInterval", 3600}, {"trafficVolume", 20}}}}, {{"resetVolume", nullptr}}}), 4, 1,
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the clock and the settings back and removes the state saved by the previous case.
    SetUp();
    auto server = serve({{"/api/file/sync", {reply(c.commands)}}});
    for (int i = 0; i < 4; ++i) addRecord("f" + std::to_string(i), hashOf(i), 10);
    FileSendState state = validState();
    // At 86400 s the window still runs and at 86401 s it is over, so the limit itself belongs to
    // the old window.
    state.lastResetTime = kStart - c.sinceReset;
    state.sendTheFiles = c.sendTheFiles;
    state.trafficVolume = c.volume;
    // One byte short of the 1000000 some cases allow. The four listed records add 4 * 8 = 32,
    // giving 1000031, which passes that volume and the 40 alike. A new window starts from 0 and
    // ends at 32.
    state.sentFilesSize = 999999;
    EXPECT_FALSE(runFileSendRound(state, false));
    const std::vector<json> items = syncItems(*server);
    // The first item is the listing. The second is the report, which is posted here only when the
    // round ends with the budget used; "resetVolume" empties the counter before that is decided.
    ASSERT_EQ(items.size(), c.processedReport ? 2u : 1u);
    EXPECT_EQ(items[0]["files"].size(), c.listed);
    EXPECT_EQ(state.sendTheFiles, c.afterSendTheFiles);
    EXPECT_EQ(state.sentFilesSize, c.afterSentSize);
    EXPECT_EQ(state.lastTryTime, kStart);
    EXPECT_EQ(state.lastSendTime, kStart);
    // Picks out the two "resetVolume" cases. The command starts a new window at the time of the
    // pass, not just a new count.
    if (c.afterSendTheFiles == 1 && c.sendTheFiles == 1 && c.afterSentSize == 0) {
      EXPECT_EQ(state.lastResetTime, kStart);
    }
    if (c.processedReport) {
      const json& report = items[1];
      EXPECT_EQ(report["processedFiles"], json::array());
      EXPECT_EQ(report["rflag"], 3);
      // The end of the running window. For the case reset 10 s ago that is kStart - 10 + 86400 =
      // kStart + 86390.
      EXPECT_EQ(report["nextTime"], state.lastResetTime + 86400);
      EXPECT_EQ(report["configs"]["sendTheFiles"], 2);
    }
    // Only the "configs" case has two commands. Its new volume of 20 does not close the window,
    // because the following "resetVolume" sets the counter to 0.
    if (c.commands.size() == 2) {
      EXPECT_EQ(state.sendInterval, 3600);
      EXPECT_EQ(state.trafficVolume, 20);
      // Applying "configs" stamps the settings with the current time in place of the kStart - 100
      // the state came with.
      EXPECT_EQ(state.timestamp, kStart);
    }
    // What was saved must match the state in memory after the reply's commands, not the one from
    // before the post.
    EXPECT_EQ(FileSendState::fromJson(storedFileSendState(false)).toJson(), state.toJson());
  }
}

// The reply names two of the three listed records and adds entries that match nothing: a hash that
// was not listed, an object without a hash and a bare number. Those must be passed over without
// disturbing the good ones.
TEST_F(FileSendingTest, AvailableFilesMarkListedRecordsForThisTargetOnly) {
  auto server =
      serve({{"/api/file/sync",
              {reply(json::array(
                  {{{"availableFiles",
                     {{{"hash", hashOf(0)}}, {{"hash", hashOf(2)}}, {{"hash", hashOf(9)}}, {{"size", 1}}, 5}}}}))}}});
  std::vector<CloudFileRecord> records;
  for (int i = 0; i < 3; ++i) records.push_back(addRecord("f" + std::to_string(i), hashOf(i), 10));
  FileSendState state = validState();
  runFileSendRound(state, true);
  EXPECT_FALSE(unsent(records[0], true));
  EXPECT_TRUE(unsent(records[1], true));
  EXPECT_FALSE(unsent(records[2], true));
  for (const CloudFileRecord& record : records) EXPECT_TRUE(unsent(record, false)) << "the vendor's marks are its own";
}

// One round is asked for eight files, each taking a different way through the sender: a plain
// file, a size that disagrees, a quarantined copy, a missing quarantine entry, a link, a missing
// file, a file known only to the hash cache, and an unknown hash. The report must answer them in
// the order asked.
TEST_F(FileSendingTest, RequestedFilesAreUploadedAndEachOutcomeReported) {
  const std::string files = dir_.file("files/");
  std::filesystem::create_directories(files);
  dir_.write("files/a.bin", "alpha");
  dir_.write("files/target.bin", "target");
  ::symlink((files + "target.bin").c_str(), (files + "e.lnk").c_str());
  // The quarantined copy of c.
  const std::string cHash = hashOf(3);
  QuarantineEntry entry;
  entry.filename = L"c.exe";
  entry.originalLocation = fromUtf8(files + "c.exe");
  // The name of the copy inside the quarantine folder. It differs from the original name, so the
  // upload's file name shows which of the two was used.
  entry.curname = L"c-copy.qrn";
  entry.sha256 = cHash;
  ASSERT_GT(settings()->addQuarantineEntry(entry), 0);
  std::ofstream(suiteDirectory()->file("quarantine/c-copy.qrn")) << "scrambled copy";
  // Two cached paths with g's hash: g1 has changed size since it was hashed, g2 has not.
  const std::string gText = "cached content of g " + std::to_string(::getpid());
  dir_.write("cache/g1.bin", gText);
  dir_.write("cache/g2.bin", gText);
  // Both paths enter the cache while their contents are equal, so one hash leads to two
  // candidates.
  ASSERT_TRUE(FileHashCache::instance().markCleanWide(fromUtf8(dir_.file("cache/g1.bin")), "", "", "", 0, ""));
  ASSERT_TRUE(FileHashCache::instance().markCleanWide(fromUtf8(dir_.file("cache/g2.bin")), "", "", "", 0, ""));
  std::string gHash;
  ASSERT_TRUE(FileHashCache::computeDigests(dir_.file("cache/g2.bin"), nullptr, nullptr, &gHash, nullptr));
  // Must come after the caching above. The file on disk is now longer than the size requested, so
  // the sender has to skip it and try g2.
  dir_.write("cache/g1.bin", gText + " grown");

  const CloudFileRecord a = addRecord("a.bin", hashOf(1), 5);
  // Recorded with size 10 but requested with 11. No file exists either, yet the mismatch alone
  // decides: the item comes back without a status.
  const CloudFileRecord b = addRecord("b.bin", hashOf(2), 10);
  const CloudFileRecord c = addRecord("c.exe", cHash, 14, "", L"/quarantined/c.exe");
  // Has a quarantine path but no quarantine entry, so no copy can be found for it.
  const CloudFileRecord d = addRecord("d.bin", hashOf(4), 4, "", L"/quarantined/d.bin");
  // The size equals that of the link's target, "target" being six bytes, so the refusal comes from
  // the path being a link.
  const CloudFileRecord e = addRecord("e.lnk", hashOf(5), 6);
  const CloudFileRecord f = addRecord("f.bin", hashOf(6), 6);
  const json sendThese = {
      {{"hash", hashOf(1)}, {"size", 5}, {"extra", "kept"}},
      {{"hash", hashOf(2)}, {"size", 11}},
      {{"hash", cHash}, {"size", 14}},
      {{"hash", hashOf(4)}, {"size", 4}},
      {{"hash", hashOf(5)}, {"size", 6}},
      {{"hash", hashOf(6)}, {"size", 6}},
      {{"hash", gHash}, {"size", static_cast<int64_t>(gText.size())}},
      {{"hash", hashOf(99)}, {"size", 1}},
  };
  // Two "sendThese" commands in one reply: the report must hold just the eight items of the
  // second, so the later list replaces the earlier.
  auto server =
      serve({{"/api/file/sync",
              {reply(json::array({{{"sendThese", json::array({{{"hash", "old"}}})}}, {{"sendThese", sendThese}}}))}}});

  startTraceCapture(suiteDirectory()->path());
  FileSendState state = validState();
  EXPECT_FALSE(runFileSendRound(state, false));
  const std::string trace = stopTraceCapture(suiteDirectory()->path());

  const std::vector<json> items = syncItems(*server);
  ASSERT_EQ(items.size(), 2u);
  const json& report = items[1];
  EXPECT_EQ(report["rflag"], 3);
  // "nextTime" belongs to a used-up budget, and this round stays far below its volume.
  EXPECT_FALSE(report.contains("nextTime"));
  const json& processed = report["processedFiles"];
  ASSERT_EQ(processed.size(), sendThese.size());
  // In request order: 4 for the uploaded a and for d without a quarantine entry, none for the size
  // mismatch, 3 for the quarantined copy, 2 for the link, the missing file and the unknown hash,
  // and 4 again for the file found through the cache.
  const json expectedStatus[] = {4, nullptr, 3, 4, 2, 2, 4, 2};
  for (size_t i = 0; i < processed.size(); ++i) {
    SCOPED_TRACE(i);
    // An absent status is turned into JSON null, so the nullptr entry checks that the member is
    // missing.
    EXPECT_EQ(processed[i].contains("status") ? processed[i]["status"] : json(), expectedStatus[i]);
    EXPECT_EQ(processed[i]["hash"], sendThese[i]["hash"]);
  }
  // Items are sent back with their unknown members intact, not rebuilt from the fields the sender
  // reads.
  EXPECT_EQ(processed[0]["extra"], "kept");
  // 48 for listing six records and 14 for the quarantined copy, 62 together. The uploads of a and
  // of g2 add nothing to the counter.
  EXPECT_EQ(state.sentFilesSize, 6 * 8 + 14) << "the listing, and the one file sent";
  EXPECT_EQ(report["configs"], state.configs());

  const auto sent = uploads(*server);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].at("fileName"), "a.bin");
  EXPECT_EQ(sent[0].at("files"), "alpha");
  EXPECT_EQ(sent[0].at("TaskID"), "");
  EXPECT_EQ(sent[0].at("UploadToken"), kUploadToken);
  EXPECT_EQ(sent[1].at("fileName"), "c.exe");
  EXPECT_EQ(sent[2].at("fileName"), "g2.bin");
  EXPECT_EQ(sent[2].at("files"), gText);

  EXPECT_FALSE(unsent(c, false)) << "only the quarantined copy counts as sent";
  for (const CloudFileRecord* record : {&a, &b, &d, &e, &f})
    EXPECT_TRUE(unsent(*record, false)) << toUtf8(record->filePath);
  EXPECT_FALSE(std::filesystem::exists(files + "f.bin")) << "a missing file is never created";
  EXPECT_EQ(readText(files + "target.bin"), "target");

  // The newline is part of the search, so a line that merely begins with the expected text does
  // not count.
  for (const std::string& line :
       {std::string("[STCF] qnf: /quarantined/d.bin"), "[STCF] infh: id: " + files + "e.lnk",
        "[STCF] infh: id: " + files + "f.bin", "[STCF] esize error id:" + gHash, "[STCF] ns id:" + gHash})
    EXPECT_NE(trace.find(line + "\n"), std::string::npos) << line << "\n" << trace;
}

// Two quarantined files and one cached file are requested under a budget that the second one
// crosses. The third must be left alone, and so must a whole further pass within the same window.
TEST_F(FileSendingTest, ReachingTheBudgetStopsTheSendingUntilTheNextWindow) {
  for (const char* name : {"q1", "q2"}) {
    QuarantineEntry entry;
    entry.filename = fromUtf8(name);
    entry.originalLocation = fromUtf8(dir_.file(name));
    entry.curname = fromUtf8(std::string(name) + ".qrn");
    // The character code serves as the number: '1' is 49, and hashOf('1') below gives the same
    // hash.
    entry.sha256 = hashOf(name[1]);
    ASSERT_GT(settings()->addQuarantineEntry(entry), 0);
    // The copy is 4 bytes long while record and request say 100. The counter below shows that the
    // stated size is the one charged.
    std::ofstream(suiteDirectory()->file(std::string("quarantine/") + name + ".qrn")) << "copy";
  }
  addRecord("q1", hashOf('1'), 100, "", L"/q/q1");
  addRecord("q2", hashOf('2'), 100, "", L"/q/q2");
  // A file the cache could supply, so its missing status comes from the budget and not from a
  // failed search.
  const std::string cached = dir_.write("cache/x.bin", "budget test " + std::to_string(::getpid()));
  ASSERT_TRUE(FileHashCache::instance().markCleanWide(fromUtf8(cached), "", "", "", 0, ""));
  std::string cachedHash;
  ASSERT_TRUE(FileHashCache::computeDigests(cached, nullptr, nullptr, &cachedHash, nullptr));
  auto server = serve({{"/api/file/sync",
                        {reply(json::array({{{"sendThese",
                                              {{{"hash", hashOf('1')}, {"size", 100}},
                                               {{"hash", hashOf('2')}, {"size", 100}},
                                               {{"hash", cachedHash}, {"size", 1}}}}}})),
                         reply(json::array())}}});

  startTraceCapture(suiteDirectory()->path());
  FileSendState state = validState();
  // The listing costs 2 * 8 = 16 and q1 brings the counter to 116, under 166, so q2 is still sent
  // and brings it to 216. The budget can thus be overrun by the last file, which is not cut off or
  // held back.
  state.trafficVolume = 16 + 150;
  runFileSendRound(state, false);
  EXPECT_EQ(state.sendTheFiles, 2);
  EXPECT_EQ(state.sentFilesSize, 216);
  std::vector<json> items = syncItems(*server);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["processedFiles"][0]["status"], 3);
  EXPECT_EQ(items[1]["processedFiles"][1]["status"], 3);
  EXPECT_FALSE(items[1]["processedFiles"][2].contains("status")) << "no cache walk once the budget is used";
  EXPECT_EQ(items[1]["nextTime"], state.lastResetTime + 86400);
  EXPECT_EQ(uploads(*server).size(), 2u);

  // The next pass inside the window lists nothing and reports nothing processed.
  fakeNow() += 100;
  // With the flag at 2 the pass still makes both of its posts, an empty listing and a report.
  runFileSendRound(state, false);
  const std::string trace = stopTraceCapture(suiteDirectory()->path());
  items = syncItems(*server);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2]["files"], json::array());
  EXPECT_EQ(items[3]["processedFiles"], json::array());
  EXPECT_EQ(items[3]["nextTime"], state.lastResetTime + 86400);
  // The two texts differ in their last letter. With the newline included neither search can be
  // satisfied by the other line.
  EXPECT_NE(trace.find("[STCF] maximum threshold limit\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("[STCF] maximum threshold limi\n"), std::string::npos) << trace;
}

// Three ways for the listing to fail: no connection, a reply that says no, and a reply that cannot
// be parsed. The state changes made before the post must be saved all the same, and nothing
// follows the listing.
TEST_F(FileSendingTest, AFailedOrRefusedListingSavesTheStateAndEndsThePass) {
  struct Case {
    const char* name;
    bool answered;
    json replies;
    const char* traceLine;
  } cases[] = {
      {"no server", false, json::object(), "[STCF] error in server response. \n"},
      {"ok false",
       true,
       {{"/api/file/sync", {{{"body", R"({"ok": false, "cmds": [{"resetVolume": 0}]})"}}}}},
       "[STCF] not ok response\n"},
      {"not JSON", true, {{"/api/file/sync", {{{"body", "<html>"}}}}}, "[STCF] not ok response\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto server = serve(c.replies);
    if (!c.answered)
      settings()->setText("Telvo.URL", fromUtf8("https://127.0.0.1:" + std::to_string(refusedPort())), true);
    const CloudFileRecord record = addRecord("f", hashOf(1), 10);
    FileSendState state = validState();
    state.sendTheFiles = 2;
    // The old window is over by one second, so the pass opens a new one before it posts. That
    // change must outlast the failure.
    state.lastResetTime = kStart - 86401;
    startTraceCapture(suiteDirectory()->path());
    EXPECT_FALSE(runFileSendRound(state, true));
    const std::string trace = stopTraceCapture(suiteDirectory()->path());
    EXPECT_NE(trace.find(c.traceLine), std::string::npos) << trace;
    EXPECT_EQ(state.lastTryTime, kStart);
    // A refused or unreadable reply still counts as having reached the server. Without a
    // connection the old send time stays.
    EXPECT_EQ(state.lastSendTime, c.answered ? kStart : kStart - 100);
    EXPECT_EQ(state.sendTheFiles, 1) << "the new window stands; no command of a refused reply is applied";
    // The new window's counter holds the one listed record's 8. Had the refused reply's
    // "resetVolume" been applied it would be 0.
    EXPECT_EQ(state.sentFilesSize, 8);
    EXPECT_EQ(storedFileSendState(true), state.toJson());
    EXPECT_TRUE(unsent(record, true));
  }
}

// Both states share one settings text, so a save reads it, replaces one member and writes it back.
// The hook runs between reading and writing and starts the other sender's save there. If the two
// could interleave, the vendor's write would put back the EDR member it had read earlier.
TEST_F(FileSendingTest, ASaveNeverPutsBackAStaleCopyOfTheOtherSendersMember) {
  FileSendState vendor = validState();
  FileSendState edr = validState();
  saveFileSendState(vendor, false);
  saveFileSendState(edr, true);
  // While the vendor sender is between reading and rewriting the setting, the EDR sender saves.
  edr.sentFilesSize = 4242;
  std::thread other;
  setFileSendSaveHookForTesting([&](bool isEdr) {
    // The second save runs through the same hook and must pass straight on. The joinable() check
    // keeps a further call from assigning over a running thread, which would end the process.
    if (isEdr || other.joinable()) return;
    other = std::thread([&] { saveFileSendState(edr, true); });
    // Gives the other save time to go through if nothing holds it back. Joining here instead would
    // hang when saves exclude one another, since the other thread then waits for this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  vendor.sentFilesSize = 17;
  saveFileSendState(vendor, false);
  // The other save may finish only after the vendor's, so the stored members are read after the
  // join.
  other.join();
  // The hook refers to locals of this test and must be gone before they are.
  setFileSendSaveHookForTesting({});
  EXPECT_EQ(storedFileSendState(false)["sentFilesSize"], 17);
  EXPECT_EQ(storedFileSendState(true)["sentFilesSize"], 4242) << "the EDR sender's save was lost";
}

// Runs the real threads against a clock that stands still: each sender's reset state makes one
// pass due at once, and no interval can run out afterwards.
TEST_F(FileSendingTest, BothSenderThreadsRunTogetherAndKeepTheirOwnMembers) {
  auto server = serve();
  addRecord("f", hashOf(1), 10);
  // Only the two senders run here.
  setCloudThreadBody(kVendorCloudLoop, nullptr);
  // A loop with no body takes no part, so the posts counted below come from the senders.
  setCloudThreadBody(kEdrServerLoop, nullptr);
  setCloudThreadBody(kUploadLoop, nullptr);
  setCloudThreadsRunning(true);
  // The limit uses the real clock because the fake one does not advance. It only bounds a failing
  // run; the loop ends as soon as both posts are in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (syncItems(*server).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The threads are stopped before the checks, so a failed assertion does not leave them running
  // into the next test.
  setCloudThreadsRunning(false);
  EXPECT_TRUE(cloudThreadStopped(kVendorFileSender));
  EXPECT_TRUE(cloudThreadStopped(kEdrFileSender));
  setCloudThreadBody(kVendorCloudLoop, &vendorCloudThread);
  setCloudThreadBody(kEdrServerLoop, &edrServerThread);

  const std::vector<json> items = syncItems(*server);
  ASSERT_EQ(items.size(), 2u) << "one listing each, at once; then each waits for its interval";
  // Which thread posts first is open, so the lengths are added up: one record in each listing.
  EXPECT_EQ(items[0]["files"].size() + items[1]["files"].size(), 2u);
  for (const bool edr : {false, true}) {
    const FileSendState state = FileSendState::fromJson(storedFileSendState(edr));
    EXPECT_TRUE(state.isValid()) << edr;
    // One record without an ID costs 8 in each sender's own counter, so neither save overwrote the
    // other's.
    EXPECT_EQ(state.sentFilesSize, 8) << edr;
  }
}

}  // namespace
