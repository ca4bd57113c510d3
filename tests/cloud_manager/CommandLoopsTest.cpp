// The cloud manager's batches, command results, command loops and thread switch, against the
// fake EDR server / cloud service, with the loops' clock in the test's hand.
#include "cloud_manager/CommandLoops.h"
#include "cloud_manager/HttpsTransport.h"
#include "cloud_manager/support/EdrPeerFixture.h"
#include "cloud_manager/support/CloudManagerTestHooks.h"
#include "cloud_manager/support/UploadQueueTestPeer.h"
#include "cloud/support/CloudClientTestPeer.h"
#include "monitors/ProcessRecord.h"
#include "scanner/rules/YaraRuleSet.h"
#include "service/ManagementHooks.h"

namespace {

using nlohmann::json;

// The reply of a server that takes a batch and has no commands for the agent. The "ok" is a JSON
// boolean, which matters because the same word as text does not count as acceptance.
const json kAccepted = {{"body", R"({"ok": true, "cmds": []})"}};

// Tests set the loops' last attempt and last success relative to fakeNow(), run one round or one
// turn on their own thread, then look at what the fake server received and which rows are still
// unmarked. No test has to wait for a real period to pass.
class CommandLoopsTest : public EdrPeerFixture {
 protected:
  // The base set-up comes first and these values go on top. The console name and computer name
  // written here are the ones the envelope test expects back.
  void SetUp() override {
    EdrPeerFixture::SetUp();
    settings()->setInt("CL.Active", 1, true);
    settings()->setInt("Telvo.SendPeriod", 1, true);
    settings()->setInt("Telvo.SendTryPeriod", 1, true);
    settings()->setText("Telvo.ServerGUID", L"server-guid", true);
    settings()->setText("MDR.Token", L"mdr-token", true);
    syncEdrConfigs(true, json{{"QMS", {{"Name", "console"}, {"ComputerName", "host-1"}}}});
  }

  // Rows pending for both destinations.
  void addRows(int count) {
    // Row i has the key {"n": i} and the content {"row": i}, so a test can tell from a posted item
    // which row it was. A failed insert leaves only this helper, not the test that called it.
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(client_->dataStore().addCloudData("File", json{{"n", i}}, json{{"row", i}}, 0, 0));
  }
  // Counts at most 1000 rows, well above the 250 a test adds. It is not a pure look: the
  // destination's saved position is set back to 0 in the store and is not restored afterwards.
  size_t pendingRows(bool edr) {
    std::vector<json> items;
    std::vector<CloudClient::KeyPair> keys;
    json state;
    int64_t saved = 0;
    int64_t last = 0;
    size_t total = 0;
    // Read past the saved position from the start: what is still unmarked.
    client_->dataStore().setConfig(edr ? "QMCLastIndex" : "VLLastIndex", "0");
    if (edr)
      client_->readEdrBatch(1000, items, state, keys, saved, last);
    else
      client_->readVendorBatch(1000, items, state, keys, saved, last);
    total = items.size();
    return total;
  }

