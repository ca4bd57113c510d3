// The directory views (exports, imports, resources, relocations, TLS, bound imports) and the
// export lookup, against an independent PE reader on real and built images, and on the limits
// and hostile shapes the reader never sees.
#include <gtest/gtest.h>

#include <cstring>

#include "common/TempDir.h"
#include "parsers/pe/PeParser.h"
#include "parsers/support/PeDirectoryImage.h"
#include "parsers/support/PeView.h"

namespace {

using nlohmann::json;

// Bytes are read one at a time, so p needs no alignment and the host's byte order does not matter.
// There is no bounds check: callers must know that two bytes, or four for le32, are there.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | std::uint32_t{le16(p + 2)} << 16; }

// A built image of each kind with every directory the views read.
PeDirectoryImage richImage(bool pe32Plus) {
  PeDirectoryImage image(pe32Plus);
  // Ordinal base 7 gives these five exports the ordinals 7 to 11. The third has no name and can be
  // found by ordinal 9 alone; the fourth is a forwarder. IndexChecks relies on 6 and 12 being just
  // outside the range.
  image.addExports("rich.dll", 7,
                   {{"Zeta", 0x1004, ""},
                    {"alpha", 0x1008, ""},
                    {"", 0x100C, ""},
                    {"Fwd", 0, "KERNEL32.Sleep"},
                    {"Beta", 0x1001, ""}});
  // Entries with an empty name are imported by ordinal (33, 115 and 3), so both kinds of thunk get
  // compared, mixed within the first module.
  image.addImports({{"KERNEL32.dll", {{"Sleep", 12, 0}, {"", 0, 33}, {"ExitProcess", 4, 0}}},
                    {"ws2_32.dll", {{"", 0, 115}, {"", 0, 3}}}});
  const std::uint64_t base = image.imageBase();
  // TLS callbacks are stored as full addresses, not RVAs, hence the image base added to each.
  image.addTls({base + 0x1000, base + 0x1002});
  image.addRelocations({{0x1000, 5}, {0x2000, 2}});
  // One named type and two numeric ones, so the root directory holds entries of both kinds, three
  // in all.
  image.addResources({"MYTYPE"}, {3, 16});
  image.addBoundImports({{0x12345678, "KERNEL32.dll"}, {0x9ABC, "ws2_32.dll"}});
  return image;
}

// Compares every view of one file with the reader's view of it.
void expectViewsAgree(const std::vector<std::uint8_t>& bytes, const json& want) {
  // A failed ASSERT leaves this function but not the test, so the caller's loop goes on to the
  // next file; the trace tells which file a failure belongs to.
  SCOPED_TRACE(want["path"].get<std::string>());
  ASSERT_TRUE(want["valid"].get<bool>());
  PeParser pe;
  ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), PeParser::kValid);

  PeExportTable exports;
  const int exportCode = pe.LoadDirectory(PeParser::kDirectoryExport, exports);
  if (want["exports"].is_null()) {
    EXPECT_NE(exportCode, PeParser::kViewLoaded);
  } else {
    ASSERT_EQ(exportCode, PeParser::kViewLoaded);
    EXPECT_EQ(exports.moduleName.view(), want["exports"]["module"].get<std::string>());
    const auto base = want["exports"]["base"].get<std::uint32_t>();
    // A symbol is an array of ordinal, name or null, RVA, and forwarder or null.
    for (const json& symbol : want["exports"]["symbols"]) {
      const auto ordinal = symbol[0].get<std::uint16_t>();
      const auto rva = symbol[2].get<std::uint32_t>();
      const std::string forwarder = symbol[3].is_null() ? "" : symbol[3].get<std::string>();
      // Starts at 1 so that a lookup which leaves the output alone is not mistaken for one that
      // returned RVA 0.
      std::uint32_t gotRva = 1;
      PeString gotForwarder;
      // A null name asks for the ordinal, and a null module skips the module check. This reaches
      // the nameless exports too, which the lookup by name below cannot.
      ASSERT_EQ(pe.FindExport(nullptr, 0, nullptr, ordinal, gotRva, gotForwarder), PeParser::kExportFound) << ordinal;
      EXPECT_EQ(gotRva, rva) << ordinal;
      EXPECT_EQ(gotForwarder.view(), forwarder) << ordinal;
      if (symbol[1].is_null()) continue;
      const std::string name = symbol[1].get<std::string>();
      // The hint is deliberately useless: richImage has four named exports, so 0xFFFF lies far
      // past its name table and the match has to come from the name itself.
      ASSERT_EQ(pe.FindExport(want["exports"]["module"].get<std::string>().c_str(), 0xFFFF, name.c_str(), 0, gotRva,
                              gotForwarder),
                PeParser::kExportFound)
          << name;
      EXPECT_EQ(gotRva, rva) << name;
      EXPECT_EQ(gotForwarder.view(), forwarder) << name;
      // ordinalOf returns the slot in the function table, without the base. For "Fwd" in richImage
      // that is 3, and 3 + 7 gives ordinal 10.
      EXPECT_EQ(exports.ordinalOf(name) + base, ordinal) << name;
      if (!forwarder.empty()) {
        // Forwarders are indexed by function slot, not by position in the name table, so the base
        // has to come off first.
        const std::uint32_t slot = ordinal - base;
        ASSERT_LT(slot, exports.forwarders.size());
        EXPECT_EQ(exports.forwarders[slot].view(), forwarder);
      }
    }
  }

  PeImportTable imports;
  // Checks both directions: an import list must load, and a file without one must give some other
  // code.
  ASSERT_EQ(pe.LoadDirectory(PeParser::kDirectoryImport, imports) == PeParser::kViewLoaded, !want["imports"].empty());
  ASSERT_EQ(imports.modules.size(), want["imports"].size());
  for (std::size_t m = 0; m < imports.modules.size(); ++m) {
    const PeImportModule& module = imports.modules[m];
    const json& expected = want["imports"][m];
    EXPECT_EQ(module.name.view(), expected["dll"].get<std::string>());
    ASSERT_EQ(module.entries.size(), expected["entries"].size()) << module.name.view();
    for (std::size_t i = 0; i < module.entries.size(); ++i) {
      const PeImportEntry& entry = module.entries[i];
      const json& e = expected["entries"][i];
      EXPECT_EQ(entry.byOrdinal, e[0].get<int>());
      // Ordinal and name imports fill different fields, so just the ones that belong to the
      // entry's kind are compared.
      if (entry.byOrdinal) {
        EXPECT_EQ(entry.ordinal, e[1].get<std::uint16_t>());
      } else {
        EXPECT_EQ(entry.name.view(), e[2].get<std::string>());
        EXPECT_EQ(entry.hint, e[3].get<std::uint16_t>());
      }
    }
  }

  PeTlsDirectory tls;
  const int tlsCode = pe.LoadDirectory(PeParser::kDirectoryTls, tls);
  if (want["tls_callbacks"].is_null()) {
    EXPECT_NE(tlsCode, PeParser::kViewLoaded);
  } else {
    ASSERT_EQ(tlsCode, PeParser::kViewLoaded);
    std::vector<std::uint64_t> callbacks;
    const bool wide = pe.optionalHeader64 != nullptr;
    // The callback array has no stored length. It ends at a zero entry, at the first value that
    // cannot be read, or after 64 entries, which bounds the walk when the terminator is missing.
    for (std::uint64_t i = 0, value = 0; callbacks.size() < 64; ++i) {
      std::uint32_t narrow = 0;
      const bool ok = wide ? tls.callbacks64.u64(i, value) : tls.callbacks32.u32(i, narrow);
      // Widened before the zero test below, so one test ends the walk for both pointer sizes.
      if (!wide) value = narrow;
      if (!ok || value == 0) break;
      callbacks.push_back(value);
    }
    EXPECT_EQ(json(callbacks), want["tls_callbacks"]);
  }

  PeRelocationList relocations;
  const int relocationCode = pe.LoadDirectory(PeParser::kDirectoryBaseRelocation, relocations);
  // An implication: if the reader found blocks, the view must have loaded. With no blocks, either
  // code passes and the size comparison that follows does the checking.
  EXPECT_EQ(relocationCode == PeParser::kViewLoaded,
            !want["relocations"].empty() || relocationCode == PeParser::kViewLoaded);
  ASSERT_EQ(relocations.blocks.size(), want["relocations"].size());
  for (std::size_t i = 0; i < relocations.blocks.size(); ++i) {
    EXPECT_EQ(relocations.blocks[i].pageRva, want["relocations"][i][0].get<std::uint32_t>());
    // The reader gives the block's size in bytes: an 8-byte header, then 2-byte entries. A size of
    // 20 therefore means (20 - 8) / 2 = 6 entries.
    EXPECT_EQ(relocations.blocks[i].count, (want["relocations"][i][1].get<std::uint32_t>() - 8) / 2);
  }

  PeResourceSection resources;
  const int resourceCode = pe.LoadDirectory(PeParser::kDirectoryResource, resources);
  if (want["resources"].is_null()) {
    EXPECT_NE(resourceCode, PeParser::kViewLoaded);
  } else {
    ASSERT_EQ(resourceCode, PeParser::kViewLoaded);
    const std::uint8_t* root = resources.at(0, 16);
    ASSERT_NE(root, nullptr);
    // The 16-byte directory header ends with two counts, named entries at 12 and numeric ones at
    // 14. Their sum is the length of the single entry array behind the header.
    const std::uint32_t count = le16(root + 12) + le16(root + 14);
    ASSERT_EQ(count, want["resources"].size());
    for (std::uint32_t i = 0; i < count; ++i) {
      // Entries are 8 bytes each and start right after the header, so entry 2 is at 16 + 16 = 32.
      const std::uint8_t* raw = resources.at(16 + 8 * i, 8);
      ASSERT_NE(raw, nullptr);
      const PeResourceEntry entry{le32(raw), le32(raw + 4)};
      const json& e = want["resources"][i];
      if (e[1].is_null()) {
        EXPECT_EQ(entry.nameOrId, e[0].get<std::uint32_t>());
      } else {
        const std::wstring name = resources.nameString(entry);
        // Narrowing character by character keeps the text intact for plain ASCII names such as
        // MYTYPE.
        EXPECT_EQ(std::string(name.begin(), name.end()), e[1].get<std::string>());
      }
      // A negative count from the reader marks an entry with no subdirectory to compare.
      if (e[2].get<int>() >= 0) {
        const std::uint8_t* sub = entry.subdirectory(resources);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(le16(sub + 12) + le16(sub + 14), e[2].get<int>());
      }
    }
  }

  PeBoundImports bound;
  const int boundCode = pe.LoadDirectory(PeParser::kDirectoryBoundImport, bound);
  // Stays an empty array when the view does not load, so the final comparison then demands that
  // the reader found no bound imports either.
  json boundSeen = json::array();
  if (boundCode == PeParser::kViewLoaded) {
    // A descriptor takes 8 bytes, and the count at offset 6 tells how many 8-byte forwarder
    // records follow it. With one such record the next descriptor is 16 bytes on. The condition
    // makes sure a whole descriptor fits before it is read.
    for (std::uint32_t at = 0; at + 8 <= bound.size; at += 8 + 8 * le16(bound.first + at + 6)) {
      if (le32(bound.first + at) == 0) break;
      const std::uint32_t nameAt = le16(bound.first + at + 4);
      // Name offsets count from the start of the directory, not from the descriptor. The check
      // also keeps bound.size - nameAt, the limit for strnlen, from wrapping around.
      ASSERT_LT(nameAt, bound.size);
      const char* name = reinterpret_cast<const char*>(bound.first + nameAt);
      boundSeen.push_back(json::array({le32(bound.first + at), std::string(name, strnlen(name, bound.size - nameAt))}));
    }
  }
  EXPECT_EQ(boundSeen, want["bound"]);
}

