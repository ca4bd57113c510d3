// The kernel modules monitor over module lists written into a fixture root, and over this
// machine's list where the kernel has one.
#include "monitors/KernelModulesMonitor.h"

#include "foundation/support/ScratchDirectory.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// One publish call, copied whole, so a test can look at the header, process and modules after the
// callback has returned.
struct Batch {
  EventHeader header;
  ProcessInfo process;
  CloudClient::ModuleList modules;
};

// Keeps the order in which the modules were published, so the comparisons below check order as
// well as membership.
std::vector<std::wstring> namesOf(const Batch& batch) {
  std::vector<std::wstring> names;
  for (const auto& module : batch.modules) names.push_back(module.first);
  return names;
}

class KernelModulesMonitorTest : public ::testing::Test {
 protected:
  // Scans run in the test's own thread because startThread is false, so a batch is already in the
  // vector when the constructor or scan() returns.
  KernelModulesMonitorOptions options(std::chrono::milliseconds interval = 0ms) {
    KernelModulesMonitorOptions o;
    o.settings = &world.settings;
    o.startThread = false;
    // Zero lets two scans in a row both read the list; only the throttle test passes a longer
    // interval.
    o.minimumInterval = interval;
    // Appends without a lock, which is enough while no thread runs. The thread test swaps in a
    // callback that takes a mutex.
    o.publish = [this](const EventHeader& header, const ProcessInfo& process, const CloudClient::ModuleList& modules) {
      batches.push_back({header, process, modules});
    };
    return o;
  }

  // The text is the whole list each time: a module is unloaded by leaving its line out of the next
  // write.
  void writeModules(const std::string& text) { root.write("proc/modules", text); }

  // Monitors hold a pointer to these settings and a callback into this fixture. Each monitor is a
  // local of a test body, so it is gone before these members are. Monitors made in one test share
  // the settings, which is how a restart is played.
  MonitorWorld world;
  TempDir root;
  std::vector<Batch> batches;
};

TEST(KernelModuleLine, Fields) {
  struct Case {
    const char* what;
    const char* line;
    bool parsed;
    const char* name;
    uint32_t size;
    int32_t useCount;
    std::set<std::string> users;
    const char* state;
    uint64_t address;
  };
  // Numbers have to parse as a whole: "12k" gives 0, not 12. The address is read as hexadecimal
  // with or without the prefix, so "ff00" becomes 0xff00. Fields missing after the name stay 0 or
  // empty and the line still counts as parsed; only a line without a name is turned down.
  const Case cases[] = {
      {"no users",
       "ext4 1015808 1 - Live 0xffffffffc0a00000",
       true,
       "ext4",
       1015808,
       1,
       {},
       "Live",
       0xffffffffc0a00000ull},
      {"two users with trailing commas",
       "mbcache 16384 1 ext4,jbd2, Live 0xffffffffc0900000",
       true,
       "mbcache",
       16384,
       1,
       {"ext4", "jbd2"},
       "Live",
       0xffffffffc0900000ull},
      {"users sorted, empty pieces and '-' dropped",
       "x 1 3 zeta,,alpha,-,beta Live 0x10",
       true,
       "x",
       1,
       3,
       {"alpha", "beta", "zeta"},
       "Live",
       0x10},
      {"taint marks after the sixth field",
       "vbox 500 0 - Live 0xffffffffc1000000 (OE)",
       true,
       "vbox",
       500,
       0,
       {},
       "Live",
       0xffffffffc1000000ull},
      {"address without 0x, tabs", "m\t7\t2\t-\tLoading\tff00", true, "m", 7, 2, {}, "Loading", 0xff00},
      {"hidden address", "m 7 0 - Live 0x0000000000000000", true, "m", 7, 0, {}, "Live", 0},
      {"numbers that do not parse are 0", "m 12k -x - Unloading 0xzz", true, "m", 0, 0, {}, "Unloading", 0},
      {"size beyond 32 bits is 0", "m 4294967296 1 - Live 0x1", true, "m", 0, 1, {}, "Live", 1},
      {"name only", "lonely", true, "lonely", 0, 0, {}, "", 0},
      {"empty line", "", false, "", 0, 0, {}, "", 0},
      {"blanks only", " \t ", false, "", 0, 0, {}, "", 0},
  };
  for (const Case& c : cases) {
    KernelModuleRecord record;
    // A marker value: the parser must leave the scan time alone, which the last check in the loop
    // confirms.
    record.scanTime = 42;
    ASSERT_EQ(parseKernelModuleLine(c.line, record), c.parsed) << c.what;
    // For a rejected line the record's contents are not checked, so the remaining columns of those
    // rows are only fillers.
    if (!c.parsed) continue;
    EXPECT_EQ(record.name, c.name) << c.what;
    EXPECT_EQ(record.size, c.size) << c.what;
    EXPECT_EQ(record.useCount, c.useCount) << c.what;
    EXPECT_EQ(record.users, c.users) << c.what;
    EXPECT_EQ(record.state, c.state) << c.what;
    EXPECT_EQ(record.address, c.address) << c.what;
    EXPECT_EQ(record.scanTime, 42) << c.what;
  }
}

