/*
 * Pins the lookup of known script names and the lists behind it. The first test asks
 * isKnownScriptName about chosen words, then about each entry of ScriptKnownNames, with the list
 * itself as reference. The second fixes sizes, end entries and repeats, so an edit that drops or
 * merges entries shows here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "parsers/ScriptNameTables.h"

namespace {

TEST(ScriptNameTablesTest, KnownNamesAreExactByteMatches) {
  struct Case {
    const char* word;
    bool known;
  };
  const Case cases[] = {
      {"eval", true},
      {"unescape", true},
      {"escape", true},
      {"String", true},
      {"Eval", false},
      {"UNESCAPE", false},
      {"Escape", false},
      {"string", false},
      {"[A-z]", true},
      {"", false},
      {"Math", true},
      {"math", false},
      {"toString", true},
      {"valueOf", true},
      {"object", false},
      {"cc_on", true},
      {"spell", true},
      {"offscreenBuffering", true},
      {"offscreenBufferin", false},
      {"isNan", true},
      {"isNaN", false},
      {"InnerHeight", true},
      {"innerHeight", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isKnownScriptName(c.word), c.known) << '"' << c.word << '"';
  }
  // A word that carries a zero byte is not its prefix.
  EXPECT_FALSE(isKnownScriptName(std::string_view("eval\0x", 6)));
  // Every entry, and every entry with one byte more or less, answers as a search of the list.
  for (std::string_view name : ScriptKnownNames) {
    EXPECT_TRUE(isKnownScriptName(name)) << name;
    const std::string longer = std::string(name) + "x";
    // A lengthened entry may itself be in the list, so the expected answer comes from a linear
    // search, not a fixed false.
    EXPECT_EQ(isKnownScriptName(longer),
              std::find(ScriptKnownNames.begin(), ScriptKnownNames.end(), longer) != ScriptKnownNames.end())
        << longer;
  }
}

TEST(ScriptNameTablesTest, TablesKeepTheirOrderAndDuplicates) {
  ASSERT_EQ(ScriptKnownNames.size(), 353u);
  EXPECT_EQ(ScriptKnownNames.front(), "spell");
  EXPECT_EQ(ScriptKnownNames.back(), "offscreenBuffering");
  // Compares addresses: both names must refer to one array, not to equal copies.
  EXPECT_EQ(&KnownScriptNames, &ScriptKnownNames);
  int news = 0, alerts = 0;
  for (std::string_view name : ScriptKnownNames) {
    news += name == "new";
    alerts += name == "alert";
  }
  EXPECT_EQ(news, 2);
  EXPECT_EQ(alerts, 2);

  // Guards the fixed indexes below; "util" stands at both 5 and 16, so removing the repeat would
  // shift later entries.
  ASSERT_EQ(PdfScriptObjectNames.size(), 22u);
  EXPECT_EQ(PdfScriptObjectNames[5], "util");
  EXPECT_EQ(PdfScriptObjectNames[16], "util");
  EXPECT_EQ(PdfScriptObjectNames.back(), "newPlayer");
}

}  // namespace
