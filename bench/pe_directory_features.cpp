// The eight directory and import feature groups per file, side by side with an independent PE
// reader's parse of the same directories (imports, exports, resources, relocations, TLS, bound
// imports; timed inside its interpreter) in the same run.
// Goals: 100x the reader by the median of the per-file ratios; a DLL with 5,000 exports under
// 200 us.
// A plain program: it prints its figures and whether each goal was met.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "parsers/support/PeDirectoryImage.h"
#include "heuristics/FeatureRegistry.h"
#include "support/PeReaderSideBySide.h"

namespace {

using Clock = std::chrono::steady_clock;
using pe_bench::Bytes;
using pe_bench::median;
using pe_bench::readFile;

// A DLL of 5,000 named exports, with 240 imports over three modules, resources and relocations:
// the large case the second goal names.
Bytes exportHeavyDll() {
  PeDirectoryImage image(false);
  std::vector<PeDirectoryImage::Export> exports;
  // Code addresses past the data section, as a linker places them: none is a forwarder.
  for (int i = 0; i < 5000; ++i) exports.push_back({"Function" + std::to_string(i), 0x100000u + 16u * i, ""});
  image.addExports("heavy.dll", 1, exports);
  std::vector<std::pair<std::string, std::vector<PeDirectoryImage::Import>>> modules;
  for (const char* dll : {"KERNEL32.dll", "USER32.dll", "ADVAPI32.dll"}) {
    std::vector<PeDirectoryImage::Import> entries;
    for (int i = 0; i < 80; ++i) entries.push_back({std::string(dll) + "_f" + std::to_string(i), 0, 0});
    modules.push_back({dll, entries});
  }
  image.addImports(modules);
  image.addResources({"ONE", "TWO"}, {3, 6, 14, 16, 24});
  image.addRelocations({{0x1000, 400}, {0x2000, 400}});
  image.addTls({image.imageBase() + 0x1000});
  return image.build();
}

volatile std::int64_t sink = 0;

bool isDirectoryGroup(std::string_view name) {
  for (std::string_view g : {"BasicBaseRelocationTable", "BasicBoundImportDirectory", "BasicExportTable",
                             "BasicImportTable", "BasicResourceTable", "BasicTLSTable", "specialImports", "TLS"})
    if (g == name) return true;
  return false;
}

// Attach and the eight groups, as one scan would run them over the file.
double groupSeconds(const Bytes& bytes) {
  std::vector<double> runs;
  std::vector<std::int64_t> row(1750, 0);
  for (int i = 0; i < 21; ++i) {
    const auto start = Clock::now();
    PeParser pe;
    if (pe.Attach(bytes.data(), bytes.size()) != PeParser::kValid) return 0;
    std::int32_t at = 0;
    for (const auto& entry : Kestrival::FeatureRegistry::entries()) {
      if (isDirectoryGroup(entry.name)) {
        Kestrival::FeatureArray window(row, at, entry.regionSize);
        entry.extract(pe, window);
      }
      at += entry.regionSize;
    }
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    sink = sink + row[25];
  }
  return median(runs);
}

}  // namespace

int main() {
  std::vector<std::string> files = pe_bench::runtimeDlls();
  if (files.empty()) {
    std::printf("no cross-compiler runtime DLLs installed (tools/setup.sh)\n");
    return 1;
  }
  char scratch[] = "/tmp/vexo-bench-pe-directory-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  const std::string heavy = std::string(scratch) + "/heavy.dll";
  {
    const Bytes bytes = exportHeavyDll();
    std::ofstream(heavy, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  files.push_back(heavy);

  const std::vector<double> peer = pe_bench::readerSeconds("--time-directories", 5, files);
  if (peer.size() != files.size()) {
    std::printf("the independent PE reader did not run\n");
    return 1;
  }
  std::vector<double> ratios;
  double heavySeconds = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const double ours = groupSeconds(readFile(files[i]));
    if (files[i] == heavy) heavySeconds = ours;
    ratios.push_back(peer[i] / ours);
    std::printf("%-70s 8 groups %9.1f us  peer directories %9.1f us  %7.0fx\n", files[i].c_str(), ours * 1e6,
                peer[i] * 1e6, peer[i] / ours);
  }
  std::filesystem::remove_all(scratch);
  const double ratio = median(ratios);
  std::printf("directory feature groups: median per-file speed-up %.0fx (goal 100x): %s\n", ratio,
              ratio >= 100 ? "met" : "NOT met");
  std::printf("DLL with 5,000 exports: %.1f us (goal under 200 us): %s\n", heavySeconds * 1e6,
              heavySeconds < 200e-6 ? "met" : "NOT met");
  return 0;
}
