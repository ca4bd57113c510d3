// Feeds arbitrary bytes, as an account may write them into its crontab or an administrator into
// the anacron table, through both table readers. Each line must give a job without reading past
// the line, and each job must be made of the line's own bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitors/CronjobMonitor.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t lines = 0;
  CronjobMonitor::forEachTableLine(text, [&](const std::string& line) {
    ++lines;
    check(!line.empty() && line.find('\n') == std::string::npos);
    check(text.find(line) != std::string::npos);

    const CronjobMonitor::CrontabJob job = CronjobMonitor::parseCrontabLine(line);
    // The command is the line's tail, and starts with the blank after the fifth field.
    check(job.command.size() <= line.size());
    check(line.compare(line.size() - job.command.size(), job.command.size(), job.command) == 0);
    check(job.command.empty() || isSpace(job.command[0]));

    CronjobMonitor::AnacronJob anacron;
    if (CronjobMonitor::parseAnacronLine(line, anacron)) {
      check(!anacron.identifier.empty() && line.find(anacron.identifier) != std::string::npos);
      check(!anacron.command.empty() && anacron.command[0] == ' ');
      check(anacron.command.size() <= line.size());
    }
  });
  check(lines <= size);
  return 0;
}
