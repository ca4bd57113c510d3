// The built-in defaults: a fresh store gets every key and parent value, a used store keeps
// every value it holds, and stored policies take effect.
#include "settings/support/SettingsFixture.h"

#include "foundation/TextEncoding.h"
#include "settings/ConfigDefaults.h"
#include "settings/ServiceHooks.h"

#include <set>

using settings_test::RawDatabase;
using settings_test::SettingsFixture;

namespace {

// Checks the table of built-in defaults and writeConfigDefaults, which brings an opened store up
// to that table at each start. Two tests read the table alone; the others run a start and then
// look at the keys, their __Parent partners and CC.AutoPilot. startWith() plays a whole start,
// optionally after an earlier run that stored some values. The write step hook and
// accessGuardChosen are shared beyond one test, so the fixture sets and resets them. g_rewrites
// counts finished rewrites of the settings table while the hook is in place.
int g_rewrites = 0;
void countRewrites(const char* step) {
  // Compares the text, not the pointer. Counting only the end step gives one for each rewrite,
  // however many steps it has.
  if (std::string_view(step) == "configs2 end") ++g_rewrites;
}

const ConfigDefault* findDefault(std::string_view key) {
  for (const ConfigDefault& row : configDefaults())
    if (key == row.key) return &row;
  // Callers must check for null before they use the row.
  return nullptr;
}

}  // namespace

class ConfigDefaultsTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // Without this a start sets SG.Active to 0, as the last test shows, and the tests that expect
    // the default 1 would fail.
    accessGuardChosen = true;
  }
  void TearDown() override {
    accessGuardChosen = false;
    // The restart test ends with the hook still set, so it is removed here.
    SettingsDatabase::writeStepHook = nullptr;
  }

  // Values stored by an earlier run, then one start: open and the defaults.
  std::unique_ptr<SettingsDatabase> startWith(const std::vector<ConfigEntry>& stored) {
    // The earlier store closes at the end of this block, before the second one opens the file.
    // With an empty list the start works on whatever the file already holds, which the restart
    // test relies on.
    if (!stored.empty()) {
      auto before = openStore();
      before->applyEntries(stored);
    }
    auto store = openStore();
    EXPECT_TRUE(store->isOpen());
    writeConfigDefaults(*store);
    return store;
  }
};

TEST(ConfigDefaultsTable, HoldsEveryKeyOnce) {
  size_t integers = 0, texts = 0, parents = 0;
  std::set<std::string> keys;
  for (const ConfigDefault& row : configDefaults()) {
    EXPECT_TRUE(keys.insert(row.key).second) << row.key;
    // Names such as SG.Active__Parent and Scan__Lock are made by adding to a name with a double
    // underscore, so a key that held one could be mistaken for such a name.
    EXPECT_EQ(std::string(row.key).find("__"), std::string::npos) << row.key;
    if (row.type == ConfigDefault::kInteger) {
      ++integers;
      EXPECT_EQ(row.valueText, nullptr) << row.key;
    } else {
      ++texts;
      ASSERT_NE(row.valueText, nullptr) << row.key;
    }
    // A bool adds 0 or 1, so this counts the rows that have a parent value.
    parents += row.hasParent;
  }
  // The counts belong together: 169 integers and 37 texts make 206. A new default changes them,
  // and also the row counts expected in the fresh store test.
  EXPECT_EQ(configDefaults().size(), 206u);
  EXPECT_EQ(integers, 169u);
  EXPECT_EQ(texts, 37u);
  EXPECT_EQ(parents, 190u);
}

