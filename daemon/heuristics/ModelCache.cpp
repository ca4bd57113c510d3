/*
 * Saves tree and class cascades to a scrambled file per model and restores them from it. A file
 * starts with a version and a loaded flag; when the flag is set, the fields follow without tags,
 * so load and save must agree on their order. Counts read early size the arrays read later, and
 * the totals of tree roots and nodes are derived from the stage records. Loading clears the model
 * first and sets its loaded flag only after the last check.
 */
#include "heuristics/ModelCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "foundation/Log.h"
#include "foundation/UniqueFile.h"
#include "heuristics/ClassCascade.h"
#include "heuristics/ModelCacheFields.h"
#include "heuristics/ScriptCascade.h"
#include "heuristics/TreeCascade.h"

static_assert(std::endian::native == std::endian::little, "cache files hold the host's little-endian values");

namespace {
constexpr std::int32_t kCacheVersion = 1;

std::string cacheFile(const std::string& path) { return path + "ai.dat"; }

// The first "invalid size" number of each class cascade's fields; the tree cascades start at 1.
int classFirstField(ClassVariant variant) {
  switch (variant) {
    case ClassVariant::Doc:
      return 12;
    case ClassVariant::Pdf:
      return 13;
    case ClassVariant::Pe:
      return 12;
    case ClassVariant::Script:
      return 17;
  }
  return 0;
}

// The last checks of a model read back from its cache; false when it must be refused. The file
// is ours, but it may have been damaged since: a zero std would turn every score into NaN, and
// the nodes are checked like those of a bundle entry. Names are read as C strings later, so each
// is made to end inside its buffer.
template <class Model>
bool checkCachedValues(Model& model, int type, int bracket) {
  if (std::find(model.std.begin(), model.std.end(), 0.0) != model.std.end()) {
    debugTrace("[HEUR] [WARN] std is not correct [%d] type %d\n", bracket, type);
    return false;
  }
  for (ModelName& name : model.names) name.back() = 0;
  if (!model.prepare()) {
    debugTrace(kInvalidModelValues, type);
    return false;
  }
  return true;
}
}  // namespace

// On success size holds the bytes left after the version, with the loaded flag still among them: a
// 100-byte file gives 96. The caller passes that on as the reader's limit. Go by ok, because size
// may already have been set when a later step fails.
UniqueFile openCache(const std::string& path, int openBracket, int versionBracket, int type, std::uint64_t& size,
                     bool& ok) {
  ok = false;
  UniqueFile file(std::fopen(cacheFile(path).c_str(), "rb"));
  struct stat info {};
  // The size is taken from the open handle, so it belongs to the very file being read. The
  // regular-file test is needed because opening a directory for reading can succeed.
  if (!file || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    debugTrace("[HEUR] [WARN] could'nt open cache [%d] type %d\n", openBracket, type);
    return nullptr;
  }
  size = static_cast<std::uint64_t>(info.st_size);
  std::int32_t version = 0;
  // A file shorter than four bytes yields a count of 0 and is refused like a wrong version.
  if (readScrambled(&version, sizeof version, 1, file.get()) != 1 || version != kCacheVersion) {
    debugTrace("[HEUR] [WARN] invalid cache version [%d] type %d\n", versionBracket, type);
    return nullptr;
  }
  size -= sizeof version;
  ok = true;
  return file;
}

// Scrambles through a stack buffer because the caller's data is const and stays in use: 40000
// bytes go out as 16384, 16384 and 7232. Like fwrite it returns whole elements, so 10 bytes
// written of 4-byte elements count as 2.
std::size_t writeScrambled(const void* data, std::size_t size, std::size_t count, std::FILE* file) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::size_t total = size * count;
  std::uint8_t chunk[16384];
  std::size_t written = 0;
  while (written < total) {
    const std::size_t n = std::min(sizeof chunk, total - written);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = bytes[written + i] ^ kModelCacheKey;
    const std::size_t put = std::fwrite(chunk, 1, n, file);
    written += put;
    if (put != n) break;
  }
  return size ? written / size : 0;
}

// Applying the same XOR again restores the bytes, here in place. Only whole elements are restored,
// so after a short read nothing past the returned count may be used.
std::size_t readScrambled(void* data, std::size_t size, std::size_t count, std::FILE* file) {
  const std::size_t got = std::fread(data, size, count, file);
  auto* bytes = static_cast<std::uint8_t*>(data);
  for (std::size_t i = 0; i < got * size; ++i) bytes[i] ^= kModelCacheKey;
  return got;
}

// Takes the complete file name, while the other functions append the suffix to a model path. The
// zero flag makes a later load succeed with the model left unloaded.
bool writeAbsentCache(const std::string& file) {
  UniqueFile out(std::fopen(file.c_str(), "wb"));
  if (!out) return false;
  const std::int32_t head[2] = {kCacheVersion, 0};
  writeScrambled(head, sizeof head[0], 2, out.get());
  return true;
}

