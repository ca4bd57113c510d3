/*
 * Computes SHA-1 over a message handed over in pieces of any size. init sets the starting state,
 * update counts the bits and compresses each block of 64 bytes as it fills, and final pads the
 * message and writes the digest. Bytes of an unfinished block wait in the buffer between calls.
 * final uses up the state, so init must run again before the next message.
 */
#include "foundation/Sha1Digest.h"

#include <cstring>

namespace {

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void Sha1Digest::init() {
  state[0] = 0x67452301;
  state[1] = 0xEFCDAB89;
  state[2] = 0x98BADCFE;
  state[3] = 0x10325476;
  state[4] = 0xC3D2E1F0;
  bitCountLow = bitCountHigh = 0;
  hostOrder = 0;
}

void Sha1Digest::reverseWords(void* data, int byteCount) {
  if (!data || byteCount < 4) return;
  auto* p = static_cast<uint8_t*>(data);
  for (int i = 0; i + 4 <= byteCount; i += 4) {
    uint32_t word;
    std::memcpy(&word, p + i, 4);
    word = __builtin_bswap32(word);
    std::memcpy(p + i, &word, 4);
  }
}

void Sha1Digest::update(const void* data, int32_t length) {
  if (!data || length <= 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  const uint32_t count = static_cast<uint32_t>(length);
  // The number of waiting bytes is derived from the bit count: after 70 bytes the count is 560,
  // and 560 / 8 mod 64 gives 6.
  const uint32_t index = (bitCountLow >> 3) & 0x3F;
  const uint32_t added = count << 3;
  bitCountLow += added;
  // A sum below its addend means that the low word wrapped, so one is carried. The shift by 3 also
  // dropped the top three bits of count, which the next line adds to the high word.
  if (bitCountLow < added) ++bitCountHigh;
  bitCountHigh += count >> 29;

  uint32_t used = 0;
  if (index != 0) {
    if (index + count < 64) {
      std::memcpy(buffer + index, in, count);
      return;
    }
    // With 60 bytes waiting and 10 arriving, 4 complete the block and the other 6 end up at the
    // start of the buffer.
    used = 64 - index;
    std::memcpy(buffer + index, in, used);
    if (hostOrder == 0) reverseWords(buffer, 64);
    transform();
  }
  for (; count - used >= 64; used += 64) {
    std::memcpy(buffer, in + used, 64);
    if (hostOrder == 0) reverseWords(buffer, 64);
    transform();
  }
  std::memcpy(buffer, in + used, count - used);
}

void Sha1Digest::final(uint8_t out[20]) {
  const uint32_t index = (bitCountLow >> 3) & 0x3F;
  buffer[index] = 0x80;
  // The bit count needs the last 8 bytes of a block, so the 0x80 marker may sit at index 55 at
  // most. At index 60, three zeros fill this block and the count goes into an additional one.
  if (index > 55) {
    std::memset(buffer + index + 1, 0, 63 - index);
    if (hostOrder == 0) reverseWords(buffer, 64);
    transform();
    std::memset(buffer, 0, 56);
  } else {
    std::memset(buffer + index + 1, 0, 55 - index);
  }
  // Only the first 56 bytes are reversed, because the two count words are copied in native order,
  // as transform reads them, high word first.
  if (hostOrder == 0) reverseWords(buffer, 56);
  std::memcpy(buffer + 56, &bitCountHigh, 4);
  std::memcpy(buffer + 60, &bitCountLow, 4);
  transform();
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
}

void Sha1Digest::transform() {
  uint32_t w[80];
  std::memcpy(w, buffer, 64);
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void sha1Digest(uint8_t out[20], const void* data, int32_t length) {
  Sha1Digest context;
  context.init();
  context.update(data, length);
  context.final(out);
}
