#include "heuristics/ScriptFeatureExtractor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr std::uint32_t kBlock = 64;

// One bit per byte of a 64-byte block.
struct BlockMasks {
  std::uint64_t token = 0, consonant = 0, space = 0, newLine = 0;
};

// Bits [from, to) of a block, to at most 64.
inline std::uint64_t rangeMask(std::uint32_t from, std::uint32_t to) {
  const std::uint64_t below = to >= kBlock ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
  return below & ~((std::uint64_t{1} << from) - 1);
}

#if defined(__SSE2__)
// The class table's token and consonant bits, sixteen bytes at a time. Signed compares leave
// bytes from 0x80 up outside every range, as the table does.
inline std::uint64_t inRange(__m128i v, char low, char high) {
  const __m128i in = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                                   _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(high + 1)), v));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(in));
}
inline BlockMasks classifyBlock(const std::uint8_t* block) {
  BlockMasks m;
  for (std::uint32_t i = 0; i < kBlock; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    // Upper- and lower-case letters fold onto 'a' to 'z' and nothing else does.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const std::uint64_t letters = inRange(folded, 'a', 'z');
    auto equal = [](__m128i x, char c) {
      return static_cast<std::uint64_t>(
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(c)))));
    };
    const std::uint64_t vowels =
        equal(folded, 'a') | equal(folded, 'e') | equal(folded, 'i') | equal(folded, 'o') | equal(folded, 'u');
    m.token |= (letters | inRange(v, '0', '9') | equal(v, '_')) << i;
    m.consonant |= (letters & ~vowels) << i;
    m.space |= equal(v, ' ') << i;
    m.newLine |= equal(v, '\n') << i;
  }
  return m;
}
#else
inline BlockMasks classifyBlock(const std::uint8_t* block) {
  BlockMasks m;
  for (std::uint32_t i = 0; i < kBlock; ++i) {
    const std::uint8_t c = kClass[block[i]];
    m.token |= static_cast<std::uint64_t>(c & kToken) << i;
    m.consonant |= static_cast<std::uint64_t>((c & kConsonant) >> 1) << i;
    m.space |= static_cast<std::uint64_t>(block[i] == ' ') << i;
    m.newLine |= static_cast<std::uint64_t>(block[i] == '\n') << i;
  }
  return m;
}
#endif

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

