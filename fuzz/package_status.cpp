// Feeds arbitrary bytes to the package database readers: as a dpkg status file, and split into
// lines as "rpm -qa --info" output. The status file is written by the package tools from the
// packages' own control data, so any bytes must read without overrunning, and every record must
// keep the readers' promises.
#include "monitors/PackageReaders.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool hasNewline(const std::string& text) { return text.find('\n') != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::istringstream status(text);
  size_t records = 0;
  readDpkgStatus(status, [&](PackageRecord&& record) {
    ++records;
    // Values come from single lines; rpm-only fields stay empty.
    check(!hasNewline(record.name) && !hasNewline(record.version) && !hasNewline(record.description) &&
          !hasNewline(record.maintainer) && !hasNewline(record.architecture));
    check(record.size.empty());
    for (const std::string& item : record.configFiles) check(!hasNewline(item));
  });
  // A record needs at least one line of its own.
  check(records <= size + 1);

  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line.substr(0, 1023));
  readRpmInfo(lines, [&](PackageRecord&& record) {
    check(record.dependencies.empty() && record.configFiles.empty() && record.maintainer.empty());
    check(record.description.empty() || (record.description.back() != ' ' && record.description.back() != '\t'));
  });

  for (const std::string& item : splitPackageItems(text)) check(item.size() <= text.size());
  return 0;
}
