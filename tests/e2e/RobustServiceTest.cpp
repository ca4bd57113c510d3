// The daemon as an administrator meets it when things go wrong: a second daemon started, a
// supervisor killed, a peer flooding the control socket.
#include "common/BoundedCommand.h"
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

class RobustServiceTest : public EmptyDataDirectoryTest {};

// Content the test bundle lists by its MD5 digest, so every file holding it is detected.
const std::string kDetectedContent = "robust service test: this content is detected\n";

std::string installDetectingBundle() {
  return writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                           {{"test.bmd5_v2", hashRecordWithTag("Test.Hash.5", "any", kDetectedContent)}});
}

// The sqlite3 command over a scrambled store, through the crypto layer's extension.
RunResult sqlite(const std::string& database, const std::string& sql) {
  return run({"/usr/bin/sqlite3", "-cmd", ".load " + cryptoExtensionPath(), "-cmd",
              ".open file:" + database + "?vfs=crypto", ":memory:", sql});
}

std::multiset<std::string> linesOf(const std::string& text) {
  std::multiset<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.insert(line);
  return lines;
}

// The names that a log line lists after its text, up to the end of that line; the last such
// line of the log counts.
std::set<std::string> namesListedAfter(const std::string& log, const std::string& text) {
  std::set<std::string> names;
  const size_t at = log.rfind(text);
  if (at == std::string::npos) return names;
  std::string list = log.substr(at + text.size(), log.find('\n', at) - at - text.size());
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = list.find(", ", start);
    names.insert(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return names;
}

int firstWorkerPid(const std::string& log) {
  std::smatch match;
  static const std::regex line("Server: Client as PID (\\d+)");
  return std::regex_search(log, match, line) ? std::stoi(match[1]) : -1;
}

// True once the process has ended (a zombie counts: we are its subreaper, and its end is what
// matters, not who reaps it).
bool waitUntilEnded(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(RobustServiceTest, SecondDaemonEndsAtOnceNamingTheRunningOne) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  struct stat before {};
  ASSERT_EQ(stat("/tmp/VLCcSvcSocket", &before), 0);
  const std::string expected =
      "| ERROR | Another VlCcSvcd (pid " + std::to_string(daemon.pid()) + ") holds /etc/vexo/VlCcSvcd.lock; exiting.\n";
  // The guard scans a program the first time it runs once it has started (its start forgets
  // the files it passed before), and this one is large (over 100 MB with its debugging data):
  // run once untimed after that, so that the bound below holds the second daemon's own work.
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Going to start Guard...\n")) << daemon.log();
  ASSERT_EQ(run({daemonPath(), "-v"}).exitStatus, 0);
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

TEST_F(RobustServiceTest, WorkerEndsWithItsSupervisorAndTheNextDaemonStarts) {
  {
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const int worker = firstWorkerPid(daemon.log());
    ASSERT_GT(worker, 0) << daemon.log();
    ASSERT_EQ(kill(daemon.pid(), SIGKILL), 0);
    EXPECT_TRUE(waitUntilEnded(worker, std::chrono::seconds(60))) << "worker " << worker << " outlived its supervisor";
  }
  // Nothing of the old daemon holds the data directory: a new one starts and serves.
  Daemon next;
  ASSERT_TRUE(next.start()) << next.log();
  EXPECT_EQ(next.log().find("Another VlCcSvcd"), std::string::npos) << next.log();
  EXPECT_EQ(runClient({"ver"}).out, "Version: 3.2.5.351\n");
}

TEST_F(RobustServiceTest, ConnectionFloodOfAUserIsLoggedOnceASecond) {
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // The user's share of connections held open, then as many refused as fit in 2.5 s.
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) held.push_back(connectRaw());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < end) {
      const int fd = connectRaw();
      if (fd >= 0) close(fd);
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

TEST_F(RobustServiceTest, KilledWhileQuarantiningLeavesNoCopyUnaccountedFor) {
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
    for (int i = 0; i < kFiles; ++i) std::ofstream(folder + "/f" + std::to_string(i)) << kDetectedContent;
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
    EXPECT_TRUE(waitUntilEnded(worker, std::chrono::seconds(60))) << "worker " << worker << " still ran after 60 s";

    int left = 0;
    for (int i = 0; i < kFiles; ++i) left += fs::exists(folder + "/f" + std::to_string(i)) ? 1 : 0;
    removedOriginals += kFiles - left;

    std::multiset<std::string> copies;
    std::vector<std::string> pending;
    // The folder comes with the first copy: a worker killed before it made one (a loaded
    // machine may not reach a detection in the time allowed) leaves none.
    std::error_code noFolder;
    for (const auto& entry : fs::directory_iterator("/etc/vexo/quarantine", noFolder)) {
      const std::string name = entry.path().filename();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".qrn")
        copies.insert(name);
      else
        pending.push_back(name);
    }
    const RunResult rows = sqlite("/etc/vexo/vexo_001.dat", "SELECT curname FROM quarantine2");
    ASSERT_EQ(rows.exitStatus, 0) << "sqlite3 reading the quarantine index: " << rows.err;
    const std::multiset<std::string> indexed = linesOf(rows.out);
    const std::set<std::string> unknown = namesListedAfter(restart, keptLine);
    // One line per start lists the copies kept (those of earlier rounds are listed again).
    EXPECT_EQ(restart.find(keptLine), restart.rfind(keptLine)) << restart;
    // Every row has its copy; every copy has a row or is named as kept without one.
    for (const std::string& row : indexed) EXPECT_EQ(copies.count(row), 1u) << "row without its copy: " << row;
    for (const std::string& copy : copies)
      EXPECT_TRUE(indexed.count(copy) == 1 || unknown.count(copy) == 1) << "copy unaccounted for: " << copy;
    for (const std::string& name : unknown) EXPECT_EQ(copies.count(name), 1u) << "listed but not there: " << name;
    EXPECT_TRUE(pending.empty()) << pending.front();
    // No file was removed without a copy left of it.
    EXPECT_GE(static_cast<int>(copies.size()), removedOriginals);
  }
}

