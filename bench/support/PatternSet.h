#pragma once

// The pattern sets the matcher benchmarks search for: 8 to 40 bytes, most cut from machine
// binaries that are kept out of the corpus (see Corpus.h), the rest random; a quarter carry
// nibble masks or free bytes.
#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/Corpus.h"

namespace bench_corpus {

struct Pattern {
  Bytes bytes;
  Bytes mask;  // empty: fully given
};

inline Pattern makePattern(std::mt19937_64& rng, const std::vector<Bytes>& sources) {
  std::uniform_int_distribution<int> lenDist(8, 40);
  Pattern p;
  const int len = lenDist(rng);
  for (;;) {
    p.bytes.assign(len, 0);
    if (rng() % 10 < 7 && !sources.empty()) {
      const Bytes& src = sources[rng() % sources.size()];
      if (src.size() <= static_cast<size_t>(len)) continue;
      const size_t at = rng() % (src.size() - len);
      std::copy(src.begin() + at, src.begin() + at + len, p.bytes.begin());
    } else {
      for (auto& b : p.bytes) b = static_cast<uint8_t>(rng());
    }
    // Signatures are not runs of padding: ask for some variety.
    std::set<uint8_t> distinct(p.bytes.begin(), p.bytes.end());
    if (distinct.size() >= 6) break;
  }
  if (rng() % 4 == 0) {
    p.mask.assign(len, 0xFF);
    static const uint8_t kinds[] = {0x00, 0xF0, 0x0F};
    const int share = 10 + static_cast<int>(rng() % 21);  // 10 to 30 percent of the bytes
    for (int i = 0; i < len; ++i)
      if (static_cast<int>(rng() % 100) < share) p.mask[i] = kinds[rng() % 3];
    for (int i = 0; i < len; ++i) p.bytes[i] &= p.mask[i];
    if (std::all_of(p.mask.begin(), p.mask.end(), [](uint8_t m) { return m == 0xFF; })) p.mask.clear();
  }
  return p;
}

// `n` distinct patterns.
inline std::vector<Pattern> makePatternSet(size_t n, std::mt19937_64& rng, const std::vector<Bytes>& sources) {
  std::vector<Pattern> patterns;
  std::set<std::pair<Bytes, Bytes>> seen;
  while (patterns.size() < n) {
    Pattern p = makePattern(rng, sources);
    if (seen.insert({p.bytes, p.mask}).second) patterns.push_back(std::move(p));
  }
  return patterns;
}

// The first (at most 4 MiB) of up to 200 of the source binaries, drawn in an order of rng's.
inline std::vector<Bytes> readSources(std::vector<std::string> files, std::mt19937_64& rng) {
  std::vector<Bytes> sources;
  std::shuffle(files.begin(), files.end(), rng);
  for (size_t i = 0; i < files.size() && i < 200; ++i) sources.push_back(readFile(files[i], 4 << 20));
  return sources;
}

// Pattern bytes as signature text, each byte followed by `separator`: two hex digits, '?' for a
// free half ("4?", "?4", "??").
inline std::string patternText(const Bytes& bytes, const Bytes& mask, const char* separator = "") {
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t m = mask.empty() ? 0xFF : mask[i];
    text += (m & 0xF0) ? hex[bytes[i] >> 4] : '?';
    text += (m & 0x0F) ? hex[bytes[i] & 0x0F] : '?';
    text += separator;
  }
  return text;
}

inline std::string signatureHex(const Pattern& p) { return patternText(p.bytes, p.mask); }

}  // namespace bench_corpus
