// The script lexer: token kinds, texts and positions, renaming, the regular-expression and
// conditional-compilation rules, number values and the token limit.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "common/TempDir.h"
#include "foundation/UniqueFd.h"
#include "parsers/ScriptEvaluator.h"

namespace {

// "kind:text@position" for every token, separated by blanks.
std::string dump(const ScriptEvaluation& ev) {
  // Even a token with empty text adds its kind, colon and position, so the blank goes in correctly
  // after it and it shows as "3:@1".
  std::string out;
  for (const ScriptToken& t : ev.tokens) {
    if (!out.empty()) out += ' ';
    // The kind prints as its enum value, so renumbering ScriptTokenKind changes the expected
    // strings below.
    out += std::to_string(static_cast<int>(t.kind)) + ":" + t.text + "@" + std::to_string(t.position);
  }
  return out;
}

// A new evaluator and a new record per call keep cases apart, since tokens append to whatever a
// record already holds. A failed run is reported but does not stop the test, so the caller still
// gets the record.
ScriptEvaluation evaluate(const std::string& script) {
  ScriptEvaluation ev;
  ScriptEvaluator evaluator;
  EXPECT_EQ(evaluator.run(reinterpret_cast<const uint8_t*>(script.data()), script.size(), "js", ev), 1);
  return ev;
}

TEST(ScriptEvaluatorTest, TokensOfTheWorkedExamples) {
  struct Case {
    std::string script;
    std::string tokens;
  };
  // Positions are not script offsets: each is the summed text length of the tokens before it, plus
  // one for a two-character operator. Blanks, comments, quotes and escape backslashes that leave
  // no text do not count, so in "var a = 1;" the name a is at 3, not 4. What precedes a slash or
  // sign decides its kind: after "=" a slash opens a regular expression (1), after a name or ";"
  // it divides (18); a sign after "=" or a string is unary (17), after a name or number binary
  // (18).
  const std::vector<Case> cases = {
      {"var a = 1;", "11:var@0 3:a@3 21:=@4 36:1@5 10:;@6"},
      // The script's last byte never joins a word: here it leaves an empty object name.
      {"x==y", "3:x@0 22:==@2 6:@3"},
      {"f(1);", "4:f@0 25:(@1 36:1@2 26:)@3 10:;@4"},
      {"a.b(c);", "6:a@0 7:.@1 35:b@2 25:(@3 3:c@4 26:)@5 10:;@6"},
      {"/ab/g.test(s);", "1:/ab/g@0 7:.@5 35:test@6 25:(@10 3:s@11 26:)@12 10:;@13"},
      {";/2/", "10:;@0 18:/@1 36:2@2 18:/@3"},
      {"a=b/2/c;", "3:a@0 21:=@1 3:b@2 18:/@3 36:2@4 18:/@5 3:c@6 10:;@7"},
      {"a=/x\\/y/;", "3:a@0 21:=@1 1:/x\\/@2 3:y@6 18:/@7 10:;@8"},
      {"'\\'';", "2:'@0 10:;@1"},
      {"'a\\nb\\\\c\"';", "2:a\\nb\\c\"@0 10:;@7"},
      {"'open", "2:open@0"},
      {"x='", "3:x@0 21:=@1"},
      {"0x1F;1.5;1e3;", "36:0x1F@0 10:;@4 36:1.5@5 10:;@8 36:1e3@9 10:;@12"},
      {"a$b;", "33:$@0 3:ab@1 10:;@3"},
      {"$(a);", "33:$@0 3:@1 3:a@1 26:)@2 10:;@3"},
      {"a?b:c;", "3:a@0 3:b@1 9::@2 3:c@3 10:;@4"},
      {"/*@cc_on @if (x) y(); @end @*/z;", "58:@@0 5:cc_on@1 58:@@6 3:z@7 10:;@8"},
      {"a@b;", "3:a@0 58:@@1 7:@@2 35:b@3 10:;@4"},
      {"a\xC3\xA9 b;", "3:a@0 3:b@1 10:;@2"},
      {"x=-1+y-2;", "3:x@0 21:=@1 17:-@2 36:1@3 18:+@4 3:y@5 18:-@6 36:2@7 10:;@8"},
      {"'s'+1;", "2:s@0 17:+@1 36:1@2 10:;@3"},
      {"i++;i+=2;a<<b>=c!=d&&e||!f%g;",
       "3:i@0 19:++@2 10:;@3 3:i@4 21:+=@6 36:2@7 10:;@8 3:a@9 24:<<@11 3:b@12 "
       "22:>=@14 3:c@15 22:!=@17 3:d@18 23:&&@20 3:e@21 23:||@23 23:!@24 3:f@25 "
       "20:%@26 3:g@27 10:;@28"},
      {"function g(){return this.length}x.string;null;",
       "12:function@0 4:g@8 25:(@9 26:)@10 29:{@11 51:return@12 13:this@18 7:.@22 38:length@23 30:}@29 "
       "6:x@30 7:.@31 38:string@32 10:;@38 14:null@39 10:;@43"},
      // A line comment ends at its line feed; "/*/" opens and closes a block comment.
      {"a;// b\nc;/*/d;", "3:a@0 10:;@1 3:c@2 10:;@3 3:d@4 10:;@5"},
      {"valueOf;toString;Math;math;", "5:valueOf@0 10:;@7 39:toString@8 10:;@16 5:Math@17 10:;@21 3:math@22 10:;@26"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(evaluate(c.script)), c.tokens) << c.script;
}

TEST(ScriptEvaluatorTest, RenamingTablesAndFlags) {
  ScriptEvaluation ev = evaluate("var a = 1;");
  // Stops the test here on a wrong count, because the fixed indexes below would read past the end.
  ASSERT_EQ(ev.tokens.size(), 5u);
  EXPECT_EQ(ev.tokens[0].isKeyword, 1);
  EXPECT_EQ(ev.tokens[1].isKeyword, 0);
  EXPECT_EQ(ev.tokens[3].number, 1);
  EXPECT_EQ(ev.variableNames.at("a"), "v001");

  // A called variable becomes a function and leaves the variable table; numbering goes on.
  ev = evaluate("f(1);g=2;");
  EXPECT_EQ(ev.functionNames.at("f"), "f001");
  EXPECT_EQ(ev.variableNames.count("f"), 0u);
  // The name f took v001 before its parenthesis was seen, so g gets v002 although f has left the
  // table. The next number therefore can't be taken from the table's size.
  EXPECT_EQ(ev.variableNames.at("g"), "v002");

  // Numbers pad to three digits until 100.
  std::string script = "var a0";
  // a0 takes v001, so each later name is numbered one above its own suffix: a98 is v099, a99 is
  // v100.
  for (int i = 1; i <= 100; ++i) script += ",a" + std::to_string(i);
  ev = evaluate(script + ";");
  EXPECT_EQ(ev.variableNames.at("a0"), "v001");
  EXPECT_EQ(ev.variableNames.at("a9"), "v010");
  EXPECT_EQ(ev.variableNames.at("a98"), "v099");
  EXPECT_EQ(ev.variableNames.at("a99"), "v100");

  // Leaves g in the function table, which the reuse of this record below needs to show that the
  // table is emptied.
  ev = evaluate("function g(){}");
  EXPECT_EQ(ev.functionNames.at("g"), "f001");

  // A new evaluation into the same record empties the tables but keeps appending tokens.
  ScriptEvaluator evaluator;
  EXPECT_TRUE(evaluator.evaluate("b;", ev));
  // Getting v001 shows that the numbering restarts along with the tables.
  EXPECT_EQ(ev.variableNames.at("b"), "v001");
  EXPECT_TRUE(ev.functionNames.empty());
}

TEST(ScriptEvaluatorTest, NumberValues) {
  struct Case {
    const char* script;
    double value;
  };
  // After "0x" each character shifts the value by 16 and g adds nothing: "0xfg" is 15*16 + 0 =
  // 240. Otherwise each character counts as its code less that of '0', letters included: "1e3" is
  // 1*100 + 53*10 + 3 = 633, and "0XF", whose capital X does not start a hexadecimal number, is
  // 40*10 + 22 = 422.
  const Case cases[] = {{"0x1F;", 31}, {"0x;", 0},    {"0xfg;", 240},    {"0XF;", 422},
                        {"1.5;", 1.5}, {"1e3;", 633}, {"12.25;", 12.25}, {"7;", 7}};
  for (const Case& c : cases) {
    const ScriptEvaluation ev = evaluate(c.script);
    ASSERT_FALSE(ev.tokens.empty()) << c.script;
    EXPECT_EQ(ev.tokens[0].kind, ScriptTokenKind::Number) << c.script;
    EXPECT_DOUBLE_EQ(ev.tokens[0].number, c.value) << c.script;
  }
}

TEST(ScriptEvaluatorTest, RunRefusesOtherTypesAndTheFailedMapping) {
  ScriptEvaluator evaluator;
  ScriptEvaluation ev;
  const std::string script = "var a;";
  const auto* bytes = reinterpret_cast<const uint8_t*>(script.data());
  EXPECT_EQ(evaluator.run(bytes, script.size(), "vbs", ev), 0);
  // The all-ones address is what mmap returns on failure. It must be refused before any byte is
  // read, as the length of 4 would otherwise lead to an invalid access.
  EXPECT_EQ(evaluator.run(reinterpret_cast<const uint8_t*>(~uintptr_t{0}), 4, "js", ev), 0);
  EXPECT_TRUE(ev.tokens.empty());
  // No bytes is a successful run without tokens, unlike an empty file, for which runPath returns
  // 0.
  EXPECT_EQ(evaluator.run(bytes, 0, "js", ev), 1);
  EXPECT_TRUE(ev.tokens.empty());
}

TEST(ScriptEvaluatorTest, FileEntryPointsReadTheWholeFile) {
  TempDir dir;
  const std::string path = dir.write("s.js", "var a = 1;");
  const std::string empty = dir.write("e.js", "");
  // Widens byte by byte, which is enough for a path of plain ASCII characters.
  const std::wstring widePath(path.begin(), path.end());
  ScriptEvaluator evaluator;
  ScriptEvaluation ev;
  EXPECT_EQ(evaluator.runPath(widePath, "js", ev), 1);
  EXPECT_EQ(ev.tokens.size(), 5u);
  EXPECT_EQ(evaluator.runPath(widePath, "vbs", ev), 1);  // read only
  // The count would be 10 had the second call scanned the file, since tokens append. The result 1
  // for "vbs" thus tells only that the file was read.
  EXPECT_EQ(ev.tokens.size(), 5u);
  EXPECT_EQ(evaluator.runPath(std::wstring(empty.begin(), empty.end()), "js", ev), 0);
  EXPECT_EQ(evaluator.runPath(widePath + L".missing", "js", ev), 0);

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Needs its own record: appended to ev, the tokens would double and the dumps could not match.
  ScriptEvaluation fromDescriptor;
  EXPECT_EQ(evaluator.runDescriptor(fd.get(), "js", fromDescriptor), 1);
  EXPECT_EQ(dump(fromDescriptor), dump(ev));
  EXPECT_EQ(evaluator.runDescriptor(-1, "js", fromDescriptor), 0);
}

TEST(ScriptEvaluatorTest, TokenLimitStopsTheScan) {
  const std::string script(ScriptEvaluator::kTokenLimit + 50, ';');
  // The scan stops only once the count has passed the limit, hence one token more than
  // kTokenLimit.
  EXPECT_EQ(evaluate(script).tokens.size(), ScriptEvaluator::kTokenLimit + 1);
  // A word that crosses the limit records no '$' beyond it, only itself.
  const std::string dollars = std::string(ScriptEvaluator::kTokenLimit - 1, ';') + "a" + std::string(1000, '$') + "b;";
  const ScriptEvaluation ev = evaluate(dollars);
  // The '$' signs of a word are recorded before the word itself. After kTokenLimit - 1 semicolons
  // two of them fit, reaching kTokenLimit + 1; the word "ab" then makes kTokenLimit + 2, and the
  // closing semicolon is not recorded.
  EXPECT_EQ(ev.tokens.size(), ScriptEvaluator::kTokenLimit + 2);
  EXPECT_EQ(ev.tokens.back().text, "ab");
}

}  // namespace
