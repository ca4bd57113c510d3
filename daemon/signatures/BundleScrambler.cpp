/*
 * XORs bytes with a key in one of two ways, chosen by key length. setKey lays out the key and
 * rewinds the state. For long keys, apply and skip then carry that state from call to call, so
 * pieces must come in file order unless restore sets the position.
 */
#include "signatures/BundleScrambler.h"

bool BundleScrambler::setKey(const uint8_t* key, size_t length) {
  if (!key || length == 0) return false;
  key_.assign(key, key + length);
  if (longForm()) {
    // Parts 0 to 2 take a quarter each in key order; part 3 takes the rest.
    const size_t quarter = length / 4;
    for (int i = 0; i < 3; ++i) {
      partStart_[i] = quarter * i;
      partLength_[i] = quarter;
    }
    partStart_[3] = quarter * 3;
    // The last part absorbs the remainder: a key of 14 bytes gives parts of 3, 3, 3 and 5.
    partLength_[3] = length - 3 * quarter;
  }
  reset();
  return true;
}

void BundleScrambler::apply(uint8_t* data, size_t count, uint64_t offset) {
  if (key_.empty()) return;
  if (!longForm()) {
    const size_t length = key_.size();
    size_t at = static_cast<size_t>(offset % length);
    for (size_t i = 0; i < count; ++i) {
      data[i] ^= key_[at];
      if (++at == length) at = 0;
    }
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    if (data[i] & 1) state_.part = (state_.part + 1) & 3;
    const int part = state_.part;
    int32_t& position = state_.positions[part];
    data[i] ^= static_cast<uint8_t>(key_[partStart_[part] + position] & 0xFE);
    if (static_cast<size_t>(++position) == partLength_[part]) position = 0;
  }
}

// Scrambled and plain bytes move the state alike, since scrambling keeps the bit tested here.
// Short keys need no state, as apply derives their position from offset.
void BundleScrambler::skip(const uint8_t* data, size_t count) {
  if (!longForm()) return;
  for (size_t i = 0; i < count; ++i) {
    if (data[i] & 1) state_.part = (state_.part + 1) & 3;
    int32_t& position = state_.positions[state_.part];
    if (static_cast<size_t>(++position) == partLength_[state_.part]) position = 0;
  }
}
