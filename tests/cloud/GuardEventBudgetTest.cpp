// One user's events against the cloud stores: a flood of one detected content under ever new
// names adds one event a second, each user's events are kept up to the user's budget of rows and
// the rest are counted in one summary event, and another user's events are stored all the while.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/UserEventBudget.h"
#include "cloud/support/CloudClientTestPeer.h"
#include "common/TempDir.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"

namespace {

using nlohmann::json;

constexpr EventEngine kGuard = 0;
constexpr EventEngine kScanner = 1;
constexpr EventEngine kProcessMonitor = 18;
constexpr EventEngine kFirewall = 2;
constexpr EventObjectType kProcess = 0;
constexpr EventObjectType kNetwork = 5;
constexpr EventTrigger kCreate = 0;
constexpr EventTrigger kCreateConnection = 10;
constexpr EventTrigger kSeen = 19;
constexpr int64_t kStart = 1700000000;

std::string hexOf(int number, char fill) {
  std::string text = std::to_string(number);
  return std::string(64 - text.size(), fill) + text;
}

bool isSummary(const json& event) { return event.value("Type", "") == "QuorvexLog"; }

class GuardEventBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { makeClient(UserEventBudget::Limits()); }

  void makeClient(const UserEventBudget::Limits& limits) {
    client_.reset();
    CloudClientOptions options;
    options.startThreads = false;
    options.clock = [this] { return now_.load(); };
    options.userEvents = limits;
    directory_ = dir_.path() + "/";
    client_ = std::make_unique<CloudClient>(fromUtf8(directory_ + "vexo_007_03.dat"), false, fromUtf8(directory_),
                                            CloudCallbacks(), options);
    header_.Time = kStart * 1000;
    header_.Type = 2;
    header_.Trigger = 3;
    header_.Engine = kGuard;
    // The count is told in a user line; the log's own throttle is not what is tested here.
    userLineThrottle().setInterval(std::chrono::seconds(0));
  }

  void TearDown() override { userLineThrottle().setInterval(std::chrono::seconds(1)); }

  ProcessInfo processOf(const wchar_t* user, int64_t pid = 4321) {
    ProcessInfo process;
    process.processId = pid;
    process.name = L"cp";
    process.userName = user;
    process.commandLine = L"cp /tmp/a /tmp/b";
    process.executable.path = L"/usr/bin/cp";
    return process;
  }

  // A file of its own content and name; `content` names the content.
  FileDetails fileOf(int name, int content) {
    FileDetails file;
    file.path = L"/home/nobody/flood/" + std::to_wstring(name) + L".bin";
    file.size = 68;
    file.hashes.sha1 = std::string(40, 'a');
    file.hashes.sha256 = hexOf(content, 'c');
    return file;
  }

  void publish(const wchar_t* user, const FileDetails& file, EventEngine engine = kGuard) {
    EventHeader header = header_;
    header.Engine = engine;
    client_->publishFileEvent(header, processOf(user), file, DetectionInfo(), NetworkConnection());
  }

  // One event of each kind the monitors publish for a user's process.
  void publishProcess(const wchar_t* user, int64_t pid, EventTrigger trigger = kCreate) {
    EventHeader header;
    header.Category = 0;
    header.Type = kProcess;
    header.Trigger = trigger;
    header.Engine = kProcessMonitor;
    client_->publishProcessEvent(header, processOf(user, pid), processOf(L"root", 1));
  }
  void publishConnection(const wchar_t* user, int64_t port, EventTrigger trigger = kCreateConnection) {
    EventHeader header;
    header.Category = 0;
    header.Type = kNetwork;
    header.Trigger = trigger;
    header.Engine = kFirewall;
    NetworkConnection connection;
    connection.ipProtocol = 2;
    connection.direction = kTrafficOutgoing;
    connection.source.address = "127.0.0.1";
    connection.source.port = port;
    connection.destination.address = "127.0.0.1";
    connection.destination.port = 8080;
    client_->publishConnectionEvent(header, processOf(user), connection, DetectionInfo());
  }

