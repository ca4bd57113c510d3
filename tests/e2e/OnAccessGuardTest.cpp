// The fanotify guard end to end: the real daemon (guard on by default) in a private mount
// namespace, guarding a loop-mounted ext4 image, with a signed bundle that lists a file's MD5.
#include "common/BoundedCommand.h"
#include "e2e/support/GuardWorkers.h"
#include "e2e/support/GuardedImage.h"
#include "e2e/support/SignedBundle.h"
#include "foundation/Log.h"
#include "foundation/SqliteEasy.h"
#include "monitors/support/NobodyProgram.h"
#include "settings/SettingsDatabase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

// The guard keeps to the images made here: its filesystem marks reach no further.
using OnAccessGuardTest = GuardedImageTest;

TEST_F(OnAccessGuardTest, DetectedFileIsBlockedOnOpenAndQuarantinedCleanFileReadsIntact) {
  const std::string infected = std::string(kGuarded) + "/listed.bin";
  const std::string clean = std::string(kGuarded) + "/clean.txt";
  std::ofstream(infected, std::ios::binary) << kHashedContent;
  std::ofstream(clean, std::ios::binary) << "nothing to see\n";
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  ASSERT_NE(daemon.log().find(std::string("| INFO  | Marked: ") + kGuarded + " 0,0\n"), std::string::npos)
      << daemon.log();

  EXPECT_EQ(openInChild(infected), EPERM) << daemon.log();
  EXPECT_TRUE(waitFor([&] { return !fs::exists(infected); })) << daemon.log();
  EXPECT_EQ(quarantinedFileCount(), 1u) << daemon.log();
  EXPECT_EQ(malwareReports(1), (std::vector<std::pair<std::string, std::string>>{{"Test.Hash.5", infected}}))
      << daemon.log();

  std::string content;
  EXPECT_EQ(openInChild(clean, &content), 0);
  EXPECT_EQ(content, "nothing to see\n");

  // A manual scan of the guarded mount runs while the guard does: its opens are the daemon's.
  RunResult scan = runClient({"scan", kGuarded});
  EXPECT_EQ(scan.exitStatus, 0) << scan.err;
  EXPECT_NE(scan.out.find(clean + " : Clean\n"), std::string::npos) << scan.out;
}

// From the moment the daemon says it is ready, a detected file is denied: its marks and the
// guard's start come before that.
TEST_F(OnAccessGuardTest, DetectedFileOpenedOnceTheDaemonIsReadyIsDenied) {
  const std::string infected = std::string(kGuarded) + "/listed.bin";
  // Under its supervisor, and in the foreground, where the service makes the group itself.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"-r"}}) {
    SCOPED_TRACE(arguments.empty() ? "supervised" : "foreground");
    std::ofstream(infected, std::ios::binary) << kHashedContent;
    Daemon daemon;
    ASSERT_TRUE(daemon.start(arguments)) << daemon.log();
    EXPECT_EQ(openInChild(infected), EPERM) << daemon.log();
    // Quarantined and gone before the daemon ends.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(infected); })) << daemon.log();
    const std::string log = daemon.log();
    // A first start holds nobody for its signatures: the marks come with them.
    EXPECT_NE(log.find(" the 0 opens it held for the signatures\n"), std::string::npos) << log;
    // Nothing is marked before the scanner can answer.
    const size_t loaded = log.find(" Scanner ready !\n");
    const size_t marked = log.find(std::string("| INFO  | Marking ") + kGuarded + "\n");
    ASSERT_NE(loaded, std::string::npos) << log;
    ASSERT_NE(marked, std::string::npos) << log;
    EXPECT_GT(marked, loaded) << log;
  }
}

