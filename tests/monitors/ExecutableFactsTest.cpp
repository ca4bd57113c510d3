// The program facts that process and connection events carry, kept per file state.
#include "monitors/ExecutableFacts.h"

#include "foundation/ServiceValues.h"
#include "foundation/SystemFacts.h"
#include "foundation/TextEncoding.h"
#include "foundation/support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

class ExecutableFactsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The file hash cache is made once per process in the data directory of that moment.
    static ScratchDirectory* data = new ScratchDirectory;
    dataDirectory = fromUtf8(data->path() + "/");
  }
  ScratchDirectory dir_;
};

TEST_F(ExecutableFactsTest, AProgramChangedInPlaceIsLookedAtAnew) {
  const std::string program = dir_.write("tool", "#!/bin/sh\necho one\n");
  // Facts of a file changed in the current clock tick are not kept; this one's are.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  FileDetails first;
  fillExecutableFacts(program, first, true);
  EXPECT_EQ(first.path, fromUtf8(program));
  EXPECT_EQ(first.size, 19);
  EXPECT_EQ(first.hashes.sha256, sha256FileHex(program));
  EXPECT_EQ(first.hashes.md5, md5FileHex(program));
  EXPECT_FALSE(first.fileIdentity.empty());

  FileDetails again;
  fillExecutableFacts(program, again, true);
  EXPECT_EQ(again.hashes.sha256, first.hashes.sha256);
  EXPECT_EQ(again.fileIdentity, first.fileIdentity);

  // Same size, other bytes: the change time moves, so the kept digests no longer serve.
  dir_.write("tool", "#!/bin/sh\necho two\n");
  FileDetails changed;
  fillExecutableFacts(program, changed, true);
  EXPECT_EQ(changed.size, 19);
  EXPECT_EQ(changed.hashes.sha256, sha256FileHex(program));
  EXPECT_NE(changed.hashes.sha256, first.hashes.sha256);
}

TEST_F(ExecutableFactsTest, DigestsOnlyWhenAskedAndNothingForAMissingProgram) {
  const std::string program = dir_.write("other", "#!/bin/sh\nexit 0\n");
  FileDetails plain;
  fillExecutableFacts(program, plain, false);
  EXPECT_TRUE(plain.hashes.sha256.empty());
  EXPECT_EQ(plain.size, 17);
  FileDetails hashed;
  fillExecutableFacts(program, hashed, true);
  EXPECT_EQ(hashed.hashes.sha256, sha256FileHex(program));

  for (const std::string& missing : {std::string("-"), dir_.file("gone")}) {
    FileDetails none;
    fillExecutableFacts(missing, none, true);
    EXPECT_EQ(none.path, fromUtf8(missing));
    EXPECT_EQ(none.size, 0);
    EXPECT_EQ(none.modifiedTime, 0);
    EXPECT_TRUE(none.hashes.sha256.empty());
    EXPECT_TRUE(none.fileIdentity.empty());
  }
}

}  // namespace
