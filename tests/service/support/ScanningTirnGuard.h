// The kernel-module guard vetting through the real verdict function: the real scanner with a
// bundle that lists kListedContent by its MD5, the clean jobs with the real final action, and a
// guard whose control script does nothing. Whichever device the test binds stands behind it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/TempDir.h"
#include "protection/FileChangeDispatcher.h"
#include "protection/TIRNOnAccessGuard.h"
#include "service/CleanJobs.h"
#include "service/FinalAction.h"
#include "service/OnAccessGuardChoice.h"
#include "service/ServiceBody.h"
#include "service/support/ListedHashScanner.h"

inline const std::string kListedContent = "this exact content is listed by its MD5 digest\n";

// Begins the scanner over root's "data/" and starts the clean jobs. Empty on success.
inline std::string beginListedScanning(const TempDir& root) {
  const std::string data = root.file("data/");
  std::filesystem::create_directories(data + "Temp");
  const std::string error = beginScannerListing(data, "Test.Hash.5", kListedContent);
  if (!error.empty()) return error;
  serviceRunning = true;
  startCleanJobs([](CleanJobItem& item) { runFinalAction(item); });
  return "";
}

// The guard started over the bound device, once all its workers read; null if they do not.
inline std::unique_ptr<TIRNOnAccessGuard> startScanningTirnGuard(const TempDir& root,
                                                                 FileChangeDispatcher& dispatcher) {
  using namespace std::chrono_literals;
  std::ofstream(root.file("tirn")) << "tirn_enable() { :; }\ntirn_disable() { :; }\n";
  TIRNGuardOptions options;
  options.controlScript = root.file("tirn");
  options.dispatcher = &dispatcher;
  auto guard = std::make_unique<TIRNOnAccessGuard>(options);
  static AccessVerdictFn verdict = scanAccessEvent;
  guard->init(&verdict);
  guard->start();
  if (!guard->waitForReadingWorkers(TIRNOnAccessGuard::kWorkers, 10s)) return nullptr;
  return guard;
}
