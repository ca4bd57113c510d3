// The daemon as an administrator meets it when its signatures fail: a data directory that runs
// full while the signatures are built, a bundle that is not signed, odd files where its own
// configuration should be, and files that interrupted updates left behind. It never calls a
// file clean that it did not match against signatures, and says what is wrong at start, in the
// log and in `status`.
#include "e2e/support/E2eSupport.h"
#include "e2e/support/SignedBundle.h"

#include "foundation/StringHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const std::string kPattern = "QVX-E2E-FAILURES-PATTERN-3b71";
const char* const kNoSignaturesStatus = "\nSignatures: none usable, files are not scanned (see the daemon log)\n";
const char* const kNoSignaturesLog = "| ERROR | No usable signatures: files are not scanned until a bundle loads\n";

class SignatureFailuresTest : public EmptyDataDirectoryTest {
 protected:
  static std::string signatures() {
    std::string lines =
        "Test.Failures.1:any,*," + toHexString(kPattern.data(), static_cast<int>(kPattern.size())) + "\n";
    // Enough signatures that the generation needs more room than a nearly full disk has.
    for (int i = 0; i < 400; ++i) {
      const std::string text = "QVX-E2E-FILLER-" + std::to_string(i) + "-never-met";
      lines += "Test.Filler." + std::to_string(i) + ":any,*," +
               toHexString(text.data(), static_cast<int>(text.size())) + "\n";
    }
    return lines;
  }
  static void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string scanLine(const std::string& path) {
    const RunResult scan = runClient({"scan", path});
    const auto at = scan.out.find(path + " : ");
    return at == std::string::npos ? scan.out : scan.out.substr(at, scan.out.find('\n', at) - at);
  }
  // Files of the bundle's generation (1700000000 is 0x6553f100), and of any build's work.
  static std::vector<std::string> bundleGenerationFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/etc/vexo")) {
      const std::string name = entry.path().filename();
      if (name.rfind("vexo_004_6553f100", 0) == 0 || name.rfind("vexo_004.work", 0) == 0) names.push_back(name);
    }
    return names;
  }
  // The retry comes within a minute of the failure; waitForLog's guard is shorter.
  static bool waitLong(const Daemon& daemon, const std::string& text, int seconds) {
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
      if (daemon.log().find(text) != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  }
};

