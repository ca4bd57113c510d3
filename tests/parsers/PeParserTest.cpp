/*
 * Checks the PE parser on images that are built in memory, so every offset and limit is known
 * exactly. A test takes a spec, changes it, has buildPeImage turn it into bytes, may patch those
 * bytes, and attaches the parser to them; results are then read from the parser's public fields
 * and lookups. Attach keeps pointing into the caller's buffer, so the bytes must stay in place for
 * as long as the parser is used. Code 0 means a valid image, 2 means bytes that were refused, and
 * 1 comes from Open when a path yields nothing to parse. Most expected numbers depend on the
 * layout of typicalImage, so a change there moves them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "parsers/pe/PeParser.h"
#include "parsers/support/PeImageBuilder.h"
#include "common/TempDir.h"

namespace {

// Writes v in little-endian order over four existing bytes. The vector does not grow, so at + 4
// must not exceed its size.
void patch32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The smallest header set for each kind, with no data directories. The cut-off cases below measure
// from it, because its optional header is just the fixed part: 0x18 common bytes plus 72 for PE32
// (0x60) or 88 for PE32+ (0x70).
PeImageSpec minimalImage(bool pe32Plus) {
  PeImageSpec spec;
  spec.pe32Plus = pe32Plus;
  spec.numberOfRvaAndSizes = 0;
  spec.sizeOfOptionalHeader = pe32Plus ? 0x70 : 0x60;
  spec.sizeOfHeaders = 0;  // nothing padded: the image ends where the headers end
  return spec;
}

// Virtual and raw size are equal, so such a section has no virtual tail without file bytes behind
// it.
PeSectionSpec plainSection(std::uint32_t va, std::uint32_t rawPtr, std::uint32_t rawSize) {
  PeSectionSpec s;
  s.virtualAddress = va;
  s.virtualSize = rawSize;
  s.pointerToRawData = rawPtr;
  s.sizeOfRawData = rawSize;
  return s;
}

// One row of the table. shape edits the spec before the image is built; damage edits the finished
// bytes and gets the spec to find offsets. Either may be null.
struct ParseCase {
  const char* name;
  std::function<void(PeImageSpec&)> shape;
  std::function<void(std::vector<std::uint8_t>&, const PeImageSpec&)> damage;
  int expected;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ResultCode) {
  const ParseCase& c = GetParam();
  PeImageSpec spec = typicalImage(false);
  if (c.shape) c.shape(spec);
  std::vector<std::uint8_t> bytes = buildPeImage(spec);
  if (c.damage) c.damage(bytes, spec);
  PeParser pe;
  EXPECT_EQ(pe.Attach(bytes.data(), bytes.size()), c.expected);
  // parsed must follow the result code, so a refused image does not leave the parser looking
  // usable.
  EXPECT_EQ(pe.parsed, c.expected == PeParser::kValid ? 1 : 0);
}

const ParseCase kParseCases[] = {
    {"TypicalPe32", nullptr, nullptr, 0},
    {"TypicalPe32Plus", [](PeImageSpec& s) { s = typicalImage(true); }, nullptr, 0},
    {"ZmAccepted",
     [](PeImageSpec& s) {
       s.first = 'Z';
       s.second = 'M';
     },
     nullptr, 0},
    {"OtherLettersRejected",
     [](PeImageSpec& s) {
       // The first letter is right here, so the test fails if just that one is looked at.
       s.first = 'M';
       s.second = 'M';
     },
     nullptr, 2},
    {"OneByteImage", [](PeImageSpec& s) { s.truncateTo = 1; }, nullptr, 2},
    {"LfanewPastEnd", nullptr,
     [](std::vector<std::uint8_t>& b, const PeImageSpec&) { patch32(b, 0x3C, static_cast<std::uint32_t>(b.size())); },
     2},
    {"LfanewNearUint32Max", nullptr,
     [](std::vector<std::uint8_t>& b, const PeImageSpec&) { patch32(b, 0x3C, 0xFFFFFFF0u); }, 2},
    {"NtHeadersCut",
     [](PeImageSpec& s) {
       s = minimalImage(false);
       // The signature (4 bytes) and the file header (20) make 24, so the image ends one byte
       // short of them.
       s.truncateTo = s.lfanew + 23;
     },
     nullptr, 2},
    {"Pe32TailCutByOne",
     [](PeImageSpec& s) {
       s = minimalImage(false);
       // 24 bytes of NT headers and 0x18 common bytes are followed by 72 that PE32 needs; 71 is
       // one too few. The next case has all 72 and passes.
       s.truncateTo = s.lfanew + 24 + 0x18 + 71;
     },
     nullptr, 2},
    {"Pe32TailExact",
     [](PeImageSpec& s) {
       s = minimalImage(false);
       s.truncateTo = s.lfanew + 24 + 0x18 + 72;
     },
     nullptr, 0},
    {"Pe32PlusTailCutByOne",
     [](PeImageSpec& s) {
       s = minimalImage(true);
       // PE32+ has wider fields, so its tail takes 88 bytes instead of 72. This case and the next
       // bracket that limit in the same way.
       s.truncateTo = s.lfanew + 24 + 0x18 + 87;
     },
     nullptr, 2},
    {"Pe32PlusTailExact",
     [](PeImageSpec& s) {
       s = minimalImage(true);
       s.truncateTo = s.lfanew + 24 + 0x18 + 88;
     },
     nullptr, 0},
    {"UnknownMagic", [](PeImageSpec& s) { s.magic = 0x107; }, nullptr, 2},
    {"Pe32SectionAlignmentZero", [](PeImageSpec& s) { s.sectionAlignment = 0; }, nullptr, 2},
    {"Pe32FileAlignmentZero", [](PeImageSpec& s) { s.fileAlignment = 0; }, nullptr, 2},
    {"Pe32PlusSectionAlignmentZero",
     [](PeImageSpec& s) {
       s = typicalImage(true);
       // A zero section alignment is refused for PE32 but accepted for PE32+, while a zero file
       // alignment is refused for both.
       s.sectionAlignment = 0;
     },
     nullptr, 0},
    {"Pe32PlusFileAlignmentZero",
     [](PeImageSpec& s) {
       s = typicalImage(true);
       s.fileAlignment = 0;
     },
     nullptr, 2},
    {"HugeFileAlignmentAccepted", [](PeImageSpec& s) { s.fileAlignment = 0x80000000u; }, nullptr, 0},
    {"ThirtyTwoDirectories",
     [](PeImageSpec& s) {
       s.numberOfRvaAndSizes = 32;
       // The optional header grows along with the count, so that the entries have room and the
       // number of directories alone decides. 32 is the most that is accepted.
       s.sizeOfOptionalHeader = 0x60 + 32 * 8;
     },
     nullptr, 0},
    {"ThirtyThreeDirectories",
     [](PeImageSpec& s) {
       s.numberOfRvaAndSizes = 33;
       s.sizeOfOptionalHeader = 0x60 + 33 * 8;
     },
     nullptr, 2},
    {"DirectoryArrayCut",
     [](PeImageSpec& s) {
       s = minimalImage(false);
       s.numberOfRvaAndSizes = 16;
       s.sizeOfOptionalHeader = 0xE0;
       // The cut falls in the middle of the fourth directory entry: three whole ones of 8 bytes
       // and 4 bytes of the next. The header size of 0xE0 still promises all 16.
       s.truncateTo = s.lfanew + 24 + 0x60 + 8 * 3 + 4;
     },
     nullptr, 2},
    {"NoSections", [](PeImageSpec& s) { s.sections.clear(); }, nullptr, 0},
    {"NinetySixSections",
     [](PeImageSpec& s) {
       s.sections.clear();
       // 96 section headers of 40 bytes take 0xF00 bytes, which fit well inside 0x2000. The 97 of
       // the next case fit as well, so there it is the count that gets refused.
       s.sizeOfHeaders = 0x2000;
       for (int i = 0; i < 96; ++i) s.sections.push_back(plainSection(0x2000 + 0x1000 * i, 0x2000 + 0x200 * i, 0x200));
     },
     nullptr, 0},
    {"NinetySevenSections",
     [](PeImageSpec& s) {
       s.sections.clear();
       s.sizeOfHeaders = 0x2000;
       for (int i = 0; i < 97; ++i) s.sections.push_back(plainSection(0x2000 + 0x1000 * i, 0x2000 + 0x200 * i, 0x200));
     },
     nullptr, 2},
    {"SectionTableCut",
     [](PeImageSpec& s) {
       s = minimalImage(false);
       s.numberOfSections = 2;
       // Two section headers need 80 bytes behind the optional header, and 79 are left.
       s.truncateTo = s.lfanew + 24 + 0x60 + 79;
     },
     nullptr, 2},
    {"SectionTableExact",
     [](PeImageSpec& s) {
       s = minimalImage(false);
       s.numberOfSections = 2;
       // The spec declares two sections without describing them, so the file is padded until it
       // holds exactly the 80 bytes of their headers.
       s.minimumSize = s.lfanew + 24 + 0x60 + 80;
     },
     nullptr, 0},
};

INSTANTIATE_TEST_SUITE_P(Images, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(PeParserTest, DirectoriesReadOnlyWhereTheOptionalHeaderHasRoom) {
  struct Case {
    bool pe32Plus;
    std::uint32_t rvaCount;
    int optionalSize;
    // The smaller of two limits wins: the declared count and the 8-byte entries that start inside
    // the optional header. For PE32 with size 0x70 that is (0x70 - 0x60) / 8 = 2, although 16 are
    // declared.
    std::uint32_t expectedCount;
  } cases[] = {
      {false, 16, 0x70, 2},                        // room for two entries only
      {true, 16, 0x80, 2},   {false, 3, 0xE0, 3},  // the count stops first
      {false, 16, 0xE0, 16}, {true, 0, 0xF0, 0},
      {false, 16, 0x64, 1},  // an entry that starts inside the header counts whole
  };
  for (const Case& c : cases) {
    PeImageSpec spec = typicalImage(c.pe32Plus);
    spec.numberOfRvaAndSizes = c.rvaCount;
    spec.sizeOfOptionalHeader = c.optionalSize;
    std::vector<std::uint8_t> bytes = buildPeImage(spec);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0) << c.optionalSize;
    EXPECT_EQ(pe.directoryCount, c.expectedCount) << c.optionalSize;
    // The count itself is the first index past the end.
    EXPECT_EQ(pe.HasDirectory(c.expectedCount), false);
  }
}

TEST(PeParserTest, HeaderPointersAndFields) {
  for (bool plus : {false, true}) {
    PeImageSpec spec = typicalImage(plus);
    std::vector<std::uint8_t> bytes = buildPeImage(spec);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
    const std::uint8_t* opt = bytes.data() + optionalHeaderOffsetOf(spec);
    EXPECT_EQ(pe.ntHeaderOffset, spec.lfanew);
    EXPECT_EQ(pe.ntHeaders, bytes.data() + spec.lfanew);
    EXPECT_EQ(pe.optionalHeader, opt);
    // Just one of the two is set, and it points behind the 0x18 bytes that both kinds share. Other
    // code tells the kinds apart by which one is null.
    EXPECT_EQ(pe.optionalHeader32, plus ? nullptr : opt + 0x18);
    EXPECT_EQ(pe.optionalHeader64, plus ? opt + 0x18 : nullptr);
    // The section table follows the fixed part and 16 directory entries of 8 bytes, at 0xE0 for
    // PE32 and 0xF0 for PE32+.
    EXPECT_EQ(pe.sections, opt + (plus ? 0x70 : 0x60) + 16 * 8);
    EXPECT_EQ(pe.sectionCount, 3);
    EXPECT_EQ(pe.magic(), plus ? 0x20b : 0x10b);
    EXPECT_EQ(pe.addressOfEntryPoint(), spec.entryPoint);
    EXPECT_EQ(pe.fileAlignment(), spec.fileAlignment);
    EXPECT_EQ(pe.sectionAlignment(), spec.sectionAlignment);
    EXPECT_EQ(pe.sizeOfHeaders(), spec.sizeOfHeaders);
    EXPECT_EQ(pe.imageBase(), plus ? 0x140000000ull : 0x400000ull);
    EXPECT_EQ(pe.machine(), plus ? 0x8664 : 0x14c);
    const PeSectionHeader rdata = pe.section(1);
    // Compares all 8 bytes, so the zero padding behind the six letters is checked as well.
    EXPECT_EQ(std::memcmp(rdata.name, ".rdata\0\0", 8), 0);
    EXPECT_EQ(rdata.virtualAddress, 0x2000u);
    EXPECT_EQ(rdata.pointerToRawData, 0x800u);
    EXPECT_EQ(pe.section(3).virtualAddress, 0u);  // outside the table
    // An index outside the table, negative ones included, yields a zero address instead of a read
    // outside the table.
    EXPECT_EQ(pe.section(-1).virtualAddress, 0u);
  }
}

// Attach rewrites directory entries so that they cover bytes the file really has. An entry that
// starts where nothing is mapped becomes 0/0, and one that runs too long is cut: 0x2010 lies 0x10
// into a section with 0x200 raw bytes, which leaves 0x1F0. The certificate table is exempt because
// its address is a file offset, not an RVA.
TEST(PeParserTest, DirectoryNormalisation) {
  struct Case {
    const char* what;
    std::uint32_t index;
    PeDataDirectory in;
    PeDataDirectory out;
  } cases[] = {
      {"fits its section", 1, {0x2010, 0x28}, {0x2010, 0x28}},
      {"cut to the section's raw bytes", 1, {0x2010, 0x1000}, {0x2010, 0x1F0}},
      {"size 0 takes the bytes available", 2, {0x3000, 0}, {0x3000, 0x200}},
      {"past every section", 5, {0x5000, 0x10}, {0, 0}},
      {"in a section's virtual tail", 9, {0x3300, 8}, {0, 0}},
      {"between headers and first section", 11, {0x800, 4}, {0, 0}},
      {"rva 0 maps to the file start", 3, {0, 0x10}, {0, 0x10}},
      {"rva 0 cut to the headers", 6, {0, 0x10000}, {0, 0x400}},
      {"empty entry untouched", 7, {0, 0}, {0, 0}},
      {"certificate table never changed", 4, {0x12345678, 0x99}, {0x12345678, 0x99}},
  };
  for (const Case& c : cases) {
    PeImageSpec spec = typicalImage(false);
    // Clears the other entries, so that the one under test is the only one with content.
    spec.directories.assign(16, PeDataDirectory{});
    spec.directories[c.index] = c.in;
    std::vector<std::uint8_t> bytes = buildPeImage(spec);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0) << c.what;
    EXPECT_EQ(pe.directories[c.index].rva, c.out.rva) << c.what;
    EXPECT_EQ(pe.directories[c.index].size, c.out.size) << c.what;
    // Either field is enough: the entry with RVA 0 and size 0x10 still counts as present.
    EXPECT_EQ(pe.HasDirectory(c.index), c.out.rva != 0 || c.out.size != 0) << c.what;
  }
}

TEST(PeParserTest, RvaToOffset) {
  // typicalImage: headers 0x400; .text VA 0x1000 raw 0x400@0x400; .rdata VA 0x2000 raw 0x200@0x800;
  // .data VA 0x3000 raw 0x200@0xA00 virtual 0x1000; overlay of 0x123 bytes at 0xC00.
  struct Case {
    std::uint32_t rva;
    bool ok;
    std::uint64_t offset;
    // Bytes from the offset to the end of the raw data. For 0x3100 the offset is 0xA00 + 0x100 =
    // 0xB00, and 0x100 of the 0x200 raw bytes remain.
    std::uint64_t available;
  } cases[] = {
      {0, true, 0, 0x400},          {0x3FF, true, 0x3FF, 1},
      {0x400, false, 0, 0},  // between SizeOfHeaders and the first section
      {0x1000, true, 0x400, 0x400}, {0x13FF, true, 0x7FF, 1},
      {0x1400, false, 0, 0},        {0x2000, true, 0x800, 0x200},
      {0x3100, true, 0xB00, 0x100}, {0x3200, false, 0, 0},  // virtual tail of .data
      {0xFFFFFFFEu, false, 0, 0},   {PeParser::kEndOfSectionsRva, true, 0xC00, 0x123},
  };
  PeImageSpec spec = typicalImage(false);
  std::vector<std::uint8_t> bytes = buildPeImage(spec);
  PeParser pe;
  ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
  for (const Case& c : cases) {
    std::uint64_t offset = 0, available = 0;
    EXPECT_EQ(pe.RvaToOffset(c.rva, offset, &available), c.ok) << std::hex << c.rva;
    if (!c.ok) {
      // GetPointer has to fail for exactly the addresses that RvaToOffset refuses; the outputs are
      // not looked at in that case.
      EXPECT_EQ(pe.GetPointer(c.rva), nullptr);
      continue;
    }
    EXPECT_EQ(offset, c.offset) << std::hex << c.rva;
    EXPECT_EQ(available, c.available) << std::hex << c.rva;
    EXPECT_EQ(pe.GetPointer(c.rva), bytes.data() + c.offset);
  }
}

TEST(PeParserTest, RawStartRoundsDownToFileAlignment) {
  PeImageSpec spec = typicalImage(false);
  // The raw pointer 0x401 is taken as 0x400, so the section's first byte is read from 0x400 and
  // RVA 0x1010 from 0x410, not 0x411.
  spec.sections = {plainSection(0x1000, 0x401, 0x200)};
  spec.sections[0].fill = false;
  // Keeps the file longer than the section's raw range, which ends at 0x601 by its unrounded
  // pointer.
  spec.minimumSize = 0x800;
  std::vector<std::uint8_t> bytes = buildPeImage(spec);
  PeParser pe;
  ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
  std::uint64_t offset = 0;
  ASSERT_TRUE(pe.RvaToOffset(0x1000, offset));
  EXPECT_EQ(offset, 0x400u);
  ASSERT_TRUE(pe.RvaToOffset(0x1010, offset));
  EXPECT_EQ(offset, 0x410u);
}

TEST(PeParserTest, EndOfSectionsTakesTheLastTableEntryRounded) {
  PeImageSpec spec = typicalImage(false);
  // The last table entry is not the highest one, and its pointer is not aligned.
  spec.sections = {plainSection(0x1000, 0x800, 0x200), plainSection(0x2000, 0x401, 0x100)};
  spec.overlay.clear();
  spec.minimumSize = 0x1000;
  std::vector<std::uint8_t> bytes = buildPeImage(spec);
  PeParser pe;
  ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
  std::uint64_t offset = 0, available = 0;
  ASSERT_TRUE(pe.RvaToOffset(PeParser::kEndOfSectionsRva, offset, &available));
  // The last entry in table order counts, with its pointer rounded down: 0x400 + 0x100. The first
  // section's higher end at 0xA00 plays no part in this value.
  EXPECT_EQ(offset, 0x500u);
  EXPECT_EQ(available, 0x1000u - 0x500u);
  // ...while the overlay starts after the highest unrounded raw end.
  EXPECT_EQ(pe.overlayOffset, 0xA00u);

  spec.sections.clear();
  // Assigning here may free the buffer that pe still points into, so nothing may be read through
  // pe before the next Attach.
  bytes = buildPeImage(spec);
  ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
  // Without sections there is no last one to measure from, so the special address does not
  // resolve.
  EXPECT_FALSE(pe.RvaToOffset(PeParser::kEndOfSectionsRva, offset));
}

TEST(PeParserTest, Overlay) {
  struct Case {
    const char* what;
    std::function<void(PeImageSpec&)> shape;
    std::uint64_t offset;
    std::uint64_t size;
  } cases[] = {
      {"appended bytes", nullptr, 0xC00, 0x123},
      {"none", [](PeImageSpec& s) { s.overlay.clear(); }, 0, 0},
      {"no sections", [](PeImageSpec& s) { s.sections.clear(); }, 0, 0},
      // Raw data that claims to end past 4 GiB ends after the file: there is no overlay, not one
      // that starts at the 32-bit remainder of that end.
      {"raw end past 4 GiB",
       [](PeImageSpec& s) {
         // 0xFFFFFF00 + 0x200 is 0x100000100, which would shrink to 0x100 in 32 bits and land
         // inside the file.
         PeSectionSpec far = plainSection(0x5000, 0xFFFFFF00u, 0x200);
         // Keeps the builder from having to write contents at an offset near 4 GiB.
         far.fill = false;
         s.sections = {plainSection(0x1000, 0x400, 0x400), far};
       },
       0, 0},
  };
  for (const Case& c : cases) {
    PeImageSpec spec = typicalImage(false);
    if (c.shape) c.shape(spec);
    std::vector<std::uint8_t> bytes = buildPeImage(spec);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0) << c.what;
    EXPECT_EQ(pe.overlayOffset, c.offset) << c.what;
    EXPECT_EQ(pe.overlaySize, c.size) << c.what;
    // The pointer is null whenever the size is 0, so callers can test either one.
    EXPECT_EQ(pe.overlay, c.size ? bytes.data() + c.offset : nullptr) << c.what;
  }
}

TEST(PeParserTest, ReattachForgetsThePreviousImage) {
  std::vector<std::uint8_t> withOverlay = buildPeImage(typicalImage(false));
  // Differs from the first image in kind and has no overlay, so both the overlay pointer and the
  // PE32 header pointer would be stale if Attach did not reset them.
  PeImageSpec plain = typicalImage(true);
  plain.overlay.clear();
  std::vector<std::uint8_t> without = buildPeImage(plain);
  PeParser pe;
  ASSERT_EQ(pe.Attach(withOverlay.data(), withOverlay.size()), 0);
  ASSERT_NE(pe.overlay, nullptr);
  ASSERT_EQ(pe.Attach(without.data(), without.size()), 0);
  EXPECT_EQ(pe.overlay, nullptr);
  EXPECT_EQ(pe.optionalHeader32, nullptr);
  const char junk[] = "not a PE at all";
  EXPECT_EQ(pe.Attach(junk, sizeof junk), 2);
  std::uint64_t offset = 0;
  // Address 0 mapped to the start of the file in both earlier images. It must fail now, or lookups
  // would still be served from an image that is no longer attached.
  EXPECT_FALSE(pe.RvaToOffset(0, offset));
  EXPECT_EQ(pe.GetPointer(0), nullptr);
}

// A negative length describes a range that reaches back from p. From b + 10, a length of -10 ends
// exactly at the first byte and is inside, while -11 is one too far. An empty range is allowed at
// the end pointer but not beyond it, and the extreme lengths must not overflow into a wrong
// answer.
TEST(PeParserTest, IsOutOfImage) {
  std::vector<std::uint8_t> bytes = buildPeImage(typicalImage(false));
  PeParser pe;
  ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
  const std::uint8_t* b = bytes.data();
  const std::int64_t n = static_cast<std::int64_t>(bytes.size());
  struct Case {
    const std::uint8_t* p;
    std::int64_t length;
    bool out;
  } cases[] = {
      {b, 0, false},        {b, n, false},        {b + n, 0, false},        {b + n - 1, 1, false},
      {b + n - 1, 2, true}, {b + n + 1, 0, true}, {b - 1, 1, true},         {b + 10, -10, false},
      {b + 10, -11, true},  {b, INT64_MAX, true}, {b + 1, INT64_MIN, true},
  };
  for (const Case& c : cases) EXPECT_EQ(pe.IsOutOfImage(c.p, c.length), c.out) << (c.p - b) << " " << c.length;
}

TEST(PeParserTest, OpenMapsAndCloseReleases) {
  TempDir dir;
  const std::string good = dir.file("good.exe");
  const std::string text = dir.file("text.txt");
  const std::string empty = dir.file("empty.bin");
  ASSERT_TRUE(writeFile(good, buildPeImage(typicalImage(true))));
  ASSERT_TRUE(writeFile(text, std::vector<std::uint8_t>(100, 'a')));
  ASSERT_TRUE(writeFile(empty, {}));
  auto wide = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };

  // A path that gives no bytes to parse ends in 1, which covers missing, empty and overlong names
  // as well as an empty file. A readable file that is not a PE ends in 2. The path with an
  // embedded null would open good.exe if it were cut at the null, so it has to be refused.
  struct Case {
    std::wstring path;
    int expected;
  } cases[] = {
      {wide(good), 0},
      {wide(text), 2},
      {wide(empty), 1},
      {wide(dir.file("missing.exe")), 1},
      {wide(good) + std::wstring(1, L'\0') + L"x", 1},
      {std::wstring(PATH_MAX + 10, L'a'), 1},
      {L"", 1},
  };
  for (const Case& c : cases) {
    PeParser pe;
    EXPECT_EQ(pe.Open(c.path), c.expected);
    // A file that was read but refused must not stay mapped or open either: all three fields
    // depend on success alone.
    EXPECT_EQ(pe.ownsMapping, c.expected == 0 ? 1 : 0);
    EXPECT_EQ(pe.image != nullptr, c.expected == 0);
    EXPECT_EQ(pe.fileDescriptor >= 0, c.expected == 0);
    // Also called after a failed Open, and has to end in the same empty state.
    pe.Close();
    EXPECT_EQ(pe.image, nullptr);
    EXPECT_EQ(pe.fileDescriptor, -1);
  }

  // A character's low byte names the file: 'g' + 0x100 still opens "good.exe".
  std::wstring shifted = wide(good);
  // "good.exe" has 8 characters, so this index is its first letter.
  shifted[shifted.size() - 8] = static_cast<wchar_t>(L'g' + 0x100);
  PeParser pe;
  EXPECT_EQ(pe.Open(shifted), 0);
  // Attaching other bytes releases the owned mapping.
  std::vector<std::uint8_t> bytes = buildPeImage(typicalImage(false));
  // Calling Attach without Close first must not leak the mapping or the descriptor that Open
  // acquired.
  EXPECT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(pe.ownsMapping, 0);
  EXPECT_EQ(pe.fileDescriptor, -1);
  pe.Close();
  // Close clears image for a mapping the parser owns, but leaves it set for attached bytes. It is
  // valid here because the vector is still alive.
  EXPECT_EQ(pe.image, bytes.data());  // the caller's bytes stay the caller's
}

}  // namespace
