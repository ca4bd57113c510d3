#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "parsers/ScriptToken.h"

// Turns an evaluated script into the one byte string that script signatures match, so that
// scripts differing only in names, in how literals are split or escaped, or in constant
// arithmetic read alike: variables become "X" and functions "F", literal chains are decoded and
// joined, numeric arithmetic is folded and arithmetic on variables is written fully
// parenthesised. One normaliser per evaluation and thread.
class ScriptNormalizer {
 public:
  using NameMap = std::unordered_map<std::string, std::string>;

  ScriptNormalizer() = default;

  // Rewrites the evaluation's tokens in place, left to right; the maps are its own. Always 1.
  int normalize(ScriptEvaluation& evaluation, const NameMap& variableNames, const NameMap& functionNames);

  // Serialises the normalised tokens: numbers in decimal, literals as four little-endian bytes
  // per code unit, every other token's text, no separators. False, leaving output as it was,
  // when the text would reach twice scriptLength (the bytes the evaluator read).
  bool createNormalOutput(const ScriptEvaluation& evaluation, uint64_t scriptLength, std::vector<uint8_t>& output);

  // Decodes a literal's escapes into code units; bytes from 0x80 become 0xFFFFFF80 and up.
  static std::wstring decodeStringLiteral(const std::string& text);
  static int parseOctal(const std::string& digits);
  // False on a character that is no hexadecimal digit.
  static bool parseHex(const std::string& digits, int& value);

 private:
  static bool renameVariable(ScriptToken& token, const NameMap& variableNames, const NameMap& functionNames);
  static bool renameFunction(ScriptToken& token, const NameMap& functionNames);
  void stringStep(std::vector<ScriptToken>& tokens);
  static void joinStringLiterals(std::vector<ScriptToken>& tokens, size_t first, size_t last);

  // Constant folding of the expression around a number.
  void numberStep(std::vector<ScriptToken>& tokens);
  bool findExpressionRange(const std::vector<ScriptToken>& tokens, int32_t& first, int32_t& last, uint8_t& callFlag);
  bool foldExpression(std::vector<ScriptToken>& tokens, int32_t first, int32_t last, uint8_t callFlag);
  bool pushInfixToken(const std::vector<ScriptToken>& tokens, int32_t index, uint8_t callFlag);
  // The result's length without building it; false where building it would fail.
  bool postfixResultSize(const std::vector<ScriptToken>& tokens, size_t& size) const;
  bool evaluatePostfix(const std::vector<ScriptToken>& tokens, std::vector<ScriptToken>& result) const;

  uint64_t tokenIndex = 0;
  // Positions in the token array: a range is reordered for every number in it, and most
  // reorderings are dropped, so no token is copied until the result is known to be kept. The
  // vectors keep their room from one range to the next.
  std::vector<int32_t> outputQueue;
  std::vector<int32_t> operatorStack;
};
