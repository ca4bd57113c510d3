// The header groups and the entry-point opcode group of the PE feature row on built images.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "heuristics/support/PeFeatureFixture.h"

namespace {

using namespace pe_features;

TEST(PeHeaderFeaturesTest, BasicPeWritesPe32FieldsOnlyForPe32AndMinusOneForAbsentDirectories) {
  PeImageSpec pe32 = typicalImage(false);
  pe32.numberOfRvaAndSizes = 3;  // only entries 0 to 2 are read
  std::vector<std::uint8_t> image = buildPeImage(pe32);
  const std::uint64_t opt = optionalHeaderOffsetOf(pe32);
  put32(image, opt + 0x34, 0xAABBCCDD);  // Win32VersionValue
  put16(image, opt + 0x46, 0x8140);      // DllCharacteristics
  put32(image, opt + 0x58, 0x10);        // LoaderFlags
  std::vector<std::int64_t> v = groupValues(image, "BasicPE");
  ASSERT_EQ(v.size(), 78u);
  EXPECT_EQ(v[0], 0x80);   // e_lfanew
  EXPECT_EQ(v[1], 0x14c);  // Machine
  EXPECT_EQ(v[2], 3);      // NumberOfSections
  EXPECT_EQ(v[3], 1);      // no symbol table
  EXPECT_EQ(v[5], 0xE0);   // SizeOfOptionalHeader
  // Characteristics 0x0102, bit 0 first.
  for (int bit = 0; bit < 16; ++bit) EXPECT_EQ(v[6 + bit], bit == 1 || bit == 8 ? 1 : 0) << bit;
  EXPECT_EQ(v[25], 0x1000);      // BaseOfCode
  EXPECT_EQ(v[26], 0x2000);      // BaseOfData
  EXPECT_EQ(v[27], 0x400000);    // ImageBase
  EXPECT_EQ(v[36], 0xAABBCCDD);  // Win32VersionValue, zero-extended
  EXPECT_EQ(v[37], 0x4000);      // SizeOfImage
  EXPECT_EQ(v[38], 0x400);       // SizeOfHeaders
  EXPECT_EQ(v[39], 3);           // Subsystem
  for (int bit = 0; bit < 16; ++bit) EXPECT_EQ(v[40 + bit], bit == 6 || bit == 8 || bit == 15 ? 1 : 0) << bit;
  EXPECT_EQ(v[56], 0x100000);  // SizeOfStackReserve
  EXPECT_EQ(v[60], 0x10);      // LoaderFlags
  EXPECT_EQ(v[61], 3);         // NumberOfRvaAndSizes
  // Entry 0 is {0, 0}, entry 1 the import table, entry 2 a resource entry of size 0 that the
  // parser widened to its section's bytes; from 3 on the image has no entries.
  EXPECT_EQ(v[62], -1);
  EXPECT_EQ(v[63], 0x28);
  EXPECT_EQ(v[64], 0x200);
  for (int i = 65; i < 78; ++i) EXPECT_EQ(v[i], -1) << i;

  PeImageSpec pe64 = typicalImage(true);
  std::vector<std::uint8_t> wide = buildPeImage(pe64);
  put32(wide, pe64.lfanew + 12, 0x1234);  // PointerToSymbolTable
  v = groupValues(wide, "BasicPE");
  EXPECT_EQ(v[1], 0x8664);
  EXPECT_EQ(v[3], 0);
  EXPECT_EQ(v[5], 0xF0);
  for (int i = 26; i < 62; ++i) EXPECT_EQ(v[i], 0) << i;  // the PE32 layout's values
  EXPECT_EQ(v[66], 0x10);                                 // the certificate table is never normalised
}

TEST(PeHeaderFeaturesTest, ImageBaseLoaderFlagsAndDirectoryCountFlags) {
  struct Case {
    bool pe32Plus;
    std::uint64_t base;
    std::uint32_t loaderFlags;
    std::uint32_t rvaCount;
    std::int64_t imageBase, loadFlags, rvaFlag;
  };
  const Case cases[] = {
      {false, 0x400000, 0, 16, 0, 0, 0},
      {false, 0x10000000, 1, 17, 1, 1, 1},
      {true, 0x0000000100400000ull, 0, 32, 0, 0, 1},  // only the low 32 bits count
      {true, 0x140000000ull, 0x80000000, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base << " " << c.loaderFlags << " " << c.rvaCount);
    PeImageSpec spec = typicalImage(c.pe32Plus);
    spec.numberOfRvaAndSizes = c.rvaCount;
    std::vector<std::uint8_t> image = buildPeImage(spec);
    const std::uint64_t opt = optionalHeaderOffsetOf(spec);
    if (c.pe32Plus) {
      put32(image, opt + 0x18, static_cast<std::uint32_t>(c.base));
      put32(image, opt + 0x1C, static_cast<std::uint32_t>(c.base >> 32));
    } else {
      put32(image, opt + 0x1C, static_cast<std::uint32_t>(c.base));
    }
    put32(image, opt + (c.pe32Plus ? 0x68 : 0x58), c.loaderFlags);
    EXPECT_EQ(groupValues(image, "imageBase"), std::vector<std::int64_t>{c.imageBase});
    EXPECT_EQ(groupValues(image, "loadFlags"), std::vector<std::int64_t>{c.loadFlags});
    EXPECT_EQ(groupValues(image, "numberOfRVAAndSizes"), std::vector<std::int64_t>{c.rvaFlag});
  }
}

TEST(PeHeaderFeaturesTest, EntryPointSignaturesClassifyTheFirstBytesTheRegionHolds) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t left;  // bytes of the section from the entry point on
    std::set<int> slots;
  };
  const Case cases[] = {
      {{0xFF, 0x15, 0, 0, 0, 0}, 0x200, {0, 47}},   // call near, indirect
      {{0xFF, 0x2D, 0, 0, 0, 0}, 0x200, {3, 47}},   // jump far, indirect
      {{0xFF, 0x35, 0, 0, 0, 0}, 0x200, {}},        // push: no class
      {{0x0F, 0x84, 0, 0, 0, 0}, 0x200, {8, 47}},   // JE near
      {{0x0F, 0x8A, 0, 0, 0, 0}, 0x200, {18, 47}},  // JP near
      {{0x0F, 0x1F, 0, 0, 0, 0}, 0x200, {}},        // not a conditional jump
      {{0xE8, 0, 0, 0, 0}, 0x200, {20, 47}},
      {{0x9C}, 0x200, {26, 47}},
      {{0xE3, 0}, 0x200, {31, 47}},
      {{0x78, 0}, 0x200, {43, 47}},
      {{0x55, 0x8B, 0xEC, 0x6A, 0xFF, 0x68}, 0x200, {44, 46}},
      {{0x55, 0x89, 0xE5, 0x83, 0xEC, 0x08, 0x83, 0xE4, 0xF0}, 0x200, {45, 46}},
      {{0x55, 0x8B, 0xEC}, 0x200, {}},
      {{0x90}, 0x200, {}},
      // The region ends right after the first byte(s): nothing past it is read or classified.
      {{0x0F, 0x84}, 1, {}},
      {{0xFF, 0x15}, 1, {}},
      {{0x55, 0x8B, 0xEC, 0x6A, 0xFF, 0x68}, 5, {}},
      {{0x55, 0x89, 0xE5, 0x83, 0xEC, 0x08, 0x83, 0xE4, 0xF0}, 8, {}},
      {{0xE8}, 1, {20, 47}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + " left " + std::to_string(c.left));
    PeImageSpec spec;
    spec.sizeOfHeaders = 0x400;
    PeSectionSpec text = plainSection(".text", 0);
    text.data.assign(0x200, 0xCC);
    // The section, and the file, end after `left` bytes.
    const std::size_t kept = std::min<std::size_t>(c.left, c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(kept), text.data.end() - c.left);
    spec.sections = {text};
    spec.entryPoint = 0x1000 + 0x200 - c.left;
    const std::vector<std::int64_t> v = groupValues(buildPeImage(spec), "entryPointSignatures");
    ASSERT_EQ(v.size(), 48u);
    for (int slot = 0; slot < 48; ++slot) EXPECT_EQ(v[slot], c.slots.count(slot) ? 1 : 0) << "slot " << slot;
  }

  // An entry point no region holds sets nothing.
  PeImageSpec outside = typicalImage(false);
  outside.entryPoint = 0x9000;
  EXPECT_EQ(groupValues(buildPeImage(outside), "entryPointSignatures"), std::vector<std::int64_t>(48, 0));
}

}  // namespace
