/*
 * Feeds events as JSON to a cloud client and checks the rows that end up in its SQLite store, how
 * they are keyed and which receivers they are marked as sent to. The client runs without its
 * threads: a test calls processQueuedEvent itself, then reads the store with a separate shell
 * query and looks at the queued file records through the test peer. Small builders make the
 * events, and each test has a store directory of its own. The hash cache is shared by the whole
 * process, so its directory is set before the first client is made. A client also remembers the
 * files it has seen, so the order of events within a test matters.
 */
#include "common/BoundedCommand.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/support/CloudClientTestPeer.h"
#include "cloud/support/CloudStoreShell.h"
#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"

namespace {

using nlohmann::json;

// One row of the CloudData table, with key and data parsed. sentToVendor is read from SentToVL and
// sentToEdr from SentToQMC.
struct Row {
  std::string type;
  json key;
  json data;
  // Neither 0 nor 1, so a mark that was never read can't pass for a stored one.
  int sentToVendor = -1;
  int sentToEdr = -1;
};

// A rule has one action in any case; an empty type is what the tests mean by a rule without a
// typed action.
json rule(const std::string& name, const std::string& status, const std::string& severity = "High",
          const std::string& actionType = "", const std::string& quarantinePath = "") {
  return json{{"Name", name},
              {"Status", status},
              {"Severity", severity},
              {"Actions", json::array({json{{"Type", actionType}, {"QuarantinePath", quarantinePath}}})}};
}

// The hashes and the size are made up and don't match any file on disk, which lets a test tell
// facts taken from the event from facts read off the file.
json fileObject(const std::string& path, const std::string& sha1 = "11", const std::string& sha256 = "22") {
  return json{{"Path", path}, {"Hash", json{{"SHA1", sha1}, {"SHA256", sha256}}}, {"Size", 5}};
}

// A detected write of a file that does not exist, so that no inventory row joins the rows the
// detection itself gives.
json detection(const std::string& destination, json rules, bool absolute = false,
               const std::string& path = "/nonexistent/dropper") {
  return json{{"Category", "Event"},
              {"Type", "File"},
              {"Trigger", "Write"},
              {"Engine", "Scanner"},
              {"Detected", true},
              {"From", json::object()},
              {"To", json{{"File", fileObject(path)}}},
              {"Detail", json{{"Detection", json{{"Type", "File"},
                                                 {"Destination", destination},
                                                 {"HasAbsoluteDetection", absolute},
                                                 {"Rules", std::move(rules)}}}}}};
}

// An undetected event with empty sides and details; tests fill in only the part they are about.
json plainEvent(const std::string& category, const std::string& type, const std::string& trigger) {
  return json{{"Category", category}, {"Type", type},           {"Trigger", trigger},   {"Engine", "Scanner"},
              {"Detected", false},    {"From", json::object()}, {"To", json::object()}, {"Detail", json::object()}};
}

// Keeps the stored order, so a comparison shows which rules were kept and in what sequence. The
// data must hold a detection: looking up a missing key in a const json is not allowed.
std::vector<std::string> ruleNames(const json& data) {
  std::vector<std::string> names;
  for (const json& r : data["Detail"]["Detection"]["Rules"]) names.push_back(r["Name"]);
  return names;
}

// Tells the three key forms apart: a hash of the event's facts, a GUID, or the path and hashes of
// an inventory file. Anything else gives "?", which matches no expectation.
std::string keyKind(const json& key) {
  if (key.contains("MalwareHash")) return "MalwareHash";
  if (key.contains("GUID")) return "GUID";
  if (key.contains("Path")) return "Path";
  return "?";
}

// The script sits between single quotes on a shell command line, so it must not contain any
// itself. If the pipe can't be opened the result is empty, which callers have to check for.
std::string python(const std::string& script) {
  std::string output;
  FILE* pipe = ::popen(boundedCommand("python3 -c '" + script + "'").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

class QueuedEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The file hash cache is made once per process in the data directory of that moment.
    static TempDir* cacheDirectory = new TempDir;
    // The TempDir behind this is never deleted, so the directory outlasts every test. With a
    // test's own directory the cache would lose its place after the first one.
    dataDirectory = fromUtf8(cacheDirectory->path() + "/");
  }

  void SetUp() override { client_ = make(); }

  std::unique_ptr<CloudClient> make(CloudQueueLimits limits = CloudQueueLimits()) { return makeIn(dir_, limits); }

  // Static and given a directory, so that a table of cases can run each case against a fresh store
  // instead of the fixture's.
  static std::unique_ptr<CloudClient> makeIn(const TempDir& dir, CloudQueueLimits limits = CloudQueueLimits()) {
    CloudCallbacks callbacks;
    callbacks.isTelvoEnabled = [] { return true; };
    // This name comes back as UserName in the inventory rows the client writes itself.
    callbacks.getCurrentUserName = [] { return std::wstring(L"tester"); };
    CloudClientOptions options;
    // Nothing then works on the queues or the store in the background, and what a test reads is
    // the result of its own calls alone.
    options.startThreads = false;
    options.limits = limits;
    return std::make_unique<CloudClient>(fromUtf8(dir.file("vexo_007_03.dat")), false, fromUtf8(dir.path() + "/"),
                                         callbacks, options);
  }

  std::string storePath() const { return dir_.file("vexo_007_03.dat"); }

  std::vector<Row> rows() { return rowsIn(dir_); }

  // Asks the store from outside the client, so only what was really written counts. Ordering by id
  // gives the order of insertion, which the tests rely on when they index the rows.
  static std::vector<Row> rowsIn(const TempDir& dir) {
    const std::string text = shellQuery(dir.file("vexo_007_03.dat"),
                                        ".mode json\nSELECT Type, KeyData, CloudData, SentToVL, SentToQMC "
                                        "FROM CloudData ORDER BY id;");
    std::vector<Row> result;
    // The shell prints nothing when the table has no rows, and parsing an empty text as JSON would
    // throw.
    if (text.empty()) return result;
    for (const json& row : json::parse(text)) {
      // Key and data are stored as JSON text inside a column, so they are parsed a second time
      // after the row itself.
      result.push_back(Row{row["Type"], json::parse(row["KeyData"].get<std::string>()),
                           json::parse(row["CloudData"].get<std::string>()), row["SentToVL"].get<int>(),
                           row["SentToQMC"].get<int>()});
    }
    return result;
  }

  // Declared before the client so that it is destroyed after it: the client closes its store while
  // the directory is still there.
  TempDir dir_;
  std::unique_ptr<CloudClient> client_;
};

// Each case gives events and the exact rows they must leave. A detection's destination picks the
// receivers, its rules' statuses and severities pick the rules kept, and the same values decide
// whether the key is a hash, which stores a repeat once, or a GUID, which stores it again.
TEST_F(QueuedEventsTest, EventsBecomeRows) {
  // The marks stand here as EDR first, vendor second, the reverse of Row. A row meant for the
  // vendor reads 1, 0, since it is marked as already sent to the EDR server; a row for the EDR
  // server reads 0, 0.
  struct Expected {
    std::string type;
    std::string key;
    // Left empty for undetected events, whose rows have no rules to compare.
    std::vector<std::string> rules;
    int sentToEdr;
    int sentToVendor;
  };
  struct Case {
    const char* name;
    std::vector<json> events;
    // What the client is told has already been sent, by category. {"WriteFile": 1} takes the EDR
    // row away from a detected write to all destinations, and {"Autorun": 1} stores the undetected
    // event with sentToEdr 1.
    json sendSetting;
    std::vector<Expected> rows;
  } cases[] = {
      {"no category: dropped", {json{{"Type", "File"}, {"Detected", false}}}, {}, {}},
      {"cloud destination, two staged rules: vendor row only",
       {detection("Cloud", {rule("a", "Stage"), rule("b", "Stage")})},
       {},
       {{"Event", "MalwareHash", {"a", "b"}, 1, 0}}},
      {"EDR destination: the most severe staged rule",
       {detection("EDR", {rule("w", "Stage", "Warning"), rule("c", "Stage", "Critical"), rule("h", "Stage", "High")})},
       {},
       {{"Event", "MalwareHash", {"c"}, 0, 0}}},
      {"EDR destination, equal ranks: the first",
       {detection("EDR",
                  {rule("h1", "Stage", "High"), rule("h2", "Stage", "High"), rule("i", "Stage", "Information")})},
       {},
       {{"Event", "MalwareHash", {"h1"}, 0, 0}}},
      {"EDR destination, absolute detection: nothing",
       {detection("EDR", {rule("w", "Stage", "Warning"), rule("c", "Stage", "Critical")}, true)},
       {},
       {}},
      {"EDR destination: the other rule with a typed action",
       {detection("EDR", {rule("x", "X"), rule("y", "Y", "High", "Block")})},
       {},
       {{"Event", "MalwareHash", {"y"}, 0, 0}}},
      {"EDR destination: the first other rule without typed actions",
       {detection("EDR", {rule("x", "X"), rule("y", "Y"), rule("s", "Stage", "Critical")})},
       {},
       {{"Event", "MalwareHash", {"x"}, 0, 0}}},
      {"EDR destination: a vendor-staged rule goes to the vendor only",
       {detection("EDR", {rule("v", "VLStage")})},
       {},
       {{"Event", "MalwareHash", {"v"}, 1, 0}}},
      {"all destinations, equal lists: both rows, each its own key",
       {detection("All", {rule("x", "X")})},
       {},
       {{"Event", "MalwareHash", {"x"}, 1, 0}, {"Event", "MalwareHash", {"x"}, 0, 0}}},
      {"all destinations, the EDR category sent already: vendor row only",
       {detection("All", {rule("s", "Stage", "Critical")})},
       json{{"WriteFile", 1}},
       {{"Event", "MalwareHash", {"s"}, 1, 0}}},
      {"unknown destination: nothing", {detection("Nowhere", {rule("s", "Stage")})}, {}, {}},
      {"same detection twice: stored once",
       {detection("Cloud", {rule("a", "Stage")}), detection("Cloud", {rule("a", "Stage")})},
       {},
       {{"Event", "MalwareHash", {"a"}, 1, 0}}},
      {"rule without status: GUID key, stored twice",
       {detection("Cloud", {rule("a", "")}), detection("Cloud", {rule("a", "")})},
       {},
       {{"Event", "GUID", {"a"}, 1, 0}, {"Event", "GUID", {"a"}, 1, 0}}},
      {"published rule: GUID key",
       {detection("Cloud", {rule("a", "Stage"), rule("p", "Publish")})},
       {},
       {{"Event", "GUID", {"a", "p"}, 1, 0}}},
      {"log events of configuration changes and reports go out as sent to the vendor",
       {plainEvent("Event", "QuorvexLog", "ChangeConfig"), plainEvent("Event", "QuorvexLog", "ConfigChange"),
        plainEvent("Event", "QuorvexLog", "Report"), plainEvent("Event", "QuorvexLog", "Start")},
       {},
       {{"Event", "GUID", {}, 0, 1},
        {"Event", "GUID", {}, 0, 1},
        {"Event", "GUID", {}, 0, 1},
        {"Event", "GUID", {}, 0, 0}}},
      {"send filter answer marks the undetected row",
       {plainEvent("Event", "Autorun", "Create")},
       json{{"Autorun", 1}},
       {{"Event", "GUID", {}, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store and client per case, because a detection already stored by an earlier case would be
    // taken for a repeat and give no row.
    TempDir dir;
    std::unique_ptr<CloudClient> client = makeIn(dir);
    client->setSendSetting(c.sendSetting);
    for (const json& given : c.events) {
      // A copy, so that the table stays as written whatever processing does to the event.
      json event = given;
      client->processQueuedEvent(event);
    }
    const std::vector<Row> stored = rowsIn(dir);
    // Stops the case here on a wrong count, as the loop below uses one index for both lists.
    ASSERT_EQ(stored.size(), c.rows.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].type, c.rows[i].type) << i;
      EXPECT_EQ(keyKind(stored[i].key), c.rows[i].key) << i;
      if (!c.rows[i].rules.empty()) {
        EXPECT_EQ(ruleNames(stored[i].data), c.rows[i].rules) << i;
      }
      EXPECT_EQ(stored[i].sentToEdr, c.rows[i].sentToEdr) << i;
      EXPECT_EQ(stored[i].sentToVendor, c.rows[i].sentToVendor) << i;
      const json& data = stored[i].data;
      // Destination and the absolute flag only steer where the event goes; they must not be stored
      // with it.
      if (data["Detected"] == true) {
        EXPECT_FALSE(data["Detail"]["Detection"].contains("Destination"));
        EXPECT_FALSE(data["Detail"]["Detection"].contains("HasAbsoluteDetection"));
      }
    }
    // True only for the detection sent to all destinations. Its two rows hold the same rules, so
    // with equal keys the second would be dropped as a repeat; the EDR tag in the hash keeps them
    // apart.
    if (stored.size() == 2 && keyKind(stored[0].key) == "MalwareHash") {
      EXPECT_NE(stored[0].key, stored[1].key);
    }
  }
}

TEST_F(QueuedEventsTest, ProcessCreationGetsFullFileFacts) {
  const std::string program = dir_.write("tool.sh", "#!/bin/sh\necho hi\n");
  const std::string target = dir_.write("target.sh", "#!/bin/sh\necho there\n");
  json event = plainEvent("Event", "Process", "Create");
  // The source has an empty SHA-256 and the target no hash at all. Both must be filled in from the
  // files on disk.
  event["From"] =
      json{{"Process", json{{"PID", 10}, {"File", json{{"Path", program}, {"Hash", json{{"SHA256", ""}}}}}}}};
  event["To"] = json{{"Process", json{{"PID", 11}, {"File", json{{"Path", target}}}}}};
  EXPECT_EQ(client_->processQueuedEvent(event), 1);

  const std::vector<Row> stored = rows();
  // The inventory rows of the two files come before the event that names them, the source program
  // first.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].type, "Repository");
  EXPECT_EQ(stored[1].type, "Repository");
  EXPECT_EQ(stored[2].type, "Event");
  const json& from = stored[2].data["From"]["Process"]["File"];
  EXPECT_EQ(from["Hash"]["SHA256"], sha256FileHex(program));
  EXPECT_EQ(from["Hash"]["MD5"], md5FileHex(program));
  // The script's two lines are 10 and 8 bytes long, newlines included.
  EXPECT_EQ(from["Size"], 18);
  EXPECT_EQ(stored[2].data["To"]["Process"]["File"]["Hash"]["SHA256"], sha256FileHex(target));
  EXPECT_EQ(stored[2].data["From"]["Process"]["PID"], 10);
  EXPECT_EQ(stored[0].key,
            (json{{"Path", program}, {"SHA1", sha1FileHex(program)}, {"SHA256", sha256FileHex(program)}}));
  EXPECT_EQ(stored[0].data["To"]["File"]["Path"], program);
  EXPECT_EQ(stored[0].data["Trigger"], "Scan");
  EXPECT_EQ(stored[0].data["UserName"], "tester");

  EXPECT_EQ(CloudClientTestPeer::queuedFileRecords(*client_).size(), 2u);

  // The same process again: its files are known, only the event is new, and no second file
  // record is queued for them.
  json again = plainEvent("Event", "Process", "Create");
  // Names only the source program this time, so exactly one row is added: three become four.
  again["From"] = json{{"Process", json{{"File", json{{"Path", program}}}}}};
  client_->processQueuedEvent(again);
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(CloudClientTestPeer::queuedFileRecords(*client_).size(), 2u);
}

// An event with an empty From still gets a source process with a file, whose path is empty. Such a
// file gives neither an inventory row nor a file record, so the event's row stands alone.
TEST_F(QueuedEventsTest, ProcessCreationWithoutSourceProcessGainsOne) {
  json event = plainEvent("Event", "Process", "Create");
  client_->processQueuedEvent(event);
  const std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const json& file = stored[0].data["From"]["Process"]["File"];
  EXPECT_EQ(file["Path"], "");
  EXPECT_TRUE(CloudClientTestPeer::queuedFileRecords(*client_).empty());
}

// Only files that exist are recorded: the missing source gives nothing, the written target one
// inventory row and one file record.
TEST_F(QueuedEventsTest, SeenFilesOfEvents) {
  const std::string written = dir_.write("written.bin", "abc");
  json event = plainEvent("Event", "File", "Write");
  event["From"] = json{{"Process", json{{"File", fileObject(dir_.file("missing"))}}}};
  event["To"] = json{{"File", fileObject(written, "s1", "s2")}};
  client_->processQueuedEvent(event);
  std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].type, "Repository");
  // Hashes that came with the event are used as they are; the file's real content, "abc", is not
  // hashed in their place.
  EXPECT_EQ(stored[0].key, (json{{"Path", written}, {"SHA1", "s1"}, {"SHA256", "s2"}}));
  const std::vector<FileDetails> records = CloudClientTestPeer::queuedFileRecords(*client_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].recordKind, 2);
  EXPECT_EQ(records[0].hashes.sha256, "s2");
  // The size too is the event's 5, though the file holds 3 bytes.
  EXPECT_EQ(records[0].size, 5);

  // An inventory event names its files itself: none of them is recorded again.
  json inventory = plainEvent("Repository", "Autorun", "Create");
  // This file exists, so nothing but the event's Repository category keeps it from being recorded;
  // the one new row is the event's own.
  inventory["To"] = json{{"File", fileObject(dir_.write("other.bin", "x"))}};
  client_->processQueuedEvent(inventory);
  EXPECT_EQ(rows().size(), 3u);

  // A path that is not on disk and an empty one both return 0 and leave rows and records as they
  // were.
  EXPECT_EQ(client_->recordSeenFile(fromUtf8(dir_.file("gone")), L"", fileObject("gone")), 0);
  EXPECT_EQ(client_->recordSeenFile(L"", L"", fileObject("")), 0);
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(CloudClientTestPeer::queuedFileRecords(*client_).size(), 1u);
}

