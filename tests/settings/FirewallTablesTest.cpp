// The firewall tables: profiles, rules, packet rules and networks.
#include "settings/support/SettingsFixture.h"

using settings_test::ids;
using settings_test::OpenStoreFixture;
using settings_test::RawDatabase;
using settings_test::SettingsFixture;

namespace {

// Values at the edges of every narrow field: a negative protocol, the top port, an address
// with its top bit set.
FirewallRule rule(int32_t profileId, int32_t order, const std::wstring& name) {
  FirewallRule r;
  r.order = order;
  r.prot = -1;
  // The top bit is set, so the table shows this address as a negative number.
  r.remoteIp = 0xC0A80001u | 0x80000000u;
  r.remotePort = 65535;
  r.localPort = 443;
  r.direction = 2;
  // Above 127, so it would not survive storage in a signed byte.
  r.decision = 200;
  r.doLog = 1;
  r.profileId = profileId;
  r.reserved = 77;  // not stored
  r.enable = 0;
  r.IPType = 6;
  r.AddrGrpID = 9;
  r.processPath = L"/usr/bin/\u00fcpdate";
  r.name = name;
  return r;
}

FirewallPacketRule packetRule(int32_t profileId, int32_t order, const std::wstring& name) {
  FirewallPacketRule r;
  r.order = order;
  r.prot = -6;
  // All bits set, which is -1 when read as a signed 32-bit number. It must still come back as the
  // unsigned value.
  r.remoteIp = 0xFFFFFFFFu;
  r.localIp = 0x0A000001u;
  r.remotePort = 65535;
  r.localPort = 1;
  r.direction = 1;
  r.decision = 255;
  r.profileId = profileId;
  r.enable = 1;
  r.IPType = 4;
  r.AddrGrpID = -3;
  r.name = name;
  return r;
}

// Compares field by field, so a failure names the field. The caller must first put the id returned
// by the add call into want, since rule() does not set one.
void expectSameRule(const FirewallRule& got, const FirewallRule& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.order, want.order);
  EXPECT_EQ(got.prot, want.prot);
  EXPECT_EQ(got.remoteIp, want.remoteIp);
  EXPECT_EQ(got.remotePort, want.remotePort);
  EXPECT_EQ(got.localPort, want.localPort);
  EXPECT_EQ(got.direction, want.direction);
  EXPECT_EQ(got.decision, want.decision);
  EXPECT_EQ(got.doLog, want.doLog);
  EXPECT_EQ(got.profileId, want.profileId);
  // Not compared with want: rule() sets 77, which is not stored, and a row that was read has 0.
  EXPECT_EQ(got.reserved, 0);
  EXPECT_EQ(got.enable, want.enable);
  EXPECT_EQ(got.IPType, want.IPType);
  EXPECT_EQ(got.AddrGrpID, want.AddrGrpID);
  EXPECT_EQ(got.processPath, want.processPath);
  EXPECT_EQ(got.name, want.name);
}

void expectSamePacketRule(const FirewallPacketRule& got, const FirewallPacketRule& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.order, want.order);
  EXPECT_EQ(got.prot, want.prot);
  EXPECT_EQ(got.remoteIp, want.remoteIp);
  EXPECT_EQ(got.localIp, want.localIp);
  EXPECT_EQ(got.remotePort, want.remotePort);
  EXPECT_EQ(got.localPort, want.localPort);
  EXPECT_EQ(got.direction, want.direction);
  EXPECT_EQ(got.decision, want.decision);
  EXPECT_EQ(got.profileId, want.profileId);
  EXPECT_EQ(got.enable, want.enable);
  EXPECT_EQ(got.IPType, want.IPType);
  EXPECT_EQ(got.AddrGrpID, want.AddrGrpID);
  EXPECT_EQ(got.name, want.name);
}

}  // namespace

// The tests below share one pattern: add rows, keep the returned ids in the local copies, read the
// rows back through each getter and listing, then update and delete. Rules and networks refer to a
// profile by its number alone, so most tests use profile numbers without adding such a profile.
class FirewallTablesTest : public OpenStoreFixture {};

