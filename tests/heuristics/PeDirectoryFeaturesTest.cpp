// The directory feature groups (relocations, bound imports, exports, imports, TLS) against an
// independent PE reader on the cross-compiler runtimes and built images, the full feature row
// on every corpus file, and the groups' defaults on absent, refused and truncated directories.
#include <gtest/gtest.h>

#include <set>

#include "common/TempDir.h"
#include "parsers/support/PeDirectoryImage.h"
#include "parsers/support/PeView.h"
#include "heuristics/PeFeatureExtractor.h"
#include "heuristics/support/PeGroupValues.h"

namespace {

using nlohmann::json;
using Values = std::vector<std::int64_t>;

// An image of each kind with every directory these groups read, and imports that repeat.
PeDirectoryImage richImage(bool pe32Plus) {
  PeDirectoryImage image(pe32Plus);
  image.addExports("rich.dll", 7,
                   {{"Zeta", 0x1004, ""}, {"alpha", 0x1008, ""}, {"", 0x100C, ""}, {"Fwd", 0, "KERNEL32.Sleep"}});
  image.addImports({{"KERNEL32.dll", {{"Sleep", 12, 0}, {"", 0, 33}, {"ExitProcess", 4, 0}, {"Sleep", 12, 0}}},
                    {"ws2_32.dll", {{"", 0, 115}, {"", 0, 3}, {"", 0, 115}}},
                    {"kernel32.dll.", {{"ExitProcess", 4, 0}, {"", 0, 33}}}});
  const std::uint64_t base = image.imageBase();
  image.addTls({base + 0x1000, base + 0x1002});
  image.addRelocations({{0x1000, 5}, {0x2000, 2}});
  image.addBoundImports({{0x12345678, "KERNEL32.dll"}, {0x9ABC, "ws2_32.dll"}});
  return image;
}

TEST(PeDirectoryFeaturesTest, GroupsAgreeWithAnIndependentReader) {
  TempDir dir;
  const std::vector<std::string> paths =
      builtAndRuntimeImages(dir.path(), [](bool wide) { return richImage(wide).build(); });

  const std::optional<json> views = peFeatureView(paths);
  if (!views) GTEST_SKIP() << "python3 with the pefile module is not installed";
  ASSERT_TRUE(views->is_array()) << "the PE view script failed";
  ASSERT_EQ(views->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const std::vector<unsigned char> file = readWholeFile(paths[i]);
    const AttachedImage image(std::vector<std::uint8_t>(file.begin(), file.end()));
    for (const char* group : {"BasicBaseRelocationTable", "BasicBoundImportDirectory", "BasicExportTable",
                              "BasicImportTable", "BasicTLSTable", "TLS"})
      EXPECT_EQ(json(image.group(group)), (*views)[i][group]) << group;
  }
  // The built images carry what they are meant to test: repeated imports, bound imports and
  // callbacks.
  EXPECT_EQ((*views)[0]["BasicImportTable"], json({3, 1, 9, 5, 4, 1, 4, 2, 2}));
  EXPECT_EQ((*views)[0]["BasicBoundImportDirectory"][0], 2);
  EXPECT_EQ((*views)[0]["TLS"], json({1, 1, 1}));
}

// Every corpus file gives a complete row: each of the 18 groups adds exactly its region.
TEST(PeDirectoryFeaturesTest, FullRowOfEveryCorpusFileIsFilled) {
  std::vector<std::vector<std::uint8_t>> images;
  for (const std::string& path : mingwRuntimeDlls(true, true)) {
    const std::vector<unsigned char> file = readWholeFile(path);
    images.emplace_back(file.begin(), file.end());
  }
  for (const std::string& path : installedPeFiles()) {
    const std::vector<unsigned char> file = readWholeFile(path);
    images.emplace_back(file.begin(), file.end());
  }
  ASSERT_FALSE(images.empty());
  for (bool wide : {false, true}) {
    images.push_back(richImage(wide).build());
    images.push_back(buildPeImage(typicalImage(wide)));
  }
  const PeFeatureExtractor extractor;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const AttachedImage image(images[i]);
    std::vector<std::int64_t> row;
    EXPECT_NO_THROW(row = extractor.extract(image.pe)) << "image " << i;
    EXPECT_EQ(row.size(), 1750u);
  }
}

