/*
 * Checks the MD5 and SHA-1 code in three ways: against fixed known digests, against OpenSSL on
 * lengths near the block edges, and against itself when one message is fed in pieces. The helpers
 * turn a digest into lowercase hex, so comparisons are plain string compares and a failure prints
 * readably. The last tests pin down negative lengths and the word-reversing helper.
 */
#include "foundation/Md5Digest.h"
#include "foundation/Sha1Digest.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/StringHelpers.h"

namespace {

std::string md5Hex(const std::string& data) {
  uint8_t out[16];
  md5Digest(out, data.data(), static_cast<int32_t>(data.size()));
  return toLower(toHexString(out, 16));
}

std::string sha1Hex(const std::string& data) {
  uint8_t out[20];
  sha1Digest(out, data.data(), static_cast<int32_t>(data.size()));
  return toLower(toHexString(out, 20));
}

// EVP_Digest stores the real digest size in length, 16 for MD5 and 20 for SHA-1, so one helper
// serves both.
std::string evpHex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &length, md, nullptr), 1);
  return toLower(toHexString(out, static_cast<int>(length)));
}

TEST(DigestTest, PublishedVectors) {
  const struct {
    std::string input;
    const char* md5;
    const char* sha1;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
       "761c457bf73b14d27e9e9265c46f4b4dda11f940"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because the last input is a million bytes long.
    SCOPED_TRACE(c.input.substr(0, 40));
    EXPECT_EQ(md5Hex(c.input), c.md5);
    EXPECT_EQ(sha1Hex(c.input), c.sha1);
  }
}

// Lengths around the padding and block boundaries, and random contents, against OpenSSL.
TEST(DigestTest, BlockBoundariesAndRandomDataMatchOpenSsl) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(1229);
  // Padding adds one byte and an 8-byte length, then fills up to a multiple of 64. 55 + 1 + 8 = 64
  // still fits one block, while 56 needs a second; 119 and 120 are the same edge one block later.
  const size_t lengths[] = {0, 1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4097, 65536};
  for (size_t length : lengths) {
    for (int fill = 0; fill < 3; ++fill) {
      std::string data(length, '\0');
      // The 0xFF fill would show up bytes being sign-extended when they are read as signed char.
      for (char& ch : data) ch = static_cast<char>(fill == 0 ? 'a' : fill == 1 ? 0xFF : random());
      SCOPED_TRACE(std::to_string(length) + " bytes, fill " + std::to_string(fill));
      EXPECT_EQ(md5Hex(data), evpHex(EVP_md5(), data));
      EXPECT_EQ(sha1Hex(data), evpHex(EVP_sha1(), data));
    }
  }
}

TEST(DigestTest, PiecewiseUpdatesMatchOneUpdate) {
  std::mt19937 random(7);
  std::string message(5000, '\0');
  for (char& ch : message) ch = static_cast<char>(random());
  const std::string md5Whole = md5Hex(message);
  const std::string sha1Whole = sha1Hex(message);
  // Pieces of 63 or 65 bytes shift the buffered remainder on every update, 64 stays on block
  // edges, and 1000 covers many blocks in one call.
  for (size_t piece : {1, 3, 55, 63, 64, 65, 1000}) {
    SCOPED_TRACE(piece);
    Md5Digest md5;
    Sha1Digest sha1;
    md5.init();
    sha1.init();
    for (size_t offset = 0; offset < message.size(); offset += piece) {
      // The last piece may be short: 5000 bytes in threes leave 2 at the end.
      const size_t n = std::min(piece, message.size() - offset);
      md5.update(message.data() + offset, static_cast<uint32_t>(n));
      sha1.update(message.data() + offset, static_cast<int32_t>(n));
    }
    // MD5 leaves its result in the digest member, while SHA-1 writes into the caller's buffer.
    md5.final();
    uint8_t sha1Out[20];
    sha1.final(sha1Out);
    EXPECT_EQ(toLower(toHexString(md5.digest, 16)), md5Whole);
    EXPECT_EQ(toLower(toHexString(sha1Out, 20)), sha1Whole);
  }
}

// Both calls must give the digest of the empty string, the same values as the first row of
// PublishedVectors.
TEST(DigestTest, NegativeLengthsHashNothing) {
  uint8_t md5Out[16];
  uint8_t sha1Out[20];
  md5Digest(md5Out, "abc", -1);
  sha1Digest(sha1Out, "abc", -5);
  EXPECT_EQ(toLower(toHexString(md5Out, 16)), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(toLower(toHexString(sha1Out, 20)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(DigestTest, ReverseWordsLeavesTheTailAlone) {
  uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Sha1Digest::reverseWords(data, 10);
  const uint8_t expected[] = {4, 3, 2, 1, 8, 7, 6, 5, 9, 10};
  EXPECT_EQ(std::vector<uint8_t>(data, data + 10), std::vector<uint8_t>(expected, expected + 10));
  // Three bytes don't make a whole word, so nothing moves and the first byte is still the 4 from
  // the call above.
  Sha1Digest::reverseWords(data, 3);
  EXPECT_EQ(data[0], 4);
}

}  // namespace
