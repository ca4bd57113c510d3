/*
 * Supplies the scramble keys and does the RSA work of signing and checking bundles. Trust starts
 * at the master key read from a DER file: parseSigningKeyRecord checks a carried key's signature
 * with it and only then decodes that key for its caller. Signing reads a file in pieces, while
 * verification takes its data in one buffer. Failures come back as null or false, and keys and
 * digest contexts are freed by their owning pointers.
 */
#include "signatures/BundleKeys.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/UniqueFile.h"
#include "scanner/files/WidePathFiles.h"

#ifndef VEXO_MASTER_KEY_PATH
#define VEXO_MASTER_KEY_PATH "/opt/quorvex/keys/master.der"
#endif

namespace {

constexpr size_t kDefaultKeyLength = 5000;
constexpr long kMaxKeyFileSize = 65536;

bool isRsa(EVP_PKEY* key) { return key && EVP_PKEY_base_id(key) == EVP_PKEY_RSA; }

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

const std::vector<uint8_t>& defaultBundleScrambleKey() {
  // The key is fixed for all time (every bundle ever written depends on it); it is spelled as
  // a generator with a fixed seed rather than 5000 literal bytes.
  static const std::vector<uint8_t> key = [] {
    std::vector<uint8_t> bytes(kDefaultKeyLength);
    // The state starts non-zero and a xorshift step never turns a non-zero state into zero, so the
    // sequence cannot stall. Each key byte is bits 11 to 18 of the state; a change to the seed,
    // the shifts or their order gives another key.
    uint32_t x = 0x9E3779B9u;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x >> 11);
    }
    return bytes;
  }();
  return key;
}

const std::vector<uint8_t>& patchBundleScrambleKey() {
  static const std::vector<uint8_t> key = {0xA7, 0x3C, 0x5E, 0x91, 0x2B};
  return key;
}

const char* defaultMasterKeyPath() { return VEXO_MASTER_KEY_PATH; }

EvpKey loadMasterPublicKey(const std::string& derPath) {
  // The trust anchor of every bundle: never through a link, never from a FIFO that would hang.
  std::string refusal;
  const int fd = openRegularFile(derPath, &refusal);
  if (fd < 0) {
    if (errno != ENOENT) logLine("ERROR", "Refused %s: %s\n", derPath.c_str(), refusal.c_str());
    return nullptr;
  }
  UniqueFile file(fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    return nullptr;
  }
  // One byte more than the limit is asked for, so a file of 65537 bytes or more shows up as too
  // long instead of being cut to 65536.
  std::vector<uint8_t> der(kMaxKeyFileSize + 1);
  const size_t length = std::fread(der.data(), 1, der.size(), file.get());
  if (length == 0 || length > static_cast<size_t>(kMaxKeyFileSize)) return nullptr;
  return decodeRsaPublicKey(der.data(), length);
}

EvpKey loadPrivateKeyPem(const std::string& pemPath) {
  UniqueFile file(std::fopen(pemPath.c_str(), "rb"));
  if (!file) return nullptr;
  EvpKey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!isRsa(key.get())) return nullptr;
  return key;
}

EvpKey decodeRsaPublicKey(const uint8_t* der, size_t length) {
  if (!der || length == 0 || length > static_cast<size_t>(kMaxKeyFileSize)) return nullptr;
  const unsigned char* cursor = der;
  EvpKey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(length)));
  // d2i_PUBKEY moves the cursor past what it parsed; anything left after the key, even one byte,
  // makes the whole input refused.
  if (!isRsa(key.get()) || cursor != der + length) return nullptr;
  return key;
}

