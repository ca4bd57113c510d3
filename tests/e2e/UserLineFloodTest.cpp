// What one local user can make the real supervised daemon write to its log, in a private mount
// namespace, with the guard on a loop-mounted ext4 image: user nobody mounting and unmounting
// empty FUSE file systems of their own as fast as fusermount3 lets them, filling the quarantine
// after a restart with detected files whose paths are some 3.8 KB long, and sending the control
// socket every kind of record it refuses. Each flood grows the log by at most its bound (the
// user's bytes a second, or the mount changes' own) and the daemon's own lines, and still names
// what it is about at least once; the guard still marks a file system root mounts meanwhile, and
// another user's refusal still has its own line.
#include "common/BoundedCommand.h"
#include "e2e/support/GuardedImage.h"
#include "e2e/support/HoldingFuseMount.h"
#include "foundation/Log.h"
#include "protection/FanotifyAccessGuard.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

// Mounts an empty FUSE file system of the user's own at the point and unmounts it, over and
// over for the given seconds, through the setuid fusermount3 alone: the device it hands over
// is closed at once, so no request is ever served. Prints the number of cycles.
const char* const kMountChurn = R"(
import array, os, socket, subprocess, sys, time
point, seconds = sys.argv[1], float(sys.argv[2])
end = time.monotonic() + seconds
cycles = 0
while time.monotonic() < end:
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    env = dict(os.environ, _FUSE_COMMFD=str(theirs.fileno()))
    mounted = subprocess.run(["fusermount3", "-o", "fsname=churn,subtype=churn", "--", point], env=env,
                             pass_fds=[theirs.fileno()], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    theirs.close()
    if mounted.returncode != 0:
        sys.stderr.write(mounted.stderr.decode())
        sys.exit(1)
    _, ancillary, _, _ = ours.recvmsg(1, socket.CMSG_SPACE(4))
    for _, _, data in ancillary:
        os.close(array.array("i", data[:4])[0])
    ours.close()
    subprocess.run(["fusermount3", "-u", "-z", "--", point], check=True)
    cycles += 1
print(cycles)
)";

// Sends the control socket, for the given seconds, every record type in turn that the daemon
// refuses a user (types outside its table, a malformed scan request, requests only root may
// make), connecting anew whenever the daemon ends the connection. Prints the records sent.
const char* const kRefusedRecords = R"(
import socket, sys, time
SIZE = 1058840
end = time.monotonic() + float(sys.argv[1])
def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("/tmp/VLCcSvcSocket")
    return s
s = connect()
sent, kind = 0, 0
while time.monotonic() < end:
    kind = (kind + 1) % 256
    if kind in (4, 8, 10, 12, 14):
        continue  # answered, not refused
    record = bytearray(SIZE)
    record[0] = kind
    if kind == 0:
        record[8:8 + 4096] = b"x" * 4096  # a scan path without its end: malformed
    try:
        s.sendall(record)
    except OSError:
        s.close()
        s = connect()
        continue
    sent += 1
    if 16 <= kind <= 38 and kind % 2 == 0:
        s.close()  # refused to a user: the daemon ends the connection
        s = connect()
print(sent)
)";

