/*
 * Turns the flat array of doubles of a bundle entry into a ByteNet and checks that it can be
 * evaluated. loadNetValues clears the network, readEntry pulls the fields through an EntryReader
 * and regroups the layers by kind, and prepare then checks the sizes and fills the plan.
 * forwardNet doesn't test its layer and buffer indices itself, so the limits in prepare mirror its
 * accesses and the two must change together. The network is marked as loaded only after all of
 * this has passed.
 */
#include <cmath>
#include <limits>

#include "foundation/Log.h"
#include "heuristics/ByteNet.h"
#include "heuristics/TreeForest.h"

namespace {
constexpr int kBadKind = 72;
constexpr int kLeftOver = 73;

// The largest buffer (in floats) one evaluation may allocate for the embedding or the
// convolutions: 256 MiB. A usable network needs a small fraction of it; a larger one would let
// each scan thread allocate gigabytes.
constexpr std::int64_t kMaxBufferFloats = std::int64_t{1} << 26;

// Reads an entry front to back; each read first tests that its values are there (test k) and then
// that they are usable numbers.
class EntryReader {
 public:
  EntryReader(const double* values, std::size_t count) : values_(values), remaining_(count) {}

  std::size_t remaining() const { return remaining_; }
  bool tooSmall(int test) {
    debugTrace("[HEUR] [WARN] buffer is too small [%d] type %d\n", test, kByteNetType);
    return false;
  }
  bool invalid() {
    debugTrace(kInvalidModelValues, kByteNetType);
    return false;
  }

  bool i32(int test, std::int32_t& out) {
    if (remaining_ < 1) return tooSmall(test);
    if (!toInt32(*values_, out)) return invalid();
    ++values_;
    --remaining_;
    return true;
  }
  bool ints(int test, std::int64_t count, std::vector<std::int32_t>& out) {
    // Must come before the cast below, which would turn -1 into a huge count. The test against
    // remaining_ in turn comes before resize, so a wrong length can't allocate more than the entry
    // accounts for.
    if (count < 0) return invalid();
    if (static_cast<std::uint64_t>(count) > remaining_) return tooSmall(test);
    out.resize(static_cast<std::size_t>(count));
    for (std::int32_t& value : out)
      if (!toInt32(*values_++, value)) return invalid();
    remaining_ -= out.size();
    return true;
  }
  // A length (test lengthTest) followed by that many values (test valuesTest).
  bool list(int lengthTest, int valuesTest, std::vector<std::int32_t>& out) {
    std::int32_t length = 0;
    return i32(lengthTest, length) && ints(valuesTest, length, out);
  }
  bool floats(int test, std::int64_t count, std::vector<float>& out) {
    if (count < 0) return invalid();
    if (static_cast<std::uint64_t>(count) > remaining_) return tooSmall(test);
    out.resize(static_cast<std::size_t>(count));
    for (float& value : out) {
      const double raw = *values_++;
      // Out of float range the conversion is undefined, and a non-finite weight spoils every
      // output it touches.
      if (!std::isfinite(raw) || std::fabs(raw) > std::numeric_limits<float>::max()) return invalid();
      value = static_cast<float>(raw);
    }
    remaining_ -= out.size();
    return true;
  }
  // The layer kind, read as a number in 0..4 (truncated); false for anything else.
  bool kind(std::int32_t& out) {
    // Reads without testing that a value is left; readEntry does that before the call. -0.5 is
    // taken as 0 and 4.9 as 4, while 5 is refused.
    const double raw = *values_;
    if (!(raw > -1.0 && raw < ByteNetLayer::kKinds)) return false;
    out = static_cast<std::int32_t>(raw);
    ++values_;
    --remaining_;
    return true;
  }

