#pragma once

#include <cstdint>

// SHA-1 as published in FIPS 180-1, with a streaming context owned by its user.
struct Sha1Digest {
  uint32_t state[5];  // H0..H4
  uint32_t bitCountLow;
  uint32_t bitCountHigh;
  uint8_t buffer[64];  // block being filled
  int32_t hostOrder;   // 0: least significant byte first, so block words are byte-reversed

  void init();
  // A negative length hashes nothing.
  void update(const void* data, int32_t length);
  // Completes the message and writes the 20-byte digest.
  void final(uint8_t out[20]);
  // Compresses the block buffer (already in native word order) into the state.
  void transform();
  // Reverses the bytes of each whole 32-bit word in place; a tail of fewer than 4 bytes stays.
  static void reverseWords(void* data, int byteCount);
};

// One-shot SHA-1 of length bytes into out; a negative length hashes nothing.
void sha1Digest(uint8_t out[20], const void* data, int32_t length);