// User nobody runs programs whose files are sparse files of 6 GiB: one from before the launch,
// one started while files are opened. Reading such a program held the guard's marks back for
// minutes on a busy machine, and then every opener behind the verdicts' lock.
TEST_F(OnAccessGuardTest, AUsersHugeProgramNeitherHoldsBackTheMarksNorStallsOpens) {
  const std::string infected = std::string(kGuarded) + "/listed.bin";
  std::ofstream(infected, std::ios::binary) << kHashedContent;
  ASSERT_TRUE(copySleepProgram("/opt/huge-at-start", 6LL << 30));
  ASSERT_TRUE(copySleepProgram("/opt/huge-later", 6LL << 30));
  NobodyProgram atStart("/opt/huge-at-start");
  ASSERT_TRUE(atStart.waitExec()) << "nobody running the sparse program";

  Daemon daemon;
  // Refused (or already taken to quarantine) from the marks on; they wait for the signatures only.
  // The daemon starts on this thread: what it starts dies with the thread that started it.
  auto refused = std::async(std::launch::async, [&] {
    return waitFor(
        [&] {
          const int result = openInChild(infected);
          return result == EPERM || result == ENOENT;
        },
        std::chrono::seconds(20));
  });
  const bool started = daemon.start();
  EXPECT_TRUE(refused.get()) << "the detected file refused within 20 s of the launch\n" << daemon.log();
  ASSERT_TRUE(started) << daemon.log();

  NobodyProgram later("/opt/huge-later");
  ASSERT_TRUE(later.waitExec()) << "nobody running the second sparse program";
  // Over the next seconds the process monitor meets the new program; every first open goes on.
  const std::string bytes(1u << 20, 'x');
  for (int i = 0; i < 30; ++i) {
    const std::string fresh = std::string(kGuarded) + "/fresh" + std::to_string(i);
    std::ofstream(fresh, std::ios::binary) << bytes << i;
    std::string content;
    EXPECT_EQ(openInChild(fresh, &content), 0) << "first open " << i << " answered and allowed\n" << daemon.log();
    EXPECT_EQ(content.size(), bytes.size() + std::to_string(i).size());
    fs::remove(fresh);  // the image is small
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Opens the guard must see although they come by another way than a plain open in this mount
// namespace: each child returns 0 when it read the detected bytes, else the errno that stopped it.
struct OtherWayCase {
  const char* name;
  std::function<int(const std::string& file)> open;
};

int readWhole(int fd) {
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
  }
  const int result = got < 0 ? errno : 0;
  close(fd);
  return result;
}

const OtherWayCase kOtherWays[] = {
    {"SecondMountNamespace",
     [](const std::string& file) {
       if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 125;
       const int fd = ::open(file.c_str(), O_RDONLY);
       return fd < 0 ? errno : readWhole(fd);
     }},
    {"UnlinkedAndReopenedThroughProc",
     [](const std::string& file) {
       const int handle = ::open(file.c_str(), O_PATH);
       if (handle < 0 || unlink(file.c_str()) != 0) return 125;
       const int fd = ::open(("/proc/self/fd/" + std::to_string(handle)).c_str(), O_RDONLY);
       return fd < 0 ? errno : readWhole(fd);
     }},
};

TEST_F(OnAccessGuardTest, DetectedFileReachedAnotherWayIsBlocked) {
  // Written before the start: written while it runs, the guard would take them at their close.
  for (const OtherWayCase& way : kOtherWays)
    std::ofstream(std::string(kGuarded) + "/" + way.name + ".bin", std::ios::binary) << kHashedContent;
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  EXPECT_NE(daemon.log().find("| INFO  | Guard confined to mounts under /opt/\n"), std::string::npos);
  EXPECT_EQ(daemon.log().find("Filesystem mark refused"), std::string::npos) << daemon.log();
  for (const OtherWayCase& way : kOtherWays) {
    SCOPED_TRACE(way.name);
    const std::string infected = std::string(kGuarded) + "/" + way.name + ".bin";
    const pid_t child = fork();
    if (child == 0) {
      alarm(30);
      _exit(way.open(infected));
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EPERM) << daemon.log();
  }
}

TEST_F(OnAccessGuardTest, InfectedFileWrittenByAChildIsQuarantinedAfterClose) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  const std::string written = std::string(kGuarded) + "/written.bin";
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    std::ofstream(written, std::ios::binary) << kHashedContent;
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(written); })) << daemon.log();
}

