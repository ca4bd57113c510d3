// The section-table groups of the PE feature row. Each rule keeps the arithmetic the models were
// trained with: 32-bit sums that wrap where a slot says modulo 2^32, signed 32-bit comparisons
// where a slot says signed, and 64-bit sums wherever bytes of the image are read.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "heuristics/PeFeatureGroups.h"
#include "heuristics/PeFeatureTables.h"
#include "heuristics/SectionByteCounts.h"

namespace Kestrival {

namespace {

std::uint32_t virtualEnd(const PeSectionHeader& s) { return s.virtualAddress + s.virtualSize; }  // wraps

// Strictly inside the virtual range: an entry point at the section's first byte does not count.
bool holdsStrictly(const PeSectionHeader& s, std::uint32_t rva) {
  return s.virtualAddress < rva && rva < virtualEnd(s);
}

// The file size as the 32-bit field the signed comparisons were trained on.
std::int32_t fileSizeSigned32(const PeParser& parser) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(parser.imageSize));
}

// The section's bytes counted through the descriptor in chunks; false when a read fails or
// comes up short, and the caller then counts the mapped bytes instead.
bool countByReading(std::int32_t descriptor, std::uint64_t offset, std::uint32_t length, ByteCounts& counts) {
  constexpr std::uint32_t kChunk = 256 * 1024;
  thread_local std::vector<std::uint8_t> buffer(kChunk);
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t want = std::min(kChunk, length - done);
    ssize_t got;
    do {
      got = ::pread(descriptor, buffer.data(), want, static_cast<off_t>(offset + done));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(want)) return false;
    counts.add(buffer.data(), want);
    done += want;
  }
  return true;
}

}  // namespace

namespace BasicPESections {
void extract(const PeParser& parser, FeatureArray& features) {
  const std::int32_t n = parser.sectionCount;
  const std::uint32_t base = imageBase32(parser);
  const std::uint32_t entry = parser.addressOfEntryPoint();
  const std::uint64_t fileSize = parser.imageSize;

  std::int32_t entryIndex = -1;
  std::int64_t position = -1;
  for (std::int32_t i = 0; i < n; ++i) {
    const PeSectionHeader s = parser.section(i);
    if (!holdsStrictly(s, entry)) continue;
    entryIndex = i;
    position = std::int64_t{entry} * 100 / virtualEnd(s);  // entry < end, so 0 to 99
    break;
  }
  features.add(n);
  features.add(entryIndex >= 0 ? 1 : 0);
  features.add(entryIndex);

  auto belowFile = [fileSize](std::uint32_t v) { return v < fileSize ? std::int64_t{v} : -1; };
  auto belowBase = [base](std::uint32_t v) { return (v < base || base == 0) ? std::int64_t{v} : -1; };
  for (std::int32_t i = 0; i < 10; ++i) {
    if (i >= n) {
      for (int k = 0; k < 10; ++k) features.add(-1);
      continue;
    }
    const PeSectionHeader own = parser.section(i);
    // Without an entry section the models saw every field but the name as zero.
    const PeSectionHeader h = entryIndex >= 0 ? own : PeSectionHeader{};
    features.add(position);
    features.add(knownSectionId(sectionName(own)));
    features.add(belowFile(h.sizeOfRawData));
    features.add(belowBase(h.virtualSize));
    features.add(belowBase(h.virtualAddress));
    features.add(belowFile(h.pointerToLinenumbers));
    features.add(belowFile(h.pointerToRawData));
    features.add(belowFile(h.pointerToRelocations));
    features.add(h.numberOfLinenumbers);
    features.add(h.numberOfRelocations);
  }

  // Sums over every section, not only the first ten; they wrap as signed 32-bit values.
  constexpr std::size_t kMasks = sectionFlagMasks.size();
  std::uint32_t count[kMasks] = {}, raw[kMasks] = {}, virt[kMasks] = {}, lines[kMasks] = {}, relocs[kMasks] = {};
  for (std::int32_t i = 0; i < n; ++i) {
    const PeSectionHeader s = parser.section(i);
    for (std::size_t j = 0; j < kMasks; ++j) {
      if ((s.characteristics & sectionFlagMasks[j]) != sectionFlagMasks[j]) continue;
      ++count[j];
      raw[j] += s.sizeOfRawData;
      virt[j] += s.virtualSize;
      lines[j] += s.numberOfLinenumbers;
      relocs[j] += s.numberOfRelocations;
    }
  }
  const std::int32_t fileSize32 = fileSizeSigned32(parser);
  const std::int32_t base32 = static_cast<std::int32_t>(base);
  for (std::size_t j = 0; j < kMasks; ++j) {
    const auto rawSum = static_cast<std::int32_t>(raw[j]);
    const auto virtualSum = static_cast<std::int32_t>(virt[j]);
    features.add(static_cast<std::int32_t>(count[j]));
    features.add(rawSum < fileSize32 ? rawSum : -1);
    features.add(virtualSum < base32 ? virtualSum : -1);
    features.add(static_cast<std::int32_t>(lines[j]));
    features.add(static_cast<std::int32_t>(relocs[j]));
  }
}
}  // namespace BasicPESections

