// Feeds damaged side files to every reader of the scanner's and the signature store's own data
// files: the flag section, the lists file, the rule section, the signature configuration and the
// verdict-name cache (then looks names up in it). The first byte picks the reader; 0xFF picks
// rule text lines instead. Whatever reads is written again by its writer and must read back to
// the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "scanner/rules/MalwareFlagTable.h"
#include "scanner/rules/RulePatternSet.h"
#include "signatures/NameCache.h"
#include "signatures/SignatureConfig.h"
#include "support/ScratchDirectory.h"

namespace {

const std::string& scratch() { return fuzzScratchDirectory(); }

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
}

template <typename Read>
void withMemoryFile(const uint8_t* data, size_t size, Read read) {
  std::vector<uint8_t> copy(data, data + size);
  copy.push_back(0);  // fmemopen needs a non-empty buffer
  FILE* file = fmemopen(copy.data(), size ? size : 1, "rb");
  if (!file) return;
  if (size == 0) std::fseek(file, 0, SEEK_END);
  read(file);
  std::fclose(file);
}

// What write puts into a file.
template <typename Write>
std::vector<uint8_t> written(Write write) {
  std::vector<uint8_t> bytes;
  FILE* file = std::tmpfile();
  if (!file) return bytes;
  if (!write(file)) __builtin_trap();
  std::fflush(file);
  std::rewind(file);
  uint8_t piece[4096];
  for (size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;) bytes.insert(bytes.end(), piece, piece + n);
  std::fclose(file);
  return bytes;
}

// A table read from its own written bytes writes the same bytes again.
template <typename Read, typename Write>
void roundTrip(const MalwareFlagTable& table, Read read, Write write) {
  const std::vector<uint8_t> once = written([&](FILE* f) { return (table.*write)(f); });
  MalwareFlagTable again;
  bool readBack = false;
  withMemoryFile(once.data(), once.size(), [&](FILE* f) { readBack = (again.*read)(f); });
  if (!readBack || written([&](FILE* f) { return (again.*write)(f); }) != once) __builtin_trap();
}

// A rule whose name or pattern is longer than the cache section's limits is saved, but the
// loader stops at it and keeps only the rules before it.
size_t storableRules(const RulePatternSet& set) {
  size_t n = 0;
  for (const PatternRule& rule : set.rules()) {
    if (rule.name.size() + 1 > RulePatternSet::kMaxCachedNameLength) return n;
    for (const auto& alternative : rule.alternatives)
      for (const PatternCondition& condition : alternative)
        if (condition.length > RulePatternSet::kMaxCachedPatternLength) return n;
    ++n;
  }
  return n;
}

void rulesRoundTrip(const RulePatternSet& set, const uint8_t* data, size_t size) {
  const std::vector<uint8_t> once = written([&](FILE* f) { return set.saveCache(f); });
  RulePatternSet again;
  bool readBack = false;
  withMemoryFile(once.data(), once.size(), [&](FILE* f) { readBack = again.loadCache(f); });
  const size_t storable = storableRules(set);
  if (storable < set.rules().size()) {
    if (readBack || again.rules().size() != storable) __builtin_trap();
    for (size_t r = 0; r < storable; ++r)
      if (again.rules()[r].name != set.rules()[r].name) __builtin_trap();
    return;
  }
  if (!readBack || written([&](FILE* f) { return again.saveCache(f); }) != once) __builtin_trap();
  if (again.classify(L"/tmp/sample.exe", data, size) != set.classify(L"/tmp/sample.exe", data, size)) __builtin_trap();
}

