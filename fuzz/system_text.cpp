// Feeds arbitrary text to the parsers of system texts that other users can influence: cron
// command lines, /proc status and cmdline files (a process picks its own name and arguments),
// numeric fields, "ip link" output and the route table; and to the kernel module line reader,
// whose list a fixture root can hand it. Each must return without overrunning and keep its
// promises.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/CommandLineText.h"
#include "foundation/MachineIdentity.h"
#include "foundation/NetworkCard.h"
#include "foundation/SystemFacts.h"
#include "monitors/KernelModulesMonitor.h"
#include "monitors/ProcessRecord.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string path = extractPathFromCommandLine(text);
  check(path.empty() || (path[0] == '/' && text.find(path) != std::string::npos));
  check(path.empty() || path.back() != '/');

  int32_t number = parseIntStrict(text);
  check(number == 0 || !text.empty());

  ProcessRecord record;
  if (!parseProcessStatusText(text, record)) check(record.uid == -1);
  check(record.name.size() < 1024);
  int64_t start = -7;
  if (!startTimeFromStatLine(text, 100, 0, start)) check(start == -7);
  std::string commandLine = commandLineFromCmdline(text);
  const bool cut = commandLine.size() > kCommandLineKeep;
  check(commandLine.size() <= (cut ? kCommandLineKeep + kCommandLineCutMark.size() : text.size()));
  check(!cut || commandLine.compare(commandLine.size() - kCommandLineCutMark.size(), std::string::npos,
                                    kCommandLineCutMark) == 0);
  uint64_t inode = 0;
  if (socketInodeFromLink(text, inode)) check(text.rfind("socket:[", 0) == 0);

  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  HardwareAddress address{};
  std::string identity = identityTextFromIpLink(lines, address);
  check(identity.empty() || identity.rfind(" mac", 0) == 0);

  parseDefaultGateway(text, "eth0");

  KernelModuleRecord module;
  if (parseKernelModuleLine(text, module)) {
    check(!module.name.empty() && module.name.size() <= text.size());
    check(module.users.count("") == 0 && module.users.count("-") == 0);
  }
  return 0;
}