// The extra names, looked up by the lower-cased token; a token is not looked up at all unless
// some name has both its first character and its length. An open-addressing table hashed on the lowered bytes as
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
      lengthsByFirst_[static_cast<std::uint8_t>(name[0])] |= std::uint64_t{1} << name.size();
    }
  }
  // The column of a token, or 0.
  std::size_t columnOf(const std::uint8_t* token, std::size_t length) const {
    if (length >= 64 || !((lengthsByFirst_[kLower[token[0]]] >> length) & 1)) return 0;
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
  // Per first byte, bit L is set when a name of length L starts with it (names are shorter
  // than 60 bytes).
  std::array<std::uint64_t, 256> lengthsByFirst_{};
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

  // The bytes are classified 64 at a time into bit masks; a token is then the run [start, close)
  // between a start bit and the next closing bit (the first non-token byte after it), so the
  // per-byte work has no branch and only tokens cost a loop turn. Tokens are contiguous in the
  // input, so the rarer checks (digits, hex, dollar, extra words) read them in place.
  std::int64_t maxLength = 0, spaces = 0, newLines = 0, tokens = 0, tokensLength = 0, randomTokens = 0;
  std::uint64_t previousToken = 0, previousConsonants = 0;
  std::uint32_t start = 0, from = 0;
  bool open = false, pendingRandom = false;
  alignas(16) std::uint8_t tail[kBlock];
  for (std::uint32_t base = 0; base < n; base += kBlock) {
    const std::uint8_t* block = bytes + base;
    std::uint64_t valid = ~std::uint64_t{0};
    if (n - base < kBlock) {
      // The last block is read from a zero-padded copy; zero bytes are no token characters.
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, n - base);
      block = tail;
      valid = (std::uint64_t{1} << (n - base)) - 1;
    }
    const BlockMasks m = classifyBlock(block);
    spaces += std::popcount(m.space);
    newLines += std::popcount(m.newLine);
    // Token characters whose predecessor is no token character, and the reverse.
    std::uint64_t starts = m.token & ~((m.token << 1) | (previousToken >> 63));
    std::uint64_t closes = ~m.token & ((m.token << 1) | (previousToken >> 63)) & valid;
    // Where a run of seven consonants ends; such a run lies inside one token.
    std::uint64_t runs = m.consonant;
    for (int k = 1; k < static_cast<int>(kRandomRun); ++k)
      runs &= (m.consonant << k) | (previousConsonants >> (64 - k));
    previousToken = m.token;
    previousConsonants = m.consonant;

    for (;;) {
      if (!open) {
        if (starts == 0) break;
        from = static_cast<std::uint32_t>(std::countr_zero(starts));
        starts &= starts - 1;
        start = base + from;
        open = true;
        pendingRandom = false;
        continue;
      }
      if (closes == 0) break;
      const auto to = static_cast<std::uint32_t>(std::countr_zero(closes));
      closes &= closes - 1;
      open = false;
      const std::uint8_t* token = bytes + start;
      const std::size_t L = base + to - start;
      ++tokens;
      tokensLength += static_cast<std::int64_t>(L);
      maxLength = std::max(maxLength, static_cast<std::int64_t>(L));
      if (pendingRandom || (runs & rangeMask(from, to)) != 0) ++randomTokens;
      if (start >= 2 && bytes[start - 1] == '$') {
        ++row[kDollar];
        ++row[kDollar + (L == 1 ? 1 : L <= 5 ? 2 : L <= 20 ? 3 : 4)];
      }
      if (kClass[token[0]] & kDigit) {
        bool digits = true;
        for (std::size_t i = 1; i < L && digits; ++i) digits = (kClass[token[i]] & kDigit) != 0;
        if (digits) {
          ++row[kNumbers];
          const auto v = static_cast<std::uint64_t>(decimalValue(token, L));
          ++row[kNumbers + sizeClass(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)))];
        } else if (L > 2 && token[0] == '0' && kLower[token[1]] == 'x') {
          bool hex = true;
          for (std::size_t i = 2; i < L && hex; ++i) hex = (kClass[token[i]] & (kDigit | kHexLetter)) != 0;
          if (hex) {
            ++row[kHex];
            ++row[kHex + sizeClass(static_cast<std::int32_t>(hexValue(token, L)))];
          }
        }
      }
      if (extra != 0) {
        const std::size_t column = index.columnOf(token, L);
        if (column != 0) ++row[column];
      }
    }
    // A token running on into the next block keeps what this block saw of it.
    if (open) {
      pendingRandom = pendingRandom || (runs & rangeMask(from, kBlock)) != 0;
      from = 0;
    }
  }
  row[kSpaces] = spaces;
  row[kNewLines] = newLines;
  row[kTokens] = tokens;
  row[kTokensLen] = tokensLength;
  row[kTokensMaxLen] = maxLength;
  row[kRandomTokens] = randomTokens;
  if (row[kTokensLen] > 0)
    row[kTokensMaxRatio] = static_cast<std::int64_t>(static_cast<double>(row[kTokensMaxLen]) /
                                                     static_cast<double>(row[kTokensLen]) * 1000.0);
  if (row[kTokens] > 0)
    row[kRandomRatio] =
        static_cast<std::int64_t>(static_cast<double>(row[kRandomTokens]) / static_cast<double>(row[kTokens]) * 1000.0);
  row[kEntropy] = static_cast<std::int64_t>(entropy(bytes, n) * 1000.0);
  return row;
}
