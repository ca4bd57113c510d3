/*
 * Sends disinfection jobs as packets to the management side and checks the JSON reply, the log and
 * what is left on disk. Each test starts from two loose files and two zip archives with the same
 * two members, built by SetUp. A test describes its targets with item(), sends them with run(),
 * then looks at the files directly or lists an archive through members(). The archives are real,
 * so the zip program and the archive helper must be available.
 */
#include "management/RemoteCommands.h"

#include "common/ProgramTools.h"
#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "management/support/ManagementTestSupport.h"
#include "scanner/archives/ArchiveTool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace {

using nlohmann::json;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DisinfectionTest : public ManagementDatabaseSuite {
 protected:
  void SetUp() override {
    // The data directory is a global shared with the code under test, so the old value is kept for
    // TearDown to put back.
    savedDataDirectory_ = dataDirectory;
    dataDirectory = fromUtf8(dir_.path() + "/data/");
    std::filesystem::create_directories(dir_.path() + "/data/Temp");
    ArchiveTool::setHelperProgram(std::string(VEXO_BINARY_DIR) + "/daemon/app/VlCcArcHelper");
    ASSERT_TRUE(haveProgram("zip"));
    loose1_ = dir_.write("files/loose1.exe", "one");
    loose2_ = dir_.write("files/loose2.exe", "two");
    dir_.write("src/a.txt", "alpha");
    dir_.write("src/b.txt", "bravo");
    shallow_ = dir_.file("files/shallow.zip");
    deep_ = dir_.file("files/deep.zip");
    // Zipping from inside src stores the bare names a.txt and b.txt, which the items below use as
    // member paths. The && chain makes one failed step fail the whole command.
    const std::string make =
        "cd '" + dir_.path() + "/src' && zip -q '" + shallow_ + "' a.txt b.txt && zip -q '" + deep_ + "' a.txt b.txt";
    ASSERT_EQ(runBounded(make), 0);
  }
  void TearDown() override { dataDirectory = savedDataDirectory_; }

  // Builds one entry of a job. Depth 0 means a loose file, for which the archive type stays empty;
  // any greater depth is labelled zip.
  static json item(const std::string& path, int depth = 0, const std::string& archive = "",
                   const std::string& member = "") {
    return json{{"infectedPath", path},
                {"depthInArchive", depth},
                {"infectedPathInsideArchive", member},
                {"parentArchiveType", depth > 0 ? "zip" : ""},
                {"parentArchivePath", archive}};
  }

  // Sends the job; the reply's JSON (and its log in *log).
  json run(const json& job, std::string* log) {
    // Sends the job as packet 5090 with the body's size in bytes, and expects 5091 back. Standard
    // error is captured only around the exchange, so *log holds what was written there during this
    // job.
    const std::string body = job.dump();
    int result = -1;
    testing::internal::CaptureStderr();
    const std::string sent =
        exchangePacket(certificates(), 5090, static_cast<std::int32_t>(body.size()), body, &result);
    *log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    // The reply header takes 7 bytes, and anything shorter would make the substr and size
    // arithmetic below meaningless. A reply of 40 bytes must carry a header announcing 33.
    if (sent.size() < 7) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    EXPECT_EQ(sent.substr(0, 7), packetHeaderBytes(5091, static_cast<std::int32_t>(sent.size() - 7)));
    // Exceptions are turned off, so a malformed reply becomes a discarded value that fails the
    // caller's comparison instead of throwing.
    return json::parse(sent.substr(7), nullptr, false);
  }

  // Lists an archive by extracting it and reading the top level of the result. The set sorts the
  // names, as directory order is unspecified, and each name is followed by a space: two members
  // give "a.txt b.txt ".
  std::string members(const std::string& archive) {
    // The counter gives each listing its own folder, so files from an earlier extraction cannot
    // show up in a later one.
    const std::string folder = dir_.file("out" + std::to_string(++listings_));
    if (ArchiveTool::instance().extractCompressed(archive, folder, nullptr) != 0) return "<unreadable>";
    std::set<std::string> sorted;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      sorted.insert(entry.path().filename().string());
    std::string names;
    for (const std::string& name : sorted) names += name + " ";
    return names;
  }

  TempDir dir_;
  std::wstring savedDataDirectory_;
  std::string loose1_, loose2_, shallow_, deep_;
  int listings_ = 0;
};

