/*
 * Assembles data-directory structures in a growing byte buffer that becomes the single section of
 * a PE image. Each add method writes its strings and tables first, learns their RVAs from put,
 * then writes the record that points at them and registers it in the directory array. Bound
 * imports are the exception: they are kept apart and copied into the headers. Nothing becomes an
 * image until build, which pads the buffer and hands it to buildPeImage. RVAs stay valid as more
 * is added because the buffer only grows at its end.
 */
#include "parsers/support/PeDirectoryImage.h"

#include <algorithm>

namespace {

void append16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  append16(b, static_cast<std::uint16_t>(v));
  append16(b, static_cast<std::uint16_t>(v >> 16));
}
void append64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  append32(b, static_cast<std::uint32_t>(v));
  append32(b, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

PeDirectoryImage::PeDirectoryImage(bool pe32Plus) {
  spec_.pe32Plus = pe32Plus;
  // Headers end exactly where the section's raw data starts, at file offset 0x400.
  spec_.sizeOfHeaders = kSectionRaw;
  spec_.entryPoint = kSectionRva;
  spec_.directories.assign(16, PeDataDirectory{});
  data_.assign(16, 0xCC);  // RVA kSectionRva is code-like, structures come after it
}

// Padding is counted from the section start, which also aligns the RVA because 0x1000 is a
// multiple of the alignments used here. With 18 bytes present and align 4, two zeros are added and
// the result is 0x1014. align must not be 0.
std::uint32_t PeDirectoryImage::put(const std::vector<std::uint8_t>& bytes, std::uint32_t align) {
  while (data_.size() % align) data_.push_back(0);
  const auto rva = static_cast<std::uint32_t>(kSectionRva + data_.size());
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return rva;
}

std::uint32_t PeDirectoryImage::putString(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return put(bytes, 1);
}

void PeDirectoryImage::set32(std::uint32_t rva, std::uint32_t value) {
  const std::uint32_t at = rva - kSectionRva;
  // Little-endian overwrite of bytes already put; at() throws when the RVA lies outside them.
  for (int i = 0; i < 4; ++i) data_.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

void PeDirectoryImage::directory(std::uint32_t index, std::uint32_t rva, std::uint32_t size) {
  spec_.directories.at(index) = PeDataDirectory{rva, size};
}

// Writes the export structures in the order directory, strings, function table, name table,
// ordinal table. For names "b", "" and "a" with base 5, the sorted index list is {2, 0}: the name
// table points at "a" then "b", the ordinal table holds 2 and 0, and the exported ordinals are 7
// and 5. The unnamed entry is reachable only as ordinal 6.
void PeDirectoryImage::addExports(const std::string& module, std::uint32_t base, const std::vector<Export>& exports) {
  const std::uint32_t count = static_cast<std::uint32_t>(exports.size());
  std::vector<std::uint32_t> named;
  for (std::uint32_t i = 0; i < count; ++i)
    if (!exports[i].name.empty()) named.push_back(i);
  std::sort(named.begin(), named.end(),
            [&](std::uint32_t a, std::uint32_t b) { return exports[a].name < exports[b].name; });
  // The directory record first, so forwarder strings written after it fall inside its range.
  const std::uint32_t dir = put(std::vector<std::uint8_t>(40, 0));
  const std::uint32_t moduleRva = putString(module);
  std::vector<std::uint32_t> functionRvas(count);
  for (std::uint32_t i = 0; i < count; ++i)
    functionRvas[i] = exports[i].forwarder.empty() ? exports[i].rva : putString(exports[i].forwarder);
  std::vector<std::uint32_t> nameRvas;
  for (std::uint32_t i : named) nameRvas.push_back(putString(exports[i].name));
  std::vector<std::uint8_t> table;
  for (std::uint32_t v : functionRvas) append32(table, v);
  const std::uint32_t functions = put(table);
  table.clear();
  for (std::uint32_t v : nameRvas) append32(table, v);
  const std::uint32_t names = put(table);
  table.clear();
  // These are indexes into the function table without base added, in the same order as the name
  // table.
  for (std::uint32_t i : named) append16(table, static_cast<std::uint16_t>(i));
  const std::uint32_t ordinals = put(table);
  // Taken after the last table, so the directory size spans the strings and tables as well as the
  // 40-byte record.
  const std::uint32_t end = static_cast<std::uint32_t>(kSectionRva + data_.size());
  std::vector<std::uint8_t> record;
  append32(record, 0);
  append32(record, 0x5F000000);
  append32(record, 0);
  append32(record, moduleRva);
  append32(record, base);
  append32(record, count);
  append32(record, static_cast<std::uint32_t>(named.size()));
  append32(record, functions);
  // put returns an RVA even for an empty table, so the pointers are zeroed explicitly when nothing
  // is named.
  append32(record, named.empty() ? 0 : names);
  append32(record, named.empty() ? 0 : ordinals);
  // The ten fields make exactly the 40 bytes reserved at the start; they could not be filled in
  // before the later RVAs were known.
  std::copy(record.begin(), record.end(), data_.begin() + (dir - kSectionRva));
  directory(0, dir, end - dir);
}

void PeDirectoryImage::addImports(const std::vector<std::pair<std::string, std::vector<Import>>>& modules) {
  const bool wide = spec_.pe32Plus;
  std::vector<std::uint32_t> lookups, names;
  for (const auto& [dll, entries] : modules) {
    std::vector<std::uint8_t> thunks;
    for (const Import& entry : entries) {
      std::uint64_t value = 0;
      if (entry.name.empty()) {
        // The top bit marks an import by ordinal: ordinal 7 becomes 0x80000007 in PE32, and bit 63
        // is used in PE32+. An import by name stores the RVA of its hint and name, which leaves
        // that bit clear.
        value = (wide ? (std::uint64_t{1} << 63) : 0x80000000u) | entry.ordinal;
      } else {
        std::vector<std::uint8_t> hintName;
        append16(hintName, entry.hint);
        hintName.insert(hintName.end(), entry.name.begin(), entry.name.end());
        hintName.push_back(0);
        value = put(hintName, 2);
      }
      if (wide)
        append64(thunks, value);
      else
        append32(thunks, static_cast<std::uint32_t>(value));
    }
    // A zero thunk ends each module's list.
    thunks.resize(thunks.size() + (wide ? 8 : 4), 0);
    lookups.push_back(put(thunks, 8));
    names.push_back(putString(dll));
  }
  std::vector<std::uint8_t> descriptors;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    append32(descriptors, lookups[i]);
    append32(descriptors, 0);
    append32(descriptors, 0);
    append32(descriptors, names[i]);
    // The lookup table and the address table are one and the same here, so both descriptor fields
    // hold the same RVA.
    append32(descriptors, lookups[i]);
  }
  // An all-zero descriptor of 20 bytes ends the module list, and the directory size includes it.
  descriptors.resize(descriptors.size() + 20, 0);
  directory(1, put(descriptors), static_cast<std::uint32_t>(descriptors.size()));
}

void PeDirectoryImage::addTls(const std::vector<std::uint64_t>& callbacks) {
  const bool wide = spec_.pe32Plus;
  std::vector<std::uint8_t> array;
  for (std::uint64_t c : callbacks) wide ? append64(array, c) : append32(array, static_cast<std::uint32_t>(c));
  // The callback list has no count, so a zero entry ends it.
  wide ? append64(array, 0) : append32(array, 0);
  const std::uint32_t arrayRva = put(array, 8);
  // TLS fields hold virtual addresses, not RVAs, so imageBase() has to agree with the base that
  // buildPeImage writes.
  const std::uint64_t va = imageBase() + arrayRva;
  std::vector<std::uint8_t> record;
  if (wide) {
    // The raw data start, raw data end and index addresses point into the 16 filler bytes the
    // constructor placed, at offsets 0, 8 and 12.
    append64(record, imageBase() + kSectionRva);
    append64(record, imageBase() + kSectionRva + 8);
    append64(record, imageBase() + kSectionRva + 12);
    append64(record, va);
  } else {
    append32(record, static_cast<std::uint32_t>(imageBase() + kSectionRva));
    append32(record, static_cast<std::uint32_t>(imageBase() + kSectionRva + 8));
    append32(record, static_cast<std::uint32_t>(imageBase() + kSectionRva + 12));
    append32(record, static_cast<std::uint32_t>(va));
  }
  append32(record, 0);
  append32(record, 0);
  directory(9, put(record, 8), static_cast<std::uint32_t>(record.size()));
}

void PeDirectoryImage::addRelocations(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pages) {
  std::vector<std::uint8_t> blocks;
  // The relocation type sits in the top four bits of an entry: 10 for DIR64, 3 for HIGHLOW.
  const std::uint16_t type = spec_.pe32Plus ? 0xA000 : 0x3000;
  for (const auto& [page, count] : pages) {
    // An odd count gets one zero entry so that the next block starts on a 4-byte boundary. A count
    // of 3 is padded to 4, giving a block size of 8 + 2 * 4 = 16.
    const std::uint32_t padded = count + (count & 1);
    append32(blocks, page);
    append32(blocks, 8 + 2 * padded);
    for (std::uint32_t i = 0; i < padded; ++i)
      append16(blocks, i < count ? static_cast<std::uint16_t>(type | (i * 8 % 0x1000)) : 0);
  }
  directory(5, put(blocks), static_cast<std::uint32_t>(blocks.size()));
}

void PeDirectoryImage::addResources(const std::vector<std::string>& names, const std::vector<std::uint16_t>& ids) {
  // Layout from the section of resource data: root, one subdirectory per entry, data entries,
  // strings; every offset relative to the root.
  const std::uint32_t entries = static_cast<std::uint32_t>(names.size() + ids.size());
  // A directory is a 16-byte header plus 8 bytes per entry. With one name and one id, the root
  // takes 32 bytes, the subdirectories start at 32 and 56, the data entries at 80 and the strings
  // at 112.
  const std::uint32_t rootSize = 16 + 8 * entries;
  const std::uint32_t subSize = 16 + 8;
  const std::uint32_t dataAt = rootSize + subSize * entries;
  const std::uint32_t stringsAt = dataAt + 16 * entries;
  std::vector<std::uint8_t> strings;
  std::vector<std::uint32_t> stringOffsets;
  for (const std::string& name : names) {
    stringOffsets.push_back(stringsAt + static_cast<std::uint32_t>(strings.size()));
    // Resource names are a 16-bit character count followed by UTF-16 units without a terminator;
    // each input byte is widened to one unit.
    append16(strings, static_cast<std::uint16_t>(name.size()));
    for (char c : name) append16(strings, static_cast<std::uint8_t>(c));
  }
  std::vector<std::uint8_t> b;
  auto header = [&](std::uint16_t named, std::uint16_t numbered) {
    append32(b, 0);
    append32(b, 0);
    append32(b, 0);
    append16(b, named);
    append16(b, numbered);
  };
  header(static_cast<std::uint16_t>(names.size()), static_cast<std::uint16_t>(ids.size()));
  for (std::uint32_t i = 0; i < entries; ++i) {
    // The top bit of the first field says it is a string offset and not an id; in the second field
    // it says the offset leads to another directory. Named entries must precede the numbered ones.
    append32(b, i < names.size() ? (0x80000000u | stringOffsets[i]) : ids[i - names.size()]);
    append32(b, 0x80000000u | (rootSize + subSize * i));
  }
  for (std::uint32_t i = 0; i < entries; ++i) {
    header(0, 1);
    append32(b, 0x409);
    // With the top bit clear, this offset leads to a data entry and ends the descent.
    append32(b, dataAt + 16 * i);
  }
  // Data entries need an RVA, unlike the offsets around them, so this works out in advance where
  // put will place the tree. The rounding must match put's default alignment of 4.
  const std::uint32_t base = static_cast<std::uint32_t>(kSectionRva + ((data_.size() + 3) / 4 * 4));
  for (std::uint32_t i = 0; i < entries; ++i) {
    append32(b, base);  // the data is the root itself; only its place matters here
    append32(b, 16);
    append32(b, 0);
    append32(b, 0);
  }
  b.insert(b.end(), strings.begin(), strings.end());
  const std::uint32_t at = put(b);
  directory(2, at, static_cast<std::uint32_t>(b.size()));
}

void PeDirectoryImage::addBoundImports(const std::vector<std::pair<std::uint32_t, std::string>>& modules) {
  // Bound-import descriptors live in the headers, with names offset from the first descriptor.
  std::vector<std::uint8_t> b;
  std::vector<std::uint8_t> names;
  // One extra 8-byte slot holds the zero terminator. For two modules the table takes 24 bytes, so
  // the first name is at offset 24, and if that is "a.dll" the second is at 30.
  const std::uint32_t tableSize = 8 * static_cast<std::uint32_t>(modules.size() + 1);
  for (const auto& [stamp, name] : modules) {
    append32(b, stamp);
    append16(b, static_cast<std::uint16_t>(tableSize + names.size()));
    append16(b, 0);
    names.insert(names.end(), name.begin(), name.end());
    names.push_back(0);
  }
  b.resize(tableSize, 0);
  b.insert(b.end(), names.begin(), names.end());
  // Within the headers an RVA equals the file offset. 0x300 lies past the section table of the
  // default layout, which leaves 0x100 bytes before the section data at 0x400.
  const std::uint32_t at = 0x300;
  boundBytes_ = b;
  directory(11, at, static_cast<std::uint32_t>(b.size()));
}

// Works on copies, so more structures can be added and the image built again. Sections set through
// spec() are replaced by the one made here, while its other fields carry through.
std::vector<std::uint8_t> PeDirectoryImage::build() const {
  PeImageSpec spec = spec_;
  PeSectionSpec s;
  s.name = ".data";
  s.virtualAddress = kSectionRva;
  std::vector<std::uint8_t> data = data_;
  // Rounds up to the 0x200 file alignment, so 0x210 bytes become 0x400; virtualSize takes the
  // padded length too.
  data.resize((data.size() + 0x1FF) / 0x200 * 0x200, 0);
  s.virtualSize = static_cast<std::uint32_t>(data.size());
  s.sizeOfRawData = static_cast<std::uint32_t>(data.size());
  s.pointerToRawData = kSectionRaw;
  s.data = data;
  spec.sections = {s};
  std::vector<std::uint8_t> image = buildPeImage(spec);
  // buildPeImage knows nothing of these bytes, so they go over the finished headers.
  if (!boundBytes_.empty()) std::copy(boundBytes_.begin(), boundBytes_.end(), image.begin() + 0x300);
  return image;
}
