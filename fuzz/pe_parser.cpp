// Hostile PE images: parse, map every RVA the headers name, and hash the sections the way a scan
// does (with signature sets whose sizes cover common section sizes, so sections get hashed, and
// which hold the MD5 and SHA-1 of one known 512-byte section body, so a section can be found and
// confirmed). One set stages its records, one writes them through; both are saved and loaded
// again as a scan finds them.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engines/hashes/HashSignatureDatabase.h"
#include "parsers/pe/PeParser.h"
#include "foundation/Md5Digest.h"
#include "foundation/Sha1Digest.h"
#include "support/ScratchDirectory.h"

namespace {

// The section body the seeds carry: 512 bytes counting up by 7.
void knownSection(std::uint8_t out[512]) {
  // The cast keeps the low byte: i = 37 gives 259, stored as 3.
  for (int i = 0; i < 512; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
}

// The building object goes out of scope before a second one loads the same path, so matching runs
// on what was read back from disk. Each set needs its own name, or one would overwrite the other's
// files.
std::unique_ptr<HashSignatureDatabase> signatureSet(const char* name, bool writeThrough) {
  const std::string path = fuzzScratchDirectory() + "/" + name;
  {
    HashSignatureDatabase built(64);
    built.setPath(path);
    if (writeThrough) built.setWriteThrough();
    built.create();
    const std::uint8_t zero[16] = {};
    // The mask keeps the ids non-negative and apart from ids 1 to 4 below: 0x200 gives 512,
    // 0x80000000 gives 0 and 0xFFFFFFFF gives 32767.
    for (std::uint32_t size : {0x10u, 0x40u, 0x100u, 0x180u, 0x200u, 0x400u, 0x1000u, 0x80000000u, 0xFFFFFFFFu})
      built.addHash(static_cast<std::int32_t>(size & 0x7FFF), zero, size);
    std::uint8_t body[512], md5[16], sha1[20];
    knownSection(body);
    md5Digest(md5, body, sizeof body);
    Sha1Digest digest;
    digest.init();
    digest.update(body, sizeof body);
    digest.final(sha1);
    // Three records share one MD5 and size: id 1 carries no SHA-1, id 2 the body's own, and id 3
    // one not computed from the body, so a found section meets each case of confirmation.
    built.addHash(1, md5, sizeof body);
    built.addHash(2, md5, sizeof body, sha1);
    std::uint8_t otherSha1[20] = {};
    built.addHash(3, md5, sizeof body, otherSha1);
    built.addHashText(4, "00112233445566778899aabbccddeeff", "512");
    built.save();
  }
  auto loaded = std::make_unique<HashSignatureDatabase>(64);
  loaded->setPath(path);
  if (!loaded->exists() || !loaded->load()) std::abort();
  return loaded;
}

// A null pointer or a zero count is passed over, so callers can hand in lookup results unchecked;
// with a count of zero, available - 1 would wrap.
void touch(const std::uint8_t* p, std::uint64_t available) {
  // Reading the first and last byte lets the sanitizer check the available count.
  if (p && available) {
    // Volatile keeps the compiler from dropping reads whose values are not used.
    volatile std::uint8_t sink = p[0];
    sink = p[available - 1];
    (void)sink;
  }
}

void touchString(const PeString& s) {
  const std::string_view text = s.view();
  // One byte more than the text is claimed, so the byte that follows it must be readable too: for
  // a 5-character name, index 5.
  if (!text.empty()) touch(reinterpret_cast<const std::uint8_t*>(text.data()), text.size() + 1);
}

// Every directory view, and the export lookup for each name and ordinal the view holds.
void exerciseViews(const PeParser& pe) {
  PeExportTable exports;
  if (pe.LoadDirectory(PeParser::kDirectoryExport, exports) == PeParser::kViewLoaded) {
    touchString(exports.moduleName);
    std::uint32_t rva = 0;
    PeString forwarder;
    // The cap of 64 bounds the work when an image declares a huge name table.
    for (std::size_t i = 0; i < exports.names.size() && i < 64; ++i) {
      touchString(exports.names[i]);
      // The copy guarantees the terminating NUL that c_str() needs; a view alone does not.
      const std::string name(exports.names[i].view());
      exports.ordinalOf(name);
      pe.FindExport(nullptr, static_cast<std::uint16_t>(i), name.c_str(), 0, rva, forwarder);
      touchString(forwarder);
    }
    // Ordinals are tried from Base upwards whatever the table's length, so some may lie past its
    // end. The cast wraps at 16 bits: Base 0xFFF0 with o = 16 asks for ordinal 0.
    for (std::uint32_t o = 0; o < 64; ++o)
      pe.FindExport(nullptr, 0, nullptr, static_cast<std::uint16_t>(exports.directory.Base + o), rva, forwarder);
    for (const PeString& f : exports.forwarders) touchString(f);
  }
  PeImportTable imports;
  pe.LoadDirectory(PeParser::kDirectoryImport, imports);
  for (const PeImportModule& m : imports.modules) {
    m.normalizedName();
    for (const PeImportEntry& e : m.entries) touchString(e.name);
  }
  PeResourceSection resources;
  if (pe.LoadDirectory(PeParser::kDirectoryResource, resources) == PeParser::kViewLoaded) {
    for (std::uint32_t i = 0; i < 16; ++i) {
      // Entries of 8 bytes follow the 16-byte root directory header, so entry 2 is at offset 32.
      // The header's entry count is not consulted, so bytes beyond the real entries are tried as
      // entries too.
      const std::uint8_t* raw = resources.at(16 + 8 * i, 8);
      if (!raw) break;
      // The fields are little-endian. The top byte is widened first because shifting a promoted
      // int by 24 could run into its sign bit.
      PeResourceEntry entry{
          static_cast<std::uint32_t>(raw[0] | raw[1] << 8 | raw[2] << 16 | std::uint32_t{raw[3]} << 24),
          static_cast<std::uint32_t>(raw[4] | raw[5] << 8 | raw[6] << 16 | std::uint32_t{raw[7]} << 24)};
      resources.nameString(entry);
      // The high bit of the offset tells a subdirectory from a data entry; either structure starts
      // with 16 bytes that must be readable.
      if (entry.offset & 0x80000000u)
        touch(entry.subdirectory(resources), 16);
      else
        touch(entry.dataEntry(resources), 16);
    }
  }
  PeRelocationList relocations;
  pe.LoadDirectory(PeParser::kDirectoryBaseRelocation, relocations);
  PeTlsDirectory tls;
  if (pe.LoadDirectory(PeParser::kDirectoryTls, tls) == PeParser::kViewLoaded) {
    touch(tls.callbacks32.data, tls.callbacks32.available);
    touch(tls.callbacks64.data, tls.callbacks64.available);
  }
  PeBoundImports bound;
  if (pe.LoadDirectory(PeParser::kDirectoryBoundImport, bound) == PeParser::kViewLoaded) touch(bound.first, bound.size);
}

}  // namespace

// The same bytes opened as a file read the same, header field by header field.
void compareWithFile(const PeParser& pe, const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzzScratchDirectory() + "/image";
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    const bool written = std::fwrite(data, 1, size, file) == size;
    // A short write or failed close is a disk problem, not a parser fault, so the comparison is
    // dropped. The close is checked because buffered bytes may fail only there.
    if (std::fclose(file) != 0 || !written) return;
  }
  PeParser opened;
  // The caller comes here only after Attach accepted these bytes, so a refusal from Open is a
  // disagreement between the two.
  if (opened.Open(fuzzScratchWide(path)) != PeParser::kValid) __builtin_trap();
  if (opened.sizeOfOptionalHeader() != pe.sizeOfOptionalHeader() || opened.characteristics() != pe.characteristics() ||
      opened.sectionAlignment() != pe.sectionAlignment() || opened.sizeOfImage() != pe.sizeOfImage() ||
      opened.numberOfRvaAndSizes() != pe.numberOfRvaAndSizes() || opened.subsystem() != pe.subsystem() ||
      opened.imageBase() != pe.imageBase() || opened.sectionCount != pe.sectionCount)
    __builtin_trap();
  const std::uint8_t* start = opened.GetPointer(0);
  // Checks both sides of the boundary: with 1024 bytes, offset 0 must be inside and offset 1024,
  // one past the last byte, outside.
  if (start && (opened.IsOutOfImage(start, 1) || !opened.IsOutOfImage(start + size, 1))) __builtin_trap();
  opened.Close();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PeParser pe;
  if (pe.Attach(data, size) != PeParser::kValid) return 0;
  compareWithFile(pe, data, size);

