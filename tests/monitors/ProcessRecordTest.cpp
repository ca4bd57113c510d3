/*
 * Checks how a process is read from /proc. The text parsers get literal bytes, the readers then
 * run on a scratch directory put in place by SystemFixtureScope, and finally on the live /proc,
 * where ps, id and readlink supply the expected values. Several output variables start with a
 * marker value, which shows whether a function wrote them or left them alone. Start times build on
 * the boot time given to setBootTime, so that call has to come before the reads whose start times
 * are compared with ps.
 */
#include "monitors/ProcessRecord.h"

#include "foundation/CommandLineText.h"

#include "foundation/support/ScratchDirectory.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using std::string;

TEST(ProcessRecordText, CommandLineJoinsArgumentsWithSingleBlanks) {
  // Lengths are passed because a string built from a bare literal ends at its first NUL. One
  // closing NUL is dropped and every other NUL becomes a blank, so an empty argument between two
  // others shows as two blanks. Blanks inside an argument are not quoted.
  const std::pair<string, string> cases[] = {
      {string("a\0b\0", 4), "a b"}, {string("a\0\0b\0", 5), "a  b"},
      {string("a\0b", 3), "a b"},   {"", ""},
      {string("\0", 1), ""},        {string("/usr/bin/x\0--flag=1 2\0", 22), "/usr/bin/x --flag=1 2"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(commandLineFromCmdline(bytes), expected);
}

// Any user starts processes with as many bytes of arguments as the kernel takes; what is kept of
// them is bounded, and a command line that was cut says so.
TEST(ProcessRecordText, CommandLineLongerThanTheKeptBytesIsCutAndMarked) {
  const string keep(kCommandLineKeep, 'k');
  const string mark(kCommandLineCutMark);
  // "é" is two bytes: one straddling the cut is left out whole.
  const string straddling = string(kCommandLineKeep - 1, 'a') + "\xc3\xa9tail";
  // The limit counts the joined text, in which the closing NUL takes no place. With K for
  // kCommandLineKeep: K-2 letters, a NUL, "b" and a closing NUL join to exactly K bytes and stay
  // whole, while "bc" makes K+1, so the text is cut to K and marked. The mark comes on top of the
  // kept bytes.
  const std::pair<string, string> cases[] = {
      {keep, keep},
      {keep + string("\0", 1), keep},
      {keep + "x", keep + mark},
      {string(kCommandLineKeep - 2, 'a') + string("\0b\0", 3), string(kCommandLineKeep - 2, 'a') + " b"},
      {string(kCommandLineKeep - 2, 'a') + string("\0bc\0", 4), string(kCommandLineKeep - 2, 'a') + " b" + mark},
      {straddling, string(kCommandLineKeep - 1, 'a') + mark},
      // What a reader takes of a longer file: its first kCommandLineReadBytes.
      {string(kCommandLineReadBytes, 'r'), string(kCommandLineKeep, 'r') + mark},
      {string(1 << 20, 'm') + string("\0n\0", 3), string(kCommandLineKeep, 'm') + mark},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(commandLineFromCmdline(bytes), expected) << bytes.size() << " bytes";
}

TEST(ProcessRecordText, SocketLinks) {
  struct Case {
    const char* link;
    bool socket;
    uint64_t inode;
  };
  // The result tells only whether the link has the socket form; an empty, negative or too large
  // number still returns true, with inode 0. 18446744073709551615 is the largest uint64_t and is
  // kept, while 99999999999999999999 does not fit and gives 0 instead of the largest value.
  const Case cases[] = {
      {"socket:[123456]", true, 123456},
      {"socket:[]", true, 0},
      {"socket:[4294967296]", true, 4294967296ull},
      {"socket:[18446744073709551615]", true, 18446744073709551615ull},
      {"socket:[99999999999999999999]", true, 0},
      {"socket:[-5]", true, 0},
      {"pipe:[77]", false, 0},
      {"anon_inode:[eventfd]", false, 0},
      {"/dev/null", false, 0},
      {"socket:[", false, 0},
  };
  for (const Case& c : cases) {
    // Starting from 7 makes an expected 0 prove that the function wrote it.
    uint64_t inode = 7;
    EXPECT_EQ(socketInodeFromLink(c.link, inode), c.socket) << c.link;
    if (c.socket) {
      EXPECT_EQ(inode, c.inode) << c.link;
    }
  }
}

TEST(ProcessRecordText, StartTimeCountsFieldsAfterTheLastParenthesis) {
  // After the name come the state S, 18 numbers and then the start time, here 12345: the 20th
  // field after the parenthesis, field 22 of the whole line. At 100 ticks a second it is 123 whole
  // seconds, and with the boot time of 1000 the result is 1123.
  const string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345 19 20";
  struct Case {
    string line;
    bool ok;
    int64_t value;
  };
  // The kernel writes the name unescaped, so it may hold blanks and parentheses. In "42 (a b) c)",
  // counting from the first closing parenthesis would take "c)" for the state and 18 for the start
  // time.
  const Case cases[] = {
      {"42 (sleep)" + tail, true, 123 + 1000},
      {"42 (a b) c)" + tail, true, 123 + 1000},
      {"42 (x) y) z ) q)" + tail, true, 123 + 1000},
      // Ticks past 2^24 lose their lowest bits in single precision.
      {"42 (big) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 16777217", true, 167772 + 1000},
      {"42 (short) S 1 2 3", false, 0},
      {"42 (nan) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x1", false, 0},
      {"no parenthesis at all", false, 0},
  };
  for (const Case& c : cases) {
    // A line that is too short or holds no number in that field must leave this -1 in place.
    int64_t value = -1;
    EXPECT_EQ(startTimeFromStatLine(c.line, 100, 1000, value), c.ok) << c.line;
    EXPECT_EQ(value, c.ok ? c.value : -1) << c.line;
  }
}

TEST(ProcessRecordText, StatusLines) {
  ProcessRecord record;
  EXPECT_TRUE(parseProcessStatusText("Name:\tmy prog\nUmask:\t0022\nPPid:\t17\nUid:\t1000\t0\t0\t0\n", record));
  EXPECT_EQ(record.name, "my") << "the name keeps its part before a blank";
  EXPECT_EQ(record.ppid, 17);
  EXPECT_EQ(record.uid, 1000) << "the real uid, the first number";

  // Without any of the wanted lines the record keeps its defaults. The uid default is -1 because 0
  // is a real uid, that of root.
  ProcessRecord untouched;
  EXPECT_FALSE(parseProcessStatusText("State:\tS\n", untouched));
  EXPECT_EQ(untouched.uid, -1);
  EXPECT_EQ(untouched.name, "-");
}

TEST(ProcessRecordFixture, MissingDirectoryAndMissingFiles) {
  TempDir root;
  // A status file alone is enough for a record. The missing exe link and cmdline file then read as
  // "-", and the user name follows from uid 0.
  root.write("proc/300/status", "PPid:\t1\nUid:\t0\t0\t0\t0\n");
  SystemFixtureScope scope(root.path());

  ProcessRecord record;
  record.commandLine = "kept";
  EXPECT_FALSE(readProcessRecord(400, record, true));
  EXPECT_EQ(record.pid, 0) << "a missing process leaves the record untouched";
  EXPECT_EQ(record.commandLine, "kept");

  ProcessRecord fromStatus;
  ASSERT_TRUE(readProcessRecord(300, fromStatus, true));
  EXPECT_EQ(fromStatus.pid, 300);
  EXPECT_EQ(fromStatus.ppid, 1);
  EXPECT_EQ(fromStatus.uid, 0);
  EXPECT_EQ(fromStatus.userName, "root");
  EXPECT_EQ(fromStatus.exePath, "-");
  EXPECT_EQ(fromStatus.name, "-") << "no Name line and no executable";
  EXPECT_EQ(fromStatus.commandLine, "-");
  EXPECT_TRUE(fromStatus.socketInodes.empty());
}

TEST(ProcessRecordFixture, BootTimeIsTheKernelsWhenItGivesOne) {
  // The tree with both files shows that btime wins over uptime. Uptime alone gives the current
  // time less the whole seconds of uptime, and neither file gives 0.
  TempDir withBtime, uptimeOnly, neither;
  withBtime.write("proc/stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
  withBtime.write("proc/uptime", "50.99 1.0\n");
  uptimeOnly.write("proc/uptime", "50.99 1.0\n");
  {
    SystemFixtureScope scope(withBtime.path());
    EXPECT_EQ(readBootTime(), 1700000000);
  }
  {
    SystemFixtureScope scope(uptimeOnly.path());
    // 50.99 counts as 50 whole seconds. The slack of one covers the clock moving to its next
    // second between the two calls.
    EXPECT_LE(std::llabs(readBootTime() - (std::time(nullptr) - 50)), 1);
  }
  {
    SystemFixtureScope scope(neither.path());
    EXPECT_EQ(readBootTime(), 0);
  }
  // Two starts of the daemon must agree to the second, or start times (GUID keys) move.
  const int64_t first = readBootTime();
  // Clock minus uptime, each cut to whole seconds, can shift within this pause: for a boot at
  // 10.7, the time 20.2 gives 20 - 9 = 11, but 20.8 gives 20 - 10 = 10.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(readBootTime(), first);
}

// ---- Against this machine's /proc and ps. ----

std::set<int32_t> psPids() {
  std::set<int32_t> pids;
  // The "=" empties the column header, so the text holds nothing but numbers for the loop to
  // extract.
  std::istringstream lines(commandOutput("ps -e -o pid="));
  for (int32_t pid; lines >> pid;) pids.insert(pid);
  return pids;
}

std::set<int32_t> recordPids() {
  std::set<int32_t> pids;
  DIR* dir = opendir("/proc");
  while (const dirent* entry = readdir(dir)) {
    // atoi gives 0 for names such as "self" or "..", which the test for pid > 0 drops. A process
    // that ends between readdir and the read makes readProcessRecord return false and is left out
    // too.
    const int32_t pid = atoi(entry->d_name);
    ProcessRecord record;
    if (pid > 0 && readProcessRecord(pid, record, false)) pids.insert(pid);
  }
  closedir(dir);
  return pids;
}

TEST(ProcessRecordLive, PidSetEqualsPsApartFromChurn) {
  // Processes come and go between the two listings; three tries must agree once on all but
  // a handful.
  size_t bestDifference = SIZE_MAX;
  for (int attempt = 0; attempt < 3 && bestDifference > 2; ++attempt) {
    const std::set<int32_t> before = psPids();
    const std::set<int32_t> ours = recordPids();
    const std::set<int32_t> after = psPids();
    size_t difference = 0;
    // A pid counts as a difference only when both ps listings speak against ours: we have it and
    // neither does, or both have it and we do not. A process that ended in between is excused,
    // such as the first ps, which lists itself.
    for (int32_t pid : ours) difference += before.count(pid) == 0 && after.count(pid) == 0;
    for (int32_t pid : before) difference += ours.count(pid) == 0 && after.count(pid) != 0;
    bestDifference = std::min(bestDifference, difference);
    EXPECT_GT(ours.size(), 1u);
  }
  EXPECT_LE(bestDifference, 2u);
}

TEST(ProcessRecordLive, FieldsEqualPsAndReadlink) {
  SleepingChild child;
  // Until it calls exec, a forked child shows the executable and command line of its parent, so
  // the comparison has to wait.
  ASSERT_TRUE(child.waitExec());
  for (const pid_t pid : {getpid(), child.pid(), getppid()}) {
    ProcessRecord record;
    ASSERT_TRUE(readProcessRecord(pid, record, true)) << pid;
    std::istringstream ps(commandOutput("ps -o ppid=,uid=,user= -p " + std::to_string(pid)));
    // No process has the ids -9, so the checks below fail if ps prints nothing.
    int32_t ppid = -9, uid = -9;
    string user;
    ps >> ppid >> uid >> user;
    EXPECT_EQ(record.ppid, ppid) << pid;
    EXPECT_EQ(record.uid, uid) << pid;
    // Only as many bytes are compared as the record's name has, which leaves out the newline that
    // id prints.
    EXPECT_EQ(record.userName, commandOutput("id -nu " + std::to_string(uid)).substr(0, record.userName.size())) << pid;
    const string p = std::to_string(pid);
    EXPECT_EQ(record.exePath + "\n", commandOutput("readlink /proc/" + p + "/exe")) << pid;
    // The parent (ctest) moves between test folders while running tests in parallel.
    if (pid != getppid()) {
      EXPECT_EQ(record.cwd + "\n", commandOutput("readlink /proc/" + p + "/cwd")) << pid;
    }
    // The shell pipeline repeats the joining rule: tr turns every NUL into a blank, and sed takes
    // off the one left by the closing NUL.
    EXPECT_EQ(record.commandLine, commandOutput("tr '\\0' ' ' </proc/" + p + "/cmdline | sed 's/ $//'")) << pid;
  }
}

// A process of 1 MiB of arguments, as any user can start: the record keeps the first bytes of
// its command line and the mark, whatever reads it.
TEST(ProcessRecordLive, CommandLineOfAMebibyteOfArgumentsIsCut) {
  // sleep adds its arguments up, and a long run of zeros is 0: eight of the longest arguments the
  // kernel takes.
  const string zeros((128 << 10) - 1, '0');
  // Each long argument takes 131071 bytes and its NUL, so eight make exactly 1 MiB. "sleep" and
  // "600" with their NULs add 10 bytes, which is why the size read back must exceed 1 << 20.
  std::vector<char*> arguments{const_cast<char*>("sleep"), const_cast<char*>("600")};
  for (int n = 0; n < 8; ++n) arguments.push_back(const_cast<char*>(zeros.c_str()));
  arguments.push_back(nullptr);
  // The argument array is complete before the fork, so the child has only to call execv. If that
  // fails, _exit ends it without running the test program's exit handlers or flushing its buffers
  // a second time.
  const pid_t child = fork();
  if (child == 0) {
    execv("/bin/sleep", arguments.data());
    _exit(127);
  }
  ASSERT_GT(child, 0);
  string whole;
  // Before exec the file still holds the short command line of the test program. Waiting for at
  // least one long argument tells the two apart, for up to 500 rounds of 10 ms.
  for (int i = 0; i < 500 && whole.size() < zeros.size(); ++i) {
    whole = readWholeFile("/proc/" + std::to_string(child) + "/cmdline");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(whole.size(), size_t(1) << 20);
  ProcessRecord record;
  // The checks from here to the kill are EXPECTs, so a failure does not leave the test early with
  // the child still running.
  EXPECT_TRUE(readProcessRecord(child, record, false));
  string read;
  readProcessCommandLine(&read, child);
  // Both reads have to be done by now, since an ended process has an empty cmdline. waitpid then
  // removes the zombie.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const string expected = ("sleep 600 " + zeros).substr(0, kCommandLineKeep) + string(kCommandLineCutMark);
  EXPECT_EQ(record.commandLine, expected);
  EXPECT_EQ(read, expected);
}

// LC_ALL=C gives the English day and month names the format expects, and TZ=UTC matches timegm,
// which reads the parts as UTC. Output that does not parse, as for a process already gone, gives
// -1.
int64_t psStartTime(pid_t pid) {
  const string text = commandOutput("LC_ALL=C TZ=UTC ps -o lstart= -p " + std::to_string(pid));
  struct tm parts {};
  if (strptime(text.c_str(), " %a %b %d %H:%M:%S %Y", &parts) == nullptr) return -1;
  return static_cast<int64_t>(timegm(&parts));
}

TEST(ProcessRecordLive, StartTimeWithinTwoSecondsOfPsEvenForAHostileName) {
  // Start times are counted from this value, so it has to be set before any record is read.
  setBootTime(readBootTime());
  ASSERT_NE(bootTime(), 0);
  SleepingChild plain;
  SleepingChild hostile("a b) c");
  ASSERT_TRUE(plain.waitExec());
  ASSERT_TRUE(hostile.waitExec());
  for (const pid_t pid : {getpid(), plain.pid(), hostile.pid()}) {
    ProcessRecord first, second;
    ASSERT_TRUE(readProcessRecord(pid, first, false));
    ASSERT_TRUE(readProcessRecord(pid, second, false));
    EXPECT_EQ(first.startTime, second.startTime) << "stable, as the GUID key needs";
    const int64_t expected = psStartTime(pid);
    ASSERT_GT(expected, 0);
    EXPECT_LE(std::llabs(first.startTime - expected), 2) << pid;
  }
  ProcessRecord named;
  ASSERT_TRUE(readProcessRecord(hostile.pid(), named, false));
  EXPECT_EQ(named.commandLine, "a b) c 600");
  // The boot time is shared by the whole program, so the value set above must not stay for later
  // tests.
  setBootTime(0);
}

std::vector<uint64_t> fdSocketLinks(pid_t pid) {
  std::vector<uint64_t> inodes;
  std::istringstream lines(commandOutput("for f in /proc/" + std::to_string(pid) + "/fd/*; do readlink $f; done"));
  for (string line; std::getline(lines, line);)
    if (line.rfind("socket:[", 0) == 0) inodes.push_back(std::stoull(line.substr(8, line.size() - 9)));
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

TEST(ProcessRecordLive, SocketInodesEqualTheDescriptorLinks) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ProcessRecord record;
  ASSERT_TRUE(readProcessRecord(getpid(), record, true));
  std::vector<uint64_t> ours = record.socketInodes;
  std::sort(ours.begin(), ours.end());
  // The socket pair and the UDP socket make three; the test program may have inherited more.
  EXPECT_GE(ours.size(), 3u);
  EXPECT_EQ(ours, fdSocketLinks(getpid()));

  ProcessRecord without;
  // With false as the last argument the descriptors are not listed, although the same sockets are
  // still open.
  ASSERT_TRUE(readProcessRecord(getpid(), without, false));
  EXPECT_TRUE(without.socketInodes.empty());
  close(pair[0]);
  close(pair[1]);
  close(udp);
}

TEST(ProcessRecordLive, KernelThread) {
  ProcessRecord record;
  // In a container pid 2 can be missing or an ordinary process, so the name decides whether the
  // checks apply. The empty command line expected below differs from the "-" given for a missing
  // cmdline file.
  if (!readProcessRecord(2, record, false) || record.name != "kthreadd")
    GTEST_SKIP() << "pid 2 is not the kernel thread daemon here";
  EXPECT_EQ(record.exePath, "-");
  EXPECT_EQ(record.commandLine, "") << "an empty cmdline gives the empty text";
  EXPECT_EQ(record.uid, 0);
  EXPECT_EQ(record.userName, "root");
}

}  // namespace
