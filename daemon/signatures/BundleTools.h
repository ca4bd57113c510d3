#pragma once

#include <cstdint>
#include <string>

#include <openssl/evp.h>

// Release helpers of the bundle writer's tool set; the daemon calls neither. Messages go to
// standard output.

// Writes newPath as oldPath (a signed bundle) under new header words, signed again with the
// private key and the key record. The old checksum is kept: it does not cover the header.
bool resignBundle(const std::wstring& oldPath, const std::wstring& newPath, uint32_t fts, uint32_t fv1, uint32_t fv2,
                  EVP_PKEY* privateKey, const uint8_t* keyRecord, size_t recordLength);

// Byte comparison of two files of equal size, ignoring the bytes before firstOffset and the last
// tailLength bytes.
bool compareBundleFiles(const std::wstring& oldPath, const std::wstring& newPath, int64_t firstOffset,
                        int64_t tailLength);
