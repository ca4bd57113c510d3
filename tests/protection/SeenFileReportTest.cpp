#include "protection/FileChangeDispatcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/support/CloudClientTestPeer.h"
#include "common/TempDir.h"
#include "foundation/FileHelpers.h"
#include "foundation/ServiceValues.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"

namespace {

using nlohmann::json;

std::string elfImage(unsigned type) {
  std::string bytes(128, '\0');
  bytes[0] = '\x7f';
  bytes[1] = 'E';
  bytes[2] = 'L';
  bytes[3] = 'F';
  bytes[16] = static_cast<char>(type);
  return bytes;
}

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SeenFileReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The file hash cache is made once per process in the data directory of that moment.
    static TempDir* cacheDirectory = new TempDir;
    dataDirectory = fromUtf8(cacheDirectory->path() + "/");
  }

  void SetUp() override {
    CloudClientOptions options;
    options.startThreads = false;
    client_ = std::make_unique<CloudClient>(fromUtf8(store_.file("vexo_007_03.dat")), false,
                                            fromUtf8(store_.path() + "/"), CloudCallbacks(), options);
    setProcessCloudClient(client_.get());
  }

  void TearDown() override { setProcessCloudClient(nullptr); }

  // The file events alone: the process monitor, made on the first look-up of a process,
  // announces the machine's processes through the same client.
  std::vector<json> published() {
    std::vector<json> events;
    for (const std::string& text : CloudClientTestPeer::queuedEventTexts(*client_)) {
      json event = json::parse(text);
      if (event.value("Type", "") == "File") events.push_back(std::move(event));
    }
    return events;
  }

  // The file events once the handler thread published one, or none after a while.
  std::vector<json> publishedByTheHandler() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (published().empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return published();
  }

  static SeenFileRecord record(const std::string& path, int32_t source = 0,
                               int32_t pid = static_cast<int32_t>(getpid())) {
    SeenFileRecord seen;
    seen.path = path;
    seen.source = source;
    seen.pid = pid;
    return seen;
  }

  TempDir store_;
  TempDir files_;
  std::unique_ptr<CloudClient> client_;
};

TEST_F(SeenFileReportTest, OnlyRegularFilesTheMachineCanRun) {
  char systemShell[PATH_MAX];
  ASSERT_NE(realpath("/bin/sh", systemShell), nullptr);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool reported;
  } cases[] = {
      {"script without execute bits", "#!/bin/sh\necho hi\n", 0644, true},
      {"script header after an empty line and blanks", "\n   #!/usr/bin/env perl\n", 0600, true},
      {"script header after a line of blanks", "   \n#!/bin/sh\n", 0600, false},
      {"text without execute bits", "just words\n", 0644, false},
      {"text with an execute bit", "just words\n", 0610, true},
      {"relocatable object", elfImage(1), 0644, false},
      {"relocatable object with an execute bit", elfImage(1), 0744, true},
      {"executable image without execute bits", elfImage(2), 0644, true},
      {"copy of the system shell without execute bits", fileContent(systemShell), 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = files_.write("candidate", c.content);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const size_t before = published().size();
    EXPECT_EQ(FileChangeDispatcher::reportSeenFile(record(path)), c.reported);
    EXPECT_EQ(published().size(), before + (c.reported ? 1 : 0));
  }
  // The system's own programs and libraries, where they are.
  EXPECT_TRUE(FileChangeDispatcher::reportSeenFile(record(systemShell)));
}

TEST_F(SeenFileReportTest, WhatIsNotThereOrNotARegularFileGivesNothing) {
  const std::string deleted = files_.write("deleted.sh", "#!/bin/sh\n");
  ASSERT_EQ(unlink(deleted.c_str()), 0);
  const std::string fifo = files_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0700), 0);
  const std::string target = files_.write("real.sh", "#!/bin/sh\n");
  const std::string link = files_.file("link.sh");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // A FIFO without a writer would block a reading open for ever.
  for (const std::string& path : {deleted, fifo, files_.path(), link})
    EXPECT_FALSE(FileChangeDispatcher::reportSeenFile(record(path))) << path;
  EXPECT_TRUE(published().empty());
}

TEST_F(SeenFileReportTest, EventNamesFileProcessAndEngine) {
  const std::string path = files_.write("tool.sh", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(FileChangeDispatcher::reportSeenFile(record(path, 2)));
  ASSERT_TRUE(FileChangeDispatcher::reportSeenFile(record(path, 0)));
  ASSERT_TRUE(FileChangeDispatcher::reportSeenFile(record(path, 0, 0)));
  const std::vector<json> events = published();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["Engine"], "Guard");
  EXPECT_EQ(events[1]["Engine"], "Scanner");
  for (const json& event : events) {
    EXPECT_EQ(event["Category"], "Event");
    EXPECT_EQ(event["Type"], "File");
    EXPECT_EQ(event["Trigger"], "Seen");
    EXPECT_EQ(event["Detected"], false);
    EXPECT_EQ(event["To"]["File"]["Path"], path);
    EXPECT_EQ(event["To"]["File"]["Hash"]["SHA256"], sha256FileHex(path));
    EXPECT_EQ(event["To"]["File"]["Size"], 17);
  }
  const json& process = events[0]["From"]["Process"];
  EXPECT_EQ(process["PID"], getpid());
  EXPECT_EQ(process["Name"], baseName(getProcessExePath(getpid())));
  EXPECT_EQ(process["File"]["Path"], getProcessExePath(getpid()));
  EXPECT_EQ(process["File"]["Hash"]["SHA256"], sha256FileHex(getProcessExePath(getpid())));
  // An unknown process: no source side at all.
  EXPECT_EQ(events[2]["From"], json::object());
  // A seen file is no written or detected one: no file record.
  EXPECT_TRUE(CloudClientTestPeer::queuedFileRecords(*client_).empty());
}

