#include "management/RemoteCommands.h"

#include "management/support/ManagementTestSupport.h"
#include "transfer/ExactTransfer.h"
#include "service/ServiceTimer.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <linux/reboot.h>
#include <pthread.h>

namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the power command's hooks saw, in order, with the name of the thread that called them.
struct PowerEvents {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> seen;

  void add(const std::string& event) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(event + " on " + name);
    changed.notify_all();
  }
  std::vector<std::string> waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, limit, [&] { return seen.size() >= count; });
    return seen;
  }
};

class RemoteCommandsTest : public ManagementDatabaseSuite {
 protected:
  void SetUp() override {
    RemoteCommandHooks& hooks = remoteCommandHooks();
    hooks = RemoteCommandHooks{};
    hooks.startScan = [this](std::int32_t type, std::int32_t taskId, std::int32_t origin) {
      scans.emplace_back(type, taskId, origin);
      return scanStarts;
    };
    // Never the machine's own: a command reaching these only records that it did.
    hooks.powerDelayMilliseconds = 100;
    hooks.sync = [this] { power->add("sync"); };
    hooks.reboot = [this](int command) {
      power->add(command == LINUX_REBOOT_CMD_RESTART     ? "restart"
                 : command == LINUX_REBOOT_CMD_POWER_OFF ? "power-off"
                                                         : "other");
      return -1;
    };
  }
  void TearDown() override { remoteCommandHooks() = RemoteCommandHooks{}; }

  std::string exchange(std::int16_t type, const std::string& body, int* result) {
    return exchangePacket(certificates(), type, static_cast<std::int32_t>(body.size()), body, result);
  }

  std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> scans;
  bool scanStarts = true;
  // Shared with the power threads, which may outlive a failed test.
  std::shared_ptr<PowerEvents> power = std::make_shared<PowerEvents>();
};

// Scan types 0 and 1 start the whole-system and the home-folder scans with their origin codes;
// any other type ends the connection after its line.
TEST_F(RemoteCommandsTest, ScanRequestsStartTheirScanTasks) {
  struct Case {
    std::int32_t scanType;
    bool starts;
    int result;
    std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> started;
    std::string line;
  } cases[] = {
      {0, true, 0, {{2, 77, 12}}, "| INFO  | Scan started, taskid: 77"},
      {1, true, 0, {{1, 77, 11}}, "| INFO  | Scan started, taskid: 77"},
      {1, false, 0, {{1, 77, 11}}, "| INFO  | Failed to start scan, taskid: 77"},
      {2, true, 1, {}, "| INFO  | Scan type not supported: task id = 77, scan type = 2"},
      {-1, true, 1, {}, "| INFO  | Scan type not supported: task id = 77, scan type = -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scanType);
    scans.clear();
    scanStarts = c.starts;
    int result = -1;
    testing::internal::CaptureStderr();
    const std::string sent = exchange(5014, bytesOf<std::int32_t>(77) + bytesOf<std::int32_t>(c.scanType), &result);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sent, "");
    EXPECT_EQ(scans, c.started);
    EXPECT_TRUE(contains(log, c.line)) << log;
  }
  // A request cut short starts nothing and ends the connection.
  scans.clear();
  int result = -1;
  exchangePacket(certificates(), 5014, 8, bytesOf<std::int32_t>(77), &result, true);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(scans.empty());
}

