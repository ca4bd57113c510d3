// Feature groups of the import table: the counting group and the table of imports that the
// models treat as telling on their own.
//
// Every module and import name is read through its bounded view, so a name that runs to the end
// of its region without a terminator is unreadable: it is never lower-cased, hashed or compared
// past the mapping.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "heuristics/PeFeatureGroups.h"

namespace Kestrival {

namespace {

// Lets the hashed tables be probed with a string_view into the image, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

bool loadImports(const PeParser& parser, PeImportTable& table) {
  if (parser.LoadDirectory(PeParser::kDirectoryImport, table) == PeParser::kViewLoaded) return true;
  // A malformed table may hold the modules filled before the fault.
  table.clear();
  return false;
}

}  // namespace

namespace BasicImportTable {

namespace {

// The names and ordinals imported under one normalised module name. Names are views into the
// image, which outlives the call, so collecting them allocates nothing per name.
struct ModuleImports {
  std::vector<std::string_view> names;
  std::vector<std::uint16_t> ordinals;
};

// How many of the values were already present when they were met: the count of finds in a set
// that the values are inserted into one by one.
template <class T>
std::int64_t repeats(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
  return static_cast<std::int64_t>(values.end() - std::unique(values.begin(), values.end()));
}

}  // namespace

void extract(const PeParser& parser, FeatureArray& features) {
  PeImportTable table;
  loadImports(parser, table);
  // Descriptors of the same module (by normalised name) share one name set and one ordinal set,
  // so a function imported through both counts as a duplicate.
  std::unordered_map<std::string, std::size_t> moduleIndex;
  std::vector<ModuleImports> imports;
  std::int64_t padded = 0, total = 0, byOrdinal = 0, byName = 0, duplicateModules = 0;
  for (const PeImportModule& module : table.modules) {
    total += module.entryCount;
    if (module.hasTrailingBlankOrDot()) ++padded;
    const auto [it, added] = moduleIndex.try_emplace(module.normalizedName(), imports.size());
    if (added)
      imports.emplace_back();
    else
      ++duplicateModules;
    ModuleImports& sets = imports[it->second];
    for (const PeImportEntry& entry : module.entries) {
      if (entry.byOrdinal) {
        ++byOrdinal;
        sets.ordinals.push_back(entry.ordinal);
        continue;
      }
      ++byName;
      // An unreadable name equals no other name, not even another unreadable one.
      if (entry.name.readable()) sets.names.push_back(entry.name.view());
    }
  }
  std::int64_t duplicateOrdinals = 0, duplicateNames = 0;
  for (ModuleImports& sets : imports) {
    duplicateOrdinals += repeats(sets.ordinals);
    duplicateNames += repeats(sets.names);
  }
  features.add(table.count);
  features.add(padded);
  features.add(total);
  features.add(byOrdinal);
  features.add(byName);
  features.add(duplicateModules);
  features.add(duplicateOrdinals + duplicateNames);
  features.add(duplicateOrdinals);
  features.add(duplicateNames);
  table.clear();
}

}  // namespace BasicImportTable

namespace specialImports {

namespace {

constexpr std::int32_t kMaxModules = 200;
constexpr std::int32_t kMaxEntriesPerModule = 100;

// DLL (lower case, as normalised names are) -> imported name (exact) -> index; the A and W forms
// of a function share an index, and index 22 has no name.
using SpecialImportTable = TextMap<TextMap<std::int32_t>>;

const SpecialImportTable& specialImportTable() {
  // A function-local static: built exactly once, before any concurrent reader sees it.
  static const SpecialImportTable table = [] {
    struct Row {
      const char* dll;
      std::int32_t index;
      const char* names[2];
    };
    static constexpr Row kRows[] = {
        {"ADVAPI32.dll", 0, {"AllocateAndInitializeSid"}},
        {"ADVAPI32.dll", 1, {"RegCloseKey"}},
        {"CRTDLL.dll", 2, {"atoi"}},
        {"KERNEL32.dll", 3, {"CreateFileA", "CreateFileW"}},
        {"KERNEL32.dll", 4, {"CreateMutexA", "CreateMutexW"}},
        {"KERNEL32.dll", 5, {"CreateProcessA", "CreateProcessW"}},
        {"KERNEL32.dll", 6, {"CreateRemoteThread"}},
        {"KERNEL32.dll", 7, {"DeleteFileA", "DeleteFileW"}},
        {"KERNEL32.dll", 8, {"ExitProcess"}},
        {"KERNEL32.dll", 9, {"FindFirstFileA", "FindFirstFileW"}},
        {"KERNEL32.dll", 10, {"FindNextFileA", "FindNextFileW"}},
        {"KERNEL32.dll", 11, {"GetModuleHandleA", "GetModuleHandleW"}},
        {"KERNEL32.dll", 12, {"GetProcAddress"}},
        {"KERNEL32.dll", 13, {"GetSystemTimeAsFileTime"}},
        {"KERNEL32.dll", 14, {"GetWindowsDirectoryA", "GetWindowsDirectoryW"}},
        {"KERNEL32.dll", 15, {"LoadLibraryA", "LoadLibraryW"}},
        {"KERNEL32.dll", 16, {"MoveFileA", "MoveFileW"}},
        {"KERNEL32.dll", 17, {"QueryPerformanceCounter"}},
        {"KERNEL32.dll", 18, {"SetUnhandledExceptionFilter"}},
        {"KERNEL32.dll", 19, {"ShellExecute"}},
        {"KERNEL32.dll", 20, {"Sleep"}},
        {"KERNEL32.dll", 21, {"VirtualProtect"}},
        {"KERNEL32.dll", 23, {"WinExec"}},
        {"KERNEL32.dll", 24, {"WriteFile"}},
        {"KERNEL32.dll", 25, {"WriteProcessMemory"}},
        {"MSVBVM50.dll", 26, {"600"}},  // imports by ordinal, looked up by the ordinal in decimal
        {"MSVBVM50.dll", 27, {"608"}},
        {"MSVBVM50.dll", 28, {"__vbaExceptHandler"}},
        {"MSVBVM50.dll", 29, {"__vbaVarTstEq"}},
        {"MSVCR80.dll", 30, {"_exit"}},
        {"MSVCR80.dll", 31, {"_initterm_e"}},
        {"MSVCR80.dll", 32, {"_lock"}},
        {"MSVCR80.dll", 33, {"_unlock"}},
        {"MSVCR80.dll", 34, {"__setusermatherr"}},
        {"USER32.dll", 35, {"EndDialog"}},
    };
    SpecialImportTable built;
    for (const Row& row : kRows) {
      std::string dll(row.dll);
      for (char& c : dll) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      auto& names = built[dll];
      for (const char* name : row.names)
        if (name) names.emplace(name, row.index);
    }
    return built;
  }();
  return table;
}

}  // namespace

void extract(const PeParser& parser, FeatureArray& features) {
  // Slot 0 marks a descriptor whose module name cannot be read; slot i + 1 marks index i.
  for (int i = 0; i < 37; ++i) features.add(0);
  PeImportTable table;
  if (!loadImports(parser, table)) return;
  const SpecialImportTable& special = specialImportTable();
  if (table.count > kMaxModules) {
    table.clear();
    return;
  }
  for (const PeImportModule& module : table.modules) {
    if (!module.name.readable()) {
      features.set(0, 1);
      continue;
    }
    const auto dll = special.find(module.normalizedName());
    if (dll == special.end()) continue;
    if (module.entryCount < 1 || module.entryCount > kMaxEntriesPerModule) continue;
    for (const PeImportEntry& entry : module.entries) {
      std::array<char, 8> digits{};
      std::string_view key;
      if (entry.byOrdinal) {
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), entry.ordinal).ptr;
        key = std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
      } else {
        if (!entry.name.readable()) continue;
        key = entry.name.view();
      }
      const auto hit = dll->second.find(key);
      if (hit != dll->second.end()) features.set(hit->second + 1, 1);
    }
  }
  table.clear();
}

}  // namespace specialImports

}  // namespace Kestrival
