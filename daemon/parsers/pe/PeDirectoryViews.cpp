/*
 * Turns the data directories of a parsed PE image into views and looks up single exports. Each
 * LoadDirectory overload resets its view, asks directoryFor whether the header holds that
 * directory, maps its rva with GetPointer and fills the view. Strings, tables and resource data
 * stay where they are: a view holds pointers with the number of bytes readable behind them, so it
 * must not outlive the image. Names, forwarders, import entries and relocations go into owned
 * vectors, whose sizes are capped because the counts come from the file. FindExport reads the
 * export tables directly and builds no view.
 */
#include "parsers/pe/PeDirectoryViews.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "parsers/pe/PeParser.h"
#include "foundation/BoundedReader.h"

namespace {

constexpr std::uint32_t kMaxExportEntries = 100000;
constexpr std::uint32_t kImportDescriptorSize = 20;
// A module with this many non-zero thunks or more is taken to have none.
constexpr std::uint32_t kMaxThunksPerModule = 2000;
// Descriptors may share one thunk list, so without a bound for the whole table a small import
// directory could ask for thousands of copies of the same 1,999 entries.
constexpr std::uint32_t kMaxImportEntries = 100000;
constexpr std::uint32_t kMaxRelocationsPerBlock = 2000;
constexpr std::uint32_t kTlsSize32 = 24;
constexpr std::uint32_t kTlsSize64 = 40;
constexpr std::uint32_t kHighBit = 0x80000000u;

// The end is exclusive, and the 64-bit sum keeps a directory near the top of the 32-bit range from
// wrapping. With rva 0x1000 and size 0x200, 0x11FF is inside and 0x1200 is not.
bool insideDirectory(std::uint32_t rva, const PeDataDirectory& d) {
  return rva >= d.rva && std::uint64_t{rva} < std::uint64_t{d.rva} + d.size;
}

}  // namespace

// ---- Strings and tables in the image ----

bool PeString::readable() const { return data && std::memchr(data, 0, available) != nullptr; }

std::string_view PeString::view() const {
  if (!data) return {};
  const void* nul = std::memchr(data, 0, available);
  if (!nul) return {};
  return std::string_view(data, static_cast<std::size_t>(static_cast<const char*>(nul) - data));
}

// Orders by unsigned byte value, with the end of wanted standing for a zero byte: ab against a
// wanted abc gives -1. Null or unterminated data gives 1, so a binary search takes it as too high
// and moves down.
int PeString::compare(std::string_view wanted) const {
  if (!data) return 1;
  for (std::uint64_t i = 0;; ++i) {
    if (i >= available) return 1;  // no terminator inside the region
    const auto c = static_cast<unsigned char>(data[i]);
    const auto w = i < wanted.size() ? static_cast<unsigned char>(wanted[i]) : 0;
    if (c != w) return c < w ? -1 : 1;
    if (c == 0) return 0;
  }
}

// Dividing first keeps i * 2 from overflowing for a huge i. The bound is loose by one: with 5
// bytes i = 2 passes, and refusing offset 4 is left to the reader.
bool PeTable::u16(std::uint64_t i, std::uint16_t& out) const {
  return i <= available / 2 && BoundedReader(data, available).readLE16(i * 2, out);
}

bool PeTable::u32(std::uint64_t i, std::uint32_t& out) const {
  return i <= available / 4 && BoundedReader(data, available).readLE32(i * 4, out);
}

bool PeTable::u64(std::uint64_t i, std::uint64_t& out) const {
  return i <= available / 8 && BoundedReader(data, available).readLE64(i * 8, out);
}

PeString PeParser::stringAt(std::uint32_t rva) const {
  std::uint64_t available = 0;
  const std::uint8_t* p = GetPointer(rva, &available);
  return p ? PeString{reinterpret_cast<const char*>(p), available} : PeString{};
}

// ---- Owned arrays ----

void PeExportTable::clear() {
  names.clear();
  names.shrink_to_fit();
  forwarders.clear();
  forwarders.shrink_to_fit();
  hasNames = hasForwarders = false;
}

