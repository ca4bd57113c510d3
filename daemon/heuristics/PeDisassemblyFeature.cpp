// The first instructions at the entry point, ten values each, decoded as 32-bit x86 in a straight
// line (no jump is followed) for up to 100 instructions.
#include "parsers/pe/PeParser.h"
#include "parsers/pe/X86InstructionDecoder.h"
#include "heuristics/PeFeatureGroups.h"
#include "heuristics/PeFeatureTables.h"

namespace Kestrival {

namespace Dissassemble {
void extract(const PeParser& parser, FeatureArray& features) {
  constexpr std::int32_t kSlots = 100;
  constexpr std::int32_t kValuesPerSlot = 10;
  // The models were trained with this margin: no instruction is decoded that starts in the last
  // 15 bytes of the entry point's region.
  constexpr std::uint64_t kMinimumLeft = 16;

  // Every slot reads -1 until an instruction fills it, and the region counts as filled whatever
  // the walk finds; the writes below only set.
  for (std::int32_t i = 0; i < kSlots * kValuesPerSlot; ++i) features.add(-1);

  const std::uint8_t* image = imageStartOrReport(parser);
  if (!image) return;
  std::uint64_t offset = 0;
  std::uint64_t available = 0;
  if (!parser.RvaToOffset(parser.addressOfEntryPoint(), offset, &available)) return;

  for (std::int32_t i = 0; i < kSlots && available >= kMinimumLeft; ++i) {
    // The decoder may look up to 26 bytes ahead on a run of prefixes; past the image end it
    // reads zeros from a copy, which leaves an instruction the image holds whole unchanged.
    X86Instruction insn;
    const std::uint8_t length = X86InstructionDecoder::decodeBounded(image + offset, parser.imageSize - offset, insn);
    if (length > available) break;
    const std::int64_t values[kValuesPerSlot] = {
        insn.length,     insn.operandSizePrefix, insn.addressSizePrefix,
        insn.lockPrefix, insn.repPrefix,         insn.segmentPrefix,
        insn.sib,        insn.immediate,         insn.modrm,
        insn.opcode,
    };
    for (std::int32_t k = 0; k < kValuesPerSlot; ++k) features.set(i * kValuesPerSlot + k, values[k]);
    available -= length;
    offset += length;
  }
}
}  // namespace Dissassemble

}  // namespace Kestrival
