#pragma once

#include "cloud/EventDocument.h"
#include "common/TempDir.h"
#include "foundation/SqliteEasy.h"
#include "foundation/SystemRoot.h"
#include "settings/SettingsDatabase.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A fixture machine for the monitors that read files: a temporary system root the monitor reads
// its directories from, a settings database of its own and the events it publishes, captured.
class InventoryFixture {
 public:
  InventoryFixture() {
    SqliteEasy::initialize(false);
    settings.open(data.file("vexo_001.dat"));
    setSystemRoot(root.path());
  }
  ~InventoryFixture() { setSystemRoot(""); }

  std::function<void(const EventDocument&)> publisher() {
    return [this](const EventDocument& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    };
  }
  // A monitor's options for calls the test makes itself: its settings and capture, no thread of
  // its own, and no rest between two calls.
  template <class Options>
  Options calledOptions() {
    Options options;
    options.settings = &settings;
    options.publish = publisher();
    options.startThread = false;
    options.minimumInterval = std::chrono::milliseconds(0);
    return options;
  }
  std::vector<EventDocument> takeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(events_);
  }
  // The triggers of the captured events, in order, and forgets them.
  std::vector<int> takeTriggers() {
    std::vector<int> triggers;
    for (const EventDocument& event : takeEvents())
      triggers.push_back(triggerCode(event["Trigger"].get<std::string>()));
    return triggers;
  }
  static int triggerCode(const std::string& name) {
    return name == "Create" ? 0 : name == "Remove" ? 15 : name == "Seen" ? 19 : -1;
  }

  TempDir root;
  TempDir data;
  // On the heap, as in MonitorWorld: the locks of a database on the stack never end, and the
  // thread checker took a later test's, at the same address, for the old ones.
  std::unique_ptr<SettingsDatabase> settingsOwner = std::make_unique<SettingsDatabase>();
  SettingsDatabase& settings = *settingsOwner;

 private:
  std::mutex mutex_;
  std::vector<EventDocument> events_;
};
