/*
 * Reduces a tokenised script to a neutral form and writes it out as bytes. normalize walks the
 * token array once and lets the kind of each token choose the step; the position is a member, so a
 * step that consumes several tokens moves the walk on itself. Merged tokens stay in the array as
 * Removed, which keeps indices stable. createNormalOutput comes second, because it writes literals
 * from wideText, which the string step fills. Normalize an evaluation only once: the string step
 * clears the source text, so a second pass would decode empty text over the result.
 */
#include "parsers/ScriptNormalizer.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/VlPerfMon.h"

namespace {

using Kind = ScriptTokenKind;
using VlPerformance::ScopeTimer;

// Callers keep the result in a named local, so that the timer lives until the end of the block it
// measures.
ScopeTimer scope(const char* point) { return VlPerformance::VlPerfMon::GetInstance().StartScopeTimer(point); }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A byte as a code unit: sign-extended, so 0x80-0xFF become 0xFFFFFF80-0xFFFFFFFF.
wchar_t unitOf(char byte) { return static_cast<wchar_t>(static_cast<int32_t>(static_cast<signed char>(byte))); }

// The value truncated toward zero; anything outside int32 (infinities and NaN included) is INT_MIN.
int32_t printedNumber(double value) {
  // Written as a negated range test so that NaN, which fails both comparisons, is caught as well.
  // The bounds lie one outside int32 because the cast truncates: 2147483647.5 still gives
  // 2147483647. Casting a value outside them would be undefined.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

int ScriptNormalizer::normalize(ScriptEvaluation& evaluation, const NameMap& variableNames,
                                const NameMap& functionNames) {
  std::vector<ScriptToken>& tokens = evaluation.tokens;
  // stringStep leaves tokenIndex on the last literal of its chain, so the increment goes on to the
  // token behind it.
  for (tokenIndex = 0; tokenIndex < tokens.size(); ++tokenIndex) {
    ScopeTimer visit = scope("ScN_Block 1");
    ScriptToken& token = tokens[tokenIndex];
    switch (token.kind) {
      case Kind::VariableName: {
        ScopeTimer step = scope("ScN_Block 1_Part 1");
        renameVariable(token, variableNames, functionNames);
        break;
      }
      case Kind::FunctionName: {
        ScopeTimer step = scope("ScN_Block 1_Part 2");
        renameFunction(token, functionNames);
        break;
      }
      case Kind::StringLiteral: {
        ScopeTimer step = scope("ScN_Block 1_Part 3");
        stringStep(tokens);
        break;
      }
      case Kind::Number: {
        ScopeTimer step = scope("ScNorm_Block 1_Part 4");
        numberStep(tokens);
        break;
      }
      default:
        break;
    }
  }
  return 1;
}

// Looks in the variable names first and then in the function names; a hit in either still becomes
// "X". A name found in neither keeps its spelling and reaches the output as written.
bool ScriptNormalizer::renameVariable(ScriptToken& token, const NameMap& variableNames, const NameMap& functionNames) {
  // Without any variable names every variable is masked and value stays as it was; functionNames
  // is not asked.
  if (variableNames.empty()) {
    token.text = "X";
    return true;
  }
  auto found = variableNames.find(token.text);
  if (found == variableNames.end()) {
    found = functionNames.find(token.text);
    if (found == functionNames.end()) return false;
  }
  token.value = found->second;
  token.text = "X";
  return true;
}

bool ScriptNormalizer::renameFunction(ScriptToken& token, const NameMap& functionNames) {
  if (functionNames.empty()) {
    token.text = "F";
    return true;
  }
  const auto found = functionNames.find(token.text);
  if (found == functionNames.end()) return false;
  token.value = found->second;
  token.text = "F";
  return true;
}

// Decodes a chain of literals joined by "+" and merges it into its first token. For "a"+"b"+"c"
// starting at index 0 the position goes 0, 2, 4, and then tokens 0 to 4 are joined. Each literal
// is decoded before joining, so an escape cannot form across a seam: "\x4"+"1" does not become
// "A".
void ScriptNormalizer::stringStep(std::vector<ScriptToken>& tokens) {
  const size_t first = tokenIndex;
  for (;;) {
    ScriptToken& literal = tokens[tokenIndex];
    literal.wideText = decodeStringLiteral(literal.text);
    literal.text.clear();
    if (tokenIndex + 2 < tokens.size() && tokens[tokenIndex + 1].text == "+" &&
        tokens[tokenIndex + 2].kind == Kind::StringLiteral) {
      tokenIndex += 2;
      continue;
    }
    break;
  }
  if (tokenIndex > first) joinStringLiterals(tokens, first, tokenIndex);
}

void ScriptNormalizer::joinStringLiterals(std::vector<ScriptToken>& tokens, size_t first, size_t last) {
  ScopeTimer timer = scope("ScN_Block 1_Part 3_Func 2");
  std::wstring& joined = tokens[first].wideText;
  for (size_t i = first + 1; i <= last; ++i) {
    ScopeTimer merged = scope("ScN_Block 1_Part 3_Func 2_Part 1");
    ScriptToken& token = tokens[i];
    // The operators between the literals add nothing but are removed too. The kind has to be
    // tested before it is overwritten below.
    if (token.kind == Kind::StringLiteral) joined += token.wideText;
    token.kind = Kind::Removed;
    token.text.clear();
    token.wideText.clear();
    token.length = 0;
  }
}

std::wstring ScriptNormalizer::decodeStringLiteral(const std::string& text) {
  ScopeTimer timer = scope("ScN_Block 1_Part 3_Func 1");
  std::wstring out;
  out.reserve(text.size());
  const size_t n = text.size();
  auto copyBytes = [&](size_t from, size_t count) {
    for (size_t j = from; j < from + count; ++j) out += unitOf(text[j]);
  };
  size_t p = 0;
  while (p < n) {
    if (text[p] != '\\') {
      out += unitOf(text[p++]);
      continue;
    }
    if (p == n - 1) break;  // a trailing backslash is dropped
    const char c = text[p + 1];
    // Zero means no single-letter escape matched; none of the cases yields zero.
    wchar_t named = 0;
    switch (c) {
      case 'n':
        named = 10;
        break;
      case 'r':
        named = 13;
        break;
      case 't':
        named = 9;
        break;
      case 'b':
        named = 8;
        break;
      case 'f':
        named = 12;
        break;
      case '\'':
        named = 39;
        break;
      case '"':
        named = 34;
        break;
      case '\\':
        named = 92;
        break;
      default:
        break;
    }
    if (named) {
      out += named;
      p += 2;
    } else if (p + 3 < n && c >= '0' && c <= '9') {
      // Takes up to three octal digits: \101 gives 65, and \41z gives 33 followed by z.
      ScopeTimer rule = scope("ScN_Block 1_Part 3_Func 1_Part 1");
      size_t k = 0;
      while (k < 3 && text[p + 1 + k] >= '0' && text[p + 1 + k] <= '7') ++k;
      // The digit is 8 or 9: the backslash is kept, and the next round copies the digit as an
      // ordinary character.
      if (k == 0) {
        out += L'\\';
        p += 1;
      } else {
        out += static_cast<wchar_t>(parseOctal(text.substr(p + 1, k)));
        p += 1 + k;
      }
    } else if (c == 'u' && p + 5 < n) {
      ScopeTimer rule = scope("ScN_Block 1_Part 3_Func 1_Part 2");
      int value = 0;
      if (isHexDigit(text[p + 2]) && isHexDigit(text[p + 3]) && isHexDigit(text[p + 4]) && isHexDigit(text[p + 5]) &&
          parseHex(text.substr(p + 2, 4), value)) {
        out += static_cast<wchar_t>(value);
      } else {
        copyBytes(p, 5);  // five bytes kept, the sixth dropped
      }
      p += 6;
    } else if (c == 'x' && p + 3 < n) {
      ScopeTimer rule = scope("ScN_Block 1_Part 3_Func 1_Part 3");
      int value = 0;
      if (isHexDigit(text[p + 2]) && isHexDigit(text[p + 3]) && parseHex(text.substr(p + 2, 2), value)) {
        out += static_cast<wchar_t>(value);
      } else {
        copyBytes(p, 3);  // three bytes kept, the fourth dropped
      }
      p += 4;
    } else {
      // The next round copies the character itself, so \q becomes q. It cannot start another
      // escape, since a second backslash was handled above. Digit, u and x escapes too near the
      // end of the text also come here.
      p += 1;  // the backslash alone is dropped
    }
  }
  return out;
}

// Adds from the last digit backwards: "101" is 1 + 0*8 + 1*64 = 65. The digits must be 0 to 7,
// which the decoder has checked.
int ScriptNormalizer::parseOctal(const std::string& digits) {
  int value = 0, weight = 1;
  for (size_t i = digits.size(); i-- > 0;) {
    value += (digits[i] - '0') * weight;
    weight *= 8;
  }
  return value;
}

// Works from the last digit backwards: "4A" is 10 + 4*16 = 74. After a false return value holds
// the sum of the digits right of the bad one, so it must not be used.
bool ScriptNormalizer::parseHex(const std::string& digits, int& value) {
  value = 0;
  int weight = 1;
  for (size_t i = digits.size(); i-- > 0;) {
    const char c = digits[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return false;
    value += digit * weight;
    weight *= 16;
  }
  return true;
}

bool ScriptNormalizer::createNormalOutput(const ScriptEvaluation& evaluation, uint64_t scriptLength,
                                          std::vector<uint8_t>& output) {
  ScopeTimer timer = scope("ScNorm_NormalJs_CreateNormalOutput");
  // Sizes are 64-bit, so no script length makes the limit wrap.
  const uint64_t capacity =
      scriptLength > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : scriptLength * 2;
  std::vector<uint8_t> work;
  // The reservation is capped at 16 MiB, so a huge script length does not claim memory in advance;
  // the buffer can still grow past it.
  work.reserve(static_cast<size_t>(std::min<uint64_t>(capacity, uint64_t{1} << 24)));
  // The comparison is strict: a script length of 10 gives a capacity of 20 and at most 19 bytes of
  // output. With length 0 even an empty token fails; only Removed tokens pass.
  auto fits = [&](uint64_t pieceLength) { return work.size() + pieceLength < capacity; };
  for (const ScriptToken& token : evaluation.tokens) {
    switch (token.kind) {
      case Kind::Removed:
        break;
      case Kind::Number: {
        char digits[16];
        const int count = std::snprintf(digits, sizeof digits, "%d", printedNumber(token.number));
        if (!fits(static_cast<uint64_t>(count))) return false;
        work.insert(work.end(), digits, digits + count);
        break;
      }
      case Kind::StringLiteral: {
        if (!fits(uint64_t{4} * token.wideText.size())) return false;
        for (const wchar_t unit : token.wideText) {
          const auto u = static_cast<uint32_t>(unit);
          // Shifts fix the byte order whatever the host's: "A" becomes 41 00 00 00.
          const uint8_t bytes[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                                    static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
          work.insert(work.end(), bytes, bytes + 4);
        }
        break;
      }
      default:
        if (!fits(token.text.size())) return false;
        work.insert(work.end(), token.text.begin(), token.text.end());
        break;
    }
  }
  work.shrink_to_fit();
  // Handed over only on success, so the early returns leave the caller's buffer untouched.
  output = std::move(work);
  return true;
}