// An inventory event makes its file known without queueing a file record. Recording the same file
// afterwards returns 1 and adds nothing.
TEST_F(QueuedEventsTest, InventoryFileIsKnownAfterwards) {
  const std::string path = dir_.write("Known.bin", "abc");
  json inventory = plainEvent("Repository", "File", "Scan");
  inventory["To"] = json{{"File", fileObject(path, "A1", "B2")}};
  client_->processQueuedEvent(inventory);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].key, (json{{"Path", path}, {"SHA1", "A1"}, {"SHA256", "B2"}}));
  // The key is compared without regard to case.
  EXPECT_EQ(client_->recordSeenFile(fromUtf8(path), L"", fileObject(path, "a1", "b2")), 1);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(CloudClientTestPeer::queuedFileRecords(*client_).empty());
}

TEST_F(QueuedEventsTest, QuarantinePathOfTheLastRuleThatHasOne) {
  // The file has to exist, since a missing one gives no file record to look at.
  const std::string path = dir_.write("evil.bin", "abc");
  // The middle rule has an empty quarantine path and is passed over; of the two that are set, the
  // later one, /q/last, must win.
  json event = detection("Cloud",
                         {rule("a", "Stage", "High", "Quarantine", "/q/first"), rule("b", "Stage"),
                          rule("c", "Stage", "High", "Quarantine", "/q/last")},
                         false, path);
  client_->processQueuedEvent(event);
  const std::vector<FileDetails> records = CloudClientTestPeer::queuedFileRecords(*client_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].quarantinePath, L"/q/last");
}

