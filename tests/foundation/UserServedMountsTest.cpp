#include "foundation/UserServedMounts.h"

#include "common/SilentMountChecks.h"
#include "common/TempDir.h"
#include "foundation/AccountPath.h"
#include "foundation/DirectoryWalk.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemFacts.h"
#include "foundation/UniqueFd.h"
#include "foundation/VerifiedPath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

// Every delete of this program counted, for the fork check below (new alike, so that both ends
// stay malloc's).
std::atomic<long> deletes{0};

// Both ends are malloc's, which the compiler takes for a mismatch wherever it sees through them:
// new is never inlined, and free is called where the warning is off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

__attribute__((noinline)) void* operator new(std::size_t size) {
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  deletes.fetch_add(1, std::memory_order_relaxed);
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  deletes.fetch_add(1, std::memory_order_relaxed);
  std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

// The child of a fork lets go of the kept mount table without freeing anything: another thread
// of the parent may hold the allocator's lock at the fork, and a sanitizer's allocator then
// never lets the child have it (a child of a guard test hung so, before it could set its alarm).
TEST(UserServedMounts, AForkedChildFreesNothingAsItLetsGoOfTheTable) {
  // The table read and kept, held by nothing else.
  const int root = ::open("/", O_PATH | O_CLOEXEC);
  ASSERT_GE(root, 0);
  ASSERT_GE(mountIdOf(root), 0);
  serverOfDescriptor(root);
  ::close(root);
  const long before = deletes.load();
  const pid_t child = fork();
  if (child == 0) _exit(deletes.load() == before ? 0 : 1);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child freed memory in its fork";
  // The child still reads a table of its own.
  const pid_t reader = fork();
  if (reader == 0) {
    const int fd = ::open("/", O_PATH | O_CLOEXEC);
    _exit(fd >= 0 && !serverOfDescriptor(fd).userServed ? 0 : 1);
  }
  ASSERT_GT(reader, 0);
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(UserServedMounts, MountTableLinesTellWhoServesAMount) {
  const struct {
    const char* line;
    bool parsed;
    bool userServed;
    uid_t user;
  } cases[] = {
      {"25 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw", true, false, 0},
      {"69 46 0:41 / /home/u/remote rw,nosuid,nodev,relatime shared:7 - fuse.sshfs u@host:/ "
       "rw,user_id=1000,group_id=1000,allow_other",
       true, true, 1000},
      {"70 46 0:42 / /srv/media rw,relatime - fuse rclone rw,user_id=0,group_id=0,allow_other", true, false, 0},
      {"71 46 8:17 / /mnt/win rw,relatime - fuseblk /dev/sdb1 rw,user_id=0,group_id=0,allow_other,blksize=4096", true,
       false, 0},
      {"72 46 8:18 / /mnt/other rw - fuseblk /dev/sdb2 rw,default_permissions,user_id=1001,group_id=1001", true, true,
       1001},
      // Nothing names who serves it: nobody vouches for it.
      {"73 46 0:43 / /mnt/x rw - fuse.x x rw,allow_other", true, true, 0},
      {"74 46 0:44 / /mnt/y rw - fuse.y y rw,user_id=zz,group_id=0", true, true, 0},
      // The FUSE control file system is no FUSE mount; a name that only begins so is none either.
      {"75 30 0:45 / /sys/fs/fuse/connections rw - fusectl fusectl rw", true, false, 0},
      {"76 46 0:46 / /mnt/z rw - fusefs z rw,user_id=1000", true, false, 0},
      {"no separator here", false, false, 0},
      {"x 1 0:1 / / rw - ext4 /dev/x rw", false, false, 0},
      {"77 1 0:1 / / rw - ", false, false, 0},
      {"78 1 nodevice / / rw - ext4 /dev/x rw", false, false, 0},
  };
  for (const auto& each : cases) {
    MountInfoLine parsed;
    ASSERT_EQ(parseMountInfoLine(each.line, parsed), each.parsed) << each.line;
    if (!each.parsed) continue;
    EXPECT_TRUE(parsed.server.known) << each.line;
    EXPECT_EQ(parsed.server.userServed, each.userServed) << each.line;
    if (each.userServed && each.user != 0) {
      EXPECT_EQ(parsed.server.user, each.user) << each.line;
    }
  }
}

// Every road the daemon takes to a path, a folder's members and a user's named file: none asks a
// mount a user serves anything, each says why it stopped, and root's own FUSE mounts are still
// taken for ordinary ones (that one stands outside the tree: asked, it would not answer either).
TEST(UserServedMounts, NoRoadAsksAMountAUserServes) {
  if (const std::string why = silentMountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir scratch;
  const std::string tree = scratch / "tree";
  std::filesystem::create_directories(tree + "/user");
  const std::string roots = scratch / "roots";
  std::filesystem::create_directories(roots);
  std::filesystem::create_directories(tree + "/plain");
  std::ofstream(tree + "/file-mount") << "covered";
  std::ofstream(tree + "/plain/a") << "a";
  std::filesystem::create_directory_symlink("user", tree + "/into-user");
  std::filesystem::create_directory_symlink("plain", tree + "/into-plain");
  struct stat covered {};
  ASSERT_EQ(::stat((tree + "/file-mount").c_str(), &covered), 0);

  const auto pathFd = [&](const std::string& relative) {
    return UniqueFd(::open((tree + "/" + relative).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  };
  // The roads are taken once before the checks' mount namespace is entered: what they keep from
  // this one must not lead the checks past the mounts.
  EXPECT_EQ(resolvedPath(tree + "/into-plain"), resolvedPath(tree) + "/plain");
  const std::vector<std::pair<std::string, SilentMountCheck>> checks = {
      {"who serves which mount",
       [&] {
         const UniqueFd user = pathFd("user"), plain = pathFd("plain");
         const UniqueFd root(::open(roots.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
         const MountServer users = serverOfDescriptor(user.get());
         std::string failure = users.userServed && users.known && users.user == 65534 ? "" : "nobody's mount";
         if (serverOfDescriptor(root.get()).userServed) failure += " root's mount taken for a user's";
         if (serverOfDescriptor(plain.get()).userServed) failure += " a plain folder taken for a user's mount";
         // Files on mounts no table of this namespace shows: a memfd's, and this very program's,
         // which lies on a mount of the namespace it was started in.
         const UniqueFd memory(::memfd_create("program", MFD_CLOEXEC));
         if (serverOfDescriptor(memory.get()).userServed) failure += " a memfd taken for a user's mount";
         const UniqueFd program(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
         if (serverOfDescriptor(program.get()).userServed) failure += " a program of the first namespace";
         return failure;
       }},
      {"members looked at",
       [&] {
         const UniqueFd folder(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         struct stat status {};
         std::string failure;
         for (const char* name : {"user", "file-mount"})
           if (lookAtEntry(folder.get(), name, status) != EntryLook::UserServed) failure += std::string(" ") + name;
         if (lookAtEntry(folder.get(), "plain", status) != EntryLook::Looked || !S_ISDIR(status.st_mode))
           failure += " plain";
         return failure;
       }},
      {"members opened",
       [&] {
         const UniqueFd folder(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         std::string failure;
         for (const auto& [name, flags] : {std::pair{"user", O_RDONLY | O_DIRECTORY}, std::pair{"user", O_PATH},
                                           std::pair{"file-mount", O_RDONLY}}) {
           errno = 0;
           const UniqueFd opened(openEntryAvoidingUserMounts(folder.get(), name, flags));
           if (opened.valid() || errno != EXDEV) failure += std::string(" ") + name;
         }
         const UniqueFd plain(openEntryAvoidingUserMounts(folder.get(), "plain", O_RDONLY | O_DIRECTORY));
         return plain.valid() ? failure : failure + " plain";
       }},
      {"paths reached without links",
       [&] {
         std::string failure;
         PathCheck check = PathCheck::Reached;
         UniqueFd opened(openFolderNoLinks(tree + "/user/deeper", O_PATH, &check));
         if (opened.valid() || check != PathCheck::UserServed) failure += " folder below";
         opened.reset(openFileNoLinks(tree + "/user/f", FileIdentity{}, &check));
         if (opened.valid() || check != PathCheck::UserServed) failure += " file below";
         opened.reset(openFileNoLinks(tree + "/file-mount", FileIdentity{}, &check));
         if (opened.valid() || check != PathCheck::UserServed) failure += " file root";
         if (VerifiedPath::resolve(tree + "/user").check(FileIdentity{}) != PathCheck::UserServed)
           failure += " checked name";
         opened.reset(openFileNoLinks(tree + "/plain/a", FileIdentity{}, &check));
         if (!opened.valid()) failure += " plain file";
         if (pathLeadsTo(tree + "/file-mount", covered.st_dev, covered.st_ino)) failure += " covered file led to";
         for (const char* below : {"/user/f", "/into-user/f", "/file-mount"})
           if (pathReachable(tree + below)) failure += std::string(" reachable: ") + below;
         return failure;
       }},
      {"links resolved",
       [&] {
         std::string failure;
         if (resolvedPath(tree + "/into-user/f") != tree + "/into-user/f") failure += " into the mount";
         if (resolvedPath(tree + "/into-plain/./a") != resolvedPath(tree) + "/plain/a") failure += " ordinary link";
         if (UniqueFd(openRegularFollowingLinks(tree + "/into-user/f")).valid()) failure += " opened following";
         return failure;
       }},
      {"facts of named paths",
       [&] {
         std::string failure;
         for (const char* below : {"/user", "/user/f", "/into-user/f", "/file-mount"}) {
           const std::string path = tree + below;
           struct stat status {};
           int64_t accessed = 0, modified = 0;
           std::string identity;
           if (statFollowingLinks(path, status)) failure += std::string(" status of ") + below;
           if (UniqueFd(openRegularFollowingLinks(path)).valid()) failure += std::string(" opened ") + below;
           if (getFileTimes(path, accessed, modified)) failure += std::string(" times of ") + below;
           if (getFileSize(path) != 0) failure += std::string(" size of ") + below;
           if (getTotalSpace(path) != 0) failure += std::string(" space of ") + below;
           if (getFileIdentity(path, identity)) failure += std::string(" identity of ") + below;
           if (getPathStorageType(path) != kStorageUnknown) failure += std::string(" storage of ") + below;
           if (!md5FileHex(path).empty() || !sha1FileHex(path).empty() || !sha256FileHex(path).empty() ||
               !sha512FileHex(path).empty())
             failure += std::string(" digests of ") + below;
         }
         // The same roads still find what stands elsewhere, links followed.
         const std::string plain = tree + "/into-plain/a";
         struct stat status {};
         std::string identity;
         if (!statFollowingLinks(plain, status) || getFileSize(plain) != 1 || getTotalSpace(plain) == 0 ||
             !getFileIdentity(plain, identity) || sha1FileHex(plain).empty())
           failure += " plain file";
         return failure;
       }},
      {"named as an account",
       [&] {
         std::string failure;
         if (reachAsAccount(tree + "/user/f", AccountRights::root()).check != NamedPath::UserServed)
           failure += " below";
         if (reachAsAccount(tree + "/into-user/f", AccountRights::root()).check != NamedPath::UserServed)
           failure += " through root's link";
         return failure;
       }},
      {"folder walked",
       [&] {
         std::set<std::string> files, skipped;
         DirectoryWalk::Visitor visitor;
         visitor.enter = [](const std::string&, const struct stat&) { return true; };
         visitor.file = [&](const std::string& path, int, const std::string&, const struct stat&) {
           files.insert(path);
         };
         visitor.userServed = [&](const std::string& path, const MountServer& server) {
           if (server.user == 65534) skipped.insert(path);
         };
         struct stat status {};
         ::stat(tree.c_str(), &status);
         DirectoryWalk::walk(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), tree, status, visitor);
         std::string failure;
         if (skipped != std::set<std::string>{tree + "/user", tree + "/file-mount"}) failure += " skipped";
         if (files != std::set<std::string>{tree + "/plain/a"}) failure += " files";
         return failure;
       }},
  };
  const std::vector<SilentMountSpec> places = {
      {tree + "/user", 65534, false}, {tree + "/file-mount", 65534, true}, {roots, 0, false}};
  for (const std::string& failure : runBesideSilentMounts(places, checks)) ADD_FAILURE() << failure;
}

}  // namespace
