// Everything the document model makes of a set of inputs, as text, so two builds can be compared
// line by line: for each input the p-code histogram (with the trace lines the extraction writes,
// in order), every stage score of "t1" and "s" in hexadecimal, the verdict of classify at every
// preferred number, and the records a unit's scan gives. Inputs: the generated macro documents,
// the macro-project documents, the Office corpus, the VBA feature fuzz corpus (read as its target
// reads it) and damaged copies of the macro projects' modules (cut short, bytes overwritten,
// read in the other generations and byte order). Trace lines go to standard error with the
// process number in front; the dump writes there too, so `2>&1` keeps them in order.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "units/Engine7Database.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "heuristics/DocFeatureExtractor.h"
#include "heuristics/DocModel.h"
#include "heuristics/TreeForest.h"
#include "heuristics/VbaOpcodeTables.h"
#include "heuristics/support/PcodeProjectWriter.h"
#include "foundation/support/LogTestHooks.h"
#include "parsers/OleCompoundReader.h"
#include "parsers/VbaProjectExtractor.h"
#include "scanner/core/DetectionList.h"
#include "signatures/NameCache.h"

namespace doc_dump {

namespace fs = std::filesystem;

// The VBA streams of a document as the unit hands them to the model (modules as stored); none
// when it is not a compound file.
inline std::vector<VbaStream> storedStreams(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  OleCompoundReader reader;
  std::vector<VbaStream> stored;
  if (reader.parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), L"dump"))
    VbaProjectExtractor().extractVbaStreams(&reader, stored, false);
  return stored;
}

inline void histogram(const VbaOpcodeTables& tables, const std::vector<VbaStream>& streams) {
  const auto row = DocFeatureExtractor::extract(tables, streams);
  std::fprintf(stderr, "  row %zu:", row.size());
  for (std::size_t k = 0; k < row.size(); ++k)
    if (row[k] != 0) std::fprintf(stderr, " %zu=%lld", k, static_cast<long long>(row[k]));
  std::fprintf(stderr, "\n");
}

// Stage scores of one cascade on the row, standardised as scoring does.
inline void stageScores(const char* what, const TreeCascade& model, const std::vector<std::int64_t>& row) {
  if (row.empty() || !model.loaded.load()) return;
  std::vector<double> values(row.begin(), row.end());
  standardiseRow(values.data(), model.normalisationWidth(), model.mean.data(), model.std.data(),
                 model.scale.empty() ? nullptr : model.scale.data(), model.standardZeros.data());
  std::fprintf(stderr, "  %s", what);
  std::int32_t treeBase = 0;
  bool ok = true;
  const std::size_t blocks = model.filterStages.size() + model.levelStages.size();
  for (std::size_t b = 0; b < blocks; ++b) {
    const TreeStage& stage =
        b < model.filterStages.size() ? model.filterStages[b] : model.levelStages[b - model.filterStages.size()];
    std::fprintf(stderr, " %a", model.forest.blockScore(values.data(), values.size(), stage[2], b, treeBase, ok));
  }
  std::fprintf(stderr, " ok=%d\n", ok ? 1 : 0);
}

inline void project(const VbaOpcodeTables& tables, DocModel& model, const std::vector<VbaStream>& streams) {
  histogram(tables, streams);
  const auto row = DocFeatureExtractor::extract(tables, streams);
  stageScores("t1", model.t1, row);
  stageScores("s", model.s, row);
  for (const std::int32_t preferred : {1, 2, 3}) {
    ModelVerdict verdict;
    std::vector<std::int64_t> exported;
    model.classify(verdict, preferred, &exported, streams, true, false);
    std::fprintf(stderr, "  classify %d: level %d name '%s' value %u detail '%s' exported %zu\n", preferred,
                 verdict.level, verdict.name.c_str(), verdict.value, verdict.detail.c_str(), exported.size());
  }
}

inline void document(const VbaOpcodeTables& tables, DocModel& model, Engine7Database& unit, NameCache& names,
                     const std::string& path) {
  std::fprintf(stderr, "doc %s\n", fs::path(path).filename().c_str());
  const std::vector<VbaStream> stored = storedStreams(path);
  if (!stored.empty()) project(tables, model, stored);
  const std::atomic<std::int32_t> stop{0};
  for (const std::int32_t level : {1, 2, 3}) {
    std::int32_t settled = 0;
    const DetectionList list = unit.scan(-1, names, fs::path(path).wstring(), 0, &settled, &stop, level);
    std::fprintf(stderr, "  scan %d: settled %d", level, settled);
    for (const DetectionRecord& r : list)
      std::fprintf(stderr, " [%s %d %u %x]", toUtf8(std::wstring(r.nameView())).c_str(), r.score, r.verdict, r.flags);
    std::fprintf(stderr, "\n");
  }
}

