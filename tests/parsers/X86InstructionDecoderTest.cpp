// The x86 decoder: the encodings its tables single out, and lengths equal to an independent
// disassembler's over real 32-bit code.
#include "common/BoundedCommand.h"
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "parsers/pe/X86InstructionDecoder.h"
#include "parsers/support/PeView.h"

namespace {

using namespace X86Flags;

// One encoding and what the decoder must report for it. immediate and displacement are compared in
// every case, so a row that leaves them out demands zero.
struct Case {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::uint8_t length;
  std::uint32_t flags;  // the flags expected, prefix bits included
  std::uint32_t immediate = 0;
  std::uint32_t displacement = 0;
};

TEST(X86InstructionDecoderTest, EncodingsTheTablesSingleOut) {
  // Operands are expected as raw bits: jz rel8 gives 0xFE, not -2. Where an instruction has two
  // immediates, the far jumps keep the second in displacement, while enter merges them: the word
  // 0x2010 has its low byte replaced by 0x30, giving 0x2030. Prefix 66 leaves the moffs address at
  // 32 bits; only 67 shortens it. A control register move ignores the mod bits, so 0F 22 05 is 3
  // bytes with no displacement. Lock is accepted on add and inc only with a memory operand.
  const std::vector<Case> cases = {
      {"nop", {0x90}, 1, 0},
      {"call rel16", {0x66, 0xE8, 0x34, 0x12}, 4, kImm16 | kRelative | kPrefix66, 0x1234},
      {"call rel32", {0xE8, 0x78, 0x56, 0x34, 0x12}, 5, kImm32 | kRelative, 0x12345678},
      {"jmp rel32", {0xE9, 1, 0, 0, 0}, 5, kImm32 | kRelative, 1},
      {"jz rel8", {0x74, 0xFE}, 2, kImm8 | kRelative, 0xFE},
      {"jz rel32", {0x0F, 0x84, 1, 2, 3, 4}, 6, kImm32 | kRelative, 0x04030201},
      {"mov eax, [moffs16]", {0x67, 0xA1, 0x34, 0x12}, 4, kImm16 | kPrefix67, 0x1234},
      {"mov eax, [moffs32]", {0xA1, 1, 2, 3, 4}, 5, kImm32, 0x04030201},
      {"mov ax, [moffs32]", {0x66, 0xA1, 1, 2, 3, 4}, 6, kImm32 | kPrefix66, 0x04030201},
      {"jmp far", {0xEA, 1, 2, 3, 4, 5, 6}, 7, kImm32 | kImm16, 0x04030201, 0x0605},
      {"jmp far 16", {0x66, 0xEA, 1, 2, 5, 6}, 6, kImm16 | kSecondImm16 | kPrefix66, 0x0201, 0x0605},
      {"enter", {0xC8, 0x10, 0x20, 0x30}, 4, kImm16 | kImm8, 0x2030},
      {"mov eax, [disp32]", {0x8B, 0x04, 0x25, 1, 2, 3, 4}, 7, kModrm | kSib | kDisp32, 0, 0x04030201},
      {"mov eax, [esp+8]", {0x8B, 0x44, 0x24, 0x08}, 4, kModrm | kSib | kDisp8, 0, 8},
      {"mov eax, [ebp+disp32]", {0x8B, 0x85, 1, 0, 0, 0}, 6, kModrm | kDisp32, 0, 1},
      {"mov eax, [bx+si+disp16]", {0x67, 0x8B, 0x80, 1, 2}, 5, kModrm | kDisp16 | kPrefix67, 0, 0x0201},
      {"mov eax, [disp16]", {0x67, 0x8B, 0x06, 1, 2}, 5, kModrm | kDisp16 | kPrefix67, 0, 0x0201},
      {"ud2", {0x0F, 0x0B}, 2, kError | kInvalidOpcode},
      {"0f 38 escape", {0x0F, 0x38, 0x00, 0xC0}, 2, kError | kInvalidOpcode},
      {"0f ff", {0x0F, 0xFF}, 2, kError | kInvalidOpcode},
      {"mov tr", {0x0F, 0x24, 0xC0}, 3, kModrm | kError | kInvalidOpcode},
      {"lock mov", {0xF0, 0x8B, 0x00}, 3, kModrm | kError | kLockNotAllowed | kPrefixLock},
      {"lock add", {0xF0, 0x01, 0x00}, 3, kModrm | kPrefixLock},
      {"lock add reg", {0xF0, 0x01, 0xC0}, 3, kModrm | kError | kLockNotAllowed | kPrefixLock},
      {"lock inc", {0xF0, 0xFF, 0x00}, 3, kModrm | kPrefixLock},
      {"lock call", {0xF0, 0xFF, 0x10}, 3, kModrm | kError | kLockNotAllowed | kPrefixLock},
      {"mov cr0 mod 0", {0x0F, 0x22, 0x05, 1, 2, 3, 4}, 3, kModrm},
      {"mov cr1", {0x0F, 0x22, 0xC8}, 3, kModrm | kError | kInvalidOperand},
      {"mov dr4", {0x0F, 0x21, 0xE0}, 3, kModrm | kError | kInvalidOperand},
      {"test eax, imm32", {0xF7, 0xC0, 1, 2, 3, 4}, 6, kModrm | kImm32, 0x04030201},
      {"test ax, imm16", {0x66, 0xF7, 0xC0, 1, 2}, 5, kModrm | kImm16 | kPrefix66, 0x0201},
      {"test bl, imm8", {0xF6, 0xC3, 7}, 3, kModrm | kImm8, 7},
      {"not eax", {0xF7, 0xD0}, 2, kModrm},
      {"maskmovq", {0x0F, 0xF7, 0xC0}, 3, kModrm},
      {"maskmovq memory", {0x0F, 0xF7, 0x00}, 3, kModrm | kError | kInvalidOperand},
      {"movlps f2", {0xF2, 0x0F, 0x13, 0x00}, 4, kModrm | kError | kInvalidOpcode | kPrefixF2},
      {"lea register", {0x8D, 0xC0}, 2, kModrm | kError | kInvalidOperand},
      {"mov sreg 6", {0x8C, 0xF0}, 2, kModrm | kError | kInvalidOperand},
      {"mov cs", {0x8E, 0xC8}, 2, kModrm | kError | kInvalidOperand},
      {"pop group", {0x8F, 0xC8}, 2, kModrm | kError | kInvalidOpcode},
      {"fld m32 reg 1", {0xD9, 0x08}, 2, kModrm | kError | kInvalidOpcode},
      {"fnop", {0xD9, 0xD0}, 2, kModrm},
      {"d9 d1", {0xD9, 0xD1}, 2, kModrm | kError | kInvalidOpcode},
      {"fnstsw ax", {0xDF, 0xE0}, 2, kModrm},
      {"df e1", {0xDF, 0xE1}, 2, kModrm | kError | kInvalidOpcode},
      {"imul imm8", {0x6B, 0xC0, 5}, 3, kModrm | kImm8, 5},
      {"pshufw", {0x0F, 0x70, 0xC0, 1}, 4, kModrm | kImm8, 1},
      {"psrlw group", {0x0F, 0x71, 0xD0, 1}, 4, kModrm | kImm8, 1},
      {"psrlw bad reg", {0x0F, 0x71, 0xC0, 1}, 4, kModrm | kImm8 | kError | kInvalidOpcode, 1},
      {"segment rep", {0x2E, 0xF3, 0xA4}, 3, kPrefixSegment | kPrefixF3},
      {"ret imm16", {0xC2, 4, 0}, 3, kImm16, 4},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = c.bytes;
    // decode takes no buffer size and may read up to kMaxReadAhead bytes, which is 26, whatever
    // the instruction's real length. The zero padding to 32 keeps those reads inside the vector.
    bytes.resize(32, 0);
    X86Instruction insn;
    EXPECT_EQ(X86InstructionDecoder::decode(bytes.data(), insn), c.length) << c.name;
    EXPECT_EQ(insn.length, c.length) << c.name;
    // The whole flag word is compared, so an extra flag fails a case just as a missing one does.
    EXPECT_EQ(insn.flags, c.flags) << c.name << std::hex << " got " << insn.flags;
    EXPECT_EQ(insn.immediate, c.immediate) << c.name;
    EXPECT_EQ(insn.displacement, c.displacement) << c.name;
  }
}

TEST(X86InstructionDecoderTest, FieldsAndOverlongEncodings) {
  // Fifteen of the sixteen bytes are taken as prefixes and the last lands in opcode. That makes 16
  // bytes, over the architecture's limit of 15, so the length is cut to 15 and kTooLong is set.
  std::vector<std::uint8_t> sixteen(16, 0x66);
  sixteen.resize(40, 0);
  X86Instruction insn;
  EXPECT_EQ(X86InstructionDecoder::decode(sixteen.data(), insn), 15);
  EXPECT_EQ(insn.opcode, 0x66);
  EXPECT_EQ(insn.flags, kError | kTooLong | kPrefix66);

  // 15 prefixes, then the longest form: ModRM, SIB, disp32 and imm32 (26 bytes in all).
  std::vector<std::uint8_t> longest(15, 0x3E);
  for (std::uint8_t b : {0x81, 0x84, 0x24, 1, 2, 3, 4, 5, 6, 7, 8}) longest.push_back(b);
  // Ties the constant to the longest form: 15 + 1 + 1 + 1 + 4 + 4 = 26. If the decoder learns a
  // longer form, the constant must grow too, since callers size their buffers by it.
  ASSERT_EQ(longest.size(), X86InstructionDecoder::kMaxReadAhead);
  EXPECT_EQ(X86InstructionDecoder::decode(longest.data(), insn), 15);
  EXPECT_EQ(insn.segmentPrefix, 0x3E);
  EXPECT_EQ(insn.opcode, 0x81);
  // 0x84 is 10 000 100 in binary: mod 2 asks for a disp32 and rm 4 for a SIB byte. In the same way
  // 0x24 splits into scale 0, index 4 and base 4.
  EXPECT_EQ(insn.modrm, 0x84);
  EXPECT_EQ(insn.modrmMod, 2);
  EXPECT_EQ(insn.modrmRm, 4);
  EXPECT_EQ(insn.sib, 0x24);
  EXPECT_EQ(insn.sibBase, 4);
  EXPECT_EQ(insn.sibIndex, 4);
  EXPECT_EQ(insn.displacement, 0x04030201u);
  EXPECT_EQ(insn.immediate, 0x08070605u);
  // The fields are filled from all 26 bytes although the length says 15. insn is reused from the
  // first call, so this also shows that kPrefix66 does not linger.
  EXPECT_EQ(insn.flags, kModrm | kSib | kDisp32 | kImm32 | kError | kTooLong | kPrefixSegment);

  X86Instruction two;
  const std::uint8_t movzx[] = {0x66, 0x0F, 0xB6, 0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(X86InstructionDecoder::decode(movzx, two), 4);
  EXPECT_EQ(two.opcode, 0x0F);
  EXPECT_EQ(two.secondOpcode, 0xB6);
  EXPECT_EQ(two.operandSizePrefix, 0x66);
}

// Near the end of a buffer the bounded form decodes from a padded copy: it reads nothing past
// the buffer (the sanitizer build watches) and gives the length the bytes would have.
TEST(X86InstructionDecoderTest, BoundedDecodeStaysInsideItsBuffer) {
  const std::uint8_t code[] = {0xE8, 0x01, 0x02};
  // A heap block of exactly three bytes puts the end of the buffer at the end of an allocation,
  // where an address sanitizer notices a read of even one byte more.
  auto exact = std::make_unique<std::uint8_t[]>(sizeof code);
  std::memcpy(exact.get(), code, sizeof code);
  X86Instruction insn;
  // Only two of the four operand bytes exist; the others read as zero, which gives 0x00000201. The
  // length 5 exceeds the 3 bytes passed in, so a caller has to compare the two to notice a cut
  // instruction.
  EXPECT_EQ(X86InstructionDecoder::decodeBounded(exact.get(), sizeof code, insn), 5);
  EXPECT_EQ(insn.immediate, 0x0201u);
  EXPECT_EQ(X86InstructionDecoder::decodeBounded(exact.get(), 0, insn), 2);  // 00 00: add [eax], al
}

// objdump's instruction starts and lengths over one file's code, by section.
std::vector<std::pair<std::uint64_t, unsigned>> objdumpLengths(const std::string& path, std::uint64_t& imageBase) {
  std::vector<std::pair<std::uint64_t, unsigned>> out;
  // The flags keep one instruction per line and one line per instruction: -w stops wrapping, and
  // -z prints runs of zeros that would otherwise be skipped and leave a gap that looks like a
  // length.
  const std::string command = "objdump -d -z --no-show-raw-insn -w '" + path + "' 2>/dev/null";
  FILE* pipe = popen(boundedCommand(command).c_str(), "r");
  if (!pipe) return out;
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    const std::size_t colon = line.find(":\t");
    // Symbol headings have no tab after their colon and are dropped here. The digit test keeps
    // std::stoull from throwing on other text, and the cast is needed because isxdigit is
    // undefined for negative char values.
    if (colon == std::string::npos || !std::isxdigit(static_cast<unsigned char>(line[0]))) continue;
    const std::uint64_t address = std::stoull(line.substr(0, colon), nullptr, 16);
    lines.emplace_back(address, line.substr(colon + 2));
  }
  pclose(pipe);
  imageBase = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    // The length is the distance to the next address, so the last line only serves as an end mark.
    // At a section boundary the distance is a gap, or wraps to a huge number if addresses go down;
    // the limit of 15 drops such values.
    const std::uint64_t length = lines[i + 1].first - lines[i].first;
    const std::string& text = lines[i].second;
    // Only real, legacy-encoded instructions, where the two tools speak of the same thing.
    if (length == 0 || length > 15 || text.find("(bad)") != std::string::npos ||
        text.find(".byte") != std::string::npos)
      continue;
    out.emplace_back(lines[i].first, static_cast<unsigned>(length));
  }
  return out;
}

