// The program facts that process and connection events carry, read through the process's image.
#include "monitors/ExecutableFacts.h"

#include "common/SilentFuseMount.h"
#include "common/SilentMountChecks.h"
#include "foundation/ServiceValues.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/support/ScratchDirectory.h"
#include "monitors/AutorunEvents.h"
#include "support/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// A copy of sleep run by this user, from the test's own folder.
class CopiedSleep {
 public:
  CopiedSleep(const std::string& path, int64_t sparseSize = 0) : path_(path) {
    std::filesystem::copy_file("/bin/sleep", path);
    if (sparseSize > 0) std::filesystem::resize_file(path, static_cast<uintmax_t>(sparseSize));
    chmod(path.c_str(), 0755);
    // Facts of a file changed in the current clock tick are not kept; these are.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with whoever started it, even one a watchdog ended before it could.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      execl(path.c_str(), "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~CopiedSleep() { end(); }
  CopiedSleep(const CopiedSleep&) = delete;
  CopiedSleep& operator=(const CopiedSleep&) = delete;

  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The record of the running program, read once the exec happened (waits at most 30 s).
  bool record(ProcessRecord& out) const {
    for (int i = 0; i < 3000; ++i) {
      ProcessRecord read;
      if (readProcessRecord(pid_, read, false) && read.exePath == path_ && read.image.known) {
        out = read;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

class ExecutableFactsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The file hash cache is made once per process in the data directory of that moment.
    static ScratchDirectory* data = new ScratchDirectory;
    dataDirectory = fromUtf8(data->path() + "/");
  }
  ScratchDirectory dir_;
};

TEST_F(ExecutableFactsTest, TheProgramIsTheFileTheProcessMaps) {
  const std::string program = dir_.file("tool");
  CopiedSleep running(program);
  ProcessRecord record;
  ASSERT_TRUE(running.record(record)) << "the copy of sleep running";

  FileDetails facts;
  fillProgramFacts(record, facts, true);
  EXPECT_EQ(facts.path, fromUtf8(program));
  EXPECT_EQ(facts.size, static_cast<int64_t>(std::filesystem::file_size(program)));
  EXPECT_EQ(facts.hashes.sha256, sha256FileHex(program));
  EXPECT_EQ(facts.hashes.md5, md5FileHex(program));
  EXPECT_FALSE(facts.fileIdentity.empty());
  FileDetails plain;
  fillProgramFacts(record, plain, false);
  EXPECT_TRUE(plain.hashes.sha256.empty()) << "digests only when asked";
  EXPECT_EQ(plain.size, facts.size);

  // A record that names another file than the one the process maps (its pid reused, or the
  // process ran another program since) gets nothing read for it, nor does a record of no image.
  ProcessRecord other = record;
  other.image.inode += 1;
  ProcessRecord none = record;
  none.image = ProgramImage();
  ProcessRecord dash;
  dash.exePath = "-";
  for (const ProcessRecord* unreadable : {&other, &none, &dash}) {
    FileDetails empty;
    fillProgramFacts(*unreadable, empty, true);
    EXPECT_EQ(empty.path, fromUtf8(unreadable->exePath));
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(empty.modifiedTime, 0);
    EXPECT_TRUE(empty.hashes.sha256.empty());
    EXPECT_TRUE(empty.fileIdentity.empty());
  }

  // Ended: what was kept of that very file answers.
  running.end();
  FileDetails kept;
  fillProgramFacts(record, kept, true);
  EXPECT_EQ(kept.hashes.sha256, facts.hashes.sha256);
  EXPECT_EQ(kept.size, facts.size);
}

TEST_F(ExecutableFactsTest, AProgramOverTheByteBoundIsNotRead) {
  const std::string program = dir_.file("big");
  CopiedSleep running(program, kProgramDigestByteLimit + 1);
  ProcessRecord record;
  ASSERT_TRUE(running.record(record)) << "the sparse copy of sleep running";
  FileDetails facts;
  fillProgramFacts(record, facts, true);
  EXPECT_EQ(facts.size, kProgramDigestByteLimit + 1);
  EXPECT_TRUE(facts.hashes.sha256.empty());
  EXPECT_TRUE(facts.hashes.sha1.empty());
  EXPECT_TRUE(facts.hashes.md5.empty());
  EXPECT_FALSE(facts.fileIdentity.empty());
}

// A file an autostart entry, a crontab or a unit names is hashed within the programs' bounds: one
// a user made huge or sparse has the facts of a file that cannot be read, digests aside.
TEST_F(ExecutableFactsTest, ANamedFileOverTheByteBoundIsNotRead) {
  const struct {
    const char* name;
    int64_t size;
    bool digests;
  } cases[] = {{"small", 4096, true}, {"past the bound", kProgramDigestByteLimit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.file("named");
    std::filesystem::remove(file);
    std::ofstream(file) << "#!/bin/sh\n";
    std::filesystem::resize_file(file, static_cast<uintmax_t>(c.size));
    FileDetails byPath;
    EXPECT_EQ(fillAutorunFileFacts(file, byPath, true), NamedPath::Reached);
    FileDetails rootsName;
    EXPECT_TRUE(fillNamedFileFacts(file, 0, rootsName, true));
    for (const FileDetails* facts : {&byPath, &rootsName}) {
      EXPECT_EQ(facts->size, c.size);
      EXPECT_EQ(facts->hashes.sha256.empty(), !c.digests);
      EXPECT_EQ(facts->hashes.md5.empty(), !c.digests);
      EXPECT_FALSE(facts->fileIdentity.empty());
    }
  }
}

// A program on a FUSE file system a user serves is never opened: it has the facts of a file that
// cannot be read, found without asking that file system anything. A program elsewhere whose
// reported path leads onto such a mount now (one mounted over its folder since it started) is
// still read through its image; only the storage type, which goes by the path, stays unknown.
TEST_F(ExecutableFactsTest, NothingIsAskedOfAMountAUserServes) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string served = dir_.file("served");
  std::ofstream(served) << "a program's place";
  const std::string folder = dir_.file("bin");
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/tool";
  const std::string digest = sha256FileHex("/bin/sleep");
  const auto size = static_cast<int64_t>(std::filesystem::file_size("/bin/sleep"));
  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"a program on nobody's mount",
       [&]() -> std::string {
         SilentFuseMount over(served, 65534, true);
         if (!over.ok()) return "setup: " + over.error();
         // Stepping onto the mount's root, and its cached status, ask nothing.
         const UniqueFd image(::open(served.c_str(), O_PATH | O_CLOEXEC));
         struct statx cached {};
         if (::statx(image.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &cached) != 0)
           return "setup: statx";
         ProcessRecord record;
         record.pid = static_cast<int32_t>(::getpid());
         record.uid = 65534;
         record.exePath = served;
         record.image.known = true;
         record.image.device = makedev(cached.stx_dev_major, cached.stx_dev_minor);
         record.image.inode = cached.stx_ino;
         FileDetails facts;
         fillProgramFactsOfImage(image.get(), record, facts, true);
         if (facts.path != fromUtf8(served)) return "path";
         if (facts.size != 0 || facts.modifiedTime != 0 || !facts.hashes.sha256.empty() ||
             !facts.fileIdentity.empty() || facts.partition.totalSize != 0)
           return "facts of a file that was not to be read";
         return {};
       }},
      {"a program whose folder nobody's mount covers since it started",
       [&]() -> std::string {
         CopiedSleep running(program);
         ProcessRecord record;
         if (!running.record(record)) return "setup: the copy of sleep running";
         SilentFuseMount over(folder, 65534);
         if (!over.ok()) return "setup: " + over.error();
         FileDetails facts;
         fillProgramFacts(record, facts, true);
         std::string failure;
         if (facts.size != size || facts.hashes.sha256 != digest || facts.fileIdentity.empty())
           failure += " the image was not read;";
         if (facts.partition.storageType != kStorageUnknown) failure += " a storage type by a path leading elsewhere;";
         return failure;
       }},
  };
  for (const std::string& failure : runBesideSilentMounts({}, checks)) ADD_FAILURE() << failure;
}

}  // namespace
