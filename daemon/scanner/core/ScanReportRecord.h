#pragma once

#include <cstdint>
#include <string>

#include "scanner/core/FileScanResult.h"

// The record a scan hands to the post-scan report hook and to the PE unit: the file's digests and
// facts as the result holds them when the report is made.
struct ScanReportRecord {
  uint32_t hashFlags = 0;
  uint8_t md5[16] = {};
  uint8_t sha1[20] = {};
  uint8_t sha256[32] = {};
  uint32_t crc32 = 0;
  uint8_t fileFactsValid = 0;
  FileFacts fileFacts;
  uint8_t peFactsValid = 0;
  uint32_t peCharacteristics = 0;
  uint32_t peSubsystem = 0;
  uint32_t certificateOffset = 0;
  uint32_t certificateSize = 0;
  std::wstring versionTexts[7];

  void fillFrom(const FileScanResult& result);
};
