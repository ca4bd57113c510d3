#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "ModelEntryBuilder.h"

// Byte networks small enough to follow by hand. Weights are multiples of 1/64 in [-1, 1], so the
// doubles of an entry are exactly the floats the network computes with.
namespace bytenet {

using namespace modelbuild;

inline std::vector<double> randomWeights(std::mt19937& rng, std::size_t count) {
  std::uniform_int_distribution<int> step(-64, 64);
  std::vector<double> out(count);
  for (double& w : out) w = step(rng) / 64.0;
  return out;
}

// Every list of the unused fields is filled, so each load test has a value to miss.
inline NetLayer layer(double kind, std::vector<double> shape) {
  NetLayer l;
  l.kind = kind;
  l.id = 40 + kind;
  l.shape = std::move(shape);
  l.auxList = {7, 8};
  l.auxValue = 9;
  l.auxPairs = {1, 2};
  return l;
}

// The embedding: L samples of D values, from a table of 257 rows.
inline NetLayer table(std::mt19937& rng, double length, double width) {
  NetLayer l = layer(0, {length, width});
  l.auxA = 3;
  l.auxB = 4;
  l.dims = {257, width};
  l.weights = randomWeights(rng, static_cast<std::size_t>(257 * width));
  return l;
}

inline NetLayer convolution(std::mt19937& rng, double filters, double channels, double taps, double stride,
                            double dilation, double length, bool bias) {
  const double positions =
      static_cast<double>((static_cast<long>(length) + static_cast<long>(stride) - 1) / static_cast<long>(stride));
  NetLayer l = layer(1, {filters, positions});
  l.auxA = 5;
  l.auxB = 6;
  l.stride = stride;
  l.dilation = dilation;
  l.dims = {filters, channels, taps};
  l.weights = randomWeights(rng, static_cast<std::size_t>(filters * channels * taps));
  if (bias) {
    l.hasBias = 1;
    l.biasCount = filters;
    l.bias = randomWeights(rng, static_cast<std::size_t>(filters));
  }
  return l;
}

inline NetLayer pool(double outputs, double window) {
  NetLayer l = layer(4, {outputs});
  l.auxA = 2;
  l.poolSize = window;
  return l;
}

// Span 8, stride 1, a 5-wide embedding, two convolutions of two filters: the first with taps
// taps0 and a bias, the second with taps1, stride 2 and dilation 2 (taking the upper half of the
// embedding). The gate and the product cover 16 values, pooled 4 by 4 into 4 outputs.
inline NetEntry tinyNet(int taps0, int taps1, unsigned seed) {
  std::mt19937 rng(seed);
  NetEntry e;
  e.inputSpans = {8};
  e.layers = {table(rng, 8, 5),
              convolution(rng, 2, 2, taps0, 1, 1, 8, true),
              convolution(rng, 2, 3, taps1, 2, 2, 8, false),
              layer(2, {16}),
              layer(3, {16}),
              pool(4, 4)};
  return e;
}

}  // namespace bytenet
