/*
 * Splits one 32-bit x86 instruction into prefixes, opcode, ModRM, SIB, displacement and immediate,
 * and flags the encodings its tables refuse. The tables are built at compile time; decode then
 * walks one pointer forward through the bytes, so each step relies on the earlier ones having
 * consumed exactly their share. A refused encoding only sets bits in flags and decoding goes on,
 * so the caller still gets a length and has to look at kError itself. decodeBounded feeds decode a
 * padded copy when few bytes are left. No state is kept between calls.
 */
#include "parsers/pe/X86InstructionDecoder.h"

#include <array>
#include <cstring>

namespace {

using namespace X86Flags;

// Property bits of an opcode.
constexpr std::uint8_t P_M = 0x01;    // ModRM follows
constexpr std::uint8_t P_I8 = 0x02;   // 8-bit immediate
constexpr std::uint8_t P_I16 = 0x04;  // 16-bit immediate
constexpr std::uint8_t P_IV = 0x10;   // immediate of the operand size
constexpr std::uint8_t P_R8 = 0x20;   // 8-bit relative displacement
// Set together with P_IV for near branches, whose displacement then shrinks to 2 bytes under a 66
// prefix.
constexpr std::uint8_t P_R32 = 0x40;  // 32-bit relative displacement
// Overlaps every other property bit, so it has to be compared as a whole and replaced before
// single bits are tested.
constexpr std::uint8_t P_BAD = 0xFF;  // invalid opcode

// The decoder's own prefix set; flags carry it shifted left by 23.
constexpr std::uint8_t X_NONE = 0x01;
// The values from here to X_SEG line up with the kPrefix flags: 0x02 << 23 is 0x1000000,
// kPrefixF2.
constexpr std::uint8_t X_F2 = 0x02;
constexpr std::uint8_t X_F3 = 0x04;
constexpr std::uint8_t X_66 = 0x08;
constexpr std::uint8_t X_67 = 0x10;
constexpr std::uint8_t X_F0 = 0x20;
constexpr std::uint8_t X_SEG = 0x40;
constexpr std::uint8_t X_ANY = 0x7F;

// Sets bit r for each listed value, so values must be 0 to 7: regs({1, 6, 7}) is 0xC2.
constexpr std::uint8_t regs(std::initializer_list<int> values) {
  std::uint8_t mask = 0;
  for (int r : values) mask |= static_cast<std::uint8_t>(1u << r);
  return mask;
}
constexpr std::uint8_t kAllRegs = 0xFF;

// Everything starts at zero, so an opcode that makeTables does not mention has no operand bytes,
// refuses nothing and cannot be locked.
struct Tables {
  std::uint8_t one[256] = {};
  std::uint8_t two[256] = {};
  // ModRM.reg values a group refuses (bit r), by opcode.
  std::uint8_t oneRefused[256] = {};
  std::uint8_t twoRefused[256] = {};
  // Prefixes that make a two-byte opcode invalid.
  std::uint8_t twoPrefixRefused[256] = {};
  // LOCK: reg values allowed, by opcode (one-byte with bit 0 clear); 0 means not lockable.
  std::uint8_t oneLock[256] = {};
  std::uint8_t twoLock[256] = {};
  // Register forms refused: the prefixes that trigger it and the reg values refused.
  std::uint8_t oneMemOnlyPrefix[256] = {};
  std::uint8_t oneMemOnlyRegs[256] = {};
  std::uint8_t twoMemOnlyPrefix[256] = {};
  std::uint8_t twoMemOnlyRegs[256] = {};
  // x87, indexed by opcode - 0xD8: reg values refused in memory forms, and rm values refused in
  // register forms for each reg.
  std::uint8_t x87Memory[8] = {};
  std::uint8_t x87Register[8][8] = {};
};

// Both ends are included. The counter is an int because a byte counter could never pass 0xFF, the
// end used for the two-byte map.
constexpr void range(std::uint8_t* map, int from, int to, std::uint8_t value) {
  for (int i = from; i <= to; ++i) map[i] = value;
}

constexpr Tables makeTables() {
  Tables t;
  std::uint8_t* one = t.one;
  // Arithmetic blocks 00-3F: four ModRM forms, AL/imm8, eAX/imm, then two single bytes.
  for (int block = 0; block < 0x40; block += 8) {
    range(one, block, block + 3, P_M);
    one[block + 4] = P_I8;
    one[block + 5] = P_IV;
  }
  one[0x62] = P_M;
  one[0x63] = P_M;
  one[0x68] = P_IV;
  one[0x69] = P_M | P_IV;
  one[0x6A] = P_I8;
  one[0x6B] = P_M | P_I8;
  range(one, 0x70, 0x7F, P_R8);
  one[0x80] = P_M | P_I8;
  one[0x81] = P_M | P_IV;
  one[0x82] = P_M | P_I8;
  one[0x83] = P_M | P_I8;
  range(one, 0x84, 0x8F, P_M);
  // A far pointer: an offset of the operand size, then a 16-bit selector.
  one[0x9A] = P_IV | P_I16;
  range(one, 0xA0, 0xA3, P_IV);
  one[0xA8] = P_I8;
  one[0xA9] = P_IV;
  range(one, 0xB0, 0xB7, P_I8);
  range(one, 0xB8, 0xBF, P_IV);
  one[0xC0] = P_M | P_I8;
  one[0xC1] = P_M | P_I8;
  one[0xC2] = P_I16;
  one[0xC4] = P_M;
  one[0xC5] = P_M;
  one[0xC6] = P_M | P_I8;
  one[0xC7] = P_M | P_IV;
  one[0xC8] = P_I16 | P_I8;
  one[0xCA] = P_I16;
  one[0xCD] = P_I8;
  range(one, 0xD0, 0xD3, P_M);
  one[0xD4] = P_I8;
  one[0xD5] = P_I8;
  range(one, 0xD8, 0xDF, P_M);
  range(one, 0xE0, 0xE3, P_R8);
  range(one, 0xE4, 0xE7, P_I8);
  one[0xE8] = P_IV | P_R32;
  one[0xE9] = P_IV | P_R32;
  one[0xEA] = P_IV | P_I16;
  one[0xEB] = P_R8;
  // F6 and F7 get no immediate here, since only some reg values carry one; decode adds it once
  // ModRM is known.
  one[0xF6] = P_M;
  one[0xF7] = P_M;
  one[0xFE] = P_M;
  one[0xFF] = P_M;
  t.oneRefused[0x8F] = regs({1, 2, 3, 4, 5, 6, 7});
  t.oneRefused[0xC6] = regs({1, 2, 3, 4, 5, 6, 7});
  t.oneRefused[0xC7] = regs({1, 2, 3, 4, 5, 6, 7});
  t.oneRefused[0xFE] = regs({2, 3, 4, 5, 6, 7});
  t.oneRefused[0xFF] = regs({7});

  std::uint8_t* two = t.two;
  // Most two-byte opcodes have a ModRM, so that is the default and the lines below carve out the
  // exceptions. This fill has to come first or it would overwrite them.
  range(two, 0x00, 0xFF, P_M);
  for (int op : {0x05, 0x06, 0x07, 0x08, 0x09, 0x0E, 0x77, 0x78, 0x79, 0xA0, 0xA1, 0xA2, 0xA8, 0xA9, 0xAA, 0xB8})
    two[op] = 0;
  range(two, 0x30, 0x35, 0);
  range(two, 0xC8, 0xCF, 0);
  for (int op : {0x04, 0x0A, 0x0B, 0x0C, 0x7A, 0x7B, 0xA6, 0xA7, 0xB9, 0xFF}) two[op] = P_BAD;
  range(two, 0x24, 0x27, P_BAD);
  range(two, 0x36, 0x3F, P_BAD);
  for (int op : {0x0F, 0x70, 0x71, 0x72, 0x73, 0xA4, 0xAC, 0xBA, 0xC2, 0xC4, 0xC5, 0xC6}) two[op] = P_M | P_I8;
  range(two, 0x80, 0x8F, P_IV | P_R32);
  t.twoRefused[0x00] = regs({6, 7});
  t.twoRefused[0x01] = regs({5});
  // For short lists of valid values the complement is stored: reg 2, 4 and 6 give 0x54, so the
  // refused mask is 0xAB. The cast drops the upper bits that ~ sets after promotion to int.
  t.twoRefused[0x71] = static_cast<std::uint8_t>(~regs({2, 4, 6}));
  t.twoRefused[0x72] = static_cast<std::uint8_t>(~regs({2, 4, 6}));
  t.twoRefused[0x73] = static_cast<std::uint8_t>(~regs({2, 3, 6, 7}));
  t.twoRefused[0xBA] = static_cast<std::uint8_t>(~regs({4, 5, 6, 7}));
  t.twoRefused[0xC7] = static_cast<std::uint8_t>(~regs({1, 6, 7}));

  std::uint8_t* pre = t.twoPrefixRefused;
  for (int op : {0x13, 0x14, 0x15, 0x17, 0x28, 0x29, 0x2B, 0x2E, 0x2F, 0x50, 0x6E, 0xD7, 0xE7}) pre[op] = X_F2 | X_F3;
  range(pre, 0x54, 0x57, X_F2 | X_F3);
  range(pre, 0x68, 0x6B, X_F2 | X_F3);
  range(pre, 0x71, 0x76, X_F2 | X_F3);
  range(pre, 0xC4, 0xC6, X_F2 | X_F3);
  range(pre, 0xD1, 0xD5, X_F2 | X_F3);
  range(pre, 0xE0, 0xE5, X_F2 | X_F3);
  range(pre, 0xF1, 0xF7, X_F2 | X_F3);
  for (int op : {0x16, 0x5B, 0x6F, 0x7E, 0x7F}) pre[op] = X_F2;
  pre[0x52] = pre[0x53] = X_F2 | X_66;
  // Refusing X_NONE makes a prefix mandatory: with F2 and F3 refused too, 66 is the prefix that
  // selects these two opcodes.
  pre[0x6C] = pre[0x6D] = X_NONE | X_F2 | X_F3;
  pre[0x77] = pre[0xC3] = X_F2 | X_F3 | X_66;
  pre[0x7C] = pre[0x7D] = pre[0xD0] = X_NONE | X_F3;
  range(pre, 0xBA, 0xBF, X_F3);
  pre[0xD6] = pre[0xE6] = X_NONE;
  pre[0xF0] = X_NONE | X_F3 | X_66;

  // Compare instructions write nothing to memory, so block 0x38 is absent here and reg 7 is left
  // out of 0x80 below.
  for (int op : {0x00, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x86}) t.oneLock[op] = kAllRegs;
  t.oneLock[0x80] = t.oneLock[0x82] = regs({0, 1, 2, 3, 4, 5, 6});
  t.oneLock[0xF6] = regs({2, 3});
  t.oneLock[0xFE] = regs({0, 1});
  for (int op : {0xAB, 0xB0, 0xB1, 0xB3, 0xBB, 0xC0, 0xC1}) t.twoLock[op] = kAllRegs;
  t.twoLock[0xBA] = regs({5, 6, 7});
  t.twoLock[0xC7] = regs({1});

  for (int op : {0x62, 0x8D, 0xC4, 0xC5}) {
    t.oneMemOnlyPrefix[op] = X_ANY;
    t.oneMemOnlyRegs[op] = kAllRegs;
  }
  t.oneMemOnlyPrefix[0xFF] = X_ANY;
  t.oneMemOnlyRegs[0xFF] = regs({3, 5});
  // The prefix mask matters because one opcode can be different instructions: 0F 12 accepts a
  // register form without a prefix, but not with 66.
  auto memOnly = [&t](int op, std::uint8_t prefixes, std::uint8_t refused) {
    t.twoMemOnlyPrefix[op] = prefixes;
    t.twoMemOnlyRegs[op] = refused;
  };
  memOnly(0x01, X_ANY, regs({0, 1, 2, 3, 7}));
  for (int op : {0x12, 0x16, 0xE7}) memOnly(op, X_66, kAllRegs);
  for (int op : {0x13, 0x17, 0x2B}) memOnly(op, X_NONE | X_66, kAllRegs);
  memOnly(0xAE, X_ANY, regs({0, 1, 2, 3, 4}));
  for (int op : {0xB2, 0xB4, 0xB5}) memOnly(op, X_ANY, kAllRegs);
  memOnly(0xC3, X_NONE, kAllRegs);
  memOnly(0xC7, X_ANY, regs({1}));
  memOnly(0xF0, X_F2, kAllRegs);

  t.x87Memory[0xD9 - 0xD8] = regs({1});
  t.x87Memory[0xDB - 0xD8] = regs({4, 6});
  t.x87Memory[0xDD - 0xD8] = regs({5});
  // Takes the real opcode and shifts it to the table index, so op must be 0xD8 to 0xDF.
  auto x87 = [&t](int op, int reg, std::uint8_t refused) { t.x87Register[op - 0xD8][reg] = refused; };
  // Leaves only rm 0 valid: D9 D0 is accepted, D9 D1 is refused.
  x87(0xD9, 2, regs({1, 2, 3, 4, 5, 6, 7}));
  x87(0xD9, 4, regs({2, 3, 6, 7}));
  x87(0xD9, 5, regs({7}));
  x87(0xDA, 4, kAllRegs);
  x87(0xDA, 6, kAllRegs);
  x87(0xDA, 7, kAllRegs);
  x87(0xDA, 5, static_cast<std::uint8_t>(~regs({1})));
  x87(0xDB, 4, regs({5, 6, 7}));
  x87(0xDB, 7, kAllRegs);
  x87(0xDD, 6, kAllRegs);
  x87(0xDD, 7, kAllRegs);
  x87(0xDE, 3, static_cast<std::uint8_t>(~regs({1})));
  x87(0xDF, 4, static_cast<std::uint8_t>(~regs({0})));
  x87(0xDF, 7, kAllRegs);
  return t;
}

// Evaluated by the compiler, so there is no start-up order to mind and concurrent calls only read
// it.
constexpr Tables kTables = makeTables();

// decode counts any byte accepted here without a case of its own in its switch as a segment
// override, so a new prefix needs a change in both places.
constexpr bool isPrefix(std::uint8_t b) {
  switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3:
      return true;
    default:
      return false;
  }
}

