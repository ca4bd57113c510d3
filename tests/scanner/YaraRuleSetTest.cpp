// The YARA library's life and the pushed rule set: updates, compilation, scans and callbacks.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/SilentMountChecks.h"
#include "scanner/rules/Yara.h"
#include "scanner/rules/YaraRuleSet.h"
#include "support/ScannerTestSupport.h"

namespace {

// The library's life as the worker drives it.
TEST(YaraLibraryTest, InitialisesOnceAndFinalisesOnlyWhenInitialised) {
  EXPECT_EQ(Yara::finalize(), -1);
  EXPECT_FALSE(Yara::isInitialized());
  testing::internal::CaptureStderr();
  EXPECT_EQ(Yara::initialize(), 0);
  EXPECT_EQ(Yara::initialize(), -1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" | INFO  | [ZEB][YARA] yara successfully initialize\n"), std::string::npos);
  EXPECT_NE(log.find(" | INFO  | [ZEB][YARA] failed to initialize yara\n"), std::string::npos);
  EXPECT_TRUE(Yara::isInitialized());
  EXPECT_EQ(Yara::finalize(), 0);
  EXPECT_FALSE(Yara::isInitialized());
  ASSERT_EQ(Yara::initialize(), 0);
}

const char* const kMagicRule = "rule HasMagic { strings: $a = \"MAGIC-123\" condition: $a }";
const char* const kOtherRule = "rule HasOther { strings: $a = \"OTHER\" condition: $a }";

struct Calls {
  int matchCalls = 0;
  int doneCalls = 0;
  std::vector<std::string> identifiers;
  std::string path;
  void* context = nullptr;
};

class YaraRuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ctest runs each test in a process of its own, so the library test above may not have run.
    if (!Yara::isInitialized()) {
      ASSERT_EQ(Yara::initialize(), 0);
    }
    writeText(temp_.file("match.bin"), "xx MAGIC-123 OTHER yy");
    writeText(temp_.file("plain.bin"), "nothing to see");
  }
  static void writeText(const std::string& path, const std::string& text) {
    writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  }
  YaraRuleSet::MatchCallback onMatch() {
    return [this](const std::string& path, const std::vector<std::string>& ids, void* context) {
      ++calls_.matchCalls;
      calls_.path = path;
      calls_.identifiers = ids;
      calls_.context = context;
    };
  }
  YaraRuleSet::DoneCallback onDone() {
    return [this](void*) { ++calls_.doneCalls; };
  }
  void scan(YaraRuleSet& set, const std::string& name) {
    calls_ = Calls();
    set.scanFile(temp_.file(name), onMatch(), &calls_, onDone(), nullptr, true);
  }

  TempDir temp_;
  Calls calls_;
};

TEST_F(YaraRuleSetTest, UpdatesDoNotOverlap) {
  YaraRuleSet set;
  EXPECT_FALSE(set.isUpdating());
  EXPECT_TRUE(set.beginUpdate());
  EXPECT_TRUE(set.isUpdating());
  EXPECT_FALSE(set.beginUpdate());
  EXPECT_TRUE(set.endUpdate());
  EXPECT_TRUE(set.endUpdate());  // also when none is in progress
  EXPECT_FALSE(set.isUpdating());
  EXPECT_TRUE(set.beginUpdate());
}

TEST_F(YaraRuleSetTest, CompiledRulesMatchAndReportEveryScan) {
  YaraRuleSet set;
  ASSERT_TRUE(set.beginUpdate());
  ASSERT_EQ(set.recreateCompiler(), 0);
  ASSERT_EQ(set.addRules(kMagicRule), 0);
  ASSERT_EQ(set.addRules(kOtherRule), 0);

  scan(set, "match.bin");
  EXPECT_EQ(calls_.matchCalls, 1);
  EXPECT_EQ(calls_.identifiers, (std::vector<std::string>{"HasMagic", "HasOther"}));
  EXPECT_EQ(calls_.path, temp_.file("match.bin"));
  EXPECT_EQ(calls_.context, &calls_);

  // No rule matches: the callback still hears of the file, with an empty list.
  scan(set, "plain.bin");
  EXPECT_EQ(calls_.matchCalls, 1);
  EXPECT_TRUE(calls_.identifiers.empty());

  // A file that cannot be opened: no match callback.
  scan(set, "missing.bin");
  EXPECT_EQ(calls_.matchCalls, 0);
  set.endUpdate();
}

