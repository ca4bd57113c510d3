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
#include "foundation/TextEncoding.h"
#include "protection/IOnAccessGuard.h"
#include "service/support/RecordingGuard.h"
#include "settings/ServiceHooks.h"
#include "signatures/SignatureBundle.h"

namespace {

constexpr uint32_t kFts = 1700000000;

// What the reload did through its seams.
struct Observed {
  int noSig = 0;
  int builds = 0;
  int cacheClears = 0;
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
};

TEST_F(SignatureReloadTest, MissingBundlePublishesAnEmptyDatabase) {
  current_ = actions();
  reload();
  EXPECT_EQ(seen_.noSig, 1);
  EXPECT_EQ(seen_.builds, 0);
  EXPECT_EQ(signatureBundleVersion.load(), 0u);
  EXPECT_NE(log_.find("| INFO  | Reload Signatures\n"), std::string::npos);
  EXPECT_EQ(log_.find("ERROR"), std::string::npos) << log_;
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

}  // namespace
