// The import groups: the special-import table with its name rules and cut-offs, the counting
// group's duplicates, and module and import names that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "parsers/support/PeDirectoryImage.h"
#include "parsers/support/PeView.h"
#include "heuristics/support/PeGroupValues.h"

namespace {

using Values = std::vector<std::int64_t>;
using Import = PeDirectoryImage::Import;
using Modules = std::vector<std::pair<std::string, std::vector<Import>>>;

// A zero ordinal together with a name makes the entry an import by name. `byOrdinal` is the
// reverse: an empty name and the ordinal.
Import byName(const std::string& name) { return Import{name, 0, 0}; }
Import byOrdinal(std::uint16_t ordinal) { return Import{"", 0, ordinal}; }

// The slots of the special-import region that are set.
std::set<int> setSlots(const Values& values) {
  // Also checks that the region is binary. A value other than 0 or 1 fails here but is still
  // listed as set, so the caller's set comparison goes on and shows which slot it was.
  std::set<int> slots;
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_TRUE(values[i] == 0 || values[i] == 1) << i;
    if (values[i]) slots.insert(static_cast<int>(i));
  }
  return slots;
}

// Builds an image holding just these imports, attaches it and reduces its "specialImports" group
// to the slots that are set. Tests that patch the built bytes first can't use this and call
// `setSlots` themselves.
std::set<int> specialSlots(const Modules& modules, bool pe32Plus = false) {
  PeDirectoryImage image(pe32Plus);
  image.addImports(modules);
  return setSlots(AttachedImage(image.build()).group("specialImports"));
}

// Every name of the table with the slot it sets (its index + 1).
struct Special {
  const char* dll;
  const char* name;
  // Counted from 1, because slot 0 is kept for module names that cannot be read.
  int slot;
};
// The A and W forms of a function share one slot, so 32 KERNEL32.dll names cover 22 slots. Slots
// 27 and 28 have no row because they are reached through ordinals of MSVBVM50.dll, which the tests
// import separately. The rows also serve as the lookup table for the runtime DLLs further down, so
// a changed row affects both checks.
const std::vector<Special> kTable = {
    {"ADVAPI32.dll", "AllocateAndInitializeSid", 1},
    {"ADVAPI32.dll", "RegCloseKey", 2},
    {"CRTDLL.dll", "atoi", 3},
    {"KERNEL32.dll", "CreateFileA", 4},
    {"KERNEL32.dll", "CreateFileW", 4},
    {"KERNEL32.dll", "CreateMutexA", 5},
    {"KERNEL32.dll", "CreateMutexW", 5},
    {"KERNEL32.dll", "CreateProcessA", 6},
    {"KERNEL32.dll", "CreateProcessW", 6},
    {"KERNEL32.dll", "CreateRemoteThread", 7},
    {"KERNEL32.dll", "DeleteFileA", 8},
    {"KERNEL32.dll", "DeleteFileW", 8},
    {"KERNEL32.dll", "ExitProcess", 9},
    {"KERNEL32.dll", "FindFirstFileA", 10},
    {"KERNEL32.dll", "FindFirstFileW", 10},
    {"KERNEL32.dll", "FindNextFileA", 11},
    {"KERNEL32.dll", "FindNextFileW", 11},
    {"KERNEL32.dll", "GetModuleHandleA", 12},
    {"KERNEL32.dll", "GetModuleHandleW", 12},
    {"KERNEL32.dll", "GetProcAddress", 13},
    {"KERNEL32.dll", "GetSystemTimeAsFileTime", 14},
    {"KERNEL32.dll", "GetWindowsDirectoryA", 15},
    {"KERNEL32.dll", "GetWindowsDirectoryW", 15},
    {"KERNEL32.dll", "LoadLibraryA", 16},
    {"KERNEL32.dll", "LoadLibraryW", 16},
    {"KERNEL32.dll", "MoveFileA", 17},
    {"KERNEL32.dll", "MoveFileW", 17},
    {"KERNEL32.dll", "QueryPerformanceCounter", 18},
    {"KERNEL32.dll", "SetUnhandledExceptionFilter", 19},
    {"KERNEL32.dll", "ShellExecute", 20},
    {"KERNEL32.dll", "Sleep", 21},
    {"KERNEL32.dll", "VirtualProtect", 22},
    {"KERNEL32.dll", "WinExec", 24},
    {"KERNEL32.dll", "WriteFile", 25},
    {"KERNEL32.dll", "WriteProcessMemory", 26},
    {"MSVBVM50.dll", "__vbaExceptHandler", 29},
    {"MSVBVM50.dll", "__vbaVarTstEq", 30},
    {"MSVCR80.dll", "_exit", 31},
    {"MSVCR80.dll", "_initterm_e", 32},
    {"MSVCR80.dll", "_lock", 33},
    {"MSVCR80.dll", "_unlock", 34},
    {"MSVCR80.dll", "__setusermatherr", 35},
    {"USER32.dll", "EndDialog", 36},
};

