#include "foundation/VerifiedPath.h"

#include "common/DeepNest.h"
#include "common/SilentFuseMount.h"
#include "foundation/FileHelpers.h"
#include "foundation/UserServedMounts.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

FileIdentity identityOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return FileIdentity{};
  return FileIdentity::of(status);
}

// A user's folder "home/box" holding "evil", and an "outside" folder (standing for /etc) with a
// file of the same name that no action may ever touch.
struct Fixture {
  ScratchDirectory dir;
  std::string box = dir / "home/box";
  std::string file = dir.write("home/box/evil", "scanned bytes");
  std::string outside = dir.write("outside/evil", "precious bytes");
  FileIdentity scanned = identityOf(file);

  void swapFolderForLink() const {
    ASSERT_EQ(::rename(box.c_str(), (box + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), box.c_str()), 0);
  }
  bool outsideIntact() const { return readWhole(outside) == "precious bytes"; }
  // "link" to the file, "dangling" to nothing and "folder-link" to "home".
  void makeLinks() const {
    ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink("home", (dir / "folder-link").c_str()), 0);
  }
};

TEST(VerifiedPath, EveryActionRefusesWhatIsNoLongerTheScannedFile) {
  struct Case {
    const char* name;
    std::function<void(const Fixture&)> change;  // made between the scan and the action
    PathCheck expected;
  } cases[] = {
      {"unchanged", [](const Fixture&) {}, PathCheck::Reached},
      {"folder swapped for a link", [](const Fixture& f) { f.swapFolderForLink(); }, PathCheck::LinkOnTheWay},
      {"file replaced by a link",
       [](const Fixture& f) {
         ASSERT_EQ(::unlink(f.file.c_str()), 0);
         ASSERT_EQ(::symlink(f.outside.c_str(), f.file.c_str()), 0);
       },
       PathCheck::LinkOnTheWay},
      {"another file renamed over the name",
       [](const Fixture& f) {
         const std::string other = f.dir.write("home/box/other", "other bytes");
         ASSERT_EQ(::rename(other.c_str(), f.file.c_str()), 0);
       },
       PathCheck::NotTheScannedFile},
      {"file gone", [](const Fixture& f) { ASSERT_EQ(::unlink(f.file.c_str()), 0); }, PathCheck::Missing},
      {"folder gone", [](const Fixture& f) { ASSERT_EQ(::rename(f.box.c_str(), (f.box + ".moved").c_str()), 0); },
       PathCheck::Missing},
  };
  using Act = std::function<PathCheck(const VerifiedPath&, const FileIdentity&)>;
  const struct {
    const char* name;
    Act act;
  } actions[] = {
      {"check", [](const VerifiedPath& p, const FileIdentity& i) { return p.check(i); }},
      {"unlink", [](const VerifiedPath& p, const FileIdentity& i) { return p.unlink(i); }},
      {"read",
       [](const VerifiedPath& p, const FileIdentity& i) {
         UniqueFd file;
         const PathCheck check = p.openForReading(i, file);
         EXPECT_EQ(file.valid(), check == PathCheck::Reached);
         return check;
       }},
      {"rename", [](const VerifiedPath& p, const FileIdentity& i) { return p.renameTo(i, p.directory(), "renamed"); }},
  };
  for (const auto& c : cases) {
    for (const auto& action : actions) {
      SCOPED_TRACE(std::string(c.name) + " / " + action.name);
      Fixture f;
      c.change(f);
      const VerifiedPath target = VerifiedPath::resolve(f.file);
      EXPECT_EQ(action.act(target, f.scanned), c.expected);
      EXPECT_TRUE(f.outsideIntact());
      struct stat status {};
      EXPECT_EQ(::lstat(f.outside.c_str(), &status), 0);
    }
  }
}

TEST(VerifiedPath, ResolvingAfterTheSwapRefusesAndTheFolderKeepsItsFile) {
  Fixture f;
  const VerifiedPath before = VerifiedPath::resolve(f.file);
  f.swapFolderForLink();
  // Reached before the swap: the descriptor still holds the folder the scan saw, and the
  // scanned file in it is what is acted on, wherever the folder went.
  EXPECT_EQ(before.unlink(f.scanned), PathCheck::Reached);
  EXPECT_TRUE(f.outsideIntact());
  const VerifiedPath after = VerifiedPath::resolve(f.file);
  EXPECT_EQ(after.folderState(), PathCheck::LinkOnTheWay);
}

