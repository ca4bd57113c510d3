#include "cloud/CloudClient.h"
#include "common/TempDir.h"
#include "foundation/TextEncoding.h"
#include "management/RemoteConfiguration.h"

#include "management/ServerConnection.h"

#include "management/support/ManagementTestSupport.h"
#include "management/support/PacketDispatch.h"
#include "transfer/ExactTransfer.h"
#include "scanner/rules/ExclusionRules.h"
#include "service/ManagementHooks.h"
#include "settings/AgentStatus.h"
#include "settings/EdrConfigDocument.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

// The largest single allocation while `watching` is on: a hostile count must not size one.
// Every plain form of new and delete is replaced, so that each block is malloc'd and freed alike
// whichever form made it (the address sanitizer checks that they match).
namespace {
std::atomic<bool> watching{false};
std::atomic<std::size_t> largestAllocation{0};

void* watchedAllocation(std::size_t size) noexcept {
  if (watching.load(std::memory_order_relaxed) && size > largestAllocation.load(std::memory_order_relaxed))
    largestAllocation.store(size, std::memory_order_relaxed);
  return std::malloc(size != 0 ? size : 1);
}
void* watchedAllocationOrThrow(std::size_t size) {
  if (void* block = watchedAllocation(size)) return block;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return watchedAllocationOrThrow(size); }
void* operator new[](std::size_t size) { return watchedAllocationOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return watchedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return watchedAllocation(size); }
// The compiler cannot see that these blocks came from malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using nlohmann::json;

// A settings-list entry written by hand, independent of the writer under test.
std::string intEntry(const std::string& name, std::int32_t value) {
  return bytesOf(static_cast<std::uint32_t>(name.size())) + name + bytesOf(std::int32_t{1}) + bytesOf(value);
}
std::string textEntry(const std::string& name, const std::u16string& text) {
  const std::string units(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  return bytesOf(static_cast<std::uint32_t>(name.size())) + name + bytesOf(std::int32_t{2}) +
         bytesOf(static_cast<std::uint32_t>(units.size())) + units;
}
std::string settingsList(std::uint32_t count, const std::string& entries) { return bytesOf(count) + entries; }

ConfigEntry entry(const std::string& name, std::int32_t type, std::int32_t value, const std::wstring& text = L"") {
  ConfigEntry made;
  made.name = name;
  made.type = type;
  made.valueInt = value;
  made.valueText = text;
  return made;
}

bool sameEntry(const ConfigEntry& a, const ConfigEntry& b) {
  return a.name == b.name && a.type == b.type && a.valueInt == b.valueInt && a.valueText == b.valueText;
}

TEST(SettingsListTest, EntriesComeOutInListOrderWithTheirTypes) {
  const std::string list =
      settingsList(5, intEntry("DC.Active", 1) + textEntry("DC.Active", u"on\u00e9") + intEntry("Scan.Depth", -7) +
                          // A name ends at a zero byte inside it, a text at a zero unit; an odd last byte is no unit.
                          textEntry(std::string("Cut\0here", 8), std::u16string(u"ab\0cd", 5)) +
                          bytesOf(std::uint32_t{3}) + "Odd" + bytesOf(std::int32_t{9}));
  const auto entries = parseConfigEntries(list + "trailing bytes are not an entry");
  ASSERT_TRUE(entries.has_value());
  const ConfigEntry expected[] = {entry("DC.Active", 1, 1), entry("DC.Active", 2, 0, L"on\u00e9"),
                                  entry("Scan.Depth", 1, -7), entry("Cut", 2, 0, L"ab"), entry("Odd", 9, 0)};
  ASSERT_EQ(entries->size(), std::size(expected));
  for (std::size_t n = 0; n < std::size(expected); ++n)
    EXPECT_TRUE(sameEntry((*entries)[n], expected[n])) << n << " " << (*entries)[n].name;

  std::string odd = textEntry("T", u"xy");
  odd[4 + 1 + 4] = 5;  // text length 5: two units and a byte
  const auto oddText = parseConfigEntries(settingsList(1, odd + "z"));
  ASSERT_TRUE(oddText.has_value());
  EXPECT_EQ(oddText->at(0).valueText, L"xy");
}

TEST(SettingsListTest, WriterSortsDropsRepeatsAndPrivateNamesAndReadsBack) {
  // B, A, A, private.X: the count 2, then A (the first A given) and B.
  const std::string written = serializeConfigEntries(
      {entry("B", 2, 0, L"b\u20ac"), entry("A", 1, 1), entry("A", 1, 2), entry("private.X", 1, 3)});
  EXPECT_EQ(written, settingsList(2, intEntry("A", 1) + textEntry("B", u"b\u20ac")));

  // Byte order: a name sorts before a longer one it begins, upper case before lower, and a byte
  // of 128 or more after every ASCII byte. "private." anywhere in a name keeps it out.
  const std::vector<ConfigEntry> given = {entry("a", 1, 4),      entry("\xc3\xa9", 1, 5),     entry("AB", 1, 3),
                                          entry("A", 2, 0, L""), entry("Cc.private.Y", 1, 6), entry("Other", 7, 0)};
  const auto back = parseConfigEntries(serializeConfigEntries(given));
  ASSERT_TRUE(back.has_value());
  const ConfigEntry expected[] = {entry("A", 2, 0, L""), entry("AB", 1, 3), entry("Other", 7, 0), entry("a", 1, 4),
                                  entry("\xc3\xa9", 1, 5)};
  ASSERT_EQ(back->size(), std::size(expected));
  for (std::size_t n = 0; n < std::size(expected); ++n)
    EXPECT_TRUE(sameEntry((*back)[n], expected[n])) << n << " " << (*back)[n].name;

  EXPECT_EQ(serializeConfigEntries({}), settingsList(0, ""));
}

// A list that runs past the end of its bytes is refused whole, and nothing in it sizes an
// allocation: the count and every length are checked against what is there.
TEST(SettingsListTest, TruncatedAndHostileListsAreRefusedWithoutAllocating) {
  const std::string good = settingsList(2, intEntry("A.B", 1) + textEntry("C.D", u"text"));
  std::string hugeName = intEntry("A", 1);
  hugeName.replace(0, 4, bytesOf(std::uint32_t{0xFFFFFFF0}));
  std::string hugeText = textEntry("A", u"abc");
  hugeText.replace(4 + 1 + 4, 4, bytesOf(std::uint32_t{0x7FFFFFFF}));
  const struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no count", ""},
      {"half a count", std::string("\x01\x00", 2)},
      {"count 2^32-1 with one entry", settingsList(0xFFFFFFFF, intEntry("A", 1))},
      {"count one past the entries", settingsList(3, good.substr(4))},
      {"name length past the end", settingsList(1, hugeName)},
      {"text length past the end", settingsList(1, hugeText)},
      {"integer cut short", good.substr(0, 4 + 4 + 3 + 4 + 2)},
      {"text cut short", good.substr(0, good.size() - 1)},
      {"type missing", settingsList(1, bytesOf(std::uint32_t{1}) + "A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    largestAllocation = 0;
    watching = true;
    const auto entries = parseConfigEntries(c.bytes);
    watching = false;
    EXPECT_FALSE(entries.has_value());
    EXPECT_LT(largestAllocation.load(), 4096u);
  }
  EXPECT_TRUE(parseConfigEntries(good).has_value());
}

class RemoteConfigurationTest : public ManagementDatabaseSuite {
 protected:
  void SetUp() override {
    SettingsDatabase* settings = SettingsDatabase::instance();
    settings->dropLockKeys();
    settings->removeKey("private.managedConfigTimestamp");
    serverOptionsChanged = false;
  }

  // Sends the bytes and lets the client end run `count` packets through the table; what the
  // client sent back.
  std::string serve(const std::string& bytes, int count, std::vector<int>* results = nullptr) {
    TlsPair tls(certificates());
    std::vector<int> got;
    int ignored = 0;
    const std::string sent = tls.exchange(
        bytes,
        [&](SSL* client) {
          got = dispatchPackets(client, count);
          return 0;
        },
        &ignored);
    if (results != nullptr) *results = got;
    return sent;
  }

  std::string timestampRequest() { return packetBytes(5038, 0); }
  std::string timestampReply(std::int32_t value) { return packetBytes(5039, 0) + bytesOf(value); }

  static std::string policy(std::int16_t type, std::int32_t timestamp, const std::string& list) {
    const std::string stamp = type == 5040 ? bytesOf(timestamp) : std::string();
    return packetBytes(type, static_cast<std::int32_t>(list.size()), stamp + list);
  }

  static SettingsDatabase& settings() { return *SettingsDatabase::instance(); }
};

// The key's own name is never a prefix; each prefix before a dot is, and "__" keeps a key free.
TEST_F(RemoteConfigurationTest, KeyLocksFollowThePrefixesBeforeEachDot) {
  const struct Case {
    const char* lock;
    const char* key;
    bool locked;
  } cases[] = {
      {"SG__Lock", "SG.Active", true},   {"SG__Lock", "SG.Active__Parent", false}, {"SG__Lock", "SG__Active.X", false},
      {"SG__Lock", "SG", false},         {"SG.Active__Lock", "SG.Active", false},  {"A__Lock", "A.B.C", true},
      {"A.B__Lock", "A.B.C", true},      {"A.B.C__Lock", "A.B.C", false},          {"A.B__Lock", "A.BC.D", false},
      {"SG__Lock", "SGX.Active", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lock) + " " + c.key);
    settings().setInt(c.lock, 1, true);
    EXPECT_EQ(isKeyLocked(c.key), c.locked);
    settings().setInt(c.lock, 0, true);
    EXPECT_FALSE(isKeyLocked(c.key));
    settings().removeKey(c.lock);
  }
}

// A setting keeps the type its last entry gave it; 5012 stores no timestamp, 5040 does, and
// 5038 answers with it (0 before any).
TEST_F(RemoteConfigurationTest, PoliciesApplyEntriesAndTheTimestampIsAnswered) {
  testing::internal::CaptureStderr();
  const std::string sent =
      serve(timestampRequest() + policy(5012, 0, settingsList(1, intEntry("DC.Active", 1))) + timestampRequest(), 3);
  EXPECT_EQ(sent, timestampReply(0) + timestampReply(0));
  EXPECT_EQ(settings().getInt("DC.Active", -1), 1);

  EXPECT_EQ(serve(policy(5040, 1765000000, settingsList(1, textEntry("DC.Active", u"yes"))) + timestampRequest(), 2),
            timestampReply(1765000000));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| INFO  | Handle_SetDefaultConfig: configTimestamp=0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| INFO  | Handle_SetDefaultConfig: configTimestamp=1765000000\n"), std::string::npos) << log;
  bool found = false;
  for (const ConfigEntry& listed : settings().listEntries())
    if (listed.name == "DC.Active") {
      found = true;
      EXPECT_EQ(listed.type, 2);
      EXPECT_EQ(listed.valueText, L"yes");
    }
  EXPECT_TRUE(found);
}

// A 5040 whose header says 100 carries the timestamp and a list of 100 bytes: 104 in all, and
// the packet after it is read from the right place.
TEST_F(RemoteConfigurationTest, TimestampedPolicyTakesFourBytesMoreThanItsLength) {
  std::string entries = intEntry("Scan.A", 1) + textEntry("Scan.B", u"x");
  const std::string filler = "Scan.Filler";
  const std::size_t fixed = 4 + entries.size() + 4 + filler.size() + 4 + 4;
  ASSERT_LT(fixed, 100u);
  const std::string name = filler + std::string(100 - fixed, 'Z');
  const std::string list = settingsList(3, entries + intEntry(name, 5));
  ASSERT_EQ(list.size(), 100u);
  const std::string packet = policy(5040, 42, list);
  ASSERT_EQ(packet.size(), 7u + 104u);
  std::vector<int> results;
  EXPECT_EQ(serve(packet + timestampRequest(), 2, &results), timestampReply(42));
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_EQ(settings().getInt(name, 0), 5);
}

// Every policy drops the locks before it applies, then runs the parent pass and reloads the
// exclusion rules; an empty list does all of that too.
TEST_F(RemoteConfigurationTest, EveryPolicyDropsLocksAndReappliesTheParentPolicy) {
  settings().setInt("Scan.Level__Parent", 5, true);
  settings().setInt("Scan.Level", 3, true);
  serve(policy(5012, 0, settingsList(1, intEntry("Scan__Lock", 1))), 1);
  EXPECT_TRUE(isKeyLocked("Scan.Level"));
  EXPECT_EQ(settings().getInt("Scan.Level", 0), 5);

  settings().setInt("Old__Lock", 1, true);
  settings().setInt("SG.Active", 1, true);  // no guard exists here, so the parent pass clears it
  settings().setString("Exclude.Rules", R"({"Exceptions":[{"type":1,"data":"/opt/x","apply":3}]})", true);
  ExclusionRules::instance().loadFromText("");
  std::vector<int> results;
  serve(policy(5012, 0, settingsList(0, "")), 1, &results);
  EXPECT_EQ(results, (std::vector<int>{0}));
  EXPECT_FALSE(isKeyLocked("Scan.Level"));
  EXPECT_FALSE(isKeyLocked("Old.Key"));
  EXPECT_EQ(settings().getInt("SG.Active", -1), 0);
  EXPECT_EQ(ExclusionRules::instance().scanRules().size(), 1u);
  settings().removeKey("Exclude.Rules");
  ExclusionRules::instance().loadFromText("");
}

// A list that does not add up is refused whole: no lock dropped, no entry applied, no timestamp
// stored, and the connection kept, since the body was read to its end.
TEST_F(RemoteConfigurationTest, ListRunningPastItsBodyIsRefusedAndTheConnectionKept) {
  settings().setInt("Keep__Lock", 1, true);
  settings().setInt("Refused.Value", 0, true);
  std::string hostile = intEntry("Refused.Value", 1);
  const std::string list = settingsList(0xFFFFFFFF, hostile);
  testing::internal::CaptureStderr();
  std::vector<int> results;
  const std::string sent = serve(policy(5040, 77, list) + timestampRequest(), 2, &results);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_EQ(sent, timestampReply(0));
  EXPECT_TRUE(isKeyLocked("Keep.Key"));
  EXPECT_EQ(settings().getInt("Refused.Value", -1), 0);
  const std::string line =
      "| ERROR | Refused a settings list that runs past its " + std::to_string(list.size()) + " bytes\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("Handle_SetDefaultConfig"), std::string::npos) << log;
  settings().removeKey("Keep__Lock");
}

// A body that stops short ends the connection before any setting changes.
TEST_F(RemoteConfigurationTest, ShortBodiesEndTheConnectionUnapplied) {
  settings().setInt("Keep__Lock", 1, true);
  const std::string list = settingsList(1, intEntry("Short.Value", 1));
  for (const std::string& cut : {policy(5040, 9, list).substr(0, 7 + 2), policy(5012, 0, list).substr(0, 7 + 10)}) {
    TlsPair tls(certificates());
    ManagementPacketHeader header{};
    std::memcpy(&header, cut.data(), sizeof header);
    ASSERT_TRUE(tls.serverSends(cut.substr(sizeof header)));
    tls.serverCloses();
    EXPECT_EQ(findPacketHandler(header.type)(tls.client, header), 1) << header.type;
  }
  EXPECT_TRUE(isKeyLocked("Keep.Key"));
  EXPECT_EQ(settings().getInt("Short.Value", -1), -1);
  EXPECT_EQ(settings().getInt("private.managedConfigTimestamp", 0), 0);
  settings().removeKey("Keep__Lock");
}

// The options of the cloud and EDR service: every key and document member from "telvo", or 0
// and empty texts when it is missing; the reply is an empty object and the flag goes up.
TEST_F(RemoteConfigurationTest, ServerOptionsAreStoredAndTheEdrDocumentRewritten) {
  const json full = {{"telvo",
                      {{"enabled", 1},
                       {"url", "https://edr.example/\u00e9"},
                       {"cert", "PEM"},
                       {"collect_period", 10},
                       {"send_period", 20},
                       {"send_try_period", 30},
                       {"collect_initial_wait", 40},
                       {"server_guid", "guid-1"},
                       {"mdr_token", "token"},
                       {"qms_computer_name", "qms-host"},
                       {"qms_name", "QMS"},
                       {"group_id", 12},
                       {"group_name", "Group"},
                       {"parent_group_id", 3},
                       {"parent_group_name", "Parent"}}}};
  const struct Case {
    const char* name;
    std::string body;
    bool filled;
  } cases[] = {
      {"full options", full.dump(), true},
      {"no telvo object", R"({"telvo": 5, "other": {}})", false},
      {"not JSON", "this is no JSON", false},
  };
  syncEdrConfigs(true, json{{"Client", {{"Keep", 1}}}, {"Other", "kept"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serverOptionsChanged = false;
    const std::time_t before = std::time(nullptr);
    std::vector<int> results;
    const std::string sent =
        serve(packetBytes(5096, static_cast<std::int32_t>(c.body.size()), c.body) + timestampRequest(), 2, &results);
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    std::string rest;
    const std::vector<SentPacket> packets = splitPackets(sent, &rest);
    ASSERT_GE(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.type, 5097);
    EXPECT_EQ(json::parse(packets[0].body), json::object());
    EXPECT_TRUE(serverOptionsChanged.load());
    EXPECT_GE(settings().getInt("private.ServerOptionsTs", 0), before);

    EXPECT_EQ(settings().getInt("Telvo.Enabled", -1), c.filled ? 1 : 0);
    EXPECT_EQ(settings().getText("Telvo.URL", L"?"), c.filled ? L"https://edr.example/\u00e9" : L"");
    EXPECT_EQ(settings().getString("Telvo.ServerCertificate", "?"), c.filled ? "PEM" : "");
    EXPECT_EQ(settings().getInt("Telvo.CollectPeriod", -1), c.filled ? 10 : 0);
    EXPECT_EQ(settings().getInt("Telvo.SendPeriod", -1), c.filled ? 20 : 0);
    EXPECT_EQ(settings().getInt("Telvo.SendTryPeriod", -1), c.filled ? 30 : 0);
    EXPECT_EQ(settings().getInt("Telvo.CollectInitialWait", -1), c.filled ? 40 : 0);
    EXPECT_EQ(settings().getString("Telvo.ServerGUID", "?"), c.filled ? "guid-1" : "");
    EXPECT_EQ(settings().getString("MDR.Token", "?"), c.filled ? "token" : "");

    // Read from the store, not the held copy: the document was saved.
    const json stored = json::parse(settings().getString("EDR.Configs", "{}"));
    EXPECT_EQ(stored["QMS"]["ComputerName"], c.filled ? "qms-host" : "");
    EXPECT_EQ(stored["QMS"]["Name"], c.filled ? "QMS" : "");
    EXPECT_EQ(stored["Client"]["Group"]["ID"], c.filled ? 12 : 0);
    EXPECT_EQ(stored["Client"]["Group"]["Name"], c.filled ? "Group" : "");
    EXPECT_EQ(stored["Client"]["Group"]["ParentID"], c.filled ? 3 : 0);
    EXPECT_EQ(stored["Client"]["Group"]["ParentName"], c.filled ? "Parent" : "");
    EXPECT_EQ(stored["Client"]["Keep"], 1);
    EXPECT_EQ(stored["Other"], "kept");
  }
}

// The cloud client's agent state is built again from the stored options: the refreshed state
// carries the new client group at once, before any periodic pass.
TEST_F(RemoteConfigurationTest, ServerOptionsRefreshTheCloudAgentState) {
  TempDir directory;
  const std::wstring path = fromUtf8(directory.path() + "/");
  CloudCallbacks callbacks;
  callbacks.fillAgentStatus = [](AgentStateRecord* record) { fillAgentStatus(record); };
  CloudClientOptions options;
  options.startThreads = false;
  CloudClient client(path + L"vexo_007_03.dat", false, path, callbacks, options);
  ASSERT_EQ(client.getAgentStateJson(), json::object());

  // Without a cloud client the packet is handled all the same.
  setProcessCloudClient(nullptr);
  const json first = {{"telvo", {{"group_id", 4}, {"group_name", "Before"}}}};
  serve(packetBytes(5096, static_cast<std::int32_t>(first.dump().size()), first.dump()), 1);
  EXPECT_EQ(client.getAgentStateJson(), json::object());

  setProcessCloudClient(&client);
  const json second = {{"telvo", {{"group_id", 12}, {"group_name", "Sales"}, {"parent_group_name", "All"}}}};
  std::vector<int> results;
  serve(packetBytes(5096, static_cast<std::int32_t>(second.dump().size()), second.dump()), 1, &results);
  setProcessCloudClient(nullptr);
  EXPECT_EQ(results, (std::vector<int>{0}));
  const json state = client.getAgentStateJson();
  EXPECT_EQ(state["ID"], client.getClientId());
  EXPECT_EQ(state["Quorvex"]["Group"]["ID"], 12);
  EXPECT_EQ(state["Quorvex"]["Group"]["Name"], "Sales");
  EXPECT_EQ(state["Quorvex"]["Group"]["ParentName"], "All");
}

}  // namespace
