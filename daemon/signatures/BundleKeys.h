#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

// Keys of the bundle container: the two scramble keys shared by every writer and reader, the
// place of the trusted master public key, and the RSA helpers of signing and verification
// (PKCS#1 v1.5 with SHA-1).

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

struct EvpDigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EvpDigestContext = std::unique_ptr<EVP_MD_CTX, EvpDigestDeleter>;

// Scramble key of signature bundles (5000 bytes).
const std::vector<uint8_t>& defaultBundleScrambleKey();
// Scramble key of patch bundles (5 bytes, so the offset form).
const std::vector<uint8_t>& patchBundleScrambleKey();

// The master public key is its owner's, installed with the program as a DER file at a path
// fixed when the program is built. Nothing that arrives with a bundle can name another file.
const char* defaultMasterKeyPath();
// The DER SubjectPublicKeyInfo of an RSA key read from the file (at most 64 KiB); null when
// the file is missing or holds anything else.
EvpKey loadMasterPublicKey(const std::string& derPath);

// An RSA private key from a PEM file (PKCS#1 or PKCS#8); null on failure.
EvpKey loadPrivateKeyPem(const std::string& pemPath);
// An RSA public key from DER SubjectPublicKeyInfo bytes; null unless the bytes are exactly one
// RSA key.
EvpKey decodeRsaPublicKey(const uint8_t* der, size_t length);

// PKCS#1 v1.5 / SHA-1 signature of a whole file with a private key.
bool signFileSha1(const std::wstring& path, EVP_PKEY* privateKey, std::vector<uint8_t>& signature);

// One-shot PKCS#1 v1.5 / SHA-1 verification.
bool verifySha1Signature(EVP_PKEY* key, const uint8_t* data, size_t length, const uint8_t* signature,
                         size_t signatureLength);

// The signing key carried in a signature block: goal tag, expiry, the key's DER bytes and the
// master key's signature over goal, expiry and key. Returns the key when the record is whole,
// names the expected goal and is certified by the master key; otherwise null, with the
// messages of a refused record traced.
EvpKey parseSigningKeyRecord(const uint8_t* record, int64_t length, const std::string& goal,
                             const std::string& masterKeyPath);
