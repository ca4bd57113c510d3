// Manual scans end to end: the real daemon and client in a private mount namespace, with no
// bundle and with a bundle signed by test keys.
#include "common/BoundedCommand.h"
#include "common/ProcessStat.h"
#include "e2e/support/E2eSupport.h"
#include "e2e/support/ScanOutput.h"
#include "e2e/support/SignedBundle.h"

#include "foundation/SqliteEasy.h"
#include "foundation/StringHelpers.h"
#include "parsers/support/PeImageBuilder.h"
#include "settings/SettingsDatabase.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

// A byte pattern no ordinary file holds, and the file content whose MD5 the bundle lists.
const std::string kPatternText = "QVX-E2E-PATTERN-7f3a9c";
const std::string kHashedContent = "this exact content is listed by its MD5 digest\n";

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class ManualScanTest : public EmptyDataDirectoryTest {
 protected:
  void SetUp() override {
    EmptyDataDirectoryTest::SetUp();
    if (IsSkipped()) return;
    // Each test starts from an empty scan area too (this namespace's own tmpfs).
    std::error_code ignored;
    fs::remove_all("/tmp/scan", ignored);
    fs::create_directories("/tmp/scan");
  }

  // The signed test bundle: one MD5 record and one byte pattern, both for any file type.
  void installBundle() {
    const std::string signatures =
        "Test.Pattern.7:any,*," + toHexString(kPatternText.data(), static_cast<int>(kPatternText.size())) + "\n";
    const std::string hashes = hashRecordWithTag("Test.Hash.5", "any", kHashedContent);
    const std::string error = writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                                                {{"test.sig", signatures}, {"test.bmd5_v2", hashes}});
    ASSERT_EQ(error, "");
  }
};

// Without signatures nothing is matched, so no file is called clean: each is reported as not
// scanned, and the log and the status say why.
TEST_F(ManualScanTest, WithoutBundleNoFileIsReportedClean) {
  for (int i = 0; i < 5; ++i)
    writeFile("/tmp/scan/dir/file" + std::to_string(i) + ".txt", "plain text " + std::to_string(i) + "\n");
  // Content that the bundle of the next test would detect is not scanned either.
  writeFile("/tmp/scan/dir/file4.txt", kPatternText);
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  RunResult scan = runClient({"scan", "/tmp/scan/dir"});
  EXPECT_EQ(scan.exitStatus, 0) << scan.err;
  std::multiset<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.insert("/tmp/scan/dir/file" + std::to_string(i) + ".txt : Access Denied");
  EXPECT_EQ(progressLines(scan.out), expected) << scan.out;
  EXPECT_NE(daemon.log().find("| ERROR | No usable signatures: files are not scanned until a bundle loads\n"),
            std::string::npos)
      << daemon.log();
  EXPECT_NE(runClient({"status"}).out.find("\nSignatures: none usable, files are not scanned (see the daemon log)\n"),
            std::string::npos);
  EXPECT_EQ(runClient({"dbver"}).out, "Fail\n");
  EXPECT_TRUE(endsWith(scan.out, std::string(kRule) + finalLine(5, 0))) << scan.out << daemon.log();
  EXPECT_NE(daemon.log().find("| INFO  | Going to manual scan /tmp/scan/dir\n"), std::string::npos);
  // The guard runs meanwhile (on by default); the scan's own opens are never held up by it.
  EXPECT_TRUE(daemon.waitForLog("| INFO  | Guard blocks detected files on open (")) << daemon.log();
}

TEST_F(ManualScanTest, PathsWithoutFilesToScan) {
  fs::create_directories("/tmp/scan/empty");
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  RunResult missing = runClient({"scan", "/tmp/scan/none"});
  EXPECT_EQ(missing.out, "Path not found (/tmp/scan/none)\n");
  for (const char* path : {"/tmp/scan/empty", "/proc/self"}) {
    RunResult scan = runClient({"scan", path});
    EXPECT_EQ(scan.out, std::string("\n") + kRule + finalLine(0, 0)) << path;
  }
}

