#include "heuristics/ScriptFeatureExtractor.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kHeader =
    "path|fileSize|spaceCount|newLineCount|entropy|tokensCount|tokensLen|tokensMaxLen|tokensMaxRatio|"
    "tokensKhozabalCount|tokensKhozabalRatio|numbersCount|numbersUnder10|numbersBetween10And256|numbersOver256|"
    "hexCount|hexUnder10|hexBetween10And256|hexOver256|dollarTokensCount|dollarTokensCountLen1|"
    "dollarTokensCountLen2To5|dollarTokensCountLen6To20|dollarTokensCountLenOver20";

enum Column : std::size_t {
  kFileSize = 0,
  kSpaces = 1,
  kNewLines = 2,
  kEntropy = 3,
  kTokens = 4,
  kTokensLen = 5,
  kTokensMaxLen = 6,
  kTokensMaxRatio = 7,
  kRandomTokens = 8,
  kRandomRatio = 9,
  kNumbers = 10,
  kHex = 14,
  kDollar = 18,
};

// A consonant run this long marks a token as randomly generated.
constexpr std::uint32_t kRandomRun = 7;

// Lower-casing as the C library does in the "C" locale; bytes from 0x80 up stay as they are.
constexpr std::array<std::uint8_t, 256> makeLowerTable() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return table;
}
constexpr std::array<std::uint8_t, 256> kLower = makeLowerTable();

// kConsonant must stay bit 1: the run counter shifts it down.
enum CharClass : std::uint8_t { kOther = 0, kToken = 1, kConsonant = 2, kDigit = 4, kHexLetter = 8 };
constexpr std::array<std::uint8_t, 256> makeClassTable() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const int lower = kLower[c];
    std::uint8_t bits = 0;
    if ((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'z') || lower == '_') bits |= kToken;
    if (lower >= '0' && lower <= '9') bits |= kDigit;
    if (lower >= 'a' && lower <= 'f') bits |= kHexLetter;
    if (lower >= 'a' && lower <= 'z' && lower != 'a' && lower != 'e' && lower != 'i' && lower != 'o' && lower != 'u')
      bits |= kConsonant;
    table[c] = bits;
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kClass = makeClassTable();

// The value the model was trained on: digits enter with their character codes, not 0 to 9.
std::uint32_t hexValue(const std::uint8_t* token, std::size_t length) {
  std::uint32_t v = 0;
  for (std::size_t i = 2; i < length; ++i) {
    const std::uint8_t c = kLower[token[i]];
    v = v * 16u + (c >= 'a' && c <= 'f' ? static_cast<std::uint32_t>(c - 87) : c);
  }
  return v;
}

// A run of digits read as the C library's decimal reader does: beyond the largest value it
// stays at the largest value.
std::int64_t decimalValue(const std::uint8_t* token, std::size_t length) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t d = token[i] - static_cast<std::uint64_t>('0');
    if (v > (kMax - d) / 10) return static_cast<std::int64_t>(kMax);
    v = v * 10 + d;
  }
  return static_cast<std::int64_t>(v);
}

// Column offset of a class value: below 10, 10 to 255, 256 and more.
std::size_t sizeClass(std::int32_t v) { return v < 10 ? 1 : v < 256 ? 2 : 3; }

// The extra names, looked up by the lower-cased token; tokens whose length or first character
// no name has are not looked up at all. An open-addressing table hashed on the lowered bytes as
// they are read, so a lookup neither copies the token nor calls a general-purpose hash.
class NameIndex {
 public:
  NameIndex(const ModelName* names, std::size_t count, std::string& header) {
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.resize(size);
    mask_ = size - 1;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view name(names[i].data(), strnlen(names[i].data(), names[i].size()));
      header += '|';
      header += name;
      // An empty name matches no token.
      if (name.empty()) continue;
      insert(name, ScriptFeatureExtractor::kBaseFeatureCount + i);
      minLength_ = std::min(minLength_, name.size());
      maxLength_ = std::max(maxLength_, name.size());
      firsts_[static_cast<std::uint8_t>(name[0])] = true;
    }
  }
  // The column of a token, or 0.
  std::size_t columnOf(const std::uint8_t* token, std::size_t length) const {
    if (length < minLength_ || length > maxLength_ || !firsts_[kLower[token[0]]]) return 0;
    std::uint64_t hash = kSeed;
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ kLower[token[i]]) * kPrime;
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.column == 0) return 0;
      if (slot.hash == hash && slot.name.size() == length && matches(token, slot.name)) return slot.column;
    }
  }

 private:
  static constexpr std::uint64_t kSeed = 0xcbf29ce484222325ull, kPrime = 0x100000001b3ull;
  struct Slot {
    std::uint64_t hash = 0;
    std::string_view name;
    std::size_t column = 0;  // 0: empty
  };

  static bool matches(const std::uint8_t* token, std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i)
      if (kLower[token[i]] != static_cast<std::uint8_t>(name[i])) return false;
    return true;
  }
  // A repeated name keeps its later column.
  void insert(std::string_view name, std::size_t column) {
    std::uint64_t hash = kSeed;
    for (const char c : name) hash = (hash ^ static_cast<std::uint8_t>(c)) * kPrime;
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.column == 0 || slot.name == name) {
        slot = Slot{hash, name, column};
        return;
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t minLength_ = std::numeric_limits<std::size_t>::max(), maxLength_ = 0;
  std::array<bool, 256> firsts_{};
};

}  // namespace

