// An on-access guard for the tests of the service core: it remembers what it was asked to do
// and the state that leaves it in, and guards nothing.
#pragma once

#include <string>
#include <vector>

#include "protection/IOnAccessGuard.h"

class RecordingGuard : public IOnAccessGuard {
 public:
  void init(AccessVerdictFn* slot) override {
    calls.push_back("init");
    verdict = slot;
  }
  void start() override {
    calls.push_back("start");
    active = true;
  }
  void stop() override {
    calls.push_back("stop");
    active = false;
  }
  void finalize() override {}
  void addCleanPath(const std::string&) override {}
  bool isCleanPath(const std::string&) override { return false; }
  void removeCleanPath(const std::string&) override {}
  void clearCleanPaths() override { ++cleared; }
  bool isActive() override { return active; }

  // "init", "start" and "stop", in call order.
  std::vector<std::string> calls;
  AccessVerdictFn* verdict = nullptr;
  bool active = false;
  int cleared = 0;
};