struct Patched {
  std::vector<std::uint8_t> bytes;
  void put32(std::uint64_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  }
};

TEST(PeDirectoryFeaturesTest, ExportCountMeetsTheImageBase) {
  struct Case {
    bool pe32Plus;
    std::uint32_t imageBase;  // 0: as built
    std::uint32_t functions;
    Values expected;
  } cases[] = {
      {false, 0x10000, 0xFFFF, {0, 7, 0xFFFF, 2}},
      {false, 0x10000, 0x10000, {0, 7, -1, 2}},
      {false, 0x10000, 0x18000, {0, 7, -1, 2}},
      // More than the view loads: the whole group falls back to the all-zero record.
      {false, 0, 0x400000, {0, 0, 0, 0}},
      // The low half of a PE32+ base is compared, which real counts never reach.
      {true, 0, 3, {0, 7, 3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.functions);
    PeDirectoryImage built(c.pe32Plus);
    built.addExports("x.dll", 7, {{"a", 0x1000, ""}, {"b", 0x1004, ""}, {"", 0x1008, ""}});
    built.set32(built.spec().directories[0].rva + 20, c.functions);
    Patched image{built.build()};
    if (c.imageBase) image.put32(optionalHeaderOffsetOf(built.spec()) + 0x1C, c.imageBase);
    EXPECT_EQ(AttachedImage(image.bytes).group("BasicExportTable"), c.expected);
  }
}

TEST(PeDirectoryFeaturesTest, RelocationTypesBlocksAndEntries) {
  auto block = [](std::uint32_t page, std::vector<std::uint16_t> entries, std::uint32_t sizeOfBlock = 0) {
    std::vector<std::uint8_t> b;
    auto add = [&b](std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    add(page, 4);
    add(sizeOfBlock ? sizeOfBlock : 8 + 2 * static_cast<std::uint32_t>(entries.size()), 4);
    for (std::uint16_t e : entries) add(e, 2);
    return b;
  };
  auto bits = [](std::initializer_list<int> types, std::int64_t blocks, std::int64_t entries) {
    Values v(18, 0);
    for (int t : types) v[static_cast<std::size_t>(t)] = 1;
    v[16] = blocks;
    v[17] = entries;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> blocks;
    Values expected;
  } cases[] = {
      {"types 3 and 0", block(0x1000, {0x3004, 0x0000}), bits({0, 3}, 1, 2)},
      {"two blocks",
       [&] {
         auto b = block(0x1000, {0x3004, 0x3008});
         auto more = block(0x2000, {0xA010, 0x7000, 0xF000, 0x0000});
         b.insert(b.end(), more.begin(), more.end());
         return b;
       }(),
       bits({0, 3, 7, 10, 15}, 2, 6)},
      {"a block over the limit refuses the list", block(0x1000, {0x3004}, 8 + 2 * 2001), bits({}, 0, 0)},
      {"a block below its header refuses the list", block(0x1000, {0x3004}, 6), bits({}, 0, 0)},
  };
  for (const Case& c : cases) {
    PeDirectoryImage built(false);
    const std::uint32_t at = built.put(c.blocks);
    built.directory(5, at, static_cast<std::uint32_t>(c.blocks.size()));
    EXPECT_EQ(AttachedImage(built.build()).group("BasicBaseRelocationTable"), c.expected) << c.what;
  }
}

TEST(PeDirectoryFeaturesTest, BoundImportsStopAtAZeroStampOrTheDirectoryEnd) {
  // Two descriptors, the first with two forwarder references whose Reserved fields are flagged,
  // then the terminating descriptor.
  const std::vector<std::uint8_t> table = {
      1, 0, 0, 0, 0x30, 0, 2,    0,     // stamp 1, 2 references
      5, 0, 0, 0, 0x38, 0, 0x10, 0,     // reference, Reserved 0x10
      6, 0, 0, 0, 0x38, 0, 0x01, 0x80,  // reference, Reserved 0x8001
      2, 0, 0, 0, 0x40, 0, 0,    0,     // stamp 2, no references
      0, 0, 0, 0, 0,    0, 0,    0,
  };
  struct Case {
    std::uint32_t size;
    Values expected;
  } cases[] = {
      {40, {2, 2, 0x8011}}, {32, {2, 2, 0x8011}},  // ends exactly after the second descriptor
      {31, {1, 2, 0x8011}},                        // the second descriptor is cut
      {23, {0, 0, 0}},                             // the first one's references are cut
      {7, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    PeDirectoryImage built(false);
    built.directory(11, built.put(table), c.size);
    EXPECT_EQ(AttachedImage(built.build()).group("BasicBoundImportDirectory"), c.expected) << c.size;
  }
}

TEST(PeDirectoryFeaturesTest, TlsFieldsAndTheFirstCallback) {
  struct Case {
    const char* what;
    bool pe32Plus;
    std::vector<std::uint64_t> callbacks;
    std::uint32_t callbackAddress;  // 1: as built
    std::uint32_t directorySize;    // 0: as built
    Values table;
    Values tls;
  } cases[] = {
      {"PE32 with a callback", false, {0x401000}, 1, 0, {0x20, 0x300000, 0, 0}, {1, 1, 1}},
      {"PE32 whose callback array starts with 0", false, {}, 1, 0, {0x20, 0x300000, 0, 0}, {1, 1, 0}},
      {"PE32 whose callback array does not map", false, {0x401000}, 0x7FFF0000, 0, {0x20, 0x300000, 0, 0}, {1, 0, 0}},
      {"PE32+ looks at no callbacks", true, {0x140001000}, 1, 0, {0, 0, 0x20, 0x300000}, {1, 0, 0}},
      {"no TLS directory", false, {}, 1, 0xFFFFFFFF, {0, 0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeDirectoryImage built(c.pe32Plus);
    built.addTls(c.callbacks);
    const std::uint32_t record = built.spec().directories[9].rva;
    const std::uint32_t tail = c.pe32Plus ? 32 : 16;
    built.set32(record + tail, 0x20);
    built.set32(record + tail + 4, 0x300000);
    if (c.callbackAddress != 1) built.set32(record + 12, c.callbackAddress);
    if (c.directorySize == 0xFFFFFFFF) built.directory(9, 0, 0);
    const AttachedImage image(built.build());
    EXPECT_EQ(image.group("BasicTLSTable"), c.table);
    EXPECT_EQ(image.group("TLS"), c.tls);
  }
}

// Directories that run off the end of their section or the image: the groups read nothing past
// the image (the bytes sit in a buffer of exactly their size) and fall back to their defaults.
TEST(PeDirectoryFeaturesTest, TruncatedDirectoriesReadSafely) {
  PeDirectoryImage built(false);
  built.addImports({{"KERNEL32.dll", {{"Sleep", 0, 0}}}});
  built.addTls({0x401000});
  built.addExports("x.dll", 1, {{"a", 0x1000, ""}});
  built.addRelocations({{0x1000, 4}});
  std::vector<std::uint8_t> bytes = built.build();
  PeParser probe;
  ASSERT_EQ(probe.Attach(bytes.data(), bytes.size()), PeParser::kValid);
  const std::uint32_t end =
      PeDirectoryImage::kSectionRva + static_cast<std::uint32_t>(bytes.size() - PeDirectoryImage::kSectionRaw);
  // Every directory moved so that it starts a few bytes before the end of the image.
  const std::uint64_t table = optionalHeaderOffsetOf(built.spec()) + 96;
  Patched image{bytes};
  for (std::uint32_t index : {0u, 1u, 5u, 9u, 11u}) {
    image.put32(table + 8 * index, end - 6);
    image.put32(table + 8 * index + 4, 0x100);
  }
  for (std::size_t i = bytes.size() - 6; i < bytes.size(); ++i) image.bytes[i] = 0x41;
  const AttachedImage attached(image.bytes);
  EXPECT_EQ(attached.group("BasicExportTable"), Values(4, 0));
  EXPECT_EQ(attached.group("BasicImportTable"), Values(9, 0));
  EXPECT_EQ(attached.group("BasicTLSTable"), Values(4, 0));
  EXPECT_EQ(attached.group("TLS"), Values(3, 0));
  EXPECT_EQ(attached.group("BasicBaseRelocationTable"), Values(18, 0));
  EXPECT_EQ(attached.group("BasicBoundImportDirectory"), (Values{0, 0, 0}));
}

}  // namespace
