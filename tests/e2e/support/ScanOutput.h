// What `quorvexctl scan` prints, as the end-to-end tests read it: a blank line, one progress line
// for each file, the rule, and the final counts.
#pragma once

#include <set>
#include <sstream>
#include <string>

namespace e2e {

inline const char* const kRule = "-----------------------------------------------------------------------\n";

// The lines between the blank first line and the rule, sorted (the walk's order is the folder's).
inline std::multiset<std::string> progressLines(const std::string& out) {
  std::multiset<std::string> lines;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);  // the blank line the client prints first
  while (std::getline(in, line) && line + "\n" != kRule) lines.insert(line);
  return lines;
}

inline std::string finalLine(int scanned, int infected) {
  return "Final scan Result: total scanned files: " + std::to_string(scanned) +
         ", total infected files: " + std::to_string(infected) + "\n\n";
}

}  // namespace e2e
