/*
 * Checks the helpers that report facts about the machine and its files, from time zone and mount
 * table to digests and JSON text. Where a fact comes from /proc or /sys, the test writes a small
 * tree into a scratch directory and redirects the helpers to it with a SystemFixtureScope; calls
 * made before that scope begins read the real system. Paths whose storage type is asked for still
 * have to exist, so they live in a second scratch directory. Other tests compare with an
 * independent source: a child process with its own mounts, a regular expression, or the openssl
 * tool.
 */
#include "common/BoundedCommand.h"
#include "foundation/SystemFacts.h"

#include "foundation/TextEncoding.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets an environment variable for a scope and restores the old value afterwards.
class EnvironmentScope {
 public:
  // The old value is copied because the text getenv returns may be changed or freed by the setenv
  // that follows. A null value removes the variable for the scope.
  EnvironmentScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
    // The C library keeps its own copy of the time zone rules, and localtime_r need not look at TZ
    // again, so the change is announced here and once more when the old value returns.
    tzset();
  }
  ~EnvironmentScope() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
    tzset();
  }

 private:
  // Just the pointer is kept, so the name must outlive the scope, as a string literal does.
  const char* name_;
  // Empty means the variable was not set before, which differs from being set to an empty text:
  // the destructor then removes it.
  std::optional<std::string> old_;
};

