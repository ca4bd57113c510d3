// The guard's threads and the seen-file report never wait on a FUSE file system a user serves: a
// user may mount one over a folder of any name the daemon holds (a file's, a mount point's) at
// any time, and whatever looks inside it waits until their server answers. Every case runs in a
// fresh start of the test program, in a mount namespace of its own, under a watchdog: a wait is a
// failure that names the step.
#include "protection/FanotifyAccessGuard.h"
#include "protection/FileChangeDispatcher.h"

#include "cloud/FileFacts.h"
#include "cloud/FileDetails.h"
#include "common/SilentFuseMount.h"
#include "common/SilentMountChecks.h"
#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

class UserMountsNeverAskedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // The hash cache the checks make lives in a data directory of the test's own.
    dataDirectory = fromUtf8(data_.path() + "/");
  }

  static void expectNoFailures(const std::vector<std::string>& failures) {
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
  }

  // A file of the tree, written now, and the descriptor and status of it opened before any
  // mount covers it.
  struct Held {
    std::string path;
    UniqueFd fd;
    struct stat status {};
  };
  Held hold(const std::string& relative, const std::string& content) {
    Held held;
    held.path = tree_.write(relative, content);
    held.fd.reset(::open(held.path.c_str(), O_RDONLY | O_CLOEXEC));
    ::fstat(held.fd.get(), &held.status);
    return held;
  }

  TempDir data_;
  TempDir tree_;
};

// The guard names an opened file by the path the kernel gives for its descriptor, and vouches for
// that name only while it leads to the very file; a name whose way a user's mount covers now is
// shown unverified, found so without asking that mount anything.
TEST_F(UserMountsNeverAskedTest, TheGuardNamesFilesBelowAUsersMountUnverified) {
  const struct {
    const char* name;
    const char* file;     // opened before the mount is made
    const char* covered;  // where nobody's mount then stands ("" none)
    bool fileRoot;
    bool verified;
  } cases[] = {
      {"nothing covers the way", "plain/sub/kept.bin", "", false, true},
      {"a folder of the name covered", "dir/sub/file.bin", "dir", false, false},
      {"the folder holding it covered", "near/file.bin", "near", false, false},
      {"the file itself covered", "covered.bin", "covered.bin", true, false},
  };
  std::vector<std::pair<std::string, SilentMountCheck>> checks;
  std::vector<Held> files;
  for (const auto& each : cases) files.push_back(hold(each.file, "bytes"));
  for (size_t at = 0; at < std::size(cases); ++at) {
    const auto& each = cases[at];
    checks.emplace_back(each.name, [&, each, at]() -> std::string {
      const Held& file = files[at];
      const std::string covered = *each.covered == '\0' ? std::string() : tree_ / each.covered;
      std::unique_ptr<SilentFuseMount> mount;
      if (!covered.empty()) {
        mount = std::make_unique<SilentFuseMount>(covered, 65534, each.fileRoot);
        if (!mount->ok()) return "setup: " + mount->error();
      }
      const std::string name = FanotifyAccessGuard::nameOfOpenFile(file.fd.get(), file.status);
      const std::string expected = each.verified ? file.path : "(unverified) " + file.path;
      return name == expected ? std::string() : "named \"" + name + "\"";
    });
  }
  expectNoFailures(runBesideSilentMounts({}, checks));
}

