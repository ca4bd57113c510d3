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
#include "parsers/support/VbaProjectWriter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string run(const std::string& command, bool& ok) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  ok = pipe != nullptr;
  if (!pipe) return out;
  std::array<char, 65536> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ok = ::pclose(pipe) == 0;
  return out;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string text(size_t size, unsigned seed) {
  static const char* words[] = {"report ", "quarter ", "figures ", "the ", "and ", "sales ", "north ", "total "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += words[rng() % 8];
  s.resize(size);
  return s;
}

std::string noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Shape {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
  bool macros = false;
};

std::vector<std::string> buildCorpus(const fs::path& dir) {
  std::vector<Shape> shapes;
  auto summary = [](Shape& s) {
    s.files.push_back({"\x05SummaryInformation", noise(400, 1)});
    s.files.push_back({"\x05" "DocumentSummaryInformation", noise(300, 2)});
    s.files.push_back({"\x01" "CompObj", noise(110, 3)});
  };
  {
    Shape s{"typical.doc", {}, true};
    s.files.push_back({"WordDocument", text(24000, 4)});
    s.files.push_back({"1Table", noise(7000, 5)});
    summary(s);
    shapes.push_back(s);
  }
  {
    Shape s{"letter.doc", {}, false};
    s.files.push_back({"WordDocument", text(9000, 6)});
    s.files.push_back({"1Table", noise(3000, 7)});
    summary(s);
    shapes.push_back(s);
  }
  {
    Shape s{"sheet.xls", {}, false};
    s.files.push_back({"Workbook", noise(60000, 8)});
    summary(s);
    shapes.push_back(s);
  }
  {
    Shape s{"report.doc", {}, true};
    s.files.push_back({"WordDocument", text(300000, 9)});
    s.files.push_back({"1Table", noise(40000, 10)});
    s.files.push_back({"Data", noise(200000, 11)});
    for (int i = 0; i < 10; ++i) s.files.push_back({"ObjectPool/_" + std::to_string(1000 + i) + "/\x01Ole", noise(20, 12 + i)});
    summary(s);
    shapes.push_back(s);
  }
  {
    Shape s{"small.doc", {}, false};
    s.files.push_back({"WordDocument", text(3000, 30)});
    summary(s);
    shapes.push_back(s);
  }

  std::vector<std::string> files;
  bool ok = false;
  for (const Shape& shape : shapes) {
    const fs::path root = dir / (shape.name + ".d");
    for (const auto& [path, bytes] : shape.files) writeFile(root / path, bytes);
    if (shape.macros) {
      std::vector<VbaModuleSpec> modules;
      for (int m = 0; m < 3; ++m) {
        std::string source = "Attribute VB_Name = \"Module" + std::to_string(m) + "\"\r\n";
        source += "Sub Work" + std::to_string(m) + "()\r\n" + text(3000, 40 + m) + "\r\nEnd Sub\r\n";
        modules.push_back({"Module" + std::to_string(m), source, "\x01" + noise(800, 50 + m)});
      }
      writeVbaProjectFiles(root.string(), "Macros", modules);
    }
    std::string command = "cd '" + root.string() + "' && gsf createole '" + (dir / shape.name).string() + "'";
    for (const auto& entry : fs::directory_iterator(root)) command += " '" + entry.path().filename().string() + "'";
    run(command + " >/dev/null 2>&1", ok);
    if (ok) files.push_back((dir / shape.name).string());
  }

  writeFile(dir / "pkg" / "a.txt", text(50000, 60));
  writeFile(dir / "pkg" / "p.wxs", R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Bench" Language="1033" Version="1.0.0" Manufacturer="Bench"
           UpgradeCode="12345678-1234-1234-1234-123456789012">
    <Package InstallerVersion="200" Compressed="yes" />
    <Media Id="1" Cabinet="data.cab" EmbedCab="yes" />
    <Directory Id="TARGETDIR" Name="SourceDir"><Directory Id="ProgramFilesFolder">
      <Directory Id="INSTALLDIR" Name="Bench">
        <Component Id="Main" Guid="12345678-1234-1234-1234-123456789013"><File Id="a" Source="a.txt" /></Component>
      </Directory></Directory></Directory>
    <Feature Id="F" Level="1"><ComponentRef Id="Main" /></Feature>
  </Product>
</Wix>
)");
  run("cd '" + (dir / "pkg").string() + "' && wixl -o '" + (dir / "package.msi").string() + "' p.wxs >/dev/null 2>&1", ok);
  if (ok) files.push_back((dir / "package.msi").string());
  return files;
}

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
    const std::string bytes = readAll(f);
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