// A plain bit test for values 0 to 7. The LOCK masks hold allowed values instead, so there a true
// result means permitted.
constexpr bool refuses(std::uint8_t mask, std::uint8_t value) { return (mask >> value) & 1u; }

// Takes at most 4 bytes, at any alignment, and extends with zeros: bytes 34 12 give 0x1234.
std::uint32_t readLE(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

// Example: 66 81 C0 34 12 has one prefix, opcode 81 with ModRM and an operand-size immediate, and
// mod 3, so no addressing bytes. The 66 narrows the immediate to 2 bytes, giving 0x1234 and length
// 5.
std::uint8_t X86InstructionDecoder::decode(const std::uint8_t* code, X86Instruction& out) {
  // Callers may reuse out for the next instruction; parts this one lacks must read as zero.
  out = X86Instruction();
  const std::uint8_t* p = code;
  std::uint8_t prefixes = 0;

  // 1. Prefixes: at most 15; a 16th prefix byte is the opcode.
  int prefixCount = 0;
  // Repeats are legal here: the byte fields keep the last prefix of a kind, while the bits add up.
  // F2 F3 leaves repPrefix at F3 with both flags set.
  while (prefixCount < 15 && isPrefix(*p)) {
    const std::uint8_t b = *p++;
    ++prefixCount;
    switch (b) {
      case 0xF2:
        out.repPrefix = b;
        prefixes |= X_F2;
        break;
      case 0xF3:
        out.repPrefix = b;
        prefixes |= X_F3;
        break;
      case 0x66:
        out.operandSizePrefix = b;
        prefixes |= X_66;
        break;
      case 0x67:
        out.addressSizePrefix = b;
        prefixes |= X_67;
        break;
      case 0xF0:
        out.lockPrefix = b;
        prefixes |= X_F0;
        break;
      default:
        out.segmentPrefix = b;
        prefixes |= X_SEG;
        break;
    }
  }
  std::uint32_t flags = std::uint32_t{prefixes} << 23;
  // Comes after the shift so that X_NONE does not reach flags. From here on prefixes is never
  // zero, which lets the masks match an instruction without prefixes.
  if (prefixes == 0) prefixes = X_NONE;
  const bool operand16 = prefixes & X_66;
  const bool address16 = prefixes & X_67;

  // 2-4. Opcode and its properties.
  const std::uint8_t op = *p++;
  out.opcode = op;
  const bool twoByte = op == 0x0F;
  std::uint8_t op2 = 0;
  std::uint8_t property = 0;
  std::uint8_t groupRefused = 0;
  if (twoByte) {
    op2 = *p++;
    out.secondOpcode = op2;
    property = kTables.two[op2];
    groupRefused = kTables.twoRefused[op2];
    if (property == P_BAD) {
      flags |= kError | kInvalidOpcode;
      // P_BAD must go, or every operand kind would be read. Opcodes 24 and 26 still consume a
      // ModRM so that the length covers it; the others end at the second opcode byte.
      property = (op2 == 0x24 || op2 == 0x26) ? P_M : 0;
    }
    if (kTables.twoPrefixRefused[op2] & prefixes) flags |= kError | kInvalidOpcode;
  } else {
    property = kTables.one[op];
    groupRefused = kTables.oneRefused[op];
  }

  // 5. ModRM and the encodings that refuse its values.
  bool registerOperand = false;
  if (property & P_M) {
    const std::uint8_t m = *p++;
    out.modrm = m;
    // ModRM is 2, 3 and 3 bits: 0x45 gives mod 1, reg 0, rm 5.
    out.modrmMod = m >> 6;
    out.modrmReg = (m >> 3) & 7;
    out.modrmRm = m & 7;
    flags |= kModrm;
    const std::uint8_t mod = out.modrmMod;
    const std::uint8_t reg = out.modrmReg;
    const std::uint8_t rm = out.modrmRm;
    if (refuses(groupRefused, reg)) flags |= kError | kInvalidOpcode;
    if (!twoByte && op >= 0xD9 && op <= 0xDF) {
      // With mod 3 the rm value selects the x87 instruction within reg, so the register table
      // needs both; a memory form is decided by reg alone.
      const bool refused =
          mod == 3 ? refuses(kTables.x87Register[op - 0xD8][reg], rm) : refuses(kTables.x87Memory[op - 0xD8], reg);
      if (refused) flags |= kError | kInvalidOpcode;
    }
    if (prefixes & X_F0) {
      // Clearing bit 0 folds the byte and full-size forms together: 01 looks up 00, and 83 looks
      // up 82. LOCK also demands a memory operand, hence the mod test.
      const std::uint8_t allowed = twoByte ? kTables.twoLock[op2] : kTables.oneLock[op & 0xFE];
      if (mod == 3 || !refuses(allowed, reg)) flags |= kError | kLockNotAllowed;
    }
    // Moves to and from control registers (even opcodes) and debug registers (odd). They name
    // registers whatever mod says, so registerOperand keeps step 7 from reading a SIB or
    // displacement.
    if (twoByte && op2 >= 0x20 && op2 <= 0x23) {
      const bool bad = (op2 & 1) ? (reg == 4 || reg == 5) : (reg == 1 || reg > 4);
      if (bad) flags |= kError | kInvalidOperand;
      registerOperand = true;
    }
    // There are six segment registers, 0 to 5. The load form below also refuses 1, CS, which MOV
    // cannot write.
    if (!twoByte && op == 0x8C && reg > 5) flags |= kError | kInvalidOperand;
    if (!twoByte && op == 0x8E && (reg > 5 || reg == 1)) flags |= kError | kInvalidOperand;
    if (mod == 3) {
      const std::uint8_t memPrefixes = twoByte ? kTables.twoMemOnlyPrefix[op2] : kTables.oneMemOnlyPrefix[op];
      const std::uint8_t memRegs = twoByte ? kTables.twoMemOnlyRegs[op2] : kTables.oneMemOnlyRegs[op];
      if ((memPrefixes & prefixes) && refuses(memRegs, reg)) flags |= kError | kInvalidOperand;
    } else if (twoByte) {
      // The reverse of the test above: these opcodes need a register operand, so a memory form is
      // refused.
      const bool plainOr66 = prefixes & (X_NONE | X_66);
      const bool rep = prefixes & (X_F2 | X_F3);
      if (((op2 == 0x50 || op2 == 0xD7 || op2 == 0xF7) && plainOr66) || (op2 == 0xD6 && rep) || op2 == 0xC5)
        flags |= kError | kInvalidOperand;
    }

    // 6. TEST takes an immediate that the rest of its group does not.
    if (!twoByte && (op == 0xF6 || op == 0xF7) && reg <= 1) property |= op == 0xF6 ? P_I8 : P_IV;

    // 7. Addressing.
    if (!registerOperand && mod != 3) {
      if (!address16) {
        // rm 4 does not name a register in 32-bit addressing; it announces a SIB byte.
        if (rm == 4) {
          const std::uint8_t s = *p++;
          out.sib = s;
          out.sibScale = s >> 6;
          out.sibIndex = (s >> 3) & 7;
          out.sibBase = s & 7;
          flags |= kSib;
          // Base 5 under mod 0 means no base but a 32-bit displacement. In 8B 04 25 the SIB 25 has
          // base 5, so 4 more bytes follow and the length is 7.
          if (mod == 0 && out.sibBase == 5) {
            out.displacement = readLE(p, 4);
            p += 4;
            flags |= kDisp32;
          }
        }
        // Not an else of the SIB branch, since a SIB form with mod 1 or 2 has its displacement
        // read here. The base 5 case cannot be read twice: it has rm 4 and mod 0.
        if (mod == 0 && rm == 5) {
          out.displacement = readLE(p, 4);
          p += 4;
          flags |= kDisp32;
        } else if (mod == 1) {
          // Kept without sign extension: FC, meaning -4, is stored as 0xFC, and kDisp8 tells the
          // caller its width.
          out.displacement = *p++;
          flags |= kDisp8;
        } else if (mod == 2) {
          out.displacement = readLE(p, 4);
          p += 4;
          flags |= kDisp32;
        }
      } else {
        // 16-bit addressing has no SIB, and its bare displacement form is rm 6 rather than 5.
        if ((mod == 0 && rm == 6) || mod == 2) {
          out.displacement = readLE(p, 2);
          p += 2;
          flags |= kDisp16;
        } else if (mod == 1) {
          out.displacement = *p++;
          flags |= kDisp8;
        }
      }
    }
  }

  // 8. Immediates. Moves with a memory offset size it by the address size.
  const bool offsetMove = !twoByte && op >= 0xA0 && op <= 0xA3;
  // A1 has a 4-byte offset even after 66, which changes only the data moved; 67 shortens it to 2
  // bytes.
  const bool narrowImmediate = offsetMove ? address16 : operand16;
  bool done = false;
  if ((property & P_IV) && (property & P_R32)) {
    if (operand16) {
      out.immediate = readLE(p, 2);
      p += 2;
      flags |= kImm16 | kRelative;
      done = true;
    } else {
      out.immediate = readLE(p, 4);
      p += 4;
      flags |= kImm32 | kRelative;
    }
  } else if (property & P_IV) {
    if (narrowImmediate) {
      out.immediate = readLE(p, 2);
      p += 2;
      flags |= kImm16;
    } else {
      out.immediate = readLE(p, 4);
      p += 4;
      flags |= kImm32;
    }
  }
  if (!done) {
    // Runs after the P_IV step because flags shows whether immediate is taken. A far pointer's
    // selector then goes to displacement, free since these opcodes have no ModRM: EA 78 56 34 12
    // 08 00 gives immediate 0x12345678 and displacement 8.
    if (property & P_I16) {
      const std::uint32_t value = readLE(p, 2);
      p += 2;
      if (flags & kImm32) {
        out.displacement = value;
        flags |= kImm16;
      } else if (flags & kImm16) {
        out.displacement = value;
        flags |= kSecondImm16;
      } else {
        out.immediate = value;
        flags |= kImm16;
      }
    }
    if (property & P_I8) {
      out.immediate = (out.immediate & ~0xFFu) | *p++;
      flags |= kImm8;
    }
    if ((property & P_R32) && !(property & P_IV)) {
      out.immediate = readLE(p, 4);
      p += 4;
      flags |= kImm32 | kRelative;
    }
    if (property & P_R8) {
      // Also zero-extended: EB FE stores 0xFE, and the caller has to sign-extend it before adding
      // it to the next instruction's address.
      out.immediate = *p++;
      flags |= kImm8 | kRelative;
    }
  }

  // 9. Length.
  std::uint32_t length = static_cast<std::uint32_t>(p - code);
  // The processor's limit is 15 bytes. Fifteen 66 prefixes and a 90 make 16, reported as 15 with
  // kTooLong; the other fields keep what was read.
  if (length > 15) {
    flags |= kError | kTooLong;
    length = 15;
  }
  out.flags = flags;
  out.length = static_cast<std::uint8_t>(length);
  return out.length;
}

// The returned length can exceed available: with one byte E8 left, the padding supplies the
// displacement and the result is 5. Comparing the two tells the caller that the instruction was
// cut short.
std::uint8_t X86InstructionDecoder::decodeBounded(const std::uint8_t* code, std::uint64_t available,
                                                  X86Instruction& out) {
  if (available >= kMaxReadAhead) return decode(code, out);
  // Must stay at least kMaxReadAhead bytes long, as decode does not check bounds.
  std::uint8_t padded[32] = {};
  // Skipping an empty copy allows a null code pointer when nothing is available. The zeros alone
  // then decode as a 2-byte instruction.
  if (available) std::memcpy(padded, code, static_cast<std::size_t>(available));
  return decode(padded, out);
}