TEST_F(FirewallTablesTest, ProfilesRoundTrip) {
  FirewallProfile office{0, L"Office \u00e9", L"desc", 1, 2};
  // The 0 in the id field is ignored and the database gives the first row number 1.
  office.id = store_->addFirewallProfile(office);
  EXPECT_EQ(office.id, 1);
  FirewallProfile fixed{40, L"Fixed", L"", -1, 0};
  EXPECT_EQ(store_->addFirewallProfileWithId(fixed), 40);
  testing::internal::CaptureStderr();
  // The error code 19 is SQLite's constraint failure. The call reports it as 0, which no
  // successful add in these tests returns.
  EXPECT_EQ(store_->addFirewallProfileWithId(fixed), 0);  // id taken
  EXPECT_NE(testing::internal::GetCapturedStderr().find("| ERROR | ### sqlite errcode=19"), std::string::npos);

  FirewallProfile got;
  ASSERT_TRUE(store_->getFirewallProfile(1, got));
  EXPECT_EQ(got.profileName, office.profileName);
  EXPECT_EQ(got.profileDesc, L"desc");
  EXPECT_EQ(got.outDefaultAction, 1);
  EXPECT_EQ(got.inDefaultAction, 2);
  FirewallProfile untouched{5, L"keep", L"", 0, 0};
  // A failed lookup leaves the output as it was, so callers must look at the result and not at the
  // profile.
  EXPECT_FALSE(store_->getFirewallProfile(3, untouched));
  EXPECT_EQ(untouched.profileName, L"keep");

  office.profileDesc = L"changed";
  office.inDefaultAction = 7;
  EXPECT_TRUE(store_->updateFirewallProfile(office));
  // No profile 99 exists, yet the update succeeds, because a statement that matches no row is not
  // an error. It adds no row either, as the listing shows.
  EXPECT_TRUE(store_->updateFirewallProfile(FirewallProfile{99, L"none", L"", 0, 0}));
  auto all = store_->listFirewallProfiles();
  ASSERT_EQ(ids(all), (std::vector<int32_t>{1, 40}));
  EXPECT_EQ(all[0].profileDesc, L"changed");
  EXPECT_EQ(all[0].inDefaultAction, 7);
  EXPECT_EQ(all[1].outDefaultAction, -1);

  // Deleting a profile leaves what belongs to it.
  store_->addFirewallRule(rule(1, 1, L"r"));
  store_->addPacketRule(packetRule(1, 1, L"p"));
  store_->addFirewallNetwork({0, 1, 2, 3, 1});
  EXPECT_TRUE(store_->deleteFirewallProfile(1));
  EXPECT_EQ(ids(store_->listFirewallProfiles()), (std::vector<int32_t>{40}));
  EXPECT_EQ(store_->listFirewallRulesOfProfile(1).size(), 1u);
  EXPECT_EQ(store_->listPacketRulesOfProfile(1).size(), 1u);
  EXPECT_EQ(store_->listFirewallNetworksOfProfile(1).size(), 1u);
  EXPECT_TRUE(store_->deleteAllFirewallProfiles());
  EXPECT_TRUE(store_->listFirewallProfiles().empty());
}

