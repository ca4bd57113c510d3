/*
 * Checks the path, file, account and system helpers, mostly against real files in scratch
 * directories. The text helpers run through tables; the file tests build small trees with links,
 * then look at both the returned value and what is left on disk. The mount and init system tests
 * write a made-up proc tree and hold a SystemFixtureScope on it, so that the lookups read that
 * tree and not the machine's own.
 */
#include "foundation/FileHelpers.h"

#include "foundation/TextEncoding.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(PathText, BaseDirAndExtension) {
  // The split comes right after the last slash, so dir and base joined give the path again: "a/b/"
  // has an empty base and "/a/b/c" splits into "/a/b/" and "c".
  struct Case {
    std::string path, base, dir;
  } cases[] = {
      {"a/b/", "", "a/b/"}, {"file", "file", ""}, {"/a/b/c", "c", "/a/b/"},
      {"/", "", "/"},       {"", "", ""},         {"abc", "abc", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(baseNameWide(fromUtf8(c.path)), fromUtf8(c.base)) << c.path;
    EXPECT_EQ(dirNameWithSlash(c.path), c.dir) << c.path;
  }
  // Only the last dot counts, and a leading dot counts as one, which leaves nothing of ".hidden".
  EXPECT_EQ(stripExtension("x.tar.gz"), "x.tar");
  EXPECT_EQ(stripExtension("noext"), "noext");
  EXPECT_EQ(stripExtension(".hidden"), "");
}

TEST(PathText, JoinForDisplay) {
  // The set sorts its items, so b and a come out as "a - b", and a single item gets no braces. The
  // limit is compared before the closing " }" is added: 22 lets the 22 characters through whole,
  // while 21 cuts them to 21 - 10 = 11, "{ alpha - b", and then adds "..." and " }".
  struct Case {
    std::set<std::wstring> items;
    int32_t limit;
    std::wstring expected;
  } cases[] = {
      {{}, 100, L""},
      {{L"only"}, 10, L"only"},
      {{L"b", L"a"}, 100, L"{ a - b }"},
      // "{ alpha - beta - gamma" is 22 characters: cut to 12 - 10 = 2, then "..." and " }".
      {{L"alpha", L"beta", L"gamma"}, 12, L"{ ... }"},
      {{L"alpha", L"beta", L"gamma"}, 22, L"{ alpha - beta - gamma }"},
      {{L"alpha", L"beta", L"gamma"}, 21, L"{ alpha - b... }"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinForDisplay(c.items, c.limit), c.expected);
}

TEST(PathText, ReplaceFirstInPlaceAndEraseFirst) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"x.tmp.tmp", ".tmp", ".bak", "x.bak.tmp"},
      {"x.tmp", ".tmp", ".longer", "x.longer"},
      {"abcdef", "cd", "", "abef"},
      {"abc", "zz", "y", "abc"},
  };
  for (const auto& c : cases) {
    // The replacement may be longer than the pattern, as with ".longer", so the buffer needs room
    // for the text to grow.
    char buffer[64] = {};
    std::strcpy(buffer, c.text);
    replaceFirstInPlace(buffer, c.pattern, c.replacement);
    EXPECT_STREQ(buffer, c.expected);
  }
  // Only the first match goes; the second "/mnt/usb" stays.
  EXPECT_EQ(eraseFirstToWide("/mnt/usb/a/mnt/usb", "/mnt/usb"), L"/a/mnt/usb");
  EXPECT_EQ(eraseFirstToWide("abc", "x"), L"abc");
}

TEST(FileTests, SizesAndTypesFollowLinks) {
  ScratchDirectory dir;
  std::string file = dir.write("f", "12345");
  ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(getFileSize(file), 5);
  EXPECT_EQ(getFileSize(dir / "link"), 5);
  // A missing path gives 0, the same as an empty file, while a bad descriptor gives -1.
  EXPECT_EQ(getFileSize(dir / "missing"), 0);
  EXPECT_EQ(getFileSizeFd(-1), -1);
  int fd = open(file.c_str(), O_RDONLY);
  EXPECT_EQ(getFileSizeFd(fd), 5);
  EXPECT_EQ(getFdPath(fd), file);
  close(fd);
  EXPECT_EQ(getFdPath(-1), "");

  EXPECT_TRUE(isRegularFile(dir / "link"));
  EXPECT_TRUE(isRegularFileWide(fromUtf8(file)));
  EXPECT_FALSE(isRegularFile(dir.path()));
  EXPECT_TRUE(isDirectory(dir.path()));
  EXPECT_FALSE(isDirectory(file));
  EXPECT_TRUE(pathExists(dir / "link"));
  EXPECT_FALSE(pathExists(dir / "missing"));
  EXPECT_GT(getAvailableSpace(dir.path()), 0u);
  EXPECT_EQ(getAvailableSpace(dir / "missing"), 0u);
}