TEST(PeImportFeaturesTest, EveryNameOfTheSpecialTableSetsItsSlot) {
  for (bool wide : {false, true}) {
    // Each name gets an image of its own, and the whole set is compared, so a name that sets a
    // second slot or marks slot 0 fails as well.
    for (const Special& s : kTable)
      EXPECT_EQ(specialSlots({{s.dll, {byName(s.name)}}}, wide), std::set<int>{s.slot}) << s.name;
    // Three ordinals, two slots: the expected set has room for 27 and 28 alone. That 600 is the
    // one behind 27 is pinned by the "600" case of the next test.
    EXPECT_EQ(specialSlots({{"MSVBVM50.dll", {byOrdinal(600), byOrdinal(608), byOrdinal(601)}}}, wide),
              (std::set<int>{27, 28}));
  }
  // No name has index 22, so slot 23 stays 0 even when every KERNEL32.dll name is imported.
  std::vector<Import> kernel;
  // The 32 names collected here stay below the limit of 100 entries per module; past it the group
  // would report nothing for the module.
  for (const Special& s : kTable)
    if (std::string(s.dll) == "KERNEL32.dll") kernel.push_back(byName(s.name));
  const std::set<int> all = specialSlots({{"KERNEL32.dll", kernel}});
  // Slots 4 to 22 are 19, and 24 to 26 add 3, which makes 22.
  EXPECT_EQ(all.size(), 22u);
  EXPECT_EQ(all.count(23), 0u);
}

TEST(PeImportFeaturesTest, DllNamesIgnoreCaseImportedNamesDoNot) {
  struct Case {
    const char* what;
    Modules modules;
    // The complete set expected, so an empty one means that neither a name slot nor slot 0 is set.
    std::set<int> slots;
  } cases[] = {
      {"any case with trailing blanks and dots", {{"kErNeL32.DlL. .", {byName("CreateFileW")}}}, {4}},
      {"an imported name in lower case", {{"KERNEL32.dll", {byName("createfilew")}}}, {}},
      {"a name of another DLL", {{"USER32.dll", {byName("CreateFileW")}}}, {}},
      {"a DLL name without its extension", {{"KERNEL32", {byName("CreateFileW")}}}, {}},
      {"an ordinal name looked up as written", {{"MSVBVM50.dll", {byName("600")}}}, {27}},
      {"an unknown DLL", {{"other.dll", {byName("WinExec"), byOrdinal(600)}}}, {}},
      {"a module without entries", {{"KERNEL32.dll", {}}, {"USER32.dll", {byName("EndDialog")}}}, {36}},
  };
  for (const Case& c : cases) EXPECT_EQ(specialSlots(c.modules), c.slots) << c.what;
}

TEST(PeImportFeaturesTest, SpecialImportsGiveUpOnLargeTablesAndModules) {
  // Distinct names F0, F1 and so on, none of which is in the table, so a set slot can come from
  // "Sleep" alone.
  auto fillers = [](int count) {
    std::vector<Import> entries;
    for (int i = 0; i < count; ++i) entries.push_back(byName("F" + std::to_string(i)));
    return entries;
  };
  // With "Sleep" appended the module has 100 or 101 entries: 100 is the largest size still
  // examined, and at 101 slot 21 stays clear.
  for (int entries : {99, 100}) {
    std::vector<Import> list = fillers(entries);
    list.push_back(byName("Sleep"));
    const std::set<int> expected = entries < 100 ? std::set<int>{21} : std::set<int>{};
    EXPECT_EQ(specialSlots({{"KERNEL32.dll", list}}), expected) << entries + 1 << " entries";
  }
  for (int modules : {200, 201}) {
    // "Sleep" sits in the first module, so the empty result at 201 modules shows that the group
    // drops everything, not just the modules past the limit.
    Modules list = {{"KERNEL32.dll", {byName("Sleep")}}};
    for (int i = 1; i < modules; ++i) list.push_back({"m" + std::to_string(i) + ".dll", {byName("f")}});
    PeDirectoryImage image(false);
    image.addImports(list);
    const AttachedImage attached(image.build());
    const std::set<int> expected = modules == 200 ? std::set<int>{21} : std::set<int>{};
    EXPECT_EQ(setSlots(attached.group("specialImports")), expected) << modules << " modules";
    EXPECT_EQ(attached.group("BasicImportTable")[0], modules);  // the counting group has no limit
  }
}