// The guard reaches each mount point it marks without entering a user's mount: a point covered by
// nobody's mount (stacked over the file system the table lists there, as over a user's own USB
// stick), or below a folder so covered, is left unmarked with a line saying why, and the guard
// still comes up. No mark reaches the kernel here: the mark call stands in for it.
TEST_F(UserMountsNeverAskedTest, TheGuardMarksNoPointAUsersMountCovers) {
  const std::string stick = tree_ / "media/stick", below = tree_ / "home/img", plain = tree_ / "plain";
  for (const std::string& point : {stick, below, plain}) std::filesystem::create_directories(point);
  const std::string table = tree_.write("mounts", "/dev/sdz1 " + stick + " ext4 rw 0 0\n/dev/loop9 " + below +
                                                      " ext4 rw 0 0\n/dev/vdz " + plain + " ext4 rw 0 0\n");
  const std::string log = tree_ / "guard.log";
  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"the guard comes up beside covered mount points", [&]() -> std::string {
         SilentFuseMount overStick(stick, 65534), overHome(tree_ / "home", 65534);
         if (!overStick.ok() || !overHome.ok()) return "setup: " + overStick.error() + overHome.error();
         // The point nothing covers is a mount's root, as a listed point is.
         if (::mount("plain", plain.c_str(), "tmpfs", 0, nullptr) != 0) return "setup: tmpfs";
         std::mutex callsMutex;
         std::vector<std::string> marked;
         FanotifyGuardOptions options;
         options.mountTable = table;
         options.mountPrefix = tree_.path() + "/";
         options.markCall = [&](int, unsigned flags, uint64_t, int, const char* path) {
           std::lock_guard lock(callsMutex);
           if ((flags & FAN_MARK_ADD) != 0 && (flags & FAN_MARK_IGNORED_MASK) == 0) {
             // The point as the call reached it: the descriptor link's target.
             std::error_code unreadable;
             marked.push_back(std::filesystem::read_symlink(path, unreadable).string());
           }
           return 0;
         };
         FileChangeDispatcher dispatcher({});
         options.dispatcher = &dispatcher;
         const int savedErr = ::dup(2);
         const UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
         ::dup2(logFd.get(), 2);
         std::vector<std::string> points;
         bool ready = false;
         {
           AccessVerdictFn allow = [](const AccessEvent&) { return int32_t{0}; };
           FanotifyAccessGuard guard(options);
           guard.init(&allow);
           ready = guard.waitUntilReady(std::chrono::seconds(10));
           points = guard.markedMounts();
           guard.finalize();
         }
         ::dup2(savedErr, 2);
         ::close(savedErr);
         // Gone before the test's folders are removed.
         ::umount2(plain.c_str(), MNT_DETACH);
         std::ifstream in(log);
         const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         std::string failure;
         if (!ready) failure += " not ready;";
         if (points != std::vector<std::string>{plain}) failure += " marked points wrong;";
         if (marked != std::vector<std::string>{plain}) failure += " mark calls reached the wrong points;";
         for (const std::string& point : {stick, below})
           if (text.find("Cannot reach " + point + " for its mark: it is on a FUSE file system that a user serves") ==
               std::string::npos)
             failure += " no line for " + point + ";";
         return failure.empty() ? failure : failure + "\n" + text;
       }}};
  expectNoFailures(runBesideSilentMounts({}, checks));
}

// A seen record, and the facts of a file an event names, for a file a user's mount has covered
// since: the record is left out as a file gone meanwhile, the named file has the facts of one that
// cannot be read, and a file still held open is read through its descriptor alone.
TEST_F(UserMountsNeverAskedTest, SeenFilesBelowAUsersMountAreNotReachedByName) {
  Held script = hold("dir/tool.sh", "#!/bin/sh\necho seen\n");
  ASSERT_EQ(::fchmod(script.fd.get(), 0755), 0);
  ::fstat(script.fd.get(), &script.status);
  const std::string digest = sha256FileHex(script.path);
  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"facts below a user's mount", [&]() -> std::string {
         SilentFuseMount over(tree_ / "dir", 65534);
         if (!over.ok()) return "setup: " + over.error();
         std::string failure;
         SeenFileRecord record;
         record.path = script.path;
         record.pid = static_cast<int32_t>(::getpid());
         if (FileChangeDispatcher::reportSeenFile(record)) failure += " a seen record was reported;";
         const FileDetails named = FileChangeDispatcher::fileDetails(fromUtf8(script.path));
         if (named.path != fromUtf8(script.path) || named.size != 0 || named.modifiedTime != 0 ||
             !named.hashes.sha256.empty() || !named.fileIdentity.empty())
           failure += " the named file had facts;";
         if (serializeFileInfo(named).value("Status", "") != "FileNotFound") failure += " the named file was found;";
         const FileDetails held = seenFileDetailsOf(script.fd.get(), script.path);
         if (held.size != script.status.st_size || held.hashes.sha256 != digest)
           failure += " the held file was not read through its descriptor;";
         if (held.partition.storageType != kStorageUnknown) failure += " a storage type for a name leading elsewhere;";
         return failure;
       }}};
  expectNoFailures(runBesideSilentMounts({}, checks));
}

}  // namespace
