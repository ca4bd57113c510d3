// Script model entries from a signature bundle must load or be refused cleanly, and whatever loads
// must classify scripts of its own types (and of others) without reading outside its arrays, the
// verdicts surviving the cache files. The first byte chooses which sub-models the entry fills and
// the preferred number; the rest are the entry's doubles.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "heuristics/ScriptModel.h"
#include "model_values.h"
#include "support/ScratchDirectory.h"

namespace {

const std::string& cachePath() {
  static const std::string path = fuzzScratchDirectory() + "/script";
  return path;
}

// The stored names of the first type records, as file extensions, plus a few fixed ones.
std::vector<std::string> fileNames(const TreeCascade& model) {
  std::vector<std::string> out = {"a.js", "README", "ends.", "x.VBS"};
  for (std::size_t r = 0; r < model.typeRecords.size() && r < 3; ++r)
    for (const ModelName& name : model.typeRecords[r].typeNames)
      out.push_back("f." + std::string(name.data(), strnlen(name.data(), name.size())));
  return out;
}

std::vector<ModelVerdict> classifyAll(ScriptModel& model, const std::vector<std::string>& names, int preferred,
                                      const std::string& script) {
  std::vector<ModelVerdict> out;
  for (const std::string& name : names) {
    ModelVerdict verdict;
    std::string header;
    std::vector<std::int64_t> row;
    model.classify(verdict, header, preferred, reinterpret_cast<const std::uint8_t*>(script.data()), script.size(),
                   name, &row, true, false);
    if (verdict.level < 0 || verdict.level > 4 || verdict.value > 4) abort();
    out.push_back(std::move(verdict));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::uint8_t choice = data[0];
  const std::vector<double> values = decode(data + 1, size - 1);
  const std::string script(reinterpret_cast<const char*>(data), size);
  ScriptModel model;
  model.setPath(cachePath());
  bool any = false;
  for (int number = 1; number <= 3; ++number)
    if (number == 1 || (choice >> number) & 1) any |= model.loadTreeModel(values.data(), values.size(), 0, number);
  if (choice & 0x10) any |= model.loadTreeModel(values.data(), values.size(), 1, 1);
  if (!any) return 0;
  const std::vector<std::string> names = fileNames(model.t1.loaded ? model.t1 : model.s);
  const int preferred = choice & 3;
  if (choice & 0x20) {
    // The round trip first, so that no tree has been taken out of service yet.
    model.save();
    ScriptModel reloaded;
    reloaded.setPath(cachePath());
    if (!reloaded.load() && model.t1.loaded) abort();
    const std::vector<ModelVerdict> before = classifyAll(model, names, preferred, script);
    const std::vector<ModelVerdict> after = classifyAll(reloaded, names, preferred, script);
    for (std::size_t i = 0; i < before.size(); ++i)
      if (before[i].level != after[i].level || before[i].name != after[i].name) abort();
  } else {
    classifyAll(model, names, preferred, script);
  }
  return 0;
}
