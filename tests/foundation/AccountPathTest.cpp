#include "foundation/AccountPath.h"

#include "common/PosixAcl.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

namespace {

constexpr uid_t kAnn = 4242;
constexpr gid_t kStaff = 4343;

// A machine under a fixture root: ann's home, a root-only folder (0700) with a file, a public
// folder with a file open to all, one for root only and one for the staff group, a system link
// /bin -> usr/bin, and the links, FIFO and device node a hostile ann could put in her home.
class AccountPathTest : public ::testing::Test {
 protected:
  AccountPathTest() : scope_(root.path()) {
    put("/home/ann/own", "ann's bytes", 0600, kAnn);
    put("/home/ann/no-owner-bits", "x", 0077, kAnn);
    put("/secret/key", "root's key", 0600);
    put("/secret/open", "open file in a closed folder", 0644);
    chmod((root.path() + "/secret").c_str(), 0700);
    put("/pub/readme", "for everyone", 0644);
    put("/pub/private", "root only", 0600);
    put("/pub/staff", "for the staff", 0640, 0, kStaff);
    put("/usr/bin/tool", "#!/bin/sh\n", 0755);
    symlink("usr/bin", "/bin", 0);
    symlink("/secret/key", "/home/ann/to-key", kAnn);
    symlink("/pub/readme", "/home/ann/to-readme", kAnn);
    symlink("../../secret/key", "/home/ann/root-made-to-key", 0);
    symlink("../../pub/readme", "/home/ann/root-made-to-readme", 0);
    symlink("/home/ann", "/home/ann/sub-link", kAnn);
    EXPECT_EQ(mkfifo((root.path() + "/home/ann/fifo").c_str(), 0666), 0);
    lchown((root.path() + "/home/ann/fifo").c_str(), kAnn, kAnn);
    chown((root.path() + "/home/ann").c_str(), kAnn, kAnn);
    deviceMade = mknod((root.path() + "/home/ann/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  }

  void put(const std::string& path, const std::string& content, mode_t mode, uid_t owner = 0, gid_t group = 0) {
    const std::string full = root.write(path.substr(1), content);
    ASSERT_EQ(chmod(full.c_str(), mode), 0);
    ASSERT_EQ(chown(full.c_str(), owner, group), 0);
  }
  void symlink(const std::string& target, const std::string& path, uid_t owner) {
    std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (root.path() + path).c_str()), 0);
    ASSERT_EQ(lchown((root.path() + path).c_str(), owner, owner), 0);
  }
  static std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    return text;
  }

  ScratchDirectory root;
  bool deviceMade = false;

