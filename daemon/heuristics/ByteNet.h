#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One layer of a byte network. Every kind keeps the common fields; the kind-specific ones that a
// kind does not have stay 0 or empty.
struct ByteNetLayer {
  enum Kind : std::int32_t { kTable = 0, kConvolution = 1, kSigmoid = 2, kProduct = 3, kMaxPool = 4 };
  static constexpr int kKinds = 5;

  std::int32_t kind = 0;
  std::int32_t id = 0;
  std::vector<std::int32_t> shape;
  std::vector<std::int32_t> auxList;
  std::int32_t auxValue = 0;
  std::vector<std::int32_t> auxPairs;  // 2 x the pair count
  std::int32_t auxA = 0;
  std::int32_t auxB = 0;           // weight table, convolution
  std::int32_t biasCount = 0;      // convolution
  std::int32_t stride = 0;         // convolution
  std::int32_t dilation = 0;       // convolution
  std::int32_t hasBias = 0;        // convolution
  std::int32_t poolSize = 0;       // max pooling
  std::vector<std::int32_t> dims;  // weight table: weightDims; convolution: kernelDims (F, C, K)
  std::vector<float> weights;      // weight table: weights; convolution: kernel
  std::vector<float> bias;         // convolution, when hasBias is 1

  // The product of shape (1 for an empty list), or -1 when it overflows int64.
  std::int64_t shapeSize() const;
};

// What the evaluation of a checked network reads, worked out once at load. Index fields point
// into ByteNet::layers.
struct ByteNetPlan {
  std::int64_t length = 0;  // L: samples embedded
  std::int64_t width = 0;   // D: embedding rows per sample
  std::size_t table = 0;    // the first weight table
  std::vector<std::size_t> convolutions;
  std::int64_t convolutionSize = 0;  // e: the first convolution's output size
  std::size_t gate = 0, product = 0, pool = 0;
  std::int64_t gateSize = 0, productSize = 0, poolSize = 0;  // g, h, m
};

// One network: its parameters in load order (layers grouped by kind), and the checked plan.
// Filled on the loader's thread; scans only read it. The broken-model path of classify only
// clears `loaded`, so a scan already evaluating the network keeps valid arrays.
struct ByteNet {
  std::string path;
  std::atomic<bool> loaded{false};
  std::int32_t inputCount = 0;
  std::vector<std::int32_t> reservedA, reservedB, inputSpans;
  std::int32_t stride = 0;
  std::vector<std::int32_t> layerCounts;  // one per kind; the kind count is its size
  std::int32_t scoreOutputs = 0;
  std::int32_t withPeFeatures = 0;
  std::vector<ByteNetLayer> layers;
  ByteNetPlan plan;

  // Checks that the network can be evaluated inside its buffers and works out the plan. False
  // (nothing printed) for a network that cannot: a missing layer kind, a stride below 1, a
  // weight, kernel or bias that is not finite, or shapes that don't fit together.
  bool prepare();
};

// Every byte network message ends with this type number.
inline constexpr int kByteNetType = 10;

// Fills the network from one bundle entry. On a refusal the numbered message is printed and the
// network is left cleared (not loaded).
bool loadNetValues(ByteNet& net, const double* values, std::size_t count);

// Evaluates a loaded network over a file's bytes; outputs is replaced by the pooled values.
void forwardNet(const ByteNet& net, const std::uint8_t* bytes, std::uint64_t length, std::vector<double>& outputs);

void clearNet(ByteNet& net);

// The product of a dimension list (1 when empty); beyond cap it stops at cap + 1. -1 for a
// negative dimension.
std::int64_t dimsProduct(const std::vector<std::int32_t>& dims, std::int64_t cap);

// The number of each layer kind's first field test in a bundle entry; the kind's other tests
// follow in field order.
inline constexpr int kNetKindTest[ByteNetLayer::kKinds] = {10, 24, 43, 52, 61};

// The cache file of a network is its path + "ai.dat".
void saveNetCache(const ByteNet& net);
bool loadNetCache(ByteNet& net);