// Types 1 and 2 are answered 0 and, after the delay, flush the file systems and then make the
// reboot call on the thread "sleepPowerCommand"; other types start nothing.
TEST_F(RemoteCommandsTest, PowerCommandsFlushBeforeTheRebootCall) {
  struct Case {
    std::string body;
    char reply;
    std::vector<std::string> events;
    std::string line;
  } cases[] = {
      {R"({"shutdownType": 1, "postponeTime": 5, "adminMessage": "x"})",
       0,
       {"sync on sleepPowerComma", "restart on sleepPowerComma"},
       "Task Manager :: Couldnt Restart the system !"},
      {R"({"shutdownType": 2})",
       0,
       {"sync on sleepPowerComma", "power-off on sleepPowerComma"},
       "Task Manager :: Couldnt Power OFF the system !"},
      {R"({"shutdownType": 0})", 1, {}, ""},
      {R"({"shutdownType": 3})", 1, {}, ""},
      {R"({"shutdownType": 7})", 0, {}, ""},
      {R"({"shutdownType": "1"})", 1, {}, ""},  // no integer: type 0
      {"not json", 1, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    power = std::make_shared<PowerEvents>();
    SetUp();  // the hooks capture the new record
    int result = -1;
    testing::internal::CaptureStderr();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(5045, c.body, &result), packetHeaderBytes(5046, 0) + std::string(1, c.reply));
    EXPECT_EQ(result, 0);
    // The reply does not wait for the delay; the command waits it out.
    const std::vector<std::string> seen =
        c.events.empty() ? power->waitFor(1, 400ms) : power->waitFor(c.events.size(), 3000ms);
    // Room for the thread's log line after the last hook (it cannot be watched while stderr
    // is captured); generous, since a sanitizer build on a loaded machine is slow.
    std::this_thread::sleep_for(c.line.empty() ? 50ms : 500ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, c.events);
    if (!c.events.empty()) {
      EXPECT_GE(std::chrono::steady_clock::now() - sent, 100ms);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(contains(log, c.line)) << log;
    }
  }
  // A body cut short ends the connection.
  int result = -1;
  exchangePacket(certificates(), 5045, 40, R"({"shutdownType": 1)", &result, true);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(power->waitFor(1, 300ms).empty());
}

// The fixed answers read their bodies off the stream in pieces, whatever their size within the
// cap, and leave the next packet in step; a refused or short body ends the connection unanswered.
TEST_F(RemoteCommandsTest, FixedAnswersDropTheirBodies) {
  struct Case {
    std::int16_t type;
    std::int32_t length;
    std::size_t bodyBytes;  // sent after the header; 5033's body is 8,196 bytes whatever the length
    bool cut;
    int result;
    std::string reply;
  } cases[] = {
      {5033, 0, 8196, false, 0, packetHeaderBytes(5034, 0) + bytesOf<std::int32_t>(2)},
      {5033, 8196, 8000, true, 1, ""},
      {5043, 100, 100, false, 0, packetHeaderBytes(5044, 0) + std::string(1, 1)},
      {5064, 0, 0, false, 0, packetHeaderBytes(5044, 0) + std::string(1, 1)},
      {5064, 200000, 200000, false, 0, packetHeaderBytes(5044, 0) + std::string(1, 1)},
      {5051, 70000, 70000, false, 0, packetHeaderBytes(5052, 0) + bytesOf<std::int32_t>(1)},
      {5051, 70000, 69999, true, 1, ""},
      {5051, -1, 0, false, 1, ""},
      {5043, kMaxBodyInMemory + 1, 0, false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.length));
    const std::string next = "NEXT";
    const std::string body = std::string(c.bodyBytes, 'x') + (c.cut || c.result != 0 ? "" : next);
    std::string after;
    int result = -1;
    const std::string sent = exchangePacket(certificates(), c.type, c.length, body, &result, c.cut, [&](SSL* client) {
      if (c.result == 0) {
        after.resize(next.size());
        if (sslReceiveExactly(client, after.data(), 4, 5) != 4) after.clear();
      }
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sent, c.reply);
    if (c.result == 0) {
      EXPECT_EQ(after, next);
    }
  }
}

