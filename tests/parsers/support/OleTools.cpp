/*
 * Runs outside commands through the shell and turns a Python script's listing of compound files
 * into JSON; runCommand does the process work for both the import check and the script call in
 * oleView.
 */
#include "parsers/support/OleTools.h"

#include "common/BoundedCommand.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

std::optional<std::string> runCommand(const std::string& command) {
  FILE* pipe = ::popen(boundedCommand(command).c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  std::array<char, 65536> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return output;
}

std::optional<nlohmann::json> oleView(const std::vector<std::string>& paths) {
  // Debian's interpreter carries the distribution's modules; a python3 earlier on PATH may not.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (!runCommand(python + " -c 'import olefile' 2>/dev/null")) return std::nullopt;
  std::string command = python + " " VEXO_SOURCE_DIR "/tests/parsers/support/ole_view.py";
  for (const std::string& p : paths) command += " '" + p + "'";
  const std::optional<std::string> output = runCommand(command);
  // Past the import check, a failed run gives a JSON null and not nullopt, so a caller can tell a
  // failing script from an absent module.
  if (!output) return nlohmann::json();
  // With exceptions off, malformed output comes back as a discarded value.
  return nlohmann::json::parse(*output, nullptr, false);
}
