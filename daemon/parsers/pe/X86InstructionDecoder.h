#pragma once

#include <cstdint>

// One decoded 32-bit x86 instruction: its parts, not its meaning.
struct X86Instruction {
  std::uint8_t length = 0;  // 1 to 15
  std::uint8_t repPrefix = 0;
  std::uint8_t lockPrefix = 0;
  std::uint8_t segmentPrefix = 0;
  std::uint8_t operandSizePrefix = 0;
  std::uint8_t addressSizePrefix = 0;
  std::uint8_t opcode = 0;  // 0x0F for a two-byte opcode
  std::uint8_t secondOpcode = 0;
  std::uint8_t modrm = 0;
  std::uint8_t modrmMod = 0;
  std::uint8_t modrmReg = 0;
  std::uint8_t modrmRm = 0;
  std::uint8_t sib = 0;
  std::uint8_t sibScale = 0;
  std::uint8_t sibIndex = 0;
  std::uint8_t sibBase = 0;
  std::uint32_t immediate = 0;
  std::uint32_t displacement = 0;
  std::uint32_t flags = 0;
};

// Bits of X86Instruction::flags.
namespace X86Flags {
constexpr std::uint32_t kModrm = 0x1;
constexpr std::uint32_t kSib = 0x2;
constexpr std::uint32_t kImm8 = 0x4;
constexpr std::uint32_t kImm16 = 0x8;
constexpr std::uint32_t kImm32 = 0x10;
constexpr std::uint32_t kDisp8 = 0x20;
constexpr std::uint32_t kDisp16 = 0x40;
constexpr std::uint32_t kDisp32 = 0x80;
constexpr std::uint32_t kRelative = 0x100;
constexpr std::uint32_t kSecondImm16 = 0x800;
constexpr std::uint32_t kError = 0x1000;
constexpr std::uint32_t kInvalidOpcode = 0x2000;
constexpr std::uint32_t kTooLong = 0x4000;
constexpr std::uint32_t kLockNotAllowed = 0x8000;
constexpr std::uint32_t kInvalidOperand = 0x10000;
constexpr std::uint32_t kPrefixF2 = 0x1000000;
constexpr std::uint32_t kPrefixF3 = 0x2000000;
constexpr std::uint32_t kPrefix66 = 0x4000000;
constexpr std::uint32_t kPrefix67 = 0x8000000;
constexpr std::uint32_t kPrefixLock = 0x10000000;
constexpr std::uint32_t kPrefixSegment = 0x20000000;
}  // namespace X86Flags

class X86InstructionDecoder {
 public:
  // The most bytes one instruction can span while being decoded: 15 prefixes, a two-byte
  // opcode's escape, ModRM, SIB, a 4-byte displacement and a 4-byte immediate.
  static constexpr unsigned kMaxReadAhead = 26;

  // Decodes the instruction at code into out and returns its length, 1 to 15. Reads up to
  // kMaxReadAhead bytes at code without knowing where the caller's buffer ends.
  static std::uint8_t decode(const std::uint8_t* code, X86Instruction& out);

  // The same for code with only available bytes left in its buffer: near the end the bytes are
  // decoded from a zero-padded copy, so nothing past the buffer is read. The caller decides
  // what an instruction that runs past its buffer means.
  static std::uint8_t decodeBounded(const std::uint8_t* code, std::uint64_t available, X86Instruction& out);
};
