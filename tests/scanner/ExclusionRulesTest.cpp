// Exclusion rules: the "Exclude.Rules" document, the four rule types and the two lists.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/SqliteEasy.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "scanner/rules/ExclusionRules.h"
#include "settings/SettingsDatabase.h"
#include "support/ScannerTestSupport.h"

namespace {

// Where a lookup comes from. kScan and kTask are answered from the scan rules, kOnAccess from the
// on-access rules.
constexpr int32_t kScan = 0;
constexpr int32_t kTask = 1;
constexpr int32_t kOnAccess = 2;

// Puts the entries in as they are: several must already be joined by commas, and nothing is
// escaped.
std::string document(const std::string& entries) { return "{\"Exceptions\":[" + entries + "]}"; }

// Gives each test a sample file of known size and digests, and helpers that build rules and
// subjects around it.
class ExclusionRulesTest : public ::testing::Test {
 protected:
  // The sample is "sample" and a newline, 7 bytes, which is the size the matching file rules
  // carry. The digests come from the system's own tools, not from the code under test. The length
  // checks, 40 and 128 hex digits, stop the test if a tool gave no digest, since the file cases
  // would then mean nothing.
  void SetUp() override {
    file_ = temp_.file("excluded.bin");
    writeBytes(file_, {'s', 'a', 'm', 'p', 'l', 'e', '\n'});
    sha1_ = firstWordOf("sha1sum '" + file_ + "'");
    sha512_ = firstWordOf("sha512sum '" + file_ + "'");
    ASSERT_EQ(sha1_.size(), 40u);
    ASSERT_EQ(sha512_.size(), 128u);
  }
  // A file rule for the sample file; the fields can be spoiled one at a time.
  std::string fileRule(const std::string& typeMember, int64_t size, const std::string& sha1, const std::string& sha512,
                       int apply = 1) {
    // typeMember is ready JSON with its trailing comma, so a case can write the type as a number,
    // as text or not at all. crc32 is a fixed 5, not worked out from the sample.
    return "{" + typeMember + "\"fileSize\":" + std::to_string(size) + ",\"hash\":\"" + sha1 + "\",\"sha512\":\"" +
           sha512 + "\",\"crc32\":5,\"apply\":" + std::to_string(apply) + "}";
  }
  // The default name and process fit none of the table's name and process rules, so a case only
  // states the field it is about.
  ExclusionSubject subject(int32_t source, const std::wstring& path, const std::wstring& name = L"Some.Name",
                           const std::string& process = "/usr/bin/other") {
    return ExclusionSubject{source, path, name, process};
  }

