// The x86 decoder over arbitrary bytes placed right before a guard page: it reads at most its
// documented read-ahead, and the bounded form reads nothing past the bytes it is given. The
// length is always 1 to 15.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "parsers/pe/X86InstructionDecoder.h"

namespace {

// Two pages, the second inaccessible; the first ends where the guard begins.
std::uint8_t* guardedPageEnd() {
  static std::uint8_t* end = [] {
    const long page = sysconf(_SC_PAGESIZE);
    void* region =
        mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) __builtin_trap();
    auto* bytes = static_cast<std::uint8_t*>(region);
    if (mprotect(bytes + page, static_cast<std::size_t>(page), PROT_NONE) != 0) __builtin_trap();
    return bytes + page;
  }();
  return end;
}

void checkLength(const X86Instruction& insn, std::uint8_t length) {
  if (length < 1 || length > 15 || insn.length != length) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t* end = guardedPageEnd();
  X86Instruction insn;

  const std::size_t full = X86InstructionDecoder::kMaxReadAhead;
  std::uint8_t* at = end - full;
  std::memset(at, 0, full);
  std::memcpy(at, data, size < full ? size : full);
  checkLength(insn, X86InstructionDecoder::decode(at, insn));

  const std::size_t tail = size < full ? size : full;
  std::uint8_t* shortAt = end - tail;
  std::memcpy(shortAt, data, tail);
  checkLength(insn, X86InstructionDecoder::decodeBounded(shortAt, tail, insn));
  return 0;
}