// A file on a FUSE file system a user serves, or one a link leads to there, is not handed to the
// library, which would open it and wait on the user's server for good (the mount here never
// answers): no match callback, and the log says why. The done callback still comes.
TEST_F(YaraRuleSetTest, AFileOnAUserServedMountIsNotScanned) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir(temp_.file("mnt").c_str(), 0755), 0);
  ASSERT_EQ(symlink("mnt/match.bin", temp_.file("link").c_str()), 0);
  YaraRuleSet set;
  ASSERT_EQ(set.addRules(kMagicRule), 0);
  std::vector<std::pair<std::string, SilentMountCheck>> checks;
  for (const char* name : {"mnt/match.bin", "link"})
    checks.emplace_back(name, [&, name] {
      calls_ = Calls();
      const KeptStderr kept;
      set.scanFile(temp_.file(name), onMatch(), nullptr, onDone(), nullptr, false);
      std::string failure;
      if (calls_.matchCalls != 0 || calls_.doneCalls != 1) failure += "callbacks";
      const std::string line =
          "Rule scan did not scan " + temp_.file(name) + ": it is on a FUSE file system that a user serves\n";
      if (occurrencesOf(kept.text(), line) != 1) failure += " log: " + kept.text();
      return failure;
    });
  // A plain file beside it is still scanned.
  checks.emplace_back("plain file", [&] {
    scan(set, "match.bin");
    return calls_.matchCalls == 1 ? std::string() : std::string("not scanned");
  });
  for (const std::string& failure : runBesideSilentMounts({{temp_.file("mnt")}}, checks)) ADD_FAILURE() << failure;
}

TEST_F(YaraRuleSetTest, ABadRuleIsReportedAndDropsTheWholeUpdate) {
  const char* const badRules[] = {
      "rule Broken { condition: }",              // syntax error
      "rule Undefined { condition: $missing }",  // undefined string
      "rule HasMagic { condition: true }",       // same name as an earlier rule
      "include \"INCLUDED\"",                    // no file is ever read
  };
  writeText(temp_.file("included.yar"), kOtherRule);
  for (std::string bad : badRules) {
    const size_t at = bad.find("INCLUDED");
    if (at != std::string::npos) bad.replace(at, 8, temp_.file("included.yar"));
    SCOPED_TRACE(bad);
    YaraRuleSet set;
    ASSERT_TRUE(set.beginUpdate());
    ASSERT_EQ(set.addRules(kMagicRule), 0);
    EXPECT_EQ(set.addRules(bad), -1);
    scan(set, "match.bin");
    EXPECT_EQ(calls_.matchCalls, 1);
    EXPECT_TRUE(calls_.identifiers.empty());
    // Texts after the update's first scan are refused, not fed to compiled rules.
    EXPECT_EQ(set.addRules(kOtherRule), -1);
    // The next update starts clean.
    set.endUpdate();
    ASSERT_TRUE(set.beginUpdate());
    ASSERT_EQ(set.addRules(kOtherRule), 0);
    scan(set, "match.bin");
    EXPECT_EQ(calls_.identifiers, (std::vector<std::string>{"HasOther"}));
  }
}

TEST_F(YaraRuleSetTest, ConsoleOutputOfARuleDoesNotAbortTheScan) {
  YaraRuleSet set;
  ASSERT_EQ(set.addRules("import \"console\"\n"
                         "rule Logs { strings: $a = \"MAGIC\" condition: $a and console.log(\"seen\") }"),
            0);
  scan(set, "match.bin");
  EXPECT_EQ(calls_.matchCalls, 1);
  EXPECT_EQ(calls_.identifiers, (std::vector<std::string>{"Logs"}));
}

TEST_F(YaraRuleSetTest, DoneCallbackFollowsTheSkipFlag) {
  struct Case {
    bool skipDone;
    bool withDone;
    int doneCalls;
  };
  const Case cases[] = {{true, true, 0}, {false, true, 1}, {false, false, 0}};
  YaraRuleSet set;
  ASSERT_EQ(set.addRules(kMagicRule), 0);
  for (const Case& c : cases) {
    calls_ = Calls();
    int data = 0;
    set.scanFile(temp_.file("match.bin"), onMatch(), nullptr, c.withDone ? onDone() : YaraRuleSet::DoneCallback(),
                 &data, c.skipDone);
    EXPECT_EQ(calls_.doneCalls, c.doneCalls) << c.skipDone << c.withDone;
    EXPECT_EQ(calls_.matchCalls, 1);
  }
  // An unreadable file still ends with the done callback.
  calls_ = Calls();
  set.scanFile(temp_.file("missing.bin"), onMatch(), nullptr, onDone(), nullptr, false);
  EXPECT_EQ(calls_.matchCalls, 0);
  EXPECT_EQ(calls_.doneCalls, 1);

  // Several files: one match call each, one done call at the end.
  calls_ = Calls();
  set.scanFiles({temp_.file("match.bin"), temp_.file("plain.bin")}, onMatch(), nullptr, onDone(), nullptr);
  EXPECT_EQ(calls_.matchCalls, 2);
  EXPECT_EQ(calls_.doneCalls, 1);
}

}  // namespace
