#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <string>

// A private directory under the system temp directory for one test, removed with everything in
// it when the test ends. Tests never touch the machine's real data directory.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexo-test-XXXXXX").string();
    // Without a directory of its own the test must not run at all: an empty path would turn
    // every file it writes into a file of the machine's root.
    if (const char* made = mkdtemp(pattern.data()))
      path_ = made;
    else
      throw std::runtime_error("mkdtemp failed for " + pattern + ": " + std::strerror(errno));
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& relative) const { return file(relative); }

  // Writes a file (making its parent directories) and returns its full path.
  std::string write(const std::string& relative, const std::string& content) const {
    const std::string full = file(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full;
  }

 private:
  std::string path_;
};
