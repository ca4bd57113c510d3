#pragma once

#include <cstdint>

// MD5 as published in RFC 1321, with a streaming context owned by its user.
struct Md5Digest {
  uint32_t bitCount[2];  // message length in bits modulo 2^64, low word first
  uint32_t state[4];     // A, B, C, D
  uint8_t buffer[64];    // block being filled
  uint8_t digest[16];    // written by final()

  void init();
  void update(const void* data, uint32_t length);
  // Completes the message and writes the digest field.
  void final();
  // Compresses one 64-byte block (read as little-endian words) into the state.
  void transform(const uint8_t* block);
};

// One-shot MD5 of length bytes into out; a negative length hashes nothing.
void md5Digest(uint8_t out[16], const void* data, int32_t length);
