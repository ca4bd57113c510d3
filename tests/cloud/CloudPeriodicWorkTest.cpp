/*
 * Runs the client's periodic work against a scripted clock and checks the agent state it collects.
 * The fixture's callbacks give fixed answers and count their calls, which shows which timer fired.
 * Schedule and purge tests start the client's thread, move the clock, wait for whole passes and
 * then read the counters and the stored settings. Tests of the collected state start no thread and
 * call the client directly, so they can change the facts between calls. The fixture builds its
 * clients on one store path, so a store written before the client starts decides what the first
 * pass finds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/support/CloudClientTestPeer.h"
#include "common/TempDir.h"
#include "foundation/TextEncoding.h"

namespace {

using nlohmann::json;

// Expected times are offsets from this start. A stored purge time of 0 lies so far before it that
// a purge is due at once.
constexpr int64_t kStart = 1800000000;
constexpr int64_t kDay = 86400;

// Polls every 2 ms on the steady clock, so moving the scripted clock cannot shorten or extend the
// wait. The predicate is tested before the deadline, so a condition that already holds succeeds
// without sleeping. Returns false on timeout and leaves the reporting to the caller.
template <typename Predicate>
bool waitFor(Predicate done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives -1 for a setting that is absent or has no "lastPurge", a value no expected time equals.
// Text that is not JSON makes the parse throw, so the client must have rewritten a damaged setting
// before this reads it.
int64_t lastPurge(const std::string& text) {
  const json state = json::parse(text.empty() ? "{}" : text);
  return state.value("lastPurge", int64_t{-1});
}

class CloudPeriodicWorkTest : public ::testing::Test {
 protected:
  std::wstring directory() const { return fromUtf8(dir_.path() + "/"); }
  std::wstring storePath() const { return directory() + L"vexo_007_03.dat"; }

  // Counting callbacks with fixed answers; the facts are the test's to change.
  CloudCallbacks scripted() {
    // The lambdas capture the fixture, so a client must be destroyed before it; the tests hold
    // their clients in local variables for that.
    CloudCallbacks callbacks;
    callbacks.fillAgentStatus = [this](AgentStateRecord* record) {
      ++refreshes_;
      record->Quorvex.Version = "9.9.9";
    };
    callbacks.getMachineFacts = [this](MachineFacts& facts) {
      ++collections_;
      facts = facts_;
    };
    callbacks.getPackagesJson = [this](json& packages, bool rescan) {
      ++packageLists_;
      EXPECT_FALSE(rescan);
      packages = json::array({{{"Name", "bash"}}});
      return true;
    };
    callbacks.isTelvoEnabled = [this] { return edrServerOn_.load(); };
    callbacks.isVendorCloudEnabled = [this] { return vendorCloudOn_.load(); };
    callbacks.getAutorunsJson = [this](json& autoruns, bool rescan) {
      ++autorunLists_;
      EXPECT_TRUE(rescan);
      // The list is filled in whatever the result says, which lets a test tell a failed read with
      // data from a missing list.
      autoruns = json::array({{{"ID", "cron.daily"}}});
      return autorunsReadable_;
    };
    return callbacks;
  }

  std::unique_ptr<CloudClient> make(bool threads, bool hasQmcSync = false) {
    CloudClientOptions options;
    options.startThreads = threads;
    // The client asks for the time through this hook, so storing to now_ moves its timers without
    // real waiting.
    options.clock = [this] { return now_.load(); };
    // A pause of 1 ms keeps the wait for two passes short.
    options.periodicPause = std::chrono::milliseconds(1);
    return std::make_unique<CloudClient>(storePath(), hasQmcSync, directory(), scripted(), options);
  }

  // Two whole passes after the call: the second began after the clock was set.
  static void passTwice(CloudClient& client) {
    // The pass running at this moment may already have read the old time. With the counter at 5
    // the target is 7: reaching 6 may only end that old pass, while the one that ends at 7 began
    // afterwards. A timeout is a fatal failure that leaves this helper only, so the caller still
    // runs its own checks.
    const uint64_t target = CloudClientTestPeer::periodicPasses(client) + 2;
    ASSERT_TRUE(waitFor([&] { return CloudClientTestPeer::periodicPasses(client) >= target; }));
  }

  static json stateOf(CloudClient& client) { return client.getAgentStateJson(); }

  TempDir dir_;
  // Values shared with the periodic thread while it runs are atomic. autorunsReadable_ and facts_
  // are plain because only tests that start no thread change them.
  std::atomic<int64_t> now_{kStart};
  std::atomic<int> refreshes_{0};
  std::atomic<int> collections_{0};
  std::atomic<int> packageLists_{0};
  std::atomic<int> autorunLists_{0};
  bool autorunsReadable_ = true;
  std::atomic<bool> edrServerOn_{false};
  std::atomic<bool> vendorCloudOn_{true};
  MachineFacts facts_;
};

// ---- Periodic thread. ----

TEST_F(CloudPeriodicWorkTest, TimersRunOnTheirIntervalsFromAFreshStart) {
  // The first pass refreshes and collects at once, but the autorun list waits for its first full
  // interval.
  auto client = make(true);
  passTwice(*client);
  VLCloud& store = client->dataStore();
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(collections_, 1);
  // The stored copy equals the state in memory only if the refresh came before the collection that
  // stored it, since a refresh alone does not write this setting.
  EXPECT_EQ(json::parse(store.getConfig("SystemInfo", "{}")), stateOf(*client));
  EXPECT_EQ(json::parse(store.getConfig("softwares", "{}")), (json{{"entries", json::array({{{"Name", "bash"}}})}}));
  EXPECT_EQ(store.getConfig("autoruns", ""), "");

  // The clock moves forward; each row holds the totals after two passes at that time.
  const struct Step {
    int64_t offset;
    int refreshes;
    int collections;
    int autoruns;
    int64_t dataPurge;  // "lastPurge" of each store, as an offset from the start
    int64_t filePurge;
  } steps[] = {
      {90, 1, 1, 0, 0, 0},
      {91, 2, 1, 0, 0, 0},
      {600, 3, 1, 0, 0, 0},
      {601, 3, 1, 1, 0, 0},
      {901, 4, 2, 1, 0, 0},
      {14400, 5, 3, 2, 0, 0},
      {14401, 5, 3, 2, 14401, 0},
      {90000, 6, 4, 3, 90000, 0},
      {90001, 6, 4, 3, 90000, 90001},
      // The clock set back an hour: the three timers run at once, the purges wait.
      {90001 - 3600, 7, 5, 4, 90000, 90001},
      {90001 - 3599, 7, 5, 4, 90000, 90001},
  };
  // A timer fires when more than its interval has passed since its own last run: 90 s for the
  // refresh, 600 s for autoruns, 900 s for the collection, 14400 s for the data purge and 90000 s
  // for the file purge. At 600 the refresh runs, as 600 - 91 = 509; at 601 it does not, being 1 s
  // old, but the autoruns do. After the clock goes back the timers restart from the new time, so
  // one second later nothing runs.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.offset);
    now_ = kStart + step.offset;
    passTwice(*client);
    EXPECT_EQ(refreshes_, step.refreshes);
    EXPECT_EQ(collections_, step.collections);
    EXPECT_EQ(autorunLists_, step.autoruns);
    EXPECT_EQ(lastPurge(store.getConfig("purgeData", "")), kStart + step.dataPurge);
    EXPECT_EQ(lastPurge(client->fileStoreRef().getConfig("filePurgeData", "")), kStart + step.filePurge);
  }
  EXPECT_EQ(json::parse(store.getConfig("autoruns", "{}")), (json{{"entries", json::array({{{"ID", "cron.daily"}}})}}));
  // The package list is stored on the first pass only.
  EXPECT_EQ(packageLists_, 1);
  // Two data purges ran, counted by the store.
  EXPECT_EQ(store.getConfig("VacuumPeriod", "0"), "2");
}

TEST_F(CloudPeriodicWorkTest, StoredPurgeTimesDecideTheFirstPass) {
  const struct Case {
    const char* name;
    std::string stored;  // "purgeData" before the start; empty: none
    int64_t expectedLastPurge;
    const char* purges;
  } cases[] = {
      {"purged at the epoch", R"({"lastPurge":0})", kStart, "1"},
      {"unreadable text", "not json", kStart, "1"},
      {"purged just now", R"({"lastPurge":)" + std::to_string(kStart - 60) + "}", kStart - 60, "0"},
      {"none stored", "", kStart, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new store, or the purge count and time of the previous case would carry
    // over. The previous client is gone by now, as it lives inside the loop body.
    std::remove((dir_.path() + "/vexo_007_03.dat").c_str());
    // The inner scope closes this store before the client opens the same path.
    if (!c.stored.empty()) {
      VLCloud store(storePath());
      store.setConfig("purgeData", c.stored);
    }
    auto client = make(true);
    passTwice(*client);
    // An overdue or unreadable time causes a purge and is replaced by the current time. A time 60
    // s old is left alone. With nothing stored the current time is recorded without a purge, so a
    // new store waits a full interval.
    EXPECT_EQ(lastPurge(client->dataStore().getConfig("purgeData", "")), c.expectedLastPurge);
    EXPECT_EQ(client->dataStore().getConfig("VacuumPeriod", "0"), c.purges);
  }
}

// With the EDR server synchronised, rows it has taken go after one day; otherwise rows the
// vendor cloud has taken go at once and the rest after 180 days. With the vendor cloud off and
// the EDR server on, what the EDR server has taken goes at once: nobody else will take it.
TEST_F(CloudPeriodicWorkTest, PurgeRuleFollowsTheEdrSyncAndTheDestinationsSwitchedOn) {
  enum { kSync, kNoSync, kVendorOff, kBothOn, kModes };
  const char* const modeNames[kModes] = {"synchronised", "not synchronised", "vendor cloud off", "both switched on"};
  const struct Row {
    const char* name;
    int sentToEdr;
    int sentToVendor;
    int64_t ageDays;
    // Columns follow the order of the enum above. A row 200 days old that nobody has taken goes
    // only in the unsynchronised mode, because the 180-day limit does not apply in the others.
    bool kept[kModes];
  } rows[] = {
      {"taken by the EDR server, two days old", 1, 0, 2, {false, true, false, false}},
      {"taken by nobody, two days old", 0, 0, 2, {true, true, true, true}},
      {"taken by the vendor cloud only, new", 0, 1, 0, {true, false, true, true}},
      {"taken by the EDR server, new", 1, 0, 0, {true, true, false, true}},
      {"taken by nobody, 200 days old", 0, 0, 200, {true, false, true, true}},
  };
  for (int mode = 0; mode < kModes; ++mode) {
    SCOPED_TRACE(modeNames[mode]);
    // The last two modes are synchronised as well, so they differ from the first only in the
    // switches. With both on, the one-day rule still holds: a new row taken by the EDR server
    // stays, and it goes only when the vendor cloud is off.
    const bool sync = mode != kNoSync;
    edrServerOn_ = mode == kVendorOff || mode == kBothOn;
    vendorCloudOn_ = mode != kVendorOff;
    std::remove((dir_.path() + "/vexo_007_03.dat").c_str());
    {
      VLCloud store(storePath());
      // Makes the purge due on the first pass, so the test need not move the clock.
      store.setConfig("purgeData", R"({"lastPurge":0})");
      for (const Row& row : rows) {
        // The clock is set again before each insertion to give the row its age. Two days old means
        // stored at kStart - 172800, while the client later runs at kStart.
        store.setClock([&] { return kStart - row.ageDays * kDay; });
        store.addCloudData("Event", json{{"row", row.name}}, json{{"data", 1}}, row.sentToEdr, row.sentToVendor);
      }
    }
    auto client = make(true, sync);
    passTwice(*client);
    for (const Row& row : rows) {
      EXPECT_EQ(client->dataStore().containsKeyObject("Event", json{{"row", row.name}}), row.kept[mode]) << row.name;
    }
  }
}

// ---- Agent state and system information. ----

TEST_F(CloudPeriodicWorkTest, SystemInfoTakesTheMachineFacts) {
  auto client = make(false);
  const int version = client->dataStore().version();
  // The version becomes part of the expected ModelVersion below, so an unset one must not go
  // unnoticed.
  ASSERT_GT(version, 0);
  facts_.os = {"Debian GNU/Linux 12 (kernel 6.1.0)", "12 (bookworm)", "host-\xc3\xa9", "Desktop", 1650000000};
  // Each entry holds path, free and total, in that order. The cases cover an uneven division, a
  // total of zero and a full disk.
  facts_.mountedPoints = {{"/", 50, 101}, {"/empty", 0, 0}, {"/full", 0, 7}};

  const struct Case {
    const char* systemType;
    const char* typeName;
    bool memoryKnown;
    uint64_t total;
    uint64_t free;
    // Percentages round up: 1 used of 3 gives 34, and 51 of 101 gives 51. A total of zero gives 0
    // instead of a division by zero, and unknown memory gives zeros even when numbers are present.
    // In the last case used times 100 is 3e19, beyond the 1.8e19 that 64 bits hold, yet 75 is
    // expected.
    json ram;
  } cases[] = {
      {"Desktop", "Desktop", true, 1000, 333, {{"Total", 1000}, {"Free", 333}, {"Used", 667}, {"UsedPercentage", 67}}},
      {"VM", "VM", true, 3, 2, {{"Total", 3}, {"Free", 2}, {"Used", 1}, {"UsedPercentage", 34}}},
      {"Server", "", true, 0, 0, {{"Total", 0}, {"Free", 0}, {"Used", 0}, {"UsedPercentage", 0}}},
      {"", "", false, 1000, 1, {{"Total", 0}, {"Free", 0}, {"Used", 0}, {"UsedPercentage", 0}}},
      // Above 2^64 / 100 bytes the percentage must not wrap.
      {"Desktop",
       "Desktop",
       true,
       400000000000000000ull,
       100000000000000000ull,
       {{"Total", 400000000000000000ll},
        {"Free", 100000000000000000ll},
        {"Used", 300000000000000000ll},
        {"UsedPercentage", 75}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.systemType);
    facts_.os.systemType = c.systemType;
    facts_.memoryKnown = c.memoryKnown;
    facts_.memory = {c.total, c.free};
    client->collectSystemInfo();
    const json state = stateOf(*client);
    EXPECT_EQ(state["Quorvex"]["ModelVersion"], "3." + std::to_string(version) + ".23.1");
    EXPECT_EQ(state["ComputerName"], "host-\xc3\xa9");
    // "Server" is expected to give an empty type, as an empty input does.
    EXPECT_EQ(state["System"]["Type"], c.typeName);
    EXPECT_EQ(state["System"]["CPU"]["Model"], "Debian GNU/Linux 12 (kernel 6.1.0)");
    EXPECT_EQ(state["System"]["OS"]["Type"], "Linux");
    EXPECT_EQ(state["System"]["OS"]["InstallDate"], 1650000000);
    EXPECT_EQ(state["System"]["OS"]["Version"], "12 (bookworm)");
    EXPECT_EQ(state["System"]["OS"]["Name"], "Debian GNU/Linux 12 (kernel 6.1.0)");
    EXPECT_EQ(state["System"]["OS"]["FullName"], "Debian GNU/Linux 12 (kernel 6.1.0)");
    EXPECT_EQ(state["System"]["RAM"], c.ram);
    EXPECT_EQ(state["System"]["Partitions"],
              json::parse(R"([{"DriveLetter":"/","Total":101,"Free":50,"Used":51,"UsedPercentage":51},
                                  {"DriveLetter":"/empty","Total":0,"Free":0,"Used":0,"UsedPercentage":0},
                                  {"DriveLetter":"/full","Total":7,"Free":0,"Used":7,"UsedPercentage":100}])"));
    EXPECT_EQ(json::parse(client->dataStore().getConfig("SystemInfo", "{}")), state);
  }
}

TEST_F(CloudPeriodicWorkTest, NoNetworkCardKeepsThePreviousOnes) {
  auto client = make(false);
  client->collectSystemInfo();
  json state = stateOf(*client);
  // With no earlier cards to keep, the members still exist, as an empty array and an empty string.
  EXPECT_EQ(state["System"]["NetworkCards"], json::array());
  EXPECT_EQ(state["IP"], "");

  NetworkCard first;
  first.name = "eth0";
  first.macAddress = "52:54:00:12:34:56";
  first.ipv4Address = "10.0.0.5";
  first.ipv6Address = "fe80::1";
  first.ipv4WithPrefix = "10.0.0.5/24";
  NetworkCard second = first;
  second.name = "eth1";
  second.ipv4Address = "10.0.1.5";
  facts_.networkCards = {first, second};
  client->collectSystemInfo();
  const json withCards = stateOf(*client);
  // The top-level IP and MAC come from the first card, so the order of the cards matters.
  EXPECT_EQ(withCards["IP"], "10.0.0.5");
  EXPECT_EQ(withCards["MAC"], "52:54:00:12:34:56");
  EXPECT_EQ(withCards["System"]["NetworkCards"].size(), 2u);
  EXPECT_EQ(withCards["System"]["NetworkCards"][1]["IP"], "10.0.1.5");

  facts_.networkCards.clear();
  client->collectSystemInfo();
  // Comparing the whole state shows that the top-level IP and MAC survive along with the card
  // list.
  EXPECT_EQ(stateOf(*client), withCards);
}

TEST_F(CloudPeriodicWorkTest, RefreshWritesStatusAndIdOverTheCollectedFacts) {
  auto client = make(false);
  EXPECT_EQ(stateOf(*client), json::object());
  facts_.os.hostName = "box";
  client->collectSystemInfo();
  // Plants a known value after the collection has stored its own, so a write by the refresh would
  // show up below.
  client->dataStore().setConfig("SystemInfo", "{}");
  client->refreshAgentState();
  const json state = stateOf(*client);
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(state["ID"], client->getClientId());
  EXPECT_EQ(state["Quorvex"]["Version"], "9.9.9");
  EXPECT_EQ(state["ComputerName"], "box");
  // The refresh keeps its JSON to itself.
  EXPECT_EQ(client->dataStore().getConfig("SystemInfo", ""), "{}");

  // A client built without the status entry still gets its id written.
  CloudClientOptions options;
  options.startThreads = false;
  TempDir other;
  // A directory of its own keeps this client off the store that the first one still has open.
  const std::wstring otherDirectory = fromUtf8(other.path() + "/");
  CloudClient bare(otherDirectory + L"vexo_007_03.dat", false, otherDirectory, CloudCallbacks(), options);
  bare.refreshAgentState();
  EXPECT_EQ(bare.getAgentStateJson()["ID"], bare.getClientId());
}

TEST_F(CloudPeriodicWorkTest, UnreadableAutorunListIsLoggedAndStoredAsReturned) {
  auto client = make(false);
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable);
    autorunsReadable_ = readable;
    // The capture covers just this call; it has to end before the checks, so that their output is
    // not swallowed.
    testing::internal::CaptureStderr();
    client->storeAutorunList();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("| INFO  | [CloudClient][AutorunMonitor] Couldnt get Autorun list\n\n") != std::string::npos,
              !readable)
        << log;
    EXPECT_EQ(json::parse(client->dataStore().getConfig("autoruns", "{}")),
              (json{{"entries", json::array({{{"ID", "cron.daily"}}})}}));
  }
}

}  // namespace
