/*
 * Checks the table that gives each process key a lasting GUID and keeps it in a file of JSON
 * lines. A request finds the key's entry, or makes one and appends a line; loading reads the lines
 * back after a restart, and pruning rewrites the file without dead processes. The table, its file
 * and the settings live in a MonitorWorld that GoogleTest builds anew with the fixture for each
 * test. A file is accepted only if the stored load time belongs to the current boot, so tests that
 * need one loaded call markLoadedNow before load.
 */
#include "monitors/ProcessGuids.h"

#include "foundation/CommandLineText.h"

#include "foundation/support/ScratchDirectory.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using nlohmann::json;

// Pid, start time and executable are the key; the other members are fixed filler. The command line
// is derived from the path, which is why tests expect texts such as "/usr/bin/a --run".
ProcessRecord recordOf(int32_t pid, int64_t start, const std::string& exe) {
  ProcessRecord record;
  record.pid = pid;
  record.ppid = 1;
  record.startTime = start;
  record.exePath = exe;
  record.commandLine = exe + " --run";
  record.cwd = "/";
  return record;
}

// The table writes one line per new entry, so the count tells whether a request appended anything.
// A file that cannot be opened counts as 0.
size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

class ProcessGuidsTest : public ::testing::Test {
 protected:
  std::string guidOf(const ProcessRecord& record) {
    std::string guid;
    EXPECT_TRUE(world.guids->getProcessGuid(record, &guid));
    return guid;
  }
  std::string file() const { return world.dir.file("processGuids"); }
  // Stands for a load made earlier in this boot; without it, load would take the file for one of
  // an earlier boot and delete it.
  void markLoadedNow() {
    world.settings.setInt(kLastProcessGuidsLoadKey, static_cast<int32_t>(std::time(nullptr)), true);
  }

  MonitorWorld world;
};

