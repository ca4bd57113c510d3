/*
 * Builds the tables that turn a raw opcode of one of three VBA generations into a common number
 * and the size of what follows it. build() first writes operand steps and trailing marks per
 * common opcode, then fillGeneration spreads them over each generation's raw opcodes. The packed
 * 16-bit tables are derived last, from the finished wide entries, so the order inside build()
 * matters. release() empties both arrays together.
 */
#include "heuristics/VbaOpcodeTables.h"

#include <algorithm>
#include <initializer_list>

namespace {

// Covers raw opcodes up to and including last; the start is wherever the previous range ended.
struct ShiftRange {
  std::int32_t last;
  std::int32_t add;
};

// One generation's raw opcodes: each range of raw opcodes adds its amount to become a common
// one, and raw opcodes past the last range add beyond. Numbers past the common range are capped
// at it, which marks them as having none; the others take that common opcode's operands.
// The operands' bytes of a step list with pointers of the given width, or kIndirectOperands.
std::uint8_t operandBytes(std::uint32_t steps, std::uint32_t pointerBytes) {
  std::uint32_t bytes = 0;
  // A zero step ends the list, which works because stepsOf leaves no gaps between steps.
  for (; steps != 0; steps >>= VbaOpcodeTables::kStepBits) {
    const std::uint32_t step = steps & ((1u << VbaOpcodeTables::kStepBits) - 1);
    if (step == VbaOpcodeTables::kIndirect) return VbaOpcodeTables::kIndirectOperands;
    // Steps 0x21, a word and then a pointer, give 2 + 4 = 6 bytes in a 32-bit project and 2 + 8 =
    // 10 in a 64-bit one.
    bytes += step == VbaOpcodeTables::kWord ? 2 : step == VbaOpcodeTables::kPointer ? pointerBytes : 4;
  }
  return static_cast<std::uint8_t>(bytes);
}

void fillGeneration(VbaOpcodeTables::RawOpcode* out, std::initializer_list<ShiftRange> ranges, std::int32_t beyond,
                    const std::vector<std::uint32_t>& steps, const std::vector<std::uint8_t>& trailing) {
  // raw runs on through all ranges and never goes back, so the ranges must be in ascending order.
  std::int32_t raw = 0;
  auto set = [&](std::int32_t common) {
    // With an amount of 11, raw 252 becomes 263, the last common opcode, while raw 253 becomes 264
    // and is marked as having none. Such an entry returns early and keeps its zeroed steps.
    out[raw].common = static_cast<std::uint16_t>(std::min(common, VbaOpcodeTables::kCommonOpcodes));
    if (common >= VbaOpcodeTables::kCommonOpcodes) return;
    const std::uint32_t s = steps[static_cast<std::size_t>(common)];
    out[raw].steps = static_cast<std::uint16_t>(s);
    out[raw].trailingData = trailing[static_cast<std::size_t>(common)];
    out[raw].operandBytes[0] = operandBytes(s, 4);
    out[raw].operandBytes[1] = operandBytes(s, 8);
  };
  for (const ShiftRange& range : ranges)
    for (; raw <= range.last; ++raw) set(raw + range.add);
  for (; raw < VbaOpcodeTables::kRawOpcodes; ++raw) set(raw + beyond);
}

struct LayoutGroup {
  std::int32_t layout;  // operand kinds as decimal digits, the first operand least significant
  std::initializer_list<std::int32_t> opcodes;
};

// Packs the layout's digits into steps, lowest digit first. Layout 517 reads as 7, 1, 5: a dword
// and two words, so 0x113 and 8 bytes. A digit without a step takes no slot.
std::uint32_t stepsOf(std::int32_t layout) {
  std::uint32_t steps = 0;
  int shift = 0;
  for (; layout > 0; layout /= 10) {
    const std::int32_t digit = layout % 10;
    std::uint32_t step = 0;
    if (digit == 1 || digit == 4 || digit == 5)
      step = VbaOpcodeTables::kWord;
    else if (digit == 2)
      step = VbaOpcodeTables::kPointer;
    else if (digit == 3 || digit == 6 || digit == 7)
      step = VbaOpcodeTables::kDword;
    else if (digit == 8)
      step = VbaOpcodeTables::kIndirect;
    if (step == 0) continue;
    steps |= step << shift;
    shift += VbaOpcodeTables::kStepBits;
  }
  return steps;
}

}  // namespace