TEST(ConfigDefaultsTable, SelectedValues) {
  struct Expect {
    const char* key;
    int32_t valueInt;
    // Null marks an integer row. An empty string is still a text row, as for CC.ProxyPass, and
    // valueInt is then not compared.
    const char* valueText;
    bool hasParent;
  };
  const Expect expected[] = {
      {"Scan.ExtensionFilter_Type", 2, nullptr, true},
      {"Scan.ScanCompressedMaxSizeLimit", 10, nullptr, true},
      {"CC.Messages.UI.ShowTrayIcon", 0, nullptr, true},
      {"CC.Messages.UI.ShowSplashScreen", 0, nullptr, true},
      {"CC.Messages.UI.ShowServerAddress", 1, nullptr, true},
      {"CC.Quarantine.MaxSizeMb", 2048, nullptr, true},
      {"CC.Reporting.LimitCount.Value", 5000, nullptr, true},
      {"Qandrel.General.SecondaryBackup", 720, nullptr, true},
      {"private.DC_finishTime", -1, nullptr, false},
      {"private.SG_finishTime", -1, nullptr, false},
      {"CC.ProxyPass", 0, "", false},
      {"CC.ProxyPort", 0, nullptr, false},
      {"Scan.ExtensionFilter", 0, "exe,com,bat,lnk,sys,drv,dll,tmp", true},
      {"SG.Advanced.UmpExceptions", 0, "{\"Exceptions\":[]}", true},
      {"CC.UpdateSourceList", 0, "[{\"Enable\":true,\"Type\":3}]", true},
      {"CryptoProtectV2.TrustedApps", 0, "{WhiteList:[]}", true},
      {"CryptoProtectV2.UserTrustedApps", 0, "{WhiteList:[]}", false},
      {"CryptoProtectV2.NewUserTrustedApps", 0, "{Exceptions:[]}", false},
      {"Qandrel.Exceptions.UserAppExcludes", 0, "[]", false},
      {"EDR.Rules", 0,
       "{ \"Isolate\": false, \"IsolateStartTime\": 0, \"IsolateDuration\": 3600, "
       "\"AppControl\": false, \"AppRules\": [] }",
       true},
      {"EDR.Configs", 0, "{ }", true},
      {"DC.DeviceRulesV3", 0, "00000000", true},
  };
  for (const Expect& e : expected) {
    const ConfigDefault* row = findDefault(e.key);
    ASSERT_NE(row, nullptr) << e.key;
    EXPECT_EQ(row->hasParent, e.hasParent) << e.key;
    if (e.valueText == nullptr) {
      EXPECT_EQ(row->type, ConfigDefault::kInteger) << e.key;
      EXPECT_EQ(row->valueInt, e.valueInt) << e.key;
    } else {
      EXPECT_EQ(row->type, ConfigDefault::kText) << e.key;
      EXPECT_STREQ(row->valueText, e.valueText) << e.key;
    }
  }
}

TEST_F(ConfigDefaultsTest, FreshStoreHoldsEveryDefaultAndParentInOneTransaction) {
  auto first = openStore();
  ASSERT_TRUE(first->isOpen());
  // Set after the store is opened, so only the steps of writeConfigDefaults are counted. One
  // rewrite means that keys and parents were not written one at a time.
  SettingsDatabase::writeStepHook = countRewrites;
  writeConfigDefaults(*first);
  SettingsDatabase::writeStepHook = nullptr;
  EXPECT_EQ(g_rewrites, 1);
  // Closes the first store, so the checks below read what reached the file and not what the first
  // object still held.
  first.reset();

  auto store = openStore();
  store->getText("", L"");  // load the cache
  for (const ConfigDefault& row : configDefaults()) {
    // A parent starts with the same value as its key, so both names are checked against the one
    // row.
    std::vector<std::string> names{row.key};
    if (row.hasParent)
      names.push_back(std::string(row.key) + "__Parent");
    else
      EXPECT_FALSE(store->hasKey(std::string(row.key) + "__Parent")) << row.key;
    for (const std::string& name : names) {
      ASSERT_TRUE(store->hasKey(name)) << name;
      if (row.type == ConfigDefault::kInteger) {
        EXPECT_EQ(store->getInt(name, -12345), row.valueInt) << name;
        // An integer row has an empty text and a text row has the integer 0, so the fallback is
        // not returned in either case.
        EXPECT_EQ(store->getText(name, L"?"), L"") << name;
      } else {
        EXPECT_EQ(store->getString(name, "?"), row.valueText) << name;
        EXPECT_EQ(store->getInt(name, -12345), 0) << name;
      }
    }
  }
  // Not a row of the table, which is why it adds one to the row count below.
  EXPECT_EQ(store->getInt("CC.AutoPilot", -1), 1);
  EXPECT_EQ(store->getInt("SG.Active", -1), 1);
  EXPECT_TRUE(store->getJsonObject("EDR.Configs").empty());

  RawDatabase db(path_, "crypto");
  EXPECT_EQ(db.value("SELECT count(*) FROM configs2"), "397");  // 206 + 190 + CC.AutoPilot
  // An underscore in LIKE matches any character, so both are escaped to match only themselves.
  EXPECT_EQ(db.value("SELECT count(*) FROM configs2 WHERE name LIKE '%\\_\\_Parent' ESCAPE '\\'"), "190");
  EXPECT_EQ(db.value("SELECT count(*) FROM (SELECT name FROM configs2 GROUP BY name HAVING "
                     "count(*) > 1)"),
            "0");
}

