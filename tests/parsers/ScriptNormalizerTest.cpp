// The normalised text of scripts: renaming, literal decoding and joining, constant folding and
// the output form with its size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/ScriptEvaluator.h"
#include "parsers/ScriptNormalizer.h"

namespace {

// The output form of a literal: four little-endian bytes per code unit.
std::string lit(const std::wstring& units) {
  std::string out;
  for (wchar_t u : units) {
    const auto v = static_cast<uint32_t>(u);
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
  }
  return out;
}

bool normalise(const std::string& script, std::string& text, uint64_t length) {
  ScriptEvaluation ev;
  ScriptEvaluator evaluator;
  if (evaluator.run(reinterpret_cast<const uint8_t*>(script.data()), script.size(), "js", ev) != 1) return false;
  ScriptNormalizer normalizer;
  EXPECT_EQ(normalizer.normalize(ev, ev.variableNames, ev.functionNames), 1);
  std::vector<uint8_t> out;
  if (!normalizer.createNormalOutput(ev, length, out)) return false;
  text.assign(out.begin(), out.end());
  return true;
}

std::string normalise(const std::string& script) {
  std::string text;
  EXPECT_TRUE(normalise(script, text, script.size())) << script;
  return text;
}

TEST(ScriptNormalizerTest, GoldenTexts) {
  struct Case {
    std::string script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"var s = 'a\\x62' + 'c'; var n = 0x10 + 2*3;", "varX=" + lit(L"abc") + ";varX=22;"},
      {"var n = 20 + 2;", "varX=22;"},
      {"var n = 22;", "varX=22;"},
      {"var x; x = 1 + 2 * 3;", "varX;X=7;"},
      {"var x; x = 1 - 2 - 3;", "varX;X=-4;"},
      {"var x; x = (1 + 2) * 3;", "varX;X=9;"},
      {"eval((1 + 2) * 3)", "eval(9)"},
      {"var x, y; y = x * 2 + 1;", "varX,X;X=((X*2)+1);"},
      {"var x, y; y = x * (-2) + 1;", "varX,X;X=((X*(-2))+1);"},
      // The range is folded before its variable is visited, so it keeps the script's spelling.
      {"var x, y; y = 2 * x + 1;", "varX,X;X=((2*x)+1);"},
      {"var x, y; y = x * 2;", "varX,X;X=X*2;"},
      {"o.length * 2 + 1;", "o.length*3;"},
      {"7 / 2;", "3;"},
      {"-7 / 2;", "-3;"},
      // (The comment only makes room: the text may not reach twice the script length.)
      {"1 / 0; // room", "-2147483648;"},
      {"var x; x = -1;", "varX;X=-1;"},
      {"var x; x = -1 + 2;", "varX;X=1;"},
      {"var x; x + 1 / 4;", "varX;(X+0.25);"},
      {"var x; x + 1234567 * 1;", "varX;(X+1.23457e+06);"},
      {"'a' + 1 + 2;", lit(L"a") + "3;"},
      {"2.9;-2.9;0x41;10000000000;", "2;-2;65;-2147483648;"},
      {"'a' + 'b' + 'c';", lit(L"abc") + ";"},
      {"var b; 'a' + b;", "varX;" + lit(L"a") + "+X;"},
      {"'a' + 'b' + x + 'c' + 'd';", lit(L"ab") + "+X+" + lit(L"cd") + ";"},
      {"'\xE9';", std::string("\xE9\xFF\xFF\xFF;", 5)},
      {"function g(a){return a}g(1);", "functionF(X){returnX}F(1);"},
      // Parentheses that do not pair: an open one is dropped, a close one kept; each number of
      // a range whose fold is no shorter folds it again from its own place.
      {"var x; x = (1 + 2;", "varX;X=3;"},
      {"1 + 2) * 3;", "3)9;"},
      {"var z; z = (1) (2) + 3;", "varX;X=(1)5;"},
      {"var y; x = 2 * (3 + y) * (4 - 1);", "varX;X=((2*(3+y))*3);"},
      {"eval(1 + 2) + eval(3 * 4);", "eval(3)+eval(12);"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalise(c.script), c.text) << c.script;
}

TEST(ScriptNormalizerTest, EscapesOfALiteral) {
  struct Case {
    std::string literal;
    std::wstring units;
  };
  const std::vector<Case> cases = {
      {"\\q", L"q"},
      {"\\101", L"A"},
      {"\\0ab", std::wstring(1, L'\0') + L"ab"},
      {"\\0", L"0"},
      {"\\8xyz", L"\\8xyz"},
      {"\\x4", L"x4"},
      {"\\xZZ12", L"\\xZ12"},
      {"\\x41", L"A"},
      {"\\u0041", L"A"},
      {"\\u00G1zz", L"\\u00Gzz"},
      {"\\u12", L"u12"},
      {"a\\", L"a"},
      {"\\n\\r\\t\\b\\f\\'\\\"\\\\", L"\n\r\t\b\f'\"\\"},
      {"\xE9", std::wstring(1, static_cast<wchar_t>(0xFFFFFFE9))},
  };
  for (const Case& c : cases) EXPECT_EQ(ScriptNormalizer::decodeStringLiteral(c.literal), c.units) << c.literal;
}

TEST(ScriptNormalizerTest, OutputStaysBelowTwiceTheScriptLength) {
  std::string text;
  // 'ab' needs eight bytes, exactly twice its length.
  EXPECT_FALSE(normalise("'ab'", text, 4));
  // 'ab'; needs nine, one less than twice its length.
  EXPECT_TRUE(normalise("'ab';", text, 5));
  EXPECT_EQ(text, lit(L"ab") + ";");

  ScriptEvaluation empty;
  ScriptNormalizer normalizer;
  EXPECT_EQ(normalizer.normalize(empty, empty.variableNames, empty.functionNames), 1);
  std::vector<uint8_t> out = {1, 2, 3};
  EXPECT_TRUE(normalizer.createNormalOutput(empty, 0, out));
  EXPECT_TRUE(out.empty());

  // A failed output leaves the caller's buffer as it was.
  ScriptEvaluation ev;
  ScriptEvaluator().evaluate("'abcdef'", ev);
  ScriptNormalizer second;
  second.normalize(ev, ev.variableNames, ev.functionNames);
  out = {9};
  EXPECT_FALSE(second.createNormalOutput(ev, 3, out));
  EXPECT_EQ(out, std::vector<uint8_t>{9});
}

TEST(ScriptNormalizerTest, RenamingWithEmptyAndFilledTables) {
  ScriptEvaluation ev;
  ScriptToken variable;
  variable.kind = ScriptTokenKind::VariableName;
  variable.text = "a";
  ScriptToken function = variable;
  function.kind = ScriptTokenKind::FunctionName;
  function.text = "g";
  ev.tokens = {variable, function};

  // Empty tables: every name is replaced and no new name is recorded.
  ScriptEvaluation bare = ev;
  ScriptNormalizer().normalize(bare, bare.variableNames, bare.functionNames);
  EXPECT_EQ(bare.tokens[0].text, "X");
  EXPECT_EQ(bare.tokens[0].value, "");
  EXPECT_EQ(bare.tokens[1].text, "F");

  // Filled tables: a name found in neither keeps its spelling.
  ev.variableNames = {{"b", "v001"}};
  ev.functionNames = {{"a", "f001"}, {"h", "f002"}};
  ScriptNormalizer().normalize(ev, ev.variableNames, ev.functionNames);
  EXPECT_EQ(ev.tokens[0].text, "X");
  EXPECT_EQ(ev.tokens[0].value, "f001");
  EXPECT_EQ(ev.tokens[1].text, "g");
}

TEST(ScriptNormalizerTest, FoldingRangeIsBoundedToAThousandTokens) {
  // "x = 1+1+...+1" with n numbers: 2n - 1 tokens from the first number, one more with an
  // opening parenthesis in front.
  auto script = [](int numbers, bool paren, bool tail) {
    std::string s = paren ? "var x; x = (1" : "var x; x = 1";
    for (int i = 1; i < numbers; ++i) s += "+1";
    return s + (tail ? ";" : " ");
  };
  // 1001 tokens are folded.
  EXPECT_EQ(normalise(script(501, false, true)), "varX;X=501;");
  // 1002 tokens are not while tokens follow: the first number keeps its place and the next
  // one folds what lies to its right.
  EXPECT_EQ(normalise(script(501, true, true)), "varX;X=(1+500;");
  // They are when the range runs to the script's end.
  EXPECT_EQ(normalise(script(501, true, false)), "varX;X=501");
}

}  // namespace
