#include "service/SignatureReload.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/Scanner.h"
#include "protection/IOnAccessGuard.h"
#include "service/support/RecordingGuard.h"
#include "settings/ServiceHooks.h"
#include "signatures/SignatureBundle.h"

namespace {

constexpr uint32_t kFts = 1700000000;

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// What the reload did through its seams.
struct Observed {
  int noSig = 0;
  int builds = 0;
  int cacheClears = 0;
  int retries = 0;
  bool bundleWasOpen = false;
};

class SignatureReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundlePath_ = dir_.file("vexo_003.dat");
    signatureBundleVersion = 77;  // left by an earlier reload
  }

  SignatureReloadActions actions(bool trustUnsigned = false, bool buildResult = true, bool buildThrows = false) {
    SignatureReloadActions a;
    if (trustUnsigned) {
      a.openBundle = [](SignatureBundle& bundle, const std::wstring& path) {
        bundle.setSignatureRequired(false);
        return bundle.open(path);
      };
    }
    a.initBundle = [this, buildResult, buildThrows](const std::vector<SignatureBundle*>& bundles) {
      ++seen_.builds;
      seen_.bundleWasOpen = bundles.size() == 1 && bundles[0]->isOpen();
      if (buildThrows) throw std::invalid_argument("stoi");
      return buildResult;
    };
    a.initNoSig = [this] {
      ++seen_.noSig;
      return true;
    };
    a.clearHashCache = [this] { ++seen_.cacheClears; };
    a.scheduleRetry = [this] { ++seen_.retries; };
    a.signaturesInService = [this] { return inService_; };
    return a;
  }

  void writeUnsignedBundle() {
    SignatureBundle bundle;
    ASSERT_TRUE(bundle.create(fromUtf8(bundlePath_), kFts, 0x00010002, 0x00030004));
    const std::string line = "Test.Sig.1:any,*,41424344\n";
    ASSERT_TRUE(bundle.addBuffer(line.data(), line.size(), "a.sig"));
    ASSERT_TRUE(bundle.close());
  }

  void reload() {
    ::testing::internal::CaptureStderr();
    reloadSignatures(fromUtf8(bundlePath_), &guard_, current_);
    log_ = ::testing::internal::GetCapturedStderr();
  }

  TempDir dir_;
  std::string bundlePath_;
  RecordingGuard guard_;
  Observed seen_;
  SignatureReloadActions current_;
  std::string log_;
  bool inService_ = false;
};

TEST_F(SignatureReloadTest, MissingBundlePublishesAnEmptyDatabase) {
  current_ = actions();
  reload();
  EXPECT_EQ(seen_.noSig, 1);
  EXPECT_EQ(seen_.builds, 0);
  EXPECT_EQ(signatureBundleVersion.load(), 0u);
  EXPECT_NE(log_.find("| INFO  | Reload Signatures\n"), std::string::npos);
  // Said, since nothing is scanned from now on; nothing else is wrong.
  EXPECT_NE(log_.find("| ERROR | No usable signatures: files are not scanned until a bundle loads\n"),
            std::string::npos)
      << log_;
  EXPECT_EQ(countOf(log_, "ERROR"), 1) << log_;
  EXPECT_FALSE(signaturesNotCurrent());
  EXPECT_EQ(seen_.retries, 0);
  // The reload ends with the empty database: nothing was cleared.
  EXPECT_EQ(guard_.cleared, 0);
  EXPECT_EQ(seen_.cacheClears, 0);
}

// Files that were read and found bad are removed with the empty database published.
TEST_F(SignatureReloadTest, BundleReadAndFoundBadIsDeleted) {
  std::string header(25, '\0');
  header.replace(0, 12, std::string(SignatureBundle::kMagic, 12));
  header[12] = 1;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"shorter than a header", header.substr(0, 10)},
      {"wrong magic", "XLBUNDLE" + header.substr(8)},
      {"another format version", header.substr(0, 12) + '\2' + header.substr(13)},
  };
  for (const auto& c : cases) {
    seen_ = {};
    signatureBundleVersion = 77;
    std::ofstream(bundlePath_, std::ios::binary) << c.bytes;
    current_ = actions();
    reload();
    EXPECT_FALSE(std::filesystem::exists(bundlePath_)) << c.name;
    EXPECT_EQ(seen_.noSig, 1) << c.name;
    EXPECT_EQ(signatureBundleVersion.load(), 0u) << c.name;
  }
}

