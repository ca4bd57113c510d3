// The shared EDR configuration document and its stored text.
#include "settings/support/SettingsFixture.h"

#include "settings/EdrConfigDocument.h"

using nlohmann::json;
using settings_test::SettingsFixture;

// Covers EdrConfigDocument::sync, which keeps a JSON document in memory and its text under
// EDR.Configs in the store. A read returns the held document and turns to the store only while
// that is empty; a save of a non-empty object replaces both. The tests therefore change the stored
// text behind the document's back and see from the next read which of the two answered. The
// document is declared after the store it uses, so it is destroyed first.
class EdrConfigDocumentTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    store_ = openStore();
    ASSERT_TRUE(store_->isOpen());
    store_->setString("EDR.Configs", "{ }", false);
    document_ = std::make_unique<EdrConfigDocument>(*store_);
  }

  std::unique_ptr<SettingsDatabase> store_;
  std::unique_ptr<EdrConfigDocument> document_;
};

TEST_F(EdrConfigDocumentTest, DefaultTextReadsAsEmptyObjectEveryTime) {
  for (int i = 0; i < 2; ++i) {
    json copy = document_->sync(false, json());
    EXPECT_TRUE(copy.is_object());
    EXPECT_TRUE(copy.empty());
  }
  // Still empty, so a change in the store is seen at the next read.
  store_->setString("EDR.Configs", "{\"sendTime\":45}", true);
  EXPECT_EQ(document_->sync(false, json())["sendTime"], 45);
}

TEST_F(EdrConfigDocumentTest, SavedDocumentIsStoredCompactAndHeld) {
  json saved = {{"sendTime", 60}};
  EXPECT_EQ(document_->sync(true, saved), saved);
  EXPECT_EQ(store_->getString("EDR.Configs", ""), "{\"sendTime\":60}");

  // Held now: the store is not read again.
  store_->setString("EDR.Configs", "{\"sendTime\":5}", true);
  // The store says 5, but the held 60 answers.
  EXPECT_EQ(document_->sync(false, json())["sendTime"], 60);

  // A save of something empty stores nothing and reloads from the store.
  struct Case {
    const char* what;
    json document;
  };
  // Only an object with members counts as something to save, so the non-empty string and array are
  // turned away too.
  const Case nothingToSave[] = {
      {"empty object", json::object()}, {"string", json("text")}, {"array", json::array({1})}, {"null", json()}};
  for (const Case& c : nothingToSave) {
    store_->setString("EDR.Configs", "{\"sendTime\":5}", true);
    // In the first case the held 60 gives way to the stored 5, so such a save also works as a
    // forced reload.
    EXPECT_EQ(document_->sync(true, c.document)["sendTime"], 5) << c.what;
    EXPECT_EQ(store_->getString("EDR.Configs", ""), "{\"sendTime\":5}") << c.what;
  }
}

TEST_F(EdrConfigDocumentTest, CallersOnlyGetCopies) {
  json saved = {{"Client", {{"Group", {{"ID", 4}, {"Name", "Lab"}}}}}};
  document_->sync(true, saved);
  json copy = document_->sync(false, json());
  // Changes a deep copy, so the held ID stays 4.
  copy["Client"]["Group"]["ID"] = 99;
  EXPECT_EQ(document_->sync(false, json())["Client"]["Group"]["ID"], 4);
}

TEST_F(EdrConfigDocumentTest, InvalidStoredTextStaysEmpty) {
  store_->setString("EDR.Configs", "{broken", true);
  // Text that cannot be parsed gives null, not the empty object that the default text gives. Null
  // is still empty, so the next read tries the store again and finds the corrected text.
  EXPECT_TRUE(document_->sync(false, json()).is_null());
  store_->setString("EDR.Configs", "{\"QMS\":{\"Name\":\"srv\"}}", true);
  EXPECT_EQ(document_->sync(false, json())["QMS"]["Name"], "srv");
}
