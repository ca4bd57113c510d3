/*
 * Validates the headers of a PE file held in memory and translates RVAs into file offsets. Attach
 * and Open both set image and imageSize and then run Parse, which checks the bytes from the MZ
 * mark to the section table, caches where the sections lie, trims the directory entries and finds
 * the overlay. GetPointer relies on RvaToOffset, which finds nothing until parsed is set. The
 * header accessors and section() decode their fields from the image on demand, so the bytes must
 * stay in place while the parser is used.
 */
#include "parsers/pe/PeParser.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Offsets inside the NT headers and the optional header.
constexpr std::uint64_t kLfanewOffset = 0x3C;
constexpr std::uint64_t kNtHeadersSize = 24;  // signature + file header
// The file-header offsets count from the PE signature and so include its 4 bytes: NumberOfSections
// lies 2 bytes into the file header, hence 4 + 2 = 6.
constexpr std::uint64_t kFileMachine = 4;
constexpr std::uint64_t kFileNumberOfSections = 6;
constexpr std::uint64_t kFileSizeOfOptionalHeader = 20;
constexpr std::uint64_t kFileCharacteristics = 22;

constexpr std::uint64_t kOptMagic = 0x00;
constexpr std::uint64_t kOptEntryPoint = 0x10;
constexpr std::uint64_t kOptTail = 0x18;  // where optionalHeader32/64 begin
constexpr std::uint64_t kOptImageBase32 = 0x1C;
constexpr std::uint64_t kOptImageBase64 = 0x18;
constexpr std::uint64_t kOptSectionAlignment = 0x20;
constexpr std::uint64_t kOptFileAlignment = 0x24;
constexpr std::uint64_t kOptSizeOfImage = 0x38;
constexpr std::uint64_t kOptSizeOfHeaders = 0x3C;
constexpr std::uint64_t kOptSubsystem = 0x44;  // the same place in both layouts
// PE32+ widens four stack and heap sizes from 4 to 8 bytes, which moves the count by 16: 0x5C +
// 0x10 = 0x6C.
constexpr std::uint64_t kOptRvaCount32 = 0x5C;
constexpr std::uint64_t kOptRvaCount64 = 0x6C;
constexpr std::uint64_t kOptDirectories32 = 0x60;
constexpr std::uint64_t kOptDirectories64 = 0x70;

}  // namespace

PeParser::PeParser() = default;

PeParser::~PeParser() { Close(); }

// Frees only what Open mapped; bytes given to Attach belong to the caller, so for them just the
// flag is reset. After an unmap the reader and the parse state are cleared too, since they refer
// to memory that is gone.
void PeParser::releaseOwnedMapping() {
  if (ownsMapping && image) {
    munmap(const_cast<std::uint8_t*>(image), static_cast<std::size_t>(imageSize));
    if (fileDescriptor >= 0) ::close(fileDescriptor);
    image = nullptr;
    imageSize = 0;
    fileDescriptor = -1;
    reader_ = BoundedReader();
    clearParseState();
  }
  ownsMapping = 0;
}

// Leaves image and imageSize alone, because Parse calls this with the new bytes already set.
// spans_ and headerLimit_ keep their old values, which RvaToOffset does not reach while parsed is
// 0.
void PeParser::clearParseState() {
  ntHeaderOffset = 0;
  ntHeaders = optionalHeader = optionalHeader32 = optionalHeader64 = nullptr;
  std::fill(std::begin(directories), std::end(directories), PeDataDirectory{});
  directoryCount = 0;
  sections = nullptr;
  sectionCount = 0;
  overlayOffset = 0;
  overlaySize = 0;
  overlay = nullptr;
  parsed = 0;
}

int PeParser::Attach(const void* bytes, std::uint64_t length) {
  // Has to come before image is overwritten, or it would unmap the caller's bytes instead of the
  // old mapping.
  releaseOwnedMapping();
  image = static_cast<const std::uint8_t*>(bytes);
  imageSize = image ? length : 0;
  ownsMapping = 0;
  return Parse();
}