  // The queued events, stored, then gone from the queue; the summaries apart from the others.
  std::vector<json> takeQueued(std::vector<json>* summaries = nullptr) {
    std::vector<std::string> texts = CloudClientTestPeer::queuedEventTexts(*client_);
    client_->storeQueuedEvents(texts);
    CloudClientTestPeer::clearQueues(*client_);
    std::vector<json> events;
    for (const std::string& text : texts) {
      json event = json::parse(text);
      if (!isSummary(event))
        events.push_back(std::move(event));
      else if (summaries != nullptr)
        summaries->push_back(std::move(event));
    }
    return events;
  }

  // The bytes the data store holds, its journal written back first: the journal is reused
  // whatever it held, and only the store itself grows with what is kept.
  int64_t storeBytes() {
    client_->dataStore().executeOnce("PRAGMA wal_checkpoint(TRUNCATE);");
    struct stat status {};
    return ::stat((directory_ + "vexo_007_03.dat").c_str(), &status) == 0 ? status.st_size : -1;
  }

  TempDir dir_;
  std::string directory_;
  std::atomic<int64_t> now_{kStart};
  std::unique_ptr<CloudClient> client_;
  EventHeader header_;
};

TEST_F(GuardEventBudgetTest, FloodOfOneContentAddsOneEventASecondAndDistinctContentsAreAllKept) {
  constexpr int kSeconds = 10;
  constexpr int kFilesPerSecond = 100;
  const int64_t before = storeBytes();
  int name = 0;
  for (int second = 0; second < kSeconds; ++second) {
    now_ = kStart + second;
    const int first = name;
    for (int n = 0; n < kFilesPerSecond; ++n, ++name) publish(L"nobody", fileOf(name, 7));
    const std::vector<json> events = takeQueued();
    // The first name of the second stands for the rest.
    ASSERT_EQ(events.size(), 1u) << "second " << second;
    EXPECT_EQ(events.front()["To"]["File"]["Path"], "/home/nobody/flood/" + std::to_string(first) + ".bin");
  }
  // Ten events' rows, a summary and the store's own pages; a flood stored one by one takes 100
  // times more.
  EXPECT_LE(storeBytes() - before, static_cast<int64_t>(kSeconds * 8192 + 65536));

  // Distinct contents, as many in a second as the user's budget holds, are each kept.
  now_ = kStart + kSeconds;
  for (int n = 0; n < 300; ++n) publish(L"nobody", fileOf(1000 + n, 1000 + n));
  EXPECT_EQ(takeQueued().size(), 300u);
}

TEST_F(GuardEventBudgetTest, RepeatsOfOneContentAreCountedAndTheCountIsTold) {
  testing::internal::CaptureStderr();
  for (int name = 0; name < 50; ++name) publish(L"nobody", fileOf(name, 7));
  EXPECT_EQ(takeQueued().size(), 1u);
  now_ = kStart + 1;
  publish(L"nobody", fileOf(99, 7));
  std::vector<json> summaries;
  EXPECT_EQ(takeQueued(&summaries).size(), 1u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Events of user nobody not stored one by one: 49 so far"), std::string::npos) << log;
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries.front()["To"]["Log"]["Action"], 49);
}

TEST_F(GuardEventBudgetTest, OneUsersFloodLeavesOthersAndRootsScansAlone) {
  struct Case {
    const char* name;
    const wchar_t* user;
    EventEngine engine;
  };
  for (const Case& step : {Case{"another user", L"alice", kGuard}, Case{"a scan root asked", L"root", kScanner}}) {
    SCOPED_TRACE(step.name);
    now_ = now_ + 1;
    for (int name = 0; name < 200; ++name) publish(L"nobody", fileOf(name, 5));
    EXPECT_EQ(takeQueued().size(), 1u);
    for (int name = 0; name < 3; ++name) publish(step.user, fileOf(1000 + name, 1000 + name), step.engine);
    EXPECT_EQ(takeQueued().size(), 3u);
  }
}

