// The script stages of a file scan over the Debian script libraries, side by side with clamscan
// over the same files in the same run.
//
//   bench_script_stages [--rounds N] [file ...]   (default: the jquery, underscore and pdf.js files)
//
// Ours, per file: the script unit's file stage (whole-file hash, byte patterns over the script,
// evaluation, normalisation, byte patterns over the normalised text; one pattern), the
// script-heuristics file stage (the script model with a cascade of realistic size) and the
// script-content heuristics. The peer: `clamscan --no-summary -d <one-line .ndb>` over the same
// files, its services never started. Rounds alternate between the two sides. Both are timed in
// processor seconds (this thread's; the child's user + system), so that a loaded machine keeps
// neither side waiting; clamscan's figure is also given net of its start-up (the same command
// over one 5-byte file). The goal: every round's median ratio at least 1 (ours as fast).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ByteNetSideBySide.h"
#include "units/Engine8Database.h"
#include "units/ScriptContentHeuristics.h"
#include "units/ScriptDatabase.h"
#include "engines/matcher/BinarySignatureMatcher.h"
#include "units/SignatureHitNames.h"
#include "parsers/ScriptEvaluator.h"
#include "parsers/ScriptNormalizer.h"
#include "scanner/core/FileScanRequest.h"
#include "signatures/NameCache.h"

namespace {

const char* const kDefaultFiles[] = {
    "/usr/share/javascript/jquery/jquery.js",         "/usr/share/javascript/jquery/jquery.min.js",
    "/usr/share/javascript/underscore/underscore.js", "/usr/share/javascript/underscore/underscore.min.js",
    "/usr/share/javascript/pdf/build/pdf.js",         "/usr/share/javascript/pdf/build/pdf.worker.js",
    "/usr/share/javascript/pdf/build/pdf.sandbox.js",
};

// A marker no library holds, so that both sides scan every byte and report nothing.
const char kMarkerHex[] = "5645584f2d42454e43482d4d41524b45522d3031";

double threadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double childrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor seconds of one clamscan run; -1 when it could not run or reported a hit or error.
double runClamscan(const std::string& database, const std::vector<std::string>& files) {
  const double before = childrenCpu();
  // Spawned, not forked: a fork would leave every page of this process copy-on-write, and the
  // next writes of our own side would pay for it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<const char*> argv = {"clamscan", "--no-summary", "-d", database.c_str()};
  for (const std::string& f : files) argv.push_back(f.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "clamscan", &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return childrenCpu() - before;
}

struct Stages {
  double unit = 0, model = 0, content = 0;
  double total() const { return unit + model + content; }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  int rounds = 7;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(a);
    }
  }
  if (files.empty())
    for (const char* f : kDefaultFiles)
      if (std::filesystem::exists(f)) files.push_back(f);
  if (files.empty()) {
    std::fprintf(stderr, "no script files (install libjs-jquery libjs-underscore libjs-pdf)\n");
    return 1;
  }

  char dirTemplate[] = "/tmp/vexo-script-stages-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  const std::string base = dir + "/units";
  const std::string ndb = dir + "/marker.ndb";
  const std::string tiny = dir + "/tiny.js";
  std::ofstream(ndb) << "Vexo.Bench.Marker:0:*:" << kMarkerHex << "\n";
  std::ofstream(tiny) << "x=1;\n";

  NameCache names;
  names.setPath(base);
  ScriptDatabase unit;
  unit.setPath(base + "_script");
  if (!names.create() || !unit.create()) return 1;
  std::string name = "Bench.Marker", location = "*", text = kMarkerHex;
  if (unit.matcher->addSignature(static_cast<int32_t>(names.addName(name, "")), location, text, true) != 1) return 1;
  unit.save();
  if (!names.finish()) return 1;
  Engine8Database heuristics;
  std::mt19937 rng(113);
  const std::vector<double> t1 = bytenet_bench::scriptCascade(rng, 10), s = bytenet_bench::scriptCascade(rng, 10);
  if (!heuristics.model->loadTreeModel(t1.data(), t1.size(), 0, 1) ||
      !heuristics.model->loadTreeModel(s.data(), s.size(), 1, 1)) {
    std::fprintf(stderr, "script cascades did not load\n");
    return 1;
  }

