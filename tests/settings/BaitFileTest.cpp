// The bait file path table.
#include "settings/support/SettingsFixture.h"

using settings_test::SettingsFixture;

namespace {

// Exercises the stored list of bait file paths and the log lines written along the way. Setting a
// list replaces the earlier one, and listing returns the paths in the order given, duplicates
// included. The tests capture stderr around a call and search the text, with count() giving the
// number of matches. RawDatabase opens the same file beside the store to plant a trigger that
// makes one insert fail.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(SettingsFixture, BaitPathsAreReplacedAndListed) {
  auto store = openStore();
  ASSERT_TRUE(store->isOpen());
  // The last character is a surrogate pair. It must come back as the same two units, yet be logged
  // as one four-byte UTF-8 sequence, f0 9f 98 80.
  const std::wstring odd = L"/home/\u00e9/\xD83D\xDE00.docx";

  testing::internal::CaptureStderr();
  EXPECT_TRUE(store->setBaitFilePaths({L"/home/a.doc", L"/home/a.doc", odd}));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| INFO  | xxxxxxxx AddBaitFilePath in config Finished seccesfully \n"), std::string::npos);

  testing::internal::CaptureStderr();
  auto paths = store->listBaitFilePaths();
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(paths, (std::vector<std::wstring>{L"/home/a.doc", L"/home/a.doc", odd}));
  // One line for each listed path, so the duplicate is logged as well.
  EXPECT_EQ(count(log, "| INFO  | xxxxxx path in config : "), 3u) << log;
  EXPECT_NE(log.find("path in config : /home/\xc3\xa9/\xf0\x9f\x98\x80.docx \n"), std::string::npos) << log;

  EXPECT_TRUE(store->setBaitFilePaths({L"/b"}));
  EXPECT_EQ(store->listBaitFilePaths(), (std::vector<std::wstring>{L"/b"}));

  testing::internal::CaptureStderr();
  // An empty list is a valid save: it removes the old path and still logs the finish.
  EXPECT_TRUE(store->setBaitFilePaths({}));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Finished seccesfully"), std::string::npos);
  EXPECT_TRUE(store->listBaitFilePaths().empty());

  store->setBaitFilePaths({L"/c"});
  EXPECT_TRUE(store->clearBaitFilePaths());
  EXPECT_TRUE(store->listBaitFilePaths().empty());

  SettingsDatabase closed;
  EXPECT_FALSE(closed.setBaitFilePaths({L"/x"}));
  EXPECT_FALSE(closed.clearBaitFilePaths());
  EXPECT_TRUE(closed.listBaitFilePaths().empty());
}

TEST_F(SettingsFixture, FailedBaitInsertKeepsTheEarlierPaths) {
  auto store = openStore();
  {
    settings_test::RawDatabase db(path_, "crypto");
    ASSERT_TRUE(
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON BaitFilePath WHEN NEW.path = "
                "'/bad' BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  }
  testing::internal::CaptureStderr();
  // Paths are inserted one by one: /one is stored, /bad is refused by the trigger, and /three is
  // not tried. The row already written stays, so a failed call can leave a shorter list behind.
  EXPECT_FALSE(store->setBaitFilePaths({L"/one", L"/bad", L"/three"}));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("| ERROR | ### sqlite errcode="), std::string::npos);
  EXPECT_EQ(log.find("Finished seccesfully"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store->listBaitFilePaths(), std::vector<std::wstring>{L"/one"});
  testing::internal::GetCapturedStderr();
}
