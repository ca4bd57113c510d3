// The section-table groups of the PE feature row on built images, odd section tables included.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "heuristics/support/PeFeatureFixture.h"

namespace {

using namespace pe_features;
using Values = std::vector<std::int64_t>;

Values slice(const Values& v, std::size_t from, std::size_t count) {
  return Values(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// The five values of mask group j (count, raw, virtual, line numbers, relocations).
Values maskGroup(const Values& v, std::size_t j) { return slice(v, 103 + 5 * j, 5); }

TEST(PeSectionFeaturesTest, BasicPeSectionsDescribesTheFirstTenSectionsAroundTheEntrySection) {
  // Entry point inside the third of three sections: every present section is described with
  // its own header and the entry position of the third.
  PeImageSpec spec = imageWithSections({".text", ".rdata", ".data"}, 0x3100);
  std::vector<std::uint8_t> image = buildPeImage(spec);
  put32(image, sectionHeaderAt(spec, 0) + kPointerToLinenumbers, 0x10000);  // beyond the file
  put32(image, sectionHeaderAt(spec, 0) + kPointerToRelocations, 0x20);
  put16(image, sectionHeaderAt(spec, 0) + kNumberOfLinenumbers, 7);
  put16(image, sectionHeaderAt(spec, 0) + kNumberOfRelocations, 9);
  Values v = groupValues(image, "BasicPESections");
  ASSERT_EQ(v.size(), 338u);
  EXPECT_EQ(slice(v, 0, 3), (Values{3, 1, 2}));
  const std::int64_t position = 0x3100 * 100 / 0x3200;  // 98
  EXPECT_EQ(slice(v, 3, 10), (Values{position, 1, 0x200, 0x200, 0x1000, -1, 0x400, 0x20, 7, 9}));
  EXPECT_EQ(slice(v, 13, 10), (Values{position, 2, 0x200, 0x200, 0x2000, 0, 0x600, 0, 0, 0}));
  EXPECT_EQ(slice(v, 23, 10), (Values{position, 3, 0x200, 0x200, 0x3000, 0, 0x800, 0, 0, 0}));
  for (std::size_t i = 33; i < 103; ++i) EXPECT_EQ(v[i], -1) << i;  // sections 3 to 9 are absent
  // The builder marks every section code, execute and read (0x60000020).
  EXPECT_EQ(maskGroup(v, 0), (Values{3, 0x600, 0x600, 7, 9}));  // mask 0 takes every section
  EXPECT_EQ(maskGroup(v, 6), (Values{3, 0x600, 0x600, 7, 9}));  // code
  EXPECT_EQ(maskGroup(v, 7), (Values{0, 0, 0, 0, 0}));          // initialised data
  EXPECT_EQ(maskGroup(v, 46), (Values{0, 0, 0, 0, 0}));         // shared and execute

  // An entry point outside every section, or on a section's first byte (the test is strict):
  // found 0, index -1, and only the position and the name of each section.
  for (std::uint32_t entry : {0x9000u, 0x2000u}) {
    spec.entryPoint = entry;
    v = groupValues(buildPeImage(spec), "BasicPESections");
    EXPECT_EQ(slice(v, 0, 3), (Values{3, 0, -1}));
    EXPECT_EQ(slice(v, 13, 10), (Values{-1, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(maskGroup(v, 0), (Values{3, 0x600, 0x600, 0, 0}));
  }

  // Twelve sections: ten are described, all twelve are counted.
  std::vector<std::string> names(12, ".text");
  v = groupValues(buildPeImage(imageWithSections(names)), "BasicPESections");
  EXPECT_EQ(slice(v, 0, 3), (Values{12, 1, 0}));
  EXPECT_EQ(slice(v, 93, 10), (Values{0x1010 * 100 / 0x1200, 1, 0x200, 0x200, 0xA000, 0, 0x400 + 9 * 0x200, 0, 0, 0}));
  EXPECT_EQ(maskGroup(v, 0), (Values{12, 12 * 0x200, 12 * 0x200, 0, 0}));
}

TEST(PeSectionFeaturesTest, BasicPeSectionsNameIdsAreExactAndMaskSumsWrapAsSigned32Bit) {
  const std::vector<std::pair<std::string, std::int64_t>> names = {
      {".text", 1},
      {".debug$S", 13},                   // eight characters, no terminator
      {".drective", -1},                  // nine characters: the field holds ".drectiv"
      {std::string("MEW\0junk", 8), 29},  // read up to the first zero
      {"Themida ", 36},
      {"Themida", -1},
      {std::string("\x40\xAB\x40\xB1\x04\xF3\xAB\xC1", 8), 42},
      {"", 47},
      {".TEXT", -1},  // case matters
  };
  std::vector<std::string> table;
  for (const auto& n : names) table.push_back(n.first);
  table.resize(10, ".cormeta");
  const Values v = groupValues(buildPeImage(imageWithSections(table)), "BasicPESections");
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(v[3 + 10 * i + 1], names[i].second) << i;
  EXPECT_EQ(v[3 + 10 * 9 + 1], 46);

  // Raw sizes that wrap past 2^31 become a negative sum, which is below any file size; the
  // virtual sums are compared with the image base, as signed values, even when the base is 0.
  PeImageSpec spec = imageWithSections({".a", ".b"});
  for (PeSectionSpec& s : spec.sections) {
    s.sizeOfRawData = 0x7FFFFFF0;
    s.fill = false;  // nothing written: the headers are hostile, the image small
  }
  spec.sections[1].virtualSize = 0x3FFF00;
  spec.minimumSize = 0x800;
  std::vector<std::uint8_t> image = buildPeImage(spec);
  Values hostile = groupValues(image, "BasicPESections");
  EXPECT_EQ(maskGroup(hostile, 0), (Values{2, -32, -1, 0, 0}));  // 0x200 + 0x3FFF00 > 0x400000
  EXPECT_EQ(hostile[3 + 2], -1);                                 // a single SizeOfRawData beyond the file
  put32(image, optionalHeaderOffsetOf(spec) + 0x1C, 0);          // ImageBase 0
  hostile = groupValues(image, "BasicPESections");
  EXPECT_EQ(maskGroup(hostile, 0)[2], -1);
  EXPECT_EQ(hostile[3 + 3], 0x200);  // a section's own VirtualSize passes with base 0
}

TEST(PeSectionFeaturesTest, CommercialPackersByPackerSectionNamesOrAnEmptyNameBesideAdata) {
  struct Case {
    std::vector<std::string> names;
    std::int64_t packed;
  };
  const Case cases[] = {
      {{".text", "UPX1"}, 1},
      {{"UPX0", "UPX1", ".rsrc"}, 1},
      {{std::string("MEW\0\x12\x34\x56\x78", 8)}, 1},  // the name ends at its zero byte
      {{".petite"}, 1},
      {{".text", ".aspack", ".adata"}, 1},
      {{"Themida "}, 1},
      {{std::string("\x40\x51\xD3\xE0\x8B\xEA\x91\xFF", 8)}, 1},
      {{"", ".adata"}, 1},
      {{".adata", ".text", ""}, 1},
      {{".adata"}, 0},
      {{""}, 0},
      {{".aspackX"}, 0},
      {{"Themida"}, 0},
      {{"upx1"}, 0},
      {{".text", ".rdata", ".data"}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    EXPECT_EQ(groupValues(buildPeImage(imageWithSections(c.names, 0x1010)), "commercialPackers"), Values{c.packed});
  }
}

TEST(PeSectionFeaturesTest, EntropyMeasuresSectionsWhollyInsideTheFile) {
  std::vector<std::uint8_t> everyValue(0x1000);
  for (std::size_t i = 0; i < everyValue.size(); ++i) everyValue[i] = static_cast<std::uint8_t>(i);
  auto image = [&](std::uint32_t entry, int sections, std::uint64_t truncateTo) {
    PeImageSpec spec = imageWithSections(std::vector<std::string>(static_cast<std::size_t>(sections), ".text"), entry);
    for (std::size_t i = 0; i < spec.sections.size(); ++i) {
      PeSectionSpec& s = spec.sections[i];
      s.virtualSize = s.sizeOfRawData = 0x1000;
      s.pointerToRawData = 0x400 + 0x1000 * static_cast<std::uint32_t>(i);
      s.virtualAddress = 0x1000 + 0x1000 * static_cast<std::uint32_t>(i);
      s.data = i == 0 ? std::vector<std::uint8_t>(0x1000, 0) : everyValue;
    }
    spec.truncateTo = truncateTo;
    return buildPeImage(spec);
  };
  struct Case {
    std::uint32_t entry;
    int sections;
    std::uint64_t truncateTo;
    Values expected;
  };
  const Case cases[] = {
      {0x1010, 1, ~0ull, {0, 0, 0, 0}},       // zeros: entropy 0, also at the entry
      {0x2010, 2, ~0ull, {50, 100, 100, 1}},  // zeros and every value equally often
      {0x2000, 2, ~0ull, {50, 100, -1, 1}},   // entry on the first byte: not inside
      {0x9000, 2, ~0ull, {50, 100, -1, 1}},
      {0x2010, 2, 0x2400 - 1, {0, 0, -1, 0}},  // one byte short: the second is not measured
      {0x1010, 0, ~0ull, {-1, -1, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.entry << " " << c.sections << " " << c.truncateTo);
    EXPECT_EQ(groupValues(image(c.entry, c.sections, c.truncateTo), "Entropy"), c.expected);
  }

  // Raw ranges whose 32-bit end wraps back into the file are not inside it either.
  PeImageSpec hostile = imageWithSections({".text", ".data"});
  hostile.sections[1].pointerToRawData = 0xFFFFFF00;
  hostile.sections[1].sizeOfRawData = 0x200;
  hostile.sections[1].fill = false;
  hostile.sections[0].data.assign(0x200, 0);
  EXPECT_EQ(groupValues(buildPeImage(hostile), "Entropy"), (Values{0, 0, 0, 0}));
}

TEST(PeSectionFeaturesTest, SuspiciousSectionsFlagsOddSectionTables) {
  using Edit = std::function<void(PeImageSpec&, std::vector<std::uint8_t>*)>;
  struct Case {
    const char* what;
    Edit editSpec;   // before the image is built (image is null)
    Edit editImage;  // after
    std::set<int> slots;
  };
  const Edit none = [](PeImageSpec&, std::vector<std::uint8_t>*) {};
  auto characteristics = [](std::size_t index, std::uint32_t value) {
    return Edit(
        [=](PeImageSpec& spec, std::vector<std::uint8_t>* image) { setCharacteristics(*image, spec, index, value); });
  };
  auto sections = [](std::vector<std::string> names) {
    return Edit(
        [=](PeImageSpec& spec, std::vector<std::uint8_t>*) { spec = imageWithSections(names, spec.entryPoint); });
  };
  const Case cases[] = {
      {"one plain .text ending at the file end", none, none, {14}},
      {"code, execute and write", none, characteristics(0, 0xE0000020), {1, 2, 11, 14}},
      {"code without execute", none, characteristics(0, 0x40000020), {0, 14}},
      {"characteristics 0", none, characteristics(0, 0), {3, 4, 11, 14}},
      {"second code section", sections({".text", ".text"}), none, {5, 14}},
      {"entry in the last of two",
       [](PeImageSpec& s, std::vector<std::uint8_t>*) {
         s = imageWithSections({".text", ".data"}, 0x2000);  // on the first byte: inside here
       },
       characteristics(1, 0x40000040),
       {10, 11, 14}},
      {"no sections", [](PeImageSpec& s, std::vector<std::uint8_t>*) { s.sections.clear(); }, none, {4, 12, 14}},
      {"no sections, file longer than the headers",
       [](PeImageSpec& s, std::vector<std::uint8_t>*) {
         s.sections.clear();
         s.minimumSize = 0x500;
       },
       none,
       {4, 12, 13, 14}},
      {"entry outside every section",
       [](PeImageSpec& s, std::vector<std::uint8_t>*) { s.entryPoint = 0x5000; },
       none,
       {12, 14}},
      {"overlapping sections",
       [](PeImageSpec& s, std::vector<std::uint8_t>*) {
         s = imageWithSections({".text", ".data", ".rsrc"});
         s.sections[1].virtualAddress = 0x1100;
       },
       none,
       {5, 8}},
      {"a virtual size over 1.25 times the raw size",
       [](PeImageSpec& s, std::vector<std::uint8_t>*) { s.sections[0].virtualSize = 0x281; },
       none,
       {9, 14}},
      {"a huge virtual size",
       [](PeImageSpec& s, std::vector<std::uint8_t>*) { s.sections[0].virtualSize = 50000001; },
       none,
       {6, 9, 14}},
      {"an odd name", sections({".text", "odd", "odd2"}), none, {5, 7}},
      {"raw data short of the file end",
       [](PeImageSpec& s, std::vector<std::uint8_t>*) {
         s.overlay = {1, 2, 3};
       },
       none,
       {13, 14}},
      {"fourteen sections", sections(std::vector<std::string>(14, ".data")), none, {5, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeImageSpec spec = imageWithSections({".text"});
    c.editSpec(spec, nullptr);
    std::vector<std::uint8_t> image = buildPeImage(spec);
    c.editImage(spec, &image);
    const Values v = groupValues(image, "suspiciousSections");
    ASSERT_EQ(v.size(), 16u);
    for (int slot = 0; slot < 16; ++slot) EXPECT_EQ(v[slot], c.slots.count(slot) ? 1 : 0) << "slot " << slot;
  }
}

}  // namespace
