// The daemon's part of the cloud client's agent state.
#include "settings/support/SettingsFixture.h"

#include "foundation/MachineIdentity.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemFacts.h"
#include "settings/AgentStatus.h"
#include "settings/EdrConfigDocument.h"
#include "settings/ServiceHooks.h"

using nlohmann::json;
using settings_test::SettingsFixture;

// Checks how fillAgentStatus and isModuleActive turn stored settings, the EDR document and a list
// of network cards into the agent's state record. Setup opens a store, puts an empty object under
// EDR.Configs and builds an EdrConfigDocument on that same store. A test first changes the store,
// the document or signatureBundleVersion and then calls fill(), which builds a new record on each
// call and so shows the state of that moment. signatureBundleVersion outlives a test, so teardown
// sets it back to zero.
class AgentStatusTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    store_ = openStore();
    ASSERT_TRUE(store_->isOpen());
    store_->setString("EDR.Configs", "{ }", true);
    edr_ = std::make_unique<EdrConfigDocument>(*store_);
  }
  void TearDown() override { signatureBundleVersion = 0; }

  AgentStateRecord fill(const std::vector<NetworkCard>& cards = {}) {
    AgentStateRecord record;
    // Marker values, so that a field fillAgentStatus leaves alone can be told from one it cleared.
    record.IP = "untouched-ip";
    record.MAC = "untouched-mac";
    record.ipWithPrefix = "untouched-prefix";
    record.ipv6Address = "untouched-v6";
    record.defaultGateway = -77;
    // The callback stands in for the system's card list, so the result does not depend on the
    // machine that runs the test.
    fillAgentStatus(&record, *store_, *edr_, [&cards](std::vector<NetworkCard>& out) { out = cards; });
    return record;
  }

  // Declared before edr_, so the document is destroyed before the store it was built on.
  std::unique_ptr<SettingsDatabase> store_;
  std::unique_ptr<EdrConfigDocument> edr_;
};

TEST_F(AgentStatusTest, ModuleAnswers) {
  store_->setInt("SG.Active", 5, true);
  store_->setInt("DC.Active", 0, true);
  // Pairs of module number and expected answer. The stored 5 in SG.Active is not passed on as a 5,
  // and unknown numbers such as -1 answer 0. Module 5 follows DC.Active: 0 here, 1 once the
  // setting is 1.
  const std::pair<int32_t, int32_t> answers[] = {{1, 1}, {3, 1}, {5, 0}, {14, 2}, {2, 0}, {4, 0}, {13, 0}, {-1, 0}};
  for (auto [module, answer] : answers) EXPECT_EQ(isModuleActive(*store_, module), answer) << module;
  store_->setInt("DC.Active", 1, true);
  EXPECT_EQ(isModuleActive(*store_, 5), 1);
}

TEST_F(AgentStatusTest, OnlySwitchedOnModulesAreReported) {
  struct Case {
    int32_t sgActive, dcActive;
    bool systemGuard, deviceControl;
  };
  for (const Case& c : {Case{1, 0, true, false}, Case{0, 1, false, true}, Case{0, 0, false, false}}) {
    store_->setInt("SG.Active", c.sgActive, true);
    store_->setInt("DC.Active", c.dcActive, true);
    const auto state = fill().Quorvex.ProtectionState;
    EXPECT_EQ(state.SystemGuard, c.systemGuard);
    EXPECT_EQ(state.DeviceControl, c.deviceControl);
    for (bool other : {state.NetworkGuard, state.GameMode, state.SelfProtection, state.Qandrel, state.QandrelProtection,
                       state.TamperProtection, state.Grivlock, state.BaitFile, state.MBR})
      EXPECT_FALSE(other);
  }
}

TEST_F(AgentStatusTest, ProductFieldsAndIdentity) {
  store_->setInt("private.InstallTime", 1700000000, true);
  // Four different bytes, so a changed byte order would show.
  signatureBundleVersion = 0x01020304;
  AgentStateRecord record = fill();
  EXPECT_EQ(record.Quorvex.Version, "3.2.5.351");
  EXPECT_EQ(record.Quorvex.DBVersion, 0x01020304u);
  EXPECT_EQ(record.Quorvex.InstallDate, 1700000000);

  MachineIdentity identity{};
  HardwareAddress address{};
  getMachineIdentity(identity, address);
  // Sixteen identity bytes give two upper-case hex digits each, hence the 32 characters.
  EXPECT_EQ(record.ID, toHexString(identity.data(), 16));
  EXPECT_EQ(record.ID.size(), 32u);
  EXPECT_EQ(record.ID.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(record.System.TimeZone, getUtcBiasMinutes());
  EXPECT_EQ(record.System.TimeZoneName, getTimeZoneName());

  signatureBundleVersion = 0;
  EXPECT_EQ(fill().Quorvex.DBVersion, 0u);
}

TEST_F(AgentStatusTest, GroupComesFromTheEdrDocument) {
  auto group = fill().Quorvex.Group;
  EXPECT_EQ(group.ID, 0);
  EXPECT_EQ(group.ParentID, 0);
  EXPECT_EQ(group.Name, L"");
  EXPECT_EQ(group.ParentName, L"");

  // The name goes in as UTF-8 and comes out as wide text. ParentName holds a number where text
  // belongs and reads as empty, just as a wrong ParentID reads as 0.
  edr_->sync(true, json{{"Client",
                         {{"Group", {{"ID", 12}, {"Name", "Lab \xc3\xa9"}, {"ParentID", "7"}, {"ParentName", 3}}}}}});
  group = fill().Quorvex.Group;
  EXPECT_EQ(group.ID, 12);
  EXPECT_EQ(group.Name, L"Lab \u00e9");
  EXPECT_EQ(group.ParentID, 0);  // a text where a number belongs
  EXPECT_EQ(group.ParentName, L"");
}

TEST_F(AgentStatusTest, FirstNetworkCardOnly) {
  AgentStateRecord none = fill();
  EXPECT_EQ(none.IP, "untouched-ip");
  EXPECT_EQ(none.MAC, "untouched-mac");
  EXPECT_EQ(none.ipWithPrefix, "untouched-prefix");
  EXPECT_EQ(none.ipv6Address, "untouched-v6");
  EXPECT_EQ(none.defaultGateway, -77);

  NetworkCard first{"eth0", "up", "52:54:00:12:34:56", "10.0.2.15", "fe80::1", "10.0.2.15/24", 0x0202000a, 1500};
  // Differs from the first card in each address field, so a value taken from the wrong card fails.
  NetworkCard second{"eth1", "up", "52:54:00:ff:ff:ff", "192.168.1.2", "fe80::2", "192.168.1.2/24", 1, 1500};
  AgentStateRecord record = fill({first, second});
  EXPECT_EQ(record.IP, "10.0.2.15");
  EXPECT_EQ(record.MAC, "52:54:00:12:34:56");
  EXPECT_EQ(record.ipWithPrefix, "10.0.2.15/24");
  EXPECT_EQ(record.ipv6Address, "fe80::1");
  EXPECT_EQ(record.defaultGateway, 0x0202000a);
}
