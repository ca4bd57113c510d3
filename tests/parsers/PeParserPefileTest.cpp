// The parser's view of real and built PE files, compared with an independent PE reader.
#include <gtest/gtest.h>

#include <cstring>

#include "parsers/pe/PeParser.h"
#include "parsers/support/PeImageBuilder.h"
#include "parsers/support/PeView.h"
#include "common/TempDir.h"

namespace {

using nlohmann::json;

// Built images: both kinds, with and without overlay, and with many sections.
std::vector<std::string> writeBuiltImages(const TempDir& dir) {
  std::vector<std::string> paths;
  auto add = [&](const std::string& name, const PeImageSpec& spec) {
    paths.push_back(dir.file(name));
    EXPECT_TRUE(writeFile(paths.back(), buildPeImage(spec)));
  };
  add("typical32.exe", typicalImage(false));
  add("typical64.exe", typicalImage(true));
  PeImageSpec noOverlay = typicalImage(true);
  noOverlay.overlay.clear();
  add("nooverlay64.dll", noOverlay);
  PeImageSpec many = typicalImage(false);
  many.sections.clear();
  many.sizeOfHeaders = 0x1000;
  many.entryPoint = 0x7123;
  for (std::uint32_t i = 0; i < 20; ++i) {
    PeSectionSpec s;
    s.name = ".s" + std::to_string(i);
    s.virtualAddress = 0x1000 * (i + 1);
    s.virtualSize = 0x180 + 0x40 * i;
    s.sizeOfRawData = 0x200 * (1 + i % 3);
    s.pointerToRawData = 0x1000 + 0x600 * i;
    many.sections.push_back(s);
  }
  add("many32.exe", many);
  return paths;
}

// True when the parser's rule and the reader's agree for RVAs in this section: both place a
// section at its VirtualAddress and its raw start, which the reader only does when both are
// aligned (it moves unaligned ones the way a loader would).
bool alignedSection(const json& s, std::uint32_t fileAlignment, std::uint32_t sectionAlignment) {
  return s["va"].get<std::uint32_t>() % sectionAlignment == 0 && s["raw_ptr"].get<std::uint32_t>() % fileAlignment == 0;
}

TEST(PeParserPefileTest, SectionsEntryPointOffsetsAndOverlayAgree) {
  TempDir dir;
  std::vector<std::string> paths = writeBuiltImages(dir);
  const std::vector<std::string> installed = installedPeFiles();
  paths.insert(paths.end(), installed.begin(), installed.end());

  const std::optional<json> views = peView(paths);
  if (!views) GTEST_SKIP() << "python3 with the pefile module is not installed";
  ASSERT_TRUE(views->is_array()) << "the PE view script failed";
  ASSERT_EQ(views->size(), paths.size());

  for (const json& v : *views) {
    const std::string path = v["path"];
    SCOPED_TRACE(path);
    ASSERT_TRUE(v["valid"].get<bool>());
    const std::vector<unsigned char> bytes = readWholeFile(path);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);

    EXPECT_EQ(pe.magic(), v["magic"].get<std::uint16_t>());
    EXPECT_EQ(pe.addressOfEntryPoint(), v["entry"].get<std::uint32_t>());
    EXPECT_EQ(pe.fileAlignment(), v["file_alignment"].get<std::uint32_t>());
    EXPECT_EQ(pe.sectionAlignment(), v["section_alignment"].get<std::uint32_t>());
    EXPECT_EQ(pe.sizeOfHeaders(), v["size_of_headers"].get<std::uint32_t>());
    EXPECT_EQ(pe.imageBase(), v["image_base"].get<std::uint64_t>());

    const json& sections = v["sections"];
    ASSERT_EQ(pe.sectionCount, static_cast<std::int32_t>(sections.size()));
    bool allAligned = true;
    for (std::int32_t i = 0; i < pe.sectionCount; ++i) {
      const PeSectionHeader s = pe.section(i);
      const json& expected = sections[static_cast<std::size_t>(i)];
      const std::string name = expected["name"];
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.name), strnlen(reinterpret_cast<const char*>(s.name), 8)),
                name);
      EXPECT_EQ(s.virtualAddress, expected["va"].get<std::uint32_t>()) << name;
      EXPECT_EQ(s.virtualSize, expected["vsize"].get<std::uint32_t>()) << name;
      EXPECT_EQ(s.sizeOfRawData, expected["raw_size"].get<std::uint32_t>()) << name;
      EXPECT_EQ(s.pointerToRawData, expected["raw_ptr"].get<std::uint32_t>()) << name;
      allAligned = allAligned && alignedSection(expected, pe.fileAlignment(), pe.sectionAlignment());
    }

    // Every probe that lies in the raw part of a section (or, with all sections aligned, in
    // the headers) maps to the same offset for both readers.
    int compared = 0;
    for (const json& probe : v["probes"]) {
      const std::uint32_t rva = probe[0];
      if (probe[1].is_null()) continue;
      const json* holder = nullptr;
      for (const json& s : sections) {
        const std::uint32_t va = s["va"];
        const std::uint32_t inside = std::min(s["raw_size"].get<std::uint32_t>(), s["vsize"].get<std::uint32_t>());
        if (rva >= va && rva - va < inside) holder = &s;
      }
      const bool inHeaders =
          rva < pe.sizeOfHeaders() && (sections.empty() || rva < sections[0]["va"].get<std::uint32_t>());
      if (holder ? !alignedSection(*holder, pe.fileAlignment(), pe.sectionAlignment()) : !(inHeaders && allAligned))
        continue;
      std::uint64_t offset = 0;
      EXPECT_TRUE(pe.RvaToOffset(rva, offset)) << std::hex << rva;
      EXPECT_EQ(offset, probe[1].get<std::uint64_t>()) << std::hex << rva;
      ++compared;
    }
    if (allAligned) {
      EXPECT_GT(compared, 2);
    }

    if (v["overlay"].is_null()) {
      EXPECT_EQ(pe.overlay, nullptr);
      EXPECT_EQ(pe.overlaySize, 0u);
    } else {
      EXPECT_EQ(pe.overlayOffset, v["overlay"].get<std::uint64_t>());
      EXPECT_EQ(pe.overlaySize, bytes.size() - v["overlay"].get<std::uint64_t>());
    }
  }
}

TEST(PeParserPefileTest, InstalledFilesOpenByPath) {
  const std::vector<std::string> installed = installedPeFiles();
  if (installed.empty()) GTEST_SKIP() << "no packaged PE files on this machine";
  for (const std::string& path : installed) {
    PeParser pe;
    EXPECT_EQ(pe.Open(std::wstring(path.begin(), path.end())), 0) << path;
    EXPECT_GT(pe.sectionCount, 0) << path;
    // The entry point lies in mapped bytes of every packaged image.
    EXPECT_NE(pe.GetPointer(pe.addressOfEntryPoint()), nullptr) << path;
  }
}

}  // namespace
