// The RTF object analysis and the path-name scan.
//
//   bench_rtf_and_paths
//   VEXO_BENCH_RTF_MB=64      size of each RTF document in MiB
//
// RTF: one document of plain text and control words without any objdata group, and one made of
// OLE1 objects (packages of 1 to 16 KiB, wrapped at 64 digits as word processors write them),
// each run through the analysis; beside it, a memchr pass for a byte that is not there over the
// same bytes, the floor that no analysis can beat. No other program does this analysis, so the
// figure that counts is the ratio to that floor. Goals: 1 GB/s without objects, 300 MB/s
// through objdata.
//
// Paths: 10,000 path-name entries (most ending in a plain file name, some with wildcards in
// the last component, some for a drive that absolute paths never meet, a few crafted to make
// a backtracking matcher explode) against 200,000 file paths of a Linux system, one thread.
// Goal: 200,000 paths/s per core. Then one crafted path of 2,000 components against the same
// set, the worst single scan. Goal: under 1 ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engines/support/Ole1Object.h"
#include "units/FnsDatabase.h"
#include "units/RTFAnalysis.h"
#include "scanner/core/DetectionList.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "signatures/NameCache.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class Work>
double bestSeconds(int repeats, Work work) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    work();
    best = std::min(best, secondsSince(start));
  }
  return best;
}

std::string plainDocument(size_t bytes, std::mt19937& random) {
  static const char* const kWords[] = {"the", "scan",   "of",   "a",     "document", "with",  "text",
                                       "and", "tables", "some", "words", "between",  "groups"};
  static const char* const kControls[] = {"\\par ", "\\b ",    "\\b0 ",   "\\i ",
                                          "\\i0 ",  "\\f1 ",   "\\fs24 ", "{\\*\\bkmkstart x}",
                                          "\\tab ", "\\cell ", "\\row "};
  std::string rtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}{\\f1 Courier;}}\n";
  while (rtf.size() < bytes) {
    if (random() % 4 == 0) rtf += kControls[random() % std::size(kControls)];
    rtf += kWords[random() % std::size(kWords)];
    rtf += ' ';
    if (random() % 16 == 0) rtf += '\n';
  }
  return rtf + "}";
}

std::string objectDocument(size_t bytes, std::mt19937& random) {
  std::vector<std::string> groups;
  size_t total = 0;
  while (total < bytes) {
    std::string native(1024 + random() % (15 * 1024), '\0');
    for (char& c : native) c = static_cast<char>(random());
    // Keep the objects clean, so that the walk reads every one of them.
    for (size_t i = 0; i + 2 < native.size(); ++i) {
      if (static_cast<uint8_t>(native[i]) == 0xFF) native[i] = 0x7F;
    }
    groups.push_back(ole1::wrapped(ole1::objectHex({"Package", native, {}, {}})));
    total += groups.back().size();
  }
  return ole1::document(groups);
}

void rtfFigures(const char* label, const std::string& rtf) {
  const auto* data = reinterpret_cast<const uint8_t*>(rtf.data());
  size_t found = 0;
  const double analysis = bestSeconds(3, [&] {
    RTFAnalysis a;
    found += a.run(data, rtf.size()).size();
  });
  const void* volatile sink = nullptr;
  const double floor = bestSeconds(3, [&] { sink = std::memchr(rtf.data(), 0x01, rtf.size()); });
  (void)sink;
  const double mb = static_cast<double>(rtf.size()) / 1e6;
  std::printf("%-28s %8.1f MB  analysis %8.0f MB/s   memchr %8.0f MB/s   ratio %.3f   records %zu\n", label, mb,
              mb / analysis, mb / floor, floor / analysis, found / 3);
}

void identity(std::vector<std::wstring>& out, const std::wstring& pattern) { out.push_back(pattern); }

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