// Needs the names in ascending byte order, as the PE format requires. The result is the entry of
// the name ordinal table, which is an index into the function table without Base added, or -1.
std::int32_t PeExportTable::ordinalOf(std::string_view name) const {
  if (!hasNames || names.empty()) return -1;
  std::size_t lo = 0;
  std::size_t hi = names.size();
  // lo moves only to names not above the wanted one, and equality is tested once, after the loop.
  // Looking for C in A, C, E, mid 1 moves lo to 1, mid 2 moves hi to 2, and lo = 1 is the match.
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (names[mid].compare(name) > 0)
      hi = mid;
    else
      lo = mid;
  }
  std::uint16_t ordinal = 0;
  if (names[lo].compare(name) != 0 || !nameOrdinals.u16(lo, ordinal)) return -1;
  return ordinal;
}

void PeImportTable::clear() {
  modules.clear();
  modules.shrink_to_fit();
  count = 0;
}

std::string PeImportModule::normalizedName() const {
  std::string text(name.view());
  std::size_t keep = text.size();
  while (keep > 0 && (text[keep - 1] == ' ' || text[keep - 1] == '.')) --keep;
  text.resize(keep);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool PeImportModule::hasTrailingBlankOrDot() const {
  const std::string_view text = name.view();
  return !text.empty() && (text.back() == ' ' || text.back() == '.');
}

// ---- Resources ----

const std::uint8_t* PeResourceSection::at(std::uint32_t offset, std::uint32_t length) const {
  // The sum is taken in 64 bits; in 32 bits offset 0xFFFFFFF0 with length 16 would wrap to 0 and
  // pass.
  if (!data || std::uint64_t{offset} + length > size) return nullptr;
  return data + offset;
}

std::wstring PeResourceSection::nameString(const PeResourceEntry& entry) const {
  if (!(entry.nameOrId & kHighBit)) return {};
  const std::uint32_t offset = entry.nameOrId & ~kHighBit;
  const std::uint8_t* head = at(offset, 2);
  if (!head) return {};
  const std::uint32_t length = static_cast<std::uint32_t>(head[0] | head[1] << 8);
  // Cannot go below zero, because at() has shown that offset + 2 fits. A longer stored length is
  // cut to the room left: with size 0x100 and offset 0xF0 at most 7 units are read.
  const std::uint64_t room = (std::uint64_t{size} - offset - 2) / 2;
  const std::uint64_t units = std::min<std::uint64_t>(length, room);
  std::wstring text;
  text.reserve(static_cast<std::size_t>(units));
  for (std::uint64_t i = 0; i < units; ++i)
    text.push_back(static_cast<wchar_t>(head[2 + 2 * i] | head[3 + 2 * i] << 8));
  return text;
}

const std::uint8_t* PeResourceEntry::subdirectory(const PeResourceSection& section) const {
  if (offset & kHighBit) return section.at(offset & ~kHighBit, 16);
  std::fputs("&&&&", stdout);
  return nullptr;
}

const std::uint8_t* PeResourceEntry::dataEntry(const PeResourceSection& section) const {
  // The mirror of subdirectory(). Callers should look at the high bit first, since null stands
  // both for the other kind of entry and for an offset out of range.
  if (!(offset & kHighBit)) return section.at(offset, 16);
  std::fputs("&&&&", stdout);
  return nullptr;
}

// ---- Loading ----

int PeParser::directoryFor(std::uint32_t index, std::uint32_t wanted, PeDataDirectory& entry) const {
  // Only entries the header really holds: the array has room for 32, but an index equal to the
  // count names none of them.
  if (!parsed || index >= directoryCount || index >= kMaxDirectories) return kViewNotParsed;
  if (index != wanted) return kViewAbsent;
  entry = directories[index];
  if (entry.size == 0) return kViewAbsent;
  return kViewLoaded;
}

int PeParser::LoadDirectory(std::uint32_t index, PeExportTable& view) const {
  view.clear();
  view = PeExportTable();
  PeDataDirectory d;
  if (const int code = directoryFor(index, kDirectoryExport, d); code != kViewLoaded) return code;

  std::uint64_t available = 0;
  const std::uint8_t* p = GetPointer(d.rva, &available);
  if (!p || available < PeExportDirectory::kSize) return kViewMalformed;
  const BoundedReader r(p, available);
  PeExportDirectory& e = view.directory;
  e.Characteristics = r.le32(0);
  e.TimeDateStamp = r.le32(4);
  e.MajorVersion = r.le16(8);
  e.MinorVersion = r.le16(10);
  e.Name = r.le32(12);
  e.Base = r.le32(16);
  e.NumberOfFunctions = r.le32(20);
  e.NumberOfNames = r.le32(24);
  e.AddressOfFunctions = r.le32(28);
  e.AddressOfNames = r.le32(32);
  e.AddressOfNameOrdinals = r.le32(36);
  view.moduleName = stringAt(e.Name);
  if (e.NumberOfFunctions > kMaxExportEntries) return kViewMalformed;

  view.functionRvas.data = GetPointer(e.AddressOfFunctions, &view.functionRvas.available);
  if (view.functionRvas.mapped()) {
    // The smaller of the declared count and what is mapped: 5000 functions with only 400 bytes
    // behind the table give 100 slots.
    const std::uint64_t slots = std::min<std::uint64_t>(e.NumberOfFunctions, view.functionRvas.available / 4);
    view.forwarders.resize(static_cast<std::size_t>(slots));
    view.hasForwarders = true;
    for (std::uint64_t i = 0; i < slots; ++i) {
      std::uint32_t rva = 0;
      // A function rva that points back into the export directory is the address of a forwarder
      // string, not of code. The other slots keep a null PeString, so an index here is still the
      // function index.
      if (view.functionRvas.u32(i, rva) && insideDirectory(rva, d)) view.forwarders[i] = stringAt(rva);
    }
  }

  if (e.AddressOfNames == 0) return kViewLoaded;
  view.nameRvas.data = GetPointer(e.AddressOfNames, &view.nameRvas.available);
  view.nameOrdinals.data = GetPointer(e.AddressOfNameOrdinals, &view.nameOrdinals.available);
  if (!view.nameRvas.mapped()) return kViewLoaded;
  if (e.NumberOfNames > kMaxExportEntries) {
    view.clear();
    return kViewTooLarge;
  }
  // Sized by the declared count even if the rva table is shorter. The names cut off at the end
  // keep null data, which compares above any wanted name, so the search in ordinalOf still works.
  view.names.resize(e.NumberOfNames);
  view.hasNames = true;
  for (std::uint32_t i = 0; i < e.NumberOfNames; ++i) {
    std::uint32_t rva = 0;
    if (view.nameRvas.u32(i, rva)) view.names[i] = stringAt(rva);
  }
  return kViewLoaded;
}

int PeParser::LoadDirectory(std::uint32_t index, PeImportTable& view) const {
  view.clear();
  PeDataDirectory d;
  if (const int code = directoryFor(index, kDirectoryImport, d); code != kViewLoaded) return code;
  if (d.size <= kImportDescriptorSize) return kViewLoaded;

  struct Descriptor {
    std::uint32_t fields[5];
  };
  std::vector<Descriptor> found;
  // The last slot is left for the terminator and not read: with size 60, k = 1 gives 20 * 3 >= 60
  // and the walk stops after two descriptors.
  for (std::uint64_t k = 0;; ++k) {
    const std::uint64_t at = std::uint64_t{d.rva} + kImportDescriptorSize * k;
    if (at > 0xFFFFFFFFu) break;
    std::uint64_t available = 0;
    const std::uint8_t* p = GetPointer(static_cast<std::uint32_t>(at), &available);
    if (!p || available < kImportDescriptorSize) break;
    const BoundedReader r(p, available);
    Descriptor descriptor{{r.le32(0), r.le32(4), r.le32(8), r.le32(12), r.le32(16)}};
    if (descriptor.fields[3] == 0 && descriptor.fields[4] == 0) break;
    found.push_back(descriptor);
    // The directory may end without a terminating descriptor.
    if (kImportDescriptorSize * (k + 2) >= d.size) break;
  }

  const bool wide = optionalHeader64 != nullptr;
  const std::uint64_t thunkSize = wide ? 8 : 4;
  std::uint64_t totalEntries = 0;
  view.modules.reserve(found.size());
  for (const Descriptor& descriptor : found) {
    PeImportModule& module = view.modules.emplace_back();
    module.OriginalFirstThunk = descriptor.fields[0];
    module.TimeDateStamp = descriptor.fields[1];
    module.ForwarderChain = descriptor.fields[2];
    module.Name = descriptor.fields[3];
    module.FirstThunk = descriptor.fields[4];
    module.name = stringAt(module.Name);
    // Updated with each module, so a return from the middle of the loop leaves count equal to the
    // number of modules kept.
    view.count = static_cast<std::int32_t>(view.modules.size());

    PeTable thunks;
    // The lookup table comes first because binding can leave addresses instead of name references
    // in the FirstThunk table. That table serves when the first is zero or does not map; with
    // neither, the module stays in the list without entries.
    if (module.OriginalFirstThunk != 0) thunks.data = GetPointer(module.OriginalFirstThunk, &thunks.available);
    if (!thunks.mapped()) thunks.data = GetPointer(module.FirstThunk, &thunks.available);
    if (!thunks.mapped()) continue;

    auto thunkAt = [&](std::uint64_t i, std::uint64_t& value) {
      if (wide) return thunks.u64(i, value);
      std::uint32_t narrow = 0;
      const bool ok = thunks.u32(i, narrow);
      value = narrow;
      return ok;
    };
    std::uint64_t count = 0;
    // The limit is tested before the read, so a list without a zero thunk stops at 2000. The end
    // of the mapped bytes ends a list just as a zero thunk does.
    for (std::uint64_t value = 0; count < kMaxThunksPerModule && thunkAt(count, value) && value != 0;) ++count;
    if (count >= kMaxThunksPerModule) continue;
    totalEntries += count;
    // 50 modules of 1,999 entries make 99,950 and pass; one more makes 101,949, and the whole view
    // is dropped.
    if (totalEntries > kMaxImportEntries) {
      view.clear();
      return kViewTooLarge;
    }

    module.entries.resize(static_cast<std::size_t>(count));
    module.entryCount = static_cast<std::int32_t>(count);
    const std::uint64_t topBit = std::uint64_t{1} << (thunkSize * 8 - 1);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t value = 0;
      thunkAt(i, value);
      PeImportEntry& entry = module.entries[static_cast<std::size_t>(i)];
      if (value & topBit) {
        entry.byOrdinal = 1;
        entry.ordinal = static_cast<std::uint16_t>(value);
        continue;
      }
      // For 4-byte thunks the mask changes nothing, as the branch above took those with the top
      // bit set. For 8-byte thunks it clears bit 31 of the low half and keeps the rva to 31 bits.
      entry.hintNameRva = static_cast<std::uint32_t>(value) & ~kHighBit;
      std::uint64_t available = 0;
      if (const std::uint8_t* hint = GetPointer(entry.hintNameRva, &available); hint && available >= 2)
        entry.hint = static_cast<std::uint16_t>(hint[0] | hint[1] << 8);
      entry.name = stringAt(entry.hintNameRva + 2);
      // Only an rva that does not map counts as malformed. A mapped name without a terminator is
      // kept, and view() shows it as empty.
      if (!entry.name.data) return kViewMalformed;  // count covers this module, so clear frees it
    }
  }
  return kViewLoaded;
}