TEST_F(QueuedEventsTest, SeenFileSetStaysBounded) {
  CloudQueueLimits limits;
  limits.maxSeenFiles = 3;
  // The old client goes first. Assigning straight away would open the same store a second time
  // while the first client still had it open.
  client_.reset();
  client_ = make(limits);
  for (int i = 0; i < 10; ++i) {
    json inventory = plainEvent("Repository", "File", "Scan");
    inventory["To"] = json{{"File", fileObject("/f" + std::to_string(i))}};
    client_->processQueuedEvent(inventory);
    // Checked after each event and not only at the end, so the set may not outgrow its limit even
    // for a moment between events.
    EXPECT_LE(client_->seenFileCount(), 3u);
  }
  // The limit bounds what is remembered, not what is stored: ten different paths still give ten
  // rows.
  EXPECT_EQ(rows().size(), 10u);
}

// The expected digests are worked out by Python, apart from the client's own hashing. The parts
// are joined without separators: the event's facts, then the rule names, then the tag if there is
// one.
TEST_F(QueuedEventsTest, MalwareHashIsSha512OfFactsAndRuleNames) {
  json file = plainEvent("Event", "File", "Write");
  file["To"] = json{{"File", fileObject("/tmp/x y", "AB", "CD")}};
  json network = plainEvent("Event", "Network", "Connect");
  network["To"] = json{{"Connection", json{{"IPProtocol", "TCP"},
                                           {"AppProtocol", "HTTP"},
                                           {"Src", json{{"IP", "10.0.0.1"}, {"Port", 1234}}},
                                           {"Dst", json{{"IP", "10.0.0.2"}, {"Domain", "d.example"}, {"Port", 80}}}}}};
  json process = plainEvent("Event", "Process", "Create");
  process["To"]["Process"]["File"] = fileObject("/bin/p", "P1", "P2");
  // Both places name a file here; only the target process's file may enter the hash.
  process["To"]["File"] = fileObject("/ignored");
  // The names must be hashed sorted and without repeats: zeta, alpha, zeta becomes alpha, zeta.
  // The rules' order and statuses therefore don't change the key.
  const json rules = json::array({rule("zeta", "Stage"), rule("alpha", "X"), rule("zeta", "Y")});
  struct Case {
    const char* name;
    json event;
    std::string tag;
    std::string texts;  // python bytes literals joined
  } cases[] = {
      {"file", file, "", "b\"AB\", b\"CD\", \"/tmp/x y\".encode(), b\"alpha\", b\"zeta\""},
      {"file for the EDR server", file, "EDR", "b\"AB\", b\"CD\", b\"/tmp/x y\", b\"alpha\", b\"zeta\", b\"EDR\""},
      {"network: ports are numbers and add nothing", network, "",
       "b\"TCP\", b\"HTTP\", b\"10.0.0.1\", b\"10.0.0.2\", b\"d.example\", b\"alpha\", b\"zeta\""},
      {"process: the target process file wins", process, "", "b\"P1\", b\"P2\", b\"/bin/p\", b\"alpha\", b\"zeta\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected =
        python("import hashlib; print(hashlib.sha512(b\"\".join([" + c.texts + "])).hexdigest().upper())");
    // SHA-512 in hex has 128 digits. If Python can't run the output is shorter, and the case stops
    // here instead of showing up as a wrong key.
    ASSERT_EQ(expected.size(), 128u);
    EXPECT_EQ(client_->buildEventKey(c.event, rules, c.tag), (json{{"MalwareHash", expected}}));
  }
  // A file event that names no file has no facts to hash, so it gets a GUID.
  json script = plainEvent("Event", "File", "Write");
  EXPECT_TRUE(client_->buildEventKey(script, rules).contains("GUID"));
  // The same facts that gave a hash above give a GUID once the engine is AMSI.
  json amsi = file;
  amsi["Engine"] = "AMSI";
  EXPECT_TRUE(client_->buildEventKey(amsi, rules).contains("GUID"));
  EXPECT_TRUE(client_->buildEventKey(plainEvent("Event", "Autorun", "Create"), rules).contains("GUID"));
}

// A missing file isn't an error: the details keep the path asked for, with zero size and times,
// empty hashes and no kind. For a file that exists they are read from disk, 5 bytes for "hello".
TEST_F(QueuedEventsTest, FileDetailsOfMissingAndEmptyPaths) {
  const FileDetails missing = client_->fileDetailsFor(fromUtf8(dir_.file("nothing")));
  EXPECT_EQ(missing.path, fromUtf8(dir_.file("nothing")));
  EXPECT_EQ(missing.size, 0);
  EXPECT_EQ(missing.modifiedTime, 0);
  EXPECT_EQ(missing.accessedTime, 0);
  EXPECT_TRUE(missing.hashes.sha256.empty());
  EXPECT_TRUE(missing.hashes.md5.empty());
  EXPECT_EQ(missing.kind, kFileKindNone);
  EXPECT_TRUE(client_->fileDetailsFor(L"").path.empty());

  const std::string present = dir_.write("here.txt", "hello");
  const FileDetails found = client_->fileDetailsFor(fromUtf8(present));
  EXPECT_EQ(found.size, 5);
  EXPECT_EQ(found.hashes.sha1, sha1FileHex(present));
  EXPECT_FALSE(found.fileIdentity.empty());
  EXPECT_GT(found.modifiedTime, 0);
}

}  // namespace