// A user's process that writes a file through a shared writable mapping, one step at a time as
// the test asks: 'o' opens the file for writing and maps it, 'c' and 'd' write the clean or the
// detected bytes through the mapping, 'f' closes the descriptor (the mapping stays), 'u'
// unmaps. Each step answers one byte, 0 when it went well.
class MappedWriter {
 public:
  MappedWriter(const std::string& path, const std::string& clean) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      alarm(60);
      close(toChild[1]);
      close(fromChild[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      int fd = -1;
      char* view = nullptr;
      for (char step; read(toChild[0], &step, 1) == 1;) {
        char failed = 0;
        if (step == 'o') {
          fd = ::open(path.c_str(), O_RDWR);
          void* mapped =
              fd < 0 ? MAP_FAILED : mmap(nullptr, kHashedContent.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
          failed = mapped == MAP_FAILED;
          view = failed ? nullptr : static_cast<char*>(mapped);
        } else if ((step == 'c' || step == 'd') && view != nullptr) {
          std::memcpy(view, (step == 'c' ? clean : kHashedContent).data(), kHashedContent.size());
        } else if (step == 'f') {
          failed = close(fd) != 0;
        } else if (step == 'u' && view != nullptr) {
          failed = munmap(view, kHashedContent.size()) != 0;
        } else {
          failed = 1;
        }
        if (write(fromChild[1], &failed, 1) != 1) _exit(11);
      }
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
  }
  ~MappedWriter() {
    close(to_);
    close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool step(char what) {
    char failed = 1;
    return write(to_, &what, 1) == 1 && read(from_, &failed, 1) == 1 && failed == 0;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Opens and reads the file as the user nobody: 0 or the open's errno, with what was read.
int readAsNobody(const std::string& path, std::string* content) {
  OpenOutcome outcome = openAsNobody(path);
  *content = std::move(outcome.content);
  return outcome.result;
}

// Writes through a shared mapping, as the README tells them. Pages a writer mapped before the
// file was answered clean take detected bytes with no new time, but the answer is not kept while
// the mapping holds the file open for writing: the next open is scanned and denied. A writer
// that opens and maps the file after a clean answer is not seen until its last close, and that
// is when its mapping is gone: until then a reader gets the detected bytes, after it nobody.
TEST_F(OnAccessGuardTest, WritesThroughASharedMappingPassOnlyAsTheReadmeSays) {
  const std::string clean(kHashedContent.size(), '-');
  const std::string cleanToo(kHashedContent.size(), '=');
  const std::string early = std::string(kGuarded) + "/mapped-early.bin";
  const std::string late = std::string(kGuarded) + "/mapped-late.bin";
  for (const std::string& file : {early, late}) {
    std::ofstream(file, std::ios::binary) << clean;
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  }
  // On disk: the pages the writers dirty are theirs alone, and not written back during the test.
  sync();
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  std::string content;

  MappedWriter before(early, cleanToo);
  ASSERT_TRUE(before.step('o') && before.step('c') && before.step('f'));
  // A clock tick later, so that nothing but the mapping stands in the way of keeping the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(readAsNobody(early, &content), 0) << daemon.log();
  EXPECT_EQ(content, cleanToo);
  ASSERT_TRUE(before.step('d'));
  EXPECT_EQ(readAsNobody(early, &content), EPERM) << daemon.log();
  EXPECT_NE(content, kHashedContent);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(early); })) << daemon.log();

  ASSERT_EQ(readAsNobody(late, &content), 0) << daemon.log();
  EXPECT_EQ(content, clean);
  MappedWriter after(late, cleanToo);
  ASSERT_TRUE(after.step('o') && after.step('d') && after.step('f'));
  EXPECT_EQ(readAsNobody(late, &content), 0) << daemon.log();
  EXPECT_EQ(content, kHashedContent) << "the blind spot the README states has closed: say so there";
  ASSERT_TRUE(after.step('u'));
  EXPECT_TRUE(waitFor([&] { return !fs::exists(late); })) << daemon.log();
  EXPECT_NE(readAsNobody(late, &content), 0);
  EXPECT_NE(content, kHashedContent);
}

TEST_F(OnAccessGuardTest, MountAddedAfterStartIsGuardedAndItsRemovalLeavesTheFirst) {
  const std::string infected = std::string(kGuarded) + "/listed.bin";
  std::ofstream(infected, std::ios::binary) << kHashedContent;
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  const std::string second = "/opt/second";
  fs::create_directories(second);
  ASSERT_EQ(runBounded("truncate -s 32M /opt/second.img && mkfs.ext4 -q -F /opt/second.img >/dev/null 2>&1 && "
                       "mount -o loop /opt/second.img " +
                       second),
            0);
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Marked: " + second + " 0,0\n")) << daemon.log();
  EXPECT_NE(daemon.log().find("| INFO  | New mount point: " + second + "\n"), std::string::npos);
  EXPECT_NE(daemon.log().find("| INFO  | Marking " + second + "\n"), std::string::npos);
  // Written there by this process (not the daemon): vetted after its close, and quarantined.
  std::ofstream(second + "/listed.bin", std::ios::binary) << kHashedContent;
  EXPECT_TRUE(waitFor([&] { return !fs::exists(second + "/listed.bin"); })) << daemon.log();

  // Past a quiet second, so that the change is said at once rather than counted with the next.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  umount2(second.c_str(), MNT_DETACH);
  std::error_code ignored;
  fs::remove("/opt/second.img", ignored);
  EXPECT_TRUE(daemon.waitForLog("| INFO  | Possibly new (un)mounts, going to hanlde them.", 2)) << daemon.log();
  EXPECT_EQ(openInChild(infected), EPERM) << daemon.log();
}

TEST_F(OnAccessGuardTest, GuardSwitchedOffLetsEverythingThrough) {
  const std::string infected = std::string(kGuarded) + "/listed.bin";
  std::ofstream(infected, std::ios::binary) << kHashedContent;
  // Written before the start: the daemon keeps its settings cached for its whole life.
  outputOfChild([] {
    SqliteEasy::initialize(false);
    SettingsDatabase* settings = SettingsDatabase::instance();
    settings->open("/etc/vexo/vexo_001.dat");
    settings->setInt("SG.Active", 0, true);
    settings->setInt("private.SG_finishTime", -1, true);
    settings->close();
    return std::string();
  });
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  std::string content;
  EXPECT_EQ(openInChild(infected, &content), 0) << daemon.log();
  EXPECT_EQ(content, kHashedContent);
  EXPECT_TRUE(fs::exists(infected));
}

// What an unprivileged user's loop over detected files got, shared with it.
struct ReaderTally {
  std::atomic<int64_t> detectedReads{0};
  std::atomic<int64_t> denied{0};
  std::atomic<int64_t> otherFailures{0};
  std::atomic<int64_t> longestWaitUs{0};
  std::atomic<bool> stop{false};
};

// Reads the files again and again as nobody until told to stop; allocates nothing after the fork.
pid_t startDetectedFileReader(const std::vector<std::string>& files, ReaderTally* tally) {
  const pid_t reader = fork();
  if (reader != 0) return reader;
  alarm(900);
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
  char buffer[256];
  while (!tally->stop.load()) {
    for (const std::string& file : files) {
      timespec before{}, after{};
      clock_gettime(CLOCK_MONOTONIC, &before);
      const int fd = ::open(file.c_str(), O_RDONLY);
      clock_gettime(CLOCK_MONOTONIC, &after);
      const int64_t waited = (after.tv_sec - before.tv_sec) * 1000000 + (after.tv_nsec - before.tv_nsec) / 1000;
      if (waited > tally->longestWaitUs.load()) tally->longestWaitUs.store(waited);
      if (fd < 0) {
        ++(errno == EPERM ? tally->denied : tally->otherFailures);
        continue;
      }
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got == static_cast<ssize_t>(kHashedContent.size()) &&
          std::memcmp(buffer, kHashedContent.data(), kHashedContent.size()) == 0)
        ++tally->detectedReads;
      close(fd);
    }
  }
  _exit(0);
}

// The guard stays shut while its worker dies and the next one starts: a user reads detected files
// in a loop while the worker is killed 20 times, twice before it served (the next one then comes
// after a back-off). No read gets the detected bytes and no open waits past the guard's answer
// bound; a clean stop then lifts every mark.
TEST_F(OnAccessGuardTest, GuardStaysShutWhileTheWorkerIsKilledAndRestarted) {
  constexpr int kKills = 20;
  constexpr int kFiles = 8;
  // Detected files stay where they are (the open is denied, nothing deleted), so every pass of
  // the reader meets them again.
  settingsInChild({{"SG.DefAct.Sig.1", 2}, {"SG.DefAct.Sig.2", 1}, {"SG.DefAct.Sig.Quarantine", 0}}, {});
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(std::string(kGuarded) + "/detected" + std::to_string(i) + ".bin");
    std::ofstream(files.back(), std::ios::binary) << kHashedContent;
    chmod(files.back().c_str(), 0644);
  }
  auto* tally =
      new (mmap(nullptr, sizeof(ReaderTally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) ReaderTally;
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  int worker = lastWorkerPid(daemon.log());
  ASSERT_TRUE(waitUntilVetting(daemon, worker)) << daemon.log();
  const pid_t reader = startDetectedFileReader(files, tally);
  ASSERT_GT(reader, 0);
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const bool young = kill == 5 || kill == 12;
    // Killed at any point of its work: scanning held opens, answering, idle.
    if (!young) {
      ASSERT_TRUE(waitUntilVetting(daemon, worker)) << daemon.log();
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    }
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return lastWorkerPid(daemon.log()) != worker; }, std::chrono::seconds(90)))
        << daemon.log();
    worker = lastWorkerPid(daemon.log());
  }
  ASSERT_TRUE(waitUntilVetting(daemon, worker)) << daemon.log();
  // Every kill denied the open the reader was waiting on; the last worker answers a few more.
  const int64_t deniedByKills = tally->denied.load();
  EXPECT_TRUE(waitFor([&] { return tally->denied.load() > deniedByKills + 2; }, std::chrono::seconds(60)));
  tally->stop = true;
  int status = 0;
  waitpid(reader, &status, 0);
  const std::string log = daemon.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(tally->detectedReads.load(), 0) << log;
  EXPECT_GE(deniedByKills, kKills);
  EXPECT_EQ(tally->otherFailures.load(), 0);
  EXPECT_LE(tally->longestWaitUs.load(),
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(32)).count());
  EXPECT_EQ(countOccurrences(log, "was killed by signal 9"), kKills) << log;
  std::printf("%lld opens denied, longest wait %.3f s\n", static_cast<long long>(tally->denied.load()),
              tally->longestWaitUs.load() / 1e6);

  // A clean stop ends the worker, lifts the marks and ends the supervisor, which reaps the worker
  // before it goes.
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  waitpid(daemon.pid(), nullptr, 0);
  EXPECT_NE(daemon.log().find("| ERROR | Server: Client " + std::to_string(worker) + " was killed by signal 15"),
            std::string::npos)
      << daemon.log();
  EXPECT_NE(daemon.log().find("| INFO  | Server: stopped\n"), std::string::npos) << daemon.log();
  EXPECT_NE(::kill(worker, 0), 0);
  std::string content;
  EXPECT_EQ(openInChild(files[0], &content), 0);
  EXPECT_EQ(content, kHashedContent);
  munmap(tally, sizeof(ReaderTally));
}