 private:
  static bool toInt32(double value, std::int32_t& out) {
    // The cast truncates toward zero, so the open limits lie one outside the int32 range:
    // 2147483647.9 passes as 2147483647. NaN fails the comparisons and is refused too.
    if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
    out = static_cast<std::int32_t>(value);
    return true;
  }
  const double* values_;
  std::size_t remaining_;
};

bool readLayer(EntryReader& in, ByteNetLayer& layer, std::int64_t cap) {
  // Tests t + 1 to t + 8 cover the common fields, and the literals below go on from there: a table
  // has t = 10, so its own fields start at 19, a convolution (24) at 33 and max pooling (61) at
  // 70.
  const int t = kNetKindTest[layer.kind];
  std::int32_t pairs = 0;
  if (!in.i32(t + 1, layer.id) || !in.list(t + 2, t + 3, layer.shape) || !in.list(t + 4, t + 5, layer.auxList) ||
      !in.i32(t + 6, layer.auxValue) || !in.i32(t + 7, pairs) ||
      !in.ints(t + 8, std::int64_t{2} * pairs, layer.auxPairs))
    return false;
  switch (layer.kind) {
    case ByteNetLayer::kTable:
      return in.i32(19, layer.auxA) && in.i32(20, layer.auxB) && in.list(21, 22, layer.dims) &&
             in.floats(23, dimsProduct(layer.dims, cap), layer.weights);
    case ByteNetLayer::kConvolution:
      if (!in.i32(33, layer.auxA) || !in.i32(34, layer.biasCount) || !in.i32(35, layer.auxB) ||
          !in.i32(36, layer.stride) || !in.i32(37, layer.dilation) || !in.i32(38, layer.hasBias) ||
          !in.list(39, 40, layer.dims) || !in.floats(41, dimsProduct(layer.dims, cap), layer.weights))
        return false;
      return layer.hasBias != 1 || in.floats(42, layer.biasCount, layer.bias);
    case ByteNetLayer::kMaxPool:
      return in.i32(70, layer.auxA) && in.i32(71, layer.poolSize);
    default:
      return true;
  }
}

// Reads the fields of an entry; every failure has printed its message.
bool readEntry(ByteNet& net, const double* values, std::size_t count) {
  EntryReader in(values, count);
  // Bounds the weight count worked out from dims. With 1000 values in the entry and dims {50, 40},
  // dimsProduct stops at 1001, more than is left, and floats refuses it before allocating.
  const auto cap = static_cast<std::int64_t>(std::min<std::size_t>(count, std::numeric_limits<std::int32_t>::max()));
  std::int32_t kinds = 0;
  if (!in.i32(1, net.inputCount) || !in.ints(2, net.inputCount, net.reservedA) ||
      !in.ints(3, net.inputCount, net.reservedB) || !in.ints(4, net.inputCount, net.inputSpans) ||
      !in.i32(5, net.stride) || !in.i32(6, kinds))
    return false;
  // The evaluation needs a count for each of the five kinds.
  if (kinds < ByteNetLayer::kKinds) return in.tooSmall(6);
  if (!in.ints(7, kinds, net.layerCounts) || !in.i32(8, net.scoreOutputs) || !in.i32(9, net.withPeFeatures))
    return false;
  std::int64_t total = 0;
  for (const std::int32_t n : net.layerCounts) {
    if (n < 0) return in.invalid();
    total += n;
  }

  std::vector<ByteNetLayer> byKind[ByteNetLayer::kKinds];
  for (std::int64_t i = 0; i < total; ++i) {
    if (in.remaining() < 1) {
      // The entry ends early: the message is the kind test of the first kind still short.
      for (int k = 0; k < ByteNetLayer::kKinds; ++k)
        if (byKind[k].size() < static_cast<std::size_t>(net.layerCounts[static_cast<std::size_t>(k)]))
          return in.tooSmall(kNetKindTest[k]);
      // Reached when the five kinds are complete but a count after the fifth still asks for
      // layers, as with {1, 2, 1, 1, 1, 1}.
      return in.tooSmall(kBadKind);
    }
    ByteNetLayer layer;
    if (!in.kind(layer.kind)) return in.tooSmall(kBadKind);
    auto& group = byKind[layer.kind];
    if (group.size() >= static_cast<std::size_t>(net.layerCounts[static_cast<std::size_t>(layer.kind)]))
      return in.tooSmall(kNetKindTest[layer.kind]);
    if (!readLayer(in, layer, cap)) return false;
    group.push_back(std::move(layer));
  }
  if (in.remaining() != 0) return in.tooSmall(kLeftOver);
  for (auto& group : byKind)
    for (ByteNetLayer& layer : group) net.layers.push_back(std::move(layer));
  if (!net.prepare()) return in.invalid();
  return true;
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// EntryReader::floats has already made this test for an entry; a network from the cache reaches
// prepare without passing through it.
bool allFinite(const std::vector<float>& values) {
  for (const float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}
}  // namespace

// Dividing cap by d avoids the overflow that multiplying first could cause. The first dimension to
// go over decides: with cap 1000, {2000, 0} gives 1001 but {0, 2000} gives 0.
std::int64_t dimsProduct(const std::vector<std::int32_t>& dims, std::int64_t cap) {
  std::int64_t product = 1;
  for (const std::int32_t d : dims) {
    if (d < 0) return -1;
    if (d != 0 && product > cap / d) return cap + 1;
    product *= d;
  }
  return product;
}

std::int64_t ByteNetLayer::shapeSize() const {
  std::int64_t product = 1;
  for (const std::int32_t d : shape) {
    if (d < 0) return -1;
    if (d != 0 && product > (std::int64_t{1} << 40) / d) return -1;
    product *= d;
  }
  return product;
}

bool ByteNet::prepare() {
  plan = ByteNetPlan{};
  if (layerCounts.size() < ByteNetLayer::kKinds || stride < 1 || inputSpans.empty()) return false;
  // Stays unset for a kind without layers; the count check below refuses such a network before
  // first is read.
  std::size_t first[ByteNetLayer::kKinds];
  std::int64_t seen[ByteNetLayer::kKinds] = {};
  std::int32_t previousKind = 0;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const ByteNetLayer& layer = layers[i];
    // Layers come grouped by kind; the cache keeps that order.
    if (layer.kind < previousKind || layer.kind >= ByteNetLayer::kKinds) return false;
    previousKind = layer.kind;
    if (seen[layer.kind]++ == 0) first[layer.kind] = i;
    if (layer.kind == ByteNetLayer::kConvolution) plan.convolutions.push_back(i);
    if (!allFinite(layer.weights) || !allFinite(layer.bias)) return false;
  }
  for (std::size_t k = 0; k < layerCounts.size(); ++k) {
    const std::int64_t have = k < ByteNetLayer::kKinds ? seen[k] : 0;
    if (layerCounts[k] != have || (k < ByteNetLayer::kKinds && have == 0)) return false;
  }

  // Samples: N is worked out in single precision, as the networks were trained with it.
  const float samples = std::ceil(static_cast<float>(inputSpans[0]) / static_cast<float>(stride));
  const ByteNetLayer& table = layers[first[ByteNetLayer::kTable]];
  if (table.shape.size() != 2 || table.shape[0] < 0 || table.shape[1] < 0) return false;
  plan.table = first[ByteNetLayer::kTable];
  plan.length = table.shape[0];
  plan.width = table.shape[1];
  const std::int64_t embedded = plan.length * plan.width;
  // A span of 102400 and a stride of 3 give 34134 samples, the largest length accepted. The table
  // needs 257 rows because forwardNet takes row byte + 1, at most 256: 2056 weights at width 8.
  if (plan.length > static_cast<std::int64_t>(samples) || embedded > kMaxBufferFloats ||
      static_cast<std::int64_t>(table.weights.size()) < 257 * plan.width)
    return false;

  // Every convolution reads two rows of the embedding at its own start; all its taps must stay
  // inside the embedding, and its filters x positions inside its share of the buffer.
  const auto count = static_cast<std::int64_t>(plan.convolutions.size());
  // forwardNet cuts the embedding the same way. Length 1000, width 8 and two convolutions give
  // 8000 / 2 = 4000, so the second one starts at row 4. count is at least 1, as every kind has a
  // layer by now.
  const std::int64_t chunk = embedded / count;
  for (std::int64_t j = 0; j < count; ++j) {
    const ByteNetLayer& conv = layers[plan.convolutions[static_cast<std::size_t>(j)]];
    if (conv.dims.size() != 3 || conv.stride < 1 || conv.shape.size() != 2) return false;
    const std::int64_t filters = conv.dims[0], channels = conv.dims[1], taps = conv.dims[2];
    const std::int64_t positions = ceilDiv(plan.length, conv.stride);
    // convolve uses the weights of channels 0 and 1 of each filter, so with fewer than two it
    // would read beyond the filter.
    if (channels < 2 || conv.shape[0] != filters || conv.shape[1] != positions) return false;
    if (static_cast<std::int64_t>(conv.weights.size()) != dimsProduct(conv.dims, kMaxBufferFloats)) return false;
    if (conv.hasBias == 1 && static_cast<std::int64_t>(conv.bias.size()) < filters) return false;
    const std::int64_t size = filters * positions;
    if (size > kMaxBufferFloats) return false;
    if (j == 0) plan.convolutionSize = size;
    // Convolution j writes at j times the first one's size, so a larger one would run into its
    // neighbour or past the buffer.
    if (size > plan.convolutionSize) return false;
    if (conv.dilation >= 1 && taps > 0 && positions > 0) {
      // The last index read, counted from a row's start. Stride 4, 250 positions, 16 taps and
      // dilation 1 give 249 * 4 + 15 = 1011; for the second convolution above, 4000 + 1000 + 1011
      // = 6011 stays below 8000. Taps may run past their own row, as only the end of the embedding
      // is a limit.
      const std::int64_t farthest = (positions - 1) * conv.stride + (taps - 1) * std::int64_t{conv.dilation};
      if (j * chunk + plan.length + farthest >= embedded) return false;
    }
  }
  const std::int64_t buffer = count * plan.convolutionSize;
  if (buffer > kMaxBufferFloats) return false;

  plan.gate = first[ByteNetLayer::kSigmoid];
  plan.product = first[ByteNetLayer::kProduct];
  plan.pool = first[ByteNetLayer::kMaxPool];
  plan.gateSize = layers[plan.gate].shapeSize();
  plan.productSize = layers[plan.product].shapeSize();
  plan.poolSize = layers[plan.pool].shapeSize();
  const std::int64_t window = layers[plan.pool].poolSize;
  // The gate is read from right behind the first convolution's output. With a single convolution
  // the buffer ends there, so only a gate size of 0 passes.
  if (plan.gateSize < 0 || plan.convolutionSize + plan.gateSize > buffer) return false;
  if (plan.productSize < 0 || plan.productSize > plan.gateSize) return false;
  if (plan.poolSize < 0 || window < 0 || plan.poolSize > plan.productSize) return false;
  // Whole windows only: a product size of 1000 and a window of 300 allow 3 pooled values. A window
  // of 0 or 1 reads one value per output, which the line above covers.
  if (window > 1 && plan.poolSize > plan.productSize / window) return false;
  return true;
}

// Keeps path, which loadNetCache needs right after clearing. The arrays are emptied, so this must
// not run while a scan is evaluating the network.
void clearNet(ByteNet& net) {
  net.loaded.store(false);
  net.inputCount = net.stride = net.scoreOutputs = net.withPeFeatures = 0;
  for (auto* list : {&net.reservedA, &net.reservedB, &net.inputSpans, &net.layerCounts}) list->clear();
  net.layers.clear();
  net.plan = ByteNetPlan{};
}

bool loadNetValues(ByteNet& net, const double* values, std::size_t count) {
  clearNet(net);
  if (!readEntry(net, values, count)) {
    clearNet(net);
    return false;
  }
  net.loaded.store(true);
  return true;
}
