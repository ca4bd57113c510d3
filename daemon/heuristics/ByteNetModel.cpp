/*
 * Runs small networks over a file's raw bytes and lets the tree cascades of a PE model score and
 * name the outputs. classify picks one of networks 1 to 3, steps down to a lower one when a tree
 * turns out malformed, and then asks the second opinion separately, whatever the first pass gave.
 * A network and its tree are paired by number and chosen only while both loaded flags are set.
 * Paths must be set before load or save, since the caches are found through them.
 */
#include "heuristics/ByteNetModel.h"

#include <bit>

#include "parsers/pe/PeParser.h"
#include "foundation/Log.h"

namespace {
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr int kSecondOpinion = 4;

bool isLoaded(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

// Everything from the name's last dot on becomes ".De"; a name without a dot stays as it is.
std::string byteNetName(std::string name) {
  // With the generic name "HEUR:Malware.Win32.Gen" the last dot is the one before "Gen", so the
  // result is "HEUR:Malware.Win32.De".
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.replace(dot, std::string::npos, ".De");
  return name;
}
}  // namespace

ByteNetModel::ByteNetModel() : pe_({"_vcpt1", "_vcpt2", "_vcpt3", "_vcps", "_vcpc"}, kByteNetType) {}

// The owner is destroyed only after the last scan of its generation.
ByteNetModel::~ByteNetModel() {
  for (ByteNet* n : {&t1_, &t2_, &t3_, &s_}) clearNet(*n);
}

void ByteNetModel::setPath(const std::string& base) {
  pe_.setPath(base);
  t1_.path = base + "_vpt1";
  t2_.path = base + "_vpt2";
  t3_.path = base + "_vpt3";
  s_.path = base + "_vps";
}

bool ByteNetModel::loadNet(const double* values, std::size_t count, int isS, int number) {
  // The number is checked only when isS is zero; otherwise it is ignored and network "s" is
  // loaded.
  if (isS == 0 && (number < 1 || number > 3)) {
    debugTrace("[HEUR] [WARN] invalid model number type %d\n", kByteNetType);
    return false;
  }
  return loadNetValues(net(isS != 0 ? kSecondOpinion : number), values, count);
}

void ByteNetModel::save() const {
  for (const ByteNet* n : {&t1_, &t2_, &t3_, &s_}) saveNetCache(*n);
  pe_.save();
}

bool ByteNetModel::load() {
  loadNetCache(s_);
  loadNetCache(t2_);
  loadNetCache(t3_);
  // Only network 1 decides the result here: the other three may be absent, but classify starts
  // from pair 1, so without it the PE part is not read.
  if (!loadNetCache(t1_)) return false;
  return pe_.load();
}

std::int32_t ByteNetModel::stModelVersion() const { return isLoaded(s_.loaded) ? pe_.stModelVersion() : 0; }

bool ByteNetModel::bothLoaded(int number) {
  // kSecondOpinion is outside 1 to 3, so net() answers with s_, which matches pe_.s here.
  const TreeCascade& tree = number == kSecondOpinion ? pe_.s : pe_.tree(number);
  return isLoaded(tree.loaded) && isLoaded(net(number).loaded);
}

ModelVerdict ByteNetModel::classify(std::int32_t preferred, const std::uint8_t* bytes, std::uint64_t length,
                                    const PeParser& pe, std::vector<std::int64_t>* exportRow, bool exportSwitch,
                                    bool exportOnly, Versions* versions) {
  ModelVerdict verdict;
  const bool win64 = pe.optionalHeader != nullptr && pe.magic() == kPe32PlusMagic;
  std::vector<double> outputs, row;
  // Every tree sub-model's extractor gives the same PE row, so it is computed once, when first
  // asked for.
  std::vector<std::int64_t> peRow;
  bool havePeRow = false;
  auto run = [&](int number) {
    const ByteNet& network = net(number);
    forwardNet(network, bytes, length, outputs);
    if (network.withPeFeatures == 0) return;
    if (!havePeRow) {
      peRow = pe_.featureRow(pe);
      havePeRow = true;
    }
    outputs.insert(outputs.end(), peRow.begin(), peRow.end());
  };
  auto name = [&](const std::string& prefix) {
    // nameClass standardises the row in place and scoring may have changed it too, so naming
    // starts from a fresh copy of the outputs. An unloaded namer returns its generic name without
    // reading the row.
    if (isLoaded(pe_.c.loaded)) row = outputs;
    return byteNetName(prefix + nameClass(pe_.c, row.data(), row.size(), win64));
  };
  std::int32_t layer = 0;
  auto finish = [&]() {
    if (versions != nullptr) {
      versions->tree = layer;
      versions->st = stModelVersion();
    }
    return verdict;
  };

  if (bothLoaded(1)) {
    int number = 1;
    // Preference 3 falls back to 2 and then to 1; for example, 3 with only pairs 1 and 2 loaded
    // gives 2. Any preference other than 2 or 3 gives 1.
    if (preferred == 2 || preferred == 3) number = bothLoaded(2) ? 2 : 1;
    if (preferred == 3 && bothLoaded(3)) number = 3;
    layer = pe_.tree(number).layer;
    pe_.setTreeModelVersion(layer);
    run(number);
    if (exportSwitch && exportRow != nullptr) {
      exportRow->resize(outputs.size());
      // Keeps the bit pattern instead of converting the number: 1.0 is stored as
      // 0x3FF0000000000000.
      for (std::size_t i = 0; i < outputs.size(); ++i) (*exportRow)[i] = std::bit_cast<std::int64_t>(outputs[i]);
    }
    // Export only ends before any scoring, so the second opinion is skipped as well.
    if (exportOnly) return finish();

    if (net(number).scoreOutputs != 0) {
      int level = 0;
      bool detected = false;
      bool valid = true;
      row = outputs;
      scoreTreeModel(pe_.tree(number), row.data(), row.size(), level, detected, false);
      while (!isLoaded(pe_.tree(number).loaded)) {
        // A malformed tree took itself out of service; its network goes with it.
        reportBrokenTree(number, kByteNetType);
        net(number).loaded.store(false, std::memory_order_release);
        level = 0;
        detected = false;
        if (number == 1) {
          layer = 0;
          pe_.setTreeModelVersion(0);
          reportNoValidTree(kByteNetType);
          valid = false;
          break;
        }
        // The number drops on each pass and 1 leaves the loop above, so at most three trees are
        // tried. The new network must run again because the outputs still belong to the old one.
        number = number == 3 && bothLoaded(2) ? 2 : 1;
        layer = pe_.tree(number).layer;
        pe_.setTreeModelVersion(layer);
        run(number);
        row = outputs;
        scoreTreeModel(pe_.tree(number), row.data(), row.size(), level, detected, false);
      }
      verdict.level = level;
      if (valid && detected) verdict.name = name("");
    }
  }

  if (!bothLoaded(kSecondOpinion)) return finish();
  run(kSecondOpinion);
  if (s_.scoreOutputs == 0) return finish();
  int sLevel = 0;
  bool sDetected = false;
  row = outputs;
  scoreTreeModel(pe_.s, row.data(), row.size(), sLevel, sDetected, true);
  if (!isLoaded(pe_.s.loaded)) {
    reportBrokenSecondOpinion(kByteNetType);
    // Must come before finish(), which reads this flag and then reports 0 as the layer of "s".
    s_.loaded.store(false, std::memory_order_release);
  }
  verdict.value = static_cast<std::uint32_t>(sLevel);
  if (sDetected) verdict.detail = name("ST-Heur:");
  return finish();
}