void pathFigures() {
  const std::string base =
      (std::filesystem::temp_directory_path() / ("vexo-bench-fns-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(base);
  NameCache names;
  names.setPath(base + "/vexo_004_1");
  if (!names.create()) {
    std::printf("paths: no name cache\n");
    return;
  }
  FnsDatabase unit;
  unit.setPath(base + "/vexo_004_1_fns");
  unit.create();
  std::mt19937 random(7);
  const char* const kFolders[] = {"usr",     "lib",           "bin",       "share",    "tmp",   "home",
                                  "user",    "opt",           "var",       "cache",    "local", "x86_64-linux-gnu",
                                  "python3", "dist-packages", "Downloads", "Documents"};
  const char* const kExtensions[] = {"exe", "dll", "so", "sh", "py", "bin", "js", "jar", "elf", "dat"};
  auto fileName = [&](uint32_t n) {
    return "tool" + std::to_string(n) + "." + kExtensions[n % std::size(kExtensions)];
  };
  int accepted = 0;
  for (uint32_t n = 0; n < 10000; ++n) {
    std::string pattern;
    const uint32_t kind = n % 20;
    if (kind < 13) {
      pattern = "*:/**/" + fileName(n);
    } else if (kind < 15) {
      pattern = "C:/Windows/System32/" + fileName(n);
    } else if (kind < 17) {
      pattern = std::string("*:/home/*/") + kFolders[n % std::size(kFolders)] + "/" + fileName(n);
    } else if (kind < 19) {
      pattern = "*:/**/tool" + std::to_string(n) + "*." + kExtensions[n % std::size(kExtensions)];
    } else if (n % 1000 == 19) {
      pattern = "*:/**/a/**/a/**/a/**/a/**/a/**/a/**/" + std::string(n % 2000 == 19 ? "b" : "x?z*");
    } else {
      pattern = std::string("*:/") + kFolders[n % std::size(kFolders)] + "/**/" + "lib?" + std::to_string(n) + "*";
    }
    accepted += unit.loadFromBundle(wide("Path.Bad." + std::to_string(n) + "," + pattern), names, identity);
  }
  unit.save();
  names.finish();

  std::vector<std::wstring> paths;
  for (uint32_t n = 0; n < 200000; ++n) {
    std::string path;
    const uint32_t depth = 2 + random() % 6;
    for (uint32_t d = 0; d < depth; ++d) path += std::string("/") + kFolders[random() % std::size(kFolders)];
    // One path in fifty names a file the set knows.
    path += "/" + (n % 50 == 0 ? fileName(random() % 10000) : "file" + std::to_string(random() % 100000) + ".txt");
    paths.push_back(wide(path));
  }
  const MalwareFlagTable flags;
  size_t hits = 0;
  const double seconds = bestSeconds(3, [&] {
    for (const std::wstring& path : paths) {
      DetectionList list;
      unit.scan(path, list, names, flags, nullptr);
      hits += list.size();
    }
  });
  std::printf("paths: %d entries, %zu paths   %.0f paths/s   hits per pass %zu\n", accepted, paths.size(),
              static_cast<double>(paths.size()) / seconds, hits / 3);

  std::wstring hostile;
  for (int i = 0; i < 2000; ++i) hostile += L"/a";
  for (const wchar_t* end : {L"/b", L"/xyzw"}) {
    const std::wstring path = hostile + end;
    size_t found = 0;
    const double worst = bestSeconds(5, [&] {
      DetectionList list;
      unit.scan(path, list, names, flags, nullptr);
      found = list.size();
    });
    std::printf("hostile path of 2,001 components ending %ls: %.3f ms, %zu hits\n", end, worst * 1e3, found);
  }
  std::filesystem::remove_all(base);
}

}  // namespace

int main() {
  size_t megabytes = 64;
  if (const char* text = std::getenv("VEXO_BENCH_RTF_MB")) megabytes = std::max(1, std::atoi(text));
  std::mt19937 random(1);
  rtfFigures("text without objects", plainDocument(megabytes << 20, random));
  rtfFigures("through objdata", objectDocument(megabytes << 20, random));
  pathFigures();
  return 0;
}