TEST(PeDirectoryViewsTest, ViewsAgreeWithAnIndependentReader) {
  TempDir dir;
  const std::vector<std::string> paths =
      builtAndRuntimeImages(dir.path(), [](bool wide) { return richImage(wide).build(); });

  const std::optional<json> views = peDirectoryView(paths);
  // No value at all means the reader is not available, which skips the test; a value that is not
  // an array means its script ran and failed, which must not pass silently.
  if (!views) GTEST_SKIP() << "python3 with the pefile module is not installed";
  ASSERT_TRUE(views->is_array()) << "the PE view script failed";
  ASSERT_EQ(views->size(), paths.size());
  // The views come back in the order of the paths. The temporary byte vector lives until the call
  // returns, which is as long as the parser inside needs it.
  for (std::size_t i = 0; i < paths.size(); ++i) expectViewsAgree(readWholeFile(paths[i]), (*views)[i]);
  // The built images really carry what they are meant to test.
  EXPECT_EQ((*views)[0]["bound"].size(), 2u);
  EXPECT_EQ((*views)[1]["tls_callbacks"].size(), 2u);
}

// Keeps the image bytes alive next to the parser that points into them. Views loaded through pe
// must not outlive this object. The constructor uses EXPECT because ASSERT returns from its
// function and does not compile in a constructor.
struct Loaded {
  std::vector<std::uint8_t> bytes;
  PeParser pe;
  explicit Loaded(std::vector<std::uint8_t> b) : bytes(std::move(b)) {
    EXPECT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
  }
};

