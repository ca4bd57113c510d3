// Feeds damaged side files to every reader of the scanner's and the signature store's own data
// files: the flag section, the lists file, the rule section, the signature configuration and the
// verdict-name cache (then looks names up in it). The first byte picks the reader.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "scanner/MalwareFlagTable.h"
#include "scanner/RulePatternSet.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0] % 5;
  data += 1;
  size -= 1;
  switch (selector) {
    case 0:
      withMemoryFile(data, size, [](FILE* f) { MalwareFlagTable().readFlags(f); });
      break;
    case 1:
      withMemoryFile(data, size, [](FILE* f) {
        MalwareFlagTable table;
        if (table.readLists(f)) {
          int32_t flag = 0;
          std::vector<TechniqueTriple> list;
          table.lookup(L"Trojan.Agent.1", &flag, &list);
        }
      });
      break;
    case 2:
      withMemoryFile(data, size, [data, size](FILE* f) {
        RulePatternSet set;
        set.loadCache(f);
        set.classify(L"/tmp/sample.exe", data, size);
      });
      break;
    case 3: {
      const std::string base = scratch() + "/cfg";
      writeFile(base + "_mc.dat", data, size);
      SignatureConfig config;
      config.setPath(base);
      config.load();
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
      }
      break;
    }
  }
  return 0;
}
