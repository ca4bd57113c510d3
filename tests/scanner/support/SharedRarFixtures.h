#pragma once

// The RAR archives of the archive library's own test suite, kept beside the source tree in
// ../shared/fixtures/rar: some can't be written by any tool here (a self-extracting RAR, a
// compressed member, damaged ones). A checkout without them fails the tests that need them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace archive_tool_test {

inline std::string sharedRarFixture(const std::string& name) {
  return std::string(VEXO_SOURCE_DIR) + "/../shared/fixtures/rar/" + name;
}

// Every archive of the folder, in name order; empty (and a failure) when the folder is missing.
inline std::vector<std::string> sharedRarFixtures() {
  const std::filesystem::path folder = sharedRarFixture("");
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  EXPECT_FALSE(files.empty()) << "the RAR fixtures are missing: " << folder.string();
  return files;
}

}  // namespace archive_tool_test