bool signFileSha1(const std::wstring& path, EVP_PKEY* privateKey, std::vector<uint8_t>& signature) {
  signature.clear();
  if (!privateKey) return false;
  UniqueFile file(openFileW(path, L"rb"));
  if (!file) return false;
  EvpDigestContext signer(EVP_MD_CTX_new());
  if (!signer || EVP_DigestSignInit(signer.get(), nullptr, EVP_sha1(), nullptr, privateKey) != 1) return false;
  std::vector<uint8_t> piece(65536);
  for (;;) {
    const size_t n = std::fread(piece.data(), 1, piece.size(), file.get());
    if (n > 0 && EVP_DigestSignUpdate(signer.get(), piece.data(), n) != 1) return false;
    // A short read is the end or an error, and ferror tells which. A file of exactly 65536 bytes
    // takes a second read that returns 0.
    if (n < piece.size()) {
      if (std::ferror(file.get())) return false;
      break;
    }
  }
  // The first final call only reports the largest size the signature can take; the second writes
  // it and sets the true length, to which the buffer is then cut.
  size_t length = 0;
  if (EVP_DigestSignFinal(signer.get(), nullptr, &length) != 1) return false;
  signature.resize(length);
  if (EVP_DigestSignFinal(signer.get(), signature.data(), &length) != 1) return false;
  signature.resize(length);
  return true;
}

bool verifySha1Signature(EVP_PKEY* key, const uint8_t* data, size_t length, const uint8_t* signature,
                         size_t signatureLength) {
  if (!key) return false;
  EvpDigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha1(), nullptr, key) != 1) return false;
  if (EVP_DigestVerifyUpdate(context.get(), data, length) != 1) return false;
  return EVP_DigestVerifyFinal(context.get(), signature, signatureLength) == 1;
}

EvpKey parseSigningKeyRecord(const uint8_t* record, int64_t length, const std::string& goal,
                             const std::string& masterKeyPath) {
  // Offsets: goal 0, expiry 4, P 8, key 12, Q 12 + P, certificate 16 + P. All sums are 64-bit:
  // P and Q come from the file before anything in it is authenticated.
  if (!record || length <= 15) return nullptr;
  // Four bytes are compared: a shorter goal is padded with zeros, a longer one counts by its first
  // four.
  char expected[4] = {0, 0, 0, 0};
  std::memcpy(expected, goal.data(), goal.size() < 4 ? goal.size() : 4);
  if (std::memcmp(record, expected, 4) != 0) {
    debugTrace("Public key goal is %c%c%c%c, should be %c%c%c%c\n", record[0], record[1], record[2], record[3],
               expected[0], expected[1], expected[2], expected[3]);
    return nullptr;
  }
  // A length word with its top bit set turns negative here and is refused. With P = 294 and Q =
  // 256 the key fills bytes 12 to 305, the Q word starts at 306, the certificate at 310, and the
  // record needs at least 566 bytes.
  const int64_t keyLength = static_cast<int32_t>(readLe32(record + 8));
  if (keyLength < 0) return nullptr;
  if (!(keyLength + 11 < length)) {
    debugTrace("%s", "Public key is truncated\n");
    return nullptr;
  }
  // The Q word itself must lie inside the record before it is read.
  if (keyLength + 16 > length) {
    debugTrace("%s", "Public key sign is truncated\n");
    return nullptr;
  }
  const int64_t certificateLength = static_cast<int32_t>(readLe32(record + 12 + keyLength));
  if (certificateLength < 0) return nullptr;
  if (!(keyLength + certificateLength + 15 < length)) {
    debugTrace("%s", "Public key sign is truncated\n");
    return nullptr;
  }

  // The signed bytes are goal, expiry and key; the P word at offset 8 is left out, so the signer
  // has to hash the same sequence.
  std::vector<uint8_t> certified(record, record + 8);
  certified.insert(certified.end(), record + 12, record + 12 + keyLength);
  EvpKey master = loadMasterPublicKey(masterKeyPath);
  if (!master) debugTrace("Couldn't load master key %s\n", masterKeyPath.c_str());
  if (!verifySha1Signature(master.get(), certified.data(), certified.size(), record + 16 + keyLength,
                           static_cast<size_t>(certificateLength))) {
    debugTrace("%s", "Public key sign is not valid");
    return nullptr;
  }
  return decodeRsaPublicKey(record + 12, static_cast<size_t>(keyLength));
}
