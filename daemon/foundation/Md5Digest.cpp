/*
 * Computes MD5 digests, either in pieces through init, update and final or in one call through
 * md5Digest. update gathers input in a 64-byte buffer and runs transform on each full block, which
 * folds it into the four state words. final pads the message, appends its bit length and writes
 * the state out as the digest. init has to come first, and again before a context is reused.
 */
#include "foundation/Md5Digest.h"

#include <cstring>

namespace {

// n must be 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Takes the bits of y where x has a 1 and the bits of z where it has a 0.
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One row per round, one column per step modulo 4.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Builds the word byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t readLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void writeLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void Md5Digest::init() {
  bitCount[0] = bitCount[1] = 0;
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
}

void Md5Digest::update(const void* data, uint32_t length) {
  if (!data || length == 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  // Bytes already waiting in the buffer: the bit count divided by 8, modulo 64.
  uint32_t index = (bitCount[0] >> 3) & 0x3F;
  const uint32_t added = length << 3;
  bitCount[0] += added;
  // A sum smaller than what was added means the low word wrapped, so a carry goes to the high
  // word. The next line adds the top three bits of length that the shift by 3 dropped.
  if (bitCount[0] < added) ++bitCount[1];
  bitCount[1] += length >> 29;
  for (uint32_t i = 0; i < length; ++i) {
    buffer[index++] = in[i];
    if (index == 64) {
      transform(buffer);
      index = 0;
    }
  }
}

void Md5Digest::final() {
  static const uint8_t padding[64] = {0x80};
  // Saved before padding, because update counts the padding bytes too and the stored length must
  // cover the message alone.
  const uint32_t low = bitCount[0];
  const uint32_t high = bitCount[1];
  const uint32_t index = (low >> 3) & 0x3F;
  // Pads up to byte 56 of a block, with at least one byte. With 3 bytes buffered it adds 53; with
  // 60 it adds 60, filling this block and 56 bytes of the next.
  update(padding, index < 56 ? 56 - index : 120 - index);
  // The buffer now holds 56 bytes of the last block; the length completes it.
  writeLE32(buffer + 56, low);
  writeLE32(buffer + 60, high);
  transform(buffer);
  for (int i = 0; i < 4; ++i) writeLE32(digest + 4 * i, state[i]);
}

void Md5Digest::transform(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = readLE32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = F(b, c, d);
        k = i;
        break;
      case 1:
        f = G(b, c, d);
        // Each round visits all 16 words in its own order; this one starts 1, 6, 11, 0.
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = H(b, c, d);
        k = (3 * i + 5) % 16;
        break;
      default:
        f = I(b, c, d);
        k = (7 * i) % 16;
        break;
    }
    const uint32_t next = b + rotl(a + f + kSine[i] + x[k], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Added to the old state rather than replacing it, which chains each block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5Digest(uint8_t out[16], const void* data, int32_t length) {
  Md5Digest context;
  context.init();
  // A zero or negative length gives the digest of the empty message.
  if (length > 0) context.update(data, static_cast<uint32_t>(length));
  context.final();
  std::memcpy(out, context.digest, sizeof context.digest);
}