// Past the budget, whatever the kind of event, a user's events are counted in one summary event
// (by that user) instead of stored; another user's events are stored all the while, and the
// monitors' start-up inventory is nobody's doing.
TEST_F(GuardEventBudgetTest, EventsPastAUsersBudgetAreCountedInOneSummaryAndOtherUsersKeepTheirs) {
  UserEventBudget::Limits limits;
  limits.rowsPerSecond = 5;
  limits.burst = 20;
  limits.summarySeconds = 60;
  makeClient(limits);

  struct Kind {
    const char* name;
    std::function<void(const wchar_t* user, int n)> publish;
  };
  const Kind kinds[] = {
      {"Process", [this](const wchar_t* user, int n) { publishProcess(user, 10000 + n); }},
      {"Network", [this](const wchar_t* user, int n) { publishConnection(user, 20000 + n); }},
      {"File", [this](const wchar_t* user, int n) { publish(user, fileOf(n, n)); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // A minute apart: each kind starts with a whole budget and is told at once.
    now_ = now_ + 120;
    testing::internal::CaptureStderr();
    for (int n = 0; n < 500; ++n) kind.publish(L"nobody", n);
    const size_t kept = takeQueued().size();
    // Worth one row a process or connection, two a file event.
    EXPECT_EQ(kept, std::string(kind.name) == "File" ? 10u : 20u);
    // Another user, in the same second, is not charged for it.
    for (int n = 0; n < 3; ++n) kind.publish(L"alice", 900 + n);
    EXPECT_EQ(takeQueued().size(), 3u);

    // Told in one event: the user, how many, of which kind.
    std::vector<json> summaries;
    client_->tellHeldBackEvents();
    EXPECT_EQ(takeQueued(&summaries).size(), 0u);
    ASSERT_EQ(summaries.size(), 1u);
    const json& summary = summaries.front();
    EXPECT_EQ(summary["UserName"], "nobody");
    EXPECT_EQ(summary["Engine"], "EDR");
    EXPECT_EQ(summary["Trigger"], "Report");
    EXPECT_EQ(summary["To"]["Log"]["Action"], 500 - static_cast<int>(kept));
    const std::string details = summary["To"]["Log"]["Details"];
    EXPECT_NE(details.find("Events of user nobody not stored one by one: " + std::to_string(500 - kept) +
                           " since the last summary (" + kind.name + " " + std::to_string(500 - kept) + ")"),
              std::string::npos)
        << details;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Events of user nobody not stored one by one: "), std::string::npos) << log;

    // The budget comes back with time: five rows a second.
    now_ = now_ + 2;
    for (int n = 0; n < 100; ++n) kind.publish(L"nobody", 1000 + n);
    EXPECT_EQ(takeQueued(&summaries).size(), std::string(kind.name) == "File" ? 5u : 10u);
    // Held back again, but told only a minute after the last summary.
    client_->tellHeldBackEvents();
    summaries.clear();
    takeQueued(&summaries);
    EXPECT_TRUE(summaries.empty());
    now_ = now_ + 60;
    client_->tellHeldBackEvents();
    takeQueued(&summaries);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries.front()["To"]["Log"]["Action"], std::string(kind.name) == "File" ? 95 : 90);
  }

  // What the monitors announce when they start is stored whatever the budget holds.
  now_ = now_ + 120;
  for (int n = 0; n < 100; ++n) publishProcess(L"nobody", 30000 + n, kSeen);
  for (int n = 0; n < 100; ++n) publishConnection(L"nobody", 30000 + n, kSeen);
  EXPECT_EQ(takeQueued().size(), 200u);
}

// Users publishing on many threads at once while the periodic work tells what was held back:
// every event is either stored or counted in a summary of its user's, none twice, none lost.
TEST_F(GuardEventBudgetTest, EveryEventOfUsersOnManyThreadsIsStoredOrCountedOnce) {
  UserEventBudget::Limits limits;
  limits.rowsPerSecond = 10;
  limits.burst = 50;
  limits.summarySeconds = 1;
  makeClient(limits);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  const wchar_t* const users[] = {L"nobody", L"alice", L"bob"};
  std::atomic<bool> publishing{true};
  // Twenty seconds go by while they publish, however long that takes: each user keeps at most
  // 50 + 20 * 10 of their events.
  std::thread teller([&] {
    for (int second = 0; publishing; ++second) {
      client_->tellHeldBackEvents();
      if (second < 20) now_ = now_ + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) publishConnection(users[(t + n) % 3], 1000 + n);
    });
  for (std::thread& publisher : publishers) publisher.join();
  publishing = false;
  teller.join();
  now_ = now_ + 120;
  client_->tellHeldBackEvents();

  std::vector<json> summaries;
  const size_t stored = takeQueued(&summaries).size();
  int64_t told = 0;
  for (const json& summary : summaries) told += summary["To"]["Log"]["Action"].get<int64_t>();
  EXPECT_EQ(static_cast<int64_t>(stored) + told, kThreads * kEach);
  EXPECT_LE(stored, 3u * (50 + 20 * 10));
}

// Users past the number followed share one budget: more of their events are held back, never
// fewer, and none is lost untold.
TEST(UserEventBudgetTest, UsersPastThoseFollowedShareOneBudget) {
  UserEventBudget::Limits limits;
  limits.rowsPerSecond = 1;
  limits.burst = 2;
  UserEventBudget budget(limits);
  uint64_t admitted = 0;
  for (size_t user = 0; user < UserEventBudget::kMaxUsers + 10; ++user)
    for (int n = 0; n < 4; ++n)
      admitted += budget.admit(L"user" + std::to_wstring(user), "Process", "", 1, kStart, nullptr) ? 1 : 0;
  // Each user followed keeps two; the ten past them share two.
  EXPECT_EQ(admitted, UserEventBudget::kMaxUsers * 2 + 2);
  uint64_t told = 0;
  for (const UserEventBudget::Summary& summary : budget.dueSummaries(kStart)) told += summary.events;
  EXPECT_EQ(admitted + told, (UserEventBudget::kMaxUsers + 10) * 4);
}

// A publisher that read the clock just before another one spent the next second is not a clock
// set back: its user's budget is not made whole by it. A real step back of the clock is.
TEST(UserEventBudgetTest, OnlyARealStepBackOfTheClockMakesTheBudgetWholeAgain) {
  struct Case {
    const char* name;
    int64_t stepBack;
    uint64_t admittedAfter;
  };
  const Case cases[] = {
      {"a publisher a second late", 1, 0},
      {"a publisher a minute late", 60, 0},
      {"the clock set back an hour", 3600, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserEventBudget::Limits limits;
    limits.rowsPerSecond = 1;
    limits.burst = 5;
    UserEventBudget budget(limits);
    for (int n = 0; n < 10; ++n) budget.admit(L"nobody", "Process", "", 1, kStart, nullptr);
    uint64_t admitted = 0;
    for (int n = 0; n < 10; ++n)
      admitted += budget.admit(L"nobody", "Process", "", 1, kStart - c.stepBack, nullptr) ? 1 : 0;
    EXPECT_EQ(admitted, c.admittedAfter);
    if (c.admittedAfter != 0) continue;
    // The second after the one spent refills one row, as it would have without the late publisher.
    uint64_t next = 0;
    for (int n = 0; n < 5; ++n) next += budget.admit(L"nobody", "Process", "", 1, kStart + 1, nullptr) ? 1 : 0;
    EXPECT_EQ(next, 1u);
  }
}

}  // namespace
