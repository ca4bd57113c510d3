#pragma once

// What the PE benchmarks share: the cross-compiler runtime DLLs (and syslinux-efi's images) as their corpus, and the
// independent PE reader (tests/parsers/support/pe_view.py) timing its own parse of each file
// inside its interpreter. Needs VEXO_SOURCE_DIR.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pe_bench {

using Bytes = std::vector<std::uint8_t>;

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> runtimeDlls() {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const char* root : {"/usr/lib/gcc/i686-w64-mingw32", "/usr/lib/gcc/x86_64-w64-mingw32"}) {
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
      if (it->path().extension() == ".dll") found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The runtime DLLs and the boot loader images of syslinux-efi.
inline std::vector<std::string> peFiles() {
  std::vector<std::string> files = runtimeDlls();
  for (const char* path : {"/usr/lib/SYSLINUX.EFI/efi32/syslinux.efi", "/usr/lib/SYSLINUX.EFI/efi64/syslinux.efi"})
    if (access(path, R_OK) == 0) files.emplace_back(path);
  return files;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The reader's median seconds per file for one of its timing modes ("--time" for a full parse,
// "--time-directories" for the directories the feature groups read); empty when it did not run.
inline std::vector<double> readerSeconds(const std::string& mode, int rounds, const std::vector<std::string>& files) {
  std::string command =
      "/usr/bin/python3 '" VEXO_SOURCE_DIR "/tests/parsers/support/pe_view.py' " + mode + " " + std::to_string(rounds);
  for (const std::string& f : files) command += " '" + f + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<double> out;
  if (!pipe) return out;
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  // A JSON list of numbers.
  for (std::size_t at = text.find_first_of("0123456789"); at != std::string::npos;) {
    std::size_t used = 0;
    out.push_back(std::stod(text.substr(at), &used));
    at = text.find_first_of("0123456789", at + used);
  }
  return out;
}

}  // namespace pe_bench