// 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
bool isVersion4Uuid(const std::string& text) {
  // Checked first, because the loop and the last line index fixed positions.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing both ways rejects a missing dash as well as one in the wrong place.
    if (dash != (text[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(text[i]) == std::string::npos) return false;
  }
  // Character 14 opens the third group and holds the version. Character 19 opens the fourth, where
  // the top bits 10 leave binary 1000 to 1011, that is 8, 9, a or b.
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST(ParseIntStrict, Table) {
  // A refused text and a genuine zero both give 0, so the result alone does not tell them apart. A
  // later '-' matters by sign: "1-2" is refused, while "-5-3" gives the -5 in front of it. Both
  // ends of the 32-bit range are accepted, and one step above it gives 0.
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"", 0},
      {"12a", 0},
      {"1-2", 0},
      {"5-", 0},
      {" 5", 0},
      {"+5", 0},
      {"-12", -12},
      {"007", 7},
      {"-5-3", -5},
      {"0", 0},
      {"-", 0},
      {"--5", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIntStrict(c.text), c.expected) << '"' << c.text << '"';
}

TEST(TextHelpers, UuidTrimAndLoginName) {
  std::string first = newUuidString();
  EXPECT_TRUE(isVersion4Uuid(first)) << first;
  EXPECT_NE(first, newUuidString());

  EXPECT_EQ(trimLeft(" \t\n x y \n"), "x y \n");
  EXPECT_EQ(trimRight(" \t x y \r\n\v"), " \t x y");
  EXPECT_EQ(trimLeft("   "), "");
  EXPECT_EQ(trimRight(""), "");

  struct Case {
    const char* logname;
    const char* user;
    std::wstring expected;
  } cases[] = {{"alice", "bob", L"alice"}, {nullptr, "bob", L"bob"}, {nullptr, nullptr, L""}};
  for (const auto& c : cases) {
    // LOGNAME wins over USER. Both are set or removed in every row, so the account that runs the
    // tests has no influence.
    EnvironmentScope logname("LOGNAME", c.logname);
    EnvironmentScope user("USER", c.user);
    EXPECT_EQ(getLoginName(), c.expected);
  }
}

TEST(TimeZone, BiasAndName) {
  struct Case {
    const char* zone;
    // The minutes to add to local time to reach UTC, hence negative to the east: 5:30 ahead gives
    // -(5 * 60 + 30) = -330. TZ texts count the same way, so "EST5" is 5 * 60 = 300.
    int32_t bias;
    const char* name;
  } cases[] = {
      {"Asia/Kolkata", -330, "IST"},
      {"UTC", 0, "UTC"},
      {"EST5", 300, "EST"},
      {"IST-5:30", -330, "IST"},
      // Summer time is not counted: the UTC breakdown is read as standard time all year.
      {"CET-1CEST,M3.5.0,M10.5.0/3", -60, "CET"},
  };
  for (const auto& c : cases) {
    EnvironmentScope zone("TZ", c.zone);
    EXPECT_EQ(getUtcBiasMinutes(), c.bias) << c.zone;
    EXPECT_EQ(getTimeZoneName(), c.name) << c.zone;
  }
}

TEST(FileFacts, TimesSpaceAndIdentity) {
  ScratchDirectory dir;
  std::string file = dir.write("f", "x");
  // The first entry is the access time and the second the modification time; different values
  // reveal a swap.
  struct timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  int64_t accessTime = -1, modificationTime = -1;
  EXPECT_TRUE(getFileTimes(file, accessTime, modificationTime));
  EXPECT_EQ(accessTime, 1000);
  EXPECT_EQ(modificationTime, 2000);
  // Both variables get a known value, so the checks below show that a failed call leaves its
  // outputs untouched.
  accessTime = modificationTime = 7;
  EXPECT_FALSE(getFileTimes(dir / "missing", accessTime, modificationTime));
  EXPECT_EQ(accessTime, 7);
  EXPECT_EQ(modificationTime, 7);

  EXPECT_GT(getTotalSpace(dir.path()), 0u);
  EXPECT_EQ(getTotalSpace(dir / "missing"), 0u);

  std::string identity;
  ASSERT_TRUE(getFileIdentity(file, identity));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  std::string inode = std::to_string(info.st_ino);
  // Together these checks fix the layout: the decimal inode number comes first, at least one more
  // character follows, and the whole text is digits.
  EXPECT_EQ(identity.rfind(inode, 0), 0u) << identity;
  EXPECT_GT(identity.size(), inode.size());
  EXPECT_EQ(identity.find_first_not_of("0123456789"), std::string::npos);
  std::string again;
  getFileIdentity(file, again);
  EXPECT_EQ(again, identity);
  EXPECT_FALSE(getFileIdentity(dir / "missing", identity));
}

TEST(Netmask, PrefixLength) {
  struct Case {
    const char* mask;
    int32_t expected;
  } cases[] = {
      {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},        {"255.0.255.0", 8},
      {"128.0.0.0", 1},      {"127.255.255.255", 0},  {"255.255.240.0", 20},
  };
  for (const auto& c : cases) {
    in_addr address{};
    ASSERT_EQ(inet_pton(AF_INET, c.mask, &address), 1);
    // The address is handed over in network byte order, just as inet_pton stores it.
    EXPECT_EQ(netmaskPrefixLength(address.s_addr), c.expected) << c.mask;
  }
}

TEST(StorageType, FromMountTableAndBlockDevices) {
  ScratchDirectory data;  // real paths that stat must find
  for (const char* name : {"tmp", "cd", "nfs", "nfs4", "usb", "disk", "zram", "ram", "mnt", "mntx/y", "fuse", "odd"})
    std::filesystem::create_directories(data / name);
  // The second tree holds the tables, which name the directories of the first by absolute path.
  ScratchDirectory root;
  std::string d = data.path();
  root.write("proc/mounts",
             "/dev/vda / ext4 rw 0 0\n"
             "tmpfs " +
                 d +
                 "/tmp tmpfs rw 0 0\n"
                 "/dev/sr0 " +
                 d +
                 "/cd iso9660 ro 0 0\n"
                 "server:/export " +
                 d +
                 "/nfs nfs rw 0 0\n"
                 "/dev/sdb1 " +
                 d +
                 "/nfs4 nfs4 rw 0 0\n"
                 "/dev/sdb1 " +
                 d +
                 "/usb vfat rw 0 0\n"
                 "/dev/sda2 " +
                 d +
                 "/disk ext4 rw 0 0\n"
                 "/dev/zram0 " +
                 d +
                 "/zram ext4 rw 0 0\n"
                 "/dev/ram1 " +
                 d +
                 "/ram ext2 rw 0 0\n"
                 "/dev/sdb3 " +
                 d +
                 "/mnt ext4 rw 0 0\n"
                 "/dev/" +
                 std::string(5000, 'a') + " " + d +
                 "/fuse fuse rw 0 0\n"
                 "/dev/../../../etc/passwd " +
                 d + "/odd fuse rw 0 0\n");
  // The flag belongs to the whole disk: sdb1 and sdb3 in the table both lead to sdb, and sda2
  // leads to sda.
  root.write("sys/block/sdb/removable", "1\n");
  root.write("sys/block/sda/removable", "0\n");
  // These two flags must stay unread. A device name cut to 200 letters would find the first, and
  // one used as a path could leave sys/block and reach a place like the second; either would turn
  // an unknown into a removable. A directory with all 5000 letters could not be made, since common
  // file systems allow 255 bytes a name.
  root.write("sys/block/" + std::string(5000, 'a').substr(0, 200) + "/removable", "1\n");
  root.write("etc/passwd/removable", "1\n");
  SystemFixtureScope scope(root.path());

  struct Case {
    std::string path;
    StorageType expected;
  } cases[] = {
      {d + "/missing", kStorageUnknown},
      {d + "/tmp", kStorageUnknown},
      {d + "/cd", kStorageOptical},
      {d + "/nfs", kStorageNetwork},
      {d + "/nfs4", kStorageRemovable},  // not "nfs": goes on to the block device
      {d + "/usb", kStorageRemovable},
      {d + "/disk", kStorageFixed},
      {d + "/zram", kStorageRamDisk},
      {d + "/ram", kStorageRamDisk},
      {d + "/mnt", kStorageRemovable},
      {d + "/mntx/y", kStorageRemovable},  // textual prefix, longest wins
      {d + "/fuse", kStorageUnknown},      // a huge device name is only a name
      {d + "/odd", kStorageUnknown},       // only the letters after the last '/' count
      {d, kStorageUnknown},                // only "/" qualifies: /sys/block/vda is absent
  };
  for (const auto& c : cases) EXPECT_EQ(getPathStorageType(c.path), c.expected) << c.path;

  // Without a table nothing can be matched, although the path and the flag for sdb are both still
  // there.
  std::filesystem::remove(root / "proc/mounts");
  EXPECT_EQ(getPathStorageType(d + "/usb"), kStorageUnknown);
}

// Replaces the table in one step, so a concurrent reader sees the old or the new one whole.
void replaceMountTable(const ScratchDirectory& root, const std::string& text) {
  // Both names lie in one directory, so the rename swaps the entry in a single step. Writing
  // proc/mounts directly would let a reader open it while it is half written.
  root.write("proc/mounts.new", text);
  std::filesystem::rename(root / "proc/mounts.new", root / "proc/mounts");
}

TEST(StorageType, TableChangesBetweenCallsAreSeen) {
  ScratchDirectory data;
  std::filesystem::create_directories(data / "m/inner");
  const std::string d = data.path();
  ScratchDirectory root;
  root.write("sys/block/sdb/removable", "1\n");
  root.write("sys/block/sda/removable", "0\n");
  SystemFixtureScope scope(root.path());

  // Each step rewrites the table in place (or removes it) and asks again; equal sizes and
  // quick succession leave the file's size and time as they were.
  struct Step {
    // No value removes the table, whereas an empty text leaves an empty one; both end in an
    // unknown type.
    std::optional<std::string> table;
    std::string path;
    StorageType expected;
  } steps[] = {
      {"/dev/sdb1 " + d + "/m vfat rw 0 0\n", d + "/m/inner", kStorageRemovable},
      {"/dev/sda1 " + d + "/m vfat rw 0 0\n", d + "/m/inner", kStorageFixed},
      {"/dev/sda1 " + d + "/m vfat rw 0 0\n/dev/sr0 " + d + "/m/inner udf ro 0 0\n", d + "/m/inner", kStorageOptical},
      {"/dev/sr0 " + d + "/m/inner udf ro 0 0\n/dev/sda1 " + d + "/m vfat rw 0 0\n", d + "/m/inner",
       kStorageOptical},  // the longest wins wherever it is listed
      {"/dev/sr0 " + d + "/m/inner udf ro 0 0\n/dev/sda1 " + d + "/m vfat rw 0 0\n", d + "/m", kStorageFixed},
      {"/dev/sda1 " + d + "/m vfat rw 0 0\n/dev/sdb1 " + d + "/m vfat rw 0 0\n", d + "/m",
       kStorageRemovable},  // of equally long ones the later
      {std::nullopt, d + "/m", kStorageUnknown},
      {"/dev/zram0 " + d + "/m ext4 rw 0 0\n", d + "/m", kStorageRamDisk},
      {"", d + "/m", kStorageUnknown},
      {"# /dev/sdb1 " + d + "/m vfat rw 0 0\n", d + "/m", kStorageUnknown},
      {"/dev/sdb1 " + d + "/m vfat rw 0 0\n", d + "/m", kStorageRemovable},
  };
  // The steps run in order in one process, so whatever the helper may have kept from an earlier
  // table is put to the test by the next. The first two tables differ in a single letter, sdb1
  // against sda1.
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (step.table)
      root.write("proc/mounts", *step.table);
    else
      std::filesystem::remove(root / "proc/mounts");
    EXPECT_EQ(getPathStorageType(step.path), step.expected) << "step " << i;
    // Nothing has changed since the line above, so a repeated question must get the same answer.
    EXPECT_EQ(getPathStorageType(step.path), step.expected) << "step " << i << ", asked again";
  }

  // An escaped mount directory is decoded before the prefix test.
  std::filesystem::create_directories(data / "m x");
  // \040 is the octal code of the space, which the table escapes because blanks separate its
  // fields. "/m" is a textual prefix of "/m x" as well, so an entry left undecoded would let sda1
  // win and give a fixed disk.
  root.write("proc/mounts", "/dev/sda1 " + d + "/m vfat rw 0 0\n/dev/sdb1 " + d + "/m\\040x vfat rw 0 0\n");
  EXPECT_EQ(getPathStorageType(d + "/m x"), kStorageRemovable);
}

