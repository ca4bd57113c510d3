#pragma once

// A private folder for a target's files, made on first use and removed with everything in it
// when the process ends normally (libFuzzer's exit and the replay driver's return both run
// static destructors). A target that cannot have one stops: its files must never land in a
// shared folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

inline const std::string& fuzzScratchDirectory() {
  struct Folder {
    Folder() {
      char pattern[] = "/tmp/vexo-fuzz-XXXXXX";
      const char* made = mkdtemp(pattern);
      if (made == nullptr) {
        std::perror("mkdtemp");
        std::abort();
      }
      path = made;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static Folder folder;
  return folder.path;
}

// A path in the scratch folder as the wide path the file interfaces take. The folder's name is
// ASCII and targets name their files in ASCII, so each byte is one character.
inline std::wstring fuzzScratchWide(const std::string& path) { return std::wstring(path.begin(), path.end()); }
