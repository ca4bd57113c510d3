#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "parsers/pe/X86InstructionDecoder.h"

class PeParser;

// Follows the code at a PE image's entry point, instruction by instruction in a straight line,
// looking for the instruction shape of an infected entry. One walker serves one walk.
class EntryPointWalker {
 public:
  static constexpr int kSweepInstructions = 200;
  static constexpr int kPhaseInstructions = 20;

  EntryPointWalker(const PeParser& pe, const std::uint8_t* imageStart, std::uint64_t imageSize);
  ~EntryPointWalker();
  EntryPointWalker(const EntryPointWalker&) = delete;
  EntryPointWalker& operator=(const EntryPointWalker&) = delete;

  // True when the entry-point code has the infected shape. Writes 0 to completed when it stops
  // because stop was raised.
  bool checkEntryPoint(const std::atomic<std::int32_t>* stop, std::int32_t* completed);
  // True when a near jump (E9) comes within kSweepInstructions from the cursor.
  bool sweepForJump();

 private:
  // Decodes the instruction at the cursor and moves past it; false when that leaves the image.
  // An instruction that would run past the image end leaves it: its bytes are never read.
  bool step();

  std::unique_ptr<X86Instruction> instruction_;
  std::uint64_t cursor_ = 0;  // offset into the image
  const PeParser& pe_;
  const std::uint8_t* imageStart_;
  std::uint64_t imageSize_;
};
