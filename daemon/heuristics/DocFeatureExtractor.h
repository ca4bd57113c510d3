#pragma once

#include <array>
#include <cstddef>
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

  // The same row where its caller keeps it, for a scan: no allocation, whose memory would be
  // out of the cache by the next document.
  struct Row {
    std::array<std::int64_t, kFeatureCount> counts;
    std::size_t length = 0;  // kFeatureCount, or 0 when nothing was counted
    bool empty() const { return length == 0; }
    std::size_t size() const { return length; }
    const std::int64_t* begin() const { return counts.data(); }
    const std::int64_t* end() const { return counts.data() + length; }
  };
  static void extract(const VbaOpcodeTables& tables, const std::vector<VbaStream>& streams, Row& row);

  // The last system-kind record of a dir stream says whether the project is 64-bit.
  static bool dirIs64Bit(const std::vector<std::uint8_t>& dir);
  // Adds the module's counts to row (kFeatureCount of them).
  static void countModule(const VbaOpcodeTables& tables, const std::vector<std::uint8_t>& module,
                          const std::vector<std::uint8_t>& project, bool is64Bit, std::int64_t* row);

  // Bounded readers: false when the field does not lie wholly inside the bytes.
  static bool readWordLE(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t& out);
  static bool readWordBE(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t& out);
  static bool readDwordLE(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t& out);
  static bool readDwordBE(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t& out);
};