  TempDir temp_;
  std::string file_;
  std::string sha1_;
  std::string sha512_;
};

TEST_F(ExclusionRulesTest, RuleTypesAndListsAsOneTable) {
  // The data goes into the JSON unescaped, so it must hold no quotes or backslashes.
  auto rule = [](int type, const std::string& data, int apply) {
    return "{\"type\":" + std::to_string(type) + ",\"data\":\"" + data + "\",\"apply\":" + std::to_string(apply) +
           ",\"name\":\"n\",\"desc\":\"d\"}";
  };
  const std::wstring file = fromUtf8(file_);
  struct Case {
    const char* what;
    std::string rules;
    ExclusionSubject item;
    bool excluded;
  };
  // Most file cases spoil one field of a rule that otherwise fits. In "file size mod 2^32" the
  // rule's size is 7 + 4294967296 = 4294967303; cut to 32 bits it is 7 again, so the rule still
  // matches. In "type as text" the "1" is not read as type 1: the rule is taken for a file rule
  // and matches by its digests. The "bad" patterns must neither match nor throw.
  const Case cases[] = {
      // Type 1: path prefix, letter case significant; an empty prefix takes every path.
      {"prefix", rule(1, "/opt/app/", 1), subject(kScan, L"/opt/app/x"), true},
      {"prefix case", rule(1, "/opt/app/", 1), subject(kScan, L"/OPT/app/x"), false},
      {"prefix other", rule(1, "/opt/app/", 1), subject(kScan, L"/opt/apps"), false},
      {"empty prefix", rule(1, "", 1), subject(kTask, L"/anything"), true},
      // Type 2: detection names, '*' and '?' wildcards over the whole name, '.' literal.
      {"wildcard", rule(2, "Trojan.*", 1), subject(kScan, L"/f", L"Trojan.Linux.Agent"), true},
      {"literal dot", rule(2, "Trojan.*", 1), subject(kScan, L"/f", L"TrojanLinux"), false},
      {"whole name", rule(2, "Trojan.*", 1), subject(kScan, L"/f", L"X.Trojan.Y"), false},
      {"question", rule(2, "Tro?an", 1), subject(kScan, L"/f", L"Trojan"), true},
      {"exact", rule(2, "Exact.Name", 1), subject(kScan, L"/f", L"Exact.Name"), true},
      {"exact only", rule(2, "Exact.Name", 1), subject(kScan, L"/f", L"Exact.Names"), false},
      {"bad pattern", rule(2, "Bad(*", 1), subject(kScan, L"/f", L"Bad(x"), false},
      {"bad bracket", rule(2, "[*", 1), subject(kScan, L"/f", L"[x"), false},
      // Type 3: the accessing process's executable, on-access rules only.
      {"process", rule(3, "/usr/bin/app", 2), subject(kOnAccess, L"/f", L"N", "/usr/bin/app"), true},
      {"process other", rule(3, "/usr/bin/app", 2), subject(kOnAccess, L"/f", L"N", "/usr/bin/ap"), false},
      {"process in scans", rule(3, "/usr/bin/app", 1), subject(kScan, L"/f", L"N", "/usr/bin/app"), false},
      {"process both, scan", rule(3, "/usr/bin/app", 3), subject(kTask, L"/f", L"N", "/usr/bin/app"), false},
      {"process both, access", rule(3, "/usr/bin/app", 3), subject(kOnAccess, L"/f", L"N", "/usr/bin/app"), true},
      // Other types never match.
      {"type 7", rule(7, "", 3), subject(kScan, L"/f"), false},
      // The lists: "apply" 1 scans, 2 on access, 3 both, anything else nowhere.
      {"apply 1, access", rule(1, "", 1), subject(kOnAccess, L"/f"), false},
      {"apply 2, scan", rule(1, "", 2), subject(kScan, L"/f"), false},
      {"apply 2, task", rule(1, "", 2), subject(kTask, L"/f"), false},
      {"apply 3, access", rule(1, "", 3), subject(kOnAccess, L"/f"), true},
      {"apply 3, task", rule(1, "", 3), subject(kTask, L"/f"), true},
      {"apply 0", rule(1, "", 0), subject(kScan, L"/f"), false},
      {"apply 4", rule(1, "", 4), subject(kOnAccess, L"/f"), false},
      // Type 0: size, SHA-1 and SHA-512, each exactly as the file hash cache writes them.
      {"file", fileRule("\"type\":0,", 7, sha1_, sha512_), subject(kScan, file), true},
      {"file upper-case", fileRule("\"type\":0,", 7, toUpper(sha1_), sha512_), subject(kScan, file), false},
      {"file size", fileRule("\"type\":0,", 8, sha1_, sha512_), subject(kScan, file), false},
      {"file size mod 2^32", fileRule("\"type\":0,", 7 + (int64_t{1} << 32), sha1_, sha512_), subject(kScan, file),
       true},
      {"file sha512", fileRule("\"type\":0,", 7, sha1_, sha1_), subject(kScan, file), false},
      {"file missing", fileRule("\"type\":0,", 0, "", ""), subject(kScan, L"/no/such/file"), false},
      {"no type is a file rule", fileRule("", 7, sha1_, sha512_), subject(kScan, file), true},
      {"1.0 is a file rule", fileRule("\"type\":1.0,", 7, sha1_, sha512_), subject(kScan, file), true},
      {"type as text", fileRule("\"type\":\"1\",", 7, sha1_, sha512_), subject(kScan, file), true},
      // The walk stops at the first rule that matches, in document order.
      {"second rule", rule(1, "/x/", 1) + "," + rule(2, "*", 1), subject(kScan, L"/f"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object per case, so no rule is carried over from the row before.
    ExclusionRules rules;
    rules.loadFromText(document(c.rules));
    EXPECT_EQ(rules.matches(c.item), c.excluded);
  }
}

// Text that can't be used must clear the rules, not leave the old ones in force.
TEST_F(ExclusionRulesTest, DocumentsThatGiveNoRules) {
  const char* const texts[] = {
      "",
      "not json",
      "[]",
      "{}",
      "{\"Exceptions\":{}}",
      "{\"Exceptions\":\"x\"}",
      "{\"Exceptions\":[1,\"x\",null]}",  // entries that are no objects have no "apply"
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ExclusionRules rules;
    // Loads a rule that takes every path and goes to both lists. Without it the lists would be
    // empty anyway, and the checks after the second load would prove nothing.
    rules.loadFromText(document("{\"type\":1,\"data\":\"\",\"apply\":3}"));
    ASSERT_EQ(rules.scanRules().size(), 1u);
    rules.loadFromText(text);
    EXPECT_TRUE(rules.scanRules().empty());
    EXPECT_TRUE(rules.onAccessRules().empty());
    EXPECT_FALSE(rules.matches(ExclusionSubject{kScan, L"/f", L"N", ""}));
  }
}

// The first entry has "apply" 3 and lands in both lists, the second has 2 and lands in the
// on-access list only, which gives sizes 2 and 1. Loading twice would make them 4 and 2 if load
// added to the lists instead of replacing them.
TEST_F(ExclusionRulesTest, LoadReplacesTheListsAndKeepsTheFields) {
  const std::string text = document(
      "{\"type\":0,\"name\":\"one\",\"desc\":\"first\",\"data\":\"d\",\"fileSize\":7,"
      "\"hash\":\"h\",\"sha512\":\"s\",\"crc32\":-3,\"apply\":3},"
      "{\"type\":1,\"name\":\"two\",\"data\":\"/p/\",\"fileSize\":9,\"hash\":\"h\",\"apply\":2}");
  ExclusionRules rules;
  rules.loadFromText(text);
  rules.loadFromText(text);  // no duplicates
  const auto onAccess = rules.onAccessRules();
  const auto scans = rules.scanRules();
  // The fields are read by index below, so wrong sizes must end the test here.
  ASSERT_EQ(onAccess.size(), 2u);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].name, "one");
  EXPECT_EQ(scans[0].desc, "first");
  EXPECT_EQ(scans[0].fileSize, 7u);
  EXPECT_EQ(scans[0].hash, "h");
  EXPECT_EQ(scans[0].sha512, "s");
  // Negative in the document and kept so: the field is signed.
  EXPECT_EQ(scans[0].crc32, -3);
  // The file fields are read for file rules only.
  EXPECT_EQ(onAccess[1].name, "two");
  EXPECT_EQ(onAccess[1].data, "/p/");
  // The document says 9, but for a rule of type 1 it is not read and stays 0.
  EXPECT_EQ(onAccess[1].fileSize, 0u);
  EXPECT_EQ(onAccess[1].hash, "");
}

// "aa" and "bb" are not the sample's digests, so the match can only come from the callback. The
// size is not among the things it supplies, so the rule keeps the sample's true 7.
TEST_F(ExclusionRulesTest, FileRulesAskTheDigestSource) {
  ExclusionRules rules;
  rules.loadFromText(document(fileRule("\"type\":0,", 7, "aa", "bb")));
  int asked = 0;
  rules.setDigestSource([&](const std::wstring& path, std::string& sha1, std::string& sha512) {
    ++asked;
    EXPECT_EQ(path, fromUtf8(file_));
    sha1 = "aa";
    sha512 = "bb";
  });
  EXPECT_TRUE(rules.matches(ExclusionSubject{kScan, fromUtf8(file_), L"N", ""}));
  // One lookup against one file rule must ask for the digests once, not once per digest.
  EXPECT_EQ(asked, 1);
}

// A scanned path that is a FIFO gives no digests and matches no file rule; reading it must not
// wait for a writer.
TEST_F(ExclusionRulesTest, FileRuleOnAFifoMatchesNothingWithoutWaiting) {
  // Opening a FIFO for reading normally blocks until a writer opens it, and none ever does here:
  // if the lookup waited, the test would hang instead of failing.
  const std::string fifo = temp_.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ExclusionRules rules;
  rules.loadFromText(document(fileRule("\"type\":0,", 0, "", "")));
  EXPECT_FALSE(rules.matches(ExclusionSubject{kScan, fromUtf8(fifo), L"N", ""}));
}

// Goes through the shared settings and rules objects, with the settings kept in the temporary
// folder. SQLite is set up before the database is opened, and the key is written before load()
// reads it.
TEST_F(ExclusionRulesTest, LoadReadsTheSettingsKey) {
  SqliteEasy::initialize(false);
  SettingsDatabase* settings = SettingsDatabase::instance();
  settings->open(temp_.file("settings.dat"));
  ASSERT_TRUE(settings->isOpen());
  settings->setString("Exclude.Rules", document("{\"type\":1,\"data\":\"/opt/\",\"apply\":1}"), true);
  ExclusionRules& rules = ExclusionRules::instance();
  rules.load();
  EXPECT_TRUE(rules.matches(ExclusionSubject{kScan, L"/opt/x", L"N", ""}));
  // A changed key takes effect at the next load(). This also leaves the shared object without scan
  // rules, so that "/opt/" is not excluded in later tests.
  settings->setString("Exclude.Rules", "", true);
  rules.load();
  EXPECT_TRUE(rules.scanRules().empty());
  // Closed while temp_ still exists, as the database file lies in that folder.
  settings->close();
}

}  // namespace