TEST(PeDirectoryViewsTest, ImportDescriptorCountFollowsTheDirectorySize) {
  struct Case {
    std::uint32_t size;
    // A descriptor is 20 bytes and the last one is taken as the terminator, so 40 bytes leave room
    // for one module and 20 for none, still without an error. With 100 bytes the real terminator
    // ends the list at two.
    std::size_t modules;
  } cases[] = {{40, 1}, {60, 2}, {20, 0}, {100, 2}};
  for (const Case& c : cases) {
    PeDirectoryImage image(false);
    image.addImports({{"a.dll", {{"f", 0, 0}}}, {"b.dll", {{"g", 0, 0}}}});
    // Overrides the size that addImports has just recorded; the descriptors themselves stay as
    // they were built.
    image.spec().directories[1].size = c.size;
    Loaded l(image.build());
    PeImportTable table;
    EXPECT_EQ(l.pe.LoadDirectory(1, table), 0) << c.size;
    EXPECT_EQ(table.modules.size(), c.modules) << c.size;
  }
}

TEST(PeDirectoryViewsTest, ThunkLimitPerModule) {
  for (std::uint32_t count : {1999u, 2000u}) {
    PeDirectoryImage image(false);
    std::vector<PeDirectoryImage::Import> entries(count);
    // Counts from 1 because 0 is what the named imports in these tests carry as their ordinal.
    for (std::uint32_t i = 0; i < count; ++i) entries[i].ordinal = static_cast<std::uint16_t>(i + 1);
    image.addImports({{"big.dll", entries}});
    Loaded l(image.build());
    PeImportTable table;
    ASSERT_EQ(l.pe.LoadDirectory(1, table), 0);
    ASSERT_EQ(table.modules.size(), 1u);
    // At 2000 thunks the list is dropped as a whole rather than cut to 1999, while the module
    // stays listed and the load still succeeds.
    EXPECT_EQ(table.modules[0].entries.size(), count == 1999 ? 1999u : 0u);
  }
}