TEST(StorageType, ConcurrentCallersAgree) {
  ScratchDirectory data;
  std::filesystem::create_directories(data / "m/inner");
  const std::string d = data.path();
  // The versions differ only in the device of the outer mount. The line for the inner one is the
  // same in both, so its answer is optical whichever table is read.
  const std::string first = "/dev/sdb1 " + d + "/m vfat rw 0 0\n/dev/sr0 " + d + "/m/inner udf ro 0 0\n";
  const std::string second = "/dev/sda1 " + d + "/m vfat rw 0 0\n/dev/sr0 " + d + "/m/inner udf ro 0 0\n";

  // The real table, which stays as it is meanwhile: every thread gets the single-threaded answer.
  const std::string realPaths[] = {"/", "/proc/self", "/sys", d};
  // Taken before any thread starts and before the redirection, as the reference for the first
  // part.
  std::vector<StorageType> realExpected;
  for (const std::string& path : realPaths) realExpected.push_back(getPathStorageType(path));

  ScratchDirectory root;
  root.write("sys/block/sdb/removable", "1\n");
  root.write("sys/block/sda/removable", "0\n");
  replaceMountTable(root, first);

  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  // The threads just count mismatches, and the main thread judges the total after joining them.
  std::atomic<int> wrong{0};
  auto askReal = [&] {
    for (int round = 0; round < kRounds; ++round)
      for (size_t i = 0; i < std::size(realPaths); ++i)
        if (getPathStorageType(realPaths[i]) != realExpected[i]) ++wrong;
  };
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(askReal);
    // All threads of this part end before the fixture scope begins, so none of them asks while the
    // helpers are being redirected.
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "real table";

  // A redirected table swapped between two versions while the threads ask: the inner mount
  // is in both, the outer one changes device, and each answer belongs to one version whole.
  SystemFixtureScope scope(root.path());
  std::atomic<bool> done{false};
  std::atomic<int> sawRemovable{0};
  std::atomic<int> sawFixed{0};
  std::thread writer([&] {
    // Starts with the second version because the first is already in place, then alternates until
    // the readers are done.
    for (int swap = 0; !done.load(); ++swap) replaceMountTable(root, swap % 2 == 0 ? second : first);
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // The outer answer may change from round to round, but this one may not; a table read half
        // from each version could show up here as a wrong type.
        if (getPathStorageType(d + "/m/inner") != kStorageOptical) ++wrong;
        const StorageType outer = getPathStorageType(d + "/m");
        if (outer == kStorageRemovable)
          ++sawRemovable;
        else if (outer == kStorageFixed)
          ++sawFixed;
        else
          ++wrong;
      }
    });
  for (auto& thread : readers) thread.join();
  // Set only after the last reader has finished, so swaps can happen during every round.
  done = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0) << "redirected table";
  // 6 * 300 = 1800 answers must be one of the two types. How they divide depends on scheduling and
  // is therefore not checked.
  EXPECT_EQ(sawRemovable.load() + sawFixed.load(), kThreads * kRounds);
}