TEST_F(KernelModulesMonitorTest, LoadAndUnloadBatches) {
  writeModules(
      "ext4 1015808 1 - Live 0xffffffffc0a00000\n"
      "jbd2 196608 1 ext4, Live 0xffffffffc0980000\n"
      "\n"
      "mbcache 16384 1 ext4, Live 0xffffffffc0970000\n");
  // Must be in place before the monitor is built, because the constructor already reads the module
  // list.
  SystemFixtureScope scope(root.path());
  const int64_t before = currentTime(kTimeSeconds);
  KernelModulesMonitor monitor(options());
  // The constructor leaves this mark in the settings. A later monitor on the same settings finds
  // it and takes its first list without reporting it.
  EXPECT_EQ(world.settings.getInt("Cloud.KernelModulesMonitor.StartedOnceBefore", 0), 1);

  ASSERT_EQ(batches.size(), 1u) << "the first start ever: one Load batch";
  EXPECT_EQ(batches[0].header.Trigger, 8);
  EXPECT_EQ(batches[0].header.Type, 1);
  EXPECT_EQ(batches[0].header.Engine, 22);
  EXPECT_EQ(batches[0].header.Category, 0);
  EXPECT_FALSE(batches[0].header.Detected);
  EXPECT_EQ(batches[0].process.processId, 0);
  EXPECT_TRUE(batches[0].process.commandLine.empty());
  // File order is kept, and the blank line in the text yields no module.
  EXPECT_EQ(namesOf(batches[0]), (std::vector<std::wstring>{L"ext4", L"jbd2", L"mbcache"}));
  // The second half of each pair is the scan time in seconds, so it must lie between the clock
  // read before construction and the clock now.
  EXPECT_GE(batches[0].modules[0].second, before);
  EXPECT_LE(batches[0].modules[0].second, currentTime(kTimeSeconds));
  // Index 1 is jbd2, the module dropped in the next list; its Unload must carry this time.
  const int64_t firstScan = batches[0].modules[1].second;

  // Several loaded, one unloaded, one with new counts and users: one call per code.
  writeModules(
      "ext4 1015808 3 - Live 0xffffffffc0a00000\n"
      "mbcache 16384 2 ext4,xfs, Live 0xffffffffc0970000\n"
      "xfs 2000000 0 - Live 0xffffffffc1000000\n"
      "nf_tables 300000 0 - Loading 0xffffffffc1100000 (E)\n");
  ASSERT_TRUE(monitor.scan(false));
  // One batch from the start plus two from this scan, the Load before the Unload. ext4 going from
  // 1 to 3 uses and mbcache gaining xfs as a user are not reported, since both names were already
  // listed.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1].header.Trigger, 8);
  EXPECT_EQ(namesOf(batches[1]), (std::vector<std::wstring>{L"xfs", L"nf_tables"}));
  EXPECT_EQ(batches[2].header.Trigger, 9);
  EXPECT_EQ(namesOf(batches[2]), std::vector<std::wstring>{L"jbd2"});
  EXPECT_EQ(batches[2].modules[0].second, firstScan) << "the time of the last scan that listed it";

  std::vector<KernelModuleRecord> list;
  // With false the getter copies the list the last scan left, in file order, so index 3 is
  // nf_tables.
  ASSERT_TRUE(monitor.getModules(&list, false));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].useCount, 3) << "the getter shows the new values";
  EXPECT_EQ(list[1].users, (std::set<std::string>{"ext4", "xfs"}));
  EXPECT_EQ(list[3].state, "Loading");

  // Only loads, then only unloads: an empty batch makes no call.
  writeModules(
      "ext4 1015808 3 - Live 0xffffffffc0a00000\n"
      "mbcache 16384 2 ext4,xfs, Live 0xffffffffc0970000\n"
      "xfs 2000000 0 - Live 0xffffffffc1000000\n"
      "nf_tables 300000 0 - Loading 0xffffffffc1100000 (E)\n"
      "loop 40000 0 - Live 0xffffffffc1200000\n");
  ASSERT_TRUE(monitor.scan(false));
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[3].header.Trigger, 8);
  writeModules("ext4 1015808 3 - Live 0xffffffffc0a00000\n");
  ASSERT_TRUE(monitor.scan(false));
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_EQ(batches[4].header.Trigger, 9);
  // Five modules were listed and only ext4 remains, so the other four share one Unload call.
  EXPECT_EQ(batches[4].modules.size(), 4u);
  // The result tells whether the scan succeeded, not whether it found a change.
  ASSERT_TRUE(monitor.scan(false));
  EXPECT_EQ(batches.size(), 5u) << "nothing changed";
}

