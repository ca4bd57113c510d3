// Ways around the fanotify guard, each tried as an attacker would on a guarded file system, and
// the marks and names that close them.
#include "protection/FanotifyAccessGuard.h"
#include "protection/support/FanotifyGuardFixture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fanotifytest;

// Files of the bypass cases, written by this (the guard's own, never vetted) process.
std::string writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// Opens `path` read-only and reads it whole: 0, or the errno of the first failing call.
int openAndRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[256];
  const int result = read(fd, buffer, sizeof buffer) < 0 ? errno : 0;
  close(fd);
  return result;
}

// An attack this machine does not let an unprivileged user make.
constexpr int kNotPossibleHere = 200;

struct BypassCase {
  const char* name;
  // Run by the test; what it runs in another process returns 0 when the detected bytes were read
  // or run, else the errno that stopped it.
  std::function<int(const std::string& dir)> attack;
};

const BypassCase kBypassCases[] = {
    {"OtherMountNamespaceAsRoot",
     [](const std::string& dir) {
       const std::string file = writeFile(dir + "/ns-root.bin", "bad bytes");
       return inGrandchild([&]() -> int {
         if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 125;
         return openAndRead(file);
       });
     }},
    {"OtherUserAndMountNamespaceAsNobody",
     [](const std::string& dir) {
       const std::string file = writeFile(dir + "/ns-nobody.bin", "bad bytes");
       chmod(file.c_str(), 0644);
       return inGrandchild([&]() -> int {
         if (setgid(65534) != 0 || setuid(65534) != 0) return 125;
         if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNotPossibleHere;
         return openAndRead(file);
       });
     }},
    {"UnlinkedThenReopenedThroughProc",
     [](const std::string& dir) {
       const std::string file = writeFile(dir + "/unlinked.bin", "bad bytes");
       return inGrandchild([&]() -> int {
         const int handle = ::open(file.c_str(), O_PATH | O_CLOEXEC);
         if (handle < 0 || unlink(file.c_str()) != 0) return 125;
         return openAndRead("/proc/self/fd/" + std::to_string(handle));
       });
     }},
    {"UnnamedFileRunByDescriptor",
     [](const std::string& dir) {
       std::ifstream in("/bin/true", std::ios::binary);
       const std::string program = std::string(std::istreambuf_iterator<char>(in), {}) + "bad bytes";
       return inGrandchild([&]() -> int {
         const int writer = ::open(dir.c_str(), O_TMPFILE | O_RDWR, 0700);
         if (writer < 0 || write(writer, program.data(), program.size()) != static_cast<ssize_t>(program.size()))
           return 125;
         // A program open for writing cannot run: it runs from a read-only descriptor of its own.
         const int runnable = ::open(("/proc/self/fd/" + std::to_string(writer)).c_str(), O_RDONLY);
         if (runnable < 0) return errno;
         close(writer);
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         char* const envp[] = {nullptr};
         fexecve(runnable, argv, envp);
         return errno;
       });
     }},
    {"PathLongerThanAPage",
     [](const std::string& dir) {
       // 20 folders of 250 bytes: the file's path is over 5,000 bytes long.
       const std::string folder(250, 'd');
       int at = ::open(dir.c_str(), O_DIRECTORY | O_CLOEXEC);
       for (int level = 0; level < 20 && at >= 0; ++level) {
         mkdirat(at, folder.c_str(), 0755);
         const int next = openat(at, folder.c_str(), O_DIRECTORY | O_CLOEXEC);
         close(at);
         at = next;
       }
       const int out = openat(at, "deep.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
       if (out < 0 || write(out, "bad bytes", 9) != 9) return 125;
       close(out);
       const int status = inGrandchild([&]() -> int {
         const int fd = openat(at, "deep.bin", O_RDONLY | O_CLOEXEC);
         if (fd < 0) return errno;
         close(fd);
         return 0;
       });
       close(at);
       return status;
     }},
    {"DetectedFileRenamedOverANameOpenedClean",
     [](const std::string& dir) {
       const std::string name = writeFile(dir + "/renamed-over.bin", "clean bytes");
       if (inGrandchild([&] { return openAndRead(name); }) != 0) return 125;
       rename(writeFile(dir + "/renamed-in.tmp", "bad bytes").c_str(), name.c_str());
       return inGrandchild([&] { return openAndRead(name); });
     }},
    {"CleanFileRewrittenWhileItsWriterKeepsItOpen",
     [](const std::string& dir) {
       const std::string name = writeFile(dir + "/rewritten.bin", "clean bytes");
       return inGrandchild([&]() -> int {
         const int writer = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
         if (writer < 0) return 125;
         if (pwrite(writer, "bad", 3, 0) != 3) return 124;
         const int result = openAndRead(name);
         close(writer);
         return result;
       });
     }},
    {"DetectedBytesWrittenThroughASharedMapping",
     [](const std::string& dir) {
       const std::string name = writeFile(dir + "/mapped.bin", "clean bytes");
       return inGrandchild([&]() -> int {
         const int writer = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
         if (writer < 0) return 125;
         void* view = mmap(nullptr, 11, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0);
         if (view == MAP_FAILED) return 124;
         std::memcpy(view, "bad", 3);
         const int result = openAndRead(name);
         munmap(view, 11);
         close(writer);
         return result;
       });
     }},
    {"DetectedBytesWrittenThroughPagesMappedBeforeACleanAnswer",
     [](const std::string& dir) {
       const std::string name = writeFile(dir + "/mapped-early.bin", "clean bytes");
       return inGrandchild([&]() -> int {
         const int writer = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
         if (writer < 0) return 125;
         auto* view = static_cast<char*>(mmap(nullptr, 11, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0));
         if (view == MAP_FAILED) return 124;
         // Written through the mapping and closed: only the mapping is left, its page dirty and
         // writable, and the file's times those of that write.
         std::memcpy(view, "CLEAN", 5);
         close(writer);
         // Answered clean a clock tick later, at a reader's open ...
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         if (openAndRead(name) != 0) return 123;
         // ... then changed through the same page, which takes the write without a fault, so
         // without a new modification time.
         std::memcpy(view, "bad", 3);
         const int result = openAndRead(name);
         munmap(view, 11);
         return result;
       });
     }},
    {"DetectedFileRenamedAwayWhileItsOpenWaits",
     [](const std::string& dir) {
       const std::string name = writeFile(dir + "/waiting.bin", "bad bytes");
       verdictDelayMs = 300;
       int result = 125;
       std::thread opener([&] { result = inGrandchild([&] { return openAndRead(name); }); });
       // The open is with a worker (its verdict under way) before the name changes.
       const bool waiting = waitFor([&] { return !eventsFor(name).empty(); });
       rename(name.c_str(), (dir + "/waiting-moved.bin").c_str());
       writeFile(name, "clean bytes");
       opener.join();
       verdictDelayMs = 0;
       if (!waiting) return 126;
       // Nor is the moved file let through later.
       const int later = inGrandchild([&] { return openAndRead(dir + "/waiting-moved.bin"); });
       return result == EPERM ? later : result;
     }},
};

void PrintTo(const BypassCase& c, std::ostream* out) { *out << c.name; }

class FanotifyBypassTest : public FanotifyGuardTest, public ::testing::WithParamInterface<BypassCase> {};

TEST_P(FanotifyBypassTest, DetectedBytesAreNeverReadOrRun) {
  auto guard = makeGuard();
  ASSERT_TRUE(guard->blocksOnOpen()) << "this kernel gives no permission events";
  const std::string dir = base_ + "/mnt/first/" + GetParam().name;
  fs::create_directories(dir);
  chmod(dir.c_str(), 0755);
  const int result = GetParam().attack(dir);
  guard->finalize();
  if (result == kNotPossibleHere) GTEST_SKIP() << "no user namespaces for unprivileged users here";
  EXPECT_EQ(result, EPERM);
}

INSTANTIATE_TEST_SUITE_P(WaysAround, FanotifyBypassTest, ::testing::ValuesIn(kBypassCases),
                         [](const ::testing::TestParamInfo<BypassCase>& info) { return info.param.name; });

// More openers than the guard can hold at once: those it cannot hold are denied, not let through.
TEST_F(FanotifyGuardTest, OpensPastWhatTheGuardCanHoldAreDeniedNotLetThrough) {
  auto guard = makeGuard(true, 2);
  const std::string file = writeFile(base_ + "/mnt/first/crowded.bin", "bad bytes");
  verdictDelayMs = 50;
  std::vector<std::thread> openers;
  std::atomic<int> readBytes{0};
  for (int c = 0; c < 8; ++c)
    openers.emplace_back([&] {
      if (inGrandchild([&] { return openAndRead(file); }) == 0) ++readBytes;
    });
  for (std::thread& opener : openers) opener.join();
  EXPECT_EQ(readBytes.load(), 0);
  guard->finalize();
}

// Where the kernel refuses filesystem marks the mount alone is marked, with one line saying so:
// blocked in this namespace, not seen from another.
TEST_F(FanotifyGuardTest, FilesystemMarkRefusedFallsBackToTheMountAndSaysSo) {
  ::testing::internal::CaptureStderr();
  auto guard = makeGuard(true, 0, [](int fd, unsigned flags, uint64_t mask, int dirFd, const char* path) {
    if ((flags & FAN_MARK_FILESYSTEM) != 0 && (flags & FAN_MARK_ADD) != 0 && (flags & FAN_MARK_IGNORED_MASK) == 0) {
      errno = EXDEV;
      return -1;
    }
    return fanotify_mark(fd, flags, mask, dirFd, path);
  });
  const std::string first = base_ + "/mnt/first";
  const std::string file = writeFile(first + "/fallback.bin", "bad bytes");
  const int here = inGrandchild([&] { return openAndRead(file); });
  const int elsewhere = inGrandchild([&]() -> int {
    if (unshare(CLONE_NEWNS) != 0) return 125;
    return openAndRead(file);
  });
  guard->stop();
  const int stopped = inGrandchild([&] { return openAndRead(file); });
  guard->start();
  const int restarted = inGrandchild([&] { return openAndRead(file); });
  const std::vector<std::string> mountMarked = guard->mountMarkedMounts();
  guard->finalize();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mountMarked, std::vector<std::string>{first});
  EXPECT_EQ(here, EPERM);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(restarted, EPERM);
  const std::string line = "| ERROR | Filesystem mark refused on " + first + " (18)";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

// The name given to the verdict is the file's own only where it leads to the opened file.
TEST_F(FanotifyGuardTest, NamesOnlyWhatLeadsToTheOpenedFile) {
  const std::string dir = base_ + "/mnt/first/names";
  fs::create_directories(dir);
  const std::string kept = writeFile(dir + "/kept.bin", "x");
  const std::string gone = writeFile(dir + "/gone.bin", "x");
  const int keptFd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
  const int goneFd = ::open(gone.c_str(), O_RDONLY | O_CLOEXEC);
  unlink(gone.c_str());
  struct stat keptStatus {
  }, goneStatus{};
  fstat(keptFd, &keptStatus);
  fstat(goneFd, &goneStatus);
  EXPECT_EQ(FanotifyAccessGuard::nameOfOpenFile(keptFd, keptStatus), kept);
  EXPECT_EQ(FanotifyAccessGuard::nameOfOpenFile(goneFd, goneStatus), "(unverified) " + gone + " (deleted)");
  // Another file now has the name.
  rename(writeFile(dir + "/other.bin", "y").c_str(), kept.c_str());
  EXPECT_EQ(FanotifyAccessGuard::nameOfOpenFile(keptFd, keptStatus), "(unverified) " + kept + " (deleted)");
  // Moved, the file is named where it went.
  const std::string movedFrom = writeFile(dir + "/moved.bin", "z");
  const int movedFd = ::open(movedFrom.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat movedStatus {};
  fstat(movedFd, &movedStatus);
  rename(movedFrom.c_str(), (dir + "/moved-to.bin").c_str());
  writeFile(movedFrom, "w");
  EXPECT_EQ(FanotifyAccessGuard::nameOfOpenFile(movedFd, movedStatus), dir + "/moved-to.bin");
  close(movedFd);
  close(keptFd);
  close(goneFd);
}

// The process that started the daemon and runs the same program (its supervisor) never waits on a
// worker: its opens are answered at once. Anybody else's are vetted.
TEST_F(FanotifyGuardTest, TheSupervisorsOpensAreAnsweredAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // The guard runs in a forked child of this many-threaded program; the sanitizer's allocator
  // has no fork handlers, so a lock another thread held at the fork hangs the child. The
  // release build runs this test.
  GTEST_SKIP() << "a whole guard in a forked child is not safe under the address sanitizer";
#endif
  const std::string file = writeFile(base_ + "/mnt/first/supervisor.bin", "bad bytes");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t daemon = fork();
  if (daemon == 0) {
    // The guard runs in a child of this process, which runs the same program.
    FanotifyGuardOptions options;
    options.mountPrefix = base_ + "/mnt/";
    options.dispatcher = &dispatcher_;
    FanotifyAccessGuard guard(options);
    guard.init(&slot_);
    char byte = guard.waitUntilReady(10s) ? 'r' : 'f';
    guard.start();
    if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1) _exit(1);
    guard.finalize();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const int own = openAndRead(file);
  const int other = inGrandchild([&] { return openAndRead(file); });
  ASSERT_EQ(write(done[1], "d", 1), 1);
  waitpid(daemon, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  EXPECT_EQ(byte, 'r');
  EXPECT_EQ(own, 0);
  EXPECT_EQ(other, EPERM);
}

}  // namespace