TEST(VerifiedPath, UnknownIdentityTakesWhatIsThereButNoLink) {
  Fixture f;
  EXPECT_EQ(VerifiedPath::resolve(f.file).check(FileIdentity{}), PathCheck::Reached);
  f.swapFolderForLink();
  EXPECT_EQ(VerifiedPath::resolve(f.file).unlink(FileIdentity{}), PathCheck::LinkOnTheWay);
  EXPECT_TRUE(f.outsideIntact());
}

TEST(VerifiedPath, RefusesPathsThatNameNoFileInAFolder) {
  for (const char* path : {"", "relative/file", "/", "/tmp/", "/tmp/.", "/tmp/.."}) {
    SCOPED_TRACE(path);
    EXPECT_NE(VerifiedPath::resolve(path).check(FileIdentity{}), PathCheck::Reached);
  }
}

TEST(VerifiedPath, ReachesFilesUnderPathsOfAnyLength) {
  ScratchDirectory dir;
  constexpr int kLevels = 2100;
  const std::string deepest = makeDeepNest(dir.path(), kLevels, "level");
  ASSERT_FALSE(deepest.empty());
  ASSERT_TRUE(writeIntoDeepNest(dir.path(), kLevels, "evil", "deep bytes", "level"));
  const std::string file = deepest + "/evil";
  ASSERT_GT(file.size(), 8192u);

  PathCheck check = PathCheck::Failed;
  UniqueFd read(openFileNoLinks(file, FileIdentity{}, &check));
  ASSERT_TRUE(read.valid()) << describePathCheck(check);
  char bytes[16] = {};
  EXPECT_EQ(::read(read.get(), bytes, sizeof bytes), 10);
  EXPECT_EQ(std::string(bytes), "deep bytes");

  struct stat status {};
  ASSERT_EQ(::fstat(read.get(), &status), 0);
  const VerifiedPath target = VerifiedPath::resolve(file);
  EXPECT_EQ(target.unlink(FileIdentity::of(status)), PathCheck::Reached);
  EXPECT_FALSE(existsInDeepNest(dir.path(), kLevels, "evil", "level"));

  // A link half-way down ends the walk as a link at the top does.
  UniqueFd middle(openFolderNoLinks(dir.path() + "/level/level", O_PATH, &check));
  ASSERT_TRUE(middle.valid());
  ASSERT_EQ(::renameat(middle.get(), "level", middle.get(), "moved"), 0);
  ASSERT_EQ(::symlinkat("moved", middle.get(), "level"), 0);
  EXPECT_EQ(openFolderNoLinks(deepest, O_PATH, &check), -1);
  EXPECT_EQ(check, PathCheck::LinkOnTheWay);
  removeRecursive(dir.path() + "/level");
}

TEST(VerifiedPath, DescriptorPathLeadsToTheVerifiedFolder) {
  Fixture f;
  const VerifiedPath target = VerifiedPath::resolve(f.file);
  const std::string viaDescriptor = target.descriptorPath();
  ASSERT_FALSE(viaDescriptor.empty());
  f.swapFolderForLink();
  EXPECT_EQ(readWhole(viaDescriptor), "scanned bytes");
}

// Whether a name still leads to a file someone holds open: only the very file, reached with no
// link on the way, whether the kernel's caches hold the whole way or not.
TEST(VerifiedPath, APathLeadsOnlyToTheFileItNamesNow) {
  Fixture f;
  struct stat held {};
  ASSERT_EQ(::stat(f.file.c_str(), &held), 0);
  EXPECT_TRUE(pathLeadsTo(f.file, held.st_dev, held.st_ino));
  EXPECT_TRUE(pathLeadsTo(f.dir / "home/./box/evil", held.st_dev, held.st_ino));
  EXPECT_FALSE(pathLeadsTo(f.outside, held.st_dev, held.st_ino)) << "another file";
  EXPECT_FALSE(pathLeadsTo(f.dir / "home/box/missing", held.st_dev, held.st_ino));
  EXPECT_FALSE(pathLeadsTo("home/box/evil", held.st_dev, held.st_ino)) << "a relative path";
  ASSERT_EQ(::symlink(f.file.c_str(), (f.dir / "link").c_str()), 0);
  EXPECT_FALSE(pathLeadsTo(f.dir / "link", held.st_dev, held.st_ino)) << "a link to it";
  // Moved away, the file is no longer named there, and a link now stands on the way.
  const std::string moved = f.dir / "home/box.moved/evil";
  f.swapFolderForLink();
  EXPECT_FALSE(pathLeadsTo(f.file, held.st_dev, held.st_ino));
  EXPECT_TRUE(pathLeadsTo(moved, held.st_dev, held.st_ino));
}

