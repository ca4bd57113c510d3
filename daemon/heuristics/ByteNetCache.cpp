/*
 * Writes a byte network to its cache file and rebuilds it from there. The file marks nothing but
 * the layer kinds, so writeLayer and readLayer, and likewise saveNetCache and readNet, must go
 * through the same fields in the same order, with each count ahead of the array it sizes. The plan
 * isn't stored: ByteNet::prepare works it out again after reading, and only then is the network
 * marked as loaded. Every failed load leaves the network cleared.
 */
#include "heuristics/ByteNet.h"
#include "heuristics/ModelCacheFields.h"
#include "heuristics/TreeForest.h"

namespace {
// The "invalid size" number of the kind tag, and of the first field after it for each kind.
constexpr int kKindTagField = 11;
// Each number is the one before it plus that kind's fields, a list counting as two. A layer has 8
// common fields; a table adds 5 (12 + 13 = 25), a convolution 10 (25 + 18 = 43), the next two none
// (51, 59). A field added to a kind shifts the numbers of the kinds after it.
constexpr int kFirstLayerField[ByteNetLayer::kKinds] = {12, 25, 43, 51, 59};

// A list count read from the file: beyond this nothing the file can hold, so the read fails.
constexpr std::int64_t kLargestList = std::int64_t{1} << 40;

void writeList(CacheWriter& out, const std::vector<std::int32_t>& list) {
  out.i32(static_cast<std::int32_t>(list.size()));
  out.array(list);
}

void writeLayer(CacheWriter& out, const ByteNetLayer& layer) {
  out.i32(layer.kind);
  out.i32(layer.id);
  writeList(out, layer.shape);
  writeList(out, layer.auxList);
  out.i32(layer.auxValue);
  // Stored as a count of pairs, which readLayer doubles again: 6 values are written as 3.
  out.i32(static_cast<std::int32_t>(layer.auxPairs.size() / 2));
  out.array(layer.auxPairs);
  switch (layer.kind) {
    case ByteNetLayer::kTable:
      out.i32(layer.auxA);
      out.i32(layer.auxB);
      writeList(out, layer.dims);
      // No length goes in front of the weights. The reader takes it from dims, so {257, 8} means
      // 2056 floats and weights must hold exactly that many.
      out.array(layer.weights);
      break;
    case ByteNetLayer::kConvolution:
      for (const std::int32_t v :
           {layer.auxA, layer.biasCount, layer.auxB, layer.stride, layer.dilation, layer.hasBias})
        out.i32(v);
      writeList(out, layer.dims);
      out.array(layer.weights);
      // The reader sizes this by biasCount and expects it only when hasBias is exactly 1; if the
      // two tests differed, everything after it would be read shifted.
      if (layer.hasBias == 1) out.array(layer.bias);
      break;
    case ByteNetLayer::kMaxPool:
      out.i32(layer.auxA);
      out.i32(layer.poolSize);
      break;
    default:
      break;
  }
}

bool readList(CacheReader& in, std::vector<std::int32_t>& list) {
  std::int32_t count = 0;
  return in.i32(count) && in.array(list, count);
}

bool readLayer(CacheReader& in, ByteNetLayer& layer) {
  in.at(kFirstLayerField[layer.kind]);
  std::int32_t pairs = 0;
  if (!in.i32(layer.id) || !readList(in, layer.shape) || !readList(in, layer.auxList) || !in.i32(layer.auxValue) ||
      !in.i32(pairs) || !in.array(layer.auxPairs, std::int64_t{2} * pairs))
    return false;
  switch (layer.kind) {
    case ByteNetLayer::kTable:
      return in.i32(layer.auxA) && in.i32(layer.auxB) && readList(in, layer.dims) &&
             in.array(layer.weights, dimsProduct(layer.dims, kLargestList));
    case ByteNetLayer::kConvolution:
      if (!in.i32(layer.auxA) || !in.i32(layer.biasCount) || !in.i32(layer.auxB) || !in.i32(layer.stride) ||
          !in.i32(layer.dilation) || !in.i32(layer.hasBias) || !readList(in, layer.dims) ||
          !in.array(layer.weights, dimsProduct(layer.dims, kLargestList)))
        return false;
      return layer.hasBias != 1 || in.array(layer.bias, layer.biasCount);
    case ByteNetLayer::kMaxPool:
      return in.i32(layer.auxA) && in.i32(layer.poolSize);
    default:
      return true;
  }
}

bool readNet(ByteNet& net, CacheReader& in) {
  std::int32_t kinds = 0;
  if (!in.i32(net.inputCount) || !in.array(net.reservedA, net.inputCount) || !in.array(net.reservedB, net.inputCount) ||
      !in.array(net.inputSpans, net.inputCount) || !in.i32(net.stride) || !in.i32(kinds) ||
      !in.array(net.layerCounts, kinds) || !in.i32(net.scoreOutputs) || !in.i32(net.withPeFeatures))
    return false;
  std::int64_t total = 0;
  // A negative count isn't refused here: prepare compares each count with the layers found and
  // fails on it.
  for (const std::int32_t n : net.layerCounts) total += n;
  // The layers are written grouped by kind, but any order reads the same.
  std::vector<ByteNetLayer> byKind[ByteNetLayer::kKinds];
  for (std::int64_t i = 0; i < total; ++i) {
    in.at(kKindTagField);
    ByteNetLayer layer;
    if (!in.i32(layer.kind)) return false;
    // An unknown tag takes the place of one layer; the checks below then refuse the network.
    if (layer.kind < 0 || layer.kind >= ByteNetLayer::kKinds) continue;
    if (!readLayer(in, layer)) return false;
    byKind[layer.kind].push_back(std::move(layer));
  }
  for (auto& group : byKind)
    for (ByteNetLayer& layer : group) net.layers.push_back(std::move(layer));
  return true;
}
}  // namespace

void saveNetCache(const ByteNet& net) {
  UniqueFile file = startCache(net.path, net.loaded.load(), 1, kByteNetType);
  if (!file) return;
  CacheWriter out(file.get());
  out.i32(net.inputCount);
  out.array(net.reservedA);
  out.array(net.reservedB);
  out.array(net.inputSpans);
  out.i32(net.stride);
  writeList(out, net.layerCounts);
  out.i32(net.scoreOutputs);
  out.i32(net.withPeFeatures);
  for (const ByteNetLayer& layer : net.layers) writeLayer(out, layer);
}

bool loadNetCache(ByteNet& net) {
  clearNet(net);
  std::uint64_t size = 0;
  bool ok = false;
  UniqueFile file = openCache(net.path, 1, 1, kByteNetType, size, ok);
  if (!ok) return false;
  CacheReader in(file.get(), size, 1, kByteNetType);
  std::int32_t flag = 0;
  if (!in.i32(flag)) return false;
  // A flag of 0 reports success with the network cleared, so true alone doesn't mean it can be
  // evaluated; loaded tells that.
  if (flag == 0) return true;
  if (!readNet(net, in)) {
    clearNet(net);
    return false;
  }
  // The file is ours, but it may have been damaged since it was written: it must pass the
  // checks of a bundle entry.
  if (!net.prepare()) {
    debugTrace(kInvalidModelValues, kByteNetType);
    clearNet(net);
    return false;
  }
  net.loaded.store(true);
  return true;
}