// A worker restarted over the kept group holds an open made meanwhile until its signatures are in
// service, then vets it: a clean file opens, having waited for the new worker.
TEST_F(OnAccessGuardTest, OpenAtAWorkerRestartIsHeldUntilTheNextWorkerVets) {
  const std::string clean = std::string(kGuarded) + "/clean.txt";
  std::ofstream(clean, std::ios::binary) << "nothing to see\n";
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const int worker = lastWorkerPid(daemon.log());
  ASSERT_TRUE(waitUntilVetting(daemon, worker)) << daemon.log();
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  // Opened once the supervisor has taken the group back: nothing can mistake it for the dead
  // worker's.
  ASSERT_TRUE(waitForWorkerLine(daemon, worker, "| INFO  | Server: Client finished...\n")) << daemon.log();
  std::string content;
  EXPECT_EQ(openInChild(clean, &content), 0) << daemon.log();
  EXPECT_EQ(content, "nothing to see\n");
  const int next = lastWorkerPid(daemon.log());
  ASSERT_NE(next, worker) << daemon.log();
  EXPECT_TRUE(waitForWorkerLine(daemon, next, "| INFO  | Guard vets the 1 opens it held for the signatures\n"))
      << daemon.log();
}

// Without usable signatures the guard vets nothing: it says so once, with the count of the opens it
// let through, and status says so too.
TEST_F(OnAccessGuardTest, WithoutUsableSignaturesTheGuardSaysItIsNotVetting) {
  std::error_code ignored;
  fs::remove("/etc/vexo/vexo_003.dat", ignored);
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(std::string(kGuarded) + "/listed" + std::to_string(i) + ".bin");
    std::ofstream(files.back(), std::ios::binary) << kHashedContent;
  }
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Going to start Guard...\n")) << daemon.log();
  for (const std::string& file : files) EXPECT_EQ(openInChild(file), 0);
  const std::string log = daemon.log();
  EXPECT_EQ(countOccurrences(log,
                             "| ERROR | Guard is not vetting: no usable signatures, opens are let through "
                             "unscanned (1 so far; status shows the running count)\n"),
            1)
      << log;
  const RunResult status = runClient({"status"});
  EXPECT_NE(status.out.find("On-access guard: not vetting, opens are let through unscanned (3 so far)\n"),
            std::string::npos)
      << status.out;
}

