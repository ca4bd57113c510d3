/*
 * Holds the names, masks and byte strings that the groups test an image against, with the lookups
 * and header reads that go with them. In the id, opcode and prologue tables a position or stored
 * number becomes a feature value or slot, so changing one shifts what the models see. The lookups
 * answer -1 for no match, and the header readers pass their offsets straight to the parser's
 * reader.
 */
#include "heuristics/PeFeatureTables.h"

#include <cstdio>
#include <cstring>

#include "parsers/pe/PeParser.h"

namespace Kestrival {

using namespace std::string_view_literals;

namespace {

// Index + 1 is the id. Id 15 (".drective", nine characters) can never equal a name read from
// an 8-byte field; it stays so that the ids after it keep their numbers.
constexpr std::array<std::string_view, 47> kKnownSectionNames = {
    ".text"sv,
    ".rdata"sv,
    ".data"sv,
    ".idata"sv,
    ".bss"sv,
    ".rsrc"sv,
    ".reloc"sv,
    ".xdata"sv,
    ".text1"sv,
    ".rmnet"sv,
    ".debug$F"sv,
    ".debug$P"sv,
    ".debug$S"sv,
    ".debug$T"sv,
    ".drective"sv,
    ".edata"sv,
    ".idlsym"sv,
    ".pdata"sv,
    ".sbss"sv,
    ".sdata"sv,
    ".srdata"sv,
    ".sxdata"sv,
    ".tls"sv,
    ".tls$"sv,
    ".vsdata"sv,
    ".crt"sv,
    ".didat"sv,
    ".code"sv,
    "MEW"sv,
    ".Upack"sv,
    "UPX0"sv,
    "UPX1"sv,
    "UPX2"sv,
    ".petite"sv,
    ".aspack"sv,
    "Themida "sv,
    "PEPACK!!"sv,
    "nsp0"sv,
    "nsp1"sv,
    "yC"sv,
    ".yP"sv,
    "\x40\xAB\x40\xB1\x04\xF3\xAB\xC1"sv,
    "\x34\x0F\x82\xAC\xFE\xFF\xFF\x58"sv,
    "\x40\x51\xD3\xE0\x8B\xEA\x91\xFF"sv,
    ".ndata"sv,
    ".cormeta"sv,
    ""sv,
};

// 0x80 + i for the two-byte near conditional jumps, then the one-byte opcodes.
constexpr std::array<std::int8_t, 16> kConditionalJumpSlots = {17, 14, 6,  5,  8,  13, 7,  4,
                                                               19, 16, 18, 15, 11, 10, 12, 9};

struct OneByteSlot {
  std::uint8_t opcode;
  std::int8_t slot;
};
// Slots 20 to 43 follow the four that the 0xFF group takes (0 to 3) and the sixteen of the near
// conditional jumps (4 to 19), so no two opcodes share a slot.
constexpr std::array<OneByteSlot, 24> kOneByteSlots = {{
    {0xE8, 20}, {0x9A, 21}, {0xEB, 22}, {0xE9, 23}, {0xEA, 24}, {0x3C, 25}, {0x9C, 26}, {0x77, 27},
    {0x72, 28}, {0x73, 29}, {0x76, 30}, {0xE3, 31}, {0x74, 32}, {0x7F, 33}, {0x7D, 34}, {0x7C, 35},
    {0x7E, 36}, {0x75, 37}, {0x71, 38}, {0x7B, 39}, {0x79, 40}, {0x70, 41}, {0x7A, 42}, {0x78, 43},
}};

constexpr const char kNoImageStart[] = "error at PeParser.GetPointer(0) \n";

}  // namespace

const std::array<std::string_view, 26> standardSectionNames = {
    ".bss"sv,      ".cormeta"sv, ".data"sv,  ".debug$F"sv, ".debug$P"sv, ".debug$S"sv, ".debug$T"sv,
    ".drective"sv, ".edata"sv,   ".idata"sv, ".idlsym"sv,  ".pdata"sv,   ".rdata"sv,   ".reloc"sv,
    ".rsrc"sv,     ".sbss"sv,    ".sdata"sv, ".srdata"sv,  ".sxdata"sv,  ".text"sv,    ".tls"sv,
    ".tls$"sv,     ".vsdata"sv,  ".xdata"sv, ".crt"sv,     ".didat"sv,
};

const std::array<std::string_view, 17> packerSectionNames = {
    ".Upack"sv,
    "MEW"sv,
    "UPX0"sv,
    "UPX1"sv,
    "UPX2"sv,
    ".petite"sv,
    ".aspack"sv,
    "yC"sv,
    ".yP"sv,
    "Themida "sv,
    ".text1"sv,
    "PEPACK!!"sv,
    "nsp0"sv,
    "nsp1"sv,
    "\x40\xAB\x40\xB1\x04\xF3\xAB\xC1"sv,
    "\x34\x0F\x82\xAC\xFE\xFF\xFF\x58"sv,
    "\x40\x51\xD3\xE0\x8B\xEA\x91\xFF"sv,
};

// The alignment values 0x100000 to 0xE00000 are tested as bit masks like the flags, and 0x8000
// and 0x20000 appear twice: the trained models count them that way.
const std::array<std::uint32_t, 47> sectionFlagMasks = {
    0x0,        0x1,        0x2,        0x4,        0x8,        0x10,       0x20,       0x40,      0x80,      0x100,
    0x200,      0x400,      0x800,      0x1000,     0x2000,     0x4000,     0x8000,     0x8000,    0x10000,   0x20000,
    0x20000,    0x40000,    0x80000,    0x100000,   0x200000,   0x300000,   0x400000,   0x500000,  0x600000,  0x700000,
    0x800000,   0x900000,   0xA00000,   0xB00000,   0xC00000,   0xD00000,   0xE00000,   0x1000000, 0x2000000, 0x4000000,
    0x10000000, 0x20000000, 0x40000000, 0x80000000, 0xA0000000, 0x80000020, 0x30000000,
};

// Entry i sets slot 44 + i, so a third entry would land on slot 46, the any-prologue flag. The
// caller compares these only after seeing 0x55 as the first byte, so each must begin with it.
const std::array<std::string_view, 2> prologueSignatures = {
    "\x55\x8B\xEC\x6A\xFF\x68"sv,
    "\x55\x89\xE5\x83\xEC\x08\x83\xE4\xF0"sv,
};

std::int64_t knownSectionId(std::string_view name) {
  // Whole names are compared, length included: ".text" gives 1 and ".text1" gives 9.
  for (std::size_t i = 0; i < kKnownSectionNames.size(); ++i)
    if (kKnownSectionNames[i] == name) return static_cast<std::int64_t>(i) + 1;
  return -1;
}

int oneByteOpcodeSlot(std::uint8_t opcode) {
  for (const OneByteSlot& s : kOneByteSlots)
    if (s.opcode == opcode) return s.slot;
  return -1;
}

int conditionalJumpSlot(std::uint8_t secondByte) {
  // The range check keeps the index within the 16 entries: 0x84 becomes index 4 and gives slot 8.
  if (secondByte < 0x80 || secondByte > 0x8F) return -1;
  return kConditionalJumpSlots[secondByte - 0x80];
}

bool sectionNameEquals(const PeSectionHeader& section, std::string_view candidate) {
  for (std::size_t i = 0; i < sizeof section.name; ++i) {
    // Past its end the candidate reads as zeros, so ".text" matches a padded field but not
    // ".text1", whose sixth byte is '1'. The cast keeps 0xAB at 171 where char is signed; a
    // negative value would not equal the stored byte.
    const std::uint8_t wanted = i < candidate.size() ? static_cast<std::uint8_t>(candidate[i]) : 0;
    if (section.name[i] != wanted) return false;
    // Tested after the comparison, so both sides are zero here and whatever follows the terminator
    // in the field is ignored.
    if (wanted == 0) return true;
  }
  return true;
}

std::string_view sectionName(const PeSectionHeader& section) {
  const char* name = reinterpret_cast<const char*>(section.name);
  // A name that uses all 8 bytes has no terminator, so the search is bounded by the field and
  // finding no zero means length 8.
  const void* zero = std::memchr(name, 0, sizeof section.name);
  return std::string_view(name, zero ? static_cast<const char*>(zero) - name : sizeof section.name);
}

std::uint16_t fileHeader16(const PeParser& parser, std::uint64_t offset) {
  // Widened before the addition, so the sum is formed in 64 bits and cannot wrap at 32.
  return parser.reader().le16(std::uint64_t{parser.ntHeaderOffset} + offset);
}

std::uint32_t fileHeader32(const PeParser& parser, std::uint64_t offset) {
  return parser.reader().le32(std::uint64_t{parser.ntHeaderOffset} + offset);
}

std::uint16_t optional16(const PeParser& parser, std::uint64_t offset) {
  return parser.reader().le16(parser.optionalHeaderOffset() + offset);
}

// Does not look at which layout the image has. Where PE32 and PE32+ place a field differently, the
// caller must pick the offset first, as loaderFlags does.
std::uint32_t optional32(const PeParser& parser, std::uint64_t offset) {
  return parser.reader().le32(parser.optionalHeaderOffset() + offset);
}

// Dropping the high half means a PE32+ base of 0x100400000 reads as 0x400000, which the imageBase
// group counts as the usual base.
std::uint32_t imageBase32(const PeParser& parser) { return static_cast<std::uint32_t>(parser.imageBase()); }

std::uint32_t loaderFlags(const PeParser& parser) {
  if (parser.optionalHeader32) return optional32(parser, 0x58);
  // The field sits 16 bytes later in PE32+ because the four stack and heap sizes before it grow
  // from 4 to 8 bytes each.
  if (parser.optionalHeader64) return optional32(parser, 0x68);
  return 0;
}

const std::uint8_t* imageStartOrReport(const PeParser& parser) {
  const std::uint8_t* start = parser.GetPointer(0);
  // fputs adds no newline, so the message carries its own. A null start does not fail the row: the
  // disassembly group has filled its region with -1 before calling this and simply returns.
  if (!start) std::fputs(kNoImageStart, stdout);
  return start;
}

}  // namespace Kestrival