// A bundle that can't be read right now (an I/O error, a full descriptor table) is kept for
// the next reload, while the service goes on with an empty database.
TEST_F(SignatureReloadTest, BundleThatCannotBeReadIsKept) {
  // Reading a directory fails with an error of its own.
  std::filesystem::create_directory(bundlePath_);
  current_ = actions();
  reload();
  EXPECT_TRUE(std::filesystem::is_directory(bundlePath_));
  EXPECT_EQ(seen_.noSig, 1);
  EXPECT_EQ(signatureBundleVersion.load(), 0u);
  EXPECT_NE(log_.find("| ERROR | Signature bundle could not be read, kept in place\n"), std::string::npos) << log_;
  std::filesystem::remove(bundlePath_);

  writeUnsignedBundle();
  const auto size = std::filesystem::file_size(bundlePath_);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> filler;
  seen_ = {};
  {
    // Every descriptor taken: the header cannot even be opened.
    rlimit tight = saved;
    tight.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    current_ = actions();
    reloadSignatures(fromUtf8(bundlePath_), &guard_, current_);
    for (int fd : filler) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(bundlePath_));
  EXPECT_EQ(std::filesystem::file_size(bundlePath_), size);
  EXPECT_EQ(seen_.noSig, 1);
  EXPECT_TRUE(bundleFileIsReadable(fromUtf8(bundlePath_)));
}

TEST_F(SignatureReloadTest, GoodBundleIsBuiltAndItsTimestampRecorded) {
  writeUnsignedBundle();
  current_ = actions(/*trustUnsigned=*/true);
  reload();
  EXPECT_EQ(seen_.builds, 1);
  EXPECT_TRUE(seen_.bundleWasOpen);
  EXPECT_EQ(seen_.noSig, 0);
  EXPECT_EQ(signatureBundleVersion.load(), kFts);
  EXPECT_EQ(guard_.cleared, 1);
  EXPECT_EQ(seen_.cacheClears, 1);
}

// A readable header over a bundle that does not open (here: not signed), a build that fails
// and a build that throws all keep the file and the previous database, and still clear what
// was known clean.
TEST_F(SignatureReloadTest, FailedOpenOrBuildKeepsTheFileAndThePreviousDatabase) {
  const struct {
    const char* name;
    bool trustUnsigned, buildResult, buildThrows;
    int builds;
  } cases[] = {
      {"unsigned bundle", false, true, false, 0},
      {"build failed", true, false, false, 1},
      {"build threw", true, true, true, 1},
  };
  writeUnsignedBundle();
  for (const auto& c : cases) {
    seen_ = {};
    guard_.cleared = 0;
    signatureBundleVersion = 77;
    current_ = actions(c.trustUnsigned, c.buildResult, c.buildThrows);
    reload();
    EXPECT_TRUE(std::filesystem::exists(bundlePath_)) << c.name;
    EXPECT_EQ(seen_.builds, c.builds) << c.name;
    EXPECT_EQ(seen_.noSig, 0) << c.name;
    EXPECT_EQ(signatureBundleVersion.load(), 77u) << c.name;
    EXPECT_EQ(guard_.cleared, 1) << c.name;
    EXPECT_EQ(seen_.cacheClears, 1) << c.name;
  }
}

