/*
 * Gathers PE files for comparison tests and runs a Python reader script over them, returning its
 * JSON. The three views differ only in the mode flag they pass down to the shared script runner.
 * Sample files come from images written by the caller's builder, from cross-compiler runtime
 * directories and from a few fixed system paths.
 */
#include "parsers/support/PeView.h"

#include "common/BoundedCommand.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "parsers/support/PeImageBuilder.h"

namespace {

// Debian's interpreter carries the distribution's Python modules; a python3 earlier on PATH
// may be another installation without them.
std::string interpreter() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Within single quotes the shell treats everything but the quote itself literally, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<nlohmann::json> runPeReaderScript(const std::string& script, const std::vector<std::string>& arguments) {
  std::string command = interpreter() + " " + quoted(std::string(VEXO_SOURCE_DIR) + "/" + script);
  for (const std::string& a : arguments) command += " " + quoted(a);
  FILE* pipe = popen(boundedCommand(command).c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  // Status 127 is the shell's "command not found"; it and 3 give nullopt, which callers can tell
  // apart from the JSON null of other failures.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127)) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return nlohmann::json();  // null: the test fails on it
  // Output that is not valid JSON gives a discarded value and no exception.
  return nlohmann::json::parse(output, nullptr, false);
}

namespace {

std::optional<nlohmann::json> runView(const std::string& mode, const std::vector<std::string>& paths) {
  std::vector<std::string> arguments;
  // An empty mode must be left out, since quoting it would still pass the script an empty
  // argument.
  if (!mode.empty()) arguments.push_back(mode);
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  return runPeReaderScript("tests/parsers/support/pe_view.py", arguments);
}

}  // namespace

std::optional<nlohmann::json> peView(const std::vector<std::string>& paths) { return runView("", paths); }

std::optional<nlohmann::json> peDirectoryView(const std::vector<std::string>& paths) {
  return runView("--directories", paths);
}

std::optional<nlohmann::json> peFeatureView(const std::vector<std::string>& paths) {
  return runView("--features", paths);
}

// Writes a 32-bit and a 64-bit image into dir, replacing files of the same names, and lists them
// ahead of the runtimes. The checks are non-fatal: a failed write or missing runtimes fails the
// test, but the list is still returned.
std::vector<std::string> builtAndRuntimeImages(const std::string& dir,
                                               const std::function<std::vector<std::uint8_t>(bool wide)>& build) {
  std::vector<std::string> paths;
  for (bool wide : {false, true}) {
    paths.push_back(dir + (wide ? "/rich64.dll" : "/rich32.dll"));
    EXPECT_TRUE(writeFile(paths.back(), build(wide))) << paths.back();
  }
  const std::vector<std::string> runtimes = mingwRuntimeDlls(true, true);
  if (runtimes.empty()) ADD_FAILURE() << "the cross-compiler runtimes (tools/setup.sh --tests) are not installed";
  paths.insert(paths.end(), runtimes.begin(), runtimes.end());
  return paths;
}

namespace {

bool startsWithMz(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[2] = {};
  // A file shorter than two bytes fails the read and so counts as no match.
  return in.read(head, 2) && head[0] == 'M' && head[1] == 'Z';
}

}  // namespace

std::vector<std::string> mingwRuntimeDlls(bool i686, bool x8664) {
  std::vector<std::string> found;
  std::vector<std::string> roots;
  if (i686) roots.push_back("/usr/lib/gcc/i686-w64-mingw32");
  if (x8664) roots.push_back("/usr/lib/gcc/x86_64-w64-mingw32");
  std::error_code ignored;
  for (const std::string& root : roots) {
    // The error_code overloads make a missing root an empty walk instead of an exception, and a
    // failed step ends the walk of that root.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      // PE images by their content, whatever else a machine's packages put there.
      if (it->is_regular_file(ignored) && it->path().extension() == ".dll" && startsWithMz(it->path().string()))
        found.push_back(it->path().string());
    }
  }
  // Directory order is unspecified, so sorting gives tests a stable list.
  std::sort(found.begin(), found.end());
  return found;
}

// Absent or unreadable paths are skipped, so the result may be empty.
std::vector<std::string> installedPeFiles() {
  std::vector<std::string> found;
  for (const char* path : {"/usr/lib/SYSLINUX.EFI/efi32/syslinux.efi", "/usr/lib/SYSLINUX.EFI/efi64/syslinux.efi",
                           "/usr/lib/perf-core/tests/pe-file.exe"})
    if (access(path, R_OK) == 0) found.emplace_back(path);
  return found;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
