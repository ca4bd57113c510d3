#pragma once

#include <cstdint>
#include <string>

#include "foundation/BoundedReader.h"
#include "parsers/pe/PeDataDirectory.h"
#include "parsers/pe/PeDirectoryViews.h"
#include "parsers/pe/PeSectionHeader.h"

// Reads a Windows PE image (PE32 or PE32+) that lies in memory as the raw bytes of a file,
// without loading or relocating it. Every pointer it hands out points into the caller's bytes,
// and every field is read through one BoundedReader over those bytes.
//
// Offsets, sizes and the image length are 64-bit: the format's fields are 32-bit, but sums of
// them (raw start + raw size, a rounded size) and the length of a mapped file are not, and
// folding them back into 32 bits would move reads or hide overlay bytes.
class PeParser {
 public:
  static constexpr int kValid = 0;
  static constexpr int kCannotOpen = 1;
  static constexpr int kNotPe = 2;

  static constexpr std::uint32_t kMaxDirectories = 32;
  static constexpr std::int32_t kMaxSections = 96;
  // Asks RvaToOffset for the end of the last table entry's raw data.
  static constexpr std::uint32_t kEndOfSectionsRva = 0xFFFFFFFFu;

  static constexpr std::uint16_t kMagicPe32 = 0x10b;
  static constexpr std::uint16_t kMagicPe32Plus = 0x20b;

  // Directory indices the other engines ask for.
  static constexpr std::uint32_t kDirectoryExport = 0;
  static constexpr std::uint32_t kDirectoryImport = 1;
  static constexpr std::uint32_t kDirectoryResource = 2;
  static constexpr std::uint32_t kDirectoryCertificate = 4;
  static constexpr std::uint32_t kDirectoryBaseRelocation = 5;
  static constexpr std::uint32_t kDirectoryTls = 9;
  static constexpr std::uint32_t kDirectoryBoundImport = 11;

  PeParser();
  ~PeParser();
  PeParser(const PeParser&) = delete;
  PeParser& operator=(const PeParser&) = delete;

  // 0 valid PE, 2 not a valid PE. The bytes stay the caller's.
  int Attach(const void* bytes, std::uint64_t length);
  // 0 valid, 1 the file cannot be opened or mapped, 2 not a valid PE. On 0 the parser owns the
  // mapping until Close, another Attach/Open, or destruction.
  int Open(const std::wstring& path);
  void Close();
  int Parse();

  // True when [p, p + n) is not wholly inside the image. A range ending exactly at the image end
  // is inside.
  bool IsOutOfImage(const void* p, std::int64_t n) const;
  bool RvaToOffset(std::uint32_t rva, std::uint64_t& offset, std::uint64_t* available = nullptr) const;
  const std::uint8_t* GetPointer(std::uint32_t rva, std::uint64_t* available = nullptr) const;
  bool HasDirectory(std::uint32_t index) const;

  // ---- Directory views. 0 loaded (or empty), -1 not parsed or no such directory entry,
  // -2 directory absent or index without this view, -3 malformed, -4 too large or truncated.
  static constexpr int kViewLoaded = 0;
  static constexpr int kViewNotParsed = -1;
  static constexpr int kViewAbsent = -2;
  static constexpr int kViewMalformed = -3;
  static constexpr int kViewTooLarge = -4;
  int LoadDirectory(std::uint32_t index, PeExportTable& view) const;
  int LoadDirectory(std::uint32_t index, PeImportTable& view) const;
  int LoadDirectory(std::uint32_t index, PeResourceSection& view) const;
  int LoadDirectory(std::uint32_t index, PeRelocationList& view) const;
  int LoadDirectory(std::uint32_t index, PeTlsDirectory& view) const;
  int LoadDirectory(std::uint32_t index, PeBoundImports& view) const;

  // An export by name (exportName not empty; hint is the index to try first) or by ordinal.
  // 0 found (rva 0 and the forwarder text for a forwarded export), -1 no export directory,
  // -2 moduleName given and different, -3 not found.
  static constexpr int kExportFound = 0;
  static constexpr int kExportNoDirectory = -1;
  static constexpr int kExportOtherModule = -2;
  static constexpr int kExportNotFound = -3;
  int FindExport(const char* moduleName, std::uint16_t hint, const char* exportName, std::uint16_t ordinal,
                 std::uint32_t& rva, PeString& forwarder) const;
  // The string at rva with the bytes its region holds; unreadable when the rva does not map.
  PeString stringAt(std::uint32_t rva) const;

  // ---- Header fields, read through the reader (0 when not parsed). ----
  const BoundedReader& reader() const { return reader_; }
  std::uint64_t optionalHeaderOffset() const { return ntHeaderOffset + 24; }
  std::uint16_t machine() const;
  std::uint16_t sizeOfOptionalHeader() const;
  std::uint16_t characteristics() const;
  std::uint16_t magic() const;
  std::uint32_t addressOfEntryPoint() const;
  std::uint32_t sectionAlignment() const;
  std::uint32_t fileAlignment() const;
  std::uint32_t sizeOfImage() const;
  std::uint32_t sizeOfHeaders() const;
  std::uint32_t numberOfRvaAndSizes() const;
  std::uint16_t subsystem() const;
  std::uint64_t imageBase() const;
  // Section i of the table (table order); all zero for an index outside [0, sectionCount).
  PeSectionHeader section(std::int32_t index) const;
  std::uint64_t sectionTableOffset() const { return sections ? static_cast<std::uint64_t>(sections - image) : 0; }

  // ---- Members, in the order the other engines know them. ----
  std::uint32_t ntHeaderOffset = 0;
  const std::uint8_t* ntHeaders = nullptr;
  const std::uint8_t* optionalHeader = nullptr;
  const std::uint8_t* optionalHeader32 = nullptr;
  const std::uint8_t* optionalHeader64 = nullptr;
  PeDataDirectory directories[kMaxDirectories] = {};
  std::uint32_t directoryCount = 0;
  const std::uint8_t* sections = nullptr;
  std::int32_t sectionCount = 0;
  std::uint64_t overlayOffset = 0;
  std::uint64_t overlaySize = 0;
  const std::uint8_t* overlay = nullptr;
  std::int32_t parsed = 0;
  std::uint64_t imageSize = 0;
  std::int32_t ownsMapping = 0;
  std::int32_t fileDescriptor = -1;
  const std::uint8_t* image = nullptr;

 private:
  void releaseOwnedMapping();
  void clearParseState();
  bool rangeInside(std::uint64_t offset, std::uint64_t length) const { return reader_.contains(offset, length); }
  std::uint64_t rawStart(const PeSectionHeader& s) const;
  void normaliseDirectories();
  void ComputeOverlay();
  // The directory entry for a view: kViewLoaded with it, or the code that ends the load.
  int directoryFor(std::uint32_t index, std::uint32_t wanted, PeDataDirectory& entry) const;

  // The section table's placement fields and the header limit, decoded once by Parse: every
  // RVA lookup walks them, and the directory views make one lookup per name.
  struct SectionSpan {
    std::uint32_t virtualAddress = 0;
    std::uint32_t sizeOfRawData = 0;
    std::uint64_t rawStart = 0;  // PointerToRawData rounded down to the file alignment
  };
  void decodeSpans();

  BoundedReader reader_;
  SectionSpan spans_[kMaxSections] = {};
  std::uint64_t headerLimit_ = 0;
};
