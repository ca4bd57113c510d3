#pragma once

#include "foundation/CommandRunner.h"
#include "foundation/SystemRoot.h"
#include "common/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using ScratchDirectory = TempDir;

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points the system-file helpers at a fixture directory, and command runs at canned output,
// for the duration of a scope.
class SystemFixtureScope {
 public:
  explicit SystemFixtureScope(const std::string& root, ProgramRunner runner = nullptr) {
    setSystemRoot(root);
    if (runner) setProgramRunner(std::move(runner));
  }
  ~SystemFixtureScope() {
    setSystemRoot("");
    setProgramRunner(nullptr);
  }
  SystemFixtureScope(const SystemFixtureScope&) = delete;
  SystemFixtureScope& operator=(const SystemFixtureScope&) = delete;
};
