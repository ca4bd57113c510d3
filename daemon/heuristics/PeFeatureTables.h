#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "parsers/pe/PeSectionHeader.h"

class PeParser;

// Constant tables and small readers shared by the header, section and entry-point groups of the
// PE feature row. The trained models were fitted to exactly these names, masks and byte
// strings, so they are data, not tuning knobs.
namespace Kestrival {

// Section characteristics the groups test.
constexpr std::uint32_t kSectionCode = 0x20;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;

// Name ids 1 to 47 by exact, case-sensitive name (the name as read up to its first zero).
// -1 for a name the models never saw.
std::int64_t knownSectionId(std::string_view name);

extern const std::array<std::string_view, 26> standardSectionNames;
extern const std::array<std::string_view, 17> packerSectionNames;
extern const std::array<std::uint32_t, 47> sectionFlagMasks;
extern const std::array<std::string_view, 2> prologueSignatures;

// The entryPointSignatures slot of a first opcode byte (one-byte opcodes) or of the second byte
// after 0x0F (0x80 to 0x8F); -1 when the byte names no slot.
int oneByteOpcodeSlot(std::uint8_t opcode);
int conditionalJumpSlot(std::uint8_t secondByte);

// Compares a section's 8-byte Name with a candidate for at most 8 positions: a zero reached in
// both at once, or 8 equal bytes, is a match, so a longer candidate matches its first 8 bytes.
bool sectionNameEquals(const PeSectionHeader& section, std::string_view candidate);

// The Name up to its first zero byte (at most 8 bytes, viewing the header's own array).
std::string_view sectionName(const PeSectionHeader& section);

// Header fields the groups read, at their offsets from the NT headers (file header) or from
// the optional header. The parser has checked that every one of them lies inside the image.
std::uint16_t fileHeader16(const PeParser& parser, std::uint64_t offset);
std::uint32_t fileHeader32(const PeParser& parser, std::uint64_t offset);
std::uint16_t optional16(const PeParser& parser, std::uint64_t offset);
std::uint32_t optional32(const PeParser& parser, std::uint64_t offset);
// ImageBase as the groups use it: the low 32 bits for PE32+.
std::uint32_t imageBase32(const PeParser& parser);
std::uint32_t loaderFlags(const PeParser& parser);

// The image start the entry-point groups need; reports the missing start on standard output
// (the two groups that need it say so in the same words) and returns null.
const std::uint8_t* imageStartOrReport(const PeParser& parser);

}  // namespace Kestrival
