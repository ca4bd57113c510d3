#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "foundation/FileIdentity.h"
#include "scanner/core/DetectionList.h"
#include "scanner/caches/FileHashEntry.h"

// Which digests of a FileScanResult are filled. A bit once set stays set for the scan.
constexpr uint32_t kHashMd5 = 0x1;
constexpr uint32_t kHashSha1 = 0x2;
constexpr uint32_t kHashSha256 = 0x4;
constexpr uint32_t kHashCrc32 = 0x8;
constexpr uint32_t kHashSha512 = 0x10;
// The four digests the scan itself computes (SHA-512 comes only from the exception tests).
constexpr uint32_t kScanHashes = kHashMd5 | kHashSha1 | kHashSha256 | kHashCrc32;
// The whole-file digests the hash cache keeps.
constexpr uint32_t kFileDigests = kHashMd5 | kHashSha1 | kHashSha256;

// Bytes of the file's start that the CRC-32 covers.
constexpr uint64_t kCrcHeadLength = 4096;
// Largest buffer whose digests computeBufferHashes takes (50 MiB).
constexpr uint64_t kMaxHashedBufferLength = 52428800;

// The file's size and times as the exception list's file test read them.
struct FileFacts {
  int64_t size = 0;
  int64_t accessTime = 0;
  int64_t changeTime = 0;
  int64_t modificationTime = 0;
};

// The outcome of scanning one file, zero-initialised by the caller and filled by the scan flow
// and the engines.
struct FileScanResult {
  uint8_t done = 0;
  uint8_t verdict = 0;
  DetectionList detections;  // the first collected detection, or all of them with option bit 28
  uint8_t complete = 0;
  uint8_t doNotCache = 0;
  // Why the file was not scanned whole (a container the archive helper failed on, or with such
  // a member); empty when it was. Such a file counts as not scanned unless something in it was
  // detected.
  std::string notWhole;
  uint32_t category = 0;
  std::set<std::string> typeTags;

  uint32_t hashFlags = 0;
  uint8_t md5[16] = {};
  uint8_t sha1[20] = {};
  uint8_t sha256[32] = {};
  uint8_t sha512[64] = {};
  uint32_t crc32 = 0;
  // The file as it was just before one pass over it took the MD5, SHA-1 and SHA-256 together;
  // unknown otherwise. Lets a later need for those digests take them while the file is unchanged.
  FileStamp hashedIdentity;
  // The device and inode of the file the scan read (its open descriptor's); unknown when no
  // file was opened. Every action on a detection checks the file it reaches against it.
  FileIdentity scannedIdentity;
  // That file's size and times when the scan opened it: a clean mark holds for the file only
  // while they stay so.
  FileStamp scannedStamp;

  uint8_t fileFactsValid = 0;
  FileFacts fileFacts;

  std::string identifierText;
  std::wstring versionTexts[7];
  std::set<int32_t> signatureIds;
  std::wstring signerTexts[13];
  int32_t signatureStatus = 0;

  uint8_t peFactsValid = 0;
  uint32_t peCharacteristics = 0;
  uint32_t peSubsystem = 0;
  uint32_t certificateOffset = 0;
  uint32_t certificateSize = 0;

  // Sees every piece the digest pass reads, with its file offset, in file order.
  using ChunkReader = std::function<void(uint64_t offset, const uint8_t* bytes, size_t length)>;

  // Fills the missing scan digests from an open file in one pass; nothing when all are known or
  // the descriptor is -1. The path is not used. reader (may be empty) sees the pass's pieces.
  // held, when given, is a view of the file's bytes the caller already has: while the file's
  // length is still the view's, the digests come from it instead of a second read.
  void computeHashes(int descriptor, const std::wstring& path, const ChunkReader& reader = {},
                     const uint8_t* held = nullptr, uint64_t heldLength = 0);
  // The pass itself: reads the whole file once from offset 0 and computes every missing scan
  // digest from the same bytes (with withSha512, the SHA-512 too). True when the digests were
  // completed; a read that fails or ends early stores none of them (a CRC-32 of the first
  // chunk stays).
  bool hashDescriptor(int descriptor, bool withSha512 = false, const ChunkReader& reader = {},
                      const uint8_t* held = nullptr, uint64_t heldLength = 0);
  // Fills the missing scan digests from memory, only for 1 <= length <= 50 MiB.
  void computeBufferHashes(const void* buffer, uint64_t length);

  // Records the application-control category ids a detection name carries after its last '.'
  // ("ACC.Browsers.12|40" gives 12 and 40); pieces that aren't numbers are skipped. Nothing for
  // a null result.
  static void addSignatureIds(const std::string& name, FileScanResult* result);
  static void addSignatureIdsWide(const std::wstring& name, FileScanResult* result);
};