TEST_F(ManualScanTest, SignedBundleDetectsByHashAndByPatternQuarantinesAndReports) {
  installBundle();
  writeFile("/tmp/scan/set/hashed.bin", kHashedContent);
  writeFile("/tmp/scan/set/pattern.txt", "some text before " + kPatternText + " and after\n");
  writeFile("/tmp/scan/set/clean.txt", "nothing to see\n");
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  RunResult version = runClient({"dbver"}, withEnvironment("TZ=UTC"));
  EXPECT_EQ(version.out, "Success, Version: 1.2.3.4 Timestamp: 1700000000 (2023-11-14 22:13:20)\n");
  EXPECT_EQ(runClient({"sigcount"}).out, "Count: 2\n");

  RunResult scan = runClient({"scan", "/tmp/scan/set"});
  EXPECT_EQ(progressLines(scan.out),
            (std::multiset<std::string>{"/tmp/scan/set/clean.txt : Clean",
                                        "/tmp/scan/set/hashed.bin : Malware Detected (100%) - Test.Hash.5",
                                        "/tmp/scan/set/pattern.txt : Malware Detected (100%) - Test.Pattern.7"}))
      << scan.out << daemon.log();
  EXPECT_TRUE(endsWith(scan.out, std::string(kRule) + finalLine(3, 2))) << scan.out;

  // Root's scan is never held back in the log: each detection has its line, in the same second.
  const std::string log = daemon.log();
  for (const char* line : {"src=0 detected Test.Hash.5 on /tmp/scan/set/hashed.bin\n\n",
                           "src=0 detected Test.Pattern.7 on /tmp/scan/set/pattern.txt\n\n"})
    EXPECT_EQ(countOccurrences(log, line), 1) << line << log;
  EXPECT_EQ(log.find(" more like it held back"), std::string::npos) << log;

  // The default actions: a quarantine copy of each, then the file is deleted.
  EXPECT_FALSE(fs::exists("/tmp/scan/set/hashed.bin"));
  EXPECT_FALSE(fs::exists("/tmp/scan/set/pattern.txt"));
  EXPECT_TRUE(fs::exists("/tmp/scan/set/clean.txt"));
  EXPECT_EQ(quarantinedFileCount(), 2u);

  auto reports = malwareReports(2);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports,
            (std::vector<std::pair<std::string, std::string>>{{"Test.Hash.5", "/tmp/scan/set/hashed.bin"},
                                                              {"Test.Pattern.7", "/tmp/scan/set/pattern.txt"}}));
}

// A bundle whose header reads but whose body was changed after signing: it stays on disk, no
// database is published, so nothing can be scanned, and neither `dbver` nor `status` passes it
// off as the signatures in use.
TEST_F(ManualScanTest, DamagedSignedBundleIsKeptAndNothingIsScanned) {
  installBundle();
  {
    std::fstream bundle("/etc/vexo/vexo_003.dat", std::ios::binary | std::ios::in | std::ios::out);
    bundle.seekg(40);
    const char byte = static_cast<char>(bundle.get());
    bundle.seekp(40);
    bundle.put(static_cast<char>(byte ^ 0x5A));
  }
  const auto size = fs::file_size("/etc/vexo/vexo_003.dat");
  writeFile("/tmp/scan/one/file.txt", "text\n");
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  EXPECT_EQ(runClient({"dbver"}, withEnvironment("TZ=UTC")).out, "Fail\n");
  EXPECT_NE(runClient({"status"}).out.find("\nSignatures: none usable, files are not scanned (see the daemon log)\n"),
            std::string::npos);
  EXPECT_NE(daemon.log().find("| ERROR | Signature bundle refused (damaged, not signed or signed by an unknown key)"),
            std::string::npos)
      << daemon.log();
  RunResult scan = runClient({"scan", "/tmp/scan/one"});
  EXPECT_EQ(scan.out, "\n/tmp/scan/one/file.txt : Access Denied\n" + std::string(kRule) + finalLine(1, 0));
  ASSERT_TRUE(fs::exists("/etc/vexo/vexo_003.dat"));
  EXPECT_EQ(fs::file_size("/etc/vexo/vexo_003.dat"), size);
}