bool isPrefixByte(std::uint8_t b) {
  return b == 0x66 || b == 0x67 || b == 0xF2 || b == 0xF3 || b == 0xF0 || b == 0x2E || b == 0x3E || b == 0x26 ||
         b == 0x36 || b == 0x64 || b == 0x65;
}

// Steps over the prefixes first, so that the tests look at the opcode. It has no bound of its own
// and relies on the caller having checked that enough bytes are readable.
bool legacyEncoding(const std::uint8_t* p) {
  while (isPrefixByte(p[0])) ++p;
  // In 32-bit code these bytes are also LES, LDS and BOUND, which need a memory operand, so mod 3
  // can't be theirs. C5 F8 has top bits 11 and is VEX; C5 06 has 00 and stays in as LDS.
  if ((p[0] == 0xC4 || p[0] == 0xC5 || p[0] == 0x62) && (p[1] >> 6) == 3) return false;  // VEX/EVEX
  if (p[0] == 0x0F && (p[1] == 0x38 || p[1] == 0x3A)) return false;                      // three-byte maps
  if (p[0] == 0x9B && p[1] >= 0xD8 && p[1] <= 0xDF) return false;  // the other tool joins FWAIT to the next x87
  return true;
}

TEST(X86InstructionDecoderTest, LengthsEqualObjdumpOverRuntimeCode) {
  const std::vector<std::string> dlls = mingwRuntimeDlls(true, false);
  if (dlls.empty()) GTEST_SKIP() << "the i686 cross-compiler runtime (tools/setup.sh --tests) is not installed";
  if (runBounded("objdump --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "objdump is not installed";
  std::size_t compared = 0;
  std::map<std::string, int> mismatches;
  for (const std::string& path : dlls) {
    const std::vector<unsigned char> bytes = readWholeFile(path);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0) << path;
    std::uint64_t unused = 0;
    const std::vector<std::pair<std::uint64_t, unsigned>> starts = objdumpLengths(path, unused);
    ASSERT_FALSE(starts.empty()) << path;
    for (const auto& [address, length] : starts) {
      const std::uint32_t rva = static_cast<std::uint32_t>(address - pe.imageBase());
      std::uint64_t available = 0;
      const std::uint8_t* p = pe.GetPointer(rva, &available);
      ASSERT_NE(p, nullptr) << path << " " << std::hex << address;
      // decode has no bound, so code within 26 bytes of the end of the available data is left out
      // rather than padded.
      if (available < X86InstructionDecoder::kMaxReadAhead || !legacyEncoding(p)) continue;
      if (length == 1 && isPrefixByte(p[0])) continue;  // a prefix the other tool prints on its own
      X86Instruction insn;
      X86InstructionDecoder::decode(p, insn);
      ++compared;
      if (insn.length != length) {
        std::ostringstream bytesText;
        for (unsigned i = 0; i < length; ++i) bytesText << std::hex << int(p[i]) << ' ';
        // Counting by byte pattern reports an encoding that fails many times as one failure with
        // its count.
        ++mismatches[bytesText.str()];
      }
    }
  }
  // The filters above drop instructions silently; this floor keeps the test from passing when
  // almost nothing was compared.
  EXPECT_GT(compared, 100000u);
  for (const auto& [text, count] : mismatches) ADD_FAILURE() << count << "x " << text;
}

}  // namespace
