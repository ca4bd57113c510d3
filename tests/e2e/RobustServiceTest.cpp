// The daemon as an administrator meets it when things go wrong: a second daemon started, a
// supervisor killed, a peer flooding the control socket.
#include "e2e/support/E2eSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;

namespace {

class RobustServiceTest : public EmptyDataDirectoryTest {};

int firstWorkerPid(const std::string& log)
{
    std::smatch match;
    static const std::regex line("Server: Client as PID (\\d+)");
    return std::regex_search(log, match, line) ? std::stoi(match[1]) : -1;
}

// True once the process has ended (a zombie counts: we are its subreaper, and its end is what
// matters, not who reaps it).
bool waitUntilEnded(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(RobustServiceTest, SecondDaemonEndsAtOnceNamingTheRunningOne)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    struct stat before {};
    ASSERT_EQ(stat("/tmp/VLCcSvcSocket", &before), 0);
    const std::string expected = "| ERROR | Another VlCcSvcd (pid " + std::to_string(daemon.pid()) +
                                 ") holds /etc/vexo/VlCcSvcd.lock; exiting.\n";
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"-r"}}) {
        std::vector<std::string> argv{daemonPath()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto started = std::chrono::steady_clock::now();
        RunResult second = run(argv);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(second.exitStatus, 1) << second.err;
        EXPECT_NE(second.err.find(expected), std::string::npos) << second.err;
        EXPECT_EQ(second.err.find("Socket:"), std::string::npos) << second.err;
    }
    // The running daemon keeps its socket and answers on it.
    struct stat after {};
    ASSERT_EQ(stat("/tmp/VLCcSvcSocket", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(runClient({"ver"}).out, "Version: 3.2.5.351\n");
    EXPECT_EQ(readWholeFile("/etc/vexo/VlCcSvcd.lock"), std::to_string(daemon.pid()) + "\n");
}

TEST_F(RobustServiceTest, WorkerEndsWithItsSupervisorAndTheNextDaemonStarts)
{
    {
        Daemon daemon;
        ASSERT_TRUE(daemon.start()) << daemon.log();
        const int worker = firstWorkerPid(daemon.log());
        ASSERT_GT(worker, 0) << daemon.log();
        ASSERT_EQ(kill(daemon.pid(), SIGKILL), 0);
        EXPECT_TRUE(waitUntilEnded(worker, std::chrono::seconds(10))) << "worker " << worker << " outlived its supervisor";
    }
    // Nothing of the old daemon holds the data directory: a new one starts and serves.
    Daemon next;
    ASSERT_TRUE(next.start()) << next.log();
    EXPECT_EQ(next.log().find("Another VlCcSvcd"), std::string::npos) << next.log();
    EXPECT_EQ(runClient({"ver"}).out, "Version: 3.2.5.351\n");
}

TEST_F(RobustServiceTest, ConnectionFloodOfAUserIsLoggedOnceASecond)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        // The user's share of connections held open, then as many refused as fit in 2.5 s.
        std::vector<int> held;
        for (int i = 0; i < 8; ++i)
            held.push_back(connectRaw());
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        while (std::chrono::steady_clock::now() < end) {
            const int fd = connectRaw();
            if (fd >= 0)
                close(fd);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The refusals still queued are seen to before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string log = daemon.log();
    const int lines = countOccurrences(log, "| ERROR | Too many control connections, refused uid 65534");
    EXPECT_GE(lines, 2) << log;
    EXPECT_LE(lines, static_cast<int>(seconds) + 2) << log;
    EXPECT_NE(log.find("more like it held back since the last)\n"), std::string::npos) << log;
    // Root still has its own share.
    EXPECT_EQ(runClient({"ver"}).out, "Version: 3.2.5.351\n");
}

}  // namespace