TEST_F(KernelModulesMonitorTest, UnreadableListKeepsTheList) {
  writeModules("ext4 1 1 - Live 0x1\n");
  SystemFixtureScope scope(root.path());
  KernelModulesMonitor monitor(options());
  ASSERT_EQ(batches.size(), 1u);

  std::filesystem::remove(root.file("proc/modules"));
  EXPECT_FALSE(monitor.scan(false)) << "missing";
  // A directory at the path exists but cannot be read as a list, which is a different failure from
  // a missing file. The file had to be removed first to free the name.
  std::filesystem::create_directory(root.file("proc/modules"));
  EXPECT_FALSE(monitor.scan(false)) << "not readable as a file";
  std::vector<KernelModuleRecord> list;
  ASSERT_TRUE(monitor.getModules(&list, true)) << "a failed refresh still copies the list";
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "ext4");
  EXPECT_EQ(batches.size(), 1u) << "no Unload for a list that could not be read";

  std::filesystem::remove(root.file("proc/modules"));
  writeModules("ext4 1 1 - Live 0x1\nxfs 2 0 - Live 0x2\n");
  ASSERT_TRUE(monitor.scan(false)) << "tried again at once";
  ASSERT_EQ(batches.size(), 2u);
  // ext4 is not reported again because the list kept it through the failed reads.
  EXPECT_EQ(namesOf(batches[1]), std::vector<std::wstring>{L"xfs"});
  EXPECT_FALSE(monitor.getModules(nullptr, true));
}