TEST_F(FirewallTablesTest, RulesRoundTripThroughEveryListing) {
  // A profile without rules has the highest order 0, the same as profile 3 further down.
  EXPECT_EQ(store_->maxFirewallRuleOrder(1), 0);
  // Added out of order across two profiles.
  FirewallRule rows[] = {rule(2, 5, L"b5"), rule(1, 9, L"a9"), rule(1, 3, L"a3"), rule(2, 1, L"b1")};
  for (int i = 0; i < 4; ++i) {
    rows[i].id = store_->addFirewallRule(rows[i]);
    // The later comparison depends on this: it finds the original of a listed rule at rows[id -
    // 1].
    EXPECT_EQ(rows[i].id, i + 1);
  }
  EXPECT_EQ(store_->maxFirewallRuleOrder(1), 9);
  EXPECT_EQ(store_->maxFirewallRuleOrder(2), 5);
  EXPECT_EQ(store_->maxFirewallRuleOrder(3), 0);

  {
    RawDatabase db(path_, "crypto");
    // Addresses are stored as signed 32-bit numbers: 0xC0A80001 is 3232235521, and less 4294967296
    // that is -1062731775. A query on this column must use the signed form.
    EXPECT_EQ(db.value("SELECT remoteIp, prot, remotePort FROM firewall_rules WHERE id = 1"), "-1062731775|-1|65535");
  }

  // Starts with 77 in reserved, so the 0 expected afterwards must come from the read.
  FirewallRule got = rule(0, 0, L"");
  ASSERT_TRUE(store_->getFirewallRule(3, got));
  expectSameRule(got, rows[2]);
  FirewallRule untouched = rule(8, 8, L"keep");
  EXPECT_FALSE(store_->getFirewallRule(42, untouched));
  EXPECT_EQ(untouched.name, L"keep");

  auto all = store_->listFirewallRules();  // by profile, then order
  // Profile 1 comes first with orders 3 and 9, ids 3 and 2, then profile 2 with orders 1 and 5,
  // ids 4 and 1.
  ASSERT_EQ(ids(all), (std::vector<int32_t>{3, 2, 4, 1}));
  for (const FirewallRule& r : all) expectSameRule(r, rows[r.id - 1]);
  auto ofProfile = store_->listFirewallRulesOfProfile(2);
  ASSERT_EQ(ids(ofProfile), (std::vector<int32_t>{4, 1}));
  expectSameRule(ofProfile[0], rows[3]);

  // An update keeps the row's direction and profile.
  FirewallRule changed = rule(7, 42, L"changed");
  changed.id = 1;
  changed.direction = 9;
  changed.prot = 17;
  changed.remotePort = 8080;
  changed.processPath = L"";
  EXPECT_TRUE(store_->updateFirewallRule(changed));
  ASSERT_TRUE(store_->getFirewallRule(1, got));
  // The update asked for direction 9 and profile 7. The stored values, both 2, are put back into
  // the expected copy before the comparison.
  changed.direction = rows[0].direction;
  changed.profileId = rows[0].profileId;
  expectSameRule(got, changed);

  store_->deleteFirewallRule(2);
  EXPECT_EQ(ids(store_->listFirewallRules()), (std::vector<int32_t>{3, 4, 1}));
  // Removes ids 4 and 1. Rule 3 belongs to profile 1 and stays.
  store_->deleteFirewallRulesOfProfile(2);
  EXPECT_EQ(ids(store_->listFirewallRules()), (std::vector<int32_t>{3}));
  store_->deleteAllFirewallRules();
  EXPECT_TRUE(store_->listFirewallRules().empty());
}

