// What the EDR server's "configs" items do to the stored EDR configuration document.
#include "settings/support/SettingsFixture.h"

#include "cloud/EdrSendSettings.h"
#include "settings/EdrConfigDocument.h"

using nlohmann::json;
using settings_test::SettingsFixture;

namespace {

// Feeds arrays of settings items to applySendSettings and checks the text that ends up stored
// under "EDR.Configs". The fixture opens a store and holds a document over it. Each table case
// calls start first, which replaces both the stored text and the held document, so no case sees
// what an earlier one left behind. Results are read back from the store with storedText, not from
// the document, so a change that never reached the store fails the test. The send time functions
// are also called directly on plain JSON objects, which needs no store.
class EdrSendSettingsTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    store_ = openStore();
    ASSERT_TRUE(store_->isOpen());
    start(json::object());
  }

  // A fresh held document over this stored text.
  void start(const json& stored) {
    // The text goes into the store before the document is built over it. An object without members
    // is written as "{ }", with a space, where dump would give "{}".
    store_->setString("EDR.Configs", stored.empty() ? "{ }" : stored.dump(), true);
    document_ = std::make_unique<EdrConfigDocument>(*store_);
  }

  std::string storedText() { return store_->getString("EDR.Configs", ""); }

  // Members are destroyed in reverse order of declaration, so the document goes before the store
  // it was built on. Keep this order.
  std::unique_ptr<SettingsDatabase> store_;
  std::unique_ptr<EdrConfigDocument> document_;
};

// The value is a json so that a case can also pass the wrong kind, such as the text "1" for type
// 3.
json item(int type, json value) { return {{"type", type}, {"value", value}}; }