// One record of the given type sent to the control socket as `uid`, from a child process, which
// waits until the daemon ends the connection; false when that could not be done.
bool sendAsUid(uid_t uid, uint8_t type) {
  auto record = std::make_unique<ControlMessage>();
  record->type = type;
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(120);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", "/tmp/VLCcSvcSocket");
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(121);
    const char* bytes = reinterpret_cast<const char*>(record.get());
    for (size_t done = 0; done < sizeof(ControlMessage);) {
      const ssize_t put = write(fd, bytes + done, sizeof(ControlMessage) - done);
      if (put <= 0) _exit(122);
      done += static_cast<size_t>(put);
    }
    char ignored;
    while (read(fd, &ignored, 1) > 0) {
    }
    _exit(0);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The growth of the log over the seconds a flood took, and whether it stays within the bound
// of each second (the second the flood began in counts whole).
struct Growth {
  size_t bytes = 0;
  double seconds = 0;
  bool within(size_t perSecond) const { return bytes <= perSecond * static_cast<size_t>(seconds + 1); }
};

Growth since(const Daemon& daemon, size_t before, std::chrono::steady_clock::time_point started) {
  return {daemon.log().size() - before,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
}

class UserLineFloodTest : public GuardedImageTest {};

// Four loops of nobody's mounts and unmounts for 12 s: every change is followed (root's ext4
// mounted meanwhile is marked, its detected file blocked), but the lines the changes bring stay
// within the mount changes' bound of 1 KB a second and the daemon's own lines, the first said
// at once in full.
TEST_F(UserLineFloodTest, MountChurnOfAUserStaysWithinItsBoundAndRootsMountIsGuarded) {
  if (const std::string error = allowUserFuseMounts(); !error.empty()) GTEST_SKIP() << error;
  // Root's file system, holding a detected file, made before the daemon runs.
  ASSERT_EQ(runBounded("truncate -s 32M /opt/second.img && mkfs.ext4 -q -F /opt/second.img >/dev/null 2>&1"), 0);
  fs::create_directories("/opt/second");
  ASSERT_EQ(runBounded("mount -o loop /opt/second.img /opt/second"), 0);
  std::ofstream("/opt/second/listed.bin", std::ios::binary) << kHashedContent;
  ASSERT_EQ(umount2("/opt/second", 0), 0);
  constexpr int kLoops = 4;
  for (int i = 0; i < kLoops; ++i) {
    const std::string point = "/tmp/churn" + std::to_string(i);
    fs::create_directories(point);
    ASSERT_EQ(chown(point.c_str(), kNobody, kNobody), 0);
  }

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  const size_t before = daemon.log().size();
  const auto started = std::chrono::steady_clock::now();
  RunResult churn;
  std::thread churner([&] {
    churn =
        run({"sh", "-c", "i=0; while [ $i -lt $1 ]; do python3 -c \"$0\" /tmp/churn$i 12 & i=$((i + 1)); done; wait",
             kMountChurn, std::to_string(kLoops)},
            asNobody());
  });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const int mounted = runBounded("mount -o loop /opt/second.img /opt/second");
  // Marked at the change that brought it, however many others come with it.
  const bool blocked = mounted == 0 && waitFor([] { return openInChild("/opt/second/listed.bin") == EPERM; });
  churner.join();
  const Growth growth = since(daemon, before, started);
  const std::string log = daemon.log().substr(before);
  umount2("/opt/second", MNT_DETACH);
  std::error_code ignored;
  fs::remove("/opt/second.img", ignored);

  int cycles = 0;
  for (size_t at = 0; at < churn.out.size();) {
    cycles += std::atoi(churn.out.c_str() + at);
    const size_t end = churn.out.find('\n', at);
    at = end == std::string::npos ? churn.out.size() : end + 1;
  }
  std::printf("%d mount and unmount cycles of nobody's in %.1f s: the log grew by %zu bytes (%.0f B/s)\n", cycles,
              growth.seconds, growth.bytes, growth.bytes / growth.seconds);
  ASSERT_EQ(churn.exitStatus, 0) << churn.err;
  ASSERT_GT(cycles, 200) << "too slow a churn to show anything";
  EXPECT_EQ(mounted, 0);
  EXPECT_TRUE(blocked) << log;
  EXPECT_TRUE(growth.within(kMountChangeLineBytesPerSecond + kOwnLinesBound / 2)) << log;
  EXPECT_NE(log.find("| INFO  | Possibly new (un)mounts, going to hanlde them.\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" | INFO  | Possibly new (un)mounts, going to hanlde them. ("), std::string::npos) << log;
}

// Nobody's 100 detected files, some 3.8 KB of path each, quarantined by one run; after a restart
// their next 100 evict those copies, which that run did not make: the evictions are nobody's
// lines, the first naming the copy and what makes room (both cut), the rest held back with the
// user's other lines, within the user's bound.
TEST_F(UserLineFloodTest, QuarantineEvictionsAfterARestartAreTheUsersLines) {
  std::string folder = std::string(kGuarded) + "/long";
  while (folder.size() < 3800) folder += "/" + std::string(250, 'q');
  fs::create_directories(folder);
  for (fs::path at = folder; at.string().size() > std::strlen(kGuarded); at = at.parent_path())
    ASSERT_EQ(chown(at.c_str(), kNobody, kNobody), 0);
  const auto writeFiles = [&](const std::string& prefix) {
    return run({"sh", "-c", "i=0; while [ $i -lt 100 ]; do printf '%s' \"$0\" >\"$1/$2$i\"; i=$((i + 1)); done",
                kHashedContent, folder, prefix},
               asNobody());
  };
  {
    Daemon first;
    ASSERT_TRUE(first.start()) << first.log();
    ASSERT_TRUE(first.waitForLog("| INFO  | Guard blocks detected files on open (")) << first.log();
    const RunResult written = writeFiles("a");
    ASSERT_EQ(written.exitStatus, 0) << written.err;
    ASSERT_TRUE(
        waitFor([&] { return fs::is_empty(folder) && quarantinedFileCount() == 100; }, std::chrono::seconds(120)))
        << first.log();
  }
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
  const size_t before = daemon.log().size();
  const auto started = std::chrono::steady_clock::now();
  const RunResult written = writeFiles("b");
  ASSERT_EQ(written.exitStatus, 0) << written.err;
  // Done once the last of the earlier copies has gone.
  const std::string evicted = "| INFO  | Quarantine copy of " + folder.substr(0, kLogTextKeep);
  EXPECT_TRUE(waitFor([&] { return fs::is_empty(folder) && quarantinedFileCount() == 100; }, std::chrono::seconds(120)))
      << daemon.log();
  const Growth growth = since(daemon, before, started);
  const std::string log = daemon.log().substr(before);
  std::printf(
      "100 detected files of nobody's after a restart, each evicting a copy: the log grew by %zu bytes in "
      "%.1f s (%.0f B/s)\n",
      growth.bytes, growth.seconds, growth.bytes / growth.seconds);
  EXPECT_TRUE(growth.within(kUserLineBound + kOwnLinesBound)) << log;
  const size_t first = log.find(evicted);
  ASSERT_NE(first, std::string::npos) << log;
  const std::string line = log.substr(first, log.find('\n', first) - first);
  EXPECT_NE(line.find(" bytes) (Test.Hash.5, "), std::string::npos) << line;
  EXPECT_NE(line.find(" evicted to make room for " + folder.substr(0, kLogTextKeep) + "\u2026("), std::string::npos)
      << line;
  EXPECT_NE(line.find(": the quarantine's limit of 100 copies is reached"), std::string::npos) << line;
  EXPECT_EQ(log.find(folder.substr(0, kLogTextKeep + 1)), std::string::npos) << "a path left whole";
}

// Nobody sends the control socket every refused kind of record for 10 s: their refusals are one
// line a second at most, within their bound, the first in full; uid 4242's refusals meanwhile,
// each a few seconds apart, have a line of their own every time.
TEST_F(UserLineFloodTest, ControlSocketRefusalsOfOneUserDoNotHideAnothers) {
  constexpr uid_t kOther = 4242;
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Daemon ready.\n")) << daemon.log();
  const size_t before = daemon.log().size();
  const auto started = std::chrono::steady_clock::now();
  RunResult flood;
  std::thread flooder([&] { flood = run({"python3", "-c", kRefusedRecords, "10"}, asNobody()); });
  int others = 0;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    others += sendAsUid(kOther, kListProcessesRequest) ? 1 : 0;
  }
  flooder.join();
  const Growth growth = since(daemon, before, started);
  const std::string log = daemon.log().substr(before);
  std::printf("%s records nobody's daemon refused in %.1f s: the log grew by %zu bytes (%.0f B/s)\n",
              flood.out.empty() ? "?" : flood.out.substr(0, flood.out.find('\n')).c_str(), growth.seconds, growth.bytes,
              growth.bytes / growth.seconds);
  ASSERT_EQ(flood.exitStatus, 0) << flood.err;
  ASSERT_GT(std::atoi(flood.out.c_str()), 1000) << "too slow a flood to show anything";
  EXPECT_TRUE(growth.within(kUserLineBound + kOwnLinesBound)) << log;
  EXPECT_NE(log.find("| ERROR | Invalid message type: 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" more like it held back since the last)\n"), std::string::npos) << log;
  EXPECT_EQ(others, 3);
  EXPECT_EQ(countOccurrences(log, "| ERROR | Control request 18 refused for uid 4242 (pid "), 3) << log;
}

}  // namespace