  // Keeps the order in which the server lists its requests, so index 0 is the first post to that
  // path. The body is recorded as text and parsed here.
  static std::vector<json> posts(const FakeCloudServer& server, const std::string& path) {
    std::vector<json> bodies;
    for (const json& request : server.requests())
      if (request.value("path", "") == path) bodies.push_back(json::parse(request["json"].get<std::string>()));
    return bodies;
  }
};

// Each case starts with 250 pending rows. Accepted in full, they leave as 100, 100 and 50. A quit
// command with the first reply still lets that batch be marked, leaving 150, and ends the round. A
// reply that does not accept the batch ends the round after one post with all 250 kept.
TEST_F(CommandLoopsTest, VendorPassSendsBatchesOfAHundredAndMarksOnlyWhatWasAccepted) {
  struct Case {
    const char* name;
    json replies;
    bool passResult;
    std::vector<size_t> batchSizes;
    size_t stillPending;
  } cases[] = {
      {"all accepted", {kAccepted}, false, {100, 100, 50}, 0},
      {"quit after the first",
       {{{"body", R"({"ok": true, "cmds": [{"cmd": "quit"}, {"cmd": "send", "WantedFile": [{}]}]})"}}},
       true,
       {100},
       150},
      {"ok as text", {{{"body", R"({"ok": "true", "cmds": []})"}}}, false, {100}, 250},
      {"not JSON", {{{"body", "<html>"}}}, false, {100}, 250},
      // Refused whole, so its "ok" is never read: a failed post, the rows kept for the next.
      {"a reply past the bound", {{{"body", R"({"ok": true, "cmds": []})"}, {"pad", kReplyLimit}}}, false, {100}, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The upload queue is a single shared instance, so it is emptied for each case along with the
    // new client; otherwise requests left by an earlier case would spoil the size check at the
    // end.
    freshClient();
    UploadQueueTestPeer::clear(UploadQueue::instance());
    addRows(250);
    auto server = serve({{"/api/cloud2/send", c.replies}});
    EXPECT_EQ(sendVendorCloudRound(), c.passResult);
    const std::vector<json> sent = posts(*server, "/api/cloud2/send");
    // Stops the test on a wrong count, so the indexing below stays inside both lists.
    ASSERT_EQ(sent.size(), c.batchSizes.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["CloudData"].size(), c.batchSizes[i]);
    EXPECT_EQ(sent[0]["CloudData"][0], (json{{"row", 0}}));
    EXPECT_EQ(pendingRows(false), c.stillPending);
    EXPECT_EQ(pendingRows(true), 250u) << "the EDR server's marks are its own";
    EXPECT_EQ(UploadQueue::instance().size(), 0u) << "nothing after quit is carried out";
  }
}

// The vendor cloud switched off: what the EDR server has taken is purged at the next purge,
// whatever its age; what it has not taken yet stays and goes with the next round.
TEST_F(CommandLoopsTest, WithTheVendorCloudOffRowsTheEdrServerTookArePurged) {
  // With this off, the EDR server is the only destination whose marks decide what the purge may
  // remove.
  settings()->setInt("CL.Active", 0, true);
  auto server = serve({{"/api/cloud2/send", {kAccepted}}});
  addRows(150);
  edrLoopTimes().lastSuccess = fakeNow() - 40;
  EXPECT_FALSE(sendEdrServerRound());
  // Makes sure rows really were posted, so that the zero below means they were taken.
  ASSERT_FALSE(posts(*server, "/api/cloud2/send").empty());
  EXPECT_EQ(pendingRows(true), 0u);
  for (int i = 150; i < 160; ++i)
    ASSERT_TRUE(client_->dataStore().addCloudData("File", json{{"n", i}}, json{{"row", i}}, 0, 0));

  client_->dataStore().purge(true, 1, true);
  // Rows 0 to 149 were marked by the round and must be gone; rows 150 to 159 came after it and
  // must remain. The lookup takes the key as text, so the key is serialized first.
  for (int i = 0; i < 160; ++i)
    EXPECT_EQ(client_->dataStore().getCloudDataText("File", VLCloud::toJsonText(json{{"n", i}})).empty(), i < 150) << i;
  EXPECT_EQ(pendingRows(true), 10u);
}

// The batch kind picks the field that carries the items: "CloudData" for events, "EDRResponse" for
// command results and "FilesData" for file lists. The "Client" and "QMS" parts describe the
// sender.
TEST_F(CommandLoopsTest, EnvelopeNamesTheAgentAndItsConsoleWithOrWithoutAnEdrDocument) {
  const json items = json::array({json{{"a", 1}}});
  json envelope = buildCloudEnvelope(items, kBatchEdrEvents);
  EXPECT_EQ(envelope["CloudData"], items);
  EXPECT_TRUE(envelope["Client"].is_object());
  const json& qms = envelope["QMS"];
  EXPECT_EQ(qms["ID"], "server-guid");
  EXPECT_EQ(qms["Name"], "console");
  EXPECT_EQ(qms["ComputerName"], "host-1");
  EXPECT_EQ(qms["MDRToken"], "mdr-token");
  EXPECT_TRUE(qms["IP"].is_string());

  // Clears the stored document and syncs one without "QMS". The five fields must all still be
  // there, with the two names that come from the document left empty.
  settings()->setText("EDR.Configs", L"", true);
  syncEdrConfigs(true, json{{"Other", 1}});
  envelope = buildCloudEnvelope(items, kBatchCommandResults);
  EXPECT_EQ(envelope["QMS"].size(), 5u);
  EXPECT_EQ(envelope["QMS"]["Name"], "");
  EXPECT_EQ(envelope["QMS"]["ComputerName"], "");
  EXPECT_EQ(envelope["EDRResponse"], items);
  EXPECT_TRUE(buildCloudEnvelope(items, kBatchFileLists).contains("FilesData"));

  // Two kinds that are refused. The reply starts as "old" to prove that a refused call empties it,
  // so a caller cannot mistake an earlier answer for a new one.
  for (const int32_t kind : {0, 5}) {
    std::string reply = "old";
    EXPECT_FALSE(sendCloudBatch(&items, &reply, kind, true));
    EXPECT_EQ(reply, "");
  }
}

TEST_F(CommandLoopsTest, EdrPassPollsWithAnEmptyItemOnlyAfterThirtySecondsWithoutAPost) {
  auto server =
      serve({{"/api/cloud2/send",
              {{{"body", R"({"ok": true, "cmds": [{"cmd": "send", "id": "t1", "WantedFile": [{"Path": "/a"}]}]})"}}}}});
  // No rows are pending, so only the time since the last success can cause a post: 20 seconds is
  // too short, and the 40 seconds set further down is enough.
  edrLoopTimes().lastSuccess = fakeNow() - 20;
  EXPECT_FALSE(sendEdrServerRound());
  EXPECT_TRUE(posts(*server, "/api/cloud2/send").empty());

  edrLoopTimes().lastSuccess = fakeNow() - 40;
  EXPECT_FALSE(sendEdrServerRound());
  const std::vector<json> sent = posts(*server, "/api/cloud2/send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["CloudData"], json::parse("[{}]"));
  // A poll counts as a success, so the wait for the next one starts again from here.
  EXPECT_EQ(edrLoopTimes().lastSuccess.load(), fakeNow().load());
  EXPECT_EQ(UploadQueue::instance().size(), 1u) << "the keep-alive reply's commands are carried out";
}

// One reply brings five commands with different fates: a scan that cannot run now, a file request
// with one invalid entry, two that leave no result, and one that goes to a registered handler and
// also carries configs.
TEST_F(CommandLoopsTest, EdrPassCarriesOutCommandsAndPostsTheirResultsAfterThem) {
  addRows(3);
  const json commands = json::parse(R"({"ok": true, "cmds": [
        {"cmd": "IOCScan", "id": "ioc-1", "WantedData": {}},
        {"cmd": "send", "id": "task-9", "WantedFile": [{"Path": "/a"}, {"Path": "/b"}, 7, {"Path": "/c"}]},
        {"cmd": "unknown", "id": "x"},
        {"cmd": "appControl", "id": "y"},
        {"cmd": "isolate", "id": "z", "configs": [{"Name": "c"}]}]})");
  // Only the first reply holds commands. Should the round post again it gets an empty list, so no
  // command is carried out twice.
  auto server = serve({{"/api/cloud2/send", {{{"body", commands.dump()}}, kAccepted}}});
  std::vector<std::string> seen;
  json configsSeen;
  // Both handlers write to this test's local variables through references, so they must be taken
  // out again before the test returns.
  setEdrCommandHandler("isolate", [&](const json& command) { seen.push_back(command["id"]); });
  setEdrConfigsHandler([&](const json& configs) { configsSeen = configs; });
  // Holding the rule set in an update makes the scan command fail at once, which gives the status
  // -1 result checked below. The update ends right after the round, so it does not stay held for
  // later tests.
  ASSERT_TRUE(iocRuleSet().beginUpdate());
  edrLoopTimes().lastSuccess = fakeNow().load();
  const bool quit = sendEdrServerRound();
  iocRuleSet().endUpdate();
  setEdrCommandHandler("isolate", nullptr);
  setEdrConfigsHandler(nullptr);

  EXPECT_FALSE(quit);
  EXPECT_EQ(seen, std::vector<std::string>{"z"});
  EXPECT_EQ(configsSeen, json::parse(R"([{"Name": "c"}])"));
  EXPECT_EQ(pendingRows(true), 0u);
  EXPECT_EQ(pendingRows(false), 3u);

  std::vector<std::string> taskIds;
  std::vector<std::string> paths;
  // Takes requests until the queue gives none, which also leaves it empty. The entry 7 is not an
  // object and is skipped, while the path after it is still queued. Each request carries the id of
  // the command that asked for it.
  while (auto request = UploadQueue::instance().takeFront()) {
    taskIds.push_back((*request)["TaskID"]);
    paths.push_back((*request)["Path"]);
    EXPECT_EQ((*request)["forEDR"], true);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(taskIds, (std::vector<std::string>(3, "task-9")));

  const std::vector<json> results = posts(*server, "/api/cloud2/result");
  // A single post with a single result: the other four commands add nothing to the list.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["EDRResponse"],
            json::parse(R"([{"module": 5, "id": "ioc-1", "status": -1, "data": {"type": 1}}])"));
  // The results went after the batch that brought the command.
  const std::vector<json> requests = server->requests();
  EXPECT_EQ(requests.back()["path"], "/api/cloud2/result");
  EXPECT_FALSE(commandResultsPending(true));
}

// There are two separate result lists, chosen by the flag. Plain results go to the one read with
// false, typed results to the one read with true.
TEST_F(CommandLoopsTest, ResultsPostInOrderAndSurviveARefusedPost) {
  postCommandResult(1, 2, "first", json{{"a", 1}});
  // The 9 is there to be overwritten: the call puts its own type, 3, into the caller's object.
  json typedData = {{"type", 9}};
  postTypedCommandResult(2, 3, "typed", typedData);
  EXPECT_EQ(typedData["type"], 3) << "the caller sees the type";
  postCommandResult(6, -1, "second", json::object());

  // Nothing accepts connections on this port, so the post fails and both results must stay in the
  // list. The third is then added behind them.
  settings()->setText("Telvo.URL", L"https://127.0.0.1:" + std::to_wstring(refusedPort()), true);
  EXPECT_FALSE(postCommandResults(false));
  EXPECT_TRUE(commandResultsPending(false));
  postCommandResult(4, 2, "third", json::object());
  EXPECT_EQ(commandResultsForTesting(false).size(), 3u);

  // From here the post is accepted, and all three waiting results leave together in one request,
  // oldest first.
  auto server = serve(json::object());
  EXPECT_TRUE(postCommandResults(false));
  EXPECT_FALSE(commandResultsPending(false));
  EXPECT_TRUE(commandResultsForTesting(false).empty());
  const std::vector<json> sent = posts(*server, "/api/cloud2/result");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> ids;
  for (const json& result : sent[0]["EDRResponse"]) ids.push_back(result["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(sent[0]["EDRResponse"][0], json::parse(R"({"module": 1, "id": "first", "status": 2, "data": {"a": 1}})"));
  EXPECT_TRUE(commandResultsPending(true)) << "the typed list is its own";

  // The plain list is empty at this point, so what it holds after each call comes from that call
  // alone. A null data pointer leaves it empty; real data adds one entry.
  ProcessRecord process;
  process.exePath = "/usr/bin/victim";
  onProcessKilled(process, 1, 2, "kill-1", nullptr);
  EXPECT_FALSE(commandResultsPending(false)) << "no data: neither report nor result";
  const json data = {{"pid", 5}};
  onProcessKilled(process, 1, 2, "kill-1", &data);
  EXPECT_EQ(commandResultsForTesting(false),
            json::parse(R"([{"module": 2, "id": "kill-1", "status": 2, "data": {"pid": 5}}])"));
}

// Two waits must both be over before a post: more than 30 minutes since the last attempt and more
// than 60 since the last success. The middle cases each break just one of them, and the last
// passes both by one second.
TEST_F(CommandLoopsTest, VendorLoopSendsOnlyWhileActiveAndAfterItsPeriods) {
  addRows(1);
  auto server = serve({{"/api/cloud2/send", {kAccepted}}});
  struct Case {
    const char* name;
    int32_t active;
    int64_t sinceAttempt;
    int64_t sinceSuccess;
    bool sends;
  } cases[] = {
      {"inactive", 0, 100000, 100000, false},
      {"tried 29 minutes ago", 1, 29 * 60, 100000, false},
      {"sent 59 minutes ago", 1, 100000, 59 * 60, false},
      {"both periods passed", 1, 30 * 60 + 1, 60 * 60 + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings()->setInt("CL.Active", c.active, true);
    vendorLoopTimes().lastAttempt = fakeNow() - c.sinceAttempt;
    vendorLoopTimes().lastSuccess = fakeNow() - c.sinceSuccess;
    // The server keeps its requests across the cases, so each case compares with the count before
    // its own turn.
    const size_t before = posts(*server, "/api/cloud2/send").size();
    vendorLoopTurn();
    EXPECT_EQ(posts(*server, "/api/cloud2/send").size(), before + (c.sends ? 1 : 0));
    if (c.sends) {
      EXPECT_EQ(vendorLoopTimes().lastAttempt.load(), fakeNow().load());
    }
  }
}

// First the switched-off service, where nothing may reach the server, then the switched-on one,
// where changed settings take effect only after the change flag is raised.
TEST_F(CommandLoopsTest, EdrLoopRecordsTheSwitchedOffServiceEveryFifteenSecondsAndRereadsChangedOptions) {
  auto server = serve({{"/api/cloud2/send", {kAccepted}}});
  settings()->setInt("Telvo.Enabled", 0, true);
  serverOptionsChanged = true;
  EdrLoopState state = startEdrLoop();
  EXPECT_FALSE(serverOptionsChanged.load());
  // The status is written on every third turn: the planted 7 survives two turns and becomes 3 on
  // the third. The second round shows that the count starts over.
  for (int round = 0; round < 2; ++round) {
    settings()->setInt("EDR.Status", 7, true);
    edrLoopTurn(state);
    edrLoopTurn(state);
    EXPECT_EQ(settings()->getInt("EDR.Status", -1), 7);
    edrLoopTurn(state);
    EXPECT_EQ(settings()->getInt("EDR.Status", -1), 3);
    EXPECT_EQ(settings()->getString("EDR.CurlResult", ""), "Disabled");
  }
  EXPECT_TRUE(server->requests().empty());

  settings()->setInt("Telvo.Enabled", 1, true);
  // Both times are set to now so that no post is due, and the next turn can show only whether the
  // options are read.
  edrLoopTimes().lastSuccess = fakeNow().load();
  edrLoopTimes().lastAttempt = fakeNow().load();
  EXPECT_EQ(state.sendPeriod, 1);
  settings()->setInt("Telvo.SendPeriod", 20, true);
  syncEdrConfigs(true, json{{"sendTime", 300}});
  edrLoopTurn(state);
  EXPECT_EQ(state.sendPeriod, 1) << "read again only when the options changed";
  serverOptionsChanged = true;
  edrLoopTimes().lastSuccess = fakeNow().load();
  // An attempt at 0 lies far in the past, so only the time since the last success can hold the
  // post back.
  edrLoopTimes().lastAttempt = 0;
  edrLoopTurn(state);
  EXPECT_FALSE(serverOptionsChanged.load());
  EXPECT_EQ(state.sendPeriod, 20);
  EXPECT_EQ(state.sendTime, 300);
  EXPECT_TRUE(posts(*server, "/api/cloud2/send").empty()) << "6000 s must pass since the last post";
  // The wait is sendPeriod times sendTime, 20 * 300 = 6000 seconds, and this goes one second
  // beyond it. No rows were added, so the post that follows is the poll with an empty item.
  fakeNow() += 6001;
  edrLoopTurn(state);
  EXPECT_EQ(posts(*server, "/api/cloud2/send").size(), 1u);
}

TEST_F(CommandLoopsTest, SendTimeCodesAndProcessNames) {
  // Each code stands for a number of seconds: -2 for 5, 0 for 30, 1 for 120 and 2 for 300. Code 3
  // is refused and leaves the document alone. A missing or non-numeric value is replaced and
  // reported as changed, while an equal one is not.
  struct Case {
    json document;
    int32_t code;
    bool checkedResult;
    json sendTime;
    bool changed;
  } cases[] = {
      {{{"sendTime", 120}}, 1, true, 120, false}, {{{"sendTime", 120}}, -2, true, 5, true},
      {json::object(), 0, true, 30, true},        {{{"sendTime", 120}}, 3, false, 120, false},
      {{{"sendTime", "x"}}, 2, true, 300, true},
  };
  for (const Case& c : cases) {
    // A copy, because the call writes into the document it is given.
    json document = c.document;
    bool changed = false;
    EXPECT_EQ(setSendTimeCodeChecked(document, c.code, changed), c.checkedResult) << c.code;
    EXPECT_EQ(document["sendTime"], c.sendTime) << c.code;
    EXPECT_EQ(changed, c.changed) << c.code;
  }
  // The name and the file name of the executable differ here, so each can be matched on its own.
  // Case counts, and the full path is not accepted.
  ProcessRecord process;
  process.name = "bash";
  process.exePath = "/usr/bin/bash5";
  EXPECT_TRUE(processMatchesName("bash", process));
  EXPECT_TRUE(processMatchesName("bash5", process));
  EXPECT_FALSE(processMatchesName("Bash", process));
  EXPECT_FALSE(processMatchesName("/usr/bin/bash5", process));
}

// Type and kind together select the engine, trigger and action of the event. A pair without a row
// must queue nothing, and an empty action is still written as an empty "Type".
TEST_F(CommandLoopsTest, ProductLogTable) {
  struct Case {
    int32_t type;
    int32_t kind;
    const char* engine;  // nullptr: no row
    const char* trigger;
    const char* action;
  } cases[] = {
      {2, 1, "Guard", "ChangeConfig", ""},
      {2, 3, "QuorvexUpdater", "Report", "QuorvexUpdate"},
      {2, 8, nullptr, nullptr, nullptr},
      {2, 14, "DeviceControl", "Report", "UnlockScreen"},
      {2, 19, "Grivlock", "ChangeConfig", "Qandrel"},
      {2, 26, "DeviceControl", "Report", "OfflineSyncFinished"},
      {2, 28, "EDR", "Report", "ShutdownCommand"},
      {2, 30, "EDR", "Report", "KillProcessCommand"},
      {2, 34, "EDR", "Report", "IOCCustomScan"},
      {2, 35, "EmailScanner", "ChangeConfig", ""},
      {2, 36, nullptr, nullptr, nullptr},
      {3, 1, nullptr, nullptr, nullptr},
      {5, 3, "DeviceControl", "Report", "DeviceDisconnected"},
      {10, 9, "DeviceControl", "Report", "CDBurn"},
      {10, 4, nullptr, nullptr, nullptr},
      {13, 1, "DeviceControl", "Report", "TrustedNetwork"},
      {15, 1, "DeviceControl", "Report", "DocumentPrinted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.kind));
    // Events pile up over the cases, so a new one shows as one more than before and is the last in
    // the queue.
    const size_t before = CloudClientTestPeer::queuedEventTexts(*client_).size();
    reportProductLogEvent(c.type, c.kind, true, 1, 4, L"details");
    const std::vector<std::string> queued = CloudClientTestPeer::queuedEventTexts(*client_);
    if (c.engine == nullptr) {
      EXPECT_EQ(queued.size(), before);
      continue;
    }
    ASSERT_EQ(queued.size(), before + 1);
    const json event = json::parse(queued.back());
    EXPECT_EQ(event.dump().find("\"QuorvexLog\"") != std::string::npos, true);
    // Searching the dumped text finds the pair at whatever depth it sits. This relies on dump()
    // without an indent, which puts no blank after the colon.
    EXPECT_NE(event.dump().find(std::string("\"Engine\":\"") + c.engine + "\""), std::string::npos) << event.dump();
    EXPECT_NE(event.dump().find(std::string("\"Trigger\":\"") + c.trigger + "\""), std::string::npos);
    EXPECT_NE(event.dump().find(std::string("\"Type\":\"") + c.action + "\""), std::string::npos);
    EXPECT_NE(event.dump().find("\"Switch\":\"Enabled\""), std::string::npos);
  }
  // The pair 2/30 queued an event in the table above, so only the switch can explain that none
  // comes now.
  settings()->setInt("Telvo.Enabled", 0, true);
  const size_t before = CloudClientTestPeer::queuedEventTexts(*client_).size();
  reportProductLogEvent(2, 30, true, 1, 4, L"details");
  EXPECT_EQ(CloudClientTestPeer::queuedEventTexts(*client_).size(), before) << "nothing while the EDR service is off";
}

// Atomic because the cloud threads count up while the test thread reads.
std::atomic<int> starts[kCloudThreadCount];

// The index is a template argument, so each thread gets a plain function of its own that knows its
// slot without being passed anything.
template <int Index>
void countingBody() {
  ++starts[Index];
  while (cloudThreadShouldRun(static_cast<CloudThread>(Index)))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(CommandLoopsTest, ThreadSwitchStartsEachThreadOnceAndStopsAllFive) {
  // The order must follow the CloudThread values, since position i is installed for thread i and
  // counts in starts[i].
  const CloudThreadBody bodies[] = {&countingBody<0>, &countingBody<1>, &countingBody<2>, &countingBody<3>,
                                    &countingBody<4>};
  for (int i = 0; i < kCloudThreadCount; ++i) {
    starts[i] = 0;
    setCloudThreadBody(static_cast<CloudThread>(i), bodies[i]);
  }
  setCloudThreadsRunning(false);  // never started: returns at once
  setCloudThreadsRunning(true);
  // A second start while the threads run must change nothing, which the count of exactly 1 for
  // each thread confirms.
  setCloudThreadsRunning(true);
  // Real time rather than the fake clock, which stands still unless a test moves it. The limit
  // keeps a thread that never starts from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto allStarted = [] {
    for (const auto& count : starts)
      if (count.load() == 0) return false;
    return true;
  };
  while (!allStarted() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < kCloudThreadCount; ++i) EXPECT_EQ(starts[i].load(), 1) << i;
  EXPECT_EQ(edrLoopTimes().lastSuccess.load(), 0);
  // Planted values that the next start has to reset to 0.
  edrLoopTimes().lastSuccess = 123;
  vendorLoopTimes().lastSuccess = 123;

  setCloudThreadsRunning(false);
  // Checked straight after the call with no waiting, so the call itself must not return before the
  // threads have ended.
  for (int i = 0; i < kCloudThreadCount; ++i) EXPECT_TRUE(cloudThreadStopped(static_cast<CloudThread>(i))) << i;

  // Moves the clock so that attempt times taken at the second start differ from those of the
  // first.
  fakeNow() += 1000;
  setCloudThreadsRunning(true);
  EXPECT_EQ(edrLoopTimes().lastSuccess.load(), 0);
  EXPECT_EQ(vendorLoopTimes().lastSuccess.load(), 0);
  EXPECT_EQ(edrLoopTimes().lastAttempt.load(), fakeNow().load());
  EXPECT_EQ(vendorLoopTimes().lastAttempt.load(), fakeNow().load());
  setCloudThreadsRunning(false);
  // The stop came right after the start, yet each body must have run once more: a thread that was
  // started is not dropped before its body begins.
  for (int i = 0; i < kCloudThreadCount; ++i) EXPECT_EQ(starts[i].load(), 2) << i;

  // Puts the two real loops back and clears the other bodies, so the counting ones do not stay
  // installed for later tests.
  setCloudThreadBody(kVendorCloudLoop, &vendorCloudThread);
  setCloudThreadBody(kEdrServerLoop, &edrServerThread);
  for (int i = kVendorFileSender; i < kCloudThreadCount; ++i) setCloudThreadBody(static_cast<CloudThread>(i), nullptr);
}

}  // namespace
