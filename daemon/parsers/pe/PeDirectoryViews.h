#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class PeParser;

// A string that lies in the image: where it starts and how many bytes of its region follow.
// The region, not a terminator, bounds every read, so a name that runs to the end of its
// section without a NUL is unreadable instead of a read past the mapping.
struct PeString {
  const char* data = nullptr;
  std::uint64_t available = 0;

  // False for a string that does not map or has no NUL inside its region.
  bool readable() const;
  // The text up to its NUL; empty (with a null data pointer) when not readable.
  std::string_view view() const;
  // Byte comparison with wanted as strcmp would give it; an unreadable string orders after
  // every text and never equals one.
  int compare(std::string_view wanted) const;
  bool equals(std::string_view wanted) const { return readable() && compare(wanted) == 0; }
};

// The export directory record, decoded by value.
struct PeExportDirectory {
  static constexpr std::uint32_t kSize = 40;
  std::uint32_t Characteristics = 0;
  std::uint32_t TimeDateStamp = 0;
  std::uint16_t MajorVersion = 0;
  std::uint16_t MinorVersion = 0;
  std::uint32_t Name = 0;
  std::uint32_t Base = 0;
  std::uint32_t NumberOfFunctions = 0;
  std::uint32_t NumberOfNames = 0;
  std::uint32_t AddressOfFunctions = 0;
  std::uint32_t AddressOfNames = 0;
  std::uint32_t AddressOfNameOrdinals = 0;
};

// A table of little-endian entries in the image with the bytes its region holds.
struct PeTable {
  const std::uint8_t* data = nullptr;
  std::uint64_t available = 0;

  bool mapped() const { return data != nullptr; }
  // Entry i, or false when it does not lie wholly inside the region.
  bool u16(std::uint64_t i, std::uint16_t& out) const;
  bool u32(std::uint64_t i, std::uint32_t& out) const;
  bool u64(std::uint64_t i, std::uint64_t& out) const;
};

// Export directory (index 0).
struct PeExportTable {
  PeExportDirectory directory;
  PeString moduleName;
  PeTable nameOrdinals;  // unsigned 16-bit entries
  PeTable nameRvas;      // unsigned 32-bit entries
  // NumberOfNames entries, unreadable where the RVA does not map or lies past the name table;
  // empty when there is no name table.
  std::vector<PeString> names;
  bool hasNames = false;
  PeTable functionRvas;  // unsigned 32-bit entries
  // One per export address slot that the table's region holds: the forwarder text for an
  // export whose RVA lies inside the export directory, unreadable otherwise.
  std::vector<PeString> forwarders;
  bool hasForwarders = false;

  PeExportTable() = default;
  void clear();
  // The ordinal-table value of the export named so, or -1.
  std::int32_t ordinalOf(std::string_view name) const;
};

// One non-zero thunk of an imported module.
struct PeImportEntry {
  std::uint8_t byOrdinal = 0;
  std::uint16_t ordinal = 0;
  std::uint32_t hintNameRva = 0;
  std::uint16_t hint = 0;
  PeString name;
};

struct PeImportModule {
  std::uint32_t OriginalFirstThunk = 0;
  std::uint32_t TimeDateStamp = 0;
  std::uint32_t ForwarderChain = 0;
  std::uint32_t Name = 0;
  std::uint32_t FirstThunk = 0;
  std::vector<PeImportEntry> entries;
  std::int32_t entryCount = 0;
  PeString name;

  // Lower-cased (per byte, C locale) without trailing blanks and dots; empty for an unreadable
  // name.
  std::string normalizedName() const;
  bool hasTrailingBlankOrDot() const;
};

// Import directory (index 1).
struct PeImportTable {
  std::vector<PeImportModule> modules;
  std::int32_t count = 0;

  PeImportTable() = default;
  void clear();
};

// The 8-byte resource directory entry as it lies in the image.
struct PeResourceSection;
struct PeResourceEntry {
  std::uint32_t nameOrId = 0;
  std::uint32_t offset = 0;

  // The 16-byte directory header of the subdirectory this entry names, or null (after writing
  // "&&&&" to standard output) when the entry names a data entry.
  const std::uint8_t* subdirectory(const PeResourceSection& section) const;
  // The 16-byte data entry this entry names, or null (after "&&&&") when it names a
  // subdirectory.
  const std::uint8_t* dataEntry(const PeResourceSection& section) const;
};

// Resource directory (index 2): the raw bytes, read with offsets relative to data.
struct PeResourceSection {
  const std::uint8_t* data = nullptr;
  const PeParser* parser = nullptr;
  std::uint32_t size = 0;

  const std::uint8_t* at(std::uint32_t offset, std::uint32_t length) const;
  const std::uint8_t* end() const { return data ? data + size : nullptr; }
  // The entry's name when it names a string, as one character per 16-bit unit; else empty.
  std::wstring nameString(const PeResourceEntry& entry) const;
};

// One block of the base-relocation directory.
struct PeRelocationBlock {
  std::uint32_t pageRva = 0;
  std::uint32_t count = 0;
  std::vector<std::uint16_t> entries;  // type in the top 4 bits, page offset in the low 12
};

// Base-relocation directory (index 5), blocks in file order.
struct PeRelocationList {
  std::vector<PeRelocationBlock> blocks;

  PeRelocationList() = default;
  void clear() {
    blocks.clear();
    blocks.shrink_to_fit();
  }
};

// TLS directory (index 9); only the fields of the image's own kind are set.
struct PeTlsDirectory {
  std::uint32_t StartAddressOfRawData32 = 0;
  std::uint32_t EndAddressOfRawData32 = 0;
  std::uint32_t AddressOfIndex32 = 0;
  std::uint32_t AddressOfCallBacks32 = 0;
  std::uint64_t StartAddressOfRawData64 = 0;
  std::uint64_t EndAddressOfRawData64 = 0;
  std::uint64_t AddressOfIndex64 = 0;
  std::uint64_t AddressOfCallBacks64 = 0;
  std::uint32_t SizeOfZeroFill = 0;
  std::uint32_t Characteristics = 0;
  PeTable callbacks32;  // unsigned 32-bit virtual addresses
  PeTable callbacks64;  // unsigned 64-bit virtual addresses
};

// Bound-import directory (index 11): the first descriptor and the directory's size.
struct PeBoundImports {
  const std::uint8_t* first = nullptr;
  std::uint32_t size = 0;
};