namespace commercialPackers {
void extract(const PeParser& parser, FeatureArray& features) {
  bool emptySeen = false;
  bool adataSeen = false;
  for (std::int32_t i = 0; i < parser.sectionCount; ++i) {
    const PeSectionHeader s = parser.section(i);
    for (std::string_view packer : packerSectionNames) {
      if (sectionNameEquals(s, packer)) {
        features.add(1);
        return;
      }
    }
    // An empty-named section beside an ".adata" one, in either order, is a packer's layout too.
    if (s.name[0] == 0) {
      if (adataSeen) {
        features.add(1);
        return;
      }
      emptySeen = true;
    } else if (sectionNameEquals(s, ".adata")) {
      if (emptySeen) {
        features.add(1);
        return;
      }
      adataSeen = true;
    }
  }
  features.add(0);
}
}  // namespace commercialPackers

namespace Entropy {
void extract(const PeParser& parser, FeatureArray& features) { extractReading(parser, -1, nullptr, features); }

void extractReading(const PeParser& parser, std::int32_t descriptor, const SectionByteCounts* counted,
                    FeatureArray& features) {
  if (!imageStartOrReport(parser)) {
    for (int i = 0; i < 4; ++i) features.add(0);
    return;
  }
  const std::uint32_t entry = parser.addressOfEntryPoint();
  std::int64_t measured = 0;
  std::int64_t high = 0;
  double sum = 0;
  double maximum = -1;
  double entryEntropy = -1;
  for (std::int32_t i = 0; i < parser.sectionCount; ++i) {
    const PeSectionHeader s = parser.section(i);
    if (s.sizeOfRawData == 0) continue;
    // Only a raw range wholly inside the file is measured; the sum cannot wrap in 64 bits.
    const std::uint8_t* bytes = parser.reader().take(s.pointerToRawData, s.sizeOfRawData);
    if (!bytes) continue;
    // A copy through the descriptor is cheaper than the first touch of every page of a fresh
    // mapping, which on a virtualised host costs several microseconds a page.
    // Counts gathered by the digest pass need no read at all.
    const ByteCounts* gathered = counted ? counted->counts(i) : nullptr;
    ByteCounts counts;
    if (!gathered && (descriptor < 0 || !countByReading(descriptor, s.pointerToRawData, s.sizeOfRawData, counts))) {
      counts = ByteCounts{};
      counts.add(bytes, s.sizeOfRawData);
    }
    const double e = (gathered ? *gathered : counts).entropy(s.sizeOfRawData);
    if (holdsStrictly(s, entry)) entryEntropy = e;
    ++measured;
    if (e > maximum) maximum = e;
    if (e > 0.85) ++high;
    sum += e;
  }
  features.add(measured > 0 ? static_cast<std::int64_t>(sum / static_cast<double>(measured) * 100) : -1);
  features.add(measured > 0 ? static_cast<std::int64_t>(maximum * 100) : -1);
  features.add(entryEntropy > 0 ? static_cast<std::int64_t>(entryEntropy * 100)
                                : static_cast<std::int64_t>(entryEntropy));
  features.add(high);
}
}  // namespace Entropy