TEST_F(KernelModulesMonitorTest, RestartsAndTheThrottle) {
  writeModules("ext4 1 1 - Live 0x1\n");
  SystemFixtureScope scope(root.path());
  { KernelModulesMonitor first(options()); }
  // The first monitor is already destroyed here; what it leaves for the next one is the
  // started-once mark in the settings.
  ASSERT_EQ(batches.size(), 1u);

  // Loaded while the daemon was stopped: a restart does not report it.
  writeModules("ext4 1 1 - Live 0x1\nxfs 2 0 - Live 0x2\n");
  // The read in the constructor counts as a scan, so the one-hour interval runs from here.
  KernelModulesMonitor monitor(options(1h));
  EXPECT_EQ(batches.size(), 1u);
  writeModules("ext4 1 1 - Live 0x1\n");
  monitor.onFileChanged("/proc/modules");
  // A throttled scan still returns true. Neither the file event nor this call reads the shortened
  // file, so xfs stays in the list.
  ASSERT_TRUE(monitor.scan(false));
  std::vector<KernelModuleRecord> list;
  ASSERT_TRUE(monitor.getModules(&list, true));
  EXPECT_EQ(list.size(), 2u) << "within the interval nothing is read";
  EXPECT_EQ(batches.size(), 1u);
  EXPECT_TRUE(monitor.isWatchedPath("/proc/modules"));
  // Paths are compared as the system names them, not as they lie under the fixture root.
  EXPECT_FALSE(monitor.isWatchedPath(root.file("proc/modules")));

  // A list that could not be read at start is filled by the next good read, not reported.
  std::filesystem::remove(root.file("proc/modules"));
  // Starts with no file, so this monitor has no list yet to compare against.
  KernelModulesMonitor late(options());
  writeModules("ext4 1 1 - Live 0x1\nxfs 2 0 - Live 0x2\n");
  // This read becomes the baseline of two modules. Without it the later loss of xfs could not be
  // noticed.
  ASSERT_TRUE(late.scan(false));
  EXPECT_EQ(batches.size(), 1u);
  writeModules("ext4 1 1 - Live 0x1\n");
  late.onFileChanged("/proc/other");
  EXPECT_EQ(batches.size(), 1u) << "another path";
  // The event scans before it returns, with no scan() call in between, and finds xfs gone.
  late.onFileChanged("/proc/modules");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].header.Trigger, 9);
}

TEST_F(KernelModulesMonitorTest, ThreadScansOnlyWhenResumed) {
  writeModules("ext4 1 1 - Live 0x1\n");
  SystemFixtureScope scope(root.path());
  // Declared before the monitor so that it outlives the monitor's thread, whose callback locks it.
  std::mutex guard;
  KernelModulesMonitorOptions o = options();
  o.publish = [&](const EventHeader& header, const ProcessInfo& process, const CloudClient::ModuleList& modules) {
    std::lock_guard<std::mutex> lock(guard);
    batches.push_back({header, process, modules});
  };
  o.startThread = true;
  o.sleepInterval = 20ms;
  KernelModulesMonitor monitor(o);
  writeModules("ext4 1 1 - Live 0x1\nxfs 2 0 - Live 0x2\n");
  // Ten sleep intervals of 20 ms, ample time for a thread that was not paused to find xfs.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lock(guard);
    EXPECT_EQ(batches.size(), 1u) << "paused at start";
  }
  monitor.resume();
  bool loaded = false;
  // Polls for up to about 5 s (500 times 10 ms) and ends as soon as the second batch arrives.
  for (int i = 0; i < 500 && !loaded; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> lock(guard);
    loaded = batches.size() == 2;
  }
  EXPECT_TRUE(loaded);
  monitor.pause();
  monitor.stop();
}

// Where the kernel has a module list, the monitor's list is that file, line by line.
TEST_F(KernelModulesMonitorTest, ThisMachine) {
  // No fixture root is set in this test, so the monitor reads the same real file.
  std::ifstream file("/proc/modules");
  if (!file) GTEST_SKIP() << "this kernel has no /proc/modules";
  KernelModulesMonitor monitor(options());
  std::vector<KernelModuleRecord> list;
  ASSERT_TRUE(monitor.getModules(&list, false));
  size_t i = 0;
  for (std::string line; std::getline(file, line); ++i) {
    ASSERT_LT(i, list.size());
    std::istringstream fields(line);
    std::string name, size, uses, users, state, address;
    // Taint marks after the sixth field are left unread. The users are taken only to reach the
    // state and address behind them.
    fields >> name >> size >> uses >> users >> state >> address;
    EXPECT_EQ(list[i].name, name);
    EXPECT_EQ(std::to_string(list[i].size), size);
    EXPECT_EQ(std::to_string(list[i].useCount), uses);
    EXPECT_EQ(list[i].state, state);
    EXPECT_EQ(list[i].address, std::stoull(address, nullptr, 16));
  }
  // Catches entries in the monitor's list beyond the last line of the file.
  EXPECT_EQ(i, list.size());
}

}  // namespace