  for (std::uint32_t i = 0; i < pe.directoryCount; ++i) {
    std::uint64_t available = 0;
    // The certificate directory is left out because its address field is a file offset, not an
    // RVA.
    if (i != PeParser::kDirectoryCertificate && pe.HasDirectory(i)) {
      const std::uint8_t* p = pe.GetPointer(pe.directories[i].rva, &available);
      touch(p, available);
      if (p && pe.directories[i].size > available) __builtin_trap();  // normalisation must cut it
    }
  }
  const std::uint32_t probes[] = {0, 1, pe.addressOfEntryPoint(), pe.sizeOfHeaders(), PeParser::kEndOfSectionsRva};
  for (std::uint32_t rva : probes) {
    std::uint64_t available = 0;
    touch(pe.GetPointer(rva, &available), available);
  }
  for (std::int32_t i = 0; i < pe.sectionCount; ++i) {
    const PeSectionHeader s = pe.section(i);
    // Start, middle and last raw byte: address 0x1000 with size 0x200 probes 0x1000, 0x1100 and
    // 0x11FF. The unsigned sums may wrap, and a size of 0 probes the address just before the
    // section, so GetPointer must cope with any value.
    for (std::uint32_t rva :
         {s.virtualAddress, s.virtualAddress + s.sizeOfRawData / 2, s.virtualAddress + s.sizeOfRawData - 1}) {
      std::uint64_t available = 0;
      touch(pe.GetPointer(rva, &available), available);
    }
  }
  touch(pe.overlay, pe.overlaySize);

  // Built once, on the first input that reaches this point, and reused by later runs, which spares
  // them the hashing and file work.
  static const std::unique_ptr<HashSignatureDatabase> staged = signatureSet("staged", false);
  static const std::unique_ptr<HashSignatureDatabase> writtenThrough = signatureSet("through", true);
  std::vector<std::int32_t> a = staged->match(data, size, &pe, false, nullptr);
  std::vector<std::int32_t> b = writtenThrough->match(data, size, &pe, false, nullptr);
  // Only the ids found have to agree, not the order in which the two sets report them; duplicates
  // still count.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) __builtin_trap();
  exerciseViews(pe);
  return 0;
}