TEST(FileTests, ProcessExePathAndUserName) {
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer with its last byte held back supplies it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(getProcessExePath(getpid()), self);
  EXPECT_EQ(getProcessExePath(-5), "");

  // The expected name is that of the effective user, not the real one.
  struct passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(getCurrentUserName(), fromUtf8(entry->pw_name));

  // Any id: the account database's name, nothing for a negative id or one it doesn't hold.
  EXPECT_EQ(userNameOfUid(0), L"root");
  EXPECT_EQ(userNameOfUid(-1), L"");
  // Steps down from a high id until the account database has no entry, so the test doesn't depend
  // on one fixed id being free.
  uid_t unused = 0x7FFFFFF0;
  while (getpwuid(unused) != nullptr) --unused;
  EXPECT_EQ(userNameOfUid(static_cast<int32_t>(unused)), L"");
}

TEST(EnsureDirectory, MakesOneLevelPrivately) {
  ScratchDirectory dir;
  std::string file = dir.write("file", "keep");
  // A file already at that path means failure, and its content must stay as it was.
  EXPECT_FALSE(ensureDirectory(file));
  EXPECT_EQ(readWhole(file), "keep");
  // Only the last level is ever made: with "a" missing the call fails and must not leave "a"
  // behind.
  EXPECT_FALSE(ensureDirectory(dir / "a/b"));
  EXPECT_FALSE(pathExists(dir / "a"));

  // With the mask cleared, the mode on disk is the one ensureDirectory asked for; otherwise a
  // strict mask could make a wider mode look private. The mask is restored before the assertion,
  // which may leave the test early.
  mode_t oldMask = umask(0);
  bool made = ensureDirectory(dir / "data");
  umask(oldMask);
  ASSERT_TRUE(made);
  struct stat info {};
  ASSERT_EQ(stat((dir / "data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A directory that already exists counts as success.
  EXPECT_TRUE(ensureDirectory(dir / "data"));
  EXPECT_TRUE(ensureDirectoryWide(fromUtf8(dir / "wide")));
}

TEST(RemoveRecursive, RemovesTreeButNeverFollowsLinks) {
  ScratchDirectory dir;
  std::string outsideFile = dir.write("outside/keep.txt", "outside content");
  dir.write("outside/sub/deeper.txt", "deeper");
  dir.write("tree/a/b/c.txt", "c");
  dir.write("tree/d.txt", "d");
  // The tree holds links to a folder, to a file and to nothing. Following either of the first two
  // would destroy content under "outside", which is read back at the end.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/a/linkToDir").c_str()), 0);
  ASSERT_EQ(symlink(outsideFile.c_str(), (dir / "tree/linkToFile").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "tree/dangling").c_str()), 0);

  removeRecursive(dir / "tree");
  EXPECT_FALSE(pathExists(dir / "tree"));
  struct stat info {};
  // lstat would still find a link whose target is gone, so this shows that the name itself has
  // been removed.
  EXPECT_NE(lstat((dir / "tree").c_str(), &info), 0);
  EXPECT_EQ(readWhole(outsideFile), "outside content");
  EXPECT_EQ(readWhole(dir / "outside/sub/deeper.txt"), "deeper");
}

TEST(RemoveRecursive, ALinkGivenDirectlyIsRemovedAsALink) {
  ScratchDirectory dir;
  dir.write("outside/keep.txt", "keep");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
  // The link is the argument itself here, not an entry met inside a tree; it must go while its
  // target folder keeps its file.
  removeRecursiveWide(fromUtf8(dir / "link"));
  struct stat info {};
  EXPECT_NE(lstat((dir / "link").c_str(), &info), 0);
  EXPECT_EQ(readWhole(dir / "outside/keep.txt"), "keep");

  std::string file = dir.write("single", "x");
  removeRecursive(file);
  EXPECT_FALSE(pathExists(file));
  removeRecursive(dir / "missing");  // nothing to do, no crash
}

TEST(MoveIntoDirectory, ReplacesTargetInOneStep) {
  ScratchDirectory dir;
  std::string source = dir.write("source", "new");
  dir.write("dest/name", "old");
  // The directory is passed with its final slash, and the result is that text plus the name. An
  // empty result means that the move failed.
  EXPECT_EQ(moveIntoDirectory(source, dir / "dest/", "name"), dir / "dest/name");
  EXPECT_EQ(readWhole(dir / "dest/name"), "new");
  EXPECT_FALSE(pathExists(source));

  // A failed move leaves the old target in place.
  dir.write("dest/kept", "old");
  EXPECT_EQ(moveIntoDirectory(dir / "missing", dir / "dest/", "kept"), "");
  EXPECT_EQ(readWhole(dir / "dest/kept"), "old");

  std::string other = dir.write("other", "x");
  // The folder "made" doesn't exist yet and is created by the move.
  EXPECT_EQ(moveIntoDirectory(other, dir / "made/", "x"), dir / "made/x");
  EXPECT_EQ(moveIntoDirectory(other, dir / "no/parents/", "x"), "");
}

// The table is read from the top and the first mount point that is a prefix of the path wins, not
// the longest: with "/" listed first, "/home/u/f" gives "/" although "/home" follows. The line
// "short" has no mount point field and must do no harm.
TEST(MountPoint, FirstPrefixInTableOrder) {
  ScratchDirectory root;
  root.write("proc/mounts",
             "/dev/vda / ext4 rw 0 0\n"
             "/dev/vdb /home ext4 rw 0 0\n"
             "short\n"
             "tmpfs /boot tmpfs rw 0 0\n");
  SystemFixtureScope scope(root.path());
  EXPECT_EQ(findMountPointWide(L"/home/u/f"), L"/");
  EXPECT_EQ(findMountPointWide(L""), L"");
  EXPECT_EQ(findMountPointWide(L"relative"), L"");

  root.write("proc/mounts", "tmpfs /boot tmpfs rw 0 0\n/dev/vda / ext4 rw 0 0\n");
  // Prefixes are compared as plain text and not by path parts, so "/boot" matches "/bootstrap/x".
  // The new table counts at once, so nothing is kept from the earlier calls.
  EXPECT_EQ(findMountPointWide(L"/bootstrap/x"), L"/boot");
  // Without a table the answer is empty, not an error.
  std::filesystem::remove(root / "proc/mounts");
  EXPECT_EQ(findMountPointWide(L"/x"), L"");
}

TEST(InitSystem, RecognisedFromTheFirstProcessLink) {
  struct Case {
    const char* target;
    bool recognised;
    InitSystem kind;
  } cases[] = {
      {"/usr/lib/systemd/systemd", true, kInitSystemSystemd},
      {"/sbin/init", true, kInitSystemClassic},
      {"/sbin/upstart", true, kInitSystemClassic},
      {"/bin/busybox", false, kInitSystemNone},
      {nullptr, false, kInitSystemNone},
  };
  for (const auto& c : cases) {
    ScratchDirectory root;
    std::filesystem::create_directories(root / "proc/1");
    // A null target leaves the link out, which makes it unreadable for the detection.
    if (c.target != nullptr) {
      ASSERT_EQ(symlink(c.target, (root / "proc/1/exe").c_str()), 0);
    }
    SystemFixtureScope scope(root.path());
    // 99 is none of the expected kinds, so the check below shows that kind is set even when the
    // function returns false.
    InitSystem kind = 99;
    testing::internal::CaptureStdout();
    EXPECT_EQ(detectInitSystem(kind), c.recognised) << (c.target ? c.target : "unreadable");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kind, c.kind);
    // Only the unreadable link prints a message, and it names the plain "/proc/1/exe" without the
    // scratch root; an unknown program is refused silently.
    EXPECT_EQ(printed, c.target ? "" : "Could not read \"/proc/1/exe\" \n");
  }
}

}  // namespace
