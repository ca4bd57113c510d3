/*
 * Runs the sqlite3 command on a store's file and hands back its output and exit status, and cuts
 * trace text down to the lines a test compares. A query goes through the plain runner first and
 * then has its result checked, so a test that expects an SQL error calls the runner directly.
 */
#include "cloud/support/CloudStoreShell.h"

#include "common/BoundedCommand.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

ShellResult runSqliteShell(const std::string& database, const std::string& sql, const std::string& extraArguments) {
  ShellResult result;
  char scriptPath[] = "/tmp/vexo-cloud-sql-XXXXXX";
  const int fd = ::mkstemp(scriptPath);
  if (fd < 0) return result;
  ::close(fd);
  // The temporary stream closes at the end of this statement, so the whole script is on disk
  // before the shell reads it.
  std::ofstream(scriptPath, std::ios::binary) << sql << "\n";
  const std::string command = "sqlite3 -batch " + extraArguments + " '" + database + "' < '" + scriptPath + "' 2>&1";
  FILE* shell = ::popen(boundedCommand(command).c_str(), "r");
  if (shell != nullptr) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, shell)) > 0) result.output.append(buffer, n);
    // The exit status exists only after pclose; a command ended by a signal gives -1.
    const int status = ::pclose(shell);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::remove(scriptPath);
  return result;
}

std::string shellQuery(const std::string& database, const std::string& sql) {
  ShellResult result = runSqliteShell(database, sql);
  EXPECT_EQ(result.status, 0) << sql << "\n" << result.output;
  // The shell reports some errors with status 0 in batch mode.
  EXPECT_EQ(result.output.find("Error"), std::string::npos) << sql << "\n" << result.output;
  if (result.status != 0) return std::string();
  if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

std::vector<std::string> traceLinesOf(const std::string& trace, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    // With the prefix "VLCloud: ", the line "812 VLCloud: sent" becomes "VLCloud: sent".
    const size_t at = line.find(prefix);
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}

int64_t fixedNow() { return 1800000000; }
