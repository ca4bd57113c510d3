#pragma once

// What the model step adds to the PE, PDF and Office units' scans: each corpus is scanned by a
// unit without models and by one whose "t1", "s" and "c" are loaded with cascades of realistic
// size (three stages of 100 depth-6 trees, every stage run), side by side in the same run. The
// PE units are timed twice: empty, where the model step is the first to read the image's
// sections, and holding byte patterns, whose matcher reads them first as a deployed unit's does.
// The Office unit is timed on generated macro documents (small files packed with p-code, where
// the model step weighs most), on documents with macro projects shaped like real ones
// (support/MacroProjectCorpus.h: real p-code beside compressed source, realistic module counts
// and sizes and other streams; the honest measure of the goal, as it is the only row whose every
// document gives the model a feature row of realistic size), on the compound-file benchmark's
// documents, on those together with the compound-file corpus of the tests and the packages'
// example documents, and on those of that corpus that hold a macro project (few of which give
// the model a feature row). Also the script feature row's speed over the machine's text files.
// Goals: at most 15% added per unit, and 300 MB/s for the script row.
//
// `dump-doc` (run only when named) writes what the document model makes of every document input
// (support/DocModelDump.h); two builds give the same answers when
//   bench_heuristic_models dump-doc 2>&1 | sed -E 's/^ +[0-9]+ //; s/bench_models_[0-9]+/bench_models/'
// prints the same text for both.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "units/Engine1Database.h"
#include "units/Engine3Database.h"
#include "units/Engine7Database.h"
#include "foundation/UniqueFd.h"
#include "heuristics/DocFeatureExtractor.h"
#include "heuristics/ScriptFeatureExtractor.h"
#include "heuristics/VbaOpcodeTables.h"
#include "heuristics/support/ModelEntryBuilder.h"
#include "heuristics/support/PcodeProjectWriter.h"
#include "parsers/support/OleImageWriter.h"
#include "parsers/support/VbaProjectWriter.h"
#include "DocModelDump.h"
#include "MacroProjectCorpus.h"
#include "OfficeCorpus.h"
#include "scanner/core/FileScanRequest.h"
#include "scanner/core/FileScanResult.h"
#include "signatures/NameCache.h"
#include "parsers/OleCompoundReader.h"
#include "parsers/VbaProjectExtractor.h"

namespace model_steps {

namespace fs = std::filesystem;
using namespace modelbuild;

constexpr int kStages = 3;
constexpr int kTreesPerStage = 100;
constexpr int kDepth = 6;

// A full tree over features [0, width) in node order; inner node i has children 2i+1 and 2i+2.
inline Tree randomTree(std::mt19937& rng, int width) {
  std::uniform_int_distribution<int> feature(0, width - 1);
  std::uniform_real_distribution<double> cut(-2, 2), leaf(-0.02, 0.02);
  Tree tree;
  const int inner = (1 << kDepth) - 1;
  for (int i = 0; i < inner; ++i) {
    const bool leaves = 2 * i + 1 >= inner;
    tree.nodes.push_back(split(feature(rng), 0, cut(rng), !leaves, leaves ? leaf(rng) : 2 * i + 1, !leaves,
                               leaves ? leaf(rng) : 2 * i + 2));
  }
  return tree;
}

// Filter stages that always pass and level stages that never finish early.
inline TreeEntry treeModel(std::mt19937& rng, int fc, const std::vector<std::string>& names, bool doc) {
  TreeEntry e;
  e.fc = fc;
  e.names = names;
  const int width = fc + static_cast<int>(names.size());
  for (int s = 0; s < kStages; ++s) {
    Stage stage{0, 0.3, 0.45, 0.55, 1.1, {}};
    for (int t = 0; t < kTreesPerStage; ++t) stage.trees.push_back(randomTree(rng, width));
    e.level.push_back(stage);
  }
  e.mean.assign(static_cast<std::size_t>(width), 1.0);
  e.std.assign(static_cast<std::size_t>(width), 3.0);
  if (doc) e.scale.assign(static_cast<std::size_t>(width), 1.0);
  return e;
}

inline ClassEntry classModel(std::mt19937& rng, int fs, bool doc) {
  ClassEntry e;
  e.fs = fs;
  for (int k = 0; k < 10; ++k) {
    Class c{"Class." + std::to_string(k), 0, 0, {}, {}};
    for (int t = 0; t < 20; ++t) c.trees.push_back(randomTree(rng, fs));
    e.classes.push_back(c);
  }
  e.mean.assign(static_cast<std::size_t>(fs), 1.0);
  e.std.assign(static_cast<std::size_t>(fs), 3.0);
  if (doc) e.scale.assign(static_cast<std::size_t>(fs), 1.0);
  return e;
}

// Loads t1, s and c of a model class; Layout gives the tree layout.
template <class Model>
bool loadModels(Model& model, Layout layout, int fc, int fs, const std::vector<std::string>& names) {
  std::mt19937 rng(39);
  const bool doc = layout == Layout::Doc;
  const auto t1 = treeEntry(layout, treeModel(rng, fc, names, doc));
  const auto s = treeEntry(layout, treeModel(rng, fc, names, doc));
  const auto c = classEntry(classModel(rng, fs, doc));
  return model.loadTreeModel(t1.data(), t1.size(), 0, 1) && model.loadTreeModel(s.data(), s.size(), 1, 1) &&
         model.loadClassModel(c.data(), c.size());
}

inline std::vector<std::string> filesUnder(const std::vector<std::string>& roots,
                                           const std::function<bool(const fs::path&)>& want, std::size_t limit) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const std::string& root : roots)
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      if (found.size() >= limit) break;
      if (it->is_regular_file(ignored) && want(it->path())) found.push_back(it->path().string());
    }
  std::sort(found.begin(), found.end());
  return found;
}

