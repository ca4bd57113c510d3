// A write the guard reports reaches the process-wide autorun monitor through the dispatcher's
// listener table. Kept in a program of its own: the monitor instance lives until the program ends.
#include "protection/FileChangeDispatcher.h"

#include "cloud/CloudClient.h"
#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/SqliteEasy.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

TEST(AutorunChangeDispatch, WriteToAListedScriptGivesOneChangeEvent) {
  TempDir data;
  TempDir root;
  dataDirectory = fromUtf8(data.path() + "/");
  SqliteEasy::initialize(false);
  SettingsDatabase::instance()->open(data.file("vexo_001.dat"));
  CloudClientOptions options;
  options.startThreads = false;
  CloudClient cloud(fromUtf8(data.file("vexo_007_03.dat")), false, dataDirectory, CloudCallbacks(), options);
  setProcessCloudClient(&cloud);
  // The accounts are the machine's (the users and groups monitor's), whose homes this root
  // does not hold: only the script is an autorun item here.
  const std::string script = root.write("etc/init.d/svc", "#!/bin/sh\n");
  chmod(script.c_str(), 0755);
  setSystemRoot(root.path());

  {
    FileChangeDispatcher dispatcher(fileChangeListeners());
    dispatcher.postChange({2, "/etc/init.d/svc", 1});
    dispatcher.postChange({2, "/etc/init.d/other", 1});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (dispatcher.counters().changesHandled < 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(dispatcher.counters().changesHandled, 2u);
  }
  setSystemRoot("");
  setProcessCloudClient(nullptr);

  std::vector<nlohmann::json> items;
  std::vector<CloudClient::KeyPair> keys;
  nlohmann::json state;
  int64_t saved = 0;
  int64_t last = 0;
  cloud.readVendorBatch(100, items, state, keys, saved, last);
  // The first change made the monitor: its first scan sees the item, then the change.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["Trigger"], "Seen");
  EXPECT_EQ(items[0]["To"]["Autorun"]["CommandLine"], "/etc/init.d/svc");
  EXPECT_EQ(keys[1].first, "Event");
  EXPECT_EQ(items[1]["Trigger"], "Change");
  EXPECT_EQ(items[1]["To"]["Autorun"]["CommandLine"], "/etc/init.d/svc");
  // The file's facts, digests through the file hash cache among them.
  EXPECT_EQ(items[1]["To"]["Autorun"]["File"]["Hash"]["SHA256"],
            "a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf");
}
