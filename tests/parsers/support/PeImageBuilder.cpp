/*
 * Serialises a description of a PE image into bytes, writing header fields at fixed offsets in a
 * buffer that grows on demand. Headers come first, then the section table with each section's
 * data, then padding, overlay and truncation. Values are mostly stored as given, even when they
 * contradict each other, and where regions overlap the later write wins.
 */
#include "parsers/support/PeImageBuilder.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

// Grows the buffer with zeros when needed, so callers may write at an offset past the end. The
// 64-bit offset keeps sums based on a large lfanew from wrapping.
void put16(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint16_t v) {
  if (at + 2 > b.size()) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

void put64(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

std::vector<std::uint8_t> buildPeImage(const PeImageSpec& spec) {
  std::vector<std::uint8_t> b(0x40, 0);
  b[0] = static_cast<std::uint8_t>(spec.first);
  b[1] = static_cast<std::uint8_t>(spec.second);
  put32(b, 0x3C, spec.lfanew);

  const std::uint64_t nt = spec.lfanew;
  const std::uint64_t opt = nt + 24;
  // The directory array starts 16 bytes later in PE32+, so the standard optional header size is
  // 0xF0 there and 0xE0 in PE32.
  const std::uint64_t dirAt = spec.pe32Plus ? 0x70 : 0x60;
  const std::uint16_t optSize = spec.sizeOfOptionalHeader >= 0 ? static_cast<std::uint16_t>(spec.sizeOfOptionalHeader)
                                                               : static_cast<std::uint16_t>(dirAt + 16 * 8);
  const std::uint16_t count = spec.numberOfSections >= 0 ? static_cast<std::uint16_t>(spec.numberOfSections)
                                                         : static_cast<std::uint16_t>(spec.sections.size());

  put32(b, nt, 0x00004550);  // "PE\0\0"
  put16(b, nt + 4, spec.pe32Plus ? 0x8664 : 0x14c);
  put16(b, nt + 6, count);
  put16(b, nt + 20, optSize);
  put16(b, nt + 22, spec.pe32Plus ? 0x0022 : 0x0102);

  // The image reaches to the furthest section end, rounded up to the section alignment: a section
  // at 0x1000 with size 0x200 ends at 0x1200 and gives 0x2000. An alignment of 0 skips the
  // rounding and so the division.
  std::uint32_t sizeOfImage = spec.sizeOfHeaders;
  for (const PeSectionSpec& s : spec.sections)
    sizeOfImage = std::max<std::uint32_t>(sizeOfImage, s.virtualAddress + std::max(s.virtualSize, s.sizeOfRawData));
  if (spec.sectionAlignment)
    sizeOfImage = (sizeOfImage + spec.sectionAlignment - 1) / spec.sectionAlignment * spec.sectionAlignment;

  // An explicit magic changes only this field; the layout still follows pe32Plus.
  put16(b, opt, spec.magic ? spec.magic : (spec.pe32Plus ? 0x20b : 0x10b));
  put16(b, opt + 2, 14);
  put32(b, opt + 0x10, spec.entryPoint);
  put32(b, opt + 0x14, 0x1000);
  if (spec.pe32Plus) {
    put64(b, opt + 0x18, 0x140000000ull);
  } else {
    // PE32 has a base-of-data field here, and PE32+ uses its space for the wider image base.
    put32(b, opt + 0x18, 0x2000);
    put32(b, opt + 0x1C, 0x400000);
  }
  put32(b, opt + 0x20, spec.sectionAlignment);
  put32(b, opt + 0x24, spec.fileAlignment);
  put16(b, opt + 0x28, 6);
  put16(b, opt + 0x30, 6);
  put32(b, opt + 0x38, sizeOfImage);
  put32(b, opt + 0x3C, spec.sizeOfHeaders);
  put16(b, opt + 0x44, 3);
  if (spec.pe32Plus) {
    put64(b, opt + 0x48, 0x100000);
    put64(b, opt + 0x50, 0x1000);
    put64(b, opt + 0x58, 0x100000);
    put64(b, opt + 0x60, 0x1000);
    put32(b, opt + 0x6C, spec.numberOfRvaAndSizes);
  } else {
    put32(b, opt + 0x48, 0x100000);
    put32(b, opt + 0x4C, 0x1000);
    put32(b, opt + 0x50, 0x100000);
    put32(b, opt + 0x54, 0x1000);
    put32(b, opt + 0x5C, spec.numberOfRvaAndSizes);
  }
  // The list's own length decides how many entries are written, not numberOfRvaAndSizes. Entries
  // beyond a shortened optional header can be overwritten by the section table.
  for (std::size_t i = 0; i < spec.directories.size(); ++i) {
    put32(b, opt + dirAt + 8 * i, spec.directories[i].rva);
    put32(b, opt + dirAt + 8 * i + 4, spec.directories[i].size);
  }
  // Fewer than 16 directories still leave a full-length optional header, with zeros for the rest.
  if (b.size() < opt + optSize) b.resize(opt + optSize);

  const std::uint64_t table = opt + optSize;
  std::uint64_t rawEnd = 0;
  for (std::size_t i = 0; i < spec.sections.size(); ++i) {
    const PeSectionSpec& s = spec.sections[i];
    const std::uint64_t at = table + 40 * i;
    if (b.size() < at + 40) b.resize(at + 40);
    // The name field is 8 bytes wide; longer names are cut, and one of exactly 8 has no
    // terminator.
    std::memcpy(&b[at], s.name.data(), std::min<std::size_t>(8, s.name.size()));
    put32(b, at + 8, s.virtualSize);
    put32(b, at + 12, s.virtualAddress);
    put32(b, at + 16, s.sizeOfRawData);
    put32(b, at + 20, s.pointerToRawData);
    put32(b, at + 36, 0x60000020);
    std::vector<std::uint8_t> data = s.data;
    if (data.empty() && s.fill) {
      data.resize(s.sizeOfRawData);
      for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<std::uint8_t>((k * 31 + i * 97 + (k >> 8) * 13 + 1) & 0xFF);
    }
    if (!data.empty()) {
      // Widened before adding so that a pointer near 4 GiB does not wrap.
      const std::uint64_t end = std::uint64_t{s.pointerToRawData} + data.size();
      if (b.size() < end) b.resize(end);
      std::memcpy(&b[s.pointerToRawData], data.data(), data.size());
      rawEnd = std::max(rawEnd, end);
    }
  }
  // Above 16 MiB the value stays in the header field only, with no matching allocation.
  if (b.size() < spec.sizeOfHeaders && spec.sizeOfHeaders <= (1u << 24)) b.resize(spec.sizeOfHeaders);
  if (b.size() < spec.minimumSize) b.resize(spec.minimumSize);
  b.insert(b.end(), spec.overlay.begin(), spec.overlay.end());
  // Truncation comes last, so it can cut into the overlay, the sections or even the headers.
  if (b.size() > spec.truncateTo) b.resize(spec.truncateTo);
  return b;
}

PeImageSpec typicalImage(bool pe32Plus) {
  PeImageSpec spec;
  spec.pe32Plus = pe32Plus;
  spec.entryPoint = 0x1010;
  spec.sections = {
      {".text", 0x1000, 0x350, 0x400, 0x400, {}, true},
      {".rdata", 0x2000, 0x120, 0x200, 0x800, {}, true},
      {".data", 0x3000, 0x1000, 0x200, 0xA00, {}, true},
  };
  spec.sizeOfHeaders = 0x400;
  // import inside .rdata, resource with no size, a certificate "rva" that is a file offset
  spec.directories = {{0, 0}, {0x2010, 0x28}, {0x3000, 0}, {0, 0}, {0xC00, 0x10}};
  spec.overlay.assign(0x123, 0xEE);
  return spec;
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // A failed open leaves the stream in a failed state, which makes the write do nothing and the
  // result false.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