  std::vector<std::string> contents;
  size_t bytes = 0;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    bytes += contents.back().size();
  }

  // Ours, one round: every file through the three stages; hits must stay none.
  size_t detections = 0;
  auto ours = [&](std::vector<Stages>& perFile) {
    for (size_t i = 0; i < files.size(); ++i) {
      const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const std::wstring path = std::filesystem::path(files[i]).wstring();
      int32_t skipped = 0, settled = 0;
      double t0 = threadCpu();
      detections += unit.scan(fd, names, path, kOptionBytePatterns, 0, &skipped, nullptr).size();
      const double t1 = threadCpu();
      detections += heuristics.scan(fd, path, 1, &settled).size();
      const double t2 = threadCpu();
      DetectionList list;
      ScriptContentHeuristics::check(contents[i].data(), contents[i].size(), list, 0);
      detections += list.size();
      const double t3 = threadCpu();
      ::close(fd);
      perFile[i].unit = t1 - t0;
      perFile[i].model = t2 - t1;
      perFile[i].content = t3 - t2;
    }
  };

  std::vector<std::vector<Stages>> ourRounds;
  std::vector<double> clamRounds, clamStart, ratios, netRatios;
  for (int r = 0; r < rounds; ++r) {
    std::vector<Stages> perFile(files.size());
    const bool oursFirst = r % 2 == 0;
    double clam = 0, start = 0;
    if (!oursFirst) clam = runClamscan(ndb, files), start = runClamscan(ndb, {tiny});
    ours(perFile);
    if (oursFirst) clam = runClamscan(ndb, files), start = runClamscan(ndb, {tiny});
    if (clam < 0 || start < 0) {
      std::fprintf(stderr, "clamscan did not run cleanly (is clamav installed?)\n");
      return 1;
    }
    double total = 0;
    for (const Stages& st : perFile) total += st.total();
    ourRounds.push_back(perFile);
    clamRounds.push_back(clam);
    clamStart.push_back(start);
    ratios.push_back(clam / total);
    netRatios.push_back(std::max(clam - start, 0.0) / total);
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%zu files, %.2f MB, %d alternating rounds, load %.1f %.1f %.1f; detections %zu (expected 0)\n\n",
              files.size(), bytes / 1e6, rounds, load[0], load[1], load[2], detections);
  std::printf("%-52s %9s %9s %9s %9s %9s\n", "file (median processor ms)", "bytes", "unit", "model", "content", "MB/s");
  std::vector<double> totals;
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<double> u, m, c, t;
    for (const auto& round : ourRounds) {
      u.push_back(round[i].unit), m.push_back(round[i].model), c.push_back(round[i].content);
      t.push_back(round[i].total());
    }
    std::printf("%-52s %9zu %9.2f %9.2f %9.2f %9.1f\n", files[i].c_str(), contents[i].size(), median(u) * 1e3,
                median(m) * 1e3, median(c) * 1e3, contents[i].size() / 1e6 / median(t));
  }
  for (const auto& round : ourRounds) {
    double total = 0;
    for (const Stages& st : round) total += st.total();
    totals.push_back(total);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(netRatios.begin(), netRatios.end());
  std::printf("\nours     %8.1f ms (%.1f MB/s)\n", median(totals) * 1e3, bytes / 1e6 / median(totals));
  std::printf("clamscan %8.1f ms, of which start-up %.1f ms\n", median(clamRounds) * 1e3, median(clamStart) * 1e3);
  std::printf("ratio clamscan / ours: median %.2f (%.2f to %.2f); net of its start-up %.2f (%.2f to %.2f)\n",
              median(ratios), ratios.front(), ratios.back(), median(netRatios), netRatios.front(), netRatios.back());
  // Where the script unit's time goes: its phases, one file at a time, the median of the rounds.
  std::printf("\nscript unit phases (median processor ms): tokens, evaluate, normalise, output, patterns x2\n");
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<double> ev, no, out, pat;
    size_t tokens = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto* data = reinterpret_cast<const uint8_t*>(contents[i].data());
      const uint64_t length = std::min<uint64_t>(contents[i].size(), ScriptDatabase::kEvaluationLimit);
      std::vector<uint8_t> normalised;
      const double t0 = threadCpu();
      ScriptEvaluation evaluation;
      ScriptEvaluator().run(data, length, "js", evaluation);
      const double t1 = threadCpu();
      ScriptNormalizer normalizer;
      normalizer.normalize(evaluation, evaluation.variableNames, evaluation.functionNames);
      const double t2 = threadCpu();
      normalizer.createNormalOutput(evaluation, length, normalised);
      const double t3 = threadCpu();
      DetectionList list;
      SignatureHitNames::appendPatternHits(*unit.matcher, data, contents[i].size(), names, kOptionBytePatterns, nullptr,
                                           list);
      SignatureHitNames::appendPatternHits(*unit.matcher, normalised.data(), normalised.size(), names,
                                           kOptionBytePatterns, nullptr, list);
      const double t4 = threadCpu();
      tokens = evaluation.tokens.size();
      ev.push_back(t1 - t0), no.push_back(t2 - t1), out.push_back(t3 - t2), pat.push_back(t4 - t3);
    }
    std::printf("%-52s %9zu %9.2f %9.2f %9.2f %9.2f\n", files[i].c_str(), tokens, median(ev) * 1e3, median(no) * 1e3,
                median(out) * 1e3, median(pat) * 1e3);
  }
  std::printf("goal (net ratio >= 1): %s\n", median(netRatios) >= 1 ? "met" : "NOT met");
  std::filesystem::remove_all(dir);
  return detections == 0 ? 0 : 1;
}
