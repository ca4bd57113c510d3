// The control socket's path lies in /tmp, where every user may write. A hostile user takes it
// before the daemon starts (after a boot /tmp is fresh), or listens there while no daemon runs:
// the daemon must start and serve anyway, and the client must never take a user's program for
// the daemon.
#include "common/BoundedCommand.h"
#include "e2e/support/E2eSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace e2e;

namespace {

struct Nobody {
  uid_t uid = 65534;
  gid_t gid = 65534;
  Nobody() {
    if (const passwd* entry = getpwnam("nobody")) {
      uid = entry->pw_uid;
      gid = entry->pw_gid;
    }
  }
};

// A process of the user nobody doing what a hostile local user would: the body runs in a forked
// child that has given up root for good. Ended (killed) with this object at the latest.
class HostileUser {
 public:
  explicit HostileUser(const std::function<void()>& body) {
    const Nobody nobody;
    pid_ = fork();
    if (pid_ == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) _exit(121);
      body();
      _exit(0);
    }
  }
  ~HostileUser() { stop(); }
  HostileUser(const HostileUser&) = delete;
  HostileUser& operator=(const HostileUser&) = delete;

  // Waits for a body that ends by itself; its exit status.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Listens at the control socket's path as its caller and answers every request with a record
// that claims a managed daemon at FAKE-SERVER, until killed.
void serveFakeAnswers() {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kControlSocketPath);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 5) != 0)
    _exit(3);
  chmod(kControlSocketPath, 0777);
  auto request = std::make_unique<ControlMessage>();
  auto reply = std::make_unique<ControlMessage>();
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    while (receiveRecord(fd, *request) == static_cast<long>(sizeof *request)) {
      std::memset(reply.get(), 0, sizeof *reply);
      reply->type = static_cast<std::uint8_t>(request->type + 1);
      reply->payload.status.managed = 1;
      std::strcpy(reply->payload.status.serverAddress, "FAKE-SERVER");
      sendRecord(fd, *reply);
    }
    close(fd);
  }
}

bool isSocketOf(uid_t owner) {
  struct stat status {};
  return lstat(kControlSocketPath, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_uid == owner;
}

// Names in /tmp that the daemon moved a squatter's thing aside to.
std::vector<std::string> movedAside() {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir("/tmp"), closedir);
  while (const dirent* entry = folder ? readdir(folder.get()) : nullptr)
    if (std::strncmp(entry->d_name, "VLCcSvcSocket.moved-", 20) == 0)
      names.push_back(std::string("/tmp/") + entry->d_name);
  return names;
}

class ControlSocketTest : public EmptyDataDirectoryTest {
 protected:
  void SetUp() override {
    EmptyDataDirectoryTest::SetUp();
    if (IsSkipped()) return;
    // A fresh /tmp, as after a boot.
    runBounded("rm -rf /tmp/VLCcSvcSocket*");
    settingsInChild({{"SG.Active", 0}, {"private.SG_finishTime", 2000000000}}, {});
  }
};

}  // namespace

// Whatever a user left at the path before the start is taken out of the way without following
// it, with a line naming its owner, and the daemon serves the path; a user's folder keeps what
// it held. A user who makes the folder again and again all through the start does not stop it.
TEST_F(ControlSocketTest, SquattedPathIsTakenBackBeforeTheDaemonServes) {
  const char* path = kControlSocketPath;
  struct Case {
    const char* name;
    std::function<void()> squat;  // as nobody
    bool keepsRunning;            // the squatter goes on while the daemon starts
  } cases[] = {
      {"folder",
       [path] {
         if (mkdir(path, 0777) != 0) _exit(1);
         const int fd = open((std::string(path) + "/mine").c_str(), O_CREAT | O_WRONLY, 0644);
         _exit(fd >= 0 && write(fd, "kept", 4) == 4 ? 0 : 1);
       },
       false},
      {"file",
       [path] {
         const int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0666);
         _exit(fd >= 0 && write(fd, "squatted", 8) == 8 ? 0 : 1);
       },
       false},
      {"symbolic link", [path] { _exit(symlink("/opt/victim", path) == 0 ? 0 : 1); }, false},
      {"socket answering fake text", serveFakeAnswers, true},
      {"folder made again and again",
       [path] {
         for (;;) {
           mkdir(path, 0777);
           usleep(200);
         }
       },
       true},
  };
  const Nobody nobody;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runBounded("rm -rf /tmp/VLCcSvcSocket*");
    HostileUser squatter(c.squat);
    if (c.keepsRunning)
      ASSERT_TRUE(waitFor([&] {
        struct stat status {};
        return lstat(path, &status) == 0 && status.st_uid == nobody.uid;
      }));
    else
      ASSERT_EQ(squatter.wait(), 0);
    // What a link points at is never touched.
    {
      std::ofstream("/opt/victim") << "victim";
      chmod("/opt/victim", 0600);
    }

    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    EXPECT_TRUE(isSocketOf(0));
    struct stat status {};
    ASSERT_EQ(lstat(path, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0777u);
    const RunResult version = runClient({"ver"});
    EXPECT_EQ(version.exitStatus, 0) << version.err;
    EXPECT_EQ(version.out, "Version: 3.2.5.351\n");
    const RunResult state = runClient({"status"});
    EXPECT_EQ(state.exitStatus, 0) << state.err;
    EXPECT_EQ(state.out.find("FAKE"), std::string::npos) << state.out;

    const std::string owner =
        "of uid " + std::to_string(nobody.uid) + " (nobody) stood at the control socket's path " + path;
    EXPECT_NE(daemon.log().find(owner), std::string::npos) << daemon.log();
    ASSERT_EQ(lstat("/opt/victim", &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode) && (status.st_mode & 0777) == 0600) << "a link was followed";
    EXPECT_EQ(readWholeFile("/opt/victim"), "victim");
    const std::vector<std::string> aside = movedAside();
    ASSERT_FALSE(aside.empty());
    if (std::strcmp(c.name, "folder") == 0) {
      EXPECT_EQ(readWholeFile(aside.front() + "/mine"), "kept");
    }
    // Once it is in place, the user can neither remove the daemon's socket nor take its path.
    squatter.stop();
    HostileUser late([path] {
      const int fd = open("/tmp/late", O_CREAT | O_WRONLY, 0644);
      _exit(fd < 0 || unlink(path) == 0 || rename("/tmp/late", path) == 0 ? 1 : 0);
    });
    EXPECT_EQ(late.wait(), 0);
    EXPECT_TRUE(isSocketOf(0));
  }
}

// A user's program listening at the path while no daemon runs is never sent a request nor
// believed: every command, udev's included, says so on its error output and fails.
TEST_F(ControlSocketTest, ClientTalksOnlyToARootPeer) {
  HostileUser fake(serveFakeAnswers);
  const Nobody nobody;
  ASSERT_TRUE(waitFor([&] { return isSocketOf(nobody.uid); }));
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"status"},
                                                    {"ver"},
                                                    {"sigcount"},
                                                    {"udev_helper"},
                                                    {"scan", "/etc"},
                                                    {"list", "processes"}}) {
    SCOPED_TRACE(arguments.front());
    const RunResult result = runClient(arguments, withEnvironment("ACTION=add"));
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_EQ(result.out.find("FAKE"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Connected to QMS"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("is served by uid " + std::to_string(nobody.uid)), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("not talking to it"), std::string::npos) << result.err;
  }
}