// The real table, in a private mount namespace of a child process: tmpfs mounts whose source
// texts name a disc and a RAM disk, mounted and unmounted between calls. The table is first read
// in this process's namespace, so the child also shows that a namespace switch is noticed.
TEST(StorageType, RealTableChangesAreSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  ScratchDirectory data;
  std::filesystem::create_directories(data / "m");
  const std::string m = data / "m";
  const std::string inner = m + "/inner";
  const StorageType before = getPathStorageType(m);

  // Each change runs in the child and builds on those before it, so the order of the steps
  // matters. expected is the type of path once the change is done.
  struct Step {
    std::function<bool()> change;
    std::string path;
    StorageType expected;
  } steps[] = {
      {[&] {
         // A new namespace alone is not enough: where the mounts are shared, later ones would
         // still spread to the parent's namespace. Making the whole tree private first prevents
         // that.
         return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("/dev/sr9", m.c_str(), "tmpfs", 0, nullptr) == 0;
       },
       m, kStorageOptical},
      {[&] { return mkdir(inner.c_str(), 0700) == 0; }, inner, kStorageOptical},
      {[&] { return mount("/dev/zram9", inner.c_str(), "tmpfs", 0, nullptr) == 0; }, inner, kStorageRamDisk},
      {[&] { return true; }, m, kStorageOptical},
      // A forked process shares the namespace: the change it makes and asks about first must
      // still be seen here.
      {[&] {
         // The mount made here outlives the grandchild, because it belongs to the namespace. The
         // inner directory now carries two, sr8 over zram9, which is why two unmounts of it
         // follow: the first uncovers the RAM disk, the second the directory within sr9.
         const pid_t grandchild = fork();
         if (grandchild == 0)
           _exit(mount("/dev/sr8", inner.c_str(), "tmpfs", 0, nullptr) == 0 &&
                         getPathStorageType(inner) == kStorageOptical
                     ? 0
                     : 1);
         int status = 1;
         return grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0;
       },
       inner, kStorageOptical},
      {[&] { return umount(inner.c_str()) == 0; }, inner, kStorageRamDisk},
      {[&] { return umount(inner.c_str()) == 0; }, inner, kStorageOptical},
      {[&] { return umount(m.c_str()) == 0; }, m, before},
  };
  // The child sends one character for each step, since a failed expectation recorded in its own
  // memory would be lost when it ends.
  int answers[2];
  ASSERT_EQ(pipe(answers), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(answers[0]);
    for (const Step& step : steps) {
      // The type is sent as a character counted from '0', the same way the parent builds its
      // expected text, so a difference in the two texts points to the step.
      const char answer = static_cast<char>(step.change() ? '0' + getPathStorageType(step.path) : 'x');
      if (write(answers[1], &answer, 1) != 1) _exit(2);
    }
    // _exit runs no destructors and no exit handlers, so the child's copies of the scratch
    // directory and of the test framework do nothing on the way out.
    _exit(0);
  }
  // The parent must give up its own write end, or the loop below would wait for ever after the
  // child has gone instead of reading the end of the pipe.
  close(answers[1]);
  std::string got;
  char answer = 0;
  while (read(answers[0], &answer, 1) == 1) got += answer;
  close(answers[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected;
  for (const Step& step : steps) expected += static_cast<char>('0' + step.expected);
  EXPECT_EQ(got, expected) << "x marks a step whose change failed";
  EXPECT_EQ(getPathStorageType(m), before) << "the child's mounts stay in its namespace";
}

TEST(Battery, PresentFileUnderPowerSupply) {
  struct Case {
    const char* file;
    // The rows mark the edge of the names that count: BAT0 and BAT9 are found, BAT10 and AC are
    // not.
    bool expected;
  } cases[] = {
      {nullptr, false},
      {"sys/class/power_supply/BAT0/present", true},
      {"sys/class/power_supply/BAT9/present", true},
      {"sys/class/power_supply/BAT10/present", false},
      {"sys/class/power_supply/AC/present", false},
  };
  for (const auto& c : cases) {
    // A fresh tree for each row, so a battery from one cannot answer for the next.
    ScratchDirectory root;
    if (c.file != nullptr) root.write(c.file, "1\n");
    SystemFixtureScope scope(root.path());
    EXPECT_EQ(hasBattery(), c.expected) << (c.file ? c.file : "none");
  }
  ScratchDirectory root;
  std::filesystem::create_directories(root / "sys/class/power_supply/BAT1/present");
  SystemFixtureScope scope(root.path());
  EXPECT_FALSE(hasBattery()) << "a directory is not a regular file";
}

TEST(Arp, HardwareAddressOfAListedAddress) {
  ScratchDirectory root;
  root.write("proc/net/arp",
             "IP address       HW type     Flags       HW address            Mask     Device\n"
             "192.0.2.1        0x1         0x2         52:54:00:12:34:56     *        eth0\n"
             "192.0.2.10       0x1         0x2         52:54:00:aa:bb:cc     *        eth0\n"
             "192.0.2.1        0x1         0x2         de:ad:be:ef:00:01     *        eth1\n");
  SystemFixtureScope scope(root.path());
  EXPECT_EQ(getMacForIp("192.0.2.1"), "52:54:00:12:34:56");
  EXPECT_EQ(getMacForIp("192.0.2.10"), "52:54:00:aa:bb:cc");
  EXPECT_EQ(getMacForIp("192.0.2.100"), "");
  EXPECT_EQ(getMacForIp("0x2"), "") << "only the first field is compared";
  std::filesystem::remove(root / "proc/net/arp");
  EXPECT_EQ(getMacForIp("192.0.2.1"), "");
}

TEST(CommandLinePath, LeftmostAbsolutePath) {
  // A path needs a name after its slash. In "a//b/c" the first slash has none, so the match starts
  // at the second; in "/a//b" the path ends before the empty name, and in "/a/b/" the last slash
  // is left out.
  struct Case {
    std::string line;
    std::string expected;
  } cases[] = {
      {"sh -c 'cd /tmp && ./run.sh'", "/tmp"},
      {"a//b/c", "/b/c"},
      {"/usr/bin/backup /opt/x.sh", "/usr/bin/backup"},
      {"run /opt/x.tar.gz --flag", "/opt/x.tar.gz"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a"},
      {"no path here", ""},
      {"/", ""},
      {"", ""},
      {"x /p$q", "/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractPathFromCommandLine(c.line), c.expected) << c.line;

  // 50000 levels make a path of 100000 characters, which must come back whole.
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "/d";
  EXPECT_EQ(extractPathFromCommandLine("run " + deep + " x"), deep);
}

// The scanner stands in for the regular expression "/(?:N+/)*N+(?:\.\w+)?" (N the name
// characters): on short lines made of the characters that matter, both find the same first
// match; a line far longer than any stack holds is scanned without recursion.
TEST(CommandLinePath, SameFirstMatchAsTheExpressionAndNoLimitOnLength) {
  const std::regex expression("/(?:[a-zA-Z0-9._-]+/)*[a-zA-Z0-9._-]+(?:\\.\\w+)?");
  // The slash stands three times among the twelve characters, so about one draw in four is a slash
  // and empty names and path ends come up often.
  const char alphabet[] = "/a9._-/ $\t/Z";
  // The fixed seed gives the same 20000 lines on every run, so a failure can be repeated.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    // The upper half is used because the low bits of such a generator repeat after short periods.
    return state >> 16;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const size_t length = next() % 24;
    // sizeof counts the closing NUL of the alphabet, hence the - 1.
    for (size_t i = 0; i < length; ++i) line += alphabet[next() % (sizeof alphabet - 1)];
    std::smatch match;
    const std::string expected = std::regex_search(line, match, expression) ? match.str(0) : "";
    ASSERT_EQ(extractPathFromCommandLine(line), expected) << "line: " << line;
  }

  // 16 Mi characters: the even positions become slashes and the odd ones stay 'a', so the text is
  // "/a" repeated 8 Mi times and forms a single path as long as itself.
  std::string huge(16u << 20, 'a');
  for (size_t i = 0; i < huge.size(); i += 2) huge[i] = '/';
  const std::string found = extractPathFromCommandLine(" " + huge + " x");
  EXPECT_EQ(found.size(), huge.size());
  EXPECT_EQ(extractPathFromCommandLine(std::string(16u << 20, ' ')), "");
}

// With -r the tool prints the digest first, then a blank and the file name, so the text up to the
// first blank is the digest. The path is put in single quotes and must not contain one. "popen
// failed" equals no digest, so a tool that cannot be started makes the comparison fail.
std::string opensslDigest(const char* algorithm, const std::string& path) {
  std::string command = std::string("openssl dgst -") + algorithm + " -r '" + path + "'";
  std::FILE* pipe = popen(boundedCommand(command).c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  // Large enough for the longest digest used here, the 128 digits of SHA-512. The zero fill leaves
  // an empty text when nothing is read.
  char line[256] = {};
  std::fgets(line, sizeof line, pipe);
  pclose(pipe);
  std::string text = line;
  return text.substr(0, text.find(' '));
}

TEST(FileDigest, MatchesOpenssl) {
  ScratchDirectory dir;
  // The three extra bytes keep the length from being a multiple of 64 or 128, the block sizes of
  // these digests, so the last block is a partial one.
  std::string big(10 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  for (const auto& file : {dir.write("empty", ""), dir.write("abc", "abc"), dir.write("big", big)}) {
    EXPECT_EQ(md5FileHex(file), opensslDigest("md5", file)) << file;
    EXPECT_EQ(sha1FileHex(file), opensslDigest("sha1", file)) << file;
    EXPECT_EQ(sha256FileHex(file), opensslDigest("sha256", file)) << file;
    EXPECT_EQ(sha512FileHex(file), opensslDigest("sha512", file)) << file;
    // Through a descriptor, from the file's start whatever the descriptor's offset.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // With the offset at the end, a digest that simply read on from there would be that of an
    // empty input.
    ASSERT_GE(lseek(fd, 0, SEEK_END), 0);
    EXPECT_EQ(sha256DescriptorHex(fd), opensslDigest("sha256", file)) << file;
    close(fd);
  }
  EXPECT_EQ(sha256DescriptorHex(-1), "");
  // The known MD5 of no bytes at all, a check that does not depend on the openssl tool.
  EXPECT_EQ(md5FileHex(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(FileDigest, EmptyForAnythingThatIsNotAReadableRegularFile) {
  ScratchDirectory dir;
  // A FIFO without a writer must not hold the digest until one comes.
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // /dev/null would read as empty and could pass for an empty file, so the kind of file has to
  // decide. /proc/self/mem counts as regular, but nothing is normally mapped at address 0, so the
  // read itself fails.
  for (const auto& path : {dir.path(), dir / "missing", std::string("/dev/null"), fifo,
                           // a regular file whose first read fails
                           std::string("/proc/self/mem")}) {
    EXPECT_EQ(md5FileHex(path), "") << path;
    EXPECT_EQ(sha1FileHex(path), "") << path;
    EXPECT_EQ(sha256FileHex(path), "") << path;
    EXPECT_EQ(sha512FileHex(path), "") << path;
  }
}

// True when none of the digests of the file can be taken; run where the file is unreadable.
bool digestsAreEmpty(const std::string& path) {
  // Root can read a file whatever its mode, so root first gives up its rights. The group goes
  // before the user, because after setuid the process may no longer change its group. If either
  // step fails the answer is false, and the test fails instead of passing unproven.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
  return md5FileHex(path).empty() && sha1FileHex(path).empty() && sha256FileHex(path).empty() &&
         sha512FileHex(path).empty();
}

TEST(FileDigest, UnopenableFileGivesEmpty) {
  ScratchDirectory dir;
  // The child may run under another user, who must be able to pass through the directory;
  // otherwise the lookup would fail there and the mode of the file would not be tested.
  chmod(dir.path().c_str(), 0755);
  std::string file = dir.write("secret", "content");
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  // EXPECT_EXIT runs this in a child process, which is needed because rights once given up cannot
  // be regained; the exit code carries the answer back.
  EXPECT_EXIT(std::_Exit(digestsAreEmpty(file) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(TextDigest, Sha256OfBytes) {
  std::string digest;
  EXPECT_FALSE(sha256TextHex("abc", nullptr));
  ASSERT_TRUE(sha256TextHex("abc", &digest));
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the NUL and the byte behind it in the input. SHA-256 yields 32
  // bytes, hence 64 digits.
  ASSERT_TRUE(sha256TextHex(std::string("a\0b", 3), &digest));
  EXPECT_EQ(digest.size(), 64u);
}

TEST(Json, TextKeepsNonAsciiAndNeverThrows) {
  nlohmann::json value = {{"name", "caf\xC3\xA9"}, {"n", 1}};
  // nlohmann::json sorts the members of an object by name, so "n" comes before "name" although it
  // was added second.
  EXPECT_EQ(jsonToText(value, false), "{\"n\":1,\"name\":\"caf\xC3\xA9\"}");
  std::string indented = jsonToText(value, true);
  EXPECT_NE(indented.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(indented), value);
  // The byte 0xFF occurs in no valid UTF-8, and the library's dump throws on it by default, so the
  // helper has to deal with it in some other way.
  nlohmann::json invalid = std::string("bad \xFF byte");
  EXPECT_NO_THROW(jsonToText(invalid, false));
}

}  // namespace
