/*
 * Gathers byte counts of chosen PE sections from pieces of the file, and turns such counts into a
 * normalised entropy. The constructor fixes the file ranges to count; each piece is then clipped
 * against them, and a section's counts are given out once the bytes added to its range match its
 * raw size. Pieces may come in any order, since the tables only accumulate.
 */
#include "heuristics/SectionByteCounts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "parsers/pe/PeParser.h"

void ByteCounts::add(const std::uint8_t* bytes, std::size_t length) {
  std::size_t i = 0;
  for (; length - i >= 8; i += 8) {
    std::uint64_t w;
    // The copy allows a load at any alignment; byte order is irrelevant because entropy sums the
    // four tables.
    std::memcpy(&w, bytes + i, sizeof w);
    ++tables[0][w & 0xFF];
    ++tables[1][(w >> 8) & 0xFF];
    ++tables[2][(w >> 16) & 0xFF];
    ++tables[3][(w >> 24) & 0xFF];
    ++tables[0][(w >> 32) & 0xFF];
    ++tables[1][(w >> 40) & 0xFF];
    ++tables[2][(w >> 48) & 0xFF];
    ++tables[3][w >> 56];
  }
  for (; i < length; ++i) ++tables[0][bytes[i]];
}

// The given length must be the number of bytes counted. Two values, each filling half the bytes,
// sum to -1 and give 0.125.
double ByteCounts::entropy(std::uint32_t length) const {
  double sum = 0;
  for (int value = 0; value < 256; ++value) {
    const std::uint64_t c = std::uint64_t{tables[0][value]} + tables[1][value] + tables[2][value] + tables[3][value];
    if (c == 0) continue;
    const double p = static_cast<double>(c) / static_cast<double>(length);
    sum += p * (std::log10(p) / 0.3010299956639812);
  }
  return -sum * 0.125;
}

SectionByteCounts::SectionByteCounts(const PeParser& parser) {
  // The entropy group's choice: a non-empty raw range wholly inside the image.
  std::size_t measured = 0;
  for (std::int32_t i = 0; i < parser.sectionCount; ++i) {
    const PeSectionHeader s = parser.section(i);
    if (s.sizeOfRawData == 0 || !parser.reader().take(s.pointerToRawData, s.sizeOfRawData)) continue;
    if (++measured > kMaxSections) {
      ranges_.clear();
      return;
    }
    // Widening the pointer first keeps the end from wrapping at 32 bits.
    ranges_.push_back({i, s.pointerToRawData, std::uint64_t{s.pointerToRawData} + s.sizeOfRawData, 0, {}});
  }
}

void SectionByteCounts::add(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
  const std::uint64_t end = offset + length;
  for (Range& range : ranges_) {
    // A piece at 100 to 200 gives a range at 150 to 300 its last 50 bytes.
    const std::uint64_t from = std::max(offset, range.begin), to = std::min(end, range.end);
    if (from >= to) continue;
    range.counts.add(bytes + (from - offset), static_cast<std::size_t>(to - from));
    range.added += to - from;
  }
}

const ByteCounts* SectionByteCounts::counts(std::int32_t section) const {
  for (const Range& range : ranges_)
    if (range.section == section) return range.added == range.end - range.begin ? &range.counts : nullptr;
  return nullptr;
}