TEST_F(FirewallTablesTest, PacketRulesRoundTripThroughEveryListing) {
  EXPECT_EQ(store_->maxPacketRuleOrder(1), 0);
  // The last name is a surrogate pair, so the text must survive the way through the database and
  // back.
  FirewallPacketRule rows[] = {packetRule(2, 5, L"b5"), packetRule(1, 9, L"a9"), packetRule(1, 3, L"\xD83D\xDD25")};
  for (int i = 0; i < 3; ++i) {
    rows[i].id = store_->addPacketRule(rows[i]);
    EXPECT_EQ(rows[i].id, i + 1);
  }
  EXPECT_EQ(store_->maxPacketRuleOrder(1), 9);

  FirewallPacketRule got;
  ASSERT_TRUE(store_->getPacketRule(3, got));
  expectSamePacketRule(got, rows[2]);
  EXPECT_FALSE(store_->getPacketRule(42, got));

  auto all = store_->listPacketRules();
  // Same sorting as for the rules: profile 1 with orders 3 and 9, then profile 2.
  ASSERT_EQ(ids(all), (std::vector<int32_t>{3, 2, 1}));
  for (const FirewallPacketRule& r : all) expectSamePacketRule(r, rows[r.id - 1]);
  auto ofProfile = store_->listPacketRulesOfProfile(1);
  ASSERT_EQ(ids(ofProfile), (std::vector<int32_t>{3, 2}));
  expectSamePacketRule(ofProfile[1], rows[1]);

  FirewallPacketRule changed = packetRule(5, 1, L"changed");
  changed.id = 2;
  changed.direction = 7;
  changed.localIp = 0x80000000u;
  EXPECT_TRUE(store_->updatePacketRule(changed));
  ASSERT_TRUE(store_->getPacketRule(2, got));
  // As with the rules, direction and profile are not updated: the row keeps 1 for both, not 7 and
  // 5.
  changed.direction = rows[1].direction;
  changed.profileId = rows[1].profileId;
  expectSamePacketRule(got, changed);

  store_->deletePacketRule(1);
  // No rule belongs to profile 7, so this must remove nothing.
  store_->deletePacketRulesOfProfile(7);
  EXPECT_EQ(ids(store_->listPacketRules()), (std::vector<int32_t>{2, 3}));  // 2 now has order 1
  // Empties the table, which also confirms that the update did not move rule 2 to profile 5.
  store_->deletePacketRulesOfProfile(1);
  EXPECT_TRUE(store_->listPacketRules().empty());
  store_->addPacketRule(packetRule(1, 1, L"x"));
  store_->deleteAllPacketRules();
  EXPECT_TRUE(store_->listPacketRules().empty());
}