// An unprivileged user writing detected files as fast as they can for 10 s: every file is
// still quarantined (the oldest copies making room, root's among them, each eviction of someone
// else's copy named), but the lines that user drives come once a second with a count, so the
// log grows by a few lines a second instead of a few per file.
// A user's flood of detected files, with short paths and with paths of some 3.7 KB: the log
// grows by at most about 2 KB a second whatever the paths, and the quarantine holds exactly its
// limit of copies afterwards, however many stores ran at once.
TEST_F(OnAccessGuardTest, FloodOfDetectedFilesByOneUserKeepsTheLogSmallAndTellsEvictions) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  const std::string rootsFile = std::string(kGuarded) + "/roots.bin";
  std::ofstream(rootsFile, std::ios::binary) << kHashedContent;
  ASSERT_TRUE(waitFor([&] { return !fs::exists(rootsFile) && quarantinedFileCount() == 1; })) << daemon.log();

  std::string longFolder = std::string(kGuarded) + "/long";
  while (longFolder.size() < 3600) longFolder += "/" + std::string(250, 'd');
  const struct {
    const char* name;
    std::string folder;
  } cases[] = {{"short paths", std::string(kGuarded) + "/flood"}, {"long paths", longFolder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& flood = c.folder;
    fs::create_directories(flood);
    for (fs::path at = flood; at.string().size() > std::strlen(kGuarded); at = at.parent_path())
      fs::permissions(at, fs::perms::all);
    const size_t before = daemon.log().size();
    const auto started = std::chrono::steady_clock::now();
    // At least 10 s, and on past them until more files than the quarantine holds are written
    // (within 120 s): a loaded machine slows the writer, not what the test shows.
    const RunResult writer =
        run({"sh", "-c",
             "i=0; start=$(date +%s); now=$start; "
             "while [ $now -lt $((start + 10)) ] || { [ $i -le 150 ] && [ $now -lt $((start + 120)) ]; }; do "
             "printf '%s' \"$0\" > \"$1/f$i\"; i=$((i + 1)); now=$(date +%s); done; echo $i",
             kHashedContent, flood},
            asNobody());
    ASSERT_EQ(writer.exitStatus, 0) << writer.err;
    const int written = std::atoi(writer.out.c_str());
    // Every file written is acted on: the flood ends with an empty folder.
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(flood); }, std::chrono::seconds(120))) << daemon.log();
    const std::string log = daemon.log();
    const size_t growth = log.size() - before;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::printf("flood with %s: %d detected files written, all acted on in %lld s; the log grew by %zu bytes\n", c.name,
                written, static_cast<long long>(seconds.count()), growth);
    ASSERT_GT(written, 150) << "too slow a flood to show anything";
    // All of the user's lines (block, copy, detection, eviction) together at most 2 KB a second,
    // while the files are written and acted on, and the trace's one line a second.
    EXPECT_LT(growth, 2560u * static_cast<size_t>(seconds.count() + 1)) << log.substr(before);
    EXPECT_EQ(quarantinedFileCount(), 100u);
    EXPECT_NE(log.find(" evicted to make room for " + flood.substr(0, kLogTextKeep) +
                       (flood.size() < kLogTextKeep ? "/f" : "")),
              std::string::npos)
        << log.substr(before);
    EXPECT_NE(log.find(" more like it held back since the last)"), std::string::npos) << log.substr(before);
  }
  const std::string log = daemon.log();
  EXPECT_EQ(countOccurrences(log, "| INFO  | Quarantine copy of " + rootsFile + " (Test.Hash.5, "), 1) << log;
  EXPECT_NE(log.find("the quarantine's limit of 100 copies is reached, oldest go first"), std::string::npos);
  EXPECT_NE(log.find(longFolder.substr(0, kLogTextKeep) + "\u2026("), std::string::npos) << log;
}

