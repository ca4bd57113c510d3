/*
 * Decodes instructions from a PE entry point and looks for one of two code shapes, chosen by where
 * the entry point lies in the file. checkEntryPoint sets the cursor, and step then moves it one
 * instruction at a time within the image.
 */
#include "units/EntryPointWalker.h"

#include "parsers/pe/PeParser.h"

namespace {

constexpr std::uint8_t kJumpRel32 = 0xE9;
constexpr std::uint8_t kCallRel32 = 0xE8;
constexpr std::uint8_t kPushAll = 0x60;

}  // namespace

EntryPointWalker::EntryPointWalker(const PeParser& pe, const std::uint8_t* imageStart, std::uint64_t imageSize)
    : instruction_(std::make_unique<X86Instruction>()), pe_(pe), imageStart_(imageStart), imageSize_(imageSize) {}

EntryPointWalker::~EntryPointWalker() = default;

bool EntryPointWalker::step() {
  const std::uint64_t left = cursor_ <= imageSize_ ? imageSize_ - cursor_ : 0;
  const std::uint8_t length = X86InstructionDecoder::decodeBounded(imageStart_ + cursor_, left, *instruction_);
  cursor_ += length;
  // Ending exactly at the image's end still counts as a good step. With 100 bytes, a cursor at 98
  // and a length of 5 give 103, which fails.
  return cursor_ <= imageSize_;
}

bool EntryPointWalker::sweepForJump() {
  for (int i = 0; i < kSweepInstructions; ++i) {
    if (!step()) return false;
    if (instruction_->opcode == kJumpRel32) return true;
  }
  return false;
}

bool EntryPointWalker::checkEntryPoint(const std::atomic<std::int32_t>* stop, std::int32_t* completed) {
  std::uint64_t offset = 0;
  if (!pe_.RvaToOffset(pe_.addressOfEntryPoint(), offset)) return false;
  if (offset > imageSize_) return false;
  cursor_ = offset;

  // With fewer than two sections there is no second-to-last one: the entry point counts as
  // lying in the last sections.
  const std::uint64_t threshold = pe_.sectionCount >= 2 ? pe_.section(pe_.sectionCount - 2).pointerToRawData : 0;
  // With five sections the threshold is the raw offset of section(3). An entry point before it
  // only needs a jump within the sweep.
  if (offset < threshold) return sweepForJump();

  auto stopped = [&] {
    if (!stop || stop->load() == 0) return false;
    if (completed) *completed = 0;
    return true;
  };
  // Two phases in order: a push-all first, then a call after it, each with its own full
  // instruction budget.
  bool pushed = false;
  for (int i = 0; i < kPhaseInstructions && !pushed; ++i) {
    if (stopped() || !step()) return false;
    pushed = instruction_->opcode == kPushAll;
  }
  if (!pushed) return false;
  for (int i = 0; i < kPhaseInstructions; ++i) {
    if (stopped() || !step()) return false;
    if (instruction_->opcode == kCallRel32) return true;
  }
  return false;
}
