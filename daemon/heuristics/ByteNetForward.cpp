#include <cmath>

#include "heuristics/ByteNet.h"

// Every sum here is single precision in a fixed order (tap by tap, the pair of a tap's two
// products first), because the trained thresholds were set on exactly these values. The
// compiler must not fuse a product into an addition (this file is built with fp-contract off).

namespace {

// Positions handled together, so that the rows a block of filters reads stay in the first-level
// cache.
constexpr std::int64_t kBlock = 1024;

// acc[p] += x1[p * step] * w1 + x0[p * step] * w0 for p < count: one tap of one filter.
void addTap(float* __restrict acc, const float* __restrict x0, const float* __restrict x1, std::int64_t step,
            std::int64_t count, float w0, float w1) {
  if (step == 1) {
    for (std::int64_t p = 0; p < count; ++p) acc[p] += x1[p] * w1 + x0[p] * w0;
  } else {
    for (std::int64_t p = 0; p < count; ++p) acc[p] += x1[p * step] * w1 + x0[p * step] * w0;
  }
}

// One convolution into out (filters x positions): the taps read rows x0 and x1 of the embedding.
void convolve(const ByteNetLayer& conv, const float* x0, const float* x1, std::int64_t length, float* out) {
  const std::int64_t filters = conv.dims[0], channels = conv.dims[1], taps = conv.dims[2];
  const std::int64_t step = conv.stride, dilation = conv.dilation;
  const std::int64_t positions = (length + step - 1) / step;
  // With a dilation below 1 every sum stays 0.
  if (dilation >= 1) {
    for (std::int64_t from = 0; from < positions; from += kBlock) {
      const std::int64_t count = std::min(kBlock, positions - from);
      for (std::int64_t f = 0; f < filters; ++f) {
        const float* w0 = conv.weights.data() + f * channels * taps;
        const float* w1 = w0 + taps;
        float* acc = out + f * positions + from;
        for (std::int64_t k = 0; k < taps; ++k) {
          const std::int64_t at = from * step + k * dilation;
          addTap(acc, x0 + at, x1 + at, step, count, w0[k], w1[k]);
        }
      }
    }
  }
  if (conv.hasBias == 1)
    for (std::int64_t r = 0; r < filters; ++r)
      for (std::int64_t p = 0; p < positions; ++p) out[r * positions + p] += conv.bias[static_cast<std::size_t>(r)];
}

}  // namespace

void forwardNet(const ByteNet& net, const std::uint8_t* bytes, std::uint64_t length, std::vector<double>& outputs) {
  const ByteNetPlan& plan = net.plan;
  const std::int64_t samples = plan.length, width = plan.width;

  // Embedding: channel c of sample j is row (byte + 1) of the table; a position past the end of
  // the file reads as a zero byte.
  std::vector<float> embedded(static_cast<std::size_t>(samples * width));
  const float* table = net.layers[plan.table].weights.data();
  const auto stride = static_cast<std::uint64_t>(net.stride);
  for (std::int64_t j = 0; j < samples; ++j) {
    const std::uint64_t at = static_cast<std::uint64_t>(j) * stride;
    const unsigned row = (at < length ? bytes[at] : 0u) + 1u;
    const float* values = table + row * static_cast<std::uint64_t>(width);
    for (std::int64_t c = 0; c < width; ++c) embedded[static_cast<std::size_t>(c * samples + j)] = values[c];
  }

  const auto count = static_cast<std::int64_t>(plan.convolutions.size());
  const std::int64_t e = plan.convolutionSize;
  std::vector<float> convolved(static_cast<std::size_t>(count * e));
  const std::int64_t chunk = samples * width / count;
  for (std::int64_t j = 0; j < count; ++j) {
    const float* x0 = embedded.data() + j * chunk;
    convolve(net.layers[plan.convolutions[static_cast<std::size_t>(j)]], x0, x0 + samples, samples,
             convolved.data() + j * e);
  }

  // Gate and product: the first convolution's output times the sigmoid of what follows it.
  std::vector<float> gated(static_cast<std::size_t>(plan.productSize));
  for (std::int64_t i = 0; i < plan.productSize; ++i) {
    const float gate = 1.0f / (1.0f + std::exp(-convolved[static_cast<std::size_t>(e + i)]));
    gated[static_cast<std::size_t>(i)] = convolved[static_cast<std::size_t>(i)] * gate;
  }

  const std::int64_t window = net.layers[plan.pool].poolSize;
  outputs.assign(static_cast<std::size_t>(plan.poolSize), 0.0);
  for (std::int64_t i = 0; i < plan.poolSize; ++i) {
    const float* from = gated.data() + i * window;
    float best = from[0];
    for (std::int64_t w = 1; w < window; ++w) best = from[w] > best ? from[w] : best;
    outputs[static_cast<std::size_t>(i)] = best;
  }
}