TEST_F(ManualScanTest, DetectedMemberOfAZipIsReported) {
  installBundle();
  writeFile("/tmp/scan/stage/inside.txt", "before " + kPatternText + " after\n");
  writeFile("/tmp/scan/stage/other.txt", "harmless\n");
  fs::create_directories("/tmp/scan/zip");
  ASSERT_EQ(runBounded("cd /tmp/scan/stage && zip -q ../zip/bundle.zip inside.txt other.txt"), 0);
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  RunResult scan = runClient({"scan", "/tmp/scan/zip/bundle.zip"});
  const std::multiset<std::string> lines = progressLines(scan.out);
  EXPECT_EQ(lines.count("/tmp/scan/zip/bundle.zip:/inside.txt : Malware Detected (100%) - Test.Pattern.7"), 1u)
      << scan.out;
  EXPECT_EQ(lines.count("/tmp/scan/zip/bundle.zip:/other.txt : Clean"), 1u) << scan.out;
  // The archive counts once more, as infected through its member.
  EXPECT_TRUE(endsWith(scan.out, std::string(kRule) + finalLine(3, 2))) << scan.out;
}

// Archives that used to hide what they hold: each detection reaches the client.
TEST_F(ManualScanTest, DetectionsInsideAwkwardArchivesAndNamesAreReported) {
  installBundle();
  const std::string latin = "caf\xe9";
  // Text long enough that the zip compresses it, so only unpacking finds the pattern.
  std::string member;
  for (int i = 0; i < 200; ++i) member += "line " + std::to_string(i % 7) + " of a member\n";
  member += kPatternText + "\n";
  writeFile("/tmp/scan/stage/inside.txt", member);
  writeFile("/tmp/scan/stage/secret.txt", "secret\n");
  writeFile("/tmp/scan/stage/" + latin + ".txt", "a " + kPatternText + " in a Latin-1 member\n");
  writeFile("/tmp/scan/set/" + latin + "/evil.txt", "a " + kPatternText + " in a Latin-1 folder\n");
  const std::string make =
      "cd /tmp/scan/stage && zip -q9 inner.zip inside.txt && "
      // An executable that holds the pattern itself, with a zip appended.
      "(printf 'MZ'; head -c 200 /dev/zero; printf '" +
      kPatternText +
      "'; cat inner.zip) > ../set/carrier.exe && "
      // One encrypted member beside a detected one.
      "zip -q -P pw ../set/mixed.zip secret.txt && zip -q9 ../set/mixed.zip inside.txt && "
      // A detected member before one whose compressed data is damaged.
      "head -c 30000 /dev/urandom | base64 > noise.txt && zip -q9 damaged.zip inside.txt noise.txt && "
      "python3 -c \"b=bytearray(open('damaged.zip','rb').read()); b[2000:2100]=bytes(range(100)); "
      "open('../set/damaged.zip','wb').write(b)\" && "
      "tar cf ../set/names.tar caf*.txt";
  ASSERT_EQ(runBounded(make), 0);
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  RunResult scan = runClient({"scan", "/tmp/scan/set"});
  const std::multiset<std::string> lines = progressLines(scan.out);
  const std::string detected = " : Malware Detected (100%) - Test.Pattern.7";
  for (const std::string& file :
       {std::string("/tmp/scan/set/carrier.exe"), std::string("/tmp/scan/set/carrier.exe:/inside.txt"),
        std::string("/tmp/scan/set/mixed.zip:/inside.txt"), std::string("/tmp/scan/set/damaged.zip:/inside.txt"),
        "/tmp/scan/set/names.tar:/" + latin + ".txt", "/tmp/scan/set/" + latin + "/evil.txt"})
    EXPECT_EQ(lines.count(file + detected), 1u) << file << "\n" << scan.out << daemon.log();
  EXPECT_EQ(scan.out.find("Access Denied"), std::string::npos) << scan.out;
}

