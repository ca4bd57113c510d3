// One user's guard events against the cloud stores: a flood of one detected content under ever
// new names adds one event a second, distinct contents are all kept, and the repeats are counted
// rather than stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/UserEventBudget.h"
#include "cloud/support/CloudClientTestPeer.h"
#include "common/TempDir.h"
#include "foundation/TextEncoding.h"
#include "foundation/UserLines.h"

namespace {

using nlohmann::json;

constexpr EventEngine kGuard = 0;
constexpr EventEngine kScanner = 1;
constexpr int64_t kStart = 1700000000;

std::string hexOf(int number, char fill) {
  std::string text = std::to_string(number);
  return std::string(64 - text.size(), fill) + text;
}

class GuardEventBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloudClientOptions options;
    options.startThreads = false;
    options.clock = [this] { return now_.load(); };
    directory_ = dir_.path() + "/";
    client_ = std::make_unique<CloudClient>(fromUtf8(directory_ + "vexo_007_03.dat"), false, fromUtf8(directory_),
                                            CloudCallbacks(), options);
    header_.Time = kStart * 1000;
    header_.Type = 2;
    header_.Trigger = 3;
    header_.Engine = kGuard;
    // The count is told in a user line; the log's own throttle is not what is tested here.
    userLineThrottle().setInterval(std::chrono::seconds(0));
  }

  void TearDown() override { userLineThrottle().setInterval(std::chrono::seconds(1)); }

  ProcessInfo processOf(const wchar_t* user) {
    ProcessInfo process;
    process.processId = 4321;
    process.name = L"cp";
    process.userName = user;
    process.commandLine = L"cp /tmp/a /tmp/b";
    return process;
  }

  // A file of its own content and name; `content` names the content.
  FileDetails fileOf(int name, int content) {
    FileDetails file;
    file.path = L"/home/nobody/flood/" + std::to_wstring(name) + L".bin";
    file.size = 68;
    file.hashes.sha1 = std::string(40, 'a');
    file.hashes.sha256 = hexOf(content, 'c');
    return file;
  }

  void publish(const wchar_t* user, const FileDetails& file, EventEngine engine = kGuard) {
    EventHeader header = header_;
    header.Engine = engine;
    client_->publishFileEvent(header, processOf(user), file, DetectionInfo(), NetworkConnection());
  }

  std::vector<std::string> takeQueued() {
    std::vector<std::string> texts = CloudClientTestPeer::queuedEventTexts(*client_);
    client_->storeQueuedEvents(texts);
    CloudClientTestPeer::clearQueues(*client_);
    return texts;
  }

  // The bytes the data store holds, its journal written back first: the journal is reused
  // whatever it held, and only the store itself grows with what is kept.
  int64_t storeBytes() {
    client_->dataStore().executeOnce("PRAGMA wal_checkpoint(TRUNCATE);");
    struct stat status {};
    return ::stat((directory_ + "vexo_007_03.dat").c_str(), &status) == 0 ? status.st_size : -1;
  }

  TempDir dir_;
  std::string directory_;
  std::atomic<int64_t> now_{kStart};
  std::unique_ptr<CloudClient> client_;
  EventHeader header_;
};

TEST_F(GuardEventBudgetTest, FloodOfOneContentAddsOneEventASecondAndDistinctContentsAreAllKept) {
  constexpr int kSeconds = 10;
  constexpr int kFilesPerSecond = 100;
  const int64_t before = storeBytes();
  int name = 0;
  for (int second = 0; second < kSeconds; ++second) {
    now_ = kStart + second;
    const int first = name;
    for (int n = 0; n < kFilesPerSecond; ++n, ++name) publish(L"nobody", fileOf(name, 7));
    const std::vector<std::string> texts = takeQueued();
    // The first name of the second stands for the rest.
    ASSERT_EQ(texts.size(), 1u) << "second " << second;
    EXPECT_EQ(json::parse(texts.front())["To"]["File"]["Path"], "/home/nobody/flood/" + std::to_string(first) + ".bin");
  }
  // Ten events' rows and the store's own pages; a flood stored one by one takes 100 times more.
  EXPECT_LE(storeBytes() - before, static_cast<int64_t>(kSeconds * 8192 + 65536));

  // Distinct contents, however many in a second, are each kept.
  now_ = kStart + kSeconds;
  for (int n = 0; n < 300; ++n) publish(L"nobody", fileOf(1000 + n, 1000 + n));
  EXPECT_EQ(takeQueued().size(), 300u);
}

TEST_F(GuardEventBudgetTest, RepeatsOfOneContentAreCountedAndTheCountIsTold) {
  testing::internal::CaptureStderr();
  for (int name = 0; name < 50; ++name) publish(L"nobody", fileOf(name, 7));
  EXPECT_EQ(takeQueued().size(), 1u);
  now_ = kStart + 1;
  publish(L"nobody", fileOf(99, 7));
  EXPECT_EQ(takeQueued().size(), 1u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Guard events of user nobody not stored one by one: 49 so far"), std::string::npos) << log;
}

TEST_F(GuardEventBudgetTest, OneUsersFloodLeavesOthersAndRootsScansAlone) {
  struct Case {
    const char* name;
    const wchar_t* user;
    EventEngine engine;
  };
  for (const Case& step : {Case{"another user", L"alice", kGuard}, Case{"a scan root asked", L"root", kScanner}}) {
    SCOPED_TRACE(step.name);
    now_ = now_ + 1;
    for (int name = 0; name < 200; ++name) publish(L"nobody", fileOf(name, 5));
    EXPECT_EQ(takeQueued().size(), 1u);
    for (int name = 0; name < 3; ++name) publish(step.user, fileOf(1000 + name, 1000 + name), step.engine);
    EXPECT_EQ(takeQueued().size(), 3u);
  }
}

}  // namespace
