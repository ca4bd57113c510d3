#include "heuristics/ScriptModel.h"

#include <algorithm>
#include <limits>

#include "foundation/Log.h"
#include "heuristics/ScriptCascade.h"
#include "heuristics/ScriptFeatureExtractor.h"

namespace {
constexpr int kScriptType = 3;

bool isLoaded(const TreeCascade& model) { return model.loaded.load(std::memory_order_acquire); }

// The text after the last dot, lower-cased byte by byte; false when the name has no dot.
bool extensionOf(const std::string& fileName, std::string& extension) {
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) return false;
  extension = fileName.substr(dot + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return true;
}

// One sub-model's row for one type record, and its double copy sized for that row: after a
// fall-back the record can have more extra words than the one before.
struct ScoredRow {
  std::vector<std::int64_t> raw;
  std::vector<double> values;
};
}  // namespace

ScriptModel::ScriptModel()
    : ModelParts(TreeVariant::Script, ClassVariant::Script, kScriptType, ScriptFeatureExtractor::kBaseFeatureCount,
                 {"_st1", "_st2", "_st3", "_ss", "_sc"}) {}

void ScriptModel::classify(ModelVerdict& verdict, std::string& exportHeader, std::int32_t preferred,
                           const std::uint8_t* bytes, std::uint64_t count, const std::string& fileName,
                           std::vector<std::int64_t>* exportRow, bool exportSwitch, bool exportOnly) {
  verdict = ModelVerdict{};
  std::string extension;
  if (!extensionOf(fileName, extension)) {
    debugTrace("[HEUR] [WARN] invalid file name. it should have extension type %d\n", kScriptType);
    return;
  }
  const auto length =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  ScoredRow row;
  // The words and the byte limit that made row.raw; a sub-model that asks for the same ones
  // reads the same row, so the script is not counted again.
  const std::vector<ModelName>* rowWords = nullptr;
  std::int32_t rowLimit = 0;
  auto extract = [&](const TreeCascade& model, int record) {
    const ScriptTypeRecord& type = model.typeRecords[static_cast<std::size_t>(record)];
    if (rowWords == nullptr || rowLimit != model.scanLimit || *rowWords != type.extraNames)
      row.raw =
          ScriptFeatureExtractor::extract(bytes, length, static_cast<std::uint32_t>(model.scanLimit), exportHeader,
                                          type.extraNames.data(), static_cast<std::int32_t>(type.extraNames.size()));
    rowWords = &type.extraNames;
    rowLimit = model.scanLimit;
    row.values.assign(row.raw.begin(), row.raw.end());
  };
  // The next tree sub-model down from number: "t2" when loaded, else "t1".
  auto stepDown = [this](int number) { return number == 3 && isLoaded(t2) ? 2 : 1; };

  if (isLoaded(t1)) {
    int number = 1;
    if (preferred == 2 && isLoaded(t2))
      number = 2;
    else if (preferred == 3)
      number = isLoaded(t3) ? 3 : isLoaded(t2) ? 2 : 1;
    std::string typeName;
    int record = findScriptType(tree(number), extension, &typeName);
    while (record < 0 && number != 1) {
      number = stepDown(number);
      record = findScriptType(tree(number), extension, &typeName);
    }
    if (record < 0) {
      debugTrace("[HEUR] [WARN] the file type was'nt in model [1] type %d\n", kScriptType);
    } else {
      extract(tree(number), record);
      if (exportSwitch && exportRow != nullptr) *exportRow = row.raw;
      if (exportOnly) return;
      int level = 0;
      bool detected = false;
      for (;;) {
        TreeCascade& chosen = tree(number);
        scoreScriptTreeModel(chosen, row.values.data(), row.values.size(), level, detected, false, record);
        if (isLoaded(chosen)) break;
        // A malformed tree took itself out of service; the next one down that knows the type decides.
        reportBrokenTree(number, kScriptType);
        level = 0;
        detected = false;
        if (number == 1) {
          reportNoValidTree(kScriptType);
          break;
        }
        number = stepDown(number);
        record = findScriptType(tree(number), extension, &typeName);
        if (record < 0 && number != 1) {
          number = 1;
          record = findScriptType(t1, extension, &typeName);
        }
        if (record < 0) {
          debugTrace("[HEUR] [WARN] the file type was'nt in model [2] type %d\n", kScriptType);
          break;
        }
        extract(tree(number), record);
      }
      verdict.level = level;
      if (detected) verdict.name = "HEUR:Malware." + typeName + ".Gen";
    }
  }

  if (!isLoaded(s)) return;
  std::string typeName;
  const int record = findScriptType(s, extension, &typeName);
  if (record < 0) {
    debugTrace("[HEUR] the file type was'nt in model s type %d\n", kScriptType);
    return;
  }
  extract(s, record);
  int sLevel = 0;
  bool sDetected = false;
  scoreScriptTreeModel(s, row.values.data(), row.values.size(), sLevel, sDetected, true, record);
  if (!isLoaded(s)) reportBrokenSecondOpinion(kScriptType);
  verdict.value = static_cast<std::uint32_t>(sLevel);
  if (sDetected) verdict.detail = "ST-Heur:HEUR:Malware." + typeName + ".Gen";
}
