/*
 * Builds a whole compound-file image in memory from a flat list of directory entries, and turns a
 * nested tree into such a list. flattenOleTree numbers the entries and links them; writeOleImage
 * then sizes every part, gives out sectors and fills in the bytes. The sector order is fixed:
 * allocation table, directory, short-sector table, short-stream container, large streams. The
 * little-endian helpers write in place and never grow the string, so the image gets its full size
 * before the first field is written.
 */
#include "parsers/support/OleImageWriter.h"

#include <algorithm>
#include <stdexcept>

void putLE16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void putLE32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t getLE32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t comes first because char may be signed: 0x80 would otherwise widen to
  // 0xFFFFFF80 and set all the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return v;
}

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kShort = 64;
constexpr uint32_t kCutoff = 4096;

uint32_t sectorsFor(size_t bytes, uint32_t unit) { return static_cast<uint32_t>((bytes + unit - 1) / unit); }

}  // namespace

OleImage writeOleImage(const std::vector<OleEntrySpec>& entries) {
  // Short streams first, laid end to end in the container.
  std::string container;
  std::vector<uint32_t> shortSat;
  std::vector<uint32_t> start(entries.size(), kEndOfChain);
  for (size_t i = 1; i < entries.size(); ++i) {
    const OleEntrySpec& e = entries[i];
    if (e.type != 2 || e.data.empty() || e.data.size() >= kCutoff) continue;
    const uint32_t first = static_cast<uint32_t>(shortSat.size());
    const uint32_t count = sectorsFor(e.data.size(), kShort);
    // Each slot names the next short sector. A 130-byte stream starting at 0 takes three: 1, 2,
    // kEndOfChain.
    for (uint32_t k = 0; k < count; ++k) shortSat.push_back(k + 1 < count ? first + k + 1 : kEndOfChain);
    start[i] = first;
    container += e.data;
    container.resize(shortSat.size() * kShort, '\0');
  }
  const uint32_t dirSectors = sectorsFor(entries.size() * 128, kSector);
  const uint32_t shortSatSectors = sectorsFor(shortSat.size() * 4, kSector);
  const uint32_t containerSectors = sectorsFor(container.size(), kSector);
  uint32_t bigSectors = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].type == 2 && entries[i].data.size() >= kCutoff)
      bigSectors += sectorsFor(entries[i].data.size(), kSector);
  }
  const uint32_t others = dirSectors + shortSatSectors + containerSectors + bigSectors;
  // The table also has to describe its own sectors, so its size depends on itself. With 127 other
  // sectors one table sector is enough (128 slots for 128 sectors); with 128 it takes two.
  uint32_t satSectors = 1;
  while (satSectors * (kSector / 4) < satSectors + others) ++satSectors;
  if (satSectors > 109) throw std::runtime_error("image too large for the test writer");
  const uint32_t total = satSectors + others;

  std::vector<uint32_t> sat(satSectors * (kSector / 4), kFreeSector);
  uint32_t next = 0;
  auto chain = [&](uint32_t count) {
    const uint32_t first = next;
    for (uint32_t k = 0; k < count; ++k) sat[first + k] = k + 1 < count ? first + k + 1 : kEndOfChain;
    next += count;
    return count ? first : kEndOfChain;
  };
  // The table's own sectors are marked, not chained. They must come first, because the header
  // below lists them as 0, 1, 2 and so on.
  for (uint32_t k = 0; k < satSectors; ++k) sat[next++] = 0xFFFFFFFD;
  const uint32_t dirStart = chain(dirSectors);
  const uint32_t shortSatStart = chain(shortSatSectors);
  const uint32_t containerStart = chain(containerSectors);
  std::string big;
  const uint32_t bigStart = next;
  for (size_t i = 1; i < entries.size(); ++i) {
    const OleEntrySpec& e = entries[i];
    if (e.type != 2 || e.data.size() < kCutoff) continue;
    start[i] = chain(sectorsFor(e.data.size(), kSector));
    big += e.data;
    // Padding to the sectors handed out so far makes the next stream start on its own sector: 5000
    // bytes become 5120.
    big.resize(static_cast<size_t>(next - bigStart) * kSector, '\0');
  }

  OleImage image;
  image.bytes.assign(512 + static_cast<size_t>(total) * kSector, '\0');
  image.firstDirectorySector = dirStart;
  image.satSectors = satSectors;
  std::string& b = image.bytes;
  const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(signature[i]);
  putLE16(b, 24, 0x3E);
  putLE16(b, 26, 3);
  putLE16(b, 28, 0xFFFE);
  putLE16(b, 30, 9);
  putLE16(b, 32, 6);
  putLE32(b, 44, satSectors);
  putLE32(b, 48, dirStart);
  putLE32(b, 56, kCutoff);
  putLE32(b, 60, shortSatStart);
  putLE32(b, 64, shortSatSectors);
  putLE32(b, 68, kEndOfChain);
  putLE32(b, 72, 0);
  for (uint32_t i = 0; i < 109; ++i) putLE32(b, 76 + 4 * i, i < satSectors ? i : kFreeSector);
  for (size_t i = 0; i < sat.size(); ++i) putLE32(b, image.sectorOffset(0) + 4 * i, sat[i]);

  const size_t dirOffset = image.sectorOffset(dirStart);
  for (size_t i = 0; i < dirSectors * 4; ++i) {
    const size_t at = dirOffset + i * 128;
    image.entryOffset.push_back(at);
    // A directory sector holds four entries, so five entries leave three slots over. Their links
    // need kNoEntry, since zero would point to the root.
    if (i >= entries.size()) {
      putLE32(b, at + 68, kNoEntry);
      putLE32(b, at + 72, kNoEntry);
      putLE32(b, at + 76, kNoEntry);
      continue;
    }
    const OleEntrySpec& e = entries[i];
    for (size_t c = 0; c < e.name.size() && c < 31; ++c) putLE16(b, at + 2 * c, static_cast<uint16_t>(e.name[c]));
    // The size is in bytes and includes the terminating zero, so VBA gives 8. Names are cut at 31
    // characters to leave room for it in the 64-byte field.
    putLE16(b, at + 64, static_cast<uint16_t>(2 * (std::min<size_t>(e.name.size(), 31) + 1)));
    b[at + 66] = static_cast<char>(e.type);
    b[at + 67] = 1;
    putLE32(b, at + 68, e.left);
    putLE32(b, at + 72, e.right);
    putLE32(b, at + 76, e.child);
    if (i == 0) {
      putLE32(b, at + 116, containerSectors ? containerStart : kEndOfChain);
      putLE32(b, at + 120, static_cast<uint32_t>(container.size()));
    } else if (e.type == 2) {
      putLE32(b, at + 116, start[i]);
      putLE32(b, at + 120, static_cast<uint32_t>(e.data.size()));
    }
  }
  for (size_t i = 0; i < shortSat.size(); ++i) putLE32(b, image.sectorOffset(shortSatStart) + 4 * i, shortSat[i]);
  // Unused slots must be marked free, because zero would read as a link to short sector 0.
  for (size_t i = shortSat.size(); i < shortSatSectors * (kSector / 4); ++i) {
    putLE32(b, image.sectorOffset(shortSatStart) + 4 * i, kFreeSector);
  }
  if (containerSectors) b.replace(image.sectorOffset(containerStart), container.size(), container);
  if (!big.empty()) b.replace(image.sectorOffset(bigStart), big.size(), big);
  return image;
}