// Process CPU time, matcher workers included: the machine may be busy with other work, and CPU
// time is what the model step costs.
inline double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
inline double seconds(double since) { return cpuNow() - since; }

// Rounds of one bare and one modelled pass over the corpus, their order swapped every round so
// that drift (cache state, other work on the machine) falls on both sides alike; a pass repeats
// the corpus until the bare side takes about 50 ms CPU, so clock and scheduler noise stay small
// against it. The figure is the median of the rounds' own ratios, with the middle half's spread.
inline void compare(const char* what, const std::vector<std::string>& files,
                    const std::function<void(bool modelled, const std::string& path)>& scan) {
  if (files.empty()) {
    std::printf("%-24s no corpus on this machine\n", what);
    return;
  }
  constexpr int kRounds = 15;
  auto pass = [&](bool withModels, int repeats) {
    const double start = cpuNow();
    for (int r = 0; r < repeats; ++r)
      for (const std::string& file : files) scan(withModels, file);
    return seconds(start);
  };
  // Warm-up on both sides: the file cache and the allocator reach the state the rounds see.
  pass(true, 1);
  const double once = pass(false, 1);
  const int repeats = std::max(1, static_cast<int>(0.05 / std::max(once, 1e-6)));
  std::vector<double> bare, modelled, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double b = 0, m = 0;
    if (round % 2 == 0) {
      b = pass(false, repeats);
      m = pass(true, repeats);
    } else {
      m = pass(true, repeats);
      b = pass(false, repeats);
    }
    bare.push_back(b / repeats);
    modelled.push_back(m / repeats);
    ratios.push_back(m / b);
  }
  for (auto* v : {&bare, &modelled, &ratios}) std::sort(v->begin(), v->end());
  const std::size_t mid = kRounds / 2, low = kRounds / 4, high = kRounds - 1 - kRounds / 4;
  std::printf(
      "%-24s %5zu files  scan %8.2f ms CPU  with models %8.2f ms  added %5.1f%% (middle half %.1f to %.1f; "
      "goal <= 15%%)\n",
      what, files.size(), bare[mid] * 1e3, modelled[mid] * 1e3, (ratios[mid] - 1) * 100.0, (ratios[low] - 1) * 100.0,
      (ratios[high] - 1) * 100.0);
}

// A unit of each kind with its generation files in dir.
template <class Unit>
std::unique_ptr<Unit> makeUnit(const std::string& base, const char* suffix,
                               const std::function<void(Unit&)>& fill = nullptr) {
  auto unit = std::make_unique<Unit>();
  unit->setPath(base + suffix);
  unit->create();
  if (fill) fill(*unit);
  unit->save();
  return unit;
}

