// The daemon as an administrator meets it when things go wrong: a second daemon started, a
// supervisor killed, a peer flooding the control socket.
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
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

namespace fs = std::filesystem;

class RobustServiceTest : public EmptyDataDirectoryTest {};

// Content the test bundle lists by its MD5 digest, so every file holding it is detected.
const std::string kDetectedContent = "robust service test: this content is detected\n";

std::string installDetectingBundle()
{
    return writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                             {{"test.bmd5_v2", hashRecordWithTag("Test.Hash.5", "any", kDetectedContent)}});
}

// The sqlite3 command over a scrambled store, through the crypto layer's extension.
RunResult sqlite(const std::string& database, const std::string& sql)
{
    return run({"/usr/bin/sqlite3", "-cmd", ".load " + std::string(VEXO_BINARY_DIR) + "/daemon/foundation/libvexo_crypto_ext",
                "-cmd", ".open file:" + database + "?vfs=crypto", ":memory:", sql});
}

std::multiset<std::string> linesOf(const std::string& text)
{
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.insert(line);
    return lines;
}

// The names that a log line lists after its text, up to the end of that line; the last such
// line of the log counts.
std::set<std::string> namesListedAfter(const std::string& log, const std::string& text)
{
    std::set<std::string> names;
    const size_t at = log.rfind(text);
    if (at == std::string::npos)
        return names;
    std::string list = log.substr(at + text.size(), log.find('\n', at) - at - text.size());
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = list.find(", ", start);
        names.insert(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 2;
    }
    return names;
}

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

TEST_F(RobustServiceTest, KilledWhileQuarantiningLeavesNoCopyUnaccountedFor)
{
    ASSERT_EQ(installDetectingBundle(), "");
    // Without a count limit every quarantined file keeps its copy, so copies can be counted
    // against the files the scans removed.
    settingsInChild({{"CC.Quarantine.FileCountLimit", 0}}, {});
    std::mt19937 random(std::random_device{}());
    int removedOriginals = 0;
    const std::string keptLine = "| ERROR | Quarantine copies kept without an index row (what they hold is not known): ";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string folder = "/tmp/kill/r" + std::to_string(round);
        fs::create_directories(folder);
        constexpr int kFiles = 60;
        for (int i = 0; i < kFiles; ++i)
            std::ofstream(folder + "/f" + std::to_string(i)) << kDetectedContent;
        Daemon daemon;
        ASSERT_TRUE(daemon.start()) << daemon.log();
        std::thread scan([&] { runClient({"scan", folder}); });
        ASSERT_TRUE(daemon.waitForLog("Going to manual scan " + folder)) << daemon.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
        const int worker = firstWorkerPid(daemon.log());
        ASSERT_GT(worker, 0);
        kill(worker, SIGKILL);
        scan.join();
        // The next worker matches the store up again before it serves.
        ASSERT_TRUE(daemon.waitForLog("Daemon ready.", 2)) << daemon.log();
        const std::string log = daemon.log();
        const std::string restart = log.substr(log.rfind("Client: Starting..."));
        // The daemon ends here: the stores are read as it left them.
        kill(daemon.pid(), SIGKILL);
        EXPECT_TRUE(waitUntilEnded(worker, std::chrono::seconds(10)));

        int left = 0;
        for (int i = 0; i < kFiles; ++i)
            left += fs::exists(folder + "/f" + std::to_string(i)) ? 1 : 0;
        removedOriginals += kFiles - left;

        std::multiset<std::string> copies;
        std::vector<std::string> pending;
        for (const auto& entry : fs::directory_iterator("/etc/vexo/quarantine")) {
            const std::string name = entry.path().filename();
            if (name.size() > 4 && name.substr(name.size() - 4) == ".qrn")
                copies.insert(name);
            else
                pending.push_back(name);
        }
        const RunResult rows = sqlite("/etc/vexo/vexo_001.dat", "SELECT curname FROM quarantine2");
        ASSERT_EQ(rows.exitStatus, 0) << rows.err;
        const std::multiset<std::string> indexed = linesOf(rows.out);
        const std::set<std::string> unknown = namesListedAfter(restart, keptLine);
        EXPECT_EQ(log.find(keptLine), log.rfind(keptLine)) << "one line lists the copies kept";
        // Every row has its copy; every copy has a row or is named as kept without one.
        for (const std::string& row : indexed)
            EXPECT_EQ(copies.count(row), 1u) << "row without its copy: " << row;
        for (const std::string& copy : copies)
            EXPECT_TRUE(indexed.count(copy) == 1 || unknown.count(copy) == 1) << "copy unaccounted for: " << copy;
        for (const std::string& name : unknown)
            EXPECT_EQ(copies.count(name), 1u) << "listed but not there: " << name;
        EXPECT_TRUE(pending.empty()) << pending.front();
        // No file was removed without a copy left of it.
        EXPECT_GE(static_cast<int>(copies.size()), removedOriginals);
    }
}

}  // namespace