TEST_F(ConfigDefaultsTest, StoredValuesAreNeverReplaced) {
  // Two entries have another type than their default: a text under an integer key and a 7 under a
  // text key. Both stay, so it is the presence of a key that counts, not its type.
  auto store = startWith({{"SG.Active", 1, 0, L""},
                          {"Scan.ScanCompressedDepth", 2, 0, L"text under a number key"},
                          {"Scan.ExtensionFilter", 1, 7, L""},
                          {"Telvo.URL", 2, 0, L"https://cloud.example"}});
  EXPECT_EQ(store->getInt("SG.Active", -1), 0);
  EXPECT_EQ(store->getText("Scan.ScanCompressedDepth", L""), L"text under a number key");
  EXPECT_EQ(store->getInt("Scan.ExtensionFilter", -1), 7);
  EXPECT_EQ(store->getText("Telvo.URL", L""), L"https://cloud.example");
  // The parent value is written even where the key itself was there already.
  EXPECT_EQ(store->getInt("SG.Active__Parent", -1), 1);
  EXPECT_EQ(store->getInt("Scan.ScanCompressedDepth__Parent", -1), 3);
  // Unlocked settings that differ from their parent value end the auto-pilot.
  EXPECT_EQ(store->getInt("CC.AutoPilot", -1), 0);
}

TEST_F(ConfigDefaultsTest, QuarantineSizeIsHeldToItsMinimum) {
  struct Case {
    int32_t stored;  // 0x7fffffff: not stored
    int32_t parent;  // likewise
    int32_t expectKey;
    int32_t expectParent;
  };
  // Marks a value that is not stored before the start, so it cannot serve as a test value itself.
  const int32_t kAbsent = 0x7fffffff;
  // The limit and the replacement differ: 1024 is kept, while 1023, 0 and -5 become 2048. Key and
  // parent are checked separately, so 4096 with a parent of 100 keeps the key and raises only the
  // parent.
  const Case cases[] = {
      {1024, kAbsent, 1024, 2048}, {5000, 5000, 5000, 5000}, {1023, 1023, 2048, 2048},
      {0, kAbsent, 2048, 2048},    {-5, -5, 2048, 2048},     {4096, 100, 4096, 2048},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so no values carry over. The store is declared later in the
    // loop body and is therefore closed before the directory object goes.
    settings_test::TempDirectory dir;
    path_ = dir.file("vexo_001.dat");
    std::vector<ConfigEntry> stored;
    if (c.stored != kAbsent) stored.push_back({"CC.Quarantine.MaxSizeMb", 1, c.stored, L""});
    if (c.parent != kAbsent) stored.push_back({"CC.Quarantine.MaxSizeMb__Parent", 1, c.parent, L""});
    auto store = startWith(stored);
    EXPECT_EQ(store->getInt("CC.Quarantine.MaxSizeMb", 0), c.expectKey) << c.stored;
    EXPECT_EQ(store->getInt("CC.Quarantine.MaxSizeMb__Parent", 0), c.expectParent) << c.parent;
  }
}

// What an administrator sees: values set while the daemon was stopped, then a restart.
TEST_F(ConfigDefaultsTest, RestartAppliesStoredPolicy) {
  { auto store = startWith({}); }
  {
    // Writes straight to the table, past the store and its checks. The block ends this connection
    // before the next start.
    RawDatabase db(path_, "crypto");
    ASSERT_TRUE(
        db.exec("UPDATE configs2 SET valueInt = 1000 WHERE name = 'CC.Quarantine.MaxSizeMb';"
                "UPDATE configs2 SET valueInt = 5 WHERE name = 'SG.ExtensionFilter_Type';"
                "INSERT INTO configs2 VALUES('Scan__Lock', 1, 1, '');"
                "UPDATE configs2 SET valueInt = 7 WHERE name = 'Scan.ScanCompressedDepth__Parent';"));
  }
  auto store = startWith({});
  EXPECT_EQ(store->getInt("CC.Quarantine.MaxSizeMb", 0), 2048);
  EXPECT_EQ(store->getInt("SG.ExtensionFilter_Type", 0), 5);
  // With Scan__Lock at 1 the key takes its parent value: the default 3 gives way to the 7 written
  // above. The unlocked SG.ExtensionFilter_Type keeps its own 5.
  EXPECT_EQ(store->getInt("Scan.ScanCompressedDepth", 0), 7);
  EXPECT_EQ(store->getInt("Scan__Lock", 0), 1);
  EXPECT_EQ(store->getInt("CC.AutoPilot", -1), 0);
  // A later start writes nothing when nothing changed.
  store.reset();
  auto again = openStore();
  again->getText("", L"");
  g_rewrites = 0;
  SettingsDatabase::writeStepHook = countRewrites;
  writeConfigDefaults(*again);
  // The start before this one already saved its corrections, so this one finds nothing to change.
  EXPECT_EQ(g_rewrites, 0);
}

TEST_F(ConfigDefaultsTest, WithoutGuardOnAccessIsSwitchedOff) {
  // Must come before startWith(), since the choice is read while the defaults are written.
  accessGuardChosen = false;
  testing::internal::CaptureStderr();
  auto store = startWith({});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(store->getInt("SG.Active", -1), 0);
  // Only the key is switched off. The parent keeps the default 1.
  EXPECT_EQ(store->getInt("SG.Active__Parent", -1), 1);
  EXPECT_NE(log.find("| INFO  | There is not any solution for on-access guard!\n"), std::string::npos);
}
