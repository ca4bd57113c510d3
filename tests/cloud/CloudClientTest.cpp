/*
 * Runs CloudClient against a temporary directory of its own per test, covering construction,
 * stored state, the send filter, the publishers and the bounded queues. Most tests build the
 * client without threads, so queued events and file records stay put and CloudClientTestPeer can
 * read them back. Tests that need the threads install an observer on the queued events or poll the
 * store through waitFor. Autorun and software items skip the queue and are read back with the
 * batch readers. State that outlives a client sits in the store files, which is how a later client
 * in the same directory finds it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/support/CloudClientTestPeer.h"
#include "common/TempDir.h"
#include "common/TraceCapture.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"

namespace {

using nlohmann::json;

// Named for the publisher tests, where the pair matters: a write (3) of a file (2) also queues a
// file record, while a write with type 0 queues just the event.
constexpr EventObjectType kTypeProcess = 0;
constexpr EventObjectType kTypeFile = 2;
constexpr EventObjectType kTypeNetwork = 3;
constexpr EventTrigger kTriggerRead = 2;
constexpr EventTrigger kTriggerWrite = 3;

// Polls every 10 ms and answers false once the limit has passed. The long default costs time just
// when a test is failing, so slow machines do not cause false alarms.
template <typename Predicate>
bool waitFor(Predicate done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Checked after done() has answered no, so a condition met during the last sleep still counts
    // as success.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Clients held by a test body are destroyed before the fixture's members, so the directory
// outlives the clients using it.
class CloudClientTest : public ::testing::Test {
 protected:
  // Ends in a slash: file names are appended directly, and the publisher tests build paths inside
  // the data directory the same way.
  std::wstring directory() const { return fromUtf8(dir_.path() + "/"); }
  std::wstring storePath() const { return directory() + L"vexo_007_03.dat"; }

  // Calls within one test open the same store path, so a second client sees what the first one
  // stored. Without arguments it has neither threads nor callbacks.
  std::unique_ptr<CloudClient> make(CloudClientOptions options = quiet(), CloudCallbacks callbacks = CloudCallbacks()) {
    return std::make_unique<CloudClient>(storePath(), false, directory(), callbacks, options);
  }

  // With no threads running, nothing drains the queues between a publish call and the check that
  // follows it.
  static CloudClientOptions quiet() {
    CloudClientOptions options;
    options.startThreads = false;
    return options;
  }

  // Sets one callback and leaves the rest empty. The flag is captured by value, since the callback
  // outlives this call.
  static CloudCallbacks telvo(bool enabled) {
    CloudCallbacks callbacks;
    callbacks.isTelvoEnabled = [enabled] { return enabled; };
    return callbacks;
  }

  // json::parse throws on malformed text, so a broken event fails the test here instead of
  // yielding an odd value later.
  static std::vector<json> parsed(const std::vector<std::string>& texts) {
    std::vector<json> events;
    for (const std::string& text : texts) events.push_back(json::parse(text));
    return events;
  }

  // Every row still to be sent to the cloud service: (Type, data).
  static std::vector<std::pair<std::string, json>> vendorRows(CloudClient& client) {
    std::vector<json> items;
    std::vector<CloudClient::KeyPair> keys;
    json state;
    int64_t saved = 0;
    int64_t last = 0;
    // Reading does not mark the rows as sent: the inventory test calls this twice and finds its
    // first three rows again in the second answer.
    client.readVendorBatch(100, items, state, keys, saved, last);
    std::vector<std::pair<std::string, json>> rows;
    // items and keys run in parallel. at() turns a missing key into a test failure.
    for (size_t i = 0; i < items.size(); ++i) rows.emplace_back(keys.at(i).first, items[i]);
    return rows;
  }

  TempDir dir_;
};

// ---- Construction. ----

TEST_F(CloudClientTest, FreshDirectoryGetsIdAndPurgeStatesAndRestartKeepsThem) {
  // Taken before the client exists, so the purge times it stores must lie between this second and
  // the current one.
  const int64_t before = currentTime(kTimeSeconds);
  std::string id;
  {
    auto client = make();
    id = client->getClientId();
    // With nothing stored the state is an empty object, not null.
    EXPECT_EQ(client->getAgentStateJson(), json::object());
  }
  // regex_match covers the whole text: lower-case hexadecimal digits in groups of 8, 4, 4, 4 and
  // 12.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
  std::string purge;
  std::string filePurge;
  {
    // The client above has gone out of scope, so the files are read as it left them.
    VLCloud store(storePath());
    EXPECT_EQ(store.getConfig("clientid", ""), id);
    purge = store.getConfig("purgeData", "");
    VLFileCloud files(directory() + L"vexo_008.dat");
    filePurge = files.getConfig("filePurgeData", "");
  }
  for (const std::string& text : {purge, filePurge}) {
    const json state = json::parse(text);
    // An assertion rather than an expectation: reading lastPurge from a const object that lacks it
    // would be undefined.
    ASSERT_TRUE(state.contains("lastPurge")) << text;
    EXPECT_GE(state["lastPurge"].get<int64_t>(), before);
    EXPECT_LE(state["lastPurge"].get<int64_t>(), currentTime(kTimeSeconds));
  }

  // Threads running this time: a restart must leave all three as they were.
  auto again = make(CloudClientOptions());
  EXPECT_EQ(again->getClientId(), id);
  // The client is destroyed before the comparison, which therefore covers everything its threads
  // did during its life.
  again.reset();
  VLCloud store(storePath());
  EXPECT_EQ(store.getConfig("purgeData", ""), purge);
  VLFileCloud files(directory() + L"vexo_008.dat");
  EXPECT_EQ(files.getConfig("filePurgeData", ""), filePurge);
}

TEST_F(CloudClientTest, StoredSystemInfoIsTheStateUntilRefreshAndBatchReadsSetSync) {
  const json stored = {{"ComputerName", "host-7"}, {"ClientID", "abc"}};
  {
    // Stored before the first client is made, in a scope that closes the store again.
    VLCloud store(storePath());
    store.setConfig("SystemInfo", eventJsonText(stored));
  }
  // One pass per batch reader, with a new client each time. The sync flag starts out false again
  // on the second pass, so it belongs to the client and is not stored.
  for (int reader = 0; reader < 2; ++reader) {
    auto client = make();
    ASSERT_FALSE(client->getHasQmcSync());
    EXPECT_EQ(client->getAgentStateJson(), stored);
    std::vector<json> items;
    std::vector<CloudClient::KeyPair> keys;
    // Filled beforehand to show that the read replaces the state; merging into it would leave
    // "stale" behind.
    json state = {{"stale", 1}};
    int64_t saved = 0;
    int64_t last = 0;
    if (reader == 0)
      client->readEdrBatch(10, items, state, keys, saved, last);
    else
      client->readVendorBatch(10, items, state, keys, saved, last);
    EXPECT_EQ(state, stored);
    EXPECT_TRUE(client->getHasQmcSync()) << reader;
    std::vector<json> keepAlive;
    json keepAliveState;
    client->readEdrKeepAlive(keepAlive, keepAliveState);
    // With no events to send, a keep-alive still holds one entry, an empty object, next to the
    // state.
    EXPECT_EQ(keepAlive, std::vector<json>{json::object()});
    EXPECT_EQ(keepAliveState, stored);
  }
}

TEST_F(CloudClientTest, UploadFacadeLowerCasesPathsAndTakesOnlyFullHashTexts) {
  auto client = make();
  const std::string hash(64, 'A');
  // Both paths are stored in lower case, while the hash keeps its capitals: listPendingUploads
  // returns it exactly as given, with the 12 taken from Size.
  EXPECT_TRUE(client->addUpload(L"/Home/U/File.BIN", {{"Hash", {{"SHA256", hash}}}, {"Size", 12}}, L"/Q/Copy"));
  auto locations = client->uploadLocations(hash);
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0].first, L"/home/u/file.bin");
  EXPECT_EQ(locations[0].second, L"/q/copy");
  EXPECT_EQ(client->listPendingUploads(10), (std::vector<std::pair<std::string, int64_t>>{{hash, 12}}));

  // A 63-character text stands for the all-zero hash: the upload above stays.
  client->removeUploadByText(hash.substr(1), L"/home/u/file.bin", L"/q/copy");
  EXPECT_EQ(client->uploadLocations(hash).size(), 1u);
  // The description has no hash, so this upload is filed under the all-zero hash, where the short
  // text on the next line finds it.
  client->addUpload(L"/zero", json::object(), L"");
  client->removeUploadByText(hash.substr(1), L"/zero", L"");
  EXPECT_TRUE(client->uploadLocations(std::string(64, '0')).empty());
  // The full 64 characters and the stored lower-case paths match the first upload, so now it goes.
  client->removeUploadByText(hash, L"/home/u/file.bin", L"/q/copy");
  EXPECT_TRUE(client->uploadLocations(hash).empty());
}

TEST_F(CloudClientTest, DescribeSignaturesNamesStatusAndDetail) {
  const json signatures = json::array({{{"Signer", "a"}}, {{"Signer", "b"}}, {{"Signer", "c"}}});
  // Without a certificateStatus callback there is nothing to add, and the list comes back
  // unchanged.
  EXPECT_EQ(make()->describeSignatures(signatures, 5), signatures);

  struct Answer {
    int32_t status;
    int32_t detail;
    const char* statusName;
    const char* detailName;
  };
  // The pairs take both name tables to known values and, with 4 and 7, to values without a name,
  // which give empty strings rather than missing members.
  const std::vector<Answer> answers = {{0, 6, "Valid", "Empty"}, {3, 0, "Unknown", "InvalidSignature"}, {4, 7, "", ""}};
  CloudCallbacks callbacks;
  size_t asked = 0;
  std::vector<int64_t> numbers;
  // Hands out the answers in call order. A fourth call would make at() throw, so asking more than
  // once per signature cannot go unnoticed.
  callbacks.certificateStatus = [&](int64_t number, int32_t& status, int32_t& detail) {
    numbers.push_back(number);
    status = answers.at(asked).status;
    detail = answers.at(asked).detail;
    ++asked;
  };
  const json described = make(quiet(), callbacks)->describeSignatures(signatures, 5);
  ASSERT_EQ(described.size(), 3u);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(described[i]["Signer"], signatures[i]["Signer"]);
    EXPECT_EQ(described[i]["Status"], answers[i].statusName) << i;
    EXPECT_EQ(described[i]["Detail"], answers[i].detailName) << i;
  }
  // The callback gets the number passed to describeSignatures, 5, once for each of the three
  // signatures.
  EXPECT_EQ(numbers, (std::vector<int64_t>{5, 5, 5}));
}

// ---- Send filter. ----

TEST_F(CloudClientTest, SendFilterTable) {
  // telvoEnabled picks the client to ask. expected is 1 where the setting switches on the category
  // the row falls into, and 0 where it does not.
  struct Row {
    json setting;
    bool telvoEnabled;
    const char* type;
    const char* engine;
    const char* trigger;
    bool detected;
    const char* detectionType;
    int32_t expected;
  };
  const json process = {{"Process", 1}};
  const json fileDetection = {{"FileDetection", 1}};
  // Switches on every category used in this table. A 0 next to it therefore comes from the row
  // itself: a type without a category, such as "Email", or a wrong spelling, such as "process".
  const json everything = {
      {"IPS", 1},           {"WebControl", 1}, {"Firewall", 1},        {"Grivlock", 1},    {"AppControl", 1},
      {"Process", 1},       {"Memory", 1},     {"Module", 1},          {"AntiRootkit", 1}, {"WriteFile", 1},
      {"FileDetection", 1}, {"Autorun", 1},    {"WindowsEventLog", 1}, {"SystemLog", 1},   {"Registry", 1},
      {"Wmi", 1},           {"Hardware", 1},   {"Software", 1}};
  // Type alone does not decide. Engine can move a row elsewhere: a Process row from AppControl is
  // not covered by "Process", and one from Grivlock is covered by "Grivlock". Detections split
  // further: "Thread" gets 0 under "Process" and "Rootkit" gets 1, while "Memory" takes
  // MemoryScanner and CommandLine, the latter not when undetected. "FileDetection" wants a
  // detected file that was not written and not from AntiRootkit. A setting counts when it is the
  // number 1; 2 and the text "1" do not.
  const std::vector<Row> rows = {
      // No SendSetting object, or an empty one: every row stays pending.
      {json(), true, "Process", "Guard", "Create", false, "", 0},
      {json::object(), true, "Process", "Guard", "Create", false, "", 0},
      {json::array({1}), true, "Process", "Guard", "Create", false, "", 0},
      {process, true, "Process", "Guard", "Create", false, "", 1},
      {process, false, "Process", "Guard", "Create", false, "", 0},
      {process, true, "Process", "Guard", "Create", true, "Thread", 0},
      {process, true, "Process", "Guard", "Create", true, "Rootkit", 1},
      {process, true, "Process", "AppControl", "Create", false, "", 0},
      {{{"Memory", 1}}, true, "Process", "Guard", "Create", true, "MemoryScanner", 1},
      {{{"Memory", 1}}, true, "Process", "Guard", "Create", true, "CommandLine", 1},
      {{{"Memory", 1}}, true, "Process", "Guard", "Create", false, "CommandLine", 0},
      {{{"Grivlock", 1}}, true, "Process", "Grivlock", "Create", true, "Thread", 1},
      {fileDetection, true, "File", "Guard", "Create", true, "File", 1},
      {fileDetection, true, "File", "AntiRootkit", "Create", true, "File", 0},
      {fileDetection, true, "File", "Guard", "Write", true, "File", 0},
      {fileDetection, true, "File", "Guard", "Create", false, "", 0},
      {{{"WriteFile", 1}}, true, "File", "Guard", "Write", false, "", 1},
      {{{"Firewall", 2}}, true, "Network", "Firewall", "Create", false, "", 0},
      {{{"Firewall", 1}}, true, "Network", "Firewall", "Create", false, "", 1},
      {{{"Firewall", "1"}}, true, "Network", "Firewall", "Create", false, "", 0},
      {everything, true, "Network", "Guard", "Create", false, "", 0},
      {everything, true, "Network", "IPS", "", false, "", 1},
      {everything, true, "Network", "WebControl", "", false, "", 1},
      {everything, true, "Module", "", "", false, "", 1},
      {everything, true, "Autorun", "SystemInfo", "", false, "", 1},
      {everything, true, "OSLog", "", "", false, "", 1},
      {everything, true, "QuorvexLog", "Report", "", false, "", 1},
      {everything, true, "QuorvexLog", "", "ConfigChange", false, "", 1},
      {everything, true, "QuorvexLog", "Guard", "ChangeConfig", false, "", 0},
      {{{"AntiRootkit", 1}}, true, "Registry", "AntiRootkit", "", false, "", 1},
      {{{"AntiRootkit", 1}}, true, "Registry", "Guard", "", false, "", 0},
      {{{"AntiRootkit", 1}}, true, "BootSector", "", "", false, "", 1},
      {everything, true, "WMI", "", "", false, "", 1},
      {everything, true, "Hardware", "", "", false, "", 1},
      {everything, true, "Software", "SystemInfo", "", false, "", 1},
      {everything, true, "Email", "", "", true, "", 0},
      {everything, true, "Audit", "", "", false, "", 0},
      {everything, true, "AMSI", "", "", false, "", 0},
      {everything, true, "", "", "", false, "", 0},
      {everything, true, "process", "", "", false, "", 0},
  };
  // Three clients that differ in the switch callback: on, off and absent.
  auto enabled = make(quiet(), telvo(true));
  auto disabled = make(quiet(), telvo(false));
  auto unknown = make(quiet(), CloudCallbacks());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    CloudClient& client = row.telvoEnabled ? *enabled : *disabled;
    // Replaces the setting of the row before, so the order of the rows has no effect on the
    // answers.
    client.setSendSetting(row.setting);
    EXPECT_EQ(client.isCategoryEnabled(row.type, row.engine, row.trigger, row.detected, row.detectionType),
              row.expected)
        << "row " << i << " " << row.type << "/" << row.engine << "/" << row.trigger;
    // Without the EDR switch callback nothing is ever enabled.
    unknown->setSendSetting(row.setting);
    EXPECT_EQ(unknown->isCategoryEnabled(row.type, row.engine, row.trigger, row.detected, row.detectionType), 0)
        << "row " << i;
  }
}

// ---- Publishers. ----

struct PublishCase {
  const char* name;
  // Receives the data directory because some cases need a process whose executable lies inside it,
  // or just beside it.
  std::function<void(CloudClient&, const std::wstring& dataDirectory)> publish;
  // Each queued event, checked whole; the number of them is the vector's size.
  std::vector<std::function<void(const json&)>> events;
  // The recordKind of each file record the case queues, in order: 2 for a detected file, 1 for a
  // written one. Empty means that no record may be queued.
  std::vector<int32_t> fileRecordKinds;
};

// A pid of 0 stands for "no process" in the cases below.
ProcessInfo processOf(int64_t pid, const std::wstring& executable) {
  ProcessInfo process;
  process.processId = pid;
  process.name = L"proc";
  process.executable.path = executable;
  return process;
}

// Carries a full-length hash because the file record thread drops files without one.
FileDetails fileAt(const std::wstring& path) {
  FileDetails file;
  file.path = path;
  file.hashes.sha256 = std::string(64, 'b');
  return file;
}

// The default time of 1000 is easy to tell apart from the module load times, which replace it in
// kernel module events.
EventHeader headerOf(EventObjectType type, EventTrigger trigger, bool detected, int64_t time = 1000) {
  EventHeader header;
  header.Time = time;
  header.Type = type;
  header.Trigger = trigger;
  header.Detected = detected;
  return header;
}

// Handed to the publishers even for undetected events, where Detail must nevertheless stay empty:
// the header's Detected flag decides, not this value.
DetectionInfo detection() {
  DetectionInfo info;
  info.detectionType = 1;
  return info;
}

// Direction 1 is incoming, 2 outgoing and 0 neither. The destination is filled in every time, so
// file events given direction 0 and an empty source show that a destination alone does not make
// the connection a side of the event.
NetworkConnection connectionOf(TrafficDirection direction, const std::string& source) {
  NetworkConnection connection;
  connection.direction = direction;
  connection.source.address = source;
  connection.destination.address = "10.0.0.2";
  return connection;
}

// Checks the shape shared by the events: From and To hold at most one member, whose key tells what
// the side is. An empty key here means the side must be an empty object.
void expectSides(const json& event, const char* fromKey, const char* toKey, bool detail) {
  // begin() of an empty object has no key to read, hence the test for emptiness first.
  auto keyOf = [](const json& side) { return side.empty() ? std::string() : side.begin().key(); };
  // The event is const, and indexing a const object by a missing key is undefined, so the three
  // members must be there before the lines below use them. A failure leaves this helper alone; the
  // calling test goes on.
  ASSERT_TRUE(event.contains("From") && event.contains("To") && event.contains("Detail")) << event;
  EXPECT_EQ(keyOf(event["From"]), fromKey) << event;
  EXPECT_EQ(keyOf(event["To"]), toKey) << event;
  EXPECT_EQ(event["From"].size(), fromKey[0] ? 1u : 0u);
  EXPECT_EQ(event["To"].size(), toKey[0] ? 1u : 0u);
  if (detail)
    EXPECT_TRUE(event["Detail"].contains("Detection")) << event;
  else
    EXPECT_EQ(event["Detail"], json::object()) << event;
  for (const char* member : {"Time", "Category", "Type", "Trigger", "Engine", "UserName", "Detected"})
    EXPECT_TRUE(event.contains(member)) << member;
}

// Builds a checker for the table. It copies the two pointers, which stay valid because they point
// to string literals.
auto sides(const char* from, const char* to, bool detail = false) {
  return [=](const json& event) { expectSides(event, from, to, detail); };
}

TEST_F(CloudClientTest, PublisherTable) {
  const ProcessInfo bash = processOf(321, L"/usr/bin/bash");
  const ProcessInfo none = processOf(0, L"");
  // An empty events list means that the call must publish nothing at all. The lambdas borrow bash
  // and none, so those have to live as long as the table.
  const std::vector<PublishCase> cases = {
      {"queueEvent keeps the event as given",
       [](CloudClient& c, const std::wstring&) {
         c.queueEvent(json{{"Type", "User"}, {"x", 1}});
       },
       {[](const json& e) {
         EXPECT_EQ(e, (json{{"Type", "User"}, {"x", 1}}));
       }},
       {}},
      {"kernel modules without a process",
       [&](CloudClient& c, const std::wstring&) {
         // Two modules but pid 0: with no process to put on the To side, none of them is
         // published.
         c.publishKernelModuleEvent(headerOf(1, 0, false), none, {{L"ext4", 10}, {L"nf", 11}});
       },
       {},
       {}},
      {"three kernel modules share To and carry milliseconds",
       [&](CloudClient& c, const std::wstring&) {
         // One event per module, with the module's own load time in place of the header's 1000.
         // Seconds become milliseconds, so 5 turns into 5000.
         c.publishKernelModuleEvent(headerOf(1, 0, false), bash,
                                    {{L"ext4", 1700000000}, {L"nf_tables", 1700000001}, {L"xfs", 5}});
       },
       {[](const json& e) {
          expectSides(e, "File", "Process", false);
          EXPECT_EQ(e["From"]["File"]["Path"], "ext4");
          EXPECT_EQ(e["Time"], 1700000000000LL);
          EXPECT_EQ(e["To"]["Process"]["PID"], 321);
        },
        [](const json& e) {
          EXPECT_EQ(e["From"]["File"]["Path"], "nf_tables");
          EXPECT_EQ(e["Time"], 1700000001000LL);
          EXPECT_EQ(e["To"]["Process"]["PID"], 321);
        },
        [](const json& e) {
          EXPECT_EQ(e["From"]["File"]["Path"], "xfs");
          EXPECT_EQ(e["Time"], 5000);
        }},
       {}},
      {"kernel modules of a process run from the data directory",
       [&](CloudClient& c, const std::wstring& dir) {
         // The directory is upper-cased to show that the comparison ignores case. A process run
         // from inside the data directory publishes nothing.
         c.publishKernelModuleEvent(headerOf(1, 0, false), processOf(9, toUpperWide(dir) + L"BIN"), {{L"ext4", 10}});
       },
       {},
       {}},
      {"process event",
       [&](CloudClient& c, const std::wstring&) {
         c.publishProcessEvent(headerOf(kTypeProcess, 0, false), bash, processOf(322, L"/usr/bin/ls"));
       },
       {[](const json& e) {
         expectSides(e, "Process", "Process", false);
         EXPECT_EQ(e["From"]["Process"]["PID"], 321);
         EXPECT_EQ(e["To"]["Process"]["PID"], 322);
       }},
       {}},
      {"process event of source 0",
       [&](CloudClient& c, const std::wstring&) {
         // Process events need a source: pid 0 drops the event even though the target is known.
         c.publishProcessEvent(headerOf(kTypeProcess, 0, false), none, bash);
       },
       {},
       {}},
      {"process event from the data directory, case aside",
       [&](CloudClient& c, const std::wstring& dir) {
         c.publishProcessEvent(headerOf(kTypeProcess, 0, false), processOf(5, toUpperWide(dir) + L"Tool"), bash);
       },
       {},
       {}},
      {"process event from a sibling of the data directory",
       [&](CloudClient& c, const std::wstring& dir) {
         // Replaces the final slash with an x, so "/tmp/a/" would give "/tmp/ax/tool". The names
         // share a beginning but not the directory, so the event must be published; comparing
         // without the slash would lose it.
         c.publishProcessEvent(headerOf(kTypeProcess, 0, false),
                               processOf(5, dir.substr(0, dir.size() - 1) + L"x/tool"), bash);
       },
       {sides("Process", "Process")},
       {}},
      {"detected file without process or connection",
       [&](CloudClient& c, const std::wstring&) {
         // Unlike a process event, a file event survives without a source: From is simply empty.
         // Being detected, the file also queues a record of kind 2.
         c.publishFileEvent(headerOf(kTypeFile, 0, true), none, fileAt(L"/tmp/evil"), detection(), connectionOf(0, ""));
       },
       {[](const json& e) {
         expectSides(e, "", "File", true);
         EXPECT_EQ(e["To"]["File"]["Path"], "/tmp/evil");
       }},
       {2}},
      {"file from a connection",
       [&](CloudClient& c, const std::wstring&) {
         // The connection takes the From side although a process is given too. The file is neither
         // detected nor written, so there is no file record.
         c.publishFileEvent(headerOf(kTypeFile, kTriggerRead, false), bash, fileAt(L"/tmp/dl"), detection(),
                            connectionOf(1, "10.0.0.1"));
       },
       {sides("Connection", "File")},
       {}},
      {"file read by a process",
       [&](CloudClient& c, const std::wstring&) {
         // A read runs from the file to the process, the reverse of the write in the next case.
         c.publishFileEvent(headerOf(kTypeFile, kTriggerRead, false), bash, fileAt(L"/tmp/r"), detection(),
                            connectionOf(0, ""));
       },
       {sides("File", "Process")},
       {}},
      {"file written by a process",
       [&](CloudClient& c, const std::wstring&) {
         c.publishFileEvent(headerOf(kTypeFile, kTriggerWrite, false), bash, fileAt(L"/tmp/w"), detection(),
                            connectionOf(0, ""));
       },
       {sides("Process", "File")},
       {1}},
      {"write of another type queues no file record",
       [&](CloudClient& c, const std::wstring&) {
         // The sides follow the trigger, but the file record also depends on the header's type,
         // which is not the file type here.
         c.publishFileEvent(headerOf(kTypeProcess, kTriggerWrite, false), bash, fileAt(L"/tmp/w"), detection(),
                            connectionOf(0, ""));
       },
       {sides("Process", "File")},
       {}},
      {"detected file with an empty path",
       [&](CloudClient& c, const std::wstring&) {
         // Detected and written, yet a record without a path would be of no use, so the event goes
         // out alone.
         c.publishFileEvent(headerOf(kTypeFile, kTriggerWrite, true), bash, fileAt(L""), detection(),
                            connectionOf(0, ""));
       },
       {sides("Process", "File", true)},
       {}},
      {"outgoing connection",
       [&](CloudClient& c, const std::wstring&) {
         c.publishConnectionEvent(headerOf(kTypeNetwork, 0, false), bash, connectionOf(2, "10.0.0.1"), detection());
       },
       {sides("Process", "Connection")},
       {}},
      {"outgoing connection without process, detected",
       [&](CloudClient& c, const std::wstring&) {
         // No process leaves From empty instead of dropping the event, in contrast to process
         // events.
         c.publishConnectionEvent(headerOf(kTypeNetwork, 0, true), none, connectionOf(2, "10.0.0.1"), detection());
       },
       {sides("", "Connection", true)},
       {}},
      {"incoming connection",
       [&](CloudClient& c, const std::wstring&) {
         c.publishConnectionEvent(headerOf(kTypeNetwork, 0, false), bash, connectionOf(1, "10.0.0.1"), detection());
       },
       {sides("Connection", "Process")},
       {}},
      {"incoming connection without process",
       [&](CloudClient& c, const std::wstring&) {
         c.publishConnectionEvent(headerOf(kTypeNetwork, 0, false), none, connectionOf(1, "10.0.0.1"), detection());
       },
       {sides("Connection", "")},
       {}},
      {"connection of direction Any",
       [&](CloudClient& c, const std::wstring&) {
         // With neither direction known there is no telling which side is which, so both stay
         // empty and the event is still queued.
         c.publishConnectionEvent(headerOf(kTypeNetwork, 0, false), bash, connectionOf(0, "10.0.0.1"), detection());
       },
       {sides("", "")},
       {}},
      {"log entry",
       [&](CloudClient& c, const std::wstring&) {
         LogEntry entry;
         entry.action = 0;
         entry.details = L"updated";
         c.publishLogEntry(headerOf(13, 18, false), entry);
       },
       {[](const json& e) {
         expectSides(e, "", "Log", false);
         EXPECT_EQ(e["To"]["Log"]["Details"], "updated");
       }},
       {}},
  };
  // A new client for each case starts with empty queues, so nothing published by one case is
  // counted in the next.
  for (const PublishCase& item : cases) {
    SCOPED_TRACE(item.name);
    auto client = make();
    item.publish(*client, directory());
    const std::vector<json> events = parsed(CloudClientTestPeer::queuedEventTexts(*client));
    // Stops before the loop when the counts differ, because the loop uses the same index for both
    // vectors.
    ASSERT_EQ(events.size(), item.events.size());
    for (size_t i = 0; i < events.size(); ++i) item.events[i](events[i]);
    std::vector<int32_t> kinds;
    for (const FileDetails& file : CloudClientTestPeer::queuedFileRecords(*client)) kinds.push_back(file.recordKind);
    EXPECT_EQ(kinds, item.fileRecordKinds);
  }
}

TEST_F(CloudClientTest, InventoryPublishersStoreAtOnceWithNewKeys) {
  int packageLists = 0;
  bool packagesReadable = true;
  CloudCallbacks callbacks = telvo(true);
  // Fills in the list even when it answers false, so the test can tell whether the client heeds
  // the answer or just takes the list.
  callbacks.getPackagesJson = [&](json& packages, bool rescan) {
    ++packageLists;
    EXPECT_FALSE(rescan);
    packages = json::array({{{"Name", "bash"}}});
    return packagesReadable;
  };
  auto client = make(quiet(), callbacks);
  client->setSendSetting({{"Autorun", 1}});
  const json autorun = {{"Type", "Autorun"}, {"n", 1}};
  // The same item is published twice on purpose. Both must be stored as rows of their own, neither
  // replacing the other nor being skipped as a repeat.
  EXPECT_EQ(client->publishAutorun(autorun, false), 0);
  EXPECT_EQ(client->publishAutorun(autorun, false), 0);
  // With true as the second argument the package list is not asked for, as the count of 0 on the
  // next line shows.
  EXPECT_EQ(client->publishSoftware({{"Type", "Software"}}, true), 0);
  EXPECT_EQ(packageLists, 0);
  // These publishers write straight to the store, so the event queue stays empty.
  EXPECT_TRUE(CloudClientTestPeer::queuedEventTexts(*client).empty());

  auto rows = vendorRows(*client);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, "Event");
  EXPECT_EQ(rows[1].first, "Event");
  EXPECT_EQ(rows[2].first, "Repository");
  EXPECT_EQ(rows[0].second, autorun);
  EXPECT_EQ(rows[1].second, autorun);
  // Filtered as "Autorun": stored as already delivered to the EDR server; "Software" is not.
  std::vector<json> items;
  std::vector<CloudClient::KeyPair> keys;
  json state;
  int64_t saved = 0;
  int64_t last = 0;
  // The vendor batch above held all three rows; this one holds just the software row, because the
  // two autorun rows are already marked for this server.
  client->readEdrBatch(100, items, state, keys, saved, last);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].first, "Repository");

  VLCloud& store = client->dataStore();
  EXPECT_EQ(store.getConfig("softwares", "none"), "none");
  packagesReadable = false;
  // The callback is asked and answers false, so "softwares" stays unset despite the list it filled
  // in. The software row itself is stored all the same.
  client->publishSoftware({{"Type", "Software"}, {"n", 2}}, false);
  EXPECT_EQ(packageLists, 1);
  EXPECT_EQ(store.getConfig("softwares", "none"), "none");
  packagesReadable = true;
  client->publishSoftware({{"Type", "Software"}, {"n", 3}}, false);
  // The list is kept inside an object, under "entries".
  EXPECT_EQ(json::parse(store.getConfig("softwares", "")), (json{{"entries", json::array({{{"Name", "bash"}}})}}));
  // Three rows from before plus the two software rows just published.
  EXPECT_EQ(vendorRows(*client).size(), 5u);
}

// ---- Queues and threads. ----

TEST_F(CloudClientTest, FullQueuesRefuseAndCountKeepingOrder) {
  CloudClientOptions options = quiet();
  // Small limits that differ, so the two queues' refusals can be told apart.
  options.limits.maxEvents = 100;
  options.limits.maxFileRecords = 3;
  auto client = make(options);
  for (int n = 0; n < 150; ++n) client->queueEvent(json{{"n", n}});
  const std::vector<json> events = parsed(CloudClientTestPeer::queuedEventTexts(*client));
  ASSERT_EQ(events.size(), 100u);
  // The first hundred stay and the last fifty are refused: a full queue turns new events away
  // rather than dropping old ones.
  for (int n = 0; n < 100; ++n) EXPECT_EQ(events[n]["n"], n);
  EXPECT_EQ(client->refusedEvents(), 50u);

  // A scan's detections: the guard's of one content would be repeats, never queued at all.
  EventHeader scanned = headerOf(kTypeFile, 0, true);
  scanned.Engine = 1;
  for (int n = 0; n < 5; ++n)
    client->publishFileEvent(scanned, processOf(0, L""), fileAt(L"/f" + std::to_wstring(n)), detection(),
                             connectionOf(0, ""));
  const auto files = CloudClientTestPeer::queuedFileRecords(*client);
  // Five files were offered with room for three, so "/f0" to "/f2" stay and two are refused. Each
  // of the five calls also offers an event, which takes the refused events from 50 to 55.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2].path, L"/f2");
  EXPECT_EQ(client->refusedFileRecords(), 2u);
  // The events of refused file records were refused too: the event queue was full.
  EXPECT_EQ(client->refusedEvents(), 55u);
}

TEST_F(CloudClientTest, ByteBoundRefusesLargeEvents) {
  CloudClientOptions options = quiet();
  // Counting the text alone, the first event takes 910 bytes. The second, at 210, would bring the
  // sum to 1120 and is refused; the third has 11 and still fits, so one refusal does not close the
  // queue.
  options.limits.maxEventBytes = 1000;
  options.limits.maxFileRecordBytes = 1000;
  auto client = make(options);
  client->queueEvent(json{{"big", std::string(900, 'x')}});
  client->queueEvent(json{{"big", std::string(200, 'y')}});
  client->queueEvent(json{{"small", 1}});
  const std::vector<json> events = parsed(CloudClientTestPeer::queuedEventTexts(*client));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].contains("small"));
  EXPECT_EQ(client->refusedEvents(), 1u);

  // The path by itself is longer than the whole allowance, so the record is refused even though
  // the queue is empty.
  FileDetails huge = fileAt(std::wstring(2000, L'p'));
  client->publishFileEvent(headerOf(kTypeFile, 0, true), processOf(0, L""), huge, detection(), connectionOf(0, ""));
  EXPECT_TRUE(CloudClientTestPeer::queuedFileRecords(*client).empty());
  EXPECT_EQ(client->refusedFileRecords(), 1u);
}

TEST_F(CloudClientTest, EventThreadTakesABurstInOrderAndCountsTheRefused) {
  CloudClientOptions options;
  options.limits.maxEvents = 50;
  auto client = make(options);
  std::mutex mutex;
  std::vector<int> seen;
  // Keeps the observer, and with it the event thread, busy on its first event while the burst
  // below runs into the limit of 50.
  std::atomic<bool> hold{true};
  CloudClientTestPeer::setQueuedEventObserver(*client, [&](const std::string& text) {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> guard(mutex);
    seen.push_back(json::parse(text)["n"].get<int>());
  });
  for (int n = 0; n < 200; ++n) client->queueEvent(json{{"n", n}});
  // Released after the last event is offered, so no room opens up during the burst beyond the one
  // place the thread may already have taken.
  hold = false;
  // Once the thread has taken the first event, one more fits: 50 or 51 got in.
  ASSERT_TRUE(waitFor([&] {
    // seen is written on the client's thread, so each poll reads it under the lock. Taken and
    // refused must add up to 200, meaning that no event vanished uncounted.
    std::lock_guard<std::mutex> guard(mutex);
    return seen.size() + client->refusedEvents() == 200 && client->queuedEvents() == 0;
  }));
  std::lock_guard<std::mutex> guard(mutex);
  ASSERT_GE(seen.size(), 50u);
  ASSERT_LE(seen.size(), 51u);
  // Whatever got in came out in publishing order, the first fifty always among it.
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(seen[i], static_cast<int>(i));
  // is_sorted would accept equal neighbours; together with the search for duplicates on the next
  // line it means strictly rising numbers.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST_F(CloudClientTest, DestructorReturnsWithEventsStillQueued) {
  auto client = make(CloudClientOptions());
  std::atomic<int> taken{0};
  CloudClientTestPeer::setQueuedEventObserver(*client, [&](const std::string&) {
    ++taken;
    // Handling all 1000 events at this pace would take 50 seconds, well over the 30 allowed below,
    // so a destructor that drained the queue first would fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  for (int n = 0; n < 1000; ++n) client->queueEvent(json{{"n", n}});
  // Makes sure the thread is in the middle of its work, not still starting, when the client is
  // destroyed.
  ASSERT_TRUE(waitFor([&] { return taken > 0; }));
  const auto started = std::chrono::steady_clock::now();
  client.reset();
  // Generous: idle-class threads wait for a free core before they can end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_LT(taken.load(), 1000);
}

TEST_F(CloudClientTest, FileRecordThreadStoresDetectedAndWrittenFilesAndDropsIncompleteOnes) {
  auto client = make(CloudClientOptions());
  const ProcessInfo bash = processOf(321, L"/usr/bin/bash");
  FileDetails detected = fileAt(L"/home/u/evil.bin");
  detected.size = 77;
  detected.fileIdentity = "dev:1:ino:2";
  detected.quarantinePath = L"/etc/vexo/quarantine/x";
  FileDetails written = fileAt(L"/home/u/new.txt");
  written.hashes.sha256 = std::string(64, 'c');
  FileDetails noHash = fileAt(L"/home/u/nohash");
  // A record without a SHA-256 is incomplete, and the thread must drop it instead of storing it.
  noHash.hashes.sha256.clear();
  const int64_t before = currentTime(kTimeSeconds);
  // Has to be published before the other two: once their rows are there, this one has been handled
  // as well, and its absence means something.
  client->publishFileEvent(headerOf(kTypeFile, 0, true), bash, noHash, detection(), connectionOf(0, ""));
  client->publishFileEvent(headerOf(kTypeFile, 0, true), bash, detected, detection(), connectionOf(0, ""));
  client->publishFileEvent(headerOf(kTypeFile, kTriggerWrite, false), bash, written, detection(), connectionOf(0, ""));

  // Looks rows up by path through the client itself, which stays open with its threads running.
  auto rowsAt = [&](const std::wstring& path) {
    CloudFileRecord key;
    key.filePath = path;
    std::vector<CloudFileRecord> found;
    client->readFileRows(10, key, found, 2, ByPath);
    return found;
  };
  // Waits for both rows, since the thread stores them some time after the publish calls have
  // returned.
  ASSERT_TRUE(waitFor([&] { return !rowsAt(L"/home/u/evil.bin").empty() && !rowsAt(L"/home/u/new.txt").empty(); }));
  std::vector<CloudFileRecord> rows = rowsAt(L"/home/u/evil.bin");
  rows.push_back(rowsAt(L"/home/u/new.txt").at(0));
  ASSERT_EQ(rows.size(), 2u);
  // Published first, so handled (and dropped) before the others were stored.
  EXPECT_TRUE(rowsAt(L"/home/u/nohash").empty());
  // Type is the record kind: 2 for the detected file, and 1 below for the written one.
  EXPECT_EQ(rows[0].Type, 2);
  EXPECT_EQ(rows[0].filePath, L"/home/u/evil.bin");
  EXPECT_EQ(rows[0].SHA256, std::string(64, 'b'));
  EXPECT_EQ(rows[0].Size, 77);
  EXPECT_EQ(rows[0].FileID, "dev:1:ino:2");
  EXPECT_EQ(rows[0].QuarantinePath, L"/etc/vexo/quarantine/x");
  // The file description has no date of its own set here, so the stored one is compared with the
  // time taken before publishing.
  EXPECT_GE(rows[0].Date, before);
  EXPECT_EQ(rows[1].Type, 1);
  EXPECT_EQ(rows[1].filePath, L"/home/u/new.txt");
  EXPECT_EQ(rows[1].SHA256, std::string(64, 'c'));
}

TEST_F(CloudClientTest, QueueLengthTraceCarriesTheRefusedCountsAndKeepsItsInterval) {
  struct Case {
    // An interval of -1 makes a report due at once, while 60000 ms cannot pass during this short
    // run, so no line may appear.
    int64_t intervalMs;
    bool expectLine;
  };
  for (const Case& item : {Case{-1, true}, Case{60000, false}}) {
    startTraceCapture(dir_.path());
    CloudClientOptions options;
    // Ten events meet room for three, with the thread held. It may have taken one already, so
    // three or four get in and seven or six are refused.
    options.limits.maxEvents = 3;
    options.queueReportIntervalMs = item.intervalMs;
    {
      auto client = make(options);
      std::atomic<bool> hold{true};
      std::atomic<int> taken{0};
      CloudClientTestPeer::setQueuedEventObserver(*client, [&](const std::string&) {
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++taken;
      });
      for (int n = 0; n < 10; ++n) client->queueEvent(json{{"n", n}});
      // Read while the thread is still held and after the last event was offered, so the number is
      // final.
      const uint64_t refused = client->refusedEvents();
      hold = false;
      EXPECT_TRUE(waitFor([&] { return taken.load() + refused == 10; }));
    }
    // The client is gone by now, so the captured trace holds whatever its threads wrote up to
    // their end.
    const std::string trace = stopTraceCapture(dir_.path());
    const bool hasLine = trace.find("Cloud queue len: ") != std::string::npos;
    EXPECT_EQ(hasLine, item.expectLine) << trace;
    if (item.expectLine) {
      // The ranges allow for that one event: a length of 1 to 4 and 6 or 7 refused. No files were
      // published, hence exactly 0 for the records.
      EXPECT_TRUE(std::regex_search(trace, std::regex("Cloud queue len: [1-4], refused events: [67], "
                                                      "refused file records: 0\n")))
          << trace;
    }
  }
}

}  // namespace
