// Hostile files through the PE unit and the PE-heuristics unit as a scan runs them, and the
// entry-point walk and section checks directly on the bytes (the walk otherwise needs the
// built-in signature to match first).
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "parsers/pe/Engine4SectionChecks.h"
#include "parsers/pe/PeParser.h"
#include "units/Engine1Database.h"
#include "units/Engine4Database.h"
#include "units/EntryPointWalker.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/core/ScanReportRecord.h"
#include "signatures/NameCache.h"
#include "support/BuildBeforeFuzzing.h"
#include "support/MemoryFile.h"
#include "support/ScratchDirectory.h"

namespace {

// Built and saved, then loaded from their files as a scan finds them.
struct Units {
  NameCache names;
  Engine1Database pe;
  Engine4Database heuristics;

  Units() {
    std::setlocale(LC_ALL, "C.UTF-8");
    const std::string base = fuzzScratchDirectory() + "/vexo_004_1";
    {
      NameCache builtNames;
      Engine1Database builtPe;
      Engine4Database builtHeuristics;
      builtNames.setPath(base);
      builtNames.create();
      builtPe.setPath(base + "_pe");
      builtPe.create();
      std::string location = "*", pattern = "4D5A{0-64}50450000", name = "Pat.Mz";
      builtPe.matcher->addSignature(static_cast<int32_t>(builtNames.addName(name, "")), location, pattern, false);
      builtPe.save();
      builtHeuristics.setPath(base + "_pehc");
      builtHeuristics.create();
      builtHeuristics.save();
      builtNames.finish();
    }
    names.setPath(base);
    pe.setPath(base + "_pe");
    heuristics.setPath(base + "_pehc");
    if (!names.load() || !pe.load() || !heuristics.load()) std::abort();
  }
};

Units& units() {
  static Units made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Units& u = units();
  const int fd = memoryFileOf(data, size, "pe-engines");
  if (fd < 0) return 0;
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
