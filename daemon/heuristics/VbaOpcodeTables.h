#pragma once

#include <cstdint>
#include <vector>

// The constant tables that map the opcodes of the VBA generations to one common numbering of 264
// opcodes and tell how many operand bytes follow each. Built once with each document tree
// cascade and read only afterwards, so scan threads share them.
class VbaOpcodeTables {
 public:
  static constexpr std::int32_t kCommonOpcodes = 264;

  void build();
  void release();
  bool built() const { return !operandLayout.empty(); }

  // VBA5 raw opcodes 0..170 and VBA6/7 32-bit raw opcodes 0..178: what to add.
  std::vector<std::int32_t> vba5Shift;
  std::vector<std::int32_t> vba6Shift;
  // Per common opcode: 1 when a length-prefixed block follows the operands.
  std::vector<std::int32_t> trailingData;
  // Per common opcode: operand kinds as decimal digits, least significant first.
  std::vector<std::int32_t> operandLayout;

  // The common opcode of a raw one.
  std::int32_t vba5Common(std::int32_t raw) const {
    return raw + (raw < static_cast<std::int32_t>(vba5Shift.size()) ? vba5Shift[static_cast<std::size_t>(raw)] : 11);
  }
  std::int32_t vba6Common(std::int32_t raw) const {
    return raw + (raw < static_cast<std::int32_t>(vba6Shift.size()) ? vba6Shift[static_cast<std::size_t>(raw)] : 3);
  }
};
