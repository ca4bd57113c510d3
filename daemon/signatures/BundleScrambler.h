#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Where the long-key scramble stands at one byte of a bundle: the part in use and one position
// per part. Recorded per chunk so that a chunk can be unscrambled on its own.
struct BundleScrambleState {
  int32_t part = 0;
  int32_t positions[4] = {0, 0, 0, 0};
};

// The scramble of a bundle's entry range. A key of fewer than 12 bytes is applied by file
// offset (byte o with key byte o mod length); a longer key is cut into four parts and the part
// in use moves on at every byte whose lowest bit is set. Key bytes lose their lowest bit before
// use, so each byte keeps its lowest bit and the same call both scrambles and unscrambles.
class BundleScrambler {
 public:
  static constexpr size_t kLongKeyMinimum = 12;

  // False (key unchanged) for an empty key.
  bool setKey(const uint8_t* key, size_t length);
  const std::vector<uint8_t>& key() const { return key_; }
  bool longForm() const { return key_.size() >= kLongKeyMinimum; }

  void reset() { state_ = BundleScrambleState(); }
  const BundleScrambleState& state() const { return state_; }
  void restore(const BundleScrambleState& state) { state_ = state; }

  // Combines count bytes in place; offset is the file offset of data[0].
  void apply(uint8_t* data, size_t count, uint64_t offset);
  // Moves the state over stored bytes without changing them.
  void skip(const uint8_t* data, size_t count);

  // Start and length of each of the four parts (long form only).
  size_t partStart(int part) const { return partStart_[part]; }
  size_t partLength(int part) const { return partLength_[part]; }

 private:
  std::vector<uint8_t> key_;
  size_t partStart_[4] = {0, 0, 0, 0};
  size_t partLength_[4] = {0, 0, 0, 0};
  BundleScrambleState state_;
};
