/*
 * Runs DirectoryWalk over scratch trees and records what its visitor callbacks report. The walk()
 * helper opens the root, starts the walk and fills a Seen with paths, folder depth and the peak
 * number of open descriptors; each test then compares that record with the tree it built. The
 * trees hold links and a fifo, a very deep nest, and a folder that is replaced by a link while the
 * walk is below it.
 */
#include "foundation/DirectoryWalk.h"

#include "common/DeepNest.h"
#include "foundation/FileHelpers.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

struct Seen {
  std::set<std::string> files;
  std::set<std::string> links;
  std::set<std::string> folders;
  // Goes up on enter and down on leave, so it is 0 again after a complete walk with paired calls.
  // The root isn't counted, as enter is not called for it.
  int depth = 0;
  int deepest = 0;
  int mostOpen = 0;
};

// The count includes ".", ".." and the descriptor opendir itself uses. These are the same in each
// call, so only the difference between two counts has a meaning.
int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

// onFile runs inside the file callback, after the path is recorded, which lets a test change the
// tree in mid-walk.
void walk(const std::string& root, Seen& seen, const std::function<void(const std::string&)>& onFile = {}) {
  DirectoryWalk::Visitor visitor;
  visitor.stopped = [] { return false; };
  visitor.enter = [&](const std::string& path, const struct stat&) {
    seen.folders.insert(path);
    seen.deepest = std::max(seen.deepest, ++seen.depth);
    return true;
  };
  visitor.leave = [&] { --seen.depth; };
  visitor.file = [&](const std::string& path, int folder, const std::string& name, const struct stat& status) {
    struct stat again {};
    // The folder descriptor and the bare name must lead to the very entry the walk reported. This
    // works even where the full path is too long for a system call.
    EXPECT_EQ(::fstatat(folder, name.c_str(), &again, AT_SYMLINK_NOFOLLOW), 0) << path;
    EXPECT_EQ(again.st_ino, status.st_ino);
    seen.files.insert(path);
    seen.mostOpen = std::max(seen.mostOpen, openDescriptors());
    if (onFile) onFile(path);
  };
  visitor.link = [&](const std::string& path) { seen.links.insert(path); };
  struct stat status {};
  ASSERT_EQ(::stat(root.c_str(), &status), 0);
  // The descriptor is handed over and not closed here; the deep nest test's final count shows that
  // the walk closes it.
  DirectoryWalk::walk(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), root, status, visitor);
}

TEST(DirectoryWalk, FilesFoldersAndLinksAreEachMetOnce) {
  ScratchDirectory dir;
  dir.write("a.txt", "a");
  dir.write("sub/b.txt", "b");
  dir.write("sub/deeper/c.txt", "c");
  ASSERT_EQ(::symlink("sub", dir.file("to-sub").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", dir.file("dangling").c_str()), 0);
  // A fifo is neither file, link nor folder, so it must turn up in none of the three sets.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  Seen seen;
  walk(dir.path(), seen);
  EXPECT_EQ(seen.files,
            (std::set<std::string>{dir.file("a.txt"), dir.file("sub/b.txt"), dir.file("sub/deeper/c.txt")}));
  EXPECT_EQ(seen.links, (std::set<std::string>{dir.file("to-sub"), dir.file("dangling")}));
  EXPECT_EQ(seen.folders, (std::set<std::string>{dir.file("sub"), dir.file("sub/deeper")}));
  EXPECT_EQ(seen.depth, 0);
}

// Deeper than PATH_MAX and than the folders a walk may hold open: every level is still walked,
// with a bounded number of descriptors.
TEST(DirectoryWalk, DeepNestsAreWalkedWithFewDescriptors) {
  ScratchDirectory dir;
  constexpr int kLevels = 1100;  // 6.6 KiB of path
  const std::string deepest = makeDeepNest(dir.path(), kLevels, "level");
  ASSERT_FALSE(deepest.empty());
  ASSERT_TRUE(writeIntoDeepNest(dir.path(), kLevels, "bottom.txt", "x", "level"));
  ASSERT_TRUE(writeIntoDeepNest(dir.path(), 500, "middle.txt", "x", "level"));
  const int before = openDescriptors();
  Seen seen;
  walk(dir.path(), seen);
  EXPECT_EQ(seen.files.size(), 2u);
  EXPECT_EQ(seen.files.count(deepest + "/bottom.txt"), 1u);
  // Exactly kLevels, since the root itself isn't entered.
  EXPECT_EQ(seen.deepest, kLevels);
  EXPECT_LE(seen.mostOpen - before, DirectoryWalk::kOpenFolders + 2);
  EXPECT_EQ(openDescriptors(), before);
  removeRecursive(dir.file("level"));
}

// A folder swapped for a link while the walk is below it: the walk goes on in the folder it
// entered (now elsewhere) and never through the link.
TEST(DirectoryWalk, FolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  ScratchDirectory dir;
  constexpr int kLevels = 40;  // deeper than the folders held open
  std::filesystem::create_directories(dir.file("tree"));
  dir.write("tree/z-after", "x");
  ASSERT_FALSE(makeDeepNest(dir.file("tree"), kLevels, "m").empty());
  ASSERT_TRUE(writeIntoDeepNest(dir.file("tree"), kLevels, "file", "x", "m"));
  dir.write("outside/file", "x");
  dir.write("outside/more", "x");
  Seen seen;
  bool swapped = false;
  walk(dir.file("tree"), seen, [&](const std::string& path) {
    // Swaps once, when the file at the bottom of the nest is met; "z-after" doesn't match and
    // can't set it off.
    if (swapped || path.find("/file") == std::string::npos) return;
    swapped = true;
    ASSERT_EQ(::rename(dir.file("tree/m").c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("tree/m").c_str()), 0);
  });
  EXPECT_TRUE(swapped);
  for (const std::string& file : seen.files) EXPECT_EQ(file.find("outside"), std::string::npos) << file;
  // A walk that climbed back by path would pass through the new link and report the outside
  // folder's "more" under this name.
  EXPECT_EQ(seen.files.count(dir.file("tree/m/more")), 0u);
  // The entry beside the swapped folder must still be met, so the way back up to "tree" has to
  // survive the swap.
  EXPECT_EQ(seen.files.count(dir.file("tree/z-after")), 1u);
  EXPECT_EQ(seen.files.size(), 2u);
}

}  // namespace
