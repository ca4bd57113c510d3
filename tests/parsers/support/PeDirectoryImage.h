#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "parsers/support/PeImageBuilder.h"

// Lays out data-directory structures (exports, imports, TLS, relocations, resources, bound
// imports) in one ".data" section of a built PE32 or PE32+ image, the way a linker would, so the
// directory views can be checked against an independent reader.
class PeDirectoryImage {
 public:
  static constexpr std::uint32_t kSectionRva = 0x1000;
  static constexpr std::uint32_t kSectionRaw = 0x400;

  explicit PeDirectoryImage(bool pe32Plus);

  struct Export {
    std::string name;       // empty: exported by ordinal only
    std::uint32_t rva = 0;  // ignored for a forwarder
    std::string forwarder;  // "MODULE.Name" or empty
  };
  // Names are sorted as a loader expects; ordinals are base + position in the list.
  void addExports(const std::string& module, std::uint32_t base, const std::vector<Export>& exports);

  struct Import {
    std::string name;  // by name when not empty
    std::uint16_t hint = 0;
    std::uint16_t ordinal = 0;
  };
  void addImports(const std::vector<std::pair<std::string, std::vector<Import>>>& modules);
  // TLS directory whose callback array holds these virtual addresses.
  void addTls(const std::vector<std::uint64_t>& callbacks);
  // One block per page, each with the given number of HIGHLOW/DIR64 entries.
  void addRelocations(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pages);
  // A root resource directory with named and numbered entries, each a one-entry subdirectory.
  void addResources(const std::vector<std::string>& names, const std::vector<std::uint16_t>& ids);
  void addBoundImports(const std::vector<std::pair<std::uint32_t, std::string>>& modules);

  // Raw writes into the section, returning the RVA of what was written.
  std::uint32_t put(const std::vector<std::uint8_t>& bytes, std::uint32_t align = 4);
  std::uint32_t putString(const std::string& text);
  void set32(std::uint32_t rva, std::uint32_t value);
  void directory(std::uint32_t index, std::uint32_t rva, std::uint32_t size);

  std::uint64_t imageBase() const { return spec_.pe32Plus ? 0x140000000ull : 0x400000ull; }
  std::vector<std::uint8_t> build() const;
  PeImageSpec& spec() { return spec_; }

 private:
  PeImageSpec spec_;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> boundBytes_;  // written into the headers at 0x300
};
