// The real daemon and the real i386 client in a private mount namespace.
#include "e2e/support/E2eSupport.h"
#include "e2e/support/GuardWorkers.h"
#include "e2e/support/SignedBundle.h"

#include "foundation/SqliteEasy.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;

namespace {

class DaemonTest : public PrivateNamespaceTest {};

void writeBundleHeader(std::uint32_t fts, std::uint32_t fv1, std::uint32_t fv2) {
  unsigned char header[25] = {'V', 'L', 'B', 'U', 'N', 'D', 'L', 'E', '!', '\r', '\n', 0, 1};
  for (int i = 0; i < 4; ++i) {
    header[13 + i] = static_cast<unsigned char>(fts >> (8 * i));
    header[17 + i] = static_cast<unsigned char>(fv1 >> (8 * i));
    header[21 + i] = static_cast<unsigned char>(fv2 >> (8 * i));
  }
  std::ofstream("/etc/vexo/vexo_003.dat", std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
}

TEST_F(DaemonTest, VersionFlagPrintsTheProgramVersion) {
  RunResult result = run({daemonPath(), "-v"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "3.2.5.351\n");
}

TEST_F(DaemonTest, StartUpPreparesTheDataDirectoryAndTheSocket) {
  // A stale socket file from an earlier worker must not stop the bind.
  std::ofstream("/tmp/VLCcSvcSocket") << "stale";
  umask(077);
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  EXPECT_EQ(readWholeFile("/etc/vexo/debugConfigJson"), "{ \"EnabledOutputDebugString\" : true }");
  struct stat st;
  ASSERT_EQ(stat("/tmp/VLCcSvcSocket", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ASSERT_EQ(stat("/etc/vexo/Temp", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  for (const char* name : {"/etc/vexo/vexo_001.dat", "/etc/vexo/vexo_002.dat"}) {
    const std::string head = readWholeFile(name).substr(0, 16);
    EXPECT_EQ(head.size(), 16u) << name;
    EXPECT_NE(head, std::string("SQLite format 3\0", 16)) << name << " is stored plain";
  }
  const std::string log = daemon.log();
  for (const char* line :
       {"| INFO  | Server: Init\n", "| INFO  | Client: Starting...\n", "| INFO  | Begin DB.\n",
        "| INFO  | Begin RDB.\n", "| INFO  | Begin CL.\n", "| INFO  | Init Config.\n", "| INFO  | Daemon ready.\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

TEST_F(DaemonTest, PlainOldCloudStoreIsScrambledAtStart) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open("/etc/vexo/vexo_007.dat", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(42);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(readWholeFile("/etc/vexo/vexo_007.dat").substr(0, 16), std::string("SQLite format 3\0", 16));

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  EXPECT_NE(daemon.log().find("| INFO  | CDB has been encrypted successfully.\n"), std::string::npos) << daemon.log();
  const std::string scrambled = readWholeFile("/etc/vexo/vexo_007.dat");
  ASSERT_GE(scrambled.size(), 16u);
  EXPECT_NE(scrambled.substr(0, 16), std::string("SQLite format 3\0", 16));
}

TEST_F(DaemonTest, FirstStartStampsTheInstallationAndRestartsReenableFeatures) {
  {
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
  }
  const std::int32_t installTime = settingsInChild({}, {"private.InstallTime"})[0];
  EXPECT_GT(installTime, 1700000000);
  // Disabled until the next restart, and disabled until a time still to come.
  settingsInChild({{"private.SG_finishTime", 0},
                   {"SG.Active", 0},
                   {"private.DC_finishTime", 2000000000},
                   {"DC.Active", 0},
                   {"private.InstallTime", installTime - 100}},
                  {});
  {
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
  }
  const std::vector<std::int32_t> after = settingsInChild(
      {}, {"private.InstallTime", "private.SG_finishTime", "SG.Active", "private.DC_finishTime", "DC.Active"});
  EXPECT_EQ(after, (std::vector<std::int32_t>{installTime - 100, -1, 1, 2000000000, 0}));
}

TEST_F(DaemonTest, ClientCommandsPrintTheDaemonsAnswers) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  struct Case {
    const char* command;
    const char* pattern;
  } cases[] = {
      {"ver", "Version: 3\\.2\\.5\\.351\n"},
      {"dbver", "Fail\n"},
      {"sigcount", "Count: 0\n"},
      {"status",
       "Connected to QMS: No\n"
       "QMS Address:  - \n"
       "Version: 3\\.2\\.5\\.351\n"
       "System Uptime: \\d\\d+:\\d\\d:\\d\\d\n"
       "Quorvex Service Uptime: 00:00:\\d\\d\n"
       "Last Config TimeStamp: 01 Jan 1970 00:00:00\n"
       "Signatures: none usable, files are not scanned \\(see the daemon log\\)\n"
       // Once the guard runs (its timer starts it a second after a first start) it says
       // that it vets nothing.
       "(On-access guard: not vetting, opens are let through unscanned \\(\\d+ so far\\)\n)?"},
  };
  for (const Case& c : cases) {
    RunResult result = runClient({c.command}, withEnvironment("TZ=UTC"));
    EXPECT_EQ(result.exitStatus, 0) << c.command << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(c.pattern))) << c.command << ":\n" << result.out;
  }
}

TEST_F(DaemonTest, BundleVersionIsReadFromTheBundleHeader) {
  // A header alone reads, but no signatures load from it: no version of the signatures in use.
  writeBundleHeader(1700000000, 0x00010002, 0x00030004);
  {
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    EXPECT_EQ(runClient({"dbver"}).out, "Fail\n");
  }
  ASSERT_EQ(stageSigningKeys(), "");
  ASSERT_EQ(writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, {{"a.sig", ""}}), "");
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("Scanner ready !")) << daemon.log();
  RunResult result = runClient({"dbver"}, withEnvironment("TZ=UTC"));
  EXPECT_EQ(result.out, "Success, Version: 1.2.3.4 Timestamp: 1700000000 (2023-11-14 22:13:20)\n");
  // Another format version is no bundle this daemon reads.
  std::ofstream bundle("/etc/vexo/vexo_003.dat", std::ios::binary | std::ios::in);
  bundle.seekp(12);
  bundle.put(2);
  bundle.close();
  EXPECT_EQ(runClient({"dbver"}).out, "Fail\n");
  std::remove("/etc/vexo/vexo_003.dat");  // the later tests of the suite run without a bundle
}

TEST_F(DaemonTest, RawClientWithInvalidTypeIsLoggedAndServedOnwards) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  auto request = std::make_unique<ControlMessage>();
  auto reply = std::make_unique<ControlMessage>();
  for (std::uint8_t type : {std::uint8_t{200}, std::uint8_t{1}, std::uint8_t{8}}) {
    request->type = type;
    ASSERT_TRUE(sendRecord(fd, *request));
  }
  ASSERT_EQ(receiveRecord(fd, *reply), static_cast<long>(sizeof *reply));
  EXPECT_EQ(reply->type, kVersionReply);
  EXPECT_EQ(reply->payload.version.version[3], 351);
  close(fd);
  const std::string log = daemon.log();
  // The first refusal is written at once; the peer's next one within the second is its user's
  // line held back (the control server's tests count those).
  EXPECT_NE(log.find("| ERROR | Invalid message type: -56\n"), std::string::npos) << log;
}

TEST_F(DaemonTest, KilledWorkerIsReplacedAndUptimeKeepsCounting) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::vector<int> first = workerPids(daemon.log());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(kill(first[0], SIGKILL), 0);
  ASSERT_TRUE(daemon.waitForLog("Daemon ready.", 2)) << daemon.log();
  const std::vector<int> pids = workerPids(daemon.log());
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[1], first[0]);
  EXPECT_NE(daemon.log().find("Server: Client finished...\n"), std::string::npos);
  // How the worker ended is logged before the next one is started.
  const std::string log = daemon.log();
  const size_t ended =
      log.find("| ERROR | Server: Client " + std::to_string(first[0]) + " was killed by signal 9 (Killed)\n");
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_LT(ended, log.find("Client as PID " + std::to_string(pids[1])));
  // The supervisor waits at least a second before it forks again, so the service uptime
  // that counts from the supervisor's start has passed a second by now.
  RunResult status = runClient({"status"});
  std::smatch uptime;
  ASSERT_TRUE(std::regex_search(status.out, uptime, std::regex("Quorvex Service Uptime: 00:00:(\\d\\d)")))
      << status.out;
  EXPECT_GE(std::stoi(uptime[1]), 1);
}

// The descriptor limit that leaves a process exactly `room` free descriptor numbers.
std::set<int> descriptorsOf(int pid) {
  std::set<int> used;
  if (DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = readdir(fds))
      if (entry->d_name[0] != '.') used.insert(std::atoi(entry->d_name));
    closedir(fds);
  }
  return used;
}

// The worker goes on opening the files it keeps (models, stores) for a while after it answers:
// the room is measured once its descriptors have stayed the same for a second.
rlim_t limitLeavingRoom(int pid, int room) {
  std::set<int> used = descriptorsOf(pid);
  for (int steady = 0, tries = 0; steady < 4 && tries < 120; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::set<int> now = descriptorsOf(pid);
    steady = now.size() == used.size() ? steady + 1 : 0;
    used = std::move(now);
  }
  int number = 0;
  for (int free = 0; free < room; ++number) free += used.count(number) == 0;
  return static_cast<rlim_t>(number);
}

TEST_F(DaemonTest, FullDescriptorTableDelaysConnectionsWithoutEndingTheWorker) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const int worker = workerPids(daemon.log()).at(0);
  // Room for two more descriptors: two connections, then accept fails until one is freed.
  const rlim_t room = limitLeavingRoom(worker, 2);
  const rlimit limit{room, room};
  ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, &limit, nullptr), 0);

  // The daemon's own threads open and close files too (the monitors read /proc), so the
  // room left can differ by a few: connect until accept fails rather than a fixed count.
  const std::string acceptError = "| ERROR | accept error, recovering and continuing...\n";
  std::vector<int> connections;
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) {
    connections.push_back(connectRaw());
    ASSERT_GE(connections.back(), 0);
    for (int poll = 0; poll < 40 && !refused; ++poll) {
      refused = daemon.log().find(acceptError) != std::string::npos;
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_TRUE(refused) << daemon.log();
  const int waiting = connections.back();
  connections.pop_back();
  for (const int fd : connections) close(fd);
  auto message = std::make_unique<ControlMessage>();
  message->type = kVersionRequest;
  ASSERT_TRUE(sendRecord(waiting, *message));
  ASSERT_EQ(receiveRecord(waiting, *message), static_cast<long>(sizeof *message));
  EXPECT_EQ(message->type, kVersionReply);
  close(waiting);
  EXPECT_EQ(workerPids(daemon.log()), std::vector<int>{worker}) << daemon.log();
  EXPECT_EQ(daemon.log().find("unrecoverable"), std::string::npos);
}

TEST_F(DaemonTest, UsersWithoutPrivilegesGetOnlyTheOpenRequests) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  RunResult version = runClient({"ver"}, asNobody());
  EXPECT_EQ(version.out, "Version: 3.2.5.351\n");
  RunResult status = runClient({"status"}, asNobody());
  EXPECT_EQ(status.exitStatus, 0);

  RunResult scan = runClient({"scan", "/etc"}, asNobody());
  EXPECT_EQ(scan.exitStatus, 0);
  EXPECT_EQ(scan.out,
            "\n/etc : Unauthorized\n"
            "-----------------------------------------------------------------------\n"
            "Final scan Result: total scanned files: 0, total infected files: 0\n\n");
  EXPECT_NE(daemon.log().find("| ERROR | Control request 0 refused for uid 65534"), std::string::npos);

  // A raw client as nobody: the password reset is refused with 102 whatever pid it claims,
  // and a listing ends the connection.
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const int fd = connectRaw();
    if (fd < 0) _exit(11);
    auto record = std::make_unique<ControlMessage>();
    record->type = kPasswordResetRequest;
    record->payload.passwordReset.pid = 1;
    if (!sendRecord(fd, *record) || receiveRecord(fd, *record) != long(sizeof *record)) _exit(12);
    if (record->type != kPasswordResetReply || record->payload.passwordResetReply.result != 102) _exit(13);
    std::memset(record.get(), 0, sizeof *record);
    record->type = kListProcessesRequest;
    // Past a quiet second: a user's refusals within one are a line and a count.
    usleep(1100000);
    if (!sendRecord(fd, *record)) _exit(14);
    _exit(receiveRecord(fd, *record) == 0 ? 0 : 15);
  }
  int childStatus = 0;
  waitpid(child, &childStatus, 0);
  EXPECT_TRUE(WIFEXITED(childStatus));
  EXPECT_EQ(WEXITSTATUS(childStatus), 0);
  EXPECT_NE(daemon.log().find("| ERROR | Control request 18 refused for uid 65534"), std::string::npos);
}

TEST_F(DaemonTest, RootScanWalksThePath) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  mkdir("/tmp/root-scan", 0755);
  std::ofstream("/tmp/root-scan/only.txt") << "text\n";
  RunResult scan = runClient({"scan", "/tmp/root-scan"});
  EXPECT_EQ(scan.exitStatus, 0);
  // No bundle: the file is walked to but matched against nothing, so it is not called clean.
  EXPECT_EQ(scan.out,
            "\n/tmp/root-scan/only.txt : Access Denied\n"
            "-----------------------------------------------------------------------\n"
            "Final scan Result: total scanned files: 1, total infected files: 0\n\n");
}

}  // namespace
