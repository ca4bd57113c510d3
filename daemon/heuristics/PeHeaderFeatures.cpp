// The header groups of the PE feature row and the entry-point opcode group: fixed fields of the
// file and optional headers, written zero-extended in the order the models were trained on.
#include <cstring>

#include "parsers/pe/PeParser.h"
#include "heuristics/PeFeatureGroups.h"
#include "heuristics/PeFeatureTables.h"

namespace Kestrival {

namespace {

// File header fields, from the NT headers (after the 4 signature bytes).
constexpr std::uint64_t kMachine = 4;
constexpr std::uint64_t kNumberOfSections = 6;
constexpr std::uint64_t kPointerToSymbolTable = 12;
constexpr std::uint64_t kNumberOfSymbols = 16;
constexpr std::uint64_t kSizeOfOptionalHeader = 20;
constexpr std::uint64_t kCharacteristics = 22;

void addBits16(FeatureArray& features, std::uint16_t word) {
  for (int bit = 0; bit < 16; ++bit) features.add((word >> bit) & 1);
}

// Values 26 to 61: the PE32 layout only. A PE32+ image writes zeros there although it has the
// fields, because the models were trained on rows made that way.
void addPe32Fields(const PeParser& parser, FeatureArray& features) {
  if (!parser.optionalHeader32) {
    for (int i = 0; i < 36; ++i) features.add(0);
    return;
  }
  for (std::uint64_t at : {0x18, 0x1C, 0x20, 0x24}) features.add(optional32(parser, at));   // BaseOfData..FileAlignment
  for (std::uint64_t at = 0x28; at <= 0x32; at += 2) features.add(optional16(parser, at));  // the six versions
  for (std::uint64_t at : {0x34, 0x38, 0x3C})
    features.add(optional32(parser, at));         // Win32VersionValue, SizeOfImage, SizeOfHeaders
  features.add(optional16(parser, 0x44));         // Subsystem
  addBits16(features, optional16(parser, 0x46));  // DllCharacteristics
  for (std::uint64_t at = 0x48; at <= 0x5C; at += 4)
    features.add(optional32(parser, at));  // stack..NumberOfRvaAndSizes
}

}  // namespace

namespace BasicPE {
void extract(const PeParser& parser, FeatureArray& features) {
  features.add(parser.ntHeaderOffset);
  features.add(fileHeader16(parser, kMachine));
  features.add(fileHeader16(parser, kNumberOfSections));
  features.add(fileHeader32(parser, kPointerToSymbolTable) == 0 ? 1 : 0);
  features.add(fileHeader32(parser, kNumberOfSymbols));
  features.add(fileHeader16(parser, kSizeOfOptionalHeader));
  addBits16(features, fileHeader16(parser, kCharacteristics));
  for (std::uint64_t at : {0x04, 0x08, 0x0C, 0x14})
    features.add(optional32(parser, at));  // code/data sizes, BaseOfCode
  addPe32Fields(parser, features);
  for (std::uint32_t i = 0; i < 16; ++i)
    features.add(parser.HasDirectory(i) ? std::int64_t{parser.directories[i].size} : -1);
}
}  // namespace BasicPE

namespace imageBase {
void extract(const PeParser& parser, FeatureArray& features) { features.add(imageBase32(parser) == 0x400000u ? 0 : 1); }
}  // namespace imageBase

namespace loadFlags {
void extract(const PeParser& parser, FeatureArray& features) { features.add(loaderFlags(parser) != 0 ? 1 : 0); }
}  // namespace loadFlags

namespace numberOfRVAAndSizes {
void extract(const PeParser& parser, FeatureArray& features) {
  features.add(parser.numberOfRvaAndSizes() > 16 ? 1 : 0);
}
}  // namespace numberOfRVAAndSizes

namespace entryPointSignatures {
void extract(const PeParser& parser, FeatureArray& features) {
  constexpr int kPrologueSlot = 44;
  constexpr int kAnyPrologueSlot = 46;
  constexpr int kAnyOpcodeSlot = 47;
  for (int i = 0; i < 48; ++i) features.add(0);

  // Only the bytes the entry point's region holds are looked at: a second byte needs two, the
  // prologues six and nine.
  std::uint64_t available = 0;
  const std::uint8_t* p = parser.GetPointer(parser.addressOfEntryPoint(), &available);
  if (!p || available == 0) return;

  int opcodeSlot = -1;
  bool prologue = false;
  if (p[0] == 0xFF) {
    if (available >= 2) {
      const int reg = (p[1] >> 3) & 7;
      if (reg >= 2 && reg <= 5) opcodeSlot = reg - 2;  // call near, call far, jump near, jump far
    }
  } else if (p[0] == 0x0F) {
    if (available >= 2) opcodeSlot = conditionalJumpSlot(p[1]);
  } else if (p[0] == 0x55) {
    for (std::size_t i = 0; i < prologueSignatures.size(); ++i) {
      const std::string_view wanted = prologueSignatures[i];
      if (available >= wanted.size() && std::memcmp(p, wanted.data(), wanted.size()) == 0) {
        features.set(kPrologueSlot + static_cast<int>(i), 1);
        prologue = true;
      }
    }
  } else {
    opcodeSlot = oneByteOpcodeSlot(p[0]);
  }
  if (opcodeSlot >= 0) features.set(opcodeSlot, 1);
  features.set(kAnyPrologueSlot, prologue ? 1 : 0);
  features.set(kAnyOpcodeSlot, opcodeSlot >= 0 ? 1 : 0);
}
}  // namespace entryPointSignatures

}  // namespace Kestrival