// Looks only at the file's presence and kind; its version and contents are judged when it is
// loaded.
bool cacheFileExists(const std::string& subModelPath) {
  struct stat info {};
  return stat(cacheFile(subModelPath).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Opening truncates an earlier cache. A null result tells the caller to write nothing more: either
// the open failed, or the model is not loaded and the version and zero flag are already the whole
// file.
UniqueFile startCache(const std::string& path, bool loaded, int bracket, int type) {
  UniqueFile file(std::fopen(cacheFile(path).c_str(), "wb"));
  if (!file) {
    debugTrace("[HEUR] [WARN] could'nt open cache [%d] type %d\n", bracket, type);
    return file;
  }
  CacheWriter out(file.get());
  out.i32(kCacheVersion);
  out.i32(loaded ? 1 : 0);
  if (!loaded) file.reset();
  return file;
}

namespace {
// The two name counts are stored per record, but mean, std and scale carry none: the reader works
// out their width from the feature count and the number of extra names.
void saveScriptFields(const TreeCascade& model, CacheWriter& out) {
  out.i32(model.featureCount);
  out.i32(model.scanLimit);
  out.i32(model.filterStageCount);
  out.array(model.typedFilterStages);
  out.i32(model.levelStageCount);
  out.array(model.levelStages);
  for (const ScriptTypeRecord& record : model.typeRecords) {
    out.i32(static_cast<std::int32_t>(record.typeNames.size()));
    out.array(record.typeNames);
    out.i32(static_cast<std::int32_t>(record.extraNames.size()));
    out.array(record.extraNames);
    out.array(record.mean);
    out.array(record.std);
    out.array(record.scale);
  }
  out.array(model.treeRoots);
  out.array(model.nodes);
}

// Field numbers: flag 1, fc 2, scan limit 3, nF 4, filter stages 5, nL 6, level stages 7, the
// seven fields of each type record 8 to 14, roots 15, nodes 16.
bool loadScriptFields(TreeCascade& model, CacheReader& in, int type) {
  if (!in.i32(model.featureCount) || !in.i32(model.scanLimit) || !in.i32(model.filterStageCount) ||
      !in.array(model.typedFilterStages, model.filterStageCount) || !in.i32(model.levelStageCount) ||
      !in.array(model.levelStages, model.levelStageCount))
    return false;
  // The level stages were read, so the file holds 56 bytes per record to come.
  model.typeRecords.resize(model.levelStages.size());
  for (ScriptTypeRecord& record : model.typeRecords) {
    // Each record reports the same field numbers, so the numbering is put back to 8; otherwise the
    // second record's mean would count as field 19 instead of 12.
    in.at(8);
    std::int32_t a = 0, b = 0;
    if (!in.i32(a) || !in.array(record.typeNames, a) || !in.i32(b) || !in.array(record.extraNames, b)) return false;
    // Added in 64 bits because both counts come from the file and could overflow 32. With 200
    // features and 3 extra names, each array holds 203 values.
    const std::int64_t width = std::int64_t{model.featureCount} + b;
    if (!in.array(record.mean, width) || !in.array(record.std, width) || !in.array(record.scale, width)) return false;
  }
  in.at(15);
  std::int64_t trees = 0, nodeDoubles = 0;
  if (!sumScriptStageCounts(model.typedFilterStages, model.levelStages, trees, nodeDoubles)) return in.fail();
  if (!in.array(model.treeRoots, trees) || !in.array(model.nodes, nodeDoubles)) return false;
  // Script models keep std inside the type records, so the zero test is repeated here for each of
  // them.
  for (const ScriptTypeRecord& record : model.typeRecords)
    if (std::find(record.std.begin(), record.std.end(), 0.0) != record.std.end()) {
      debugTrace("[HEUR] [WARN] std is not correct [1] type %d\n", type);
      return false;
    }
  if (!model.prepare()) {
    debugTrace(kInvalidModelValues, type);
    return false;
  }
  return true;
}
}  // namespace

// The variants differ in a few fields: Pe puts its layer first, Pdf adds names after the feature
// count, and Doc adds scale after std. Any change here needs the same change in loadTreeCache.
void saveTreeCache(const TreeCascade& model) {
  UniqueFile file = startCache(model.path, model.loaded.load(), 1, model.typeNumber);
  if (!file) return;
  CacheWriter out(file.get());
  if (model.variant == TreeVariant::Script) return saveScriptFields(model, out);
  if (model.variant == TreeVariant::Pe) out.i32(model.layer);
  out.i32(model.featureCount);
  if (model.variant == TreeVariant::Pdf) {
    out.i32(model.nameCount);
    out.array(model.names);
  }
  out.i32(model.filterStageCount);
  out.array(model.filterStages);
  out.i32(model.levelStageCount);
  out.array(model.levelStages);
  out.array(model.mean);
  out.array(model.std);
  if (model.variant == TreeVariant::Doc) out.array(model.scale);
  out.array(model.treeRoots);
  out.array(model.nodes);
}

// True means the cache was usable, not that a model is present: a zero flag also returns true.
// Callers must look at loaded to tell the two apart.
bool loadTreeCache(TreeCascade& model) {
  clearTreeModel(model);
  const int type = model.typeNumber;
  std::uint64_t size = 0;
  bool ok = false;
  UniqueFile file = openCache(model.path, 3, 1, type, size, ok);
  if (!ok) return false;
  CacheReader in(file.get(), size, 1, type);
  std::int32_t flag = 0;
  if (!in.i32(flag)) return false;
  if (flag == 0) return true;

  // Drops whatever was read before the failure, so that a half-filled model never stays behind.
  auto refuse = [&]() {
    clearTreeModel(model);
    return false;
  };
  if (model.variant == TreeVariant::Script) {
    if (!loadScriptFields(model, in, type)) return refuse();
    model.loaded.store(true);
    return true;
  }
  if (model.variant == TreeVariant::Pe && !in.i32(model.layer)) return refuse();
  if (!in.i32(model.featureCount)) return refuse();
  // For Pdf, mean and std also cover the named columns: 100 features and 20 names give a width of
  // 120.
  std::int64_t width = model.featureCount;
  if (model.variant == TreeVariant::Pdf) {
    if (!in.i32(model.nameCount) || !in.array(model.names, model.nameCount)) return refuse();
    width += model.nameCount;
  }
  if (!in.i32(model.filterStageCount) || !in.array(model.filterStages, model.filterStageCount) ||
      !in.i32(model.levelStageCount) || !in.array(model.levelStages, model.levelStageCount) ||
      !in.array(model.mean, width) || !in.array(model.std, width))
    return refuse();
  if (model.variant == TreeVariant::Doc && !in.array(model.scale, model.featureCount)) return refuse();
  std::int64_t trees = 0, nodeDoubles = 0;
  // The comma runs the reader's failure step first, then returns the result of refuse.
  if (!sumStageCounts(model.filterStages, model.levelStages, trees, nodeDoubles)) return in.fail(), refuse();
  if (!in.array(model.treeRoots, trees) || !in.array(model.nodes, nodeDoubles)) return refuse();

  if (!checkCachedValues(model, type, 1)) return refuse();
  // Stored last, so a thread that reads true here also sees the arrays filled above.
  model.loaded.store(true);
  return true;
}

void saveClassCache(const ClassCascade& model) {
  UniqueFile file = startCache(model.path, model.loaded.load(), 2, model.typeNumber);
  if (!file) return;
  CacheWriter out(file.get());
  out.i32(model.featureSize);
  out.i32(model.classCount);
  out.array(model.names);
  out.array(model.classRecords);
  out.array(model.groupSizes);
  out.array(model.confirmStages);
  out.array(model.mean);
  out.array(model.std);
  if (model.hasScale()) out.array(model.scale);
  out.array(model.treeRoots);
  out.array(model.nodes);
}

// The sizes unfold in steps: classCount sizes the records and group sizes, the group sizes give
// the number of confirm stages, and all three together give the roots and nodes. None of these
// reads can move ahead of the one it depends on.
bool loadClassCache(ClassCascade& model) {
  clearClassModel(model);
  const int type = model.typeNumber;
  std::uint64_t size = 0;
  bool ok = false;
  UniqueFile file = openCache(model.path, 4, 2, type, size, ok);
  if (!ok) return false;
  CacheReader in(file.get(), size, classFirstField(model.variant), type);
  std::int32_t flag = 0;
  if (!in.i32(flag)) return false;
  if (flag == 0) return true;

  auto refuse = [&]() {
    clearClassModel(model);
    return false;
  };
  if (!in.i32(model.featureSize) || !in.i32(model.classCount) || !in.array(model.names, model.classCount) ||
      !in.array(model.classRecords, model.classCount) || !in.array(model.groupSizes, model.classCount))
    return refuse();
  std::int64_t stages = 0;
  if (!sumGroupSizes(model.groupSizes, stages)) return in.fail(), refuse();
  if (!in.array(model.confirmStages, stages) || !in.array(model.mean, model.featureSize) ||
      !in.array(model.std, model.featureSize))
    return refuse();
  // Scale is present only when hasScale says so, the same test that saveClassCache uses; a
  // differing answer would shift every field after it.
  if (model.hasScale() && !in.array(model.scale, model.featureSize)) return refuse();
  std::int64_t trees = 0, nodeDoubles = 0;
  if (!sumClassCounts(model.classRecords, model.groupSizes, model.confirmStages, trees, nodeDoubles))
    return in.fail(), refuse();
  if (!in.array(model.treeRoots, trees) || !in.array(model.nodes, nodeDoubles)) return refuse();
  if (!checkCachedValues(model, type, 2)) return refuse();
  model.loaded.store(true);
  return true;
}
