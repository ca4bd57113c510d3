// Hostile files through the PE unit and the PE-heuristics unit as a scan runs them, and the
// entry-point walk and section checks directly on the bytes (the walk otherwise needs the
// built-in signature to match first).
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engines/pe/Engine4SectionChecks.h"
#include "engines/pe/PeParser.h"
#include "engines/units/Engine1Database.h"
#include "engines/units/Engine4Database.h"
#include "engines/units/EntryPointWalker.h"
#include "scanner/FileScanRequest.h"
#include "scanner/FileScanResult.h"
#include "scanner/ScanReportRecord.h"
#include "signatures/NameCache.h"
#include "support/BuildBeforeFuzzing.h"
#include "support/ScratchDirectory.h"

namespace {

struct Units {
  NameCache names;
  Engine1Database pe;
  Engine4Database heuristics;

  Units() {
    std::setlocale(LC_ALL, "C.UTF-8");
    const std::string base = fuzzScratchDirectory() + "/vexo_004_1";
    names.setPath(base);
    names.create();
    pe.setPath(base + "_pe");
    pe.create();
    std::string location = "*", pattern = "4D5A{0-64}50450000", name = "Pat.Mz";
    pe.matcher->addSignature(static_cast<int32_t>(names.addName(name, "")), location, pattern, false);
    pe.save();
    heuristics.setPath(base + "_pehc");
    heuristics.create();
    heuristics.save();
    names.finish();
  }
};

Units& units() {
  static Units made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Units& u = units();
  const int fd = memfd_create("pe-engines", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  FileScanResult result;
  ScanReportRecord report;
  std::int32_t settled = 0;
  const std::atomic<std::int32_t> stop{0};
  u.pe.scan(fd, u.names, L"fuzz.exe", kOptionBytePatterns, &settled, &stop, result, 0, &report, 3);
  u.heuristics.scan(fd, L"fuzz.exe", 0, &settled, &stop);
  ::close(fd);

  PeParser pe;
  if (pe.Attach(data, size) == PeParser::kValid) {
    EntryPointWalker walker(pe, data, size);
    std::int32_t completed = 1;
    walker.checkEntryPoint(&stop, &completed);
    Engine4SectionChecks checks;
    const int code = checks.check(pe);
    if (code < 0 || code > 5) __builtin_trap();
  }
  return 0;
}
