#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signatures/PatchInfoHeader.h"
#include "signatures/PatchInfoRecord.h"
#include "signatures/SignatureBundle.h"

// Patch bundles: a bundle in the container format, scrambled with the patch key and unsigned,
// holding the members of a new bundle whole or as BSDIFF40 deltas against an installed bundle,
// the new bundle's signature block ("VLBundleSignature") and the directory "INFO". Applying is
// SignatureBundle::applyPatch; the functions here build patches and apply one delta.

// Largest member a delta may produce: entries are 32-bit signed in size.
constexpr int64_t kMaxPatchedMemberSize = SignatureBundle::kMaxEntrySize;

// Applies the BSDIFF40 file at patchPath to the member behind oldStream (a stream of bundle).
// The delta is not authenticated: every count in it is checked before it is used, and the new
// size is bounded before anything is allocated.
bool bspatchEntry(SignatureBundle& bundle, BundleEntryStream* oldStream, const std::wstring& patchPath,
                  std::vector<uint8_t>& newBytes);

// Builds a patch from oldBundle to newBundle (both open for reading and validated). Mode 1
// deltas every member both hold; mode 2 chooses per member by its name. workDirectory ends with
// its separator; the file "patchfile" there holds each delta while it is added.
bool buildPatchBundle(SignatureBundle& oldBundle, int mode, SignatureBundle& newBundle, const std::wstring& patchPath,
                      const std::wstring& workDirectory);

// A full delta by suffix sorting (bzip2 block size 9, work factor 0).
bool bsdiffToFile(const std::vector<uint8_t>& oldBytes, const std::vector<uint8_t>& newBytes,
                  const std::wstring& outputPath);

// A record-level delta for members that are lists of records (types 0 to 4). True when every
// write went out.
bool writeRecordPatch(int recordType, const std::vector<uint8_t>& oldBytes, const std::vector<uint8_t>& newBytes,
                      const std::wstring& outputPath);

// Splits a member into records of the given type; a record is (offset, size). Bytes that do not
// form a whole record at the end become one last record, so the records always cover the
// member.
std::vector<std::pair<size_t, size_t>> splitRecords(int recordType, const std::vector<uint8_t>& bytes);

// Whether mode 2 deltas a member (and how): -1 stored whole, 5 bsdiff, 0 to 4 a record type.
constexpr int kStoredWhole = -1;
constexpr int kBsdiffClass = 5;
int patchClassOf(const std::string& memberName);

// BSDIFF40 numbers: 64-bit little-endian sign-magnitude.
int64_t readOfft(const uint8_t* bytes);
void writeOfft(int64_t value, uint8_t* bytes);
