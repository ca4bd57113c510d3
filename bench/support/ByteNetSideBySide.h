#pragma once

// The byte network's forward pass at realistic shapes (span 1 MiB sampled every 16 bytes, an
// 8-wide embedding, two convolutions of 64 filters with 2, 4 or 8 taps, gate, product and one
// maximum per filter) against the same network in python3-numpy float32 over the same bytes, timed
// inside Python (Debian's own interpreter, which has the package), side by side in the same run; the outputs are
// compared too. Goal: 5x numpy. Then the script model's scores (row and cascades) over the script engine's files. Goal:
// 200 MB/s.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "heuristics/ByteNet.h"
#include "heuristics/ScriptModel.h"
#include "heuristics/support/ModelEntryBuilder.h"

namespace bytenet_bench {

using namespace modelbuild;

constexpr int kSpan = 1 << 20, kStride = 16, kWidth = 8, kFilters = 64, kRuns = 7;

// CPU seconds of this process: on a loaded machine wall time says more about the neighbours. The
// numpy side measures its own CPU time the same way.
inline double now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline std::vector<double> weights(std::mt19937& rng, std::size_t n, double scale) {
  std::normal_distribution<float> d(0.0f, static_cast<float>(scale));
  std::vector<double> out(n);
  for (double& w : out) w = d(rng);  // float values, exact as doubles
  return out;
}

inline NetLayer plain(double kind, std::vector<double> shape) {
  NetLayer l;
  l.kind = kind;
  l.shape = std::move(shape);
  return l;
}

inline NetEntry realisticNet(int taps, std::mt19937& rng) {
  const double length = kSpan / kStride;
  NetEntry e;
  e.inputSpans = {kSpan};
  e.stride = kStride;
  NetLayer table = plain(0, {length, kWidth});
  table.dims = {257, kWidth};
  table.weights = weights(rng, 257 * kWidth, 1.0);
  e.layers.push_back(table);
  for (int j = 0; j < 2; ++j) {
    NetLayer conv = plain(1, {kFilters, length});
    conv.dims = {kFilters, 2, static_cast<double>(taps)};
    conv.weights = weights(rng, static_cast<std::size_t>(kFilters * 2 * taps), 0.3);
    conv.hasBias = 1;
    conv.biasCount = kFilters;
    conv.bias = weights(rng, kFilters, 0.1);
    e.layers.push_back(conv);
  }
  const double size = kFilters * length;
  e.layers.push_back(plain(2, {size}));
  e.layers.push_back(plain(3, {size}));
  NetLayer pool = plain(4, {kFilters});
  pool.poolSize = length;
  e.layers.push_back(pool);
  return e;
}

// The numpy network: reads the parameters and the file, times the forward pass itself and prints
// the median CPU seconds and then the outputs.
inline const char* const kNumpyForward = R"(
import sys, time
import numpy as np
path, L, D, F, K, S, runs = sys.argv[1], *map(int, sys.argv[2:])
raw = np.fromfile(path, dtype=np.float32)
at = 0
def take(n):
    global at
    v = raw[at:at + n]; at += n; return v
table = take(257 * D).reshape(257, D)
convs = [(take(F * 2 * K).reshape(F, 2, K), take(F)) for _ in range(2)]
data = np.frombuffer(raw[at:].tobytes(), dtype=np.uint8)
def forward():
    x = np.zeros(L, dtype=np.int64)
    picked = data[::S][:L]
    x[:len(picked)] = picked
    flat = table[x + 1].T.reshape(-1)
    out = []
    for j, (w, b) in enumerate(convs):
        start = j * (L * D // 2)
        acc = np.zeros((F, L), dtype=np.float32)
        for k in range(K):
            x0 = flat[start + k:start + k + L]
            x1 = flat[start + L + k:start + L + k + L]
            acc += x1[None, :] * w[:, 1, k][:, None] + x0[None, :] * w[:, 0, k][:, None]
        acc += b[:, None]
        out.append(acc)
    gate = np.float32(1) / (np.float32(1) + np.exp(-out[1]))
    return (out[0] * gate).max(axis=1)
times = []
for _ in range(runs):
    t = time.process_time(); y = forward(); times.append(time.process_time() - t)
print(sorted(times)[len(times) // 2])
print(' '.join(repr(float(v)) for v in y))
)";

inline int forwardVsNumpy() {
  std::mt19937 rng(40);
  std::string file(static_cast<std::size_t>(kSpan), '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(rng() % 7 == 0 ? rng() : i / 4096);
  const std::string dir = "/tmp/vexo-bench-bytenet-" + std::to_string(getpid());
  int status = 0;
  for (const int taps : {2, 4, 8}) {
    const NetEntry e = realisticNet(taps, rng);
    ByteNet net;
    const std::vector<double> values = netEntry(e);
    if (!loadNetValues(net, values.data(), values.size())) {
      std::fprintf(stderr, "network with %d taps did not load\n", taps);
      return 1;
    }
    std::vector<double> ours;
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
      const double start = now();
      forwardNet(net, reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), ours);
      times.push_back(now() - start);
    }
    std::sort(times.begin(), times.end());
    const double oursSeconds = times[kRuns / 2];

    std::vector<float> params;
    for (const double w : e.layers[0].weights) params.push_back(static_cast<float>(w));
    for (int j = 1; j <= 2; ++j) {
      for (const double w : e.layers[static_cast<std::size_t>(j)].weights) params.push_back(static_cast<float>(w));
      for (const double w : e.layers[static_cast<std::size_t>(j)].bias) params.push_back(static_cast<float>(w));
    }
    {
      std::ofstream out(dir, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(params.data()), static_cast<std::streamsize>(params.size() * 4));
      out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    std::ofstream(dir + ".py", std::ios::trunc) << kNumpyForward;
    const std::string command = "/usr/bin/python3 " + dir + ".py " + dir + " " + std::to_string(kSpan / kStride) + " " +
                                std::to_string(kWidth) + " " + std::to_string(kFilters) + " " + std::to_string(taps) +
                                " " + std::to_string(kStride) + " " + std::to_string(kRuns);
    FILE* pipe = popen(command.c_str(), "r");
    double numpySeconds = 0;
    std::vector<double> theirs;
    if (pipe != nullptr) {
      if (std::fscanf(pipe, "%lf", &numpySeconds) == 1)
        for (double v; std::fscanf(pipe, "%lf", &v) == 1;) theirs.push_back(v);
      pclose(pipe);
    }
    std::remove(dir.c_str());
    std::remove((dir + ".py").c_str());
    if (theirs.size() != ours.size()) {
      std::printf("byte net, %d taps: %.1f ms; python3-numpy not available or failed\n", taps, oursSeconds * 1e3);
      status = 1;
      continue;
    }
    // The exponential differs in its last bits between the two libraries; everything else is the
    // same single-precision arithmetic in the same order.
    double worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
      worst = std::max(worst, std::fabs(ours[i] - theirs[i]) / std::max(1e-6, std::fabs(theirs[i])));
    std::printf("byte net, %d taps: ours %.1f ms, numpy %.1f ms: %.1fx (goal >= 5); outputs agree to %.1e\n", taps,
                oursSeconds * 1e3, numpySeconds * 1e3, numpySeconds / oursSeconds, worst);
  }
  return status;
}

// A script cascade of realistic size for the type "js": 300 depth-6 trees.
inline std::vector<double> scriptCascade(std::mt19937& rng, int extra) {
  ScriptEntry e;
  const int width = 23 + extra;
  std::uniform_int_distribution<int> feature(0, width - 1);
  std::uniform_real_distribution<double> cut(-2, 2), leaf(-0.02, 0.02);
  ScriptType type;
  type.names = {"js"};
  for (int i = 0; i < extra; ++i) type.extra.push_back(i % 2 ? "eval" : "unescape");
  type.mean.assign(static_cast<std::size_t>(width), 1.0);
  type.std.assign(static_cast<std::size_t>(width), 3.0);
  e.types = {type};
  Stage stage{0, 0.3, 0.45, 0.55, 1.1, {}};
  for (int t = 0; t < 100; ++t) {
    Tree tree;
    for (int i = 0; i < 63; ++i) {
      const bool leaves = 2 * i + 1 >= 63;
      tree.nodes.push_back(split(feature(rng), 0, cut(rng), !leaves, leaves ? leaf(rng) : 2 * i + 1, !leaves,
                                 leaves ? leaf(rng) : 2 * i + 2));
    }
    stage.trees.push_back(tree);
  }
  // The script layout has one level stage per type record: it holds the 300 trees that three
  // stages of a realistic cascade would.
  const std::vector<Tree> hundred = stage.trees;
  for (int i = 0; i < 2; ++i) stage.trees.insert(stage.trees.end(), hundred.begin(), hundred.end());
  e.level = {stage};
  return scriptEntry(e);
}

inline int scriptModelSpeed() {
  std::vector<std::string> corpus;
  std::size_t bytes = 0;
  for (const char* path : {"/usr/share/javascript/jquery/jquery.js", "/usr/share/javascript/underscore/underscore.js",
                           "/usr/share/javascript/pdf/build/pdf.js"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    bytes += corpus.back().size();
  }
  if (corpus.empty()) {
    std::printf("script model: no script files installed\n");
    return 1;
  }
  std::mt19937 rng(113);
  ScriptModel model;
  const std::vector<double> t1 = scriptCascade(rng, 10), s = scriptCascade(rng, 10);
  if (!model.loadTreeModel(t1.data(), t1.size(), 0, 1) || !model.loadTreeModel(s.data(), s.size(), 1, 1)) {
    std::fprintf(stderr, "script cascades did not load\n");
    return 1;
  }
  std::vector<double> passes;
  long levels = 0;
  for (int pass = 0; pass < kRuns; ++pass) {
    const double start = now();
    for (const std::string& text : corpus) {
      ModelVerdict verdict;
      std::string header;
      model.classify(verdict, header, 1, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), "lib.js",
                     nullptr, false, false);
      levels += verdict.level + static_cast<long>(verdict.value);
    }
    passes.push_back(now() - start);
  }
  std::sort(passes.begin(), passes.end());
  std::printf("script model over %zu files, %.1f MB: %.0f MB/s (goal >= 200; levels %ld)\n", corpus.size(), bytes / 1e6,
              bytes / 1e6 / passes[kRuns / 2], levels);
  return 0;
}

}  // namespace bytenet_bench
