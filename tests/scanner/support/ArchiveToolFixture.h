#pragma once

// The archive tool tests' fixture: a test root with a data directory, the members every archive
// of a test holds (a.txt and sub/b.txt), and the helpers to make archives and read what came out.

#include "common/BoundedCommand.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/archives/ArchiveTool.h"
#include "ScannerTestSupport.h"

namespace archive_tool_test {

namespace fs = std::filesystem;

inline const std::string kHelper = std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelper";
inline const std::string kFaultyHelper = std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelperFaulty";

inline std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = readBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

inline void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Every regular file beneath a folder, by relative path, with its content.
inline std::map<std::string, std::string> filesUnder(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_symlink()) {
      files[fs::relative(it->path(), folder).string()] = "<link>";
    } else if (it->is_regular_file()) {
      files[fs::relative(it->path(), folder).string()] = readText(it->path().string());
    }
  }
  return files;
}

// The lines of the captured log that are ERROR lines.
inline std::vector<std::string> errorLines(const std::string& log) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find("| ERROR |") != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class ArchiveToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    savedDataDirectory_ = dataDirectory;
    dataDirectory = fromUtf8(root_ + "/data/");
    fs::create_directories(root_ + "/data/Temp");
    savedLimits_ = ArchiveTool::limits();
    ArchiveTool::setHelperProgram(kHelper);
    // Members every archive of a test holds: a.txt and sub/b.txt.
    writeText(src("a.txt"), "alpha\n");
    writeText(src("sub/b.txt"), std::string(3000, 'b'));
  }
  void TearDown() override {
    ArchiveTool::setLimits(savedLimits_);
    ArchiveTool::setHelperProgram(kHelper);
    dataDirectory = savedDataDirectory_;
  }

  std::string src(const std::string& name) const { return root_ + "/src/" + name; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // Runs a shell command in the source folder; the archive lands in the test's root.
  void make(const std::string& command) {
    const std::string line = "cd '" + root_ + "/src' && (" + command + ") >/dev/null 2>&1";
    ASSERT_EQ(runBounded(line), 0) << command;
  }

  ArchiveTool& tool = ArchiveTool::instance();
  TempDir temp_;
  std::string root_;
  std::wstring savedDataDirectory_;
  ArchiveLimits savedLimits_;
};

}  // namespace archive_tool_test