// A small file system of its own over the data directory, for the length of one test.
class SmallDataDirectory {
 public:
  explicit SmallDataDirectory(const char* size) {
    const std::string options = std::string("size=") + size + ",mode=0755";
    mounted_ = mount("tmpfs", "/etc/vexo", "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDataDirectory() {
    if (mounted_) umount2("/etc/vexo", MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the file system up to `leave` bytes with one file.
  static bool fillLeaving(std::uint64_t leave) {
    const auto freeBytes = [] {
      struct statvfs facts {};
      if (statvfs("/etc/vexo", &facts) != 0) return std::uint64_t{0};
      return static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
    };
    const std::uint64_t free = freeBytes();
    if (free <= leave) return true;
    {
      std::ofstream filler("/etc/vexo/filler", std::ios::binary);
      const std::string block(65536, 'f');
      // The daemon writes into the folder meanwhile, so the last pieces may find no room: what
      // it took is given back below.
      for (std::uint64_t left = free - leave; left > 0 && filler;) {
        const std::uint64_t piece = std::min<std::uint64_t>(left, block.size());
        filler.write(block.data(), static_cast<std::streamsize>(piece));
        left -= piece;
      }
    }
    std::error_code error;
    const std::uint64_t written = fs::file_size("/etc/vexo/filler", error);
    if (error) return false;
    if (const std::uint64_t now = freeBytes(); now < leave)
      fs::resize_file("/etc/vexo/filler", written > leave - now ? written - (leave - now) : 0, error);
    return !error && freeBytes() >= leave / 2;
  }

 private:
  bool mounted_ = false;
};

// Nearly full: the generation can't be written whole. The daemon serves, says that nothing is
// scanned, reports files as not scanned, leaves no half generation behind, and once there is
// room again takes the signatures into service by itself within a minute or so.
TEST_F(SignatureFailuresTest, FullDataDirectoryDuringTheBuildIsSaidAndRetried) {
  SmallDataDirectory small("64m");
  ASSERT_TRUE(small.mounted());
  {
    // The databases are made with room to spare, as on the machine before it ran full.
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_TRUE(daemon.waitForLog("| INFO  | Daemon ready.\n")) << daemon.log();
  }
  ASSERT_EQ(writeSignedBundle("/tmp/signed.dat", 1700000000, 0x00010002, 0x00030004, {{"test.sig", signatures()}}), "");
  fs::copy_file("/tmp/signed.dat", "/etc/vexo/vexo_003.dat");
  writeFile("/tmp/scan/pattern.txt", "before " + kPattern + " after\n");
  ASSERT_TRUE(SmallDataDirectory::fillLeaving(48 * 1024));

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Daemon ready.\n")) << daemon.log();
  const std::string log = daemon.log();
  // A fresh start had no signatures to keep in service, and the log doesn't claim any.
  EXPECT_NE(log.find("| ERROR | Signature build failed, and no previous signatures are in service: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("previous signatures stay in service"), std::string::npos) << log;
  EXPECT_NE(log.find(kNoSignaturesLog), std::string::npos) << log;
  EXPECT_NE(runClient({"status"}).out.find(kNoSignaturesStatus), std::string::npos);
  EXPECT_EQ(runClient({"dbver"}).out, "Fail\n");
  EXPECT_EQ(scanLine("/tmp/scan/pattern.txt"), "/tmp/scan/pattern.txt : Access Denied");
  EXPECT_EQ(bundleGenerationFiles(), std::vector<std::string>{}) << "no half-written generation stays";

  // Room again: the retry takes the bundle into service without a restart or an update.
  fs::remove("/etc/vexo/filler");
  ASSERT_TRUE(waitLong(daemon, "| INFO  | Retrying the signature reload\n", 90)) << daemon.log();
  ASSERT_TRUE(waitLong(daemon, "Scanner ready !", 60)) << daemon.log();
  EXPECT_EQ(scanLine("/tmp/scan/pattern.txt"), "/tmp/scan/pattern.txt : Malware Detected (100%) - Test.Failures.1")
      << daemon.log();
  const RunResult status = runClient({"status"});
  EXPECT_EQ(status.out.find("Signatures:"), std::string::npos) << status.out;
  EXPECT_EQ(runClient({"dbver"}, withEnvironment("TZ=UTC")).out,
            "Success, Version: 1.2.3.4 Timestamp: 1700000000 (2023-11-14 22:13:20)\n");
}

// A full data directory while signatures are in service: the quarantine copy fails, so the
// detected file is not deleted, and the scan's output says so; `status` says the data directory
// is full for as long as it is.
TEST_F(SignatureFailuresTest, FullDataDirectoryFailsTheQuarantineCopyAndSaysSo) {
  SmallDataDirectory small("64m");
  ASSERT_TRUE(small.mounted());
  ASSERT_EQ(
      writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, {{"test.sig", signatures()}}),
      "");
  // Larger than the room that will be left, so that its copy can't be written.
  writeFile("/tmp/scan/pattern.bin", std::string(256 * 1024, 'x') + kPattern + "\n");
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(waitLong(daemon, "Scanner ready !", 60)) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Daemon ready.\n")) << daemon.log();
  EXPECT_EQ(runClient({"status"}).out.find("Data directory:"), std::string::npos);

  ASSERT_TRUE(SmallDataDirectory::fillLeaving(48 * 1024));
  EXPECT_EQ(scanLine("/tmp/scan/pattern.bin"),
            "/tmp/scan/pattern.bin : Malware Detected (100%) - Test.Failures.1 - quarantine copy failed (the data "
            "directory is full), the file was not deleted")
      << daemon.log();
  EXPECT_TRUE(fs::exists("/tmp/scan/pattern.bin"));
  EXPECT_NE(runClient({"status"}).out.find("\nData directory: full, quarantine copies fail (see the daemon log)\n"),
            std::string::npos);

  fs::remove("/etc/vexo/filler");
  EXPECT_EQ(runClient({"status"}).out.find("Data directory:"), std::string::npos);
  EXPECT_EQ(scanLine("/tmp/scan/pattern.bin"), "/tmp/scan/pattern.bin : Malware Detected (100%) - Test.Failures.1")
      << daemon.log();
  EXPECT_FALSE(fs::exists("/tmp/scan/pattern.bin"));
}

// An unsigned bundle is refused: not "Success" from dbver, no "Clean" from a scan, and the
// start and the status say that nothing is scanned.
TEST_F(SignatureFailuresTest, UnsignedBundleIsRefusedAndSaidSo) {
  // The release tool writes the unsigned bundle first, beside its keys.
  ASSERT_EQ(writeSignedBundle("/tmp/signed.dat", 1700000000, 0x00010002, 0x00030004, {{"test.sig", signatures()}}), "");
  fs::copy_file("/opt/keys/entries/unsigned.dat", "/etc/vexo/vexo_003.dat", fs::copy_options::overwrite_existing);
  writeFile("/tmp/scan/pattern.txt", "before " + kPattern + " after\n");
  writeFile("/tmp/scan/plain.txt", "nothing to see\n");

  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("| INFO  | Daemon ready.\n")) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("| ERROR | Signature bundle refused (damaged, not signed or signed by an unknown key), and no "
                     "previous signatures are in service\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("previous signatures stay in service"), std::string::npos) << log;
  EXPECT_NE(log.find(kNoSignaturesLog), std::string::npos) << log;
  EXPECT_EQ(runClient({"dbver"}).out, "Fail\n");
  EXPECT_NE(runClient({"status"}).out.find(kNoSignaturesStatus), std::string::npos);
  for (const char* path : {"/tmp/scan/pattern.txt", "/tmp/scan/plain.txt"})
    EXPECT_EQ(scanLine(path), std::string(path) + " : Access Denied");
  EXPECT_TRUE(fs::exists("/etc/vexo/vexo_003.dat"));
}

// The daemon's own configuration file and the files it names, made into FIFOs or links by
// whoever could: refused with a log line, and neither `status` nor the management thread waits
// for a writer that never comes.
TEST_F(SignatureFailuresTest, OddFilesInPlaceOfConfiguredOnesAreRefusedWithoutHanging) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* logLine;
  } cases[] = {
      {"configuration a FIFO", [] { mkfifo("/etc/vexo/management.json", 0600); },
       "Management configuration ignored: /etc/vexo/management.json must be a regular file"},
      {"configuration a link",
       [] {
         writeFile("/tmp/elsewhere.json", "{\"host\":\"127.0.0.1\",\"port\":9,\"caCertificate\":\"/tmp/ca.pem\"}");
         chmod("/tmp/elsewhere.json", 0600);
         symlink("/tmp/elsewhere.json", "/etc/vexo/management.json");
       },
       "Management configuration ignored: /etc/vexo/management.json must be a regular file"},
      {"certificate a FIFO",
       [] {
         mkfifo("/tmp/ca.pem", 0600);
         writeFile("/etc/vexo/management.json",
                   "{\"host\":\"127.0.0.1\",\"port\":9,\"caCertificate\":\"/tmp/ca.pem\"}");
         chmod("/etc/vexo/management.json", 0600);
       },
       "| ERROR | Refused /tmp/ca.pem: not a regular file\n"},
      {"bundle a FIFO", [] { mkfifo("/etc/vexo/vexo_003.dat", 0600); },
       "| ERROR | Refused /etc/vexo/vexo_003.dat: not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearDataDirectory();
    fs::remove("/tmp/ca.pem");
    fs::remove("/tmp/elsewhere.json");
    c.make();
    Daemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_TRUE(daemon.waitForLog("| INFO  | Daemon ready.\n")) << daemon.log();
    ASSERT_TRUE(daemon.waitForLog(c.logLine)) << daemon.log();
    const auto started = std::chrono::steady_clock::now();
    const RunResult status = runClient({"status"});
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    EXPECT_NE(status.out.find("Connected to QMS: No\n"), std::string::npos) << status.out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  fs::remove("/tmp/ca.pem");
}

// Work files of updates that a kill interrupted are removed at start, each with a log line;
// the installed bundle stays.
TEST_F(SignatureFailuresTest, LeftoversOfInterruptedUpdatesAreRemovedAtStart) {
  ASSERT_EQ(
      writeSignedBundle("/etc/vexo/vexo_003.dat", 1700000000, 0x00010002, 0x00030004, {{"test.sig", signatures()}}),
      "");
  fs::copy_file("/etc/vexo/vexo_003.dat", "/etc/vexo/vexo_101.dat");
  writeFile("/etc/vexo/vexo_103.dat", "patch");
  writeFile("/etc/vexo/vexo_103_2.dat", "work copy");
  writeFile("/etc/vexo/vexo_004.work/vexo_004_6553f100_pe_pem_hc.dat", "half a generation");
  Daemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("Scanner ready !")) << daemon.log();
  for (const char* name : {"/etc/vexo/vexo_101.dat", "/etc/vexo/vexo_103.dat", "/etc/vexo/vexo_103_2.dat"}) {
    EXPECT_FALSE(fs::exists(name)) << name;
    EXPECT_NE(daemon.log().find(std::string("| INFO  | Removed ") + name + ", left by an interrupted update\n"),
              std::string::npos)
        << daemon.log();
  }
  EXPECT_FALSE(fs::exists("/etc/vexo/vexo_004.work"));
  EXPECT_TRUE(fs::exists("/etc/vexo/vexo_003.dat"));
}

}  // namespace
