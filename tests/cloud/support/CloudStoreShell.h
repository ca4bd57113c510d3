#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The cloud store tests check what the stores wrote with the sqlite3 command, an independent
// reader of the file, and seed their scenarios through it the same way.

struct ShellResult {
  int status = -1;     // the command's exit status
  std::string output;  // standard output and standard error
};

// Runs the SQL (several statements and dot-commands allowed) on the database file with the
// sqlite3 command; extraArguments go before the file name.
ShellResult runSqliteShell(const std::string& database, const std::string& sql,
                           const std::string& extraArguments = std::string());

// The output of SQL that must succeed, without its last line end; a failure fails the test
// that called it and gives the empty text.
std::string shellQuery(const std::string& database, const std::string& sql);

// The lines of the trace text that carry the prefix (such as "VLCloud: "), each from the
// prefix on, without the process-id column and line ends.
std::vector<std::string> traceLinesOf(const std::string& trace, const std::string& prefix);

// A fixed clock for the stores' seams: the same second on every call.
int64_t fixedNow();
