// A FUSE file system user nobody serves, whose server holds every request of root's until the
// test releases it (support/HoldingFuseMount.h), met by the real supervised daemon guarding a
// loop-mounted ext4 image in a private mount namespace. Each row of the table brings the mount
// before the daemon in one way: (i) mounted over a folder of a file nobody holds open for writing
// on the image, then written and closed; (ii) a program run from it; (iii) a file on it named by
// crontabs; (iv) root's manual scan of a folder holding it. Then, while the server still holds
// root, every row checks the same four things:
//   1. what the case itself shows, that nothing of the daemon's processes was asked of the server,
//      and that no thread of theirs waits on it;
//   2. root's opens of fresh files on the image get the worker's verdicts (a clean file read, the
//      detected one refused), never the denial at the answer bound that a stalled guard leaves;
//   3. the worker killed by kill -9 ends at once (it waited on nothing), and the next one starts
//      and vets, without the supervisor leaving anything to linger;
//   4. SIGTERM ends the supervisor within the stop's bound, no process of the daemon's group holds
//      a mark of the guard, and an open of the image from outside the namespace returns.
#include "common/ProcessReaper.h"
#include "e2e/support/GuardWorkers.h"
#include "e2e/support/GuardedImage.h"
#include "e2e/support/HoldingFuseMount.h"
#include "e2e/support/ScanOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kSpool = "/var/spool";

// A folder nobody owns (fusermount3 mounts only where the user may write).
std::string nobodysFolder(const std::string& folder) {
  fs::create_directories(folder);
  if (chown(folder.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << folder;
  chmod(folder.c_str(), 0755);
  return folder;
}

void writeFile(const std::string& path, const std::string& content, mode_t mode, uid_t owner = 0) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
  if (chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << path;
}

// A process of user nobody that waits for a byte on `go` and then runs `step`; ends with the test.
pid_t nobodysProcess(int go, const std::function<int()>& before, const std::function<int()>& step) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(124);
    // After the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    alarm(300);
    if (const int failed = before(); failed != 0) _exit(failed);
    char byte = 0;
    if (read(go, &byte, 1) != 1) _exit(123);
    _exit(step());
  }
  return child;
}