// Whether anything stands at a path, links followed as stat follows them.
TEST(VerifiedPath, APathIsReachableWhereStatWouldFindSomething) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.makeLinks());
  const struct {
    std::string path;
    bool reachable;
  } cases[] = {
      {f.file, true},
      {f.box, true},
      {f.dir / "link", true},
      {f.dir / "folder-link/box/evil", true},
      {f.dir / "folder-link/box/../box/evil", true},
      {f.dir / "dangling", false},
      {f.dir / "home/box/missing", false},
      {f.dir / "home/box/evil/below", false},
      {"home/box/evil", false},
      {"", false},
  };
  for (const auto& each : cases) EXPECT_EQ(pathReachable(each.path), each.reachable) << each.path;
}

// A named path is opened for reading where stat would find a regular file, links followed; anything
// else is refused with why, without being opened (a FIFO would hold the caller, a device act).
TEST(VerifiedPath, OnlyARegularFileIsOpenedFollowingLinks) {
  Fixture f;
  const std::string fifo = f.dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(f.makeLinks());
  ASSERT_EQ(::symlink("fifo", (f.dir / "to-fifo").c_str()), 0);
  const struct {
    std::string path;
    PathCheck check;
  } cases[] = {
      {f.file, PathCheck::Reached},
      {f.dir / "link", PathCheck::Reached},
      {f.dir / "folder-link/box/../box/evil", PathCheck::Reached},
      {f.box, PathCheck::Failed},
      {fifo, PathCheck::Failed},
      {f.dir / "to-fifo", PathCheck::Failed},
      {"/dev/null", PathCheck::Failed},
      {f.dir / "dangling", PathCheck::LinkOnTheWay},
      {f.dir / "home/box/missing", PathCheck::Missing},
      {"home/box/evil", PathCheck::Failed},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.path);
    PathCheck check = PathCheck::Reached;
    struct stat status {};
    const UniqueFd opened(openRegularFollowingLinks(each.path, &status, &check));
    EXPECT_EQ(check, each.check);
    EXPECT_EQ(opened.valid(), each.check == PathCheck::Reached);
    if (!opened.valid()) continue;
    EXPECT_TRUE(f.scanned.sameAs(status));
    EXPECT_EQ(::fcntl(opened.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    char bytes[32] = {};
    EXPECT_EQ(::read(opened.get(), bytes, sizeof bytes), 13);
    struct stat named {};
    EXPECT_TRUE(statFollowingLinks(each.path, named));
    EXPECT_TRUE(f.scanned.sameAs(named));
  }
  struct stat status {};
  EXPECT_FALSE(statFollowingLinks(f.dir / "dangling", status));
  EXPECT_TRUE(statFollowingLinks(fifo, status) && S_ISFIFO(status.st_mode));
}

// A walk starts at the root of the mount namespace the process is in when it walks, not where
// it was at its first walk: in a namespace entered later, a mount made there is reached and
// taken for what it is.
TEST(VerifiedPath, WalksTheMountsOfTheNamespaceItIsInNow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  ScratchDirectory dir;
  const std::string point = dir / "point";
  const std::string file = dir.write("point/below", "on the folder below the mount");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    // The first walk and the first look at the mount table, in the namespace of the test.
    UniqueFd first(openPathNoLinks(file, nullptr));
    if (!first.valid() || serverOfDescriptor(first.get()).userServed) _exit(10);
    struct stat below {};
    ::fstat(first.get(), &below);
    if (!inPrivateMountNamespace().empty() || ::mount("t", point.c_str(), "tmpfs", 0, nullptr) != 0) _exit(11);
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr || std::fputs("on the mount", out) < 0 || std::fclose(out) != 0) _exit(12);
    struct stat mounted {};
    if (::stat(file.c_str(), &mounted) != 0 || mounted.st_dev == below.st_dev) _exit(13);
    PathCheck check = PathCheck::Failed;
    UniqueFd reached(openFileNoLinks(file, FileIdentity{}, &check));
    struct stat status {};
    if (!reached.valid() || ::fstat(reached.get(), &status) != 0 || status.st_dev != mounted.st_dev) _exit(1);
    if (!pathLeadsTo(file, mounted.st_dev, mounted.st_ino)) _exit(2);
    if (pathLeadsTo(file, below.st_dev, below.st_ino)) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened below the mount, 2: the mounted file not led to, 3: the file "
                                       "below led to, 10+: setup";
}

}  // namespace
