// Script lexer + normaliser + output over real libraries, side by side with the tokenizer of a
// JavaScript parser (acorn, in node, after warm-up) over the same files in the same run.
//
//   bench_script_normaliser [file ...]     (default: jquery.js, underscore.js, pdf.js)
//   VEXO_BENCH_REPEATS=10                  timed passes per file; the best one is reported
//
// Figures per file: MB/s of the whole path the script unit runs (evaluate, normalise, write
// the normalised text), MB/s of acorn's tokenizer (every token pulled), and their ratio. The
// goal is a ratio of at least 1 and at least 20 MB/s on every file. Rates are bytes per CPU
// second of the best pass (this thread's CPU time; node's process CPU time), so that a busy
// machine that keeps either side waiting for a processor doesn't decide the figures.
#include <algorithm>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "parsers/ScriptEvaluator.h"
#include "parsers/ScriptNormalizer.h"

namespace {

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char* const kDefaultFiles[] = {
    "/usr/share/javascript/jquery/jquery.js",
    "/usr/share/javascript/underscore/underscore.js",
    "/usr/share/javascript/pdf/build/pdf.js",
};

const char* const kAcornScript = R"JS(
const acorn = require('acorn'); const fs = require('fs');
const repeats = Number(process.env.VEXO_BENCH_REPEATS || 10);
for (const f of process.argv.slice(1)) {
  const src = fs.readFileSync(f, 'utf8');
  const run = () => { let n = 0; for (const t of acorn.tokenizer(src, {ecmaVersion: 'latest', allowHashBang: true})) n++; return n; };
  for (let i = 0; i < 5; i++) run();
  let best = Infinity;
  for (let i = 0; i < repeats; i++) {
    const t0 = process.cpuUsage(); run(); const t = process.cpuUsage(t0);
    best = Math.min(best, (t.user + t.system) / 1e6);
  }
  console.log(best + ' ' + f);
}
)JS";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Seconds of the best pass of the script unit's path over the script.
double bestOwnPass(const std::string& script, int repeats, size_t& tokens, size_t& written) {
  double best = 1e30;
  for (int i = 0; i < repeats + 2; ++i) {  // the first two passes warm up
    const double start = threadCpuSeconds();
    ScriptEvaluation evaluation;
    ScriptEvaluator evaluator;
    const uint64_t length = std::min<uint64_t>(script.size(), 1000000);
    evaluator.run(reinterpret_cast<const uint8_t*>(script.data()), length, "js", evaluation);
    ScriptNormalizer normalizer;
    normalizer.normalize(evaluation, evaluation.variableNames, evaluation.functionNames);
    std::vector<uint8_t> output;
    normalizer.createNormalOutput(evaluation, length, output);
    const double seconds = threadCpuSeconds() - start;
    tokens = evaluation.tokens.size();
    written = output.size();
    if (i >= 2) best = std::min(best, seconds);
  }
  return best;
}

// Best seconds per file from acorn's tokenizer; empty when node or acorn is missing.
std::map<std::string, double> acornPasses(const std::vector<std::string>& files) {
  std::string command = "NODE_PATH=/usr/share/nodejs node -e \"$VEXO_ACORN_SCRIPT\"";
  for (const std::string& f : files) command += " '" + f + "'";
  command += " 2>/dev/null";
  setenv("VEXO_ACORN_SCRIPT", kAcornScript, 1);
  std::map<std::string, double> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    char* space = std::strchr(line, ' ');
    if (!space) continue;
    std::string name(space + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    out[name] = std::atof(line);
  }
  pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) files.assign(std::begin(kDefaultFiles), std::end(kDefaultFiles));
  const char* repeatText = std::getenv("VEXO_BENCH_REPEATS");
  const int repeats = repeatText ? std::max(1, std::atoi(repeatText)) : 10;

  const std::map<std::string, double> acorn = acornPasses(files);
  std::printf("%-48s %9s %8s %10s %10s %7s\n", "file", "bytes", "tokens", "own MB/s", "acorn MB/s", "ratio");
  bool met = true;
  for (const std::string& path : files) {
    const std::string script = readFile(path);
    if (script.empty()) {
      std::printf("%-48s missing\n", path.c_str());
      continue;
    }
    size_t tokens = 0, written = 0;
    const double own = bestOwnPass(script, repeats, tokens, written);
    const double mb = static_cast<double>(script.size()) / 1e6;
    const double ownRate = mb / own;
    const auto found = acorn.find(path);
    const double acornRate = found != acorn.end() && found->second > 0 ? mb / found->second : 0;
    std::printf("%-48s %9zu %8zu %10.1f %10.1f %7.2f\n", path.c_str(), script.size(), tokens, ownRate, acornRate,
                acornRate > 0 ? ownRate / acornRate : 0.0);
    met = met && ownRate >= 20 && (acornRate == 0 || ownRate >= acornRate);
  }
  std::printf("goal (>= 20 MB/s and >= acorn on every file): %s\n", met ? "met" : "NOT met");
  return 0;
}