// Macro documents of growing size built with the test writers: n modules of 200 lines each.
inline std::vector<std::string> macroDocuments(const std::string& dir) {
  std::vector<std::string> files;
  for (int n = 1; n <= 40; ++n) {
    std::vector<std::string> lines;
    for (int j = 0; j < 200; ++j)
      lines.push_back(pcode::op(7, false) + pcode::op(90, false, std::string(4, '\0')) +
                      pcode::op(166, false, std::string("\x02\0ab", 4)));
    const auto streams =
        pcode::projectStreams({}, std::vector<std::vector<std::string>>(static_cast<std::size_t>(n % 8 + 1), lines));
    std::vector<OleNodeSpec> vba;
    for (const VbaStream& s : streams) {
      std::u16string name(s.name.begin(), s.name.end());
      std::string data(s.bytes.begin(), s.bytes.end());
      if (s.name == "dir") data = vbaCompress(data);
      vba.push_back({name, false, data, {}});
    }
    std::vector<OleNodeSpec> tree = {
        {u"WordDocument", false, std::string(5000 + 3000 * n, 'w'), {}},
        {u"Macros", true, "", {{u"PROJECT", false, "Module=Module1\r\n", {}}, {u"VBA", true, "", vba}}}};
    const std::string path = dir + "/doc" + std::to_string(n) + ".doc";
    const std::string bytes = writeOleImage(flattenOleTree(tree)).bytes;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    files.push_back(path);
  }
  return files;
}

// `files` (the compound-file benchmark's documents), the Office documents of the compound-file
// and VBA tests (the fuzz targets' corpus) and those that packages on this machine ship as
// examples or test data.
inline std::vector<std::string> officeCorpus(std::vector<std::string> files) {
  auto office = [](const fs::path& p) {
    static const char* const kTypes[] = {".doc", ".dot", ".xls", ".xlt", ".ppt", ".pps", ".msg"};
    return std::find(std::begin(kTypes), std::end(kTypes), p.extension().string()) != std::end(kTypes);
  };
  for (const std::string& f : filesUnder(
           {std::string(VEXO_BINARY_DIR) + "/fuzz/corpus/ole_document"}, [](const fs::path&) { return true; }, 1000))
    files.push_back(f);
  for (const std::string& f :
       filesUnder({"/usr/share/doc", "/usr/lib/R/site-library", "/usr/share/texmf"}, office, 1000))
    files.push_back(f);
  return files;
}

// The documents whose scan reaches the model step: a compound file with a VBA project storage.
inline std::vector<std::string> withMacroProject(const std::vector<std::string>& files) {
  std::vector<std::string> found;
  for (const std::string& path : files)
    if (!doc_dump::storedStreams(path).empty()) found.push_back(path);
  return found;
}

