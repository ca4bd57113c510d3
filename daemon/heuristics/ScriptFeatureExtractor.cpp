#include "heuristics/ScriptFeatureExtractor.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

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
constexpr int kRandomRun = 7;

// Lower-casing as the C library does in the "C" locale; bytes from 0x80 up stay as they are.
constexpr std::array<std::uint8_t, 256> makeLowerTable() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return table;
}
constexpr std::array<std::uint8_t, 256> kLower = makeLowerTable();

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
std::uint32_t hexValue(std::string_view token) {
  std::uint32_t v = 0;
  for (std::size_t i = 2; i < token.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(token[i]);
    v = v * 16u + (c >= 'a' && c <= 'f' ? static_cast<std::uint32_t>(c - 87) : c);
  }
  return v;
}

// Column offset of a class value: below 10, 10 to 255, 256 and more.
std::size_t sizeClass(std::int32_t v) { return v < 10 ? 1 : v < 256 ? 2 : 3; }

}  // namespace

double ScriptFeatureExtractor::entropy(const std::uint8_t* bytes, std::uint32_t n) {
  if (n == 0) return 0.0;
  std::array<std::uint32_t, 256> buckets{};
  for (std::uint32_t i = 0; i < n; ++i)
    if (bytes[i] < 0x80) ++buckets[kLower[bytes[i]]];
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
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < extra; ++i) {
    const std::string_view name(names[i].data(), strnlen(names[i].data(), names[i].size()));
    header += '|';
    header += name;
    index[name] = kBaseFeatureCount + i;
  }
  std::vector<std::int64_t> row(kBaseFeatureCount + extra, 0);
  row[kFileSize] = length;
  const std::uint32_t n = bytes == nullptr ? 0 : (limit != 0 && limit <= length ? limit : length);

  std::string token;
  token.reserve(100);
  int consonantRun = 0;
  bool random = false, decimal = true, hex = true, dollar = false;
  for (std::uint32_t at = 0; at < n; ++at) {
    const std::uint8_t c = kLower[bytes[at]];
    const std::uint8_t cls = kClass[c];
    if (cls & kToken) {
      if (token.empty()) dollar = at >= 2 && bytes[at - 1] == '$';
      if (!random) {
        if (cls & kConsonant) {
          if (++consonantRun >= kRandomRun) random = true;
        } else {
          consonantRun = 0;
        }
      }
      if (hex) {
        const std::size_t position = token.size();
        hex = position == 0 ? c == '0' : position == 1 ? c == 'x' : (cls & (kDigit | kHexLetter)) != 0;
      }
      decimal = decimal && (cls & kDigit) != 0;
      token.push_back(static_cast<char>(c));
      continue;
    }
    if (c == ' ') ++row[kSpaces];
    if (c == '\n') ++row[kNewLines];
    if (token.empty()) continue;
    const auto L = static_cast<std::int64_t>(token.size());
    ++row[kTokens];
    row[kTokensLen] += L;
    if (L > row[kTokensMaxLen]) row[kTokensMaxLen] = L;
    if (dollar) {
      ++row[kDollar];
      ++row[kDollar + (L == 1 ? 1 : L <= 5 ? 2 : L <= 20 ? 3 : 4)];
    }
    if (hex && L > 2) {
      ++row[kHex];
      ++row[kHex + sizeClass(static_cast<std::int32_t>(hexValue(token)))];
    }
    if (decimal) {
      // Saturates at the largest value like the C library's reader; only digits reach here.
      const long long parsed = std::strtoll(token.c_str(), nullptr, 10);
      ++row[kNumbers];
      ++row[kNumbers + sizeClass(static_cast<std::int32_t>(static_cast<std::uint32_t>(parsed)))];
    }
    if (random) ++row[kRandomTokens];
    if (!index.empty()) {
      const auto found = index.find(token);
      if (found != index.end()) ++row[found->second];
    }
    token.clear();
    consonantRun = 0;
    random = false;
    decimal = hex = true;
    dollar = false;
  }
  if (row[kTokensLen] > 0)
    row[kTokensMaxRatio] = static_cast<std::int64_t>(static_cast<double>(row[kTokensMaxLen]) /
                                                     static_cast<double>(row[kTokensLen]) * 1000.0);
  if (row[kTokens] > 0)
    row[kRandomRatio] = static_cast<std::int64_t>(static_cast<double>(row[kRandomTokens]) /
                                                  static_cast<double>(row[kTokens]) * 1000.0);
  row[kEntropy] = static_cast<std::int64_t>(entropy(bytes, n) * 1000.0);
  return row;
}