 private:
  SystemFixtureScope scope_;
};

// Whatever ann names is opened only where ann could read it herself, and never past a link she
// made; root's own links are part of the system. Root's rights open all but a user's link.
TEST_F(AccountPathTest, NamedFilesOpenOnlyWithTheNamersRights) {
  AccountRights ann;
  ann.uid = kAnn;
  ann.gid = kAnn;
  AccountRights annInStaff = ann;
  annInStaff.groups = {kStaff};
  const struct Case {
    const char* path;
    const AccountRights& rights;
    NamedPath expected;
    const char* content;
  } cases[] = {
      {"/home/ann/own", ann, NamedPath::Reached, "ann's bytes"},
      {"/pub/readme", ann, NamedPath::Reached, "for everyone"},
      {"/bin/tool", ann, NamedPath::Reached, "#!/bin/sh\n"},
      {"/home/ann/root-made-to-readme", ann, NamedPath::Reached, "for everyone"},
      {"/pub/staff", annInStaff, NamedPath::Reached, "for the staff"},
      {"/pub/staff", ann, NamedPath::NotPermitted, nullptr},
      {"/pub/private", ann, NamedPath::NotPermitted, nullptr},
      {"/secret/key", ann, NamedPath::NotPermitted, nullptr},
      {"/secret/open", ann, NamedPath::NotPermitted, nullptr},
      {"/home/ann/root-made-to-key", ann, NamedPath::NotPermitted, nullptr},
      {"/home/ann/no-owner-bits", ann, NamedPath::NotPermitted, nullptr},
      {"/home/ann/to-key", ann, NamedPath::ForeignLink, nullptr},
      {"/home/ann/to-readme", ann, NamedPath::ForeignLink, nullptr},
      {"/home/ann/sub-link/own", ann, NamedPath::ForeignLink, nullptr},
      {"/home/ann/fifo", ann, NamedPath::NotRegular, nullptr},
      {"/home/ann", ann, NamedPath::NotRegular, nullptr},
      {"/home/ann/missing", ann, NamedPath::Missing, nullptr},
      {"/home/ann/own/below", ann, NamedPath::Missing, nullptr},
      {"home/ann/own", ann, NamedPath::Failed, nullptr},
      {"/secret/key", AccountRights::root(), NamedPath::Reached, "root's key"},
      {"/home/ann/root-made-to-key", AccountRights::root(), NamedPath::Reached, "root's key"},
      {"/home/ann/to-key", AccountRights::root(), NamedPath::ForeignLink, nullptr},
      {"/home/ann/../../pub/./readme", ann, NamedPath::Reached, "for everyone"},
      {"/pub/../secret/../pub/readme", ann, NamedPath::NotPermitted, nullptr},
      {"/../../../secret/key", ann, NamedPath::NotPermitted, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    NamedPath why = NamedPath::Reached;
    struct stat status {};
    const int fd = openAsAccount(c.path, c.rights, &status, &why);
    EXPECT_EQ(why, c.expected);
    if (c.content == nullptr) {
      EXPECT_EQ(fd, -1);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), c.content);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    close(fd);
  }
}

// A device node is refused before anything opens it: no open event reaches it.
TEST_F(AccountPathTest, DeviceNodesAndRootOnlyFilesAreNeverOpened) {
  if (!deviceMade) GTEST_SKIP() << "no device node can be made here";
  AccountRights ann;
  ann.uid = kAnn;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (root.path() + "/home/ann/zero").c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(inotify_add_watch(watch, (root.path() + "/secret/key").c_str(), IN_OPEN | IN_ACCESS), 0);
  symlink("/home/ann/zero", "/home/ann/root-made-to-zero", 0);
  for (const char* path : {"/home/ann/zero", "/home/ann/root-made-to-zero", "/home/ann/to-key",
                           "/home/ann/root-made-to-key", "/secret/key"}) {
    NamedPath why = NamedPath::Reached;
    EXPECT_EQ(openAsAccount(path, ann, nullptr, &why), -1) << path;
    EXPECT_NE(why, NamedPath::Reached) << path;
  }
  char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "something was opened";
  close(watch);
}

// ACL entries that deny count as the kernel counts them, for the file and for every folder on the
// way, for the account's supplementary groups as for its user; what the mode bits deny stays
// denied whatever an entry grants. Nothing denied is opened.
TEST_F(AccountPathTest, AclEntriesThatDenyAreHonoured) {
  put("/pub/not-for-ann", "all but ann", 0644);
  put("/pub/not-for-staff", "all but the staff", 0644);
  put("/pub/granted-to-ann", "ann by her entry only", 0640);
  put("/closed-to-ann/open", "open file in a folder ann can't search", 0644);
  const std::string at = root.path();
  if (!addAclEntry(at + "/pub/not-for-ann", AclNamed::User, kAnn, 0))
    GTEST_SKIP() << "the scratch file system takes no ACLs";
  ASSERT_TRUE(addAclEntry(at + "/pub/not-for-staff", AclNamed::Group, kStaff, 0));
  ASSERT_TRUE(addAclEntry(at + "/pub/granted-to-ann", AclNamed::User, kAnn, 4));
  ASSERT_TRUE(addAclEntry(at + "/closed-to-ann", AclNamed::User, kAnn, 4));
  AccountRights ann;
  ann.uid = kAnn;
  ann.gid = kAnn;
  AccountRights annInStaff = ann;
  annInStaff.groups = {kStaff};
  AccountRights bob;
  bob.uid = kAnn + 1;
  bob.gid = kAnn + 1;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const char* denied : {"/pub/not-for-ann", "/pub/not-for-staff", "/pub/granted-to-ann", "/closed-to-ann/open"})
    ASSERT_GE(inotify_add_watch(watch, (at + denied).c_str(), IN_OPEN | IN_ACCESS), 0);
  const struct Case {
    const char* path;
    const AccountRights& rights;
    NamedPath expected;
  } cases[] = {
      {"/pub/not-for-ann", ann, NamedPath::NotPermitted},
      {"/pub/not-for-staff", annInStaff, NamedPath::NotPermitted},
      {"/pub/granted-to-ann", ann, NamedPath::NotPermitted},
      {"/closed-to-ann/open", ann, NamedPath::NotPermitted},
      {"/pub/not-for-ann", bob, NamedPath::Reached},
      {"/pub/not-for-staff", ann, NamedPath::Reached},
      {"/closed-to-ann/open", bob, NamedPath::Reached},
      {"/pub/not-for-ann", AccountRights::root(), NamedPath::Reached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " for uid " + std::to_string(c.rights.uid));
    NamedPath why = NamedPath::Failed;
    const int fd = openAsAccount(c.path, c.rights, nullptr, &why);
    EXPECT_EQ(why, c.expected);
    EXPECT_EQ(fd >= 0, c.expected == NamedPath::Reached);
    if (fd >= 0) close(fd);
    char events[4096];
    const bool opened = read(watch, events, sizeof events) > 0;
    EXPECT_EQ(opened, c.expected == NamedPath::Reached);
  }
  close(watch);
}

