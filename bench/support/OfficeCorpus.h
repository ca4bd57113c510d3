// The compound-file benchmark's corpus, shared with the model-step benchmark: documents built
// with the structured-storage archiver (gsf createole) and an installer package built with wixl,
// so both benchmarks measure the same files.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "parsers/support/VbaProjectWriter.h"

namespace office_corpus {

namespace fs = std::filesystem;

// Gathers the command's standard output through a shell. `ok` is true just when the shell ran and
// exited with status 0: pclose returns the wait status, so a nonzero exit and a death by signal
// both make it false. Output read before a failure is still returned.
inline std::string run(const std::string& command, bool& ok) {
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

// Parent folders are made first, so a name with slashes becomes nested folders. The unnamed stream
// is destroyed at the end of its statement, which flushes and closes the file before a later
// command reads it.
inline void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The same size and seed give the same text on each run: the mt19937 sequence is fixed by the C++
// standard, and a plain remainder avoids the library-dependent results of a distribution. The
// remainder must match the number of words. The last word is cut where `size` falls.
inline std::string text(size_t size, unsigned seed) {
  static const char* words[] = {"report ", "quarter ", "figures ", "the ", "and ", "sales ", "north ", "total "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += words[rng() % 8];
  s.resize(size);
  return s;
}

// One draw per byte, keeping its low eight bits. Unlike text(), the result has next to no
// repetition for a compressor to use.
inline std::string noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Shape {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
  // When true, buildCorpus adds a VBA project under "Macros".
  bool macros = false;
};

// The corpus's files (empty when the tools are missing), written under `dir`.
inline std::vector<std::string> buildCorpus(const fs::path& dir) {
  std::vector<Shape> shapes;
  auto summary = [](Shape& s) {
    s.files.push_back({"\x05SummaryInformation", noise(400, 1)});
    // The literal is split because a hex escape takes in every hex digit after it: "\x05D" would
    // be one character, 0x5D. The C of "CompObj" needs the same split; the S of
    // "SummaryInformation" is no hex digit.
    s.files.push_back(
        {"\x05"
         "DocumentSummaryInformation",
         noise(300, 2)});
    s.files.push_back(
        {"\x01"
         "CompObj",
         noise(110, 3)});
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
    // Ten storages, _1000 to _1009, each holding one 20-byte stream with its own seed, 12 to 21.
    // They give this document nested storages.
    for (int i = 0; i < 10; ++i)
      s.files.push_back({"ObjectPool/_" + std::to_string(1000 + i) + "/\x01Ole", noise(20, 12 + i)});
    summary(s);
    shapes.push_back(s);
  }
  {
    // Each stream here is shorter than 4096 bytes, the usual cutoff below which a compound file
    // keeps streams in its mini stream.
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
      // Seeds depend on the module number alone, so each document with macros gets the same three
      // modules.
      std::vector<VbaModuleSpec> modules;
      for (int m = 0; m < 3; ++m) {
        std::string source = "Attribute VB_Name = \"Module" + std::to_string(m) + "\"\r\n";
        source += "Sub Work" + std::to_string(m) + "()\r\n" + text(3000, 40 + m) + "\r\nEnd Sub\r\n";
        modules.push_back({"Module" + std::to_string(m), source, "\x01" + noise(800, 50 + m)});
      }
      writeVbaProjectFiles(root.string(), "Macros", modules);
    }
    // The output path is resolved after the cd, so `dir` must be absolute. Paths stand in single
    // quotes and so must not contain one.
    std::string command = "cd '" + root.string() + "' && gsf createole '" + (dir / shape.name).string() + "'";
    for (const auto& entry : fs::directory_iterator(root)) command += " '" + entry.path().filename().string() + "'";
    run(command + " >/dev/null 2>&1", ok);
    // A document whose command failed is left out and the loop goes on, so the result can be
    // shorter than the list of shapes.
    if (ok) files.push_back((dir / shape.name).string());
  }

  // The file name must match the Source attribute in p.wxs, which is resolved from the pkg folder
  // that the command below changes to.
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
  run("cd '" + (dir / "pkg").string() + "' && wixl -o '" + (dir / "package.msi").string() + "' p.wxs >/dev/null 2>&1",
      ok);
  if (ok) files.push_back((dir / "package.msi").string());
  return files;
}

}  // namespace office_corpus
