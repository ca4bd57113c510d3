/*
 * Describes the operating system in one line of text, put together from files and from the output
 * of programs. The name comes from the first source that yields a non-empty one; the kernel
 * release and the C library are then added if they can be found. File paths pass through
 * systemPath before they are looked at, so a redirected root is respected for them.
 */
#include "foundation/OsDescription.h"

#include "foundation/CommandRunner.h"
#include "foundation/Portability.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"

#include <fstream>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace {

bool systemFileExists(const char* path) {
  struct stat info {};
  return stat(systemPath(path).c_str(), &info) == 0;
}

// At most one quote character goes from each end; the two need not match.
std::string removeQuotes(std::string value) {
  // Emptiness is tested again for the second end because a value of one lone quote is already
  // empty by then, and back() on an empty string is undefined.
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.erase(0, 1);
  if (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.pop_back();
  return value;
}

std::string quotedValue(const char* path, const char* key) {
  auto values = readKeyValueFile(systemPath(path), '=');
  auto found = values.find(key);
  return found == values.end() ? std::string() : removeQuotes(found->second);
}

std::string nameFromHostnamectl() {
  static const std::string label = "Operating System:";
  std::string name;
  // There is no early exit, so the last line that carries the label and some text after it wins.
  for (const auto& line : runProgramLines({"/usr/bin/hostnamectl"})) {
    size_t at = line.find(label);
    if (at == std::string::npos) continue;
    // The label and the one character after its colon (normally a blank) are skipped.
    size_t start = at + label.size() + 1;
    // Skips a label at the very end of its line, where no name follows. For "Operating System: X"
    // the label takes 17 characters, start is 18 and the name is "X".
    if (start >= line.size()) continue;
    size_t text = line.find_first_not_of(" \t", start);
    if (text != std::string::npos) name = line.substr(text);
  }
  return name;
}

}  // namespace

std::map<std::string, std::string> readKeyValueFile(const std::string& path, char separator) {
  std::map<std::string, std::string> values;
  std::ifstream file(path);
  if (!file) return values;
  // The key read does not stop at line ends, so a line without a separator becomes part of the
  // next key: "A=1", an empty line and "B=2" give the keys "A" and "\nB". A key whose value is cut
  // off by the end of the file right after the separator is not stored.
  std::string key;
  std::string value;
  while (std::getline(file, key, separator) && std::getline(file, value)) values[key] = value;
  return values;
}

std::string getOsVersion() {
  if (!systemFileExists("/etc/os-release")) return {};
  return quotedValue("/etc/os-release", "VERSION");
}

std::string getOsDescription() {
  std::string name;
  // Each later source is tried only while the name is still empty, so a source that exists but
  // gives nothing does not stop the search.
  if (systemFileExists("/usr/bin/hostnamectl")) name = nameFromHostnamectl();
  if (name.empty() && systemFileExists("/etc/redhat-release")) name = readFirstLine(systemPath("/etc/redhat-release"));
  if (name.empty() && systemFileExists("/etc/lsb-release"))
    name = quotedValue("/etc/lsb-release", "DISTRIB_DESCRIPTION");
  if (name.empty() && systemFileExists("/etc/os-release")) name = quotedValue("/etc/os-release", "PRETTY_NAME");
  if (name.empty()) name = "Linux (N/A)";

  std::string description = name;
  struct utsname system {};
  if (uname(&system) == 0) description += std::string(" (kernel ") + system.release + ")";

  const char* ldd = nullptr;
  if (systemFileExists("/usr/bin/ldd"))
    ldd = "/usr/bin/ldd";
  else if (systemFileExists("/bin/ldd"))
    ldd = "/bin/ldd";
  if (ldd == nullptr) return description;
  auto lines = runProgramLines({ldd, "--version"});
  // The first line must match "ldd \((.*)\)(.*)" as a whole; the greedy first group runs to
  // the line's last ')'. Lines hold no line ends, so '.' matches every character here.
  static const std::string lead = "ldd (";
  if (!lines.empty() && lines.front().compare(0, lead.size(), lead) == 0) {
    const std::string& line = lines.front();
    // With the first line "ldd (X) 1" the last ')' is at 6, so "X" and " 1" are joined and " (X
    // 1)" is added.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close >= lead.size())
      description += " (" + line.substr(lead.size(), close - lead.size()) + line.substr(close + 1) + ")";
  }
  return description;
}

std::wstring getOsDescriptionWide() { return fromUtf8(getOsDescription()); }