namespace {

uint32_t flattenMembers(const std::vector<OleNodeSpec>& members, std::vector<OleEntrySpec>& out) {
  uint32_t first = kNoEntry;
  uint32_t previous = kNoEntry;
  for (const OleNodeSpec& m : members) {
    const uint32_t id = static_cast<uint32_t>(out.size());
    OleEntrySpec e;
    e.name = m.name;
    e.type = m.storage ? 1 : 2;
    e.data = m.data;
    out.push_back(e);
    if (previous == kNoEntry)
      first = id;
    else
      out[previous].right = id;
    previous = id;
    // The storage is already in out, so its members get higher numbers: Macros 1, PROJECT 2, VBA
    // 3, dir 4. The recursion may reallocate out, which is why entries are reached by index and
    // not through a kept reference.
    if (m.storage) {
      const uint32_t child = flattenMembers(m.members, out);
      out[id].child = child;
    }
  }
  return first;
}

}  // namespace

std::vector<OleEntrySpec> flattenOleTree(const std::vector<OleNodeSpec>& rootMembers) {
  std::vector<OleEntrySpec> out;
  OleEntrySpec root;
  root.name = u"Root Entry";
  root.type = 5;
  out.push_back(root);
  out[0].child = flattenMembers(rootMembers, out);
  return out;
}
