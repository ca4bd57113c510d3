// PE directory views and the x86 decoder, each side by side with a peer in the same run:
//  - per file, the directory views (exports, imports, resources, relocations, TLS, bound imports)
//    and an export lookup for every exported name, against the full parse of an independent PE
//    reader over the same bytes (timed inside its interpreter); goal: 100x, by the median of the
//    per-file ratios;
//  - decoded instructions per second over the same 32-bit code against Zydis in its minimal
//    mode; goal: 1.5x.
// A plain program: it prints its figures and whether each goal was met.
#include <Zydis/Zydis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "parsers/pe/X86InstructionDecoder.h"
#include "support/PeReaderSideBySide.h"

namespace {

using Clock = std::chrono::steady_clock;
using pe_bench::Bytes;
using pe_bench::median;
using pe_bench::readFile;

volatile std::uint64_t sink = 0;

// One pass of everything the views offer over a file.
void viewPass(const Bytes& bytes) {
  PeParser pe;
  if (pe.Attach(bytes.data(), bytes.size()) != PeParser::kValid) return;
  PeExportTable exports;
  if (pe.LoadDirectory(PeParser::kDirectoryExport, exports) == PeParser::kViewLoaded) {
    for (std::size_t i = 0; i < exports.names.size(); ++i) {
      const std::string_view name = exports.names[i].view();
      if (name.empty()) continue;
      std::uint32_t rva = 0;
      PeString forwarder;
      const std::string wanted(name);
      pe.FindExport(nullptr, 0, wanted.c_str(), 0, rva, forwarder);
      sink = sink + rva;
    }
  }
  PeImportTable imports;
  pe.LoadDirectory(PeParser::kDirectoryImport, imports);
  for (const PeImportModule& m : imports.modules) sink = sink + m.entries.size() + m.name.view().size();
  PeResourceSection resources;
  pe.LoadDirectory(PeParser::kDirectoryResource, resources);
  PeRelocationList relocations;
  pe.LoadDirectory(PeParser::kDirectoryBaseRelocation, relocations);
  sink = sink + relocations.blocks.size();
  PeTlsDirectory tls;
  pe.LoadDirectory(PeParser::kDirectoryTls, tls);
  PeBoundImports bound;
  pe.LoadDirectory(PeParser::kDirectoryBoundImport, bound);
}

double viewSeconds(const Bytes& bytes) {
  std::vector<double> runs;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    viewPass(bytes);
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return median(runs);
}

// The raw bytes of the i386 libraries' code sections.
Bytes i386Code(const std::vector<std::string>& files) {
  Bytes code;
  for (const std::string& path : files) {
    if (path.find("i686") == std::string::npos) continue;
    const Bytes bytes = readFile(path);
    PeParser pe;
    if (pe.Attach(bytes.data(), bytes.size()) != PeParser::kValid) continue;
    for (std::int32_t i = 0; i < pe.sectionCount; ++i) {
      const PeSectionHeader s = pe.section(i);
      if (!(s.characteristics & 0x20)) continue;  // code
      std::uint64_t available = 0;
      const std::uint8_t* p = pe.GetPointer(s.virtualAddress, &available);
      if (p) code.insert(code.end(), p, p + std::min<std::uint64_t>(available, s.sizeOfRawData));
    }
  }
  code.resize(code.size() + 32, 0);
  return code;
}

template <class Decode>
double instructionsPerSecond(const Bytes& code, Decode decode, std::uint64_t& count) {
  std::vector<double> rates;
  for (int round = 0; round < 5; ++round) {
    count = 0;
    const auto start = Clock::now();
    for (std::size_t at = 0; at + 32 <= code.size(); ++count) at += decode(code.data() + at, code.size() - at);
    rates.push_back(static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count());
  }
  return median(rates);
}

}  // namespace

int main() {
  const std::vector<std::string> files = pe_bench::runtimeDlls();
  if (files.empty()) {
    std::printf("no cross-compiler runtime DLLs installed (tools/setup.sh)\n");
    return 1;
  }

  const std::vector<double> peer = pe_bench::readerSeconds("--time", 5, files);
  if (peer.size() != files.size()) {
    std::printf("the independent PE reader did not run\n");
    return 1;
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const double ours = viewSeconds(readFile(files[i]));
    ratios.push_back(peer[i] / ours);
    std::printf("%-70s views+lookups %9.1f us  peer parse %9.1f us  %7.0fx\n", files[i].c_str(), ours * 1e6,
                peer[i] * 1e6, peer[i] / ours);
  }
  const double viewRatio = median(ratios);
  std::printf("directory views: median per-file speed-up %.0fx (goal 100x): %s\n", viewRatio,
              viewRatio >= 100 ? "met" : "NOT met");

  const Bytes code = i386Code(files);
  std::uint64_t ourCount = 0, peerCount = 0;
  const double ours = instructionsPerSecond(
      code,
      [](const std::uint8_t* p, std::size_t) {
        X86Instruction insn;
        return static_cast<std::size_t>(X86InstructionDecoder::decode(p, insn));
      },
      ourCount);
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
  const double theirs = instructionsPerSecond(
      code,
      [&decoder](const std::uint8_t* p, std::size_t left) {
        ZydisDecodedInstruction insn;
        if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, p, left, &insn)))
          return std::size_t{insn.length};
        return std::size_t{1};
      },
      peerCount);
  std::printf("decoder: %.1f M instructions/s (%llu), Zydis minimal %.1f M/s (%llu): %.2fx (goal 1.5x): %s\n",
              ours / 1e6, static_cast<unsigned long long>(ourCount), theirs / 1e6,
              static_cast<unsigned long long>(peerCount), ours / theirs, ours / theirs >= 1.5 ? "met" : "NOT met");
  return 0;
}
