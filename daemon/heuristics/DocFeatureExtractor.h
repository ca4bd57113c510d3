#pragma once

#include <cstdint>
#include <vector>

#include "parsers/VbaStream.h"

class VbaOpcodeTables;

// The document model's feature row: a histogram of the compiled macro code of a VBA project, one
// column per common opcode. Works on the streams of the project storage as stored (dir stream
// decompressed, modules raw); every problem is one trace line and never stops the scan.
class DocFeatureExtractor {
 public:
  static constexpr std::int32_t kFeatureCount = 264;
  static std::int32_t featureCount() { return kFeatureCount; }

  // 264 counts, or an empty row when nothing was counted.
  static std::vector<std::int64_t> extract(const VbaOpcodeTables& tables, const std::vector<VbaStream>& streams);

  // The last system-kind record of a dir stream says whether the project is 64-bit.
  static bool dirIs64Bit(const std::vector<std::uint8_t>& dir);
  static void countModule(const VbaOpcodeTables& tables, const std::vector<std::uint8_t>& module,
                          const std::vector<std::uint8_t>& project, bool is64Bit, std::vector<std::int64_t>& row);

  // Bounded readers: false when the field does not lie wholly inside the bytes.
  static bool readWordLE(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t& out);
  static bool readWordBE(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t& out);
  static bool readDwordLE(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t& out);
  static bool readDwordBE(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t& out);
};