int PeParser::LoadDirectory(std::uint32_t index, PeResourceSection& view) const {
  view = PeResourceSection();
  PeDataDirectory d;
  if (const int code = directoryFor(index, kDirectoryResource, d); code != kViewLoaded) return code;
  if (d.size < 8) return kViewMalformed;
  std::uint64_t available = 0;
  const std::uint8_t* p = GetPointer(d.rva, &available);
  if (!p) return kViewMalformed;
  view.data = p;
  view.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(d.size, available));
  view.parser = this;
  return kViewLoaded;
}

int PeParser::LoadDirectory(std::uint32_t index, PeRelocationList& view) const {
  view.clear();
  PeDataDirectory d;
  if (const int code = directoryFor(index, kDirectoryBaseRelocation, d); code != kViewLoaded) return code;
  std::uint64_t available = 0;
  const std::uint8_t* p = GetPointer(d.rva, &available);
  if (!p) return kViewMalformed;
  const std::uint64_t size = std::min<std::uint64_t>(d.size, available);
  const BoundedReader r(p, size);
  if (size < 8 || r.le32(0) == 0) return kViewLoaded;

  for (std::uint64_t at = 0; r.contains(at, 8);) {
    const std::uint32_t page = r.le32(at);
    if (page == 0) break;
    // Unsigned on purpose: a SizeOfBlock below 8 wraps to a count far over the limit.
    const std::uint32_t count = (r.le32(at + 4) - 8) / 2;
    // A SizeOfBlock of 16 gives 4 entries; one of 4 wraps to 0x7FFFFFFE and is refused here.
    if (count > kMaxRelocationsPerBlock) {
      view.clear();
      return kViewTooLarge;
    }
    PeRelocationBlock& block = view.blocks.emplace_back();
    block.pageRva = page;
    block.count = count;
    block.entries.reserve(count);
    for (std::uint32_t j = 0; j < count; ++j) {
      std::uint16_t entry = 0;
      if (!r.readLE16(at + 8 + 2 * std::uint64_t{j}, entry)) {
        view.clear();
        return kViewTooLarge;
      }
      block.entries.push_back(entry);
    }
    // An odd count is padded to a 4-byte boundary: 3 entries advance by 16 bytes, not 14. The step
    // is at least 8, so the loop ends even if every block is empty.
    at += 8 + 2 * (std::uint64_t{count} + (count & 1));
  }
  return kViewLoaded;
}