// A fuzz input as the target reads it: the first byte picks generation, word size and byte order.
inline std::vector<VbaStream> fuzzProject(const std::string& data) {
  const auto flags = static_cast<std::uint8_t>(data[0]);
  const bool vba5 = flags & 1, is64 = flags & 2, bigEndian = flags & 4;
  std::vector<std::uint8_t> dir = {0x01, 0x00, 0x04, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(is64 ? 3 : 1),
                                   0,    0,    0};
  std::vector<std::uint8_t> version = {0xCC, 0x61, 0, 0, 0, 0};
  version[bigEndian ? 3 : 2] = static_cast<std::uint8_t>(vba5 ? 94 : 151);
  return {{"dir", dir}, {"_VBA_PROJECT", version}, {"Module1", {data.begin() + 1, data.end()}}};
}

// Damaged copies of each module of a project: cut at random places and at the ends of its lines'
// p-code, bytes overwritten, and the whole project read as each other generation and byte order.
inline void mutants(const VbaOpcodeTables& tables, DocModel& model, const std::vector<VbaStream>& streams,
                    unsigned seed) {
  std::mt19937 rng(seed);
  for (std::size_t m = 0; m < streams.size(); ++m) {
    const std::string name = streams[m].name;
    if (name == "dir" || name == "_VBA_PROJECT" || streams[m].bytes.size() < 8) continue;
    const std::vector<std::uint8_t>& whole = streams[m].bytes;
    for (int k = 0; k < 40; ++k) {
      std::vector<VbaStream> copy = streams;
      const std::size_t cut = k < 8 ? whole.size() - static_cast<std::size_t>(k) : rng() % whole.size();
      copy[m].bytes.resize(cut);
      std::fprintf(stderr, "cut %s at %zu\n", name.c_str(), cut);
      project(tables, model, copy);
    }
    for (int k = 0; k < 40; ++k) {
      std::vector<VbaStream> copy = streams;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) copy[m].bytes[rng() % whole.size()] = static_cast<std::uint8_t>(rng());
      std::fprintf(stderr, "overwritten %s %d\n", name.c_str(), k);
      histogram(tables, copy);
    }
  }
  for (const bool vba5 : {false, true})
    for (const bool is64 : {false, true})
      for (const bool bigEndian : {false, true}) {
        std::vector<VbaStream> copy = streams;
        for (VbaStream& s : copy) {
          pcode::Project p;
          p.vba5 = vba5;
          p.is64Bit = is64;
          p.bigEndian = bigEndian;
          if (s.name == "dir") s.bytes = pcode::bytesOf(pcode::dirStream(p));
          if (s.name == "_VBA_PROJECT") s.bytes = pcode::bytesOf(pcode::projectStream(p));
        }
        std::fprintf(stderr, "read as vba5=%d 64=%d be=%d\n", vba5, is64, bigEndian);
        histogram(tables, copy);
      }
}

inline int run(const std::vector<std::string>& generated, const std::vector<std::string>& projects,
               const std::vector<std::string>& corpus, DocModel& model, Engine7Database& unit, NameCache& names,
               const std::string& dir) {
  std::ofstream(dir + "/debugConfigJson") << "{\"EnabledOutputDebugString\":true}";
  dataDirectory = fromUtf8(dir + "/");
  resetTraceGateForTesting();
  VbaOpcodeTables tables;
  tables.build();
  for (const auto* set : {&generated, &projects, &corpus})
    for (const std::string& path : *set) document(tables, model, unit, names, path);
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(std::string(VEXO_BINARY_DIR) + "/fuzz/corpus/vba_features"))
    inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (data.empty()) continue;
    std::fprintf(stderr, "fuzz %s\n", input.filename().c_str());
    project(tables, model, fuzzProject(data));
  }
  unsigned seed = 1;
  for (const std::string& path : projects) {
    const std::vector<VbaStream> stored = storedStreams(path);
    std::fprintf(stderr, "mutants of %s\n", fs::path(path).filename().c_str());
    mutants(tables, model, stored, seed++);
  }
  return 0;
}

}  // namespace doc_dump