// What the administrator hears after each outcome with signatures of an earlier bundle in
// service, whether status shows them not current, and which failures are tried again.
TEST_F(SignatureReloadTest, FailedReloadsAreSaidMarkedNotCurrentAndRetried) {
  const struct {
    const char* name;
    bool trustUnsigned, buildResult, buildThrows;
    const char* logLine;
    bool notCurrent;
    int retries;
  } cases[] = {
      {"unsigned bundle", false, true, false,
       "| ERROR | Signature bundle refused (damaged, not signed or signed by an unknown key), the previous "
       "signatures stay in service\n",
       true, 0},
      {"build failed", true, false, false,
       "| ERROR | Signature build failed, the previous signatures stay in service: the build gave up\n", true, 1},
      {"build threw", true, true, true,
       "| ERROR | Signature build failed, the previous signatures stay in service: stoi\n", true, 1},
      {"good bundle", true, true, false, nullptr, false, 0},
  };
  writeUnsignedBundle();
  inService_ = true;
  for (const auto& c : cases) {
    seen_ = {};
    current_ = actions(c.trustUnsigned, c.buildResult, c.buildThrows);
    reload();
    if (c.logLine != nullptr)
      EXPECT_NE(log_.find(c.logLine), std::string::npos) << c.name << log_;
    else
      EXPECT_EQ(log_.find("ERROR"), std::string::npos) << c.name << log_;
    EXPECT_EQ(signaturesNotCurrent(), c.notCurrent) << c.name;
    EXPECT_EQ(seen_.retries, c.retries) << c.name;
    EXPECT_EQ(log_.find("No usable signatures"), std::string::npos) << c.name;
  }
}

// Without any signatures in service a refused bundle leaves the scanner with none, and the log
// says so.
TEST_F(SignatureReloadTest, RefusedBundleWithoutEarlierSignaturesSaysNothingIsScanned) {
  writeUnsignedBundle();
  current_ = actions();
  reload();
  EXPECT_NE(log_.find("| ERROR | No usable signatures: files are not scanned until a bundle loads\n"),
            std::string::npos)
      << log_;
  // Nor does it claim signatures that were never there.
  EXPECT_NE(log_.find("| ERROR | Signature bundle refused (damaged, not signed or signed by an unknown key), and no "
                      "previous signatures are in service\n"),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("previous signatures stay"), std::string::npos) << log_;
  EXPECT_TRUE(signaturesNotCurrent());
}

// A bundle that is there but can't be read right now never takes working signatures out of
// service; it is tried again.
TEST_F(SignatureReloadTest, UnreadableBundleKeepsSignaturesInService) {
  std::filesystem::create_directory(bundlePath_);
  inService_ = true;
  current_ = actions();
  reload();
  EXPECT_EQ(seen_.noSig, 0);
  EXPECT_EQ(seen_.retries, 1);
  EXPECT_TRUE(signaturesNotCurrent());
  std::filesystem::remove(bundlePath_);
}

// Files that an interrupted update or build left behind are removed at start; the bundle and
// everything else stay.
TEST_F(SignatureReloadTest, LeftoversOfInterruptedUpdatesAreRemoved) {
  const std::wstring saved = dataDirectory;
  dataDirectory = fromUtf8(dir_.path() + "/");
  const std::vector<std::string> leftovers = {"vexo_101.dat", "vexo_103.dat", "vexo_103_2.dat",
                                              "vexo_004.work/vexo_004_ab_pe_pem_hc.dat"};
  const std::vector<std::string> kept = {"vexo_003.dat", "vexo_001.dat", "vexo_004_ab_sc.dat", "vexo_1010.dat"};
  std::filesystem::create_directory(dir_.file("vexo_004.work"));
  for (const auto& names : {leftovers, kept})
    for (const std::string& name : names) std::ofstream(dir_.file(name)) << "x";
  Scanner::begin(dataDirectory.c_str());
  ::testing::internal::CaptureStderr();
  removeInterruptedUpdateFiles();
  const std::string log = ::testing::internal::GetCapturedStderr();
  Scanner::end();
  dataDirectory = saved;
  for (const std::string& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir_.file(name))) << name;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("vexo_004.work")));
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(dir_.file(name))) << name;
  EXPECT_NE(log.find("| INFO  | Removed " + dir_.file("vexo_101.dat") + ", left by an interrupted update\n"),
            std::string::npos)
      << log;
}

}  // namespace