int PeParser::LoadDirectory(std::uint32_t index, PeTlsDirectory& view) const {
  view = PeTlsDirectory();
  PeDataDirectory d;
  if (const int code = directoryFor(index, kDirectoryTls, d); code != kViewLoaded) return code;
  std::uint64_t available = 0;
  const std::uint8_t* p = GetPointer(d.rva, &available);
  const bool wide = optionalHeader64 != nullptr;
  if (!p || available < (wide ? kTlsSize64 : kTlsSize32)) return kViewMalformed;
  const BoundedReader r(p, available);
  // The directory holds virtual addresses, so the image base has to come off. The low halves are
  // enough, because the subtraction is modulo 2^32: 0x140012340 with base 0x140000000 gives
  // 0x40012340 - 0x40000000 = 0x12340.
  const auto imageBaseLow = static_cast<std::uint32_t>(imageBase());
  if (wide) {
    view.StartAddressOfRawData64 = r.le64(0);
    view.EndAddressOfRawData64 = r.le64(8);
    view.AddressOfIndex64 = r.le64(16);
    view.AddressOfCallBacks64 = r.le64(24);
    view.SizeOfZeroFill = r.le32(32);
    view.Characteristics = r.le32(36);
    const std::uint32_t rva = static_cast<std::uint32_t>(view.AddressOfCallBacks64) - imageBaseLow;
    view.callbacks64.data = GetPointer(rva, &view.callbacks64.available);
  } else {
    view.StartAddressOfRawData32 = r.le32(0);
    view.EndAddressOfRawData32 = r.le32(4);
    view.AddressOfIndex32 = r.le32(8);
    view.AddressOfCallBacks32 = r.le32(12);
    view.SizeOfZeroFill = r.le32(16);
    view.Characteristics = r.le32(20);
    view.callbacks32.data = GetPointer(view.AddressOfCallBacks32 - imageBaseLow, &view.callbacks32.available);
  }
  return kViewLoaded;
}

