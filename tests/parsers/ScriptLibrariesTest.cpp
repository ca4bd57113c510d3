// Real script libraries through the evaluator and the normaliser: no crash, the token limit,
// the same output on every run, the very output recorded for each packaged library, and a
// mangled form of each library normalising like the
// library itself apart from the rewritings a mangler makes.
#include "common/BoundedCommand.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/TempDir.h"
#include "foundation/Md5Digest.h"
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

std::string md5Hex(const void* data, size_t size) {
  uint8_t digest[16];
  md5Digest(digest, data, static_cast<int32_t>(size));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// The normalised output of each packaged library, recorded before the evaluator's and the
// normaliser's speed work: any change to what signatures see shows here. A library whose bytes
// differ from the recorded one (another package version) is not compared.
struct Recorded {
  const char* path;
  const char* fileMd5;
  size_t tokens;
  size_t outputSize;
  const char* outputMd5;
  bool written;  // false: the text would have reached twice the script's length
};

const Recorded kRecorded[] = {
    {"/usr/share/javascript/jquery/jquery.js", "68978ee4eaee8b65b2ba1efbc7dc9c44", 46154, 112847,
     "0ff0043a4d9d55214e0dae83798d3014", true},
    {"/usr/share/javascript/jquery/jquery.min.js", "ad949d50a30f82d86ebbe741d0309e48", 35005, 82496,
     "a8d50de8914022b33184c59845aae29b", true},
    {"/usr/share/javascript/underscore/underscore.js", "c4cc420b3254d8c4818ab8878cd14c4a", 10789, 23063,
     "2d7e37edfde21249966ee848045955d4", true},
    {"/usr/share/javascript/underscore/underscore.min.js", "aa3e9c1f01d64c524ae34f57b255dedb", 9807, 20180,
     "5e749fe0c279ccf1f58769558bbeaecb", true},
    {"/usr/share/javascript/pdf/build/pdf.js", "b627719f2a3050791d0486ca3861b7e8", 70867, 563534,
     "b0ca5d9d2d5ca91aa9c4ce04a968eabd", true},
    {"/usr/share/javascript/pdf/build/pdf.worker.js", "abcc076b1392d2b6a47aa8f99e75a32e", 215222, 726853,
     "6f0a37eac5e70e19ba750b29c8d75afd", true},
    {"/usr/share/javascript/pdf/build/pdf.sandbox.js", "9b958f1fdb0746a2d8318235c05e6d27", 5796, 0,
     "d41d8cd98f00b204e9800998ecf8427e", false},
};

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
      case K::CloseParen:
        break;
      case K::StringLiteral:
      case K::Number:
        out.push_back("literal");
        break;
      case K::VariableName:
      case K::FunctionName:
      case K::KnownName:
      case K::ObjectName:
      case K::StringMethod:
      case K::ToStringKeyword:
      case K::Dollar:
        out.push_back("name");
        break;
      case K::UnarySign:
      case K::ArithmeticOperator:
        out.push_back("sign" + t.text);
        break;
      default:
        out.push_back(std::to_string(static_cast<int>(t.kind)) + t.text);
        break;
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

TEST(ScriptLibrariesRecorded, PackagedLibrariesNormaliseAsRecorded) {
  size_t compared = 0;
  for (const Recorded& r : kRecorded) {
    SCOPED_TRACE(r.path);
    const std::string script = readFile(r.path);
    if (script.empty() || md5Hex(script.data(), script.size()) != r.fileMd5) continue;
    const Normalised n = normalise(script);
    EXPECT_EQ(n.written, r.written);
    EXPECT_EQ(n.evaluation.tokens.size(), r.tokens);
    EXPECT_EQ(n.text.size(), r.outputSize);
    EXPECT_EQ(md5Hex(n.text.data(), n.text.size()), r.outputMd5);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "none of the recorded library versions is installed";
}

TEST_F(ScriptLibrariesTest, MangledLibrariesNormaliseLikeTheOriginals) {
  if (runBounded("command -v uglifyjs >/dev/null && command -v node >/dev/null") != 0) {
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
    ASSERT_EQ(runBounded(command), 0);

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
