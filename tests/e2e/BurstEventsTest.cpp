// A burst of short processes that each write a file on a guarded image, through the real daemon
// in a private mount namespace: every process and every file the daemon reports reaches the cloud
// store, and none twice.
#include "common/BoundedCommand.h"
#include "e2e/support/E2eSupport.h"

#include "foundation/SqliteEasy.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kGuarded = "/opt/burst";
constexpr int kProcesses = 40;
constexpr int kAtOnce = 4;

// Every row of the cloud data store as (row type, event).
std::vector<std::pair<std::string, json>> storedRows() {
  std::vector<std::pair<std::string, json>> rows;
  for (const auto& [type, text] : cloudStoreRows()) rows.emplace_back(type, json::parse(text, nullptr, false));
  return rows;
}

std::string textAt(const json& event, const char* pointer) {
  const json::json_pointer at(pointer);
  return event.contains(at) && event[at].is_string() ? event[at].get<std::string>() : std::string();
}

struct Tally {
  std::map<int, int> created, ended;           // process events by pid
  std::map<std::string, int> seen, inventory;  // file events and inventory rows by path
};

Tally tally() {
  Tally counts;
  for (const auto& [type, event] : storedRows()) {
    if (!event.is_object()) continue;
    const std::string trigger = event.value("Trigger", "");
    const json::json_pointer pid("/From/Process/PID");
    if (type == "Event" && event.value("Type", "") == "Process" && event.contains(pid) &&
        event[pid].is_number_integer()) {
      if (trigger == "Create")
        ++counts.created[event[pid].get<int>()];
      else if (trigger == "Terminate")
        ++counts.ended[event[pid].get<int>()];
    } else if (type == "Event" && event.value("Type", "") == "File" && trigger == "Seen") {
      ++counts.seen[textAt(event, "/To/File/Path")];
    } else if (type == "Repository" && event.value("Type", "") == "File") {
      ++counts.inventory[textAt(event, "/To/File/Path")];
    }
  }
  return counts;
}

class BurstEventsTest : public EmptyDataDirectoryTest {
 protected:
  void SetUp() override {
    EmptyDataDirectoryTest::SetUp();
    if (IsSkipped()) return;
    umount2(kGuarded, MNT_DETACH);
    fs::create_directories(kGuarded);
    const std::string make = std::string(
                                 "truncate -s 32M /opt/burst.img && mkfs.ext4 -q -F /opt/burst.img "
                                 ">/dev/null 2>&1 && mount -o loop /opt/burst.img ") +
                             kGuarded;
    if (runBounded(make) != 0) GTEST_SKIP() << "cannot loop-mount an ext4 image";
    // The guard keeps to the image made here.
    outputOfChild([] {
      SqliteEasy::initialize(false);
      SettingsDatabase* settings = SettingsDatabase::instance();
      settings->open("/etc/vexo/vexo_001.dat");
      settings->setString("private.SG.GuardedMounts", kGuarded, true);
      settings->close();
      return std::string();
    });
  }
  void TearDown() override {
    umount2(kGuarded, MNT_DETACH);
    std::error_code ignored;
    fs::remove("/opt/burst.img", ignored);
  }
};

TEST_F(BurstEventsTest, ShortProcessesAndTheFilesTheyWriteAreEachStoredOnce) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();

  // Each process waits at its file's first open until the guard has named it, so each is
  // reported while it runs, and again once it has ended.
  std::vector<pid_t> pids;
  std::vector<std::string> files;
  for (int started = 0; started < kProcesses; started += kAtOnce) {
    std::vector<pid_t> batch;
    for (int i = started; i < started + kAtOnce; ++i) {
      files.push_back(std::string(kGuarded) + "/script" + std::to_string(i));
      const std::string command = "printf '#!/bin/sh\\necho %d\\n' " + std::to_string(i) + " >" + files.back();
      const pid_t child = fork();
      if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      batch.push_back(child);
    }
    for (pid_t child : batch) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    pids.insert(pids.end(), batch.begin(), batch.end());
  }

  // The seen-file handler takes five records a second: two for each file at most. The stores are
  // written by idle-class threads, which a machine busy on every core gives little time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  auto complete = [&](const Tally& counts) {
    for (pid_t pid : pids)
      if (counts.created.count(pid) == 0 || counts.ended.count(pid) == 0) return false;
    for (const std::string& file : files)
      if (counts.seen.count(file) == 0 || counts.inventory.count(file) == 0) return false;
    return true;
  };
  Tally counts = tally();
  while (!complete(counts) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    counts = tally();
  }
  for (pid_t pid : pids) {
    EXPECT_EQ(counts.created[pid], 1) << "process " << pid << " started";
    EXPECT_EQ(counts.ended[pid], 1) << "process " << pid << " ended";
  }
  for (const std::string& file : files) {
    // A file is reported for its first open and for its close after writing, each time that
    // it can be run then; its inventory row is one.
    EXPECT_GE(counts.seen[file], 1) << file;
    EXPECT_LE(counts.seen[file], 2) << file;
    EXPECT_EQ(counts.inventory[file], 1) << file;
  }
  EXPECT_EQ(daemon.log().find("queue full"), std::string::npos) << daemon.log();
}

}  // namespace