TEST_F(FirewallTablesTest, NetworksRoundTrip) {
  // The list form returns 1 for success, also when there is nothing to add. The single form below
  // returns the new row's id, which merely happens to be 1 as well.
  EXPECT_EQ(store_->addFirewallNetworks({}), 1);
  EXPECT_EQ(store_->addFirewallNetwork({0, 0xC0A80100u, 0xFFFFFF00u, 0xC0A80101u, 3}), 1);
  EXPECT_EQ(store_->addFirewallNetworks(
                {{0, 0xC0A80100u, 0xFFFFFF00u, 0xC0A80101u, 0}, {0, 0x0A000000u, 0xFF000000u, 0x0A000001u, 3}}),
            1);

  auto ofProfile = store_->listFirewallNetworksOfProfile(3);
  // Id 2 went to the network of profile 0, so it is absent here.
  ASSERT_EQ(ids(ofProfile), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(ofProfile[0].ip, 0xC0A80100u);
  EXPECT_EQ(ofProfile[0].subnetMask, 0xFFFFFF00u);
  EXPECT_EQ(ofProfile[0].defaultGW, 0xC0A80101u);
  EXPECT_EQ(ofProfile[0].profileId, 3);

  // A network of no profile (0) never matches.
  EXPECT_EQ(ids(store_->findFirewallNetworks(0xC0A80100u, 0xFFFFFF00u, 0xC0A80101u)), std::vector<int32_t>{1});
  // The gateway must match too; address and mask alone are not enough.
  EXPECT_TRUE(store_->findFirewallNetworks(0xC0A80100u, 0xFFFFFF00u, 0).empty());

  // The row is found by its id, 3. Unlike the updates of rules and packet rules, this one does
  // change the profile.
  EXPECT_TRUE(store_->updateFirewallNetwork({3, 0x0B000000u, 0xFF000000u, 0x0B000001u, 4}));
  auto moved = store_->listFirewallNetworksOfProfile(4);
  ASSERT_EQ(ids(moved), std::vector<int32_t>{3});
  EXPECT_EQ(moved[0].ip, 0x0B000000u);

  EXPECT_TRUE(store_->deleteFirewallNetwork(1));
  EXPECT_TRUE(store_->deleteFirewallNetworksOfProfile(4));
  EXPECT_TRUE(store_->listFirewallNetworksOfProfile(4).empty());
  // One row is left at this point, number 2 of profile 0.
  EXPECT_EQ(store_->deleteAllFirewallNetworks(), 1);
  EXPECT_TRUE(store_->findFirewallNetworks(0xC0A80100u, 0xFFFFFF00u, 0xC0A80101u).empty());
}

TEST_F(FirewallTablesTest, NetworkListStopsAtTheFirstFailure) {
  {
    RawDatabase db(path_, "crypto");
    ASSERT_TRUE(
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON firewall_network WHEN NEW.ip = 2 "
                "BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  }
  testing::internal::CaptureStderr();
  // The first network stays stored although the call returns 0, and the third is not tried. After
  // a failure the caller may therefore find part of the list in the table.
  EXPECT_EQ(store_->addFirewallNetworks({{0, 1, 0, 0, 5}, {0, 2, 0, 0, 5}, {0, 3, 0, 0, 5}}), 0);
  // The single form reports the same refusal as -1, not 0.
  EXPECT_EQ(store_->addFirewallNetwork({0, 2, 0, 0, 5}), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(store_->listFirewallNetworksOfProfile(5)), std::vector<int32_t>{1});
}

TEST_F(SettingsFixture, FirewallOperationsOnAClosedStore) {
  // Never opened, so each call must return its failure value. These values differ between methods:
  // -1 or 0 where a number is returned, false or an empty list elsewhere.
  SettingsDatabase closed;
  FirewallProfile profile{1, L"keep", L"", 0, 0};
  FirewallRule r;
  r.name = L"keep";
  FirewallPacketRule p;
  p.name = L"keep";
  EXPECT_EQ(closed.addFirewallProfile(profile), -1);
  EXPECT_EQ(closed.addFirewallProfileWithId(profile), 0);
  EXPECT_FALSE(closed.updateFirewallProfile(profile));
  EXPECT_FALSE(closed.deleteFirewallProfile(1));
  EXPECT_FALSE(closed.deleteAllFirewallProfiles());
  EXPECT_FALSE(closed.getFirewallProfile(1, profile));
  EXPECT_TRUE(closed.listFirewallProfiles().empty());
  EXPECT_EQ(closed.addFirewallRule(r), -1);
  EXPECT_EQ(closed.addPacketRule(p), -1);
  EXPECT_EQ(closed.maxFirewallRuleOrder(1), -1);
  // Returns 0 where the firewall rule counterpart returns -1, so this result looks the same as
  // that of a profile without packet rules.
  EXPECT_EQ(closed.maxPacketRuleOrder(1), 0);
  EXPECT_FALSE(closed.updateFirewallRule(r));
  EXPECT_FALSE(closed.updatePacketRule(p));
  EXPECT_FALSE(closed.getFirewallRule(1, r));
  EXPECT_FALSE(closed.getPacketRule(1, p));
  // These return nothing, so the test only requires that they come back without harm.
  closed.deleteFirewallRule(1);
  closed.deletePacketRule(1);
  closed.deleteFirewallRulesOfProfile(1);
  closed.deletePacketRulesOfProfile(1);
  closed.deleteAllFirewallRules();
  closed.deleteAllPacketRules();
  EXPECT_TRUE(closed.listFirewallRules().empty());
  EXPECT_TRUE(closed.listPacketRules().empty());
  EXPECT_TRUE(closed.listFirewallRulesOfProfile(1).empty());
  EXPECT_TRUE(closed.listPacketRulesOfProfile(1).empty());
  EXPECT_EQ(closed.addFirewallNetwork({}), -1);
  // An empty list counts as success on an open store, but not here.
  EXPECT_EQ(closed.addFirewallNetworks({}), 0);
  EXPECT_FALSE(closed.updateFirewallNetwork({}));
  EXPECT_FALSE(closed.deleteFirewallNetworksOfProfile(1));
  EXPECT_FALSE(closed.deleteFirewallNetwork(1));
  EXPECT_EQ(closed.deleteAllFirewallNetworks(), -1);
  EXPECT_TRUE(closed.listFirewallNetworksOfProfile(1).empty());
  EXPECT_TRUE(closed.findFirewallNetworks(0, 0, 0).empty());
  // The failed getters must not have touched the records passed to them.
  EXPECT_EQ(profile.profileName, L"keep");
  EXPECT_EQ(r.name, L"keep");
  EXPECT_EQ(p.name, L"keep");
}