// The runtimes' special imports, from the independent reader's module and import names.
TEST(PeImportFeaturesTest, SpecialImportsOfTheRuntimesFollowTheirImportNames) {
  const std::vector<std::string> runtimes = mingwRuntimeDlls(true, true);
  if (runtimes.empty()) GTEST_SKIP() << "the cross-compiler runtimes (tools/setup.sh --tests) are not installed";
  const std::optional<nlohmann::json> views = peDirectoryView(runtimes);
  if (!views) GTEST_SKIP() << "python3 with the pefile module is not installed";
  // The views are matched to the runtimes by index below, so a differing count has to stop the
  // test here.
  ASSERT_TRUE(views->is_array() && views->size() == runtimes.size());
  std::size_t found = 0;
  for (std::size_t i = 0; i < runtimes.size(); ++i) {
    std::set<int> expected;
    for (const auto& module : (*views)[i]["imports"]) {
      std::string dll = module["dll"].get<std::string>();
      // The lambda takes unsigned char because `std::tolower` is undefined for negative values
      // other than EOF, which a plain char may hold.
      std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto& entries = module["entries"];
      // Mirrors the group's own cut-off: a module with more than 100 entries adds no slots, while
      // the remaining modules still count.
      if (entries.empty() || entries.size() > 100) continue;
      for (const auto& entry : entries)
        for (const Special& s : kTable) {
          std::string table(s.dll);
          std::transform(table.begin(), table.end(), table.begin(), [](unsigned char c) { return std::tolower(c); });
          // A null third element means there is no name to compare. The DLL names are compared in
          // lower case, the imported name exactly as written.
          if (table == dll && !entry[2].is_null() && entry[2].get<std::string>() == s.name) expected.insert(s.slot);
        }
    }
    // Sums the slots expected over all runtimes; were it to stay 0, the comparisons would only
    // match empty sets against empty sets.
    found += expected.size();
    const std::vector<unsigned char> file = readWholeFile(runtimes[i]);
    const AttachedImage image(std::vector<std::uint8_t>(file.begin(), file.end()));
    EXPECT_EQ(setSlots(image.group("specialImports")), expected) << runtimes[i];
  }
  EXPECT_GT(found, 0u);  // the runtimes do import from KERNEL32.dll
}