TEST_F(ProcessGuidsTest, OneGuidPerKey) {
  const std::string guid = guidOf(recordOf(812, 1000, "/usr/bin/a"));
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << guid;

  ProcessRecord sameKey = recordOf(812, 1000, "/usr/bin/a");
  sameKey.commandLine = "other";
  sameKey.ppid = 77;
  EXPECT_EQ(guidOf(sameKey), guid) << "only pid, start time and executable make the key";
  EXPECT_EQ(lineCount(file()), 1u);

  // Each of these three requests changes one part of the key, so each adds a line: 1 + 3 = 4.
  EXPECT_NE(guidOf(recordOf(812, 1001, "/usr/bin/a")), guid) << "pid reused";
  EXPECT_NE(guidOf(recordOf(812, 1000, "/usr/bin/b")), guid) << "exec";
  EXPECT_NE(guidOf(recordOf(812, 1000, "/usr/bin/a2")), guid) << "a longer path is another key";
  EXPECT_EQ(lineCount(file()), 4u);

  // Starts out filled so that the test can see a refused request clear it.
  std::string out = "stale";
  EXPECT_FALSE(world.guids->getProcessGuid(recordOf(-1, 0, "-"), &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(world.guids->getProcessGuid(recordOf(5, 0, "-"), nullptr));
  EXPECT_FALSE(guidOf(ProcessRecord()).empty()) << "the default record (pid 0) has a key too";

  ProcessRecord found;
  EXPECT_TRUE(world.guids->findProcessByGuid(guid, &found));
  // The later request with command line "other" and parent 77 found this entry and did not update
  // it.
  EXPECT_EQ(found.commandLine, "/usr/bin/a --run") << "the record as it was when the GUID was made";
  // The GUID must match whole; one without its first character finds nothing, and a null output is
  // refused even for a known GUID.
  EXPECT_FALSE(world.guids->findProcessByGuid(guid.substr(1), &found));
  EXPECT_FALSE(world.guids->findProcessByGuid(guid, nullptr));
}

TEST_F(ProcessGuidsTest, FileLinesAreCompactJsonInNameOrder) {
  // Covers quotes, which must be escaped, a non-ASCII character, whose bytes must stay as they
  // are, and a start time too large for 32 bits.
  ProcessRecord record = recordOf(812, 1700000000123, "/opt/x \"q\"");
  record.ppid = 4;
  record.cwd = "/tmp/\xc3\xa9";
  const std::string guid = guidOf(record);
  std::string line;
  std::getline(std::ifstream(file()), line);
  EXPECT_EQ(line,
            "{\"cmdline\":\"/opt/x \\\"q\\\" --run\",\"pid\":812,\"ppid\":4,\"procCwd\":\"/tmp/\xc3\xa9\","
            "\"procExe\":\"/opt/x \\\"q\\\"\",\"processGuid\":\"" +
                guid + "\",\"starttime_ctime\":1700000000123}");

  // Another reader of JSON takes every line and sees the members in the same order.
  guidOf(recordOf(9, 1, "/bin/sh"));
  // Python's dict keeps the order of the members in the text, so the printed keys show the order
  // in the file; the type shows that the pid is a number, not a string.
  const std::string script =
      "import json,sys\n"
      "for l in open(sys.argv[1]):\n"
      "  o=json.loads(l)\n"
      "  print(','.join(o.keys()), type(o['pid']).__name__)\n";
  world.dir.write("check.py", script);
  EXPECT_EQ(commandOutput("python3 " + world.dir.file("check.py") + " " + file()),
            "cmdline,pid,ppid,procCwd,procExe,processGuid,starttime_ctime int\n"
            "cmdline,pid,ppid,procCwd,procExe,processGuid,starttime_ctime int\n");
}

TEST_F(ProcessGuidsTest, RestartInTheSameBootKeepsGuids) {
  const ProcessRecord a = recordOf(100, 5, "/bin/a");
  const std::string guid = guidOf(a);
  markLoadedNow();

  world.restartGuids();
  world.guids->load();
  EXPECT_EQ(world.guids->size(), 1u);
  EXPECT_EQ(guidOf(a), guid);
  EXPECT_EQ(lineCount(file()), 1u) << "a loaded key is not written again";
  EXPECT_GE(world.settings.getInt(kLastProcessGuidsLoadKey, 0), static_cast<int32_t>(std::time(nullptr)) - 5);
}

TEST_F(ProcessGuidsTest, LoadingSkipsBadLinesAndKeepsTheFirstOfAKey) {
  world.dir.write("processGuids",
                  "{\"pid\":7,\"starttime_ctime\":3,\"procExe\":\"/x\",\"processGuid\":\"first\",\"cmdline\":\"c\"}\n"
                  "not json\n"
                  "[1,2]\n"
                  "{\"pid\":7,\"starttime_ctime\":3,\"procExe\":\"/x\",\"processGuid\":\"second\"}\n"
                  "{\"pid\":\"8\",\"procExe\":5,\"processGuid\":\"typed\"}\n");
  markLoadedNow();
  world.guids->load();
  // Five lines leave two entries: "first" and "typed". The second line is not JSON, the third is
  // no object, and the fourth repeats the key of the first.
  EXPECT_EQ(world.guids->size(), 2u);
  ProcessRecord key = recordOf(7, 3, "/x");
  EXPECT_EQ(guidOf(key), "first");
  ProcessRecord found;
  ASSERT_TRUE(world.guids->findProcessByGuid("typed", &found));
  EXPECT_EQ(found.pid, 0) << "members of another type read as defaults";
  EXPECT_EQ(found.exePath, "");
  ASSERT_TRUE(world.guids->findProcessByGuid("first", &found));
  EXPECT_EQ(found.commandLine, "c");
  // The lines carry no uid, so the record says -1 and not 0, which would mean root.
  EXPECT_EQ(found.uid, -1);
}

// The table keeps a key's facts, bounded: a command line cut as a process record's is (also one
// an earlier build wrote whole into the file) and no socket list.
TEST_F(ProcessGuidsTest, EntriesKeepTheKeysFactsOnlyAndCommandLinesCut) {
  // One MiB, well past the length that is kept, so the loaded command line must be the kept part
  // followed by the cut mark.
  const std::string whole(1 << 20, 'w');
  world.dir.write("processGuids",
                  "{\"pid\":7,\"starttime_ctime\":3,\"procExe\":\"/x\",\"processGuid\":\"long\","
                  "\"cmdline\":\"" +
                      whole + "\"}\n");
  markLoadedNow();
  world.guids->load();
  ProcessRecord found;
  ASSERT_TRUE(world.guids->findProcessByGuid("long", &found));
  EXPECT_EQ(found.commandLine, whole.substr(0, kCommandLineKeep) + std::string(kCommandLineCutMark));

  ProcessRecord holder = recordOf(9, 4, "/bin/listener");
  // The sockets are left out when the entry is made; the short command line below stays uncut.
  holder.socketInodes.assign(100000, 77);
  const std::string guid = guidOf(holder);
  ASSERT_TRUE(world.guids->findProcessByGuid(guid, &found));
  EXPECT_TRUE(found.socketInodes.empty());
  EXPECT_EQ(found.commandLine, "/bin/listener --run");
}

TEST_F(ProcessGuidsTest, AFileOfAnEarlierBootIsDeleted) {
  struct Case {
    const char* what;
    bool setKey;
    int32_t key;
  };
  const Case cases[] = {
      {"key absent", false, 0},
      {"key older than the boot", true, 1000},
  };
  for (const Case& c : cases) {
    // Each case needs its own world, because load deletes the file and sets the key.
    MonitorWorld fresh;
    fresh.dir.write("processGuids", "{\"pid\":7,\"processGuid\":\"old\"}\n");
    if (c.setKey) fresh.settings.setInt(kLastProcessGuidsLoadKey, c.key, true);
    fresh.guids->load();
    EXPECT_FALSE(std::filesystem::exists(fresh.dir.file("processGuids"))) << c.what;
    EXPECT_EQ(fresh.guids->size(), 0u) << c.what;
    // Load stores the time itself, also when it threw the file away, so the next start in this
    // boot can accept the new file.
    EXPECT_GT(fresh.settings.getInt(kLastProcessGuidsLoadKey, 0), 1000) << c.what;
  }
}

TEST_F(ProcessGuidsTest, PruningDropsDeadPidsAndRewritesTheFile) {
  const std::string keep = guidOf(recordOf(10, 1, "/bin/keep"));
  guidOf(recordOf(11, 1, "/bin/dead"));
  const std::string keep2 = guidOf(recordOf(12, 1, "/bin/keep2"));
  guidOf(ProcessRecord());
  EXPECT_EQ(lineCount(file()), 4u);

  // Only the pid is set, so pruning must match by pid alone, without start time or path. The list
  // is passed as 12, 10 so that the order check below can tell creation order from list order.
  ProcessRecord live10, live12;
  live10.pid = 10;
  live12.pid = 12;
  world.guids->prune({live12, live10});
  // Pids 11 and 0 are not in the list, so their entries go.
  EXPECT_EQ(world.guids->size(), 2u);
  std::ifstream in(file());
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_FALSE(std::getline(in, third));
  EXPECT_EQ(json::parse(first)["processGuid"], keep) << "creation order is kept";
  EXPECT_EQ(json::parse(second)["processGuid"], keep2);
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));

  EXPECT_NE(guidOf(ProcessRecord()), "") << "the default record gets a new GUID after pruning";
  // Two kept lines plus one new one: appending goes on in the rewritten file.
  EXPECT_EQ(lineCount(file()), 3u);
}

