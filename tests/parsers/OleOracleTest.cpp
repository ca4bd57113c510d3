// The reader against an independent reader of the format, on files made by two independent
// writers: a structured-storage archiver and an installer-package builder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "common/TempDir.h"
#include "parsers/OleCompoundReader.h"
#include "parsers/support/OleTools.h"
#include "parsers/support/OleTreePaths.h"

namespace {

// Fills a string from a linear congruential generator, so the same size and seed give the same
// bytes in each run. The arithmetic wraps in 32 unsigned bits, and the added 1 keeps the start
// state nonzero for seed 0.
std::string noise(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
    // byte has a period of only 256.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Two lowercase digits per byte, high half first, so byte 5 becomes "05". The loop variable is
// unsigned because a negative char would index before the table.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Trees of files written with the archiver: streams on both sides of the short-stream cutoff,
// empty ones, a large one, and storages nested three deep.
std::vector<std::string> writeArchives(const TempDir& dir) {
  std::vector<std::string> made;
  // The sizes 63, 64 and 65 sit around the 64-byte short sector, where the last byte of 65 needs a
  // second one. The streams of 70000 and 300000 bytes need long sector chains.
  const std::vector<std::vector<std::pair<std::string, size_t>>> trees = {
      {{"one", 5}},
      {{"WordDocument", 9000},
       {"1Table", 4095},
       {"Data", 4096},
       {"empty", 0},
       {"Macros/PROJECT", 400},
       {"Macros/VBA/dir", 700},
       {"Macros/VBA/Module1", 12000}},
      {{"a/b/c/deep", 100}, {"a/b/side", 70000}, {"a/x", 63}, {"a/y", 64}, {"a/z", 65}, {"big", 300000}},
  };
  for (size_t t = 0; t < trees.size(); ++t) {
    const std::string root = dir.file("tree" + std::to_string(t));
    // Top-level names, each kept once: "Macros/PROJECT" and "Macros/VBA/dir" both give "Macros". A
    // path without a slash is kept whole, since substr accepts npos as a length.
    std::set<std::string> tops;
    // A new seed for each file makes the contents within a tree differ, so swapped streams show up
    // in the comparison.
    unsigned seed = 1;
    for (const auto& [path, size] : trees[t]) {
      dir.write("tree" + std::to_string(t) + "/" + path, noise(size, seed++));
      tops.insert(path.substr(0, path.find('/')));
    }
    const std::string out = dir.file("archive" + std::to_string(t) + ".ole");
    // The command runs inside the tree so that the names it is given are relative to it. The
    // single quotes hold only while no path contains a quote itself.
    std::string command = "cd '" + root + "' && gsf createole '" + out + "'";
    for (const std::string& top : tops) command += " '" + top + "'";
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed command is
    // recorded and its path is still added.
    EXPECT_TRUE(runCommand(command + " >/dev/null 2>&1")) << command;
    made.push_back(out);
  }
  return made;
}

// Builds one package from two payload files. The command runs in pkg because the Source names in
// p.wxs are relative, and EmbedCab puts the cabinet inside the package instead of beside it.
std::vector<std::string> writePackages(const TempDir& dir) {
  dir.write("pkg/a.txt", noise(5000, 7));
  dir.write("pkg/b.bin", noise(100, 8));
  dir.write("pkg/p.wxs", R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Sample" Language="1033" Version="1.2.3" Manufacturer="Tests"
           UpgradeCode="12345678-1234-1234-1234-123456789012">
    <Package InstallerVersion="200" Compressed="yes" />
    <Media Id="1" Cabinet="data.cab" EmbedCab="yes" />
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Sample">
          <Component Id="Main" Guid="12345678-1234-1234-1234-123456789013">
            <File Id="a" Source="a.txt" />
            <File Id="b" Source="b.bin" />
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="F" Level="1"><ComponentRef Id="Main" /></Feature>
  </Product>
</Wix>
)");
  const std::string out = dir.file("sample.msi");
  EXPECT_TRUE(runCommand("cd '" + dir.file("pkg") + "' && wixl -o '" + out + "' p.wxs >/dev/null 2>&1"));
  return {out};
}

TEST(OleOracle, PathsAndStreamBytesMatchAnIndependentReader) {
  // Checked before anything is written, so a missing tool skips the test instead of failing the
  // command expectations in the writers.
  if (!haveProgram("gsf") || !haveProgram("wixl")) GTEST_SKIP() << "gsf or wixl is not installed";
  TempDir dir;
  std::vector<std::string> files = writeArchives(dir);
  for (const std::string& p : writePackages(dir)) files.push_back(p);
  const std::optional<nlohmann::json> views = oleView(files);
  if (!views) GTEST_SKIP() << "python3 with the olefile module is not installed";
  ASSERT_TRUE(views->is_array()) << "the view script failed";
  // Results are matched to files by position, so the sizes must agree before the loop indexes the
  // array.
  ASSERT_EQ(views->size(), files.size());

  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const std::string bytes = readWholeFile(files[i]);
    OleCompoundReader reader;
    ASSERT_TRUE(reader.parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), L"oracle"));
    const nlohmann::json& view = (*views)[i];
    const std::set<std::string> expectedPaths = view["paths"].get<std::set<std::string>>();
    EXPECT_EQ(oleTreePaths(reader.root), expectedPaths);
    std::map<std::string, std::string> ours;
    // Our bytes are turned into hex to match the text form of the view; raw stream bytes need not
    // be valid JSON text.
    for (const auto& [path, content] : oleStreamContents(reader)) ours[path] = hex(content);
    // An empty stream has no chain to read, so only the other reader lists it.
    std::map<std::string, std::string> theirs;
    for (const auto& [path, content] : view["streams"].items()) {
      if (!content.get<std::string>().empty()) theirs[path] = content.get<std::string>();
    }
    EXPECT_EQ(ours, theirs);
    // Two empty maps would compare equal, so this demands at least one stream with content from
    // each file.
    EXPECT_GE(ours.size(), 1u);
  }
}

}  // namespace
