// The PE feature row, side by side with peers in the same run:
//  - per file, parsing the image and extracting its whole 1750-value row, against the full parse
//    of an independent PE reader over the same bytes (timed inside its interpreter); goal: 50x,
//    by the median of the per-file ratios; rows per second over the corpus are printed too;
//  - the Entropy group over every file against a plain 256-bin histogram pass over the same
//    section bytes; goal: within 1.3x of the histogram pass.
// A plain program: it prints its figures and whether each goal was met.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "heuristics/PeFeatureExtractor.h"
#include "heuristics/PeFeatureGroups.h"
#include "support/PeReaderSideBySide.h"

namespace {

using namespace pe_bench;
using Clock = std::chrono::steady_clock;

volatile std::int64_t sink = 0;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double rowSeconds(const PeFeatureExtractor& extractor, const Bytes& bytes) {
  std::vector<double> runs;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    PeParser pe;
    if (pe.Attach(bytes.data(), bytes.size()) == PeParser::kValid) sink = sink + extractor.extract(pe)[0];
    runs.push_back(seconds(start));
  }
  return median(runs);
}

// The section bytes the Entropy group measures: raw data wholly inside the file.
std::vector<std::pair<const std::uint8_t*, std::uint64_t>> measuredSections(const PeParser& pe) {
  std::vector<std::pair<const std::uint8_t*, std::uint64_t>> out;
  for (std::int32_t i = 0; i < pe.sectionCount; ++i) {
    const PeSectionHeader s = pe.section(i);
    if (const std::uint8_t* p = s.sizeOfRawData ? pe.reader().take(s.pointerToRawData, s.sizeOfRawData) : nullptr)
      out.emplace_back(p, s.sizeOfRawData);
  }
  return out;
}

void histogramPass(const std::vector<std::pair<const std::uint8_t*, std::uint64_t>>& sections) {
  for (const auto& [bytes, length] : sections) {
    std::uint64_t counts[256] = {};
    for (std::uint64_t i = 0; i < length; ++i) ++counts[bytes[i]];
    std::uint64_t distinct = 0;
    for (std::uint64_t c : counts) distinct += c != 0;
    sink = sink + static_cast<std::int64_t>(distinct);
  }
}

void entropyPass(const PeParser& pe) {
  std::vector<std::int64_t> values(4);
  Kestrival::FeatureArray window(values, 0, 4);
  Kestrival::Entropy::extract(pe, window);
  sink = sink + values[0];
}

}  // namespace

int main() {
  const std::vector<std::string> files = peFiles();
  if (files.empty()) {
    std::printf("no PE files installed (tools/setup.sh)\n");
    return 1;
  }
  const std::vector<double> peer = readerSeconds("--time", 5, files);
  if (peer.size() != files.size()) {
    std::printf("the independent PE reader did not run\n");
    return 1;
  }

  const PeFeatureExtractor extractor;
  std::vector<double> ratios;
  double total = 0;
  std::vector<Bytes> images;
  for (std::size_t i = 0; i < files.size(); ++i) {
    images.push_back(readFile(files[i]));
    const double ours = rowSeconds(extractor, images.back());
    total += ours;
    ratios.push_back(peer[i] / ours);
    std::printf("%-70s row %9.1f us  peer parse %9.1f us  %7.0fx\n", files[i].c_str(), ours * 1e6, peer[i] * 1e6,
                peer[i] / ours);
  }
  const double rowRatio = median(ratios);
  std::printf("feature rows: %.0f rows/s over %zu files; median per-file speed-up %.0fx (goal 50x): %s\n",
              static_cast<double>(files.size()) / total, files.size(), rowRatio, rowRatio >= 50 ? "met" : "NOT met");

  // Entropy against the histogram pass, alternating rounds so that both see the same machine.
  std::vector<double> ourRounds, plainRounds;
  std::uint64_t bytes = 0;
  for (int round = 0; round < 7; ++round) {
    double ours = 0, plain = 0;
    bytes = 0;
    for (const Bytes& image : images) {
      PeParser pe;
      if (pe.Attach(image.data(), image.size()) != PeParser::kValid) continue;
      const auto sections = measuredSections(pe);
      for (const auto& s : sections) bytes += s.second;
      auto start = Clock::now();
      histogramPass(sections);
      plain += seconds(start);
      start = Clock::now();
      entropyPass(pe);
      ours += seconds(start);
    }
    ourRounds.push_back(ours);
    plainRounds.push_back(plain);
  }
  const double ours = median(ourRounds), plain = median(plainRounds);
  std::printf("Entropy: %.0f MB/s, histogram pass %.0f MB/s (%.1f MB): %.2fx the histogram's time (goal 1.3x): %s\n",
              static_cast<double>(bytes) / ours / 1e6, static_cast<double>(bytes) / plain / 1e6,
              static_cast<double>(bytes) / 1e6, ours / plain, ours / plain <= 1.3 ? "met" : "NOT met");
  return 0;
}