// Loose files are deleted; a member at depth 1 is taken out of its archive, which stays; a
// deeper member costs its whole archive, whose later items are gone with it and count as done.
TEST_F(DisinfectionTest, EachFileIsDeletedAndAWholeDeletedArchiveIsPassedOver) {
  // The order of items matters: the depth 2 item removes deep.zip, and only then does the depth 1
  // item name a member of it. The string among the objects must be passed over without stopping
  // the loose file after it from being deleted.
  const json job = {{"jobId", 12},
                    {"taskId", 34},
                    {"actionForZipFiles", 0},
                    {"infectedFilesForDisinfection",
                     {item(loose1_), item(shallow_ + "/b.txt", 1, shallow_, "b.txt"),
                      item(deep_ + "/inner.zip/x", 2, deep_, "inner.zip/x"), item(deep_ + "/a.txt", 1, deep_, "a.txt"),
                      "not an object", item(loose2_)}}};
  std::string log;
  EXPECT_EQ(run(job, &log), (json{{"taskId", 34}, {"jobId", 12}, {"result", 0}})) << log;
  EXPECT_FALSE(std::filesystem::exists(loose1_));
  EXPECT_FALSE(std::filesystem::exists(loose2_));
  EXPECT_FALSE(std::filesystem::exists(deep_));
  // Only b.txt was named, so a.txt must survive in the rewritten archive.
  EXPECT_EQ(members(shallow_), "a.txt ");
  EXPECT_TRUE(contains(log, "files couldnt be deleted in compressed we going to remove whole file !")) << log;
  EXPECT_FALSE(contains(log, "Both do actions failed")) << log;
}

// A file that cannot go fails the job after its line; the other items are still dealt with.
TEST_F(DisinfectionTest, AFileThatCannotGoFailsTheJob) {
  // A directory takes the place of a file that cannot be deleted. It comes first in the job, so
  // the removal of loose1 shows that work goes on after a failure.
  const std::string folder = dir_.file("files/a folder");
  std::filesystem::create_directories(folder);
  const json job = {{"jobId", 1}, {"taskId", 2}, {"infectedFilesForDisinfection", {item(folder), item(loose1_)}}};
  std::string log;
  EXPECT_EQ(run(job, &log), (json{{"taskId", 2}, {"jobId", 1}, {"result", 1}}));
  EXPECT_TRUE(contains(log, "| ERROR | Both do actions failed! act1= 1, act2= 2 (" + folder + ")")) << log;
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(loose1_));
}

// With archives left alone, a job of archive members deletes nothing and succeeds.
TEST_F(DisinfectionTest, ArchivesLeftAloneLeaveTheirMembers) {
  // The same kinds of archive item as in the first test, with actionForZipFiles at 1 instead of 0.
  // Both listings must still show both members, even for the depth 2 item that would otherwise
  // cost the whole archive.
  const json job = {
      {"jobId", 5},
      {"taskId", 6},
      {"actionForZipFiles", 1},
      {"infectedFilesForDisinfection",
       {item(shallow_ + "/b.txt", 1, shallow_, "b.txt"), item(deep_ + "/inner.zip/x", 2, deep_, "inner.zip/x")}}};
  std::string log;
  EXPECT_EQ(run(job, &log), (json{{"taskId", 6}, {"jobId", 5}, {"result", 0}}));
  EXPECT_EQ(members(shallow_), "a.txt b.txt ");
  EXPECT_EQ(members(deep_), "a.txt b.txt ");

  // A job without a list, or not JSON at all, has nothing to do.
  EXPECT_EQ(run(json{{"jobId", 7}}, &log), (json{{"taskId", 0}, {"jobId", 7}, {"result", 0}}));
}

}  // namespace