// A temporary disable switches an unlocked module off until now + duration minutes and answers
// with the system details; the service timer switches it on again once that time has passed. A
// duration of 0 or less is stored as it is, which the timer never reaches.
TEST_F(RemoteCommandsTest, TemporaryDisableSwitchesModulesOffUntilTheFinishTime) {
  SettingsDatabase& settings = *SettingsDatabase::instance();
  struct Case {
    const char* name;
    std::string body;
    int locks;                               // DC__Lock and SG__Lock
    std::int32_t deviceActive, guardActive;  // afterwards
    std::int64_t deviceFinish, guardFinish;  // afterwards, relative to now where marked
    bool relative;
  } cases[] = {
      {"device control for 30 minutes", R"({"duration": 30, "DC_temporaryDisable": 1})", 0, 0, 1, 1800, 77, true},
      {"both for 1 minute", R"({"duration": 1, "DC_temporaryDisable": 1, "SG_temporaryDisable": 1})", 0, 0, 0, 60, 60,
       true},
      {"locked", R"({"duration": 30, "DC_temporaryDisable": 1, "SG_temporaryDisable": 1})", 1, 1, 1, 77, 77, false},
      {"until changed", R"({"duration": 0, "DC_temporaryDisable": 1})", 0, 0, 1, 0, 77, false},
      {"a flag other than 1", R"({"duration": 5, "DC_temporaryDisable": 2, "SG_temporaryDisable": true})", 0, 1, 1, 77,
       77, false},
      {"no JSON", "[1]", 0, 1, 1, 77, 77, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.setInt("DC.Active", 1, true);
    settings.setInt("SG.Active", 1, true);
    settings.setInt("private.DC_finishTime", 77, true);
    settings.setInt("private.SG_finishTime", 77, true);
    settings.setInt("DC__Lock", c.locks, true);
    settings.setInt("SG__Lock", c.locks, true);
    int result = -1;
    const std::time_t now = std::time(nullptr);
    const std::string sent = exchange(5070, c.body, &result);
    EXPECT_EQ(result, 0);
    ASSERT_GT(sent.size(), 7u);
    EXPECT_EQ(sent.substr(0, 7), packetHeaderBytes(5050, static_cast<std::int32_t>(sent.size() - 7)));
    const nlohmann::json details = nlohmann::json::parse(sent.substr(7), nullptr, false);
    EXPECT_EQ(details.value("guardsActive", 0) & 16, c.deviceActive == 1 ? 16 : 0);
    EXPECT_EQ(settings.getInt("DC.Active", -1), c.deviceActive);
    EXPECT_EQ(settings.getInt("SG.Active", -1), c.guardActive);
    const std::int64_t base = c.relative ? now : 0;
    EXPECT_NEAR(settings.getInt("private.DC_finishTime", -1), c.deviceFinish == 77 ? 77 : base + c.deviceFinish, 2);
    EXPECT_NEAR(settings.getInt("private.SG_finishTime", -1), c.guardFinish == 77 ? 77 : base + c.guardFinish, 2);
  }
  settings.setInt("DC__Lock", 0, true);
  settings.setInt("SG__Lock", 0, true);

  // The timer: not before the finish time, then on again.
  settings.setInt("DC.Active", 1, true);
  int result = -1;
  exchange(5070, R"({"duration": 30, "DC_temporaryDisable": 1})", &result);
  const std::int32_t finish = settings.getInt("private.DC_finishTime", 0);
  runServiceTimerPass(settings, nullptr, finish - 1);
  EXPECT_EQ(settings.getInt("DC.Active", -1), 0);
  runServiceTimerPass(settings, nullptr, finish + 1);
  EXPECT_EQ(settings.getInt("DC.Active", -1), 1);
  EXPECT_EQ(settings.getInt("private.DC_finishTime", 0), -1);

  // With a finish time of 0 it stays off.
  exchange(5070, R"({"duration": 0, "DC_temporaryDisable": 1})", &result);
  runServiceTimerPass(settings, nullptr, std::time(nullptr) + 100000000);
  EXPECT_EQ(settings.getInt("DC.Active", -1), 0);

  // A body cut short changes nothing and ends the connection.
  settings.setInt("DC.Active", 1, true);
  EXPECT_EQ(exchangePacket(certificates(), 5070, 50, R"({"duration": 30, "DC_temp)", &result, true), "");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(settings.getInt("DC.Active", -1), 1);
}

}  // namespace