// Archives the helper fails on, or whose member it can't decode, are not called clean: the
// client shows them as not scanned, and the log says why.
TEST_F(RobustServiceTest, ArchivesNotScannedWholeAreNeverReportedClean) {
  fs::create_directories("/tmp/scan/stage");
  fs::create_directories("/tmp/scan/set");
  std::ofstream("/tmp/scan/stage/crash.txt") << "VEXO-HELPER-FAULT:crash";
  std::ofstream("/tmp/scan/stage/allocate.txt") << "VEXO-HELPER-FAULT:allocate";
  std::ofstream("/tmp/scan/stage/a.txt") << "plain text\n";
  // A stored member relabelled deflate64 (method 9) in both its headers.
  ASSERT_EQ(runBounded("cd /tmp/scan/stage && zip -q0 ../set/crash.zip crash.txt && "
                       "zip -q0 ../set/allocate.zip allocate.txt && zip -q ../set/good.zip a.txt && "
                       "zip -q0 ../set/deflate64.zip a.txt && python3 -c \"import struct; "
                       "b = bytearray(open('../set/deflate64.zip', 'rb').read()); struct.pack_into('<H', b, 8, 9); "
                       "c = b.find(b'PK\\x01\\x02'); struct.pack_into('<H', b, c + 10, 9); "
                       "open('../set/deflate64.zip', 'wb').write(b)\""),
            0);
  // "Clean" means matched against signatures: without a bundle nothing is.
  ASSERT_EQ(installDetectingBundle(), "");
  Daemon daemon(faultyDaemonPath());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const RunResult scan = runClient({"scan", "/tmp/scan/set"});
  const std::multiset<std::string> lines = linesOf(scan.out);
  for (const char* line : {"/tmp/scan/set/crash.zip : Access Denied", "/tmp/scan/set/allocate.zip : Access Denied",
                           "/tmp/scan/set/deflate64.zip : Access Denied", "/tmp/scan/set/good.zip : Clean",
                           "/tmp/scan/set/good.zip:/a.txt : Clean"})
    EXPECT_EQ(lines.count(line), 1u) << line << "\n" << scan.out;
  EXPECT_EQ(countOccurrences(scan.out, " : Clean"), 2) << scan.out;
  const std::string log = daemon.log();
  for (const char* reason :
       {"| ERROR | Archive listing of /tmp/scan/set/crash.zip: the helper was killed by signal 11",
        "| ERROR | Archive listing of /tmp/scan/set/allocate.zip: the helper ran out of memory",
        "| ERROR | Archive extraction of /tmp/scan/set/deflate64.zip: not whole, member a.txt could not be decoded: "})
    EXPECT_EQ(countOccurrences(log, reason), 1) << reason << "\n" << log;
}

// The shell blocks of the README's "First steps", in order: the lines indented by four spaces,
// a block ending at the first line that is not.
std::vector<std::string> readmeSteps() {
  std::ifstream file(std::string(VEXO_SOURCE_DIR) + "/README.md");
  std::vector<std::string> steps;
  bool inSection = false;
  std::string block;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("## ", 0) == 0) {
      if (inSection) break;
      inSection = line == "## First steps";
      continue;
    }
    if (!inSection) continue;
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!block.empty()) {
      steps.push_back(block);
      block.clear();
    }
  }
  if (!block.empty()) steps.push_back(block);
  return steps;
}

bool writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