TEST(PeDirectoryViewsTest, ImportNameThatDoesNotMapIsMalformedAndCounted) {
  PeDirectoryImage image(false);
  image.addImports({{"a.dll", {{"f", 0, 0}}}, {"b.dll", {{"g", 0, 0}}}});
  std::vector<std::uint8_t> bytes = image.build();
  // Point b.dll's only thunk far outside the image.
  PeParser probe;
  ASSERT_EQ(probe.Attach(bytes.data(), bytes.size()), 0);
  PeImportTable table;
  ASSERT_EQ(probe.LoadDirectory(1, table), 0);
  const std::uint32_t thunk = table.modules[1].OriginalFirstThunk;
  std::uint64_t offset = 0;
  ASSERT_TRUE(probe.RvaToOffset(thunk, offset));
  // Changes the third byte only, so the top bit, which marks an import by ordinal, stays clear and
  // the thunk is still followed as a name.
  bytes[offset + 2] = 0x70;  // hint/name rva 0x70xxxx
  Loaded l(bytes);
  // The table still holds the two modules of the first load, so this load has to replace them, not
  // add to them. The broken module counts, hence 2.
  EXPECT_EQ(l.pe.LoadDirectory(1, table), PeParser::kViewMalformed);
  EXPECT_EQ(table.count, 2);
  table.clear();
  EXPECT_TRUE(table.modules.empty());
}