TEST_F(SeenFileReportTest, HandlerThreadReportsQueuedRecords) {
  const std::string path = files_.write("queued.sh", "#!/bin/sh\n");
  FileChangeDispatcherLimits limits;
  limits.seenPeriod = std::chrono::milliseconds(5);
  FileChangeDispatcher dispatcher({}, limits);
  dispatcher.postSeenFile(record(files_.file("missing")));
  dispatcher.postSeenFile(record(path));
  // The record is counted as taken before its report is made.
  const std::vector<json> events = publishedByTheHandler();
  EXPECT_EQ(dispatcher.counters().seenTaken, 2u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["To"]["File"]["Path"], path);
}

// A guard's scan held the file it read: the report is of that file, and of nothing else its
// name leads to by the time the record's turn comes.
TEST_F(SeenFileReportTest, HeldFileIsReportedOnlyWhileItsNameLeadsToIt) {
  const auto unchanged = [](const std::string&) {};
  const auto replaced = [this](const std::string& path) {
    ASSERT_EQ(::rename(files_.write("other.sh", "#!/bin/sh\necho other\n").c_str(), path.c_str()), 0);
  };
  const auto rewritten = [](const std::string& path) { std::ofstream(path, std::ios::app) << "echo more\n"; };
  struct Case {
    const char* name;
    bool held;
    std::function<void(const std::string&)> meanwhile;
    bool reported;
  } cases[] = {
      {"held file, unchanged", true, unchanged, true},
      {"held file's name replaced", true, replaced, false},
      {"held file rewritten in place", true, rewritten, false},
      {"file named by its path, replaced", false, replaced, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = files_.write("held.sh", "#!/bin/sh\nexit 0\n");
    // Open, as the guard holds it: the replaced file's inode can't be handed to its successor.
    std::ifstream opened(path);
    SeenFileRecord seen = record(path, 2);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    if (c.held) seen.holdIdentityOf(status);
    c.meanwhile(path);
    const size_t before = published().size();
    EXPECT_EQ(FileChangeDispatcher::reportSeenFile(seen), c.reported);
    const std::vector<json> events = published();
    ASSERT_EQ(events.size(), before + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_EQ(events.back()["To"]["File"]["Hash"]["SHA256"], sha256FileHex(path));
    }
  }
}

// A record waiting for the same name, process and source covers a later scan of it; the file
// that later scan held is the one the name leads to, and the report is of it.
TEST_F(SeenFileReportTest, WaitingRecordTakesTheLastHeldFile) {
  const std::string path = files_.write("saved.sh", "#!/bin/sh\n");
  std::ifstream first(path);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  SeenFileRecord earlier = record(path, 2);
  earlier.holdIdentityOf(status);
  ASSERT_EQ(::rename(files_.write("saved.new", "#!/bin/sh\necho saved\n").c_str(), path.c_str()), 0);
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  SeenFileRecord later = record(path, 2);
  later.holdIdentityOf(status);

  FileChangeDispatcherLimits limits;
  // Both are posted long before the first pass.
  limits.seenPeriod = std::chrono::milliseconds(200);
  FileChangeDispatcher dispatcher({}, limits);
  dispatcher.postSeenFile(earlier);
  dispatcher.postSeenFile(later);
  const std::vector<json> events = publishedByTheHandler();
  EXPECT_EQ(dispatcher.counters().seenCoalesced, 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["To"]["File"]["Hash"]["SHA256"], sha256FileHex(path));
}

TEST_F(SeenFileReportTest, WithoutCloudClientNothingIsPublished) {
  setProcessCloudClient(nullptr);
  EXPECT_FALSE(FileChangeDispatcher::reportSeenFile(record(files_.write("a.sh", "#!/bin/sh\n"))));
}

TEST_F(SeenFileReportTest, FileDetailsOfMissingPath) {
  const FileDetails details = FileChangeDispatcher::fileDetails(L"/nonexistent/seen/file");
  EXPECT_EQ(details.path, L"/nonexistent/seen/file");
  EXPECT_EQ(details.size, 0);
  EXPECT_EQ(details.accessedTime, 0);
  EXPECT_EQ(details.modifiedTime, 0);
  EXPECT_TRUE(details.hashes.md5.empty());
  EXPECT_TRUE(details.hashes.sha1.empty());
  EXPECT_TRUE(details.hashes.sha256.empty());
  EXPECT_EQ(details.kind, kFileKindNone);
}

}  // namespace