int PeParser::LoadDirectory(std::uint32_t index, PeBoundImports& view) const {
  view = PeBoundImports();
  PeDataDirectory d;
  if (const int code = directoryFor(index, kDirectoryBoundImport, d); code != kViewLoaded) return code;
  std::uint64_t available = 0;
  view.first = GetPointer(d.rva, &available);
  if (!view.first) return kViewMalformed;
  view.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(d.size, available));
  return kViewLoaded;
}

// ---- Export lookup ----

int PeParser::FindExport(const char* moduleName, std::uint16_t hint, const char* exportName, std::uint16_t ordinal,
                         std::uint32_t& rva, PeString& forwarder) const {
  // Reset first, so with each failure code the caller finds rva 0 and a null forwarder.
  rva = 0;
  forwarder = PeString();
  if (!parsed || directoryCount <= kDirectoryExport || directories[kDirectoryExport].size == 0)
    return kExportNoDirectory;
  const PeDataDirectory d = directories[kDirectoryExport];
  std::uint64_t available = 0;
  const std::uint8_t* p = GetPointer(d.rva, &available);
  if (!p || available < PeExportDirectory::kSize) return kExportNoDirectory;
  const BoundedReader r(p, available);
  const std::uint32_t name = r.le32(12);
  const std::uint32_t base = r.le32(16);
  const std::uint32_t functionCount = r.le32(20);
  const std::uint32_t nameCount = r.le32(24);
  PeTable functions;
  functions.data = GetPointer(r.le32(28), &functions.available);
  const std::uint32_t namesRva = r.le32(32);
  const std::uint32_t ordinalsRva = r.le32(36);

  if (moduleName && stringAt(name).compare(moduleName) != 0) return kExportOtherModule;

  std::uint32_t functionIndex = 0;
  if (exportName) {
    const std::string_view wanted(exportName);
    if (namesRva == 0 || nameCount == 0) return kExportNotFound;
    PeTable names;
    names.data = GetPointer(namesRva, &names.available);
    if (!names.mapped()) return kExportNotFound;
    auto nameAt = [&](std::uint64_t i, PeString& out) {
      std::uint32_t at = 0;
      if (!names.u32(i, at)) return false;
      out = stringAt(at);
      return true;
    };
    PeString candidate;
    std::uint64_t index = 0;
    // The hint counts only if the name at that index really matches; a wrong one costs a single
    // comparison before the search.
    if (hint < nameCount && nameAt(hint, candidate) && candidate.compare(wanted) == 0) {
      index = hint;
    } else {
      std::uint64_t lo = 0;
      std::uint64_t hi = nameCount;
      // The same search as in ordinalOf, but on the mapped table itself, so nameCount needs no
      // cap: the interval halves each turn, and an index past the mapped bytes ends in
      // kExportNotFound.
      while (lo + 1 < hi) {
        const std::uint64_t mid = (lo + hi) / 2;
        if (!nameAt(mid, candidate)) return kExportNotFound;
        if (candidate.compare(wanted) > 0)
          hi = mid;
        else
          lo = mid;
      }
      if (!nameAt(lo, candidate) || candidate.compare(wanted) != 0) return kExportNotFound;
      index = lo;
    }
    PeTable ordinals;
    ordinals.data = GetPointer(ordinalsRva, &ordinals.available);
    std::uint16_t slot = 0;
    // A name's index is not its function's index. If name 5 has 2 in the ordinal table, function 2
    // is meant, and base plays no part.
    if (!ordinals.mapped() || !ordinals.u16(index, slot)) return kExportNotFound;
    functionIndex = slot;
  } else {
    // Ordinal 7 with base 5 gives index 2. An ordinal below base wraps to a large index, 3 with
    // base 5 to 0xFFFE, which the count test refuses unless the function table is that long.
    functionIndex = static_cast<std::uint16_t>(ordinal - base);
    if (functionIndex >= functionCount) return kExportNotFound;
  }

  std::uint32_t function = 0;
  if (!functions.mapped() || !functions.u32(functionIndex, function)) return kExportNotFound;
  // A forwarder leaves rva at 0 and a code address leaves forwarder null, so after kExportFound
  // the caller has to look at forwarder before using rva.
  if (insideDirectory(function, d)) {
    forwarder = stringAt(function);
  } else {
    rva = function;
  }
  return kExportFound;
}
