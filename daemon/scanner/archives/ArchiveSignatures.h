#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Whether a file may be one the archive engine opens in a format the scan unpacks, decided from
// its first and last bytes alone, so that ordinary files never cost an archive helper. The test errs towards "maybe": a
// false match only costs one helper run, a missed archive would go unscanned as an archive.

// Bytes of a file's start the test looks at: enough to reach the volume descriptor of an ISO
// image (at 32769).
constexpr size_t kArchiveHeadBytes = 36864;
// Bytes of an executable's start searched for an archive it carries (self-extracting archives).
constexpr size_t kArchiveExecutableHeadBytes = size_t{1} << 20;
// Bytes of a file's end searched for a zip directory's end record (found even when the zip is
// appended to another file).
constexpr size_t kArchiveTailBytes = 65536 + 22;

// True when head (the file's first bytes, up to kArchiveHeadBytes, or up to
// kArchiveExecutableHeadBytes for an executable) or tail (its last bytes, up to
// kArchiveTailBytes) holds the signature of a format the engine opens where it looks for it.
bool archiveSignatureMatches(const uint8_t* head, size_t headSize, const uint8_t* tail, size_t tailSize);

// The same test on a file read by path (a final link is not followed); false when it can't be
// read. With `opened`, a regular file's descriptor is handed over there (at offset 0), so that the
// scan which usually follows need not open the file again.
bool fileMayBeArchive(const std::string& path, int* opened = nullptr);
// The same test on a file the caller already opened (read from offset 0, left there).
bool descriptorMayBeArchive(int fd);
