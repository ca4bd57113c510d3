// Byte network entries from a signature bundle must load or be refused cleanly, and whatever
// loads must evaluate any file inside its buffers, score through its PE part, and read back from
// its cache to the same outputs. The first byte picks the network and the preferred number; the
// rest are the entry's doubles and also the file evaluated.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "parsers/pe/PeParser.h"
#include "heuristics/ByteNetModel.h"
#include "model_values.h"
#include "support/ScratchDirectory.h"

namespace {

const std::string& cachePath() {
  static const std::string path = fuzzScratchDirectory() + "/bytenet";
  return path;
}

// A PE-layout tree over the first output: level 4 from 0 up.
const std::vector<double>& treeEntry() {
  static const std::vector<double> values = {1, 1, 0, 1, 1, 7, 0, 0.3, 0.45, 0.55, 0.9,
                                             0, 1, 0, 0, 0, 0, 0, 10,  0,    -10};
  return values;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::uint8_t choice = data[0];
  const std::vector<double> values = decode(data + 1, size - 1);
  ByteNetModel model;
  model.setPath(cachePath());
  const int number = 1 + choice % 3;
  const bool isS = (choice & 0x10) != 0;
  if (!model.loadNet(values.data(), values.size(), isS ? 1 : 0, number)) return 0;
  ByteNet& net = model.net(isS ? 4 : number);
  // The harness keeps each evaluation small; the loader's own limits are far larger.
  if (net.plan.length * net.plan.width > (1 << 20) || net.plan.convolutionSize * 8 > (1 << 22)) return 0;

  std::vector<double> outputs;
  forwardNet(net, data, size, outputs);
  if (outputs.size() != static_cast<std::size_t>(net.plan.poolSize)) abort();

  model.save();
  ByteNet reread;
  reread.path = net.path;
  if (!loadNetCache(reread) || !reread.loaded) abort();
  std::vector<double> again;
  forwardNet(reread, data, size, again);
  if (!sameBits(outputs, again)) abort();

  // Scoring needs a parsed image only for the PE feature row.
  if (net.withPeFeatures != 0) return 0;
  const std::vector<double>& tree = treeEntry();
  if (!model.loadTreeModel(tree.data(), tree.size(), 0, 1) || !model.loadTreeModel(tree.data(), tree.size(), 1, 1))
    abort();
  if (isS || number != 1) model.loadNet(values.data(), values.size(), 0, 1);
  PeParser parser;
  const ModelVerdict verdict = model.classify(choice >> 5, data, size, parser, nullptr, false, false);
  if (verdict.level < 0 || verdict.level > 4 || verdict.value > 4) abort();
  return 0;
}
