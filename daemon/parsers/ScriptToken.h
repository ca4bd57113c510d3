#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

// Kinds of script token. The numbers are shared by the evaluator, which produces them, and the
// normaliser, which rewrites them; numbers not listed are never produced.
enum class ScriptTokenKind : int32_t {
  Removed = 0,  // merged into another token by the normaliser; kept in place, never written
  RegexLiteral = 1,
  StringLiteral = 2,
  VariableName = 3,
  FunctionName = 4,
  KnownName = 5,
  ObjectName = 6,
  Dot = 7,
  Comma = 8,
  Colon = 9,
  Semicolon = 10,
  VarKeyword = 11,
  FunctionKeyword = 12,
  ThisKeyword = 13,
  NullKeyword = 14,
  EvalKeyword = 15,
  UnescapeKeyword = 16,
  UnarySign = 17,
  ArithmeticOperator = 18,
  IncrementOperator = 19,
  ModuloOperator = 20,
  AssignmentOperator = 21,
  ComparisonOperator = 22,
  LogicalOperator = 23,
  BitwiseOperator = 24,
  OpenParen = 25,
  CloseParen = 26,
  OpenBrace = 29,
  CloseBrace = 30,
  OpenBracket = 31,
  CloseBracket = 32,
  Dollar = 33,
  MemberName = 35,
  Number = 36,
  BooleanLiteral = 37,
  StringMethod = 38,
  ToStringKeyword = 39,
  ForKeyword = 40,
  WhileKeyword = 41,
  IfKeyword = 43,
  SwitchKeyword = 44,
  ElseKeyword = 45,
  CaseKeyword = 46,
  InKeyword = 47,
  NewKeyword = 48,
  ArrayKeyword = 49,
  ObjectKeyword = 50,
  ReturnKeyword = 51,
  BreakKeyword = 52,
  ContinueKeyword = 53,
  ConditionalMarker = 58,
};

// One token of a script, copied by value. Large scripts hold hundreds of thousands of tokens, so
// the fields are ordered to leave no padding.
struct ScriptToken {
  std::string text;       // as written: operator, word, literal content without quotes, regex with slashes
  std::wstring wideText;  // decoded literal content, one 32-bit code unit per element
  std::string value;      // the new name of a renamed identifier
  double number = 0;
  ScriptTokenKind kind = ScriptTokenKind::Removed;
  int32_t position = 0;  // offset in the concatenation of all token texts
  int32_t length = 0;    // length of text in bytes
  uint8_t marker = 0;
  uint8_t isKeyword = 0;
  uint8_t flag = 0;
};

// Regrowing the token array moves tokens rather than copying their texts.
static_assert(std::is_nothrow_move_constructible_v<ScriptToken>);

// What the evaluator makes of one script: its tokens in source order and the neutral names it
// gave the identifiers. Created and owned by the caller.
struct ScriptEvaluation {
  std::vector<ScriptToken> tokens;
  std::unordered_map<std::string, std::string> variableNames;
  std::unordered_map<std::string, std::string> functionNames;
};