// A walk of many names asks the kernel once per folder, not once per name (each answer takes a
// thread), and a folder whose mode, owner or ACL changed since is asked about again; other rights
// are never answered from another account's answers.
TEST_F(AccountPathTest, FolderAnswersAreKeptForTheNextNames) {
  AccountRights ann;
  ann.uid = kAnn;
  ann.gid = kAnn;
  SearchAnswers answers;
  auto reach = [&](const char* path, const AccountRights& rights) {
    return reachAsAccount(path, rights, LinksFollowed::RootsOnly, nullptr, &answers).check;
  };
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(reach("/pub/readme", ann), NamedPath::Reached);
    EXPECT_EQ(reach("/home/ann/own", ann), NamedPath::Reached);
    EXPECT_EQ(reach("/secret/open", ann), NamedPath::NotPermitted);  // by its mode bits: never asked
  }
  EXPECT_EQ(answers.asked(), 3u);  // /pub, /home and /home/ann
  AccountRights bob;
  bob.uid = kAnn + 1;
  bob.gid = kAnn + 1;
  EXPECT_EQ(reach("/pub/readme", bob), NamedPath::Reached);
  EXPECT_EQ(reach("/pub/readme", bob), NamedPath::Reached);
  EXPECT_EQ(answers.asked(), 5u);
  if (!addAclEntry(root.path() + "/pub", AclNamed::User, kAnn, 0))
    GTEST_SKIP() << "the scratch file system takes no ACLs";
  EXPECT_EQ(reach("/pub/readme", ann), NamedPath::NotPermitted);
  EXPECT_EQ(answers.asked(), 6u);
}

// A path the kernel would refuse (PATH_MAX bytes or more) and one of more components than
// kMaxReachedComponents are not walked, even where each step would succeed.
TEST_F(AccountPathTest, OverlongPathsAreNotWalked) {
  std::string deep = "/pub";
  for (size_t i = 1; i < kMaxReachedComponents; ++i) deep += "/a";
  std::filesystem::create_directories(root.path() + deep + "/a");
  // "." components take no step: only the length refuses these.
  auto padded = [](size_t dots) {
    std::string path = "/";
    for (size_t i = 0; i < dots; ++i) path += "./";
    return path + "pub/readme";
  };
  const struct Case {
    std::string path;
    NamedPath expected;
  } cases[] = {
      {deep, NamedPath::Reached},
      {deep + "/a", NamedPath::Failed},
      {padded(PATH_MAX / 2 - 10), NamedPath::Reached},
      {padded(PATH_MAX / 2), NamedPath::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    EXPECT_EQ(reachAsAccount(c.path, AccountRights::root()).check, c.expected);
  }
}

TEST(AccountRights, ModeBitsByClass) {
  AccountRights ann;
  ann.uid = kAnn;
  ann.gid = kAnn;
  ann.groups = {kStaff};
  auto status = [](uid_t owner, gid_t group, mode_t mode) {
    struct stat s {};
    s.st_uid = owner;
    s.st_gid = group;
    s.st_mode = S_IFREG | mode;
    return s;
  };
  EXPECT_TRUE(ann.may(status(kAnn, 0, 0400), 4));
  EXPECT_FALSE(ann.may(status(kAnn, 0, 0044), 4));  // the owner class decides for the owner
  EXPECT_TRUE(ann.may(status(0, kStaff, 0040), 4));
  EXPECT_TRUE(ann.may(status(0, kAnn, 0050), 5));
  EXPECT_FALSE(ann.may(status(0, kStaff, 0404), 4));  // the group class decides for a member
  EXPECT_TRUE(ann.may(status(0, 0, 0004), 4));
  EXPECT_FALSE(ann.may(status(0, 0, 0440), 4));
  EXPECT_FALSE(ann.may(status(0, 0, 0006), 5));
  EXPECT_TRUE(AccountRights::root().may(status(kAnn, kAnn, 0), 7));
  // An id the account database does not know has no group at all.
  const AccountRights stranger = AccountRights::ofUser(4000000000u);
  EXPECT_TRUE(stranger.groups.empty());
  EXPECT_FALSE(stranger.may(status(0, 0, 0040), 4));
  EXPECT_TRUE(stranger.may(status(0, 0, 0004), 4));
}

}  // namespace
