#pragma once

#include <cstdint>
#include <vector>

// The constant tables that map the opcodes of the VBA generations to one common numbering of 264
// opcodes and tell how many operand bytes follow each. Built once with each document tree
// cascade and read only afterwards, so scan threads share them.
class VbaOpcodeTables {
 public:
  static constexpr std::int32_t kCommonOpcodes = 264;
  static constexpr std::int32_t kRawOpcodes = 1024;  // the low 10 bits of an instruction word

  enum class Generation { Vba5 = 0, Vba6 = 1, Vba64 = 2 };

  // What one operand of an instruction takes, in the order the operands follow it.
  enum Step : std::uint32_t {
    kWord = 1,      // 2 bytes
    kPointer = 2,   // a readable dword; 8 bytes in a 64-bit project, else 4
    kDword = 3,     // a readable dword
    kIndirect = 4,  // a readable dword; 6 bytes when it indexes the indirect table, else 4
  };
  static constexpr int kStepBits = 4;  // four operands at most fill the 16 bits of steps

  // One raw opcode of a generation: its operands' steps (kStepBits each, the first in the
  // lowest bits), its common number (kCommonOpcodes or more when it has none), whether a
  // length-prefixed block follows the operands, and the operands' bytes in a 32- and a 64-bit
  // project ([is64Bit]), or kIndirectOperands when one operand's width depends on its value.
  // One load tells an instruction's whole length.
  struct RawOpcode {
    std::uint16_t steps;
    std::uint16_t common;
    std::uint8_t trailingData;
    std::uint8_t operandBytes[2];
  };
  static constexpr std::uint8_t kIndirectOperands = 0xFF;

  // The same entries packed into 16 bits for a project of one pointer width, for the walk's
  // common case (half the cache lines of a wider entry): the whole instruction's length without
  // a trailing block (opcode word and operands) in the low bits, kTrailing when a block follows,
  // the common number from kCommonShift, and kRareOpcode instead for those the walk takes one
  // operand at a time (no common number, a width that depends on a value, or operands wider than
  // kMaxPackedOperands). The length is what the walk's chain of loads waits for, so it takes one
  // instruction to get, and the common number one more.
  using Packed = std::uint16_t;
  static constexpr std::uint32_t kStrideMask = 0xF;
  static constexpr std::uint32_t kTrailing = 1u << 4;
  static constexpr int kCommonShift = 5;
  static constexpr std::uint32_t kRareOpcode = 1u << 15;
  static constexpr std::uint32_t kMaxPackedOperands = 8;

  void build();
  void release();
  bool built() const { return !rawOpcodes_.empty(); }

  // The kRawOpcodes entries of a generation.
  const RawOpcode* generation(Generation which) const {
    return rawOpcodes_.data() + static_cast<std::size_t>(which) * kRawOpcodes;
  }
  // The kRawOpcodes packed entries of a generation in a 32- or 64-bit project.
  const Packed* packed(Generation which, bool is64Bit) const {
    return packed_.data() + (static_cast<std::size_t>(which) * 2 + (is64Bit ? 1 : 0)) * kRawOpcodes;
  }

 private:
  std::vector<RawOpcode> rawOpcodes_;
  std::vector<Packed> packed_;
};