double ScriptFeatureExtractor::entropy(const std::uint8_t* bytes, std::uint32_t n) {
  if (n == 0) return 0.0;
  // Raw byte counts first, four tables so that runs of one byte don't wait on each other's
  // stores; then the ASCII counts are folded onto their lower-case letters.
  std::array<std::array<std::uint32_t, 256>, 4> raw{};
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++raw[0][bytes[i]];
    ++raw[1][bytes[i + 1]];
    ++raw[2][bytes[i + 2]];
    ++raw[3][bytes[i + 3]];
  }
  for (; i < n; ++i) ++raw[0][bytes[i]];
  std::array<std::uint32_t, 256> buckets{};
  for (int c = 0; c < 0x80; ++c) buckets[kLower[c]] += raw[0][c] + raw[1][c] + raw[2][c] + raw[3][c];
  double sum = 0.0;
  for (const std::uint32_t k : buckets) {
    if (k == 0) continue;
    const double p = static_cast<double>(k) / static_cast<double>(n);
    sum += p * (std::log10(p) / std::log10(2.0));
  }
  return -sum * 0.125;
}

std::vector<std::int64_t> ScriptFeatureExtractor::extract(const std::uint8_t* bytes, std::uint32_t length,
                                                          std::uint32_t limit, std::string& header,
                                                          const ModelName* names, std::int32_t nameCount) {
  const std::size_t extra = names != nullptr && nameCount > 0 ? static_cast<std::size_t>(nameCount) : 0;
  header = kHeader;
  NameIndex index(names, extra, header);
  std::vector<std::int64_t> row(kBaseFeatureCount + extra, 0);
  row[kFileSize] = length;
  const std::uint32_t n = bytes == nullptr ? 0 : (limit != 0 && limit <= length ? limit : length);

  // Token characters are contiguous, so a token is the run [start, at) of the input itself.
  // Counters live in locals: the input bytes may alias the row as far as the compiler knows.
  std::uint32_t at = 0;
  std::int64_t maxLength = 0, spaces = 0, newLines = 0, tokens = 0, tokensLength = 0;
  for (;;) {
    for (; at < n; ++at) {
      const std::uint8_t b = bytes[at];
      if (kClass[b] & kToken) break;
      spaces += b == ' ';
      newLines += b == '\n';
    }
    const std::uint32_t start = at;
    std::uint8_t common = kToken | kDigit;
    std::uint32_t run = 0, longestRun = 0;
    for (; at < n; ++at) {
      const std::uint8_t cls = kClass[bytes[at]];
      if (!(cls & kToken)) break;
      common &= cls;
      // Branch-free consonant run: reset to 0 by any other token character.
      run = (run + 1) & (0u - ((cls >> 1) & 1u));
      longestRun = std::max(longestRun, run);
    }
    // A token still open when the range ends is not counted.
    if (at >= n) break;
    const std::uint8_t* token = bytes + start;
    const std::size_t L = at - start;
    ++tokens;
    tokensLength += static_cast<std::int64_t>(L);
    maxLength = std::max(maxLength, static_cast<std::int64_t>(L));
    if (start >= 2 && bytes[start - 1] == '$') {
      ++row[kDollar];
      ++row[kDollar + (L == 1 ? 1 : L <= 5 ? 2 : L <= 20 ? 3 : 4)];
    }
    if (L > 2 && token[0] == '0' && kLower[token[1]] == 'x') {
      bool hex = true;
      for (std::size_t i = 2; i < L && hex; ++i) hex = (kClass[token[i]] & (kDigit | kHexLetter)) != 0;
      if (hex) {
        ++row[kHex];
        ++row[kHex + sizeClass(static_cast<std::int32_t>(hexValue(token, L)))];
      }
    }
    if (common & kDigit) {
      ++row[kNumbers];
      const auto v = static_cast<std::uint64_t>(decimalValue(token, L));
      ++row[kNumbers + sizeClass(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)))];
    }
    if (longestRun >= kRandomRun) ++row[kRandomTokens];
    if (extra != 0) {
      const std::size_t column = index.columnOf(token, L);
      if (column != 0) ++row[column];
    }
  }
  row[kSpaces] = spaces;
  row[kNewLines] = newLines;
  row[kTokens] = tokens;
  row[kTokensLen] = tokensLength;
  row[kTokensMaxLen] = maxLength;
  if (row[kTokensLen] > 0)
    row[kTokensMaxRatio] = static_cast<std::int64_t>(static_cast<double>(row[kTokensMaxLen]) /
                                                     static_cast<double>(row[kTokensLen]) * 1000.0);
  if (row[kTokens] > 0)
    row[kRandomRatio] = static_cast<std::int64_t>(static_cast<double>(row[kRandomTokens]) /
                                                  static_cast<double>(row[kTokens]) * 1000.0);
  row[kEntropy] = static_cast<std::int64_t>(entropy(bytes, n) * 1000.0);
  return row;
}