// Ends the daemon the README started (its supervisor is named in the lock file; its worker ends
// with it) and reaps what is left of this process's children.
void endReadmeDaemon() {
  const std::string named = readWholeFile("/etc/vexo/VlCcSvcd.lock");
  const int pid = named.empty() ? 0 : std::atoi(named.c_str());
  // Only while it is still this process's child (reparented here): a number from a file is
  // never enough to end a process.
  std::istringstream stat(readWholeFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  int parent = 0;
  for (int i = 1; i <= 4 && stat >> field; ++i)
    if (i == 4) parent = std::atoi(field.c_str());
  if (pid > 1 && parent == getpid()) kill(pid, SIGKILL);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST_F(RobustServiceTest, ReadmeFirstStepsWorkAsWritten) {
  const std::vector<std::string> steps = readmeSteps();
  ASSERT_EQ(steps.size(), 7u) << "the README's first steps changed: this test follows them one by one";
  // What the README's commands touch outside the data directory stays in this namespace.
  for (const char* where : {"/run", "/var/log"}) ASSERT_EQ(mount("tmpfs", where, "tmpfs", 0, "mode=755"), 0) << where;
  // The README makes a master key of its own; the other tests' key comes back afterwards.
  const std::string testMaster = readWholeFile("/opt/quorvex/keys/master.der");
  // The daemon the README starts is reparented here, to be ended and reaped by this test.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The build tree as the README names it, made of the programs staged for these tests.
  const std::string root = "/opt/readme";
  fs::remove_all(root);
  for (const char* folder : {"/build/daemon/app", "/build/tools/crypto_ext", "/build/ctl", "/build/tools/bundletool"})
    fs::create_directories(root + folder);
  fs::create_symlink(daemonPath(), root + "/build/daemon/app/VlCcSvcd");
  fs::create_symlink(cryptoExtensionPath(), root + "/build/tools/crypto_ext/libvexo_crypto_ext.so");
  fs::create_symlink("/opt/e2e/bundletool", root + "/build/tools/bundletool/bundletool");
  ASSERT_TRUE(writeText(
      root + "/build/ctl/quorvexctl",
      "#!/bin/sh\nexec " + std::string(clientRunsNatively() ? "" : "/usr/bin/qemu-i386 ") + clientPath() + " \"$@\"\n",
      0755));

  auto runStep = [&](size_t index) {
    const std::string script = root + "/step" + std::to_string(index) + ".sh";
    writeText(script, "set -e\n" + steps[index]);
    RunResult result;
    const std::string out = script + ".out", err = script + ".err";
    // Through files, not pipes: the daemon a step starts keeps its descriptors open. Bounded, so
    // that a step that hangs fails by name (timeout's status 124).
    const int status = std::system(
        ("cd " + root + " && timeout -k 10 240 bash " + script + " >" + out + " 2>" + err + " </dev/null").c_str());
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readWholeFile(out);
    result.err = readWholeFile(err);
    if (result.exitStatus == 124) result.err += "\n[the step did not end within 240 s]\n";
    return result;
  };
  struct Check {
    const char* runs;    // a text the step holds, so that the README and this test agree
    const char* prints;  // a text its output holds
  } checks[] = {
      {"VlCcSvcd 2>>/var/log/vexo.log &", "Connected to QMS: No\n"},
      {"openssl genpkey", ""},
      {"bundletool verify signed.dat", ""},
      {"flock /etc/vexo/VlCcSvcd.lock true", "Success, Version: 1.0.0.1 Timestamp: "},
      {"quorvexctl scan /run/demo", "/run/demo/sample.txt : Malware Detected (100%) - Demo.Pattern.1\n"},
      {"/run/demo/sample.txt.back", "/run/demo/sample.txt|Demo.Pattern.1|"},
      {"flock /etc/vexo/VlCcSvcd.lock true", ""},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ":\n" + steps[i]);
    EXPECT_NE(steps[i].find(checks[i].runs), std::string::npos);
    const RunResult result = runStep(i);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err << readWholeFile("/var/log/vexo.log");
    EXPECT_NE(result.out.find(checks[i].prints), std::string::npos) << result.out << result.err;
    if (i == 4) {
      EXPECT_FALSE(fs::exists("/run/demo/sample.txt"));
      EXPECT_EQ(quarantinedFileCount(), 1u);
    }
    if (i == 5) {
      EXPECT_EQ(readWholeFile("/run/demo/sample.txt.back"), "VEXO-DEMO-DETECT-ME\n");
    }
    if (HasFatalFailure() || result.exitStatus != 0) break;
  }
  // Stopped: the lock is free again, so nothing of the daemon is left.
  const std::string log = readWholeFile("/var/log/vexo.log");
  EXPECT_EQ(countOccurrences(log, "Daemon ready."), 2) << log;
  const int lock = ::open("/etc/vexo/VlCcSvcd.lock", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0) << "the daemon still holds its lock";
  close(lock);
  endReadmeDaemon();
  if (!testMaster.empty()) writeText("/opt/quorvex/keys/master.der", testMaster);
}

}  // namespace