// The names a loaded cache gives, stored again in a new one, read back the same.
void namesRoundTrip(NameCache& cache) {
  const std::string base = scratch() + "/nc2";
  NameCache copy;
  copy.setPath(base);
  if (!copy.create()) return;
  std::vector<std::pair<uint32_t, std::string>> stored;
  for (uint32_t id : {0u, 4u, 7u, 8u, 12u, 100u}) {
    std::string text = cache.nameOf(id);
    if (text.empty()) continue;
    const std::string was = text;
    const uint32_t copied = copy.addName(text, "");
    if (copied < NameCache::kWhitelistSigdbId && text == was) stored.emplace_back(copied, was);
  }
  if (!copy.finish()) return;
  NameCache loaded;
  loaded.setPath(base);
  if (!loaded.exists() || !loaded.load()) __builtin_trap();
  for (const auto& [id, text] : stored)
    if (loaded.nameOf(id) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] == 0xFF) {
    // Rule text, one "name:conditions" line each, as a bundle's rule entry gives it.
    RulePatternSet set;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at <= text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      set.addRuleLine(text.substr(at, end - at));
      at = end + 1;
    }
    rulesRoundTrip(set, data, size);
    return 0;
  }
  const uint8_t selector = data[0] % 5;
  data += 1;
  size -= 1;
  switch (selector) {
    case 0:
      withMemoryFile(data, size, [](FILE* f) {
        MalwareFlagTable table;
        if (!table.readFlags(f)) return;
        roundTrip(table, &MalwareFlagTable::readFlags, &MalwareFlagTable::writeFlags);
        table.setFlag(3, "Trojan.Agent.1", true);
        int32_t flag = 0;
        if (!table.lookupByName("Trojan.Agent.1", &flag, nullptr)) __builtin_trap();
      });
      break;
    case 1:
      withMemoryFile(data, size, [](FILE* f) {
        MalwareFlagTable table;
        if (table.readLists(f)) {
          int32_t flag = 0;
          std::vector<TechniqueTriple> list;
          table.lookup(L"Trojan.Agent.1", &flag, &list);
          roundTrip(table, &MalwareFlagTable::readLists, &MalwareFlagTable::writeLists);
          table.setList(&list, "Trojan.Agent.2");
        }
      });
      break;
    case 2:
      withMemoryFile(data, size, [data, size](FILE* f) {
        RulePatternSet set;
        if (set.loadCache(f)) rulesRoundTrip(set, data, size);
        set.classify(L"/tmp/sample.exe", data, size);
      });
      break;
    case 3: {
      const std::string base = scratch() + "/cfg";
      writeFile(base + "_mc.dat", data, size);
      SignatureConfig config;
      config.setPath(base);
      if (!config.exists() || !config.load()) break;
      // Saved again through the setters, it loads to the same values.
      const uint32_t crc = config.emulatorSettingsCrc();
      config.setEmulatorMaxInsCount(config.emulatorMaxInsCount());
      config.setEmulatorMaxAllocs(config.emulatorMaxAllocs());
      config.setHeurVersion(config.heurVersion());
      if (!config.save()) break;
      SignatureConfig again;
      again.setPath(base);
      if (!again.load() || again.emulatorMaxInsCount() != config.emulatorMaxInsCount() ||
          again.emulatorMaxAllocs() != config.emulatorMaxAllocs() || again.heurVersion() != config.heurVersion() ||
          again.applicationControlCategoryVersion() != config.applicationControlCategoryVersion() ||
          again.emulatorSettingsCrc() != crc)
        __builtin_trap();
      break;
    }
    default: {
      // Two length bytes split the rest into the names file and the index file.
      if (size < 2) return 0;
      const size_t namesLength = std::min<size_t>(size - 2, data[0] | (data[1] << 8));
      const std::string base = scratch() + "/nc";
      writeFile(base + "_nc.dat", data + 2, namesLength);
      writeFile(base + "_mc.dat", data + 2 + namesLength, size - 2 - namesLength);
      NameCache cache;
      cache.setPath(base);
      if (cache.load()) {
        std::string tag;
        for (uint32_t id : {0u, 4u, 7u, 100u, 0x7FFFFFFEu, 0x12345678u}) cache.nameAndTagOf(id, tag);
        namesRoundTrip(cache);
      }
      break;
    }
  }
  return 0;
}
