/*
 * Runs a Python script over PE files and returns its JSON, and finds installed PE files to try it
 * on. peView builds one shell command from the interpreter, the script and the quoted paths, and
 * reads the output to its end before it looks at the exit status. An empty optional stands for a
 * view that could not be had, a null value for a run that failed.
 */
#include "engines/support/PeView.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// Debian's interpreter carries the distribution's Python modules; a python3 earlier on PATH
// may be another installation without them.
std::string interpreter() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Nothing is special to the shell inside single quotes, so a quote ends the string, adds an
  // escaped one and starts again: a'b becomes 'a'\''b'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

} // namespace

std::optional<nlohmann::json> peView(const std::vector<std::string>& paths) {
  std::string command = interpreter() + " " + quoted(std::string(VEXO_SOURCE_DIR) + "/tests/engines/support/pe_view.py");
  for (const std::string& p : paths) command += " " + quoted(p);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  // 127 is the shell's status for a command it cannot find.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127)) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return nlohmann::json(); // null: the test fails on it
  // With exceptions off, malformed output gives a discarded value instead of a throw.
  return nlohmann::json::parse(output, nullptr, false);
}

std::vector<std::string> installedPeFiles() {
  std::vector<std::string> found;
  for (const char* path : {"/usr/lib/SYSLINUX.EFI/efi32/syslinux.efi", "/usr/lib/SYSLINUX.EFI/efi64/syslinux.efi",
                           "/usr/lib/perf-core/tests/pe-file.exe"})
    if (access(path, R_OK) == 0) found.emplace_back(path);
  return found;
}

std::vector<unsigned char> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