TEST(PeDirectoryViewsTest, RelocationBlockLimits) {
  struct Case {
    std::uint32_t sizeOfBlock;
    // 4008 bytes hold (4008 - 8) / 2 = 2000 entries, the most a block may have; 4010 would make
    // 2001. A size of 6 is smaller than the block header itself, and 8 is a valid block with no
    // entries.
    int code;
  } cases[] = {{4008, 0}, {4010, PeParser::kViewTooLarge}, {6, PeParser::kViewTooLarge}, {8, 0}};
  for (const Case& c : cases) {
    PeDirectoryImage image(false);
    std::vector<std::uint8_t> block(8 + 4010, 0);
    block[0] = 0x00;
    block[1] = 0x10;  // page 0x1000
    for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<std::uint8_t>(c.sizeOfBlock >> (8 * i));
    const std::uint32_t at = image.put(block);
    // For the block size of 6 the directory is still given 16 bytes, so that the header can be
    // read and the block's own size is what gets refused.
    image.directory(5, at, c.sizeOfBlock < 8 ? 16 : c.sizeOfBlock);
    Loaded l(image.build());
    PeRelocationList list;
    EXPECT_EQ(l.pe.LoadDirectory(5, list), c.code) << c.sizeOfBlock;
    if (c.code == 0) {
      ASSERT_EQ(list.blocks.size(), 1u);
      EXPECT_EQ(list.blocks[0].count, (c.sizeOfBlock - 8) / 2);
    } else {
      EXPECT_TRUE(list.blocks.empty());
    }
  }
}

TEST(PeDirectoryViewsTest, ExportCountLimits) {
  struct Case {
    std::uint32_t functions;
    std::uint32_t names;
    // 100000 is the highest count accepted for both arrays, but the two overruns give different
    // codes: too many functions is malformed, too many names is too large.
    int code;
  } cases[] = {{100000, 100000, 0}, {100001, 1, PeParser::kViewMalformed}, {1, 100001, PeParser::kViewTooLarge}};
  for (const Case& c : cases) {
    PeDirectoryImage image(false);
    image.addExports("x.dll", 1, {{"a", 0x1000, ""}});
    const std::uint32_t dir = image.spec().directories[0].rva;
    // Offsets 20 and 24 of the export directory hold the function and name counts. Just the counts
    // grow; the arrays behind them were built for a single export.
    image.set32(dir + 20, c.functions);
    image.set32(dir + 24, c.names);
    Loaded l(image.build());
    PeExportTable table;
    EXPECT_EQ(l.pe.LoadDirectory(0, table), c.code) << c.functions << " " << c.names;
    if (c.code == PeParser::kViewTooLarge) {
      EXPECT_TRUE(table.names.empty());
      EXPECT_TRUE(table.forwarders.empty());
    }
    if (c.code == 0) {
      EXPECT_EQ(table.names.size(), c.names);  // slots past the table stay unreadable
    }
  }
}

TEST(PeDirectoryViewsTest, IndexChecks) {
  Loaded l(richImage(false).build());
  PeExportTable exports;
  PeTlsDirectory tls;
  EXPECT_EQ(l.pe.LoadDirectory(16, exports), PeParser::kViewNotParsed);  // 16 directories: index 16 is none
  EXPECT_EQ(l.pe.LoadDirectory(32, tls), PeParser::kViewNotParsed);
  // Index 9 does exist in richImage, as the TLS directory, but an export view cannot take it, so
  // it counts as absent. Index 3 below was not added to the image.
  EXPECT_EQ(l.pe.LoadDirectory(9, exports), PeParser::kViewAbsent);
  EXPECT_EQ(l.pe.LoadDirectory(3, tls), PeParser::kViewAbsent);
  PeParser empty;
  EXPECT_EQ(empty.LoadDirectory(0, exports), PeParser::kViewNotParsed);
  std::uint32_t rva = 0;
  PeString forwarder;
  EXPECT_EQ(empty.FindExport(nullptr, 0, "a", 0, rva, forwarder), PeParser::kExportNoDirectory);
  EXPECT_EQ(l.pe.FindExport("other.dll", 0, "alpha", 0, rva, forwarder), PeParser::kExportOtherModule);
  EXPECT_EQ(l.pe.FindExport(nullptr, 0, "Missing", 0, rva, forwarder), PeParser::kExportNotFound);
  EXPECT_EQ(l.pe.FindExport(nullptr, 0, nullptr, 6, rva, forwarder), PeParser::kExportNotFound);  // below Base
  // Five exports from base 7 end at 11, so 12 is the first ordinal past the table.
  EXPECT_EQ(l.pe.FindExport(nullptr, 0, nullptr, 12, rva, forwarder), PeParser::kExportNotFound);
  EXPECT_EQ(l.pe.FindExport(nullptr, 1, "Zeta", 0, rva, forwarder), PeParser::kExportFound);  // a wrong hint
  // Zeta's own address, which shows that the name decided and not whatever the hint pointed at.
  EXPECT_EQ(rva, 0x1004u);
}