// A zip of two stored members whose second one claims, in its central directory, 1 TiB
// through a zip64 field: the archive itself is a few hundred bytes.
std::string zipClaimingATebibyte() {
  runBounded(
      "cd /tmp/scan/stage && printf 'first member\\n' > one.txt && printf 'second\\n' > two.txt && "
      "rm -f claim.zip && zip -q -0 claim.zip one.txt two.txt");
  std::string zip = readWholeFile("/tmp/scan/stage/claim.zip");
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto put16 = [&](size_t at, uint32_t v) {
    zip[at] = static_cast<char>(v);
    zip[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  const size_t end = zip.size() - 22;  // no comment
  if (zip.size() < 22 || u32(end) != 0x06054b50) return std::string();
  size_t entry = u32(end + 16);
  entry += 46 + u16(entry + 28) + u16(entry + 30) + u16(entry + 32);  // the second entry
  if (u32(entry) != 0x02014b50) return std::string();
  std::string extra("\x01\x00\x08\x00", 4);
  for (int i = 0; i < 8; ++i) extra += static_cast<char>(i == 5 ? 1 : 0);  // 2^40
  put32(entry + 24, 0xFFFFFFFF);
  const size_t at = entry + 46 + u16(entry + 28) + u16(entry + 30);
  put16(entry + 30, u16(entry + 30) + static_cast<uint32_t>(extra.size()));
  zip.insert(at, extra);
  put32(end + extra.size() + 12, u32(end + extra.size() + 12) + static_cast<uint32_t>(extra.size()));
  return zip;
}

// Archives the default settings (three levels deep, 10 MiB) keep out are scanned as plain files
// and keep that result, 30 layers of gzip among them; what could not be reached (encrypted
// members, members claiming more than the byte budget) is reported not scanned. The log names
// each one and why, every line of it: a scan root asks for is never held back, however many of
// its lines come in one second.
TEST_F(ManualScanTest, ArchivesNotUnpackedAreNamedInTheLogAndReachedOnlyWhenWhole) {
  installBundle();
  // Text that compresses, so that only unpacking finds the pattern.
  std::string member;
  for (int i = 0; i < 200; ++i) member += "line " + std::to_string(i % 7) + " of a member\n";
  writeFile("/tmp/scan/stage/evil.txt", member + kPatternText + "\n");
  const std::string make =
      "cd /tmp/scan/stage && head -c 11000000 /dev/urandom > noise.bin && "
      "tar czf ../set/big.tgz evil.txt noise.bin && zip -q -P pw ../set/encrypted.zip evil.txt && "
      "7zz a -bd -ppw ../set/encrypted.7z evil.txt >/dev/null && "
      "zip -q l4.zip evil.txt && zip -q l3.zip l4.zip && zip -q l2.zip l3.zip && zip -q ../set/l1.zip l2.zip && "
      "cp evil.txt layer && for i in $(seq 30); do gzip -n -c layer > layer.gz && mv layer.gz layer; done && "
      "mv layer ../set/deep.gz";
  fs::create_directories("/tmp/scan/set");
  ASSERT_EQ(runBounded(make), 0);
  const std::string claim = zipClaimingATebibyte();
  ASSERT_FALSE(claim.empty());
  ASSERT_LT(claim.size(), 400u);
  writeFile("/tmp/scan/set/claim.zip", claim);
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  RunResult scan = runClient({"scan", "/tmp/scan/set"});
  const std::multiset<std::string> lines = progressLines(scan.out);
  const std::string log = daemon.log();
  const struct {
    const char* file;
    const char* result;
    const char* why;
  } cases[] = {
      {"/tmp/scan/set/big.tgz", "Clean", "it is over the archive size limit of 10485760 bytes"},
      {"/tmp/scan/set/l1.zip:/l2.zip:/l3.zip:/l4.zip", "Clean", "it lies deeper than the archive depth setting of 3"},
      {"/tmp/scan/set/encrypted.zip", "Access Denied", "encrypted members were not unpacked (no password is given)"},
      {"/tmp/scan/set/encrypted.7z", "Access Denied", "encrypted members were not unpacked (no password is given)"},
      // Each archive level unpacks a compression layer and the one inside it.
      {"/tmp/scan/set/deep.gz:/deep:/deep:/deep", "Clean", "it lies deeper than the archive depth setting of 3"},
      {"/tmp/scan/set/claim.zip", "Access Denied",
       "its members claim 1099511627789 bytes, more than the archive byte budget of 4294967296 bytes; nothing of "
       "it was unpacked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines.count(std::string(c.file) + " : " + c.result), 1u) << c.file << "\n" << scan.out;
    EXPECT_EQ(
        countOccurrences(log, std::string("| INFO  | Scan (0) did not unpack all of ") + c.file + ": " + c.why + "\n"),
        1)
        << c.file << "\n"
        << log;
  }
  EXPECT_EQ(log.find(" more like it held back"), std::string::npos) << log;
}

// The test build of the archive helper crashes or allocates without end on marker files: the
// scan goes on with plain scans, the log names each file and how its helper ended, and the
// worker stays the same process, without helpers left, idle afterwards.
TEST_F(ManualScanTest, HelperFaultsLeaveTheWorkerServing) {
  // Signatures that match none of these files, so that a plain scan of them is clean.
  installBundle();
  writeFile("/tmp/scan/stage/crash.txt", "VEXO-HELPER-FAULT:crash");
  writeFile("/tmp/scan/stage/allocate.txt", "VEXO-HELPER-FAULT:allocate");
  fs::create_directories("/tmp/scan/faults");
  ASSERT_EQ(runBounded("cd /tmp/scan/stage && zip -q0 ../faults/crash.zip crash.txt && "
                       "zip -q0 ../faults/allocate.zip allocate.txt"),
            0);
  Daemon daemon(faultyDaemonPath());
  ASSERT_TRUE(daemon.start()) << daemon.log();

  RunResult scan = runClient({"scan", "/tmp/scan/faults"});
  EXPECT_TRUE(endsWith(scan.out, std::string(kRule) + finalLine(2, 0))) << scan.out << daemon.log();
  const std::string log = daemon.log();
  EXPECT_EQ(countOccurrences(log,
                             "| ERROR | Archive listing of /tmp/scan/faults/crash.zip: the helper was killed by "
                             "signal 11"),
            1)
      << log;
  EXPECT_EQ(countOccurrences(log,
                             "| ERROR | Archive listing of /tmp/scan/faults/allocate.zip: the helper ran out of "
                             "memory"),
            1)
      << log;
  // Still the first worker, serving.
  EXPECT_EQ(countOccurrences(log, "Server: Client as PID"), 1) << log;
  EXPECT_EQ(runClient({"scan", "/tmp/scan/stage/crash.txt"}).out,
            "\n/tmp/scan/stage/crash.txt : Clean\n" + std::string(kRule) + finalLine(1, 0));
  // No helper is left, and nothing keeps a core busy.
  const size_t at = log.find("Client as PID ");
  ASSERT_NE(at, std::string::npos);
  const int worker = std::atoi(log.c_str() + at + 14);
  // The monitors' threads work in step with what else the machine runs: a machine busy with
  // builds starts processes by the thousand, and the processes monitor looks at each. What a helper
  // fault could leave spinning is in the worker's other threads.
  const auto watchesTheMachine = [](const std::string& thread) {
    for (const std::string monitor :
         {"AutorunMonitor", "ConnectionMonitor", "CronjobMonitor", "InstalledPackagesMonitor", "KernelModulesMonitor",
          "ProcessesMonitor", "ServicesMonitor", "UserAndGroupMonitor"})
      if (thread == monitor.substr(0, 15)) return true;
    return false;
  };
  // The other threads' ticks by "name/id", so that a failure says which thread was busy.
  const auto otherThreads = [&] {
    std::map<std::string, long> ticks;
    for (const pid_t thread : threadsOf(worker)) {
      ProcessStat stat;
      if (readStatFile("/proc/" + std::to_string(worker) + "/task/" + std::to_string(thread) + "/stat", &stat) &&
          !watchesTheMachine(stat.name))
        ticks[stat.name + "/" + std::to_string(thread)] = stat.cpuTicks;
    }
    return ticks;
  };
  const auto sum = [](const std::map<std::string, long>& ticks) {
    long all = 0;
    for (const auto& [thread, count] : ticks) all += count;
    return all;
  };
  // A core kept busy stays busy: one quiet second within ten is enough, so work of the daemon's
  // own that is merely late on a loaded machine is not taken for it.
  const std::map<std::string, long> first = otherThreads();
  std::map<std::string, long> last = first;
  std::vector<long> ticks;
  while (ticks.size() < 10 && (ticks.empty() || ticks.back() >= 30)) {
    const long before = sum(last);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    last = otherThreads();
    ticks.push_back(sum(last) - before);
  }
  std::string byThread;
  for (const auto& [thread, count] : last) {
    const auto earlier = first.find(thread);
    const long spent = count - (earlier == first.end() ? 0 : earlier->second);
    if (spent > 0) byThread += " " + thread + ":" + std::to_string(spent);
  }
  EXPECT_LT(ticks.back(), 30) << "ticks in each second: " << ::testing::PrintToString(ticks)
                              << "; by thread over the watch:" << byThread;
  // Only archive helpers count: on a loaded machine a monitor's late first pass may have a short
  // program of its own running (a shell, ldd) at this very moment.
  std::vector<std::string> helpers, otherChildren;
  for (const pid_t child : childrenOf(worker)) {
    ProcessStat stat;
    if (readProcessStat(child, &stat))
      (stat.name == "VlCcArcHelper" ? helpers : otherChildren).push_back(std::to_string(child) + " " + stat.name);
  }
  EXPECT_TRUE(helpers.empty()) << ::testing::PrintToString(helpers)
                               << "; the worker's other children: " << ::testing::PrintToString(otherChildren);
}

}  // namespace

namespace {

// A few hundred mixed files: text and binary files, files detected by pattern and by digest,
// zips holding detected and clean members (one of them nested), a FIFO, a file nobody may read,
// links that lead nowhere or back up. Made the same way every time, so the walk's order is the
// same.
void writeMixedTree(const std::string& root) {
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all("/tmp/scan/stage", ignored);
  for (int i = 0; i < 320; ++i) {
    const std::string folder = root + "/d" + std::to_string(i % 6) + "/e" + std::to_string(i % 4);
    const std::string name = folder + "/f" + std::to_string(i);
    if (i % 23 == 0)
      writeFile(name + ".txt", "line " + std::to_string(i) + " " + kPatternText + "\n");
    else if (i % 41 == 0)
      writeFile(name + ".bin", kHashedContent);
    else if (i % 3 == 0)
      writeFile(name + ".bin", std::string(static_cast<size_t>(i * 97 % 20000), static_cast<char>(i)));
    else
      writeFile(name + ".txt", std::string(static_cast<size_t>(i * 31 % 3000), static_cast<char>('a' + i % 26)));
  }
  writeFile("/tmp/scan/stage/inner/bad.txt", "inner " + kPatternText + "\n");
  writeFile("/tmp/scan/stage/inner/good.txt", "fine\n");
  writeFile("/tmp/scan/stage/top.txt", "nothing here\n");
  writeFile("/tmp/scan/stage/hashed.bin", kHashedContent);
  for (int i = 0; i < 6; ++i) {
    const std::string zip = root + "/d" + std::to_string(i) + "/pack" + std::to_string(i) + ".zip";
    const std::string members = i % 3 == 0 ? "inner.zip top.txt" : i % 3 == 1 ? "hashed.bin top.txt" : "top.txt";
    const std::string make = "cd /tmp/scan/stage/inner && zip -q ../inner.zip bad.txt good.txt && cd .. && zip -q " +
                             zip + " " + members + " && rm -f inner.zip";
    ASSERT_EQ(runBounded(make), 0);
  }
  ASSERT_EQ(mkfifo((root + "/d1/pipe").c_str(), 0600), 0);
  writeFile(root + "/d2/locked.txt", "locked " + kPatternText + "\n");
  ::chmod((root + "/d2/locked.txt").c_str(), 0);
  fs::create_symlink("/tmp/scan/nowhere", root + "/d3/dangling");
  fs::create_directory_symlink(root, root + "/d4/loop");
}

}  // namespace

// The client's output is the same byte for byte whether the daemon scans on one thread or on
// eight, and every detection is reported once.
TEST_F(ManualScanTest, EightScanThreadsPrintWhatOneThreadPrints) {
  std::string outputs[2];
  std::vector<std::pair<std::string, std::string>> reports[2];
  const int threads[2] = {1, 8};
  for (int run = 0; run < 2; ++run) {
    clearDataDirectory();
    installBundle();
    writeMixedTree("/tmp/scan/mixed");
    setenv("VEXO_SCAN_THREADS", std::to_string(threads[run]).c_str(), 1);
    Daemon daemon;
    const bool started = daemon.start();
    unsetenv("VEXO_SCAN_THREADS");
    ASSERT_TRUE(started) << daemon.log();
    outputs[run] = runClient({"scan", "/tmp/scan/mixed"}).out;
    const size_t at = outputs[run].find("total infected files: ");
    ASSERT_NE(at, std::string::npos) << outputs[run];
    const int infected = std::atoi(outputs[run].c_str() + at + 22);
    EXPECT_GT(infected, 20) << outputs[run];
    reports[run] = malwareReports(run == 0 ? static_cast<size_t>(infected) : reports[0].size());
    std::sort(reports[run].begin(), reports[run].end());
    if (run == 1 && reports[1] != reports[0]) {
      // Every row, to tell a lost report from one of another kind.
      for (const std::string& row : describeReports([](const ReportRecord& record) {
             return std::to_string(record.type) + "/" + std::to_string(record.subType) + " " +
                    std::string(record.w[1].begin(), record.w[1].end()) + " " +
                    std::string(record.w[2].begin(), record.w[2].end()) + " action " + std::to_string(record.i[1]);
           }))
        ADD_FAILURE() << row;
      ADD_FAILURE() << daemon.log();
    }
  }
  EXPECT_GT(countOccurrences(outputs[0], ".zip:/"), 10) << outputs[0];
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_EQ(reports[1], reports[0]);
}

namespace {

// Writes size bytes of zeros with text at each of the offsets.
void writeLargeFile(const std::string& path, size_t size, const std::string& text, std::vector<size_t> offsets) {
  std::string content(size, '\0');
  for (const size_t at : offsets) content.replace(at, text.size(), text);
  writeFile(path, content);
}

}  // namespace

// Byte patterns in a file over 1 MiB are looked for in its first and last 512 KiB and, in an
// executable, in its own areas (here a section and the neighbourhood of its entry point), and
// nowhere else; a whole-file digest still covers every byte.
TEST_F(ManualScanTest, LargeFilesAreSearchedInTheirRegionsAndHashedWhole) {
  constexpr size_t kSize = 4u << 20;
  const std::string anyText = "QVX-E2E-REGION-ANY-51d2";
  const std::string peText = "QVX-E2E-REGION-PE-8c41";
  std::string hashed(kSize, '\0');
  hashed.replace(kSize / 2, 4, "mark");
  const std::string signatures =
      "Test.RegionAny.9:any,*," + toHexString(anyText.data(), static_cast<int>(anyText.size())) + "\n" +
      "Test.RegionPe.11:pe,*," + toHexString(peText.data(), static_cast<int>(peText.size())) + "\n";
  ASSERT_EQ(writeSignedBundle(
                "/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004,
                {{"test.sig", signatures}, {"test.bmd5_v2", hashRecordWithTag("Test.HashLarge.13", "any", hashed)}}),
            "");

  const std::string dir = "/tmp/scan/large/";
  writeLargeFile(dir + "head.bin", kSize, anyText, {0x40000});
  writeLargeFile(dir + "tail.bin", kSize, anyText, {kSize - 0x40000});
  writeLargeFile(dir + "between.bin", kSize, anyText, {0x80000, kSize / 2, kSize - 0x80000 - anyText.size()});
  writeFile(dir + "hashed.bin", hashed);
  std::string twin = hashed;
  twin[kSize / 2 + 4] = 'x';  // one byte past the middle
  writeFile(dir + "twin.bin", twin);

  // A PE32 image: code at 0x400 holding the entry point (so its neighbourhood reaches 0x80400)
  // and a small section at 2 MiB; 1.5 MiB lies in none of its areas.
  PeImageSpec spec;
  spec.entryPoint = 0x1000;
  auto section = [](const char* name, uint32_t address, uint32_t size, uint32_t raw) {
    PeSectionSpec s;
    s.name = name;
    s.virtualAddress = address;
    s.virtualSize = s.sizeOfRawData = size;
    s.pointerToRawData = raw;
    return s;
  };
  spec.sections = {section(".text", 0x1000, 0x1000, 0x400), section(".data", 0x2000, 0x10000, 0x200000)};
  spec.minimumSize = kSize;
  const std::vector<uint8_t> image = buildPeImage(spec);
  ASSERT_EQ(image.size(), kSize);
  auto peWith = [&](size_t at) {
    std::vector<uint8_t> bytes = image;
    std::copy(peText.begin(), peText.end(), bytes.begin() + static_cast<long>(at));
    return bytes;
  };
  ASSERT_TRUE(::writeFile(dir + "entry.exe", peWith(0x80100)));
  ASSERT_TRUE(::writeFile(dir + "section.exe", peWith(0x208000)));
  ASSERT_TRUE(::writeFile(dir + "between.exe", peWith(0x180000)));

  // The bundle carries no file-type rules, so the executables reach the executable stage only
  // in a scan of every file.
  settingsInChild({{"Scan.ExtensionFilter_Type", 0}}, {});
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const RunResult scan = runClient({"scan", "/tmp/scan/large"});
  EXPECT_EQ(progressLines(scan.out), (std::multiset<std::string>{
                                         dir + "head.bin : Malware Detected (100%) - Test.RegionAny.9",
                                         dir + "tail.bin : Malware Detected (100%) - Test.RegionAny.9",
                                         dir + "between.bin : Clean",
                                         dir + "hashed.bin : Malware Detected (100%) - Test.HashLarge.13",
                                         dir + "twin.bin : Clean",
                                         dir + "entry.exe : Malware Detected (100%) - Test.RegionPe.11",
                                         dir + "section.exe : Malware Detected (100%) - Test.RegionPe.11",
                                         dir + "between.exe : Clean",
                                     }))
      << scan.out << daemon.log();
}
