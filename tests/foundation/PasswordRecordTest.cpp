/*
 * Checks the text records made from a 16-byte password block and a salt: their form, their exact
 * value and their verification. The value is compared with a second computation through OpenSSL,
 * so a change to the rounds or block layout shows up even if making and verifying still agree with
 * each other.
 */
#include "foundation/PasswordRecord.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

// ^newpwd:[0-9A-F]{32}:[0-9A-F]{32}$
bool hasRecordForm(const std::string& record) {
  // The length is 7 for the prefix, 32 salt digits, a colon at index 39 and 32 hash digits: 72 in
  // all.
  if (record.size() != 72 || record.compare(0, 7, "newpwd:") != 0 || record[39] != ':') return false;
  for (size_t i = 7; i < 72; ++i) {
    if (i != 39 && std::string("0123456789ABCDEF").find(record[i]) == std::string::npos) return false;
  }
  return true;
}

std::string upperHex(const uint8_t* bytes, size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// The record computed with another MD5, to pin the block layout (salt xor hash, then salt).
std::string referenceRecord(const uint8_t* password, const uint8_t* salt) {
  uint8_t hash[16];
  std::memcpy(hash, password, 16);
  // The password serves as the first hash, and each round digests the previous result again. The
  // salt enters twice per block, so both halves must keep their order to match stored records.
  for (int round = 0; round < 10000; ++round) {
    uint8_t block[32];
    for (int i = 0; i < 16; ++i) block[i] = salt[i] ^ hash[i];
    std::memcpy(block + 16, salt, 16);
    unsigned int length = 0;
    EVP_Digest(block, sizeof block, hash, &length, EVP_md5(), nullptr);
  }
  return "newpwd:" + upperHex(salt, 16) + ":" + upperHex(hash, 16);
}

TEST(PasswordRecord, FixedSaltGivesAStableRecord) {
  uint8_t password[16] = {'s', 'e', 'c', 'r', 'e', 't'};
  uint8_t salt[16];
  // Salt bytes F0 to FF make the hex text predictable and show that letters are written in upper
  // case.
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0xF0 + i);
  std::string record = makePasswordRecord(password, salt);
  EXPECT_EQ(record.size(), kPasswordRecordLength);
  EXPECT_TRUE(hasRecordForm(record)) << record;
  EXPECT_EQ(record.substr(7, 32), "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
  EXPECT_EQ(record, makePasswordRecord(password, salt));
  EXPECT_EQ(record, referenceRecord(password, salt));

  uint8_t otherSalt[16] = {};
  std::string other = makePasswordRecord(password, otherSalt);
  // Index 40 is where the hash begins, so this compares hashes and not the salts, which differ
  // anyway.
  EXPECT_NE(other.substr(40), record.substr(40));
}

TEST(PasswordRecord, FreshSaltIsCarriedAndRebuildable) {
  uint8_t password[16] = {'a', 'd', 'm', 'i', 'n'};
  std::string first = makePasswordRecord(password);
  std::string second = makePasswordRecord(password);
  EXPECT_TRUE(hasRecordForm(first)) << first;
  // Without a salt argument a new one is drawn per call, and verification has to read it back from
  // the record.
  EXPECT_NE(first.substr(7, 32), second.substr(7, 32));
  EXPECT_TRUE(verifyPasswordRecord(first, password));
  EXPECT_TRUE(verifyPasswordRecord(second, password));
}

TEST(PasswordRecord, OnlyTheFirstSixteenBytesCount) {
  uint8_t a[32] = {'p', 'w'};
  uint8_t b[32] = {'p', 'w'};
  // The two buffers differ only at indexes 16 and 31, both past the part that is used.
  b[16] = 'x';
  b[31] = 'y';
  uint8_t salt[16] = {1, 2, 3};
  EXPECT_EQ(makePasswordRecord(a, salt), makePasswordRecord(b, salt));
}

TEST(PasswordRecord, Verification) {
  uint8_t password[16] = {'r', 'i', 'g', 'h', 't'};
  uint8_t wrong[16] = {'w', 'r', 'o', 'n', 'g'};
  uint8_t salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAB, 0xCD, 0xEF, 0x10, 0x20, 0x30};
  std::string stored = makePasswordRecord(password, salt);
  std::string lowered = stored;
  // The prefix is in lower case already, so this changes only the hex digits.
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The refused records each break one thing: one character short or long, a prefix of equal
  // length but other text, the separator, or a digit outside the hex range. A null password is
  // refused too.
  struct Case {
    std::string record;
    const uint8_t* offered;
    bool expected;
  } cases[] = {
      {stored, password, true},
      {lowered, password, true},
      {stored, wrong, false},
      {stored.substr(0, 71), password, false},
      {stored + "0", password, false},
      {"oldpwd:" + stored.substr(7), password, false},
      {stored.substr(0, 39) + ";" + stored.substr(40), password, false},
      {stored.substr(0, 8) + "G" + stored.substr(9), password, false},
      {"", password, false},
      {stored, nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyPasswordRecord(c.record, c.offered), c.expected) << c.record;
}

}  // namespace
