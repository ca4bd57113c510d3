// Compound-file reading against an independent reader (python3-olefile): per file, parse the
// image and read every stream of its tree, on the same bytes, each side timing itself (the
// other reader inside Python, so interpreter start-up is not counted).
//
//   bench_ole_documents [files...]        extra compound files to add to the built corpus
//   VEXO_BENCH_REPEATS=200                timed runs per file per side; the median is reported
//
// The corpus is built with the structured-storage archiver (gsf createole) and the installer
// builder (wixl): a typical word-processing document with a macro project, spreadsheets and
// documents of other sizes, a package. Goal: median per-file speed-up of 30 and a typical
// document under 50 microseconds.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parsers/OleCompoundReader.h"
#include "common/ProgramTools.h"
#include "support/OfficeCorpus.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using office_corpus::buildCorpus;
using office_corpus::run;
using office_corpus::writeFile;

// Parse plus every stream; returns the bytes read so the work cannot be dropped.
size_t readDocument(const std::string& bytes) {
  OleCompoundReader reader;
  if (!reader.parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), L"bench")) return 0;
  size_t total = 0;
  std::vector<const OleTreeNode*> pending{&reader.root};
  std::vector<uint8_t> out;
  while (!pending.empty()) {
    const OleTreeNode* node = pending.back();
    pending.pop_back();
    for (const OleStreamRef& ref : node->streams) {
      if (reader.readStream(ref, out)) total += out.size();
    }
    for (const OleTreeNode& child : node->children) pending.push_back(&child);
  }
  return total;
}

double medianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* kPythonTimer = R"(
import io, json, sys, time, olefile
repeats = int(sys.argv[1])
out = {}
for name in sys.argv[2:]:
    data = open(name, 'rb').read()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        ole = olefile.OleFileIO(data)
        for p in ole.listdir(streams=True, storages=False):
            ole.openstream(p).read()
        ole.close()
        times.append((time.perf_counter() - t) * 1e6)
    times.sort()
    out[name] = times[len(times) // 2]
print(json.dumps(out))
)";

}  // namespace

int main(int argc, char** argv) {
  const int repeats = std::getenv("VEXO_BENCH_REPEATS") ? std::atoi(std::getenv("VEXO_BENCH_REPEATS")) : 200;
  char pattern[] = "/tmp/vexo-bench-ole-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) return 1;
  const fs::path dir = made;
  std::vector<std::string> files = buildCorpus(dir);
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) {
    std::fprintf(stderr, "no corpus: gsf createole and wixl are needed\n");
    return 1;
  }

  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  writeFile(dir / "timer.py", kPythonTimer);
  std::string command = python + " '" + (dir / "timer.py").string() + "' " + std::to_string(std::max(5, repeats / 10));
  for (const std::string& f : files) command += " '" + f + "'";
  bool ok = false;
  const std::string answer = run(command + " 2>/dev/null", ok);
  const nlohmann::json theirs = ok ? nlohmann::json::parse(answer, nullptr, false) : nlohmann::json();

  std::printf("%-16s %10s %8s %12s %12s %8s\n", "file", "bytes", "read", "ours us", "olefile us", "ratio");
  std::vector<double> ratios;
  for (const std::string& f : files) {
    const std::string bytes = readWholeFile(f);
    std::vector<double> times;
    size_t read = 0;
    for (int r = 0; r < repeats; ++r) {
      const auto start = Clock::now();
      read += readDocument(bytes);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double ours = medianMicros(times);
    const double other = theirs.is_object() && theirs.contains(f) ? theirs[f].get<double>() : 0.0;
    if (other > 0) ratios.push_back(other / ours);
    std::printf("%-16s %10zu %8zu %12.2f %12.2f %8.1f\n", fs::path(f).filename().c_str(), bytes.size(),
                read / static_cast<size_t>(repeats), ours, other, other > 0 ? other / ours : 0.0);
  }
  if (!ratios.empty()) {
    std::printf("median speed-up over olefile: %.1fx (goal 30x)\n", medianMicros(ratios));
  } else {
    std::printf("olefile timings unavailable (python3-olefile not installed?)\n");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
