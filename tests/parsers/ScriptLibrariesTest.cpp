// Real script libraries through the evaluator and the normaliser: no crash, the token limit,
// the same output on every run, and a mangled form of each library normalising like the
// library itself apart from the rewritings a mangler makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/TempDir.h"
#include "parsers/ScriptEvaluator.h"
#include "parsers/ScriptNormalizer.h"

namespace {

const char* const kLibraries[] = {
    "/usr/share/javascript/jquery/jquery.js",
    "/usr/share/javascript/underscore/underscore.js",
    "/usr/share/javascript/pdf/build/pdf.js",
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Normalised {
  ScriptEvaluation evaluation;
  std::vector<uint8_t> text;
  bool written = false;
};

Normalised normalise(const std::string& script) {
  Normalised out;
  ScriptEvaluator evaluator;
  const uint64_t length = std::min<uint64_t>(script.size(), 1000000);
  EXPECT_EQ(evaluator.run(reinterpret_cast<const uint8_t*>(script.data()), length, "js", out.evaluation), 1);
  ScriptNormalizer normalizer;
  EXPECT_EQ(normalizer.normalize(out.evaluation, out.evaluation.variableNames, out.evaluation.functionNames), 1);
  out.written = normalizer.createNormalOutput(out.evaluation, length, out.text);
  return out;
}

// The normalised tokens with what a mangler rewrites set aside: semicolons and grouping
// parentheses it drops or adds, literal spellings (quotes, escapes, number forms), and names,
// since it renames every local, known names such as "length" or "global" included. A sign
// reads as one class whether it is unary or binary, since that follows the parentheses.
std::vector<std::string> comparable(const ScriptEvaluation& evaluation) {
  using K = ScriptTokenKind;
  std::vector<std::string> out;
  for (const ScriptToken& t : evaluation.tokens) {
    switch (t.kind) {
      case K::Removed:
      case K::Semicolon:
      case K::OpenParen:
      case K::CloseParen: break;
      case K::StringLiteral:
      case K::Number: out.push_back("literal"); break;
      case K::VariableName:
      case K::FunctionName:
      case K::KnownName:
      case K::ObjectName:
      case K::StringMethod:
      case K::ToStringKeyword:
      case K::Dollar: out.push_back("name"); break;
      case K::UnarySign:
      case K::ArithmeticOperator: out.push_back("sign" + t.text); break;
      default: out.push_back(std::to_string(static_cast<int>(t.kind)) + t.text); break;
    }
  }
  return out;
}

// How many tokens the two streams have in common, counted per token class.
size_t commonTokens(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::unordered_map<std::string, int64_t> balance;
  for (const std::string& t : a) ++balance[t];
  size_t common = 0;
  for (const std::string& t : b) {
    if (balance[t]-- > 0) ++common;
  }
  return common;
}

class ScriptLibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : kLibraries) {
      if (readFile(path).empty()) GTEST_SKIP() << path << " is not installed";
    }
  }
};

TEST_F(ScriptLibrariesTest, LibrariesNormaliseWithinTheLimitsAndAlwaysAlike) {
  for (const char* path : kLibraries) {
    SCOPED_TRACE(path);
    const std::string script = readFile(path);
    const Normalised first = normalise(script);
    const Normalised second = normalise(script);
    EXPECT_GT(first.evaluation.tokens.size(), 1000u);
    EXPECT_LE(first.evaluation.tokens.size(), ScriptEvaluator::kTokenLimit + 1);
    EXPECT_TRUE(first.written);
    EXPECT_FALSE(first.text.empty());
    EXPECT_EQ(first.text, second.text);
  }
}

TEST_F(ScriptLibrariesTest, MangledLibrariesNormaliseLikeTheOriginals) {
  if (std::system("command -v uglifyjs >/dev/null && command -v node >/dev/null") != 0) {
    GTEST_SKIP() << "uglifyjs or node is not installed";
  }
  TempDir dir;
  for (const char* path : kLibraries) {
    SCOPED_TRACE(path);
    // Line structure is kept (beautified output): a line comment ends at its line end, so a
    // one-line file would read differently for a reason that has nothing to do with mangling.
    const std::string mangled = dir.file("mangled.js");
    const std::string command = std::string("uglifyjs '") + path + "' --mangle --beautify -o '" + mangled +
                                "' 2>/dev/null && node --check '" + mangled + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const Normalised original = normalise(readFile(path));
    const Normalised other = normalise(readFile(mangled));
    const std::vector<std::string> a = comparable(original.evaluation);
    const std::vector<std::string> b = comparable(other.evaluation);
    const size_t shorter = std::min(a.size(), b.size());
    ASSERT_GT(shorter, 1000u);
    // Nearly every token of the shorter stream has its like in the other. The streams differ in
    // length where the evaluator's line-bound rules (a regular-expression literal that leaves
    // "//" behind opens a line comment) meet the re-laid-out text.
    EXPECT_GE(commonTokens(a, b), shorter * 9 / 10) << a.size() << " and " << b.size() << " tokens";
  }
}

}  // namespace