// The file stays open between lines; one that lost its name meanwhile must not swallow them.
TEST_F(ProcessGuidsTest, LinesAfterTheFileWasRemovedOrReplacedGoToTheFileByThatName) {
  guidOf(recordOf(20, 1, "/bin/first"));
  ASSERT_EQ(lineCount(file()), 1u);
  std::filesystem::remove(file());
  const std::string second = guidOf(recordOf(21, 1, "/bin/second"));
  // The new file holds only the second entry; the first is not written again.
  ASSERT_EQ(lineCount(file()), 1u);
  std::ifstream in(file());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(json::parse(line)["processGuid"], second);

  // Replaced under the same name (another copy of the file put in its place).
  std::filesystem::copy_file(file(), file() + ".copy");
  // The name exists all along but now leads to another file, so checking for existence alone would
  // not notice the change.
  std::filesystem::rename(file() + ".copy", file());
  guidOf(recordOf(22, 1, "/bin/third"));
  // The copy's one line plus the new one; a line written to the replaced file would leave 1 here.
  EXPECT_EQ(lineCount(file()), 2u);
}

TEST_F(ProcessGuidsTest, UnwritableFileStillGivesAGuid) {
  // The directory "missing" does not exist, so the file cannot be created.
  ProcessGuidTable table(world.dir.file("missing/processGuids"), &world.settings);
  std::string guid;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(table.getProcessGuid(recordOf(3, 3, "/x"), &guid));
  const std::string error = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.rfind("Error: ", 0), 0u) << error;
  std::string again;
  table.getProcessGuid(recordOf(3, 3, "/x"), &again);
  // The entry stays in memory although its line could not be written, so the GUID is stable for
  // this table.
  EXPECT_EQ(again, guid);
}

}  // namespace