TEST(PeImportFeaturesTest, DuplicatesAreCountedPerNormalisedModule) {
  struct Case {
    const char* what;
    Modules modules;
    // In the third case ordinal 5 appears twice in a.dll and once in b.dll. Only the repeat inside
    // a.dll is a duplicate, and the name "5" matches no ordinal, so there are 3 by ordinal, 1 by
    // name and 1 duplicate.
    Values expected;  // modules, padded, total, by ordinal, by name, duplicate modules, duplicates,
                      // duplicate ordinals, duplicate names
  } cases[] = {
      {"one module imported through two descriptors",
       {{"KERNEL32.dll", {byName("ExitProcess")}}, {"kernel32.dll.", {byName("ExitProcess")}}},
       {2, 1, 2, 0, 2, 1, 1, 0, 1}},
      {"names compare exactly", {{"a.dll", {byName("f"), byName("F"), byName("f")}}}, {1, 0, 3, 0, 3, 0, 1, 0, 1}},
      {"ordinals and names are kept apart",
       {{"a.dll", {byOrdinal(5), byName("5"), byOrdinal(5)}}, {"b.dll", {byOrdinal(5)}}},
       {2, 0, 4, 3, 1, 0, 1, 1, 0}},
      {"no imports", {}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    PeDirectoryImage image(false);
    // With no modules `addImports` is not called at all, so the nine zeros are those of an image
    // that was given no imports.
    if (!c.modules.empty()) image.addImports(c.modules);
    EXPECT_EQ(AttachedImage(image.build()).group("BasicImportTable"), c.expected) << c.what;
  }
}

// Offset in the built file of a section RVA.
std::uint64_t fileOffset(std::uint32_t rva) {
  // Holds only for RVAs inside the builder's section, where RVA and file offset differ by a
  // constant.
  return rva - PeDirectoryImage::kSectionRva + PeDirectoryImage::kSectionRaw;
}

// Stores the value little-endian, as PE fields are. `at` throws on an offset past the end, so a
// wrong offset fails the test instead of corrupting memory.
void put32(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Module names that do not map or run to the end of the image without a terminator are
// unreadable: they mark slot 0, count as the empty name, and are never read past the image.
TEST(PeImportFeaturesTest, UnreadableModuleNamesMarkSlotZero) {
  PeDirectoryImage built(false);
  built.addImports({{"KERNEL32.dll", {byName("Sleep")}}, {"a.dll", {byName("f")}}, {"b.dll", {byName("g")}}});
  // Directory entry 1 is the import table. Its descriptors are 20 bytes long with the name's RVA
  // at offset 12, so the second module's name field is at 20 + 12 and the third's at 40 + 12.
  const std::uint32_t descriptors = built.spec().directories[1].rva;
  std::vector<std::uint8_t> bytes = built.build();
  const auto last =
      static_cast<std::uint32_t>(PeDirectoryImage::kSectionRva + bytes.size() - PeDirectoryImage::kSectionRaw - 3);
  bytes[bytes.size() - 3] = 'a';
  bytes[bytes.size() - 2] = '.';
  bytes[bytes.size() - 1] = 'D';
  put32(bytes, fileOffset(descriptors + 20 + 12), last);        // a.dll: unterminated at the image end
  put32(bytes, fileOffset(descriptors + 40 + 12), 0x7FFF0000);  // b.dll: does not map
  const AttachedImage image(bytes);
  EXPECT_EQ(setSlots(image.group("specialImports")), (std::set<int>{0, 21}));
  // Both unreadable names count as the same empty name, which gives one duplicate module. The
  // imports "f" and "g" differ, so no import is a duplicate.
  EXPECT_EQ(image.group("BasicImportTable"), (Values{3, 0, 3, 0, 3, 1, 0, 0, 0}));
}

// An imported name without a terminator counts as imported by name but equals nothing.
TEST(PeImportFeaturesTest, UnterminatedImportNamesEqualNothing) {
  PeDirectoryImage built(false);
  built.addImports({{"KERNEL32.dll", {byName("Sleep"), byName("Sleep"), byName("WinExec")}}});
  // The probe only locates the thunk array in the unpatched image; the patched bytes are attached
  // afresh afterwards.
  PeParser probe;
  std::vector<std::uint8_t> bytes = built.build();
  ASSERT_EQ(probe.Attach(bytes.data(), bytes.size()), PeParser::kValid);
  PeImportTable table;
  ASSERT_EQ(probe.LoadDirectory(PeParser::kDirectoryImport, table), PeParser::kViewLoaded);
  const std::uint32_t thunks = table.modules[0].OriginalFirstThunk;
  // Both "Sleep" thunks point at a hint and the single letter 'S' that end the image.
  const auto tail =
      static_cast<std::uint32_t>(PeDirectoryImage::kSectionRva + bytes.size() - PeDirectoryImage::kSectionRaw - 3);
  // The tail covers the last three bytes: a two-byte hint, then the name, whose only letter is the
  // final byte of the image.
  bytes[bytes.size() - 1] = 'S';
  put32(bytes, fileOffset(thunks), tail);
  // Thunks are 4 bytes wide in this PE32 image, so this is the second one; the third, "WinExec",
  // is left intact.
  put32(bytes, fileOffset(thunks + 4), tail);
  const AttachedImage image(bytes);
  // Both patched thunks point at the same bytes and still give no duplicate name, though all three
  // entries count as imported by name.
  EXPECT_EQ(image.group("BasicImportTable"), (Values{1, 0, 3, 0, 3, 0, 0, 0, 0}));
  // Only "WinExec" is recognised. Slot 0 stays clear because the module's own name is readable.
  EXPECT_EQ(setSlots(image.group("specialImports")), (std::set<int>{24}));
}

}  // namespace