void VbaOpcodeTables::build() {
  std::vector<std::uint8_t> trailingData(kCommonOpcodes, 0);
  for (const std::int32_t opcode : {166, 185, 205, 206, 227, 230, 231})
    trailingData[static_cast<std::size_t>(opcode)] = 1;
  std::vector<std::uint32_t> operandSteps(kCommonOpcodes, 0);
  // Common opcodes in none of these groups keep zero steps, meaning no operands.
  const LayoutGroup groups[] = {
      {1, {35, 42, 49, 70, 85, 86, 114, 138, 145, 165, 172, 175, 179, 207, 225, 227, 235}},
      {2, {90}},
      {3, {116, 150, 151}},
      {4, {102, 148, 157, 158, 201, 238}},
      {5, {31, 32, 33, 34, 39,  40,  41,  46,  47,  48,  53,  54,  57, 58,
           61, 62, 73, 74, 153, 154, 163, 168, 204, 212, 232, 251, 261}},
      {6, {243}},
      {8, {245}},
      {11, {92, 173, 176, 180, 182, 241}},
      {51, {36, 37, 38, 43, 44, 45, 50, 51, 52, 55, 56, 59, 60, 63, 64, 65, 66, 67, 68, 117, 118, 119}},
      {517, {194, 195, 196, 197, 228, 229}},
      {1111, {159, 169, 170, 174, 177, 181, 183}},
  };
  for (const LayoutGroup& group : groups)
    for (const std::int32_t opcode : group.opcodes)
      operandSteps[static_cast<std::size_t>(opcode)] = stepsOf(group.layout);
  // The three generations lie one after another in the order of the Generation enum, which
  // generation() relies on for its offset.
  rawOpcodes_.assign(3 * kRawOpcodes, RawOpcode{0, 0, 0, {0, 0}});
  fillGeneration(rawOpcodes_.data(), {{68, 0}, {71, 1}, {112, 3}, {151, 7}, {165, 8}, {167, 9}, {170, 10}}, 11,
                 operandSteps, trailingData);
  fillGeneration(rawOpcodes_.data() + kRawOpcodes, {{173, 0}, {175, 1}, {178, 2}}, 3, operandSteps, trailingData);
  // No ranges and an amount of 0: raw numbers are already the common ones, and those from 264 up
  // have none.
  fillGeneration(rawOpcodes_.data() + 2 * kRawOpcodes, {}, 0, operandSteps, trailingData);

  // Every entry starts as rare, so whatever the loop skips needs no further marking.
  packed_.assign(6 * kRawOpcodes, kRareOpcode);
  for (std::size_t table = 0; table < 6; ++table)
    for (std::size_t raw = 0; raw < kRawOpcodes; ++raw) {
      // Table 5, for instance, is generation 2 with 8-byte pointers: the half picks the
      // generation, the remainder the width.
      const RawOpcode& opcode = rawOpcodes_[table / 2 * kRawOpcodes + raw];
      const std::uint32_t operands = opcode.operandBytes[table % 2];
      // kIndirectOperands is 0xFF, so the size comparison also leaves out operands whose width
      // depends on a value.
      if (opcode.common >= kCommonOpcodes || operands > kMaxPackedOperands) continue;
      static_assert(2 + kMaxPackedOperands <= kStrideMask && kTrailing > kStrideMask &&
                    (std::uint32_t{kCommonOpcodes} << kCommonShift) <= kRareOpcode);
      const std::uint32_t trailing = opcode.trailingData != 0 ? kTrailing : 0;
      // Common opcode 227 has one word and a trailing block: 4 | 16 | 227 * 32 = 7284.
      packed_[table * kRawOpcodes + raw] =
          static_cast<Packed>((2 + operands) | trailing | (std::uint32_t{opcode.common} << kCommonShift));
    }
}

// Pointers handed out by generation() and packed() are invalid after this, and built() answers
// false until the next build().
void VbaOpcodeTables::release() {
  rawOpcodes_.clear();
  rawOpcodes_.shrink_to_fit();
  packed_.clear();
  packed_.shrink_to_fit();
}