// The child's exit status once it ended within the bound; -1 otherwise.
int exitStatusWithin(pid_t child, std::chrono::milliseconds limit) {
  int status = 0;
  if (!waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, limit)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What nobody's server holds of the requests of the daemon's own processes (its group: the
// supervisor, the worker and their helpers). A held request's thread waits until the release, so
// its process can be looked up now.
std::string heldForTheDaemon(const HoldingFuseMount& mount, const Daemon& daemon) {
  std::string held;
  for (const HeldRequest& request : mount.heldRequests()) {
    const std::string status = readWholeFile("/proc/" + std::to_string(request.pid) + "/status");
    const size_t at = status.find("\nTgid:");
    const pid_t process = at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 6);
    if (process > 0 && getpgid(process) == daemon.pid())
      held += request.operation + " " + request.path + " (thread " + std::to_string(request.pid) + ")\n";
  }
  return held;
}

// The processes of the test (the daemon's among them) with a thread waiting on a FUSE server.
std::vector<pid_t> waitingOnFuse() {
  std::vector<pid_t> waiting;
  for (const pid_t pid : reaper::descendants())
    if (!threadsWaitingOnFuse(pid).empty()) waiting.push_back(pid);
  return waiting;
}

class UserServedMountGuardTest;

struct Row {
  const char* name;
  // Sets the case up (the daemon started, nobody's mount in place) and checks what it shows.
  void (UserServedMountGuardTest::*meet)();
  // A program of nobody's runs from the mount: every root process of the machine (other tests'
  // daemons too) sees it in /proc and may ask for it, so only the daemon's own requests count.
  bool seenMachineWide = false;
};

// Named by its case in the test's listing.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class UserServedMountGuardTest : public GuardedImageTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    GuardedImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (holdFsPath().empty()) GTEST_SKIP() << "the tests' FUSE server was not built";
    // The detected file stays where it is: each open of it is refused again, nothing is moved.
    settingsInChild({{"SG.DefAct.Sig.1", 2}, {"SG.DefAct.Sig.2", 1}, {"SG.DefAct.Sig.Quarantine", 0}}, {});
  }

  void TearDown() override {
    for (const pid_t process : nobodys_) {
      kill(process, SIGKILL);
      waitpid(process, nullptr, 0);
    }
    // The mount goes first: its end releases whatever might still wait on it.
    mount_.end();
    if (spoolMounted_) umount2(kSpool, MNT_DETACH);
    GuardedImageTest::TearDown();
  }

  // A fresh file of the image (never opened before, so its open raises an event).
  static std::string freshFile(const std::string& name, const std::string& content) {
    const std::string path = std::string(kGuarded) + "/" + name;
    writeFile(path, content, 0644);
    return path;
  }

  // What nobody's server mirrors, off the guarded image (its own reads must not wait on the
  // guard): a file, and a program nobody may run.
  void mirrorAFileAndAProgram() {
    fs::remove_all(source_);
    writeFile(source_ + "/sub/file", "mirrored\n", 0644);
    fs::copy_file("/bin/sleep", source_ + "/program", fs::copy_options::overwrite_existing);
    for (const std::string& path : {source_, source_ + "/sub", source_ + "/program"}) chmod(path.c_str(), 0755);
  }

  bool startDaemon() {
    if (!daemon_.start()) return false;
    const std::vector<int> workers = workerPids(daemon_.log());
    return !workers.empty() && waitUntilVetting(daemon_, workers.back());
  }

 public:
  // The rows' cases, each named in the table below.

  // (i) Nobody keeps a file of the image open for writing, mounts their file system over a
  // folder of that file's path, then writes and closes it: the close returns, and the guard
  // names the closed file without looking into the mount.
  void writtenBelowTheMount() {
    mirrorAFileAndAProgram();
    nobodysFolder(std::string(kGuarded) + "/home");
    const std::string covered = nobodysFolder(std::string(kGuarded) + "/home/dir");
    nobodysFolder(covered + "/sub");
    const std::string written = covered + "/sub/written.txt";
    writeFile(written, "", 0644, kNobody);
    ASSERT_TRUE(startDaemon()) << daemon_.log();

    int go[2], opened[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(opened, O_CLOEXEC), 0);
    int fd = -1;
    const pid_t writer = nobodysProcess(
        go[0],
        [&] {
          fd = ::open(written.c_str(), O_WRONLY | O_CLOEXEC);
          const char byte = fd >= 0 ? 'o' : 'f';
          return write(opened[1], &byte, 1) == 1 && fd >= 0 ? 0 : 120;
        },
        [&] {
          const std::string bytes = "written below nobody's mount\n";
          if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 121;
          return close(fd) == 0 ? 0 : 122;
        });
    ASSERT_GT(writer, 0);
    nobodys_.push_back(writer);
    char byte = 0;
    ASSERT_EQ(read(opened[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'o') << "nobody's open for writing";

    ASSERT_EQ(mount_.start(source_, covered), "");
    ASSERT_EQ(write(go[1], "w", 1), 1);
    EXPECT_EQ(exitStatusWithin(writer, 120s), 0) << "nobody's write and close";
    if (taskState(writer) == 0) nobodys_.pop_back();
    for (const int end : {go[0], go[1], opened[0], opened[1]}) close(end);
  }

  // (ii) Nobody runs a program from their file system: the process monitor gives it the facts
  // of an unreadable file without opening it, and says so.
  void programRunFromTheMount() {
    mirrorAFileAndAProgram();
    const std::string mountPoint = nobodysFolder("/tmp/user-fuse-mount");
    ASSERT_TRUE(startDaemon()) << daemon_.log();
    ASSERT_EQ(mount_.start(source_, mountPoint), "");

    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const std::string program = mountPoint + "/program";
    const pid_t runner = nobodysProcess(
        go[0], [] { return 0; },
        [&] {
          execl(program.c_str(), "program", "600", static_cast<char*>(nullptr));
          return 127;
        });
    ASSERT_GT(runner, 0);
    nobodys_.push_back(runner);
    ASSERT_EQ(write(go[1], "r", 1), 1);
    close(go[0]);
    close(go[1]);
    EXPECT_TRUE(daemon_.waitForLog("Program of process " + std::to_string(runner) + " not read: " + program +
                                   " is on a FUSE file system that user 65534 serves"))
        << mount_.heldLog();
  }

  // (iii) Nobody's crontab names a script on nobody's mount, and so does root's (a job an
  // administrator runs from a user's folder): `quorvexctl list crontabs` lists both jobs.
  void crontabsNamingTheMount() {
    // The crontab folders of the namespace's own: the machine's /var is never written.
    ASSERT_EQ(mount("tmpfs", kSpool, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    spoolMounted_ = true;
    const std::string source = "/tmp/nobody-source";
    const std::string mountPoint = "/tmp/nobody-mount";
    fs::remove_all(source);
    writeFile(source + "/job.sh", "#!/bin/sh\necho job\n", 0755, kNobody);
    chmod(source.c_str(), 0755);
    nobodysFolder(mountPoint);
    writeFile(std::string(kSpool) + "/cron/crontabs/nobody", "* * * * * " + mountPoint + "/job.sh\n", 0600, kNobody);
    writeFile(std::string(kSpool) + "/cron/crontabs/root", "7 * * * * " + mountPoint + "/job.sh --as-root\n", 0600);
    ASSERT_EQ(mount_.start(source, mountPoint), "");
    ASSERT_TRUE(startDaemon()) << daemon_.log();

    const RunResult listing = runClient({"list", "crontabs"});
    EXPECT_EQ(listing.exitStatus, 0) << listing.err << daemon_.log();
    EXPECT_NE(listing.out.find(mountPoint + "/job.sh\n"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find(mountPoint + "/job.sh --as-root\n"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("Total : 2\n"), std::string::npos) << listing.out;
  }

  // (iv) Root's manual scan of a folder holding the mount ends: it passes over the mount,
  // naming it in the log, and scans everything else; a scan of a file on the mount (named
  // through a link, which root's client looks at without following) prints Access Denied.
  void scanOfAFolderHoldingTheMount() {
    const std::string folder = std::string(kGuarded) + "/scanned";
    writeFile(folder + "/clean.txt", "nothing to see\n", 0644);
    writeFile(folder + "/sub/deeper.txt", "nothing here either\n", 0644);
    writeFile(folder + "/detected.bin", kHashedContent, 0644);
    const std::string mountPoint = nobodysFolder(folder + "/remote");
    const std::string link = std::string(kGuarded) + "/to-remote-file";
    fs::create_symlink(mountPoint + "/file", link);
    // What the mount mirrors: were it scanned, the detected file would show.
    const std::string source = "/tmp/remote-source";
    fs::remove_all(source);
    writeFile(source + "/file", kHashedContent, 0644);
    writeFile(source + "/inner/other.txt", "mirrored\n", 0644);
    chmod(source.c_str(), 0755);
    chmod((source + "/inner").c_str(), 0755);
    ASSERT_TRUE(startDaemon()) << daemon_.log();
    ASSERT_TRUE(daemon_.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon_.log();
    ASSERT_EQ(mount_.start(source, mountPoint), "");

    const RunResult scan = runClient({"scan", folder});
    EXPECT_EQ(scan.exitStatus, 0) << scan.err << daemon_.log();
    EXPECT_EQ(progressLines(scan.out),
              (std::multiset<std::string>{folder + "/clean.txt : Clean", folder + "/sub/deeper.txt : Clean",
                                          folder + "/detected.bin : Malware Detected (100%) - Test.Hash.5"}))
        << scan.out << daemon_.log();
    EXPECT_NE(scan.out.find(std::string(kRule) + finalLine(3, 1)), std::string::npos) << scan.out;

    const RunResult onMount = runClient({"scan", link});
    EXPECT_EQ(onMount.out, "\n" + link + " : Access Denied\n" + kRule + finalLine(1, 0))
        << onMount.err << daemon_.log();

    const std::string log = daemon_.log();
    EXPECT_EQ(countOccurrences(log, "| INFO  | Scan (0) did not walk into " + mountPoint +
                                        ": it is a FUSE file system that user 65534 serves\n"),
              1)
        << log;
    EXPECT_EQ(countOccurrences(log, "| INFO  | Scan (0) did not scan " + link +
                                        ": it leads onto a FUSE file system that user 65534 serves\n"),
              1)
        << log;
  }

 protected:
  // Nothing of the daemon's reached the server (nothing of root's at all, where only this
  // namespace sees the mount), no process of the test waits on it, and the guard never stalled.
  void expectNothingAsked(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(heldForTheDaemon(mount_, daemon_), "") << "the daemon asked nobody's server";
    if (!GetParam().seenMachineWide) {
      EXPECT_TRUE(mount_.heldRequests().empty()) << mount_.heldLog();
    }
    EXPECT_EQ(waitingOnFuse(), std::vector<pid_t>{}) << mount_.heldLog();
    EXPECT_EQ(daemon_.log().find("has not served the guard"), std::string::npos) << daemon_.log();
  }

  // Root's opens of fresh files, each with its own watchdog, get the worker's verdicts: the clean
  // one is read, the detected one refused. A guard that waited on the server would deny the clean
  // one at its answer bound instead. The waits are printed, not bounded here.
  void expectVerdicts(const std::string& when, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const std::string name = when + "-" + std::to_string(i);
      SCOPED_TRACE(name);
      const std::string words = "nothing to see " + name + "\n";
      const OpenOutcome read = openedInChild(freshFile(name + ".txt", words), false, 120);
      const OpenOutcome refused = openedInChild(freshFile(name + ".bin", kHashedContent), false, 120);
      EXPECT_EQ(read.result, 0) << "waited " << read.waited.count() << " ms\n" << daemon_.log();
      EXPECT_EQ(read.content, words);
      EXPECT_EQ(refused.result, EPERM) << "waited " << refused.waited.count() << " ms\n" << daemon_.log();
      std::printf("%s %s: root's opens answered after %lld ms (clean) and %lld ms (detected)\n", GetParam().name,
                  name.c_str(), static_cast<long long>(read.waited.count()),
                  static_cast<long long>(refused.waited.count()));
    }
  }

  // kill -9 of the worker, as a crash would: it waited on nothing, so it ends at once and the
  // next one starts and vets, with nothing left to linger.
  void killTheWorker() {
    const std::vector<int> before = workerPids(daemon_.log());
    ASSERT_FALSE(before.empty()) << daemon_.log();
    const int worker = before.back();
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    {
      const reaper::Waiting waiting("the worker after " + std::to_string(worker));
      ASSERT_TRUE(waitFor([&] { return workerPids(daemon_.log()).size() > before.size(); }, 120s)) << daemon_.log();
    }
    ASSERT_TRUE(waitUntilVetting(daemon_, workerPids(daemon_.log()).back())) << daemon_.log();
    EXPECT_TRUE(waitUntilEnded(worker, 10s)) << "state " << taskState(worker);
    const std::string log = daemon_.log();
    EXPECT_NE(log.find("| ERROR | Server: Client " + std::to_string(worker) + " was killed by signal 9"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("was killed and has not ended"), std::string::npos) << log;
  }

  // SIGTERM of the daemon, as a stop: the supervisor ends within the stop's bound, every mark of
  // the guard goes with it, and an open of a fresh file of the image returns from outside the
  // test's mount namespace too.
  void stopTheDaemon() {
    const int worker = workerPids(daemon_.log()).back();
    // What the checks after the stop look for is there before it.
    ASSERT_TRUE(fanotifyHolding(worker).holdsGroup) << "the worker holds no fanotify group";
    ASSERT_FALSE(fanotifyHolding(worker).marks.empty()) << "the worker's group carries no mark";
    const std::string fresh = freshFile("after-the-stop.txt", "nothing to see after the stop\n");
    ASSERT_EQ(kill(daemon_.pid(), SIGTERM), 0);
    {
      // The stop's own bound is 10 s; the rest is for a loaded machine.
      const reaper::Waiting waiting("the supervisor to end on SIGTERM");
      EXPECT_TRUE(waitUntilEnded(daemon_.pid(), 15s)) << daemon_.log();
    }
    EXPECT_TRUE(waitUntilEnded(worker, 5s)) << "state " << taskState(worker);
    for (const pid_t pid : reaper::descendants())
      EXPECT_EQ(fanotifyHolding(pid).marks, std::vector<std::string>{}) << "process " << pid;
    EXPECT_EQ(openFromOutside(fresh), 0) << "an open from outside the namespace did not return, read";
    std::string content;
    EXPECT_EQ(openInChild(fresh, &content), 0);
    EXPECT_EQ(content, "nothing to see after the stop\n");
    const std::string log = daemon_.log();
    EXPECT_NE(log.find("| INFO  | Server: the guard's marks are lifted"), std::string::npos) << log;
    EXPECT_NE(log.find("| INFO  | Server: stopped\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("was killed and has not ended"), std::string::npos) << log;
  }

  // Declared in this order, so that the mount is ended (and anything on it released) before the
  // daemon.
  Daemon daemon_;
  HoldingFuseMount mount_;
  std::vector<pid_t> nobodys_;
  bool spoolMounted_ = false;
  const std::string source_ = "/tmp/user-fuse-source";
};

TEST_P(UserServedMountGuardTest, TheDaemonNeverWaitsOnTheUsersServer) {
  (this->*GetParam().meet)();
  if (HasFatalFailure()) return;
  expectNothingAsked("the case");
  expectVerdicts("beside-the-mount", 3);
  killTheWorker();
  if (HasFatalFailure()) return;
  expectNothingAsked("after the kill");
  expectVerdicts("after-the-kill", 1);
  stopTheDaemon();
  // Only now is the server's hold let go.
  EXPECT_EQ(mount_.end(), "");
}

const Row kRows[] = {
    {"WrittenBelowTheMount", &UserServedMountGuardTest::writtenBelowTheMount},
    {"ProgramRunFromTheMount", &UserServedMountGuardTest::programRunFromTheMount, true},
    {"CrontabsNamingTheMount", &UserServedMountGuardTest::crontabsNamingTheMount},
    {"ScanOfAFolderHoldingTheMount", &UserServedMountGuardTest::scanOfAFolderHoldingTheMount},
};

INSTANTIATE_TEST_SUITE_P(Cases, UserServedMountGuardTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