// Where the model step's time goes on these documents, as it runs in a scan: after a scan of the
// document by the unit without models (whose reading and decompressing leave the caches as a
// modelled scan would) and a fresh copy of the project's streams, the p-code histogram alone,
// and the whole classify (histogram, standardising, every cascade walked); and classify once
// more right after one, with the caches warm, which tells what cache misses cost. Spans are tens of
// microseconds, too short for the process clock, so they are timed on the steady clock and the
// figure is the median of seven passes.
inline void docModelParts(const std::vector<std::string>& files, DocModel& model,
                          const std::function<void(const std::string&)>& scanBare) {
  VbaOpcodeTables tables;
  tables.build();
  std::int64_t sink = 0;
  auto perDocument = [&](const std::function<void(const std::vector<VbaStream>&)>& step, bool twice = false) {
    std::vector<double> passes;
    for (int pass = 0; pass < 7; ++pass) {
      double spent = 0;
      for (const std::string& path : files) {
        scanBare(path);
        const std::vector<VbaStream> streams = doc_dump::storedStreams(path);
        if (twice) step(streams);
        const auto start = std::chrono::steady_clock::now();
        step(streams);
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      passes.push_back(spent / static_cast<double>(files.size()));
    }
    std::sort(passes.begin(), passes.end());
    return passes[3] * 1e6;
  };
  const double histogram = perDocument([&](const std::vector<VbaStream>& streams) {
    sink += static_cast<std::int64_t>(DocFeatureExtractor::extract(tables, streams).size());
  });
  const double classify = perDocument([&](const std::vector<VbaStream>& streams) {
    ModelVerdict verdict;
    model.classify(verdict, 3, nullptr, streams, false, false);
    sink += verdict.level;
  });
  const double again = perDocument(
      [&](const std::vector<VbaStream>& streams) {
        ModelVerdict verdict;
        model.classify(verdict, 3, nullptr, streams, false, false);
        sink += verdict.level;
      },
      true);
  std::printf(
      "  model step per document in a scan: p-code histogram %.1f us, whole classify %.1f us (%.1f with the caches "
      "warm) (%lld)\n",
      histogram, classify, again, static_cast<long long>(sink % 10));
}

// The script row over the machine's scripts and texts.
inline void scriptRowSpeed() {
  const auto texts = filesUnder(
      {"/usr/share/javascript", "/usr/lib/python3", "/usr/share/perl"},
      [](const fs::path& p) {
        const auto e = p.extension();
        return e == ".js" || e == ".py" || e == ".pm";
      },
      3000);
  std::vector<std::string> corpus;
  std::size_t bytes = 0;
  for (const std::string& path : texts) {
    std::ifstream in(path, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    bytes += corpus.back().size();
  }
  std::vector<ModelName> words(20);
  const char* const kWords[] = {"eval",   "function",     "var",  "return",       "new",     "this",      "shell",
                                "exec",   "import",       "def",  "self",         "my",      "sub",       "unescape",
                                "string", "fromcharcode", "char", "createobject", "wscript", "powershell"};
  for (std::size_t i = 0; i < words.size(); ++i) std::snprintf(words[i].data(), 60, "%s", kWords[i]);
  std::vector<double> passes;
  std::string header;
  std::int64_t sink = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const double start = cpuNow();
    for (const std::string& text : corpus)
      sink += ScriptFeatureExtractor::extract(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              static_cast<std::uint32_t>(text.size()), 0, header, words.data(),
                                              static_cast<std::int32_t>(words.size()))[4];
    passes.push_back(seconds(start));
  }
  std::sort(passes.begin(), passes.end());
  std::printf("script row %zu files, %.1f MB: %.0f MB/s (goal >= 300; %lld tokens)\n", corpus.size(), bytes / 1e6,
              bytes / 1e6 / passes[2], static_cast<long long>(sink / 5));
}

// only: the parts to run (engine1, engine1-patterns, engine3, engine7, engine7-projects, engine7-corpus, script-row,
// or "steps"); empty runs them all. "dump-doc" (only when named) writes the document model's answers.
inline int run(const std::vector<std::string>& only) {
  auto wanted = [&only](const char* part) {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end() ||
           std::find(only.begin(), only.end(), "steps") != only.end();
  };
  const std::string dir = (fs::temp_directory_path() / ("bench_models_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  NameCache names;
  names.setPath(dir + "/vexo_004_1");
  names.create();
  std::atomic<std::int32_t> stop{0};

  auto peBare = makeUnit<Engine1Database>(dir + "/bare", "_pe");
  auto peModelled = makeUnit<Engine1Database>(dir + "/modelled", "_pe");
  auto pdfBare = makeUnit<Engine3Database>(dir + "/bare", "_pdf");
  auto pdfModelled = makeUnit<Engine3Database>(dir + "/modelled", "_pdf");
  auto officeBare = makeUnit<Engine7Database>(dir + "/bare", "_ole");
  auto officeModelled = makeUnit<Engine7Database>(dir + "/modelled", "_ole");
  std::vector<std::string> pdfNames;
  for (const char* n : {"/JS", "/JavaScript", "/OpenAction", "/AA", "/Launch", "/EmbeddedFile", "/URI", "/XFA",
                        "/AcroForm", "/ObjStm", "/Page", "/Font", "/Annot", "/RichMedia", "/Encrypt"})
    pdfNames.push_back(n);
  if (!loadModels(*peModelled->peModel, Layout::Pe, 1750, 1750, {}) ||
      !loadModels(*pdfModelled->model, Layout::Pdf, 15, 30, pdfNames) ||
      !loadModels(*officeModelled->model, Layout::Doc, 264, 264, {})) {
    std::fprintf(stderr, "models did not load\n");
    return 1;
  }

  // Deployed units also hold byte patterns, and their matcher reads the image before the model
  // step does; the same patterns go into a second bare and modelled pair.
  std::string patternName = "Bench.Pattern";
  const auto patternId = static_cast<std::int32_t>(names.addName(patternName, ""));
  auto addPatterns = [patternId](Engine1Database& unit) {
    std::mt19937 rng(391);
    std::uniform_int_distribution<int> nibble(0, 15);
    for (int k = 0; k < 2000; ++k) {
      std::string location = "*", text;
      for (int i = 0; i < 16; ++i) text += "0123456789ABCDEF"[nibble(rng)];
      unit.matcher->addSignature(patternId, location, text, true);
    }
  };
  auto peBarePatterns = makeUnit<Engine1Database>(dir + "/bare_patterns", "_pe", addPatterns);
  auto peModelledPatterns = makeUnit<Engine1Database>(dir + "/modelled_patterns", "_pe", addPatterns);
  if (!loadModels(*peModelledPatterns->peModel, Layout::Pe, 1750, 1750, {})) {
    std::fprintf(stderr, "models did not load\n");
    return 1;
  }

  auto open = [](const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); };
  const auto pe = filesUnder(
      {"/usr/lib/gcc/x86_64-w64-mingw32", "/usr/lib/gcc/i686-w64-mingw32", "/usr/lib/x86_64-linux-gnu/wine",
       "/usr/lib/mono", "/usr/lib/google-cloud-sdk"},
      [](const fs::path& p) { return p.extension() == ".dll" || p.extension() == ".exe"; }, 400);
  if (wanted("engine1"))
    compare("engine 1", pe, [&](bool modelled, const std::string& path) {
      UniqueFd fd = open(path);
      FileScanResult result;
      std::int32_t settled = 0;
      (modelled ? peModelled : peBare)
          ->scan(fd.get(), names, fs::path(path).wstring(), 0, &settled, &stop, result, 0, nullptr, 3);
    });
  if (wanted("engine1-patterns"))
    compare("engine 1, byte patterns", pe, [&](bool modelled, const std::string& path) {
      UniqueFd fd = open(path);
      FileScanResult result;
      std::int32_t settled = 0;
      (modelled ? peModelledPatterns : peBarePatterns)
          ->scan(fd.get(), names, fs::path(path).wstring(), kOptionBytePatterns, &settled, &stop, result, 0, nullptr,
                 3);
    });
  const auto pdfs = filesUnder(
      {"/usr/share/doc"}, [](const fs::path& p) { return p.extension() == ".pdf"; }, 200);
  if (wanted("engine3"))
    compare("engine 3", pdfs, [&](bool modelled, const std::string& path) {
      UniqueFd fd = open(path);
      std::int32_t skipped = 0;
      (modelled ? pdfModelled : pdfBare)
          ->scan(fd.get(), names, fs::path(path).wstring(), 0, 0, &skipped, &stop, nullptr, 3);
    });
  auto scanOffice = [&](bool modelled, const std::string& path) {
    UniqueFd fd = open(path);
    std::int32_t settled = 0;
    (modelled ? officeModelled : officeBare)->scan(fd.get(), names, fs::path(path).wstring(), 0, &settled, &stop, 3);
  };
  if (wanted("engine7")) compare("engine 7, generated", macroDocuments(dir), scanOffice);
  if (wanted("engine7-projects")) {
    macro_projects::Shape shape;
    const auto projects = macro_projects::build(dir, 36, shape);
    std::sort(shape.fileSizes.begin(), shape.fileSizes.end());
    const std::size_t moduleBytes = shape.compiledBytes + shape.compressedSourceBytes;
    std::printf(
        "macro projects: %zu documents (median %.0f KB), %zu modules, %zu code lines; %.1f instructions and "
        "%.1f compiled bytes a line; compiled parts %.0f%% of the module streams, %.1f%% of the files; source "
        "compressed to %.0f%%\n",
        shape.documents, shape.fileSizes[shape.fileSizes.size() / 2] / 1e3, shape.modules, shape.codeLines,
        double(shape.instructions) / double(shape.codeLines), double(shape.compiledBytes) / double(shape.codeLines),
        100.0 * double(shape.compiledBytes) / double(moduleBytes),
        100.0 * double(shape.compiledBytes) / double(shape.fileBytes),
        100.0 * double(shape.compressedSourceBytes) / double(shape.sourceBytes));
    compare("engine 7, macro projects", projects, scanOffice);
    docModelParts(projects, *officeModelled->model, [&](const std::string& path) { scanOffice(false, path); });
  }
  if (wanted("engine7-corpus")) {
    const auto built = office_corpus::buildCorpus(fs::path(dir) / "office");
    compare("engine 7, compound-file benchmark's corpus", built, scanOffice);
    const auto office = officeCorpus(built);
    compare("engine 7, Office corpus", office, scanOffice);
    compare("  those with macros", withMacroProject(office), scanOffice);
  }

  if (wanted("script-row")) scriptRowSpeed();
  // Only when named: the document model's answers over every document input, for comparing builds.
  if (std::find(only.begin(), only.end(), "dump-doc") != only.end()) {
    macro_projects::Shape shape;
    const auto generated = macroDocuments(dir);
    const auto projects = macro_projects::build(dir, 36, shape);
    const auto corpus = officeCorpus(office_corpus::buildCorpus(fs::path(dir) / "office"));
    doc_dump::run(generated, projects, corpus, *officeModelled->model, *officeModelled, names, dir);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}

}  // namespace model_steps
