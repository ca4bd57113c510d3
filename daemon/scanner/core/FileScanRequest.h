#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

// Bits of FileScanRequest::flags.
constexpr uint32_t kScanVirus = 0x1;
constexpr uint32_t kScanAppControl = 0x8;
constexpr uint32_t kScanUnknownContentMode = 0x80000;

// Bits of FileScanRequest::options, handed unchanged to every engine.
constexpr uint32_t kOptionModelVerdicts = 0x1;
constexpr uint32_t kOptionBytePatterns = 0x2;
constexpr uint32_t kOptionHeuristicNames = 0x4;
constexpr uint32_t kOptionClassifiedOnly = 0x20000;
constexpr uint32_t kOptionMatcherMode = 0x40000;
constexpr uint32_t kOptionKeepAllDetections = 0x10000000;
// The engine options of a service scan: every engine with the generic engine switched on,
// only the byte patterns without it.
constexpr uint32_t kOptionsGenericEngine = kOptionModelVerdicts | kOptionBytePatterns | kOptionHeuristicNames;
constexpr uint32_t kOptionsPatternsOnly = kOptionBytePatterns;
static_assert(kOptionsGenericEngine == 7 && kOptionsPatternsOnly == 2);

// The description of one file scan, filled by the caller and only read by the scanner.
struct FileScanRequest {
  uint32_t flags = 0;
  // The caller's stop flag, read by every engine; null means never set.
  const std::atomic<int32_t>* stopFlag = nullptr;
  std::wstring path;
  std::string cachePath;  // second key of the file in the hash cache
  uint32_t options = 0;
  uint8_t onAccess = 0;
  int32_t onAccessLevel = 3;
  int32_t level = 3;  // heuristic level: 1 least sensitive, 3 most
  uint8_t noCache = 0;
  uint8_t noCacheQuery = 0;
  // A member the scan extracted for itself, deleted once scanned: nobody asks about it by this
  // name again, so the hash cache is neither asked about it nor given its digests.
  uint8_t extractedCopy = 0;
  uint8_t archiveQuery = 0;
  uint8_t archiveMark = 0;
  uint64_t archiveKey64 = 0;
  uint32_t archiveKey32 = 0;
  uint32_t peContext1 = 0;
  uint32_t peContext2 = 0;
  // When non-null and non-empty, the type tags that may be scanned for.
  const std::set<std::string>* enabledTypes = nullptr;
  uint8_t peContext3 = 0;
  // The file at path, already opened (read-only, at offset 0) by the caller, who keeps it: the
  // scan reads through a duplicate instead of opening the path again; -1 when there is none.
  int openedDescriptor = -1;
  // Given by a caller that holds somebody waiting for the verdict (an opener under the guard):
  // work the verdict does not depend on (a clean file's digests and its mark in the cache) is
  // left here, for the caller to run once it has answered. Null: the scan does it itself.
  std::vector<std::function<void()>>* afterAnswer = nullptr;

  // The heuristic level a scan uses: on access, the lower of the two levels.
  int32_t levelUsed() const { return onAccess && onAccessLevel < level ? onAccessLevel : level; }
};
