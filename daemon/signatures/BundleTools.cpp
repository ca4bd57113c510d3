/*
 * Rewrites a signed bundle under a new header and signature, and compares two bundles byte by
 * byte. Re-signing works from the end of the old file: the tail gives the size of the old
 * signature block, which gives the length of the content to copy. The new file is written and
 * closed before it is signed, then reopened to append the new block and tail. Both functions
 * stream the content in pieces, so bundle size does not drive memory use.
 */
#include "signatures/BundleTools.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/UniqueFile.h"
#include "scanner/files/WidePathFiles.h"
#include "signatures/BundleKeys.h"
#include "signatures/SignatureBundle.h"

namespace {

constexpr size_t kPiece = 65536;

// Stores the lowest byte first whatever the host order: 0x01020304 becomes 04 03 02 01.
void putLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

int64_t sizeOf(FILE* file) { return getFileSizeFd(fileno(file)); }

}  // namespace

bool resignBundle(const std::wstring& oldPath, const std::wstring& newPath, uint32_t fts, uint32_t fv1, uint32_t fv2,
                  EVP_PKEY* privateKey, const uint8_t* keyRecord, size_t recordLength) {
  UniqueFile old(openFileW(oldPath, L"rb"));
  if (!old) {
    std::printf("Error reading from old bundle!\n");
    return false;
  }
  // The old file's tail: block, its length word, "VLSG" and the checksum.
  const int64_t size = sizeOf(old.get());
  uint8_t tail[28];
  // The tail is read as 4 bytes of block length, 4 of tag and 20 of checksum. The tag must match
  // before the length word is used.
  if (size < SignatureBundle::kHeaderSize + 4 + 28 || fseeko(old.get(), size - 28, SEEK_SET) != 0 ||
      std::fread(tail, 1, sizeof tail, old.get()) != sizeof tail ||
      std::memcmp(tail + 4, SignatureBundle::kSignatureTag, 4) != 0) {
    std::printf("Error reading from old bundle!\n");
    return false;
  }
  // The top byte is widened before its shift so that a length with its high bit set stays positive
  // instead of turning negative.
  const int64_t oldBlock = tail[0] | tail[1] << 8 | tail[2] << 16 | int64_t{tail[3]} << 24;
  // 53 is the 25 header bytes plus the 28 tail bytes. A file of 1000 bytes with a block of 300
  // leaves 647 bytes to copy, and a block length too large for the file makes the result fall
  // below 4 and is refused.
  const int64_t copyLength = size - 53 - oldBlock;
  if (oldBlock > static_cast<int64_t>(SignatureBundle::kSignatureBlockCapacity) || copyLength < 4 ||
      fseeko(old.get(), SignatureBundle::kHeaderSize, SEEK_SET) != 0) {
    std::printf("Error reading from old bundle!\n");
    return false;
  }

  {
    UniqueFile out(openFileW(newPath, L"wb"));
    if (!out) return false;
    uint8_t header[SignatureBundle::kHeaderSize];
    std::memcpy(header, SignatureBundle::kMagic, sizeof SignatureBundle::kMagic);
    header[12] = SignatureBundle::kVersion;
    putLe32(header + 13, fts);
    putLe32(header + 17, fv1);
    putLe32(header + 21, fv2);
    if (std::fwrite(header, 1, sizeof header, out.get()) != sizeof header) return false;
    std::vector<uint8_t> piece(kPiece);
    for (int64_t left = copyLength; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, kPiece));
      if (std::fread(piece.data(), 1, n, old.get()) != n) {
        std::printf("Error reading from old bundle!\n");
        return false;
      }
      if (std::fwrite(piece.data(), 1, n, out.get()) != n) return false;
      left -= static_cast<int64_t>(n);
    }
    // The explicit close flushes buffered bytes, so signFileSha1 finds the whole file at newPath,
    // and it reports a late write error that the destructor would drop.
    if (std::fclose(out.release()) != 0) return false;
  }

  std::vector<uint8_t> signature;
  // At this point the file holds only the new header and the copied content, so the signature
  // block and tail are not part of what is signed.
  if (!signFileSha1(newPath, privateKey, signature)) return false;
  // Block layout: signature length, signature, record length, key record. A signature of 256 bytes
  // and a record of 300 make 4 + 256 + 4 + 300 = 564 bytes.
  std::vector<uint8_t> block(4);
  putLe32(block.data(), static_cast<uint32_t>(signature.size()));
  block.insert(block.end(), signature.begin(), signature.end());
  uint8_t word[4];
  putLe32(word, static_cast<uint32_t>(recordLength));
  block.insert(block.end(), word, word + 4);
  block.insert(block.end(), keyRecord, keyRecord + recordLength);
  if (block.size() > SignatureBundle::kSignatureBlockCapacity) return false;

  UniqueFile append(openFileW(newPath, L"ab"));
  if (!append) {
    std::printf("Error: Could not re-open file to write digital signature.\n");
    return false;
  }
  // The length word follows the block, because a reader finds the block by going backwards from
  // the end of the file.
  putLe32(word, static_cast<uint32_t>(block.size()));
  bool ok = std::fwrite(block.data(), 1, block.size(), append.get()) == block.size() &&
            std::fwrite(word, 1, 4, append.get()) == 4 &&
            std::fwrite(SignatureBundle::kSignatureTag, 1, 4, append.get()) == 4 &&
            std::fwrite(tail + 8, 1, 20, append.get()) == 20;
  if (std::fclose(append.release()) != 0) ok = false;
  return ok;
}

bool compareBundleFiles(const std::wstring& oldPath, const std::wstring& newPath, int64_t firstOffset,
                        int64_t tailLength) {
  UniqueFile old(openFileW(oldPath, L"rb"));
  if (!old) {
    std::printf("Comparing failed! Error in opening old bundle\n");
    return false;
  }
  UniqueFile neu(openFileW(newPath, L"rb"));
  if (!neu) {
    std::printf("Comparing failed! Error in opening New bundle\n");
    return false;
  }
  const int64_t size = sizeOf(old.get());
  // Equal sizes let one piece length serve both reads below. A negative size is refused first, so
  // two equal negative results do not pass as a match.
  if (size < 0 || size != sizeOf(neu.get())) {
    std::printf("Size of bundles are not equal\n");
    return false;
  }
  std::vector<uint8_t> a(kPiece), b(kPiece);
  for (int64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - at, kPiece));
    if (std::fread(a.data(), 1, n, old.get()) != n || std::fread(b.data(), 1, n, neu.get()) != n) {
      std::printf("Comparing failed! Error in opening old bundle\n");
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      const int64_t offset = at + static_cast<int64_t>(i);
      // Compares offsets from firstOffset up to, but not including, size - tailLength. With size
      // 100, firstOffset 25 and tailLength 28, those are offsets 25 to 71.
      if (offset < firstOffset || offset >= size - tailLength) continue;
      if (a[i] != b[i]) {
        std::printf("characters of %d are not equal between bundles \n", static_cast<int>(offset));
        return false;
      }
    }
    at += static_cast<int64_t>(n);
  }
  std::printf("bundles are equal\n");
  return true;
}