TEST_F(EdrSendSettingsTest, ItemsAgainstTheStoredDocument) {
  // IPS is already 1 and 120 is the send time of code 1, so items 1 and 19 with value 1 repeat
  // this state. No item targets QMS; it shows that a write keeps unrelated members.
  const json base = {{"QMS", {{"Name", "srv"}}},
                     {"SendSetting", {{"IPS", 1}, {"FileTypes", {"doc"}}, {"wfSource", 1}}},
                     {"sendTime", 120}};
  struct Case {
    const char* name;
    json items;
    json expected;  // null: nothing written
  };
  // Each expected document is the whole base plus one change, so the comparison also covers the
  // members that must stay as they were.
  auto with = [&](const std::function<void(json&)>& change) {
    json document = base;
    change(document);
    return document;
  };
  // Type 19 carries a send time code, while types such as 1 and 11 carry a category value. The
  // codes -2 to 2 give 5, 10, 30, 120 and 300, so -1 is valid there but ignored for a category.
  // 4294967297 is 2^32 + 1, whose low 32 bits are 1, hence WebControl 1.
  const std::vector<Case> cases = {
      {"empty array", json::array(), nullptr},
      {"not an array", json::object(), nullptr},
      {"repeats the stored values", json::array({item(1, 1), item(19, 1)}), nullptr},
      {"a category set to 0 while absent is not added", json::array({item(3, 0)}), nullptr},
      {"a category changes", json::array({item(1, 0), item(13, 1)}), with([](json& d) {
         d["SendSetting"]["IPS"] = 0;
         d["SendSetting"]["Process"] = 1;
       })},
      {"firewall takes 2", json::array({item(11, 2)}), with([](json& d) { d["SendSetting"]["Firewall"] = 2; })},
      {"2 for another category is ignored", json::array({item(3, 2)}), nullptr},
      {"-1 is ignored", json::array({item(1, -1), item(11, -1)}), nullptr},
      {"-1 sets send time 10", json::array({item(19, -1)}), with([](json& d) { d["sendTime"] = 10; })},
      {"send time code 7 is ignored", json::array({item(19, 7)}), nullptr},
      {"send time code 0 gives 30", json::array({item(19, 0)}), with([](json& d) { d["sendTime"] = 30; })},
      {"-2 gives 5, 2 gives 300, the last wins", json::array({item(19, -2), item(19, 2)}),
       with([](json& d) { d["sendTime"] = 300; })},
      {"unknown types and malformed members",
       json::array({item(0, 1), item(25, 1), item(3, "1"), json("x"), json::object()}), nullptr},
      {"a value wider than 32 bits keeps its low bits", json::array({item(2, 4294967297LL)}),
       with([](json& d) { d["SendSetting"]["WebControl"] = 1; })},
      {"the good items of a mixed array still apply", json::array({item(3, 2), item(4, 1)}),
       with([](json& d) { d["SendSetting"]["Registry"] = 1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(base);
    const std::string before = storedText();
    applySendSettings(c.items, *document_);
    if (c.expected.is_null()) {
      // Exact text is compared here, so even a rewrite that only altered the spacing would show.
      EXPECT_EQ(storedText(), before);
    } else {
      EXPECT_EQ(json::parse(storedText()), c.expected);
    }
  }
}

TEST_F(EdrSendSettingsTest, WrittenFileFilter) {
  // Passing null for fileTypes leaves the member out of the item, which differs from sending an
  // empty list.
  auto typeNine = [](json writeSource, json fileTypes, int value = 1) {
    json i = item(9, value);
    i["writeSource"] = writeSource;
    if (!fileTypes.is_null()) i["fileTypes"] = fileTypes;
    return json::array({i});
  };
  // The cases send source 1 or value 0 where they expect a change, so these stored values of 0 and
  // 1 make it visible.
  const json stored = {{"SendSetting", {{"FileTypes", {"doc"}}, {"wfSource", 0}, {"WriteFile", 1}}}};
  struct Case {
    const char* name;
    json items;
    json setting;  // the expected "SendSetting"
  };
  // In the first case ".pdf" falls to its dot, "doc x" to its space, "" to being empty and 5 to
  // not being a string, which leaves "exe" and "*". If no entry survives, the stored list stays
  // and is not emptied. WriteFile follows the item's value whatever the source is.
  const std::vector<Case> cases = {
      {"letters, digits and the asterisk are kept",
       typeNine(1, {"exe", ".pdf", "*", "", "doc x", 5}),
       {{"FileTypes", {"exe", "*"}}, {"wfSource", 1}, {"WriteFile", 1}}},
      {"source 0 keeps the types",
       typeNine(0, {"exe"}, 0),
       {{"FileTypes", {"doc"}}, {"wfSource", 0}, {"WriteFile", 0}}},
      {"source 2 changes neither, but the value still sets WriteFile",
       typeNine(2, {"exe"}, 0),
       {{"FileTypes", {"doc"}}, {"wfSource", 0}, {"WriteFile", 0}}},
      {"all dropped keeps the types while the source changes",
       typeNine(1, {"a.b", "../x", "/"}),
       {{"FileTypes", {"doc"}}, {"wfSource", 1}, {"WriteFile", 1}}},
      {"negative source counts as large",
       typeNine(-1, {"exe"}),
       {{"FileTypes", {"doc"}}, {"wfSource", 0}, {"WriteFile", 1}}},
      {"no array at all", typeNine(1, nullptr), {{"FileTypes", {"doc"}}, {"wfSource", 1}, {"WriteFile", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(stored);
    applySendSettings(c.items, *document_);
    EXPECT_EQ(json::parse(storedText())["SendSetting"], c.setting);
  }

  json setting = json::object();
  // The result and the flag say different things: source 1 returns 1 even when the list is already
  // the same, while the flag tells whether the setting was altered.
  bool changed = false;
  EXPECT_EQ(applyFileTypeFilter(typeNine(2, {"exe"})[0], setting, changed), 0);
  EXPECT_FALSE(changed);
  EXPECT_EQ(applyFileTypeFilter(typeNine(1, {"exe"})[0], setting, changed), 1);
  EXPECT_TRUE(changed);
  changed = false;
  EXPECT_EQ(applyFileTypeFilter(typeNine(1, {"exe"})[0], setting, changed), 1);
  EXPECT_FALSE(changed) << "the same list again changes nothing";
}

TEST(SendTimeCode, TableAndRange) {
  json document = {{"sendTime", 120}};
  bool changed = false;
  EXPECT_TRUE(setSendTimeCode(document, 1, changed));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(setSendTimeCode(document, -2, changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(document["sendTime"], 5);
  changed = false;
  // The checked variant refuses code 3 and leaves the document alone, whereas the plain one below
  // accepts 9 and falls back to 30.
  EXPECT_FALSE(setSendTimeCodeChecked(document, 3, changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(document["sendTime"], 5);
  EXPECT_TRUE(setSendTimeCode(document, 9, changed));
  EXPECT_EQ(document["sendTime"], 30) << "codes outside the table give 30";
  json text = {{"sendTime", "120"}};
  changed = false;
  setSendTimeCode(text, 0, changed);
  EXPECT_TRUE(changed) << "a text reads as 0, so 30 differs";
}

}  // namespace
