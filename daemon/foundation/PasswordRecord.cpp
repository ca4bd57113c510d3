/*
 * Makes and checks salted, iterated MD5 password records. Checking takes the salt out of the
 * stored record, builds a new record from the offered block with it and compares the two texts, so
 * both directions share one computation.
 */
#include "foundation/PasswordRecord.h"

#include "foundation/Md5Digest.h"
#include "foundation/StringHelpers.h"

#include <openssl/rand.h>

#include <cstring>
#include <sys/random.h>

namespace {

const char kRecordPrefix[] = "newpwd:";
constexpr size_t kPrefixLength = sizeof kRecordPrefix - 1;
// The count is not written into the record: changing it makes every stored record fail to verify.
constexpr int kRounds = 10000;

// The salt only has to be unpredictable; the C library's rand() sequence is not.
void freshSalt(uint8_t (&salt)[16]) {
  if (RAND_bytes(salt, sizeof salt) == 1) return;
  size_t filled = 0;
  while (filled < sizeof salt) {
    ssize_t got = getrandom(salt + filled, sizeof salt - filled, 0);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string makePasswordRecord(const uint8_t* passwordBlock, const uint8_t* salt) {
  uint8_t hash[16] = {};
  if (passwordBlock != nullptr) std::memcpy(hash, passwordBlock, sizeof hash);
  uint8_t saltBytes[16] = {};
  if (salt != nullptr)
    std::memcpy(saltBytes, salt, sizeof saltBytes);
  else
    freshSalt(saltBytes);

  uint8_t block[32];
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < 16; ++i) block[i] = saltBytes[i] ^ hash[i];
    std::memcpy(block + 16, saltBytes, 16);
    // The hash is both an input, through block, and the output; block is rebuilt from it before
    // each round.
    md5Digest(hash, block, sizeof block);
  }
  return kRecordPrefix + toHexString(saltBytes, 16) + ":" + toHexString(hash, 16);
}

bool verifyPasswordRecord(const std::string& storedRecord, const uint8_t* passwordBlock) {
  if (passwordBlock == nullptr || storedRecord.size() != kPasswordRecordLength ||
      storedRecord.compare(0, kPrefixLength, kRecordPrefix) != 0 || storedRecord[39] != ':')
    return false;
  // Position 39 is the second colon, after 7 prefix characters and 32 salt digits. The digits are
  // checked before hexToBytes sees them.
  for (size_t i = kPrefixLength; i < kPasswordRecordLength; ++i) {
    if (i != 39 && !isHexDigit(storedRecord[i])) return false;
  }
  uint8_t salt[16] = {};
  hexToBytes(salt, storedRecord.c_str() + kPrefixLength, 16);
  std::string offered = makePasswordRecord(passwordBlock, salt);
  return toLower(offered) == toLower(storedRecord);
}
