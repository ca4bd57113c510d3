#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class PeParser;

// Byte counts of a section's raw bytes, in four tables so that consecutive equal bytes count
// without waiting on each other; 32-bit counters suffice because a raw size is a 32-bit field.
struct ByteCounts {
  std::uint32_t tables[4][256] = {};

  void add(const std::uint8_t* bytes, std::size_t length);
  // Shannon entropy in bits per byte, divided by 8, of length counted bytes; the log form is
  // the one the models were fitted on.
  double entropy(std::uint32_t length) const;
};

// The byte counts of the sections the entropy group measures, gathered from chunks of a pass
// that reads the whole file anyway (the digest pass), so that the group need not read the same
// bytes again. The counts are the same as the group's own.
class SectionByteCounts {
 public:
  // Images with more measured sections than this are left to the group (nothing is gathered).
  static constexpr std::size_t kMaxSections = 32;

  explicit SectionByteCounts(const PeParser& parser);

  // Nothing to gather: no measured section, or too many.
  bool empty() const { return ranges_.empty(); }
  // One piece of the file at its offset; pieces must not overlap.
  void add(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length);
  // The counts of section number section when every one of its bytes was added; else null.
  const ByteCounts* counts(std::int32_t section) const;

 private:
  struct Range {
    std::int32_t section;
    std::uint64_t begin, end, added;
    ByteCounts counts;
  };
  std::vector<Range> ranges_;
};