int PeParser::Open(const std::wstring& path) {
  // Runs before the path is checked, so a failed Open still drops a file opened earlier.
  releaseOwnedMapping();
  // The path's characters carry bytes in their low halves; a path that would not fit the
  // platform's limit, or that holds a NUL, names no file we could open.
  if (path.empty() || path.size() >= PATH_MAX) return kCannotOpen;
  std::string bytes(path.size(), '\0');
  for (std::size_t i = 0; i < path.size(); ++i) {
    bytes[i] = static_cast<char>(static_cast<std::uint32_t>(path[i]) & 0xFF);
    if (bytes[i] == '\0') return kCannotOpen;
  }
  int fd = ::open(bytes.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kCannotOpen;
  off_t end = ::lseek(fd, 0, SEEK_END);
  // mmap rejects a length of 0, so an empty file is reported as one that cannot be opened.
  if (end <= 0) {
    ::close(fd);
    return kCannotOpen;
  }
  void* view = mmap(nullptr, static_cast<std::size_t>(end), PROT_READ, MAP_PRIVATE, fd, 0);
  if (view == MAP_FAILED) {
    ::close(fd);
    return kCannotOpen;
  }
  image = static_cast<const std::uint8_t*>(view);
  imageSize = static_cast<std::uint64_t>(end);
  int result = Parse();
  // Ownership is recorded only for a valid image. A rejected file is unmapped and closed right
  // here, because releaseOwnedMapping does nothing to a mapping that is not marked as owned.
  if (result == kValid) {
    ownsMapping = 1;
    fileDescriptor = fd;
  } else {
    munmap(view, static_cast<std::size_t>(end));
    ::close(fd);
    image = nullptr;
    imageSize = 0;
    reader_ = BoundedReader();
    fileDescriptor = -1;
  }
  return result;
}

void PeParser::Close() { releaseOwnedMapping(); }

// Compares addresses as integers, since p may point outside the image. A negative n is turned into
// a length without negating the smallest 64-bit value, which would overflow: for n = -4, -(-4 + 1)
// + 1 = 4, so p must lie at least 4 bytes into the image.
bool PeParser::IsOutOfImage(const void* p, std::int64_t n) const {
  if (!image) return true;
  const auto begin = reinterpret_cast<std::uintptr_t>(image);
  const auto end = begin + static_cast<std::uintptr_t>(imageSize);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  if (at < begin || at > end) return true;
  const std::uint64_t offset = at - begin;
  if (n >= 0) return !rangeInside(offset, static_cast<std::uint64_t>(n));
  // A negative length describes bytes before p; they must not start before the image.
  return static_cast<std::uint64_t>(-(n + 1)) + 1 > offset;
}

// An early return leaves parsed at 0, so RVA lookups fail even when some header pointers have
// already been set.
int PeParser::Parse() {
  clearParseState();
  reader_ = BoundedReader(image, imageSize);
  const BoundedReader& r = reader_;

  const std::uint8_t* mz = r.take(0, 2);
  if (!mz) return kNotPe;
  if (!((mz[0] == 'M' && mz[1] == 'Z') || (mz[0] == 'Z' && mz[1] == 'M'))) return kNotPe;

  std::uint32_t lfanew = 0;
  if (!r.readLE32(kLfanewOffset, lfanew)) return kNotPe;
  if (!rangeInside(lfanew, kNtHeadersSize)) return kNotPe;
  ntHeaderOffset = lfanew;
  ntHeaders = image + lfanew;

  const std::uint64_t opt = std::uint64_t{lfanew} + kNtHeadersSize;
  if (!rangeInside(opt, kOptTail)) return kNotPe;
  optionalHeader = image + opt;

  const std::uint16_t optMagic = r.le16(opt + kOptMagic);
  std::uint64_t directoriesAt = 0;
  std::uint64_t rvaCountAt = 0;
  if (optMagic == kMagicPe32) {
    // 24 + 72 = 96 = 0x60, where the PE32 directories begin, so this one check covers the fixed
    // fields up to and including the directory count. For PE32+ the sum is 24 + 88 = 112 = 0x70.
    if (!rangeInside(opt + kOptTail, 72)) return kNotPe;
    optionalHeader32 = image + opt + kOptTail;
    // rawStart divides by the file alignment, so zero is refused in both layouts. Zero section
    // alignment is refused for PE32 only; sectionAlignment() can return 0 for a PE32+ image.
    if (r.le32(opt + kOptFileAlignment) == 0 || r.le32(opt + kOptSectionAlignment) == 0) return kNotPe;
    directoriesAt = kOptDirectories32;
    rvaCountAt = kOptRvaCount32;
  } else if (optMagic == kMagicPe32Plus) {
    if (!rangeInside(opt + kOptTail, 88)) return kNotPe;
    optionalHeader64 = image + opt + kOptTail;
    if (r.le32(opt + kOptFileAlignment) == 0) return kNotPe;
    directoriesAt = kOptDirectories64;
    rvaCountAt = kOptRvaCount64;
  } else {
    return kNotPe;
  }

  const std::uint32_t rvaCount = r.le32(opt + rvaCountAt);
  // Keeps the loop below within the directories array.
  if (rvaCount > kMaxDirectories) return kNotPe;
  const std::uint16_t optSize = r.le16(lfanew + kFileSizeOfOptionalHeader);
  // Stops at the declared count or at the end of the optional header, whichever comes first. With
  // an optional header of 224 bytes, PE32 has room for (224 - 96) / 8 = 16 entries, even if the
  // count says more.
  for (std::uint64_t at = directoriesAt; at < optSize && directoryCount < rvaCount; at += 8) {
    if (!rangeInside(opt + at, 8)) return kNotPe;
    directories[directoryCount].rva = r.le32(opt + at);
    directories[directoryCount].size = r.le32(opt + at + 4);
    ++directoryCount;
  }

  const std::uint16_t count = r.le16(lfanew + kFileNumberOfSections);
  // spans_ has kMaxSections slots, and decodeSpans fills one per section.
  if (count > kMaxSections) return kNotPe;
  // The section table starts after the declared optional-header size, not after the last directory
  // read.
  const std::uint64_t table = opt + optSize;
  if (!rangeInside(table, std::uint64_t{PeSectionHeader::kSize} * count)) return kNotPe;
  sections = image + table;
  sectionCount = count;

  // Must be set before normaliseDirectories: its lookups fail while parsed is 0, and every entry
  // it looks up would be wiped. decodeSpans comes first because those lookups use its spans and
  // header limit.
  parsed = 1;
  decodeSpans();
  normaliseDirectories();
  ComputeOverlay();
  return kValid;
}

// The header region ends at SizeOfHeaders, the image end or the lowest non-zero section address,
// whichever is smallest. With SizeOfHeaders 0x2000 and a first section at 0x1000, RVAs from 0x1000
// on go to the sections.
void PeParser::decodeSpans() {
  headerLimit_ = std::min<std::uint64_t>(sizeOfHeaders(), imageSize);
  for (std::int32_t i = 0; i < sectionCount; ++i) {
    const PeSectionHeader s = section(i);
    spans_[i] = SectionSpan{s.virtualAddress, s.sizeOfRawData, rawStart(s)};
    if (s.virtualAddress != 0) headerLimit_ = std::min<std::uint64_t>(headerLimit_, s.virtualAddress);
  }
}

void PeParser::normaliseDirectories() {
  for (std::uint32_t i = 0; i < directoryCount; ++i) {
    // The certificate entry holds a file offset rather than an RVA, so it must not be translated
    // and keeps its raw values.
    if (i == kDirectoryCertificate) continue;
    PeDataDirectory& d = directories[i];
    if (d.rva == 0 && d.size == 0) continue;
    std::uint64_t available = 0;
    if (!GetPointer(d.rva, &available)) {
      // Zeroing the entry makes HasDirectory report it as absent, while directoryCount and the
      // other indices stay as they are.
      d = PeDataDirectory{};
      continue;
    }
    // The field is 32-bit; an available count past that (only possible past a 4 GiB image's
    // sections) is cut to what the field can say.
    const std::uint32_t fit = static_cast<std::uint32_t>(std::min<std::uint64_t>(available, 0xFFFFFFFFu));
    // A zero size becomes all the bytes left in the region, and a larger one is cut: 0x500 with
    // 0x200 available becomes 0x200.
    if (d.size == 0 || d.size > fit) d.size = fit;
  }
}

void PeParser::ComputeOverlay() {
  // Without a section table there is no raw section data to end, so the whole image counts as
  // headers and nothing as overlay.
  if (sectionCount <= 0) return;
  std::uint64_t rawEnd = 0;
  for (std::int32_t i = 0; i < sectionCount; ++i) {
    const PeSectionHeader s = section(i);
    // Uses the raw pointer as stored, without rawStart's rounding, and adds in 64 bits so the sum
    // cannot wrap. If the sections end at 0xA00 in an image of 0xC00 bytes, the overlay is 0x200
    // bytes at 0xA00.
    rawEnd = std::max(rawEnd, std::uint64_t{s.pointerToRawData} + s.sizeOfRawData);
  }
  if (rawEnd < imageSize) {
    overlayOffset = rawEnd;
    overlaySize = imageSize - rawEnd;
    overlay = image + rawEnd;
  }
}

std::uint64_t PeParser::rawStart(const PeSectionHeader& s) const {
  const std::uint32_t alignment = fileAlignment();
  if (alignment == 0) return s.pointerToRawData;  // cannot happen once parsed
  // Division works for any non-zero alignment, not just powers of two: 0x5F0 with alignment 0x200
  // gives 2 * 0x200 = 0x400.
  return std::uint64_t{s.pointerToRawData} / alignment * alignment;
}

// Tries the end-of-sections marker, then the headers, then the sections in table order. On failure
// offset and available are left untouched, so callers must check the result.
bool PeParser::RvaToOffset(std::uint32_t rva, std::uint64_t& offset, std::uint64_t* available) const {
  if (!parsed) return false;

  if (rva == kEndOfSectionsRva) {
    if (sectionCount <= 0) return false;
    // This is the last entry in table order, which need not be the one that ends furthest into the
    // file.
    const PeSectionHeader last = section(sectionCount - 1);
    const std::uint64_t end = rawStart(last) + last.sizeOfRawData;
    if (end >= imageSize) return false;
    offset = end;
    if (available) *available = imageSize - end;
    return true;
  }

  const std::uint64_t limit = headerLimit_;
  // Header bytes have the same offset in the file as in memory. RVA 0 maps even when the header
  // limit is 0, but then with no bytes available.
  if (rva < limit || rva == 0) {
    offset = rva;
    if (available) {
      const std::uint64_t toLimit = limit > rva ? limit - rva : 0;
      const std::uint64_t toEnd = imageSize > rva ? imageSize - rva : 0;
      *available = std::min(toLimit, toEnd);
    }
    return true;
  }

  for (std::int32_t i = 0; i < sectionCount; ++i) {
    const SectionSpan& s = spans_[i];
    // Only addresses backed by raw data match, so a section's zero-filled tail does not map. For a
    // section at 0x1000 with raw size 0x600 and raw start 0x400, RVA 0x1234 gives offset 0x634
    // with at most 0x3CC bytes available.
    if (rva < s.virtualAddress || rva >= std::uint64_t{s.virtualAddress} + s.sizeOfRawData) continue;
    const std::uint64_t delta = rva - s.virtualAddress;
    const std::uint64_t start = s.rawStart;
    // A section whose data lies past the image end is passed over, so a later overlapping one can
    // still match.
    if (start >= imageSize || start + delta >= imageSize) continue;
    offset = start + delta;
    if (available) *available = std::min<std::uint64_t>(s.sizeOfRawData - delta, imageSize - offset);
    return true;
  }
  return false;
}

const std::uint8_t* PeParser::GetPointer(std::uint32_t rva, std::uint64_t* available) const {
  std::uint64_t offset = 0;
  if (!RvaToOffset(rva, offset, available)) return nullptr;
  return image + offset;
}

bool PeParser::HasDirectory(std::uint32_t index) const {
  return index < directoryCount && index < kMaxDirectories &&
         (directories[index].size != 0 || directories[index].rva != 0);
}

std::uint16_t PeParser::machine() const { return ntHeaders ? reader_.le16(ntHeaderOffset + kFileMachine) : 0; }

std::uint16_t PeParser::sizeOfOptionalHeader() const {
  return ntHeaders ? reader_.le16(ntHeaderOffset + kFileSizeOfOptionalHeader) : 0;
}

std::uint16_t PeParser::characteristics() const {
  return ntHeaders ? reader_.le16(ntHeaderOffset + kFileCharacteristics) : 0;
}

// optionalHeader guarantees only the first 24 bytes, enough for the magic and the entry point. The
// accessors for later fields test optionalHeader32 or optionalHeader64, which Parse sets after the
// longer range check.
std::uint16_t PeParser::magic() const { return optionalHeader ? reader_.le16(optionalHeaderOffset() + kOptMagic) : 0; }

std::uint32_t PeParser::addressOfEntryPoint() const {
  return optionalHeader ? reader_.le32(optionalHeaderOffset() + kOptEntryPoint) : 0;
}

std::uint32_t PeParser::sectionAlignment() const {
  return (optionalHeader32 || optionalHeader64) ? reader_.le32(optionalHeaderOffset() + kOptSectionAlignment) : 0;
}

std::uint32_t PeParser::fileAlignment() const {
  return (optionalHeader32 || optionalHeader64) ? reader_.le32(optionalHeaderOffset() + kOptFileAlignment) : 0;
}

std::uint32_t PeParser::sizeOfImage() const {
  return (optionalHeader32 || optionalHeader64) ? reader_.le32(optionalHeaderOffset() + kOptSizeOfImage) : 0;
}

std::uint32_t PeParser::sizeOfHeaders() const {
  return (optionalHeader32 || optionalHeader64) ? reader_.le32(optionalHeaderOffset() + kOptSizeOfHeaders) : 0;
}

std::uint16_t PeParser::subsystem() const {
  return (optionalHeader32 || optionalHeader64) ? reader_.le16(optionalHeaderOffset() + kOptSubsystem) : 0;
}

std::uint32_t PeParser::numberOfRvaAndSizes() const {
  if (optionalHeader32) return reader_.le32(optionalHeaderOffset() + kOptRvaCount32);
  if (optionalHeader64) return reader_.le32(optionalHeaderOffset() + kOptRvaCount64);
  return 0;
}

std::uint64_t PeParser::imageBase() const {
  if (optionalHeader32) return reader_.le32(optionalHeaderOffset() + kOptImageBase32);
  if (optionalHeader64) return reader_.le64(optionalHeaderOffset() + kOptImageBase64);
  return 0;
}

// Returns a decoded copy, so changing it does not affect the image. Parse has already checked that
// the whole table lies inside the image, so a valid index keeps these reads in range.
PeSectionHeader PeParser::section(std::int32_t index) const {
  PeSectionHeader s;
  if (!sections || index < 0 || index >= sectionCount) return s;
  const std::uint64_t at =
      sectionTableOffset() + std::uint64_t{PeSectionHeader::kSize} * static_cast<std::uint32_t>(index);
  reader_.copy(at, s.name, sizeof s.name);
  s.virtualSize = reader_.le32(at + 8);
  s.virtualAddress = reader_.le32(at + 12);
  s.sizeOfRawData = reader_.le32(at + 16);
  s.pointerToRawData = reader_.le32(at + 20);
  s.pointerToRelocations = reader_.le32(at + 24);
  s.pointerToLinenumbers = reader_.le32(at + 28);
  s.numberOfRelocations = reader_.le16(at + 32);
  s.numberOfLinenumbers = reader_.le16(at + 34);
  s.characteristics = reader_.le32(at + 36);
  return s;
}