namespace suspiciousSections {
void extract(const PeParser& parser, FeatureArray& features) {
  enum Slot {
    kCodeNotExecutable,
    kCodeWritable,
    kExecutableWritable,
    kNoCharacteristics,
    kNoCode,
    kSecondCode,
    kHugeVirtualSize,
    kOddName,
    kOverlap,
    kVirtualExceedsRaw,
    kEntryInLastSection,
    kEntryNotPlainCode,
    kEntryOutside,
    kRawEndNotFileEnd,
    kFewSections,
    kManySections,
  };
  for (int i = 0; i < 16; ++i) features.add(0);
  features.set(kNoCode, 1);

  const std::int32_t n = parser.sectionCount;
  const std::uint32_t entry = parser.addressOfEntryPoint();
  std::uint32_t rawEnd = parser.sizeOfHeaders();
  std::uint32_t greatestEnd = 0;
  std::int32_t lastSection = -1;
  std::int32_t entrySection = -1;
  bool codeSeen = false;
  bool oddNameSeen = false;
  bool overlap = false;
  PeSectionHeader table[PeParser::kMaxSections];
  for (std::int32_t k = 0; k < n; ++k) {
    const PeSectionHeader s = parser.section(k);
    table[k] = s;
    const std::uint32_t c = s.characteristics;
    const bool code = c & kSectionCode, execute = c & kSectionExecute, write = c & kSectionWrite;
    if (code && !execute) features.set(kCodeNotExecutable, 1);
    if (code && write) features.set(kCodeWritable, 1);
    if (execute && write) features.set(kExecutableWritable, 1);
    if (c == 0) features.set(kNoCharacteristics, 1);
    if (code && codeSeen) {
      features.set(kSecondCode, 1);
    } else if (code) {
      features.set(kNoCode, 0);
      codeSeen = true;
    }
    const std::uint32_t end = virtualEnd(s);
    if (end >= greatestEnd) {  // on a tie the later section is the last
      greatestEnd = end;
      lastSection = k;
    }
    if (s.virtualAddress <= entry && entry < end) entrySection = k;
    const std::uint32_t sectionRawEnd = s.pointerToRawData + s.sizeOfRawData;  // wraps
    if (sectionRawEnd > rawEnd) rawEnd = sectionRawEnd;
    if (s.virtualSize > 50000000u) features.set(kHugeVirtualSize, 1);
    if (!oddNameSeen) {
      const bool standard = std::any_of(standardSectionNames.begin(), standardSectionNames.end(),
                                        [&s](std::string_view name) { return sectionNameEquals(s, name); });
      if (!standard) {
        features.set(kOddName, 1);
        oddNameSeen = true;
      }
    }
    for (std::int32_t j = 0; j < k && !overlap && s.virtualSize != 0; ++j) {
      const PeSectionHeader& o = table[j];
      if (o.virtualSize == 0) continue;
      const std::uint32_t a = s.virtualAddress, b = o.virtualAddress;
      overlap = (a > b && a < virtualEnd(o)) || (a <= b && b < virtualEnd(s)) || (a == b && a < virtualEnd(o));
    }
    const auto rawSize = static_cast<std::int32_t>(s.sizeOfRawData);
    if (rawSize > 0 && static_cast<double>(static_cast<std::int32_t>(s.virtualSize)) > 1.25 * rawSize)
      features.set(kVirtualExceedsRaw, 1);
  }
  if (overlap) features.set(kOverlap, 1);
  if (n >= 2) {
    const PeSectionHeader& last = table[lastSection];
    if (last.virtualAddress <= entry && entry < virtualEnd(last)) features.set(kEntryInLastSection, 1);
  }
  if (entrySection < 0) {
    features.set(kEntryOutside, 1);
  } else {
    const std::uint32_t c = table[entrySection].characteristics;
    if (!(c & kSectionCode) || (c & kSectionWrite)) features.set(kEntryNotPlainCode, 1);
  }
  if (std::uint64_t{rawEnd} != parser.imageSize) features.set(kRawEndNotFileEnd, 1);
  if (n <= 2) features.set(kFewSections, 1);
  if (n > 13) features.set(kManySections, 1);
}
}  // namespace suspiciousSections

}  // namespace Kestrival