// A file name holding line feeds can't put lines of its own into the log: every line that names
// the file shows the feeds escaped, and the forged line never stands on a line of its own.
TEST_F(OnAccessGuardTest, AFileNameCannotForgeALogLine) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  ASSERT_EQ(countOccurrences(daemon.log(), "| INFO  | Daemon ready.\n"), 1) << daemon.log();
  const std::string forged = "x\n2001-01-01 00:00:00 | INFO  | Daemon ready.\n";
  const std::string folder = std::string(kGuarded) + "/forge";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  const RunResult writer =
      run({"sh", "-c", "printf '%s' \"$0\" > \"$1/$2\"", kHashedContent, folder, forged}, asNobody());
  ASSERT_EQ(writer.exitStatus, 0) << writer.err;
  EXPECT_TRUE(waitFor([&] { return fs::is_empty(folder); })) << daemon.log();
  const std::string shown = folder + "/x\\n2001-01-01 00:00:00 | INFO  | Daemon ready.\\n";
  EXPECT_TRUE(waitFor([&] { return daemon.log().find(shown) != std::string::npos; })) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_EQ(countOccurrences(log, "\n2001-01-01"), 0) << log;
  EXPECT_EQ(countOccurrences(log, "| INFO  | Daemon ready.\n"), 1) << log;
}

}  // namespace
