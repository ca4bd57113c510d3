#pragma once

// The cloud benchmarks' common ground: the pieces of the events they publish (a worker process,
// an outgoing connection, a detection) and the scratch directory that holds the stores.
// VEXO_BENCH_DIR puts that directory elsewhere (a tmpfs, for instance).
#include "cloud/CloudClient.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// The worker process without its parent or SHA-1, for benchmarks that publish only its hash.
inline ProcessInfo leanProcessOf(int n) {
  ProcessInfo process;
  process.processId = 1000 + n;
  process.name = L"worker";
  process.commandLine = L"/usr/lib/app/worker --serve --port " + std::to_wstring(8000 + n);
  process.userName = L"svc";
  process.guid = "0b6d2f3e-8a51-4c1e-9d7a-5c2f1e0a9b" + std::to_string(10 + n % 90);
  process.executable.path = L"/usr/lib/app/worker";
  process.executable.hashes.sha256 = std::string(64, 'a');
  process.executable.size = 123456;
  return process;
}

inline ProcessInfo processOf(int n) {
  ProcessInfo process = leanProcessOf(n);
  process.parentProcessId = 1;
  process.parentName = L"init";
  process.parentCommandLine = L"/sbin/init";
  process.executable.hashes.sha1 = std::string(40, 'b');
  return process;
}

inline NetworkConnection connectionOf(int n) {
  NetworkConnection connection;
  connection.direction = 2;
  connection.ipProtocol = 1;
  connection.source.address = "10.1.2.3";
  connection.source.port = 40000 + n % 20000;
  connection.destination.address = "93.184.216." + std::to_string(n % 250);
  connection.destination.port = 443;
  return connection;
}

inline DetectionInfo detectionOf(int n) {
  DetectionInfo detection;
  detection.detectionType = 1;
  detection.destination = 3;  // both destinations
  DetectionRule rule;
  rule.id = static_cast<uint64_t>(n);
  rule.name = L"Trojan.Generic." + std::to_wstring(n % 50);
  rule.severity = 4;
  rule.stage = 1;
  DetectionAction action;
  action.type = 1;
  rule.actions.push_back(action);
  detection.rules.push_back(rule);
  return detection;
}

// A fresh directory named after `name` under VEXO_BENCH_DIR when set, else under the temporary
// directory; empty when it cannot be made.
inline std::string makeScratchDirectory(const std::string& name) {
  const char* chosen = std::getenv("VEXO_BENCH_DIR");
  const std::filesystem::path parent =
      chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
  std::string pattern = (parent / (name + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace bench