TEST(PeDirectoryViewsTest, ModuleNameNormalisation) {
  struct Case {
    const char* name;
    const char* normalized;
    bool trailing;
  } cases[] = {{"KERNEL32.DLL. ", "kernel32.dll", true},
               {"...", "", true},
               {"a.dll ", "a.dll", true},
               {"a.dll", "a.dll", false},
               {"", "", false}};
  for (const Case& c : cases) {
    PeImportModule module;
    // The length includes the terminator, since a string with no zero byte inside its length
    // counts as unreadable.
    module.name = PeString{c.name, std::strlen(c.name) + 1};
    EXPECT_EQ(module.normalizedName(), c.normalized) << c.name;
    EXPECT_EQ(module.hasTrailingBlankOrDot(), c.trailing) << c.name;
  }
  PeImportModule unnamed;
  EXPECT_EQ(unnamed.normalizedName(), "");
  EXPECT_FALSE(unnamed.hasTrailingBlankOrDot());
}

// Names that run to the end of their section without a terminator are unreadable: nothing
// reads past the image, and they never match.
TEST(PeDirectoryViewsTest, UnterminatedNamesAreUnreadable) {
  PeDirectoryImage image(false);
  image.addExports("m.dll", 1, {{"a", 0x1000, ""}});
  std::vector<std::uint8_t> bytes = image.build();
  // Rewrite the module name pointer to the last byte of the image, which is not zero.
  bytes.back() = 'Q';
  PeParser probe;
  ASSERT_EQ(probe.Attach(bytes.data(), bytes.size()), 0);
  const std::uint32_t dir = probe.directories[0].rva;
  std::uint64_t offset = 0;
  ASSERT_TRUE(probe.RvaToOffset(dir, offset));
  // Turns the last file offset back into an RVA: the distance from the section's raw start, added
  // to the section's address.
  const std::uint32_t last =
      PeDirectoryImage::kSectionRva + static_cast<std::uint32_t>(bytes.size() - PeDirectoryImage::kSectionRaw - 1);
  // Offset 12 of the export directory holds the RVA of the module name.
  for (int i = 0; i < 4; ++i) bytes[offset + 12 + i] = static_cast<std::uint8_t>(last >> (8 * i));
  // Copy into a buffer of exactly the image's size so a read past it is caught by the sanitizer.
  auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  PeParser pe;
  ASSERT_EQ(pe.Attach(exact.get(), bytes.size()), 0);
  PeExportTable table;
  ASSERT_EQ(pe.LoadDirectory(0, table), 0);
  // The pointer is set because the RVA maps, yet without a terminator the string is not readable
  // and its view is empty. The load as a whole still succeeds.
  EXPECT_NE(table.moduleName.data, nullptr);
  EXPECT_FALSE(table.moduleName.readable());
  EXPECT_TRUE(table.moduleName.view().empty());
  std::uint32_t rva = 0;
  PeString forwarder;
  // "Q" is exactly the one byte that is there, and it still must not match.
  EXPECT_EQ(pe.FindExport("Q", 0, "a", 0, rva, forwarder), PeParser::kExportOtherModule);
}

}  // namespace
