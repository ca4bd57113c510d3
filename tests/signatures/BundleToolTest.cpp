/*
 * Runs the bundletool program through the shell and judges it by exit status, printed text and the
 * files it leaves. The fixture writes small entry files into a temporary directory and builds
 * command lines from quoted paths and shared test keys. Bundles are created unsigned and signed in
 * a second step, so later commands depend on the files of earlier ones; the tests then verify,
 * extract, patch and re-sign them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "signatures/support/BundleTestSupport.h"

namespace {

const std::string kTool = std::string(VEXO_BINARY_DIR) + "/tools/bundletool/bundletool";

struct Result {
  int status;
  std::string output;
};

// The release pipeline runs the tool as a program, with keys made by the openssl command.
class BundleToolTest : public ::testing::Test {
 protected:
  // Both output streams go to one file, so the text also holds error messages. The next call
  // overwrites that file, so it is read back before returning. The arguments reach the shell as
  // they are, and callers must quote paths themselves.
  Result tool(const std::string& arguments) {
    const std::string out = dir.file("tool.out");
    const int status = runCommand(kTool + " " + arguments + " >'" + out + "' 2>&1");
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return {status, text.str()};
  }
  // The shell joins bare and quoted text, so sig.count= followed by a quoted path arrives as one
  // argument.
  std::string q(const std::string& name) const { return "'" + dir.file(name) + "'"; }
  std::string master() const { return " --master '" + testKeys().masterDer + "'"; }
  std::string signer() const { return " '" + testKeys().signingPem + "' '" + testKeys().recordPath + "'"; }

  void SetUp() override {
    ASSERT_TRUE(writeFileBytes(dir.file("count"), {'1', '2', '3', '4'}));
    ASSERT_TRUE(writeFileBytes(dir.file("list"), {'a', '\n', 'b', '\n'}));
    ASSERT_TRUE(writeFileBytes(dir.file("more"), {'m', '\n'}));
  }

  // A signed bundle at name with the header words and NAME=FILE specs.
  void makeSigned(const std::string& name, const std::string& words, const std::string& specs) {
    // A failed ASSERT in a helper leaves just the helper; the calling test goes on.
    ASSERT_EQ(tool("create " + q(name + ".u") + " " + words + " " + specs).status, 0);
    const Result signedResult = tool("sign " + q(name + ".u") + " " + q(name) + signer() + " --unsigned");
    ASSERT_EQ(signedResult.status, 0) << signedResult.output;
  }

  BundleTempDir dir;
};

TEST_F(BundleToolTest, CreateAddSignVerifyPeekExtract) {
  ASSERT_EQ(tool("create " + q("u.dat") + " 1700000000 0x00010002 0x00030004 sig.count=" + q("count")).status, 0);
  EXPECT_EQ(tool("add " + q("u.dat") + " " + q("u2.dat") + " a.sig=" + q("list") + " --unsigned").status, 0);
  EXPECT_NE(tool("verify " + q("u2.dat") + master()).status, 0);  // not signed
  EXPECT_EQ(tool("verify " + q("u2.dat") + " --unsigned").status, 0);

  ASSERT_EQ(tool("sign " + q("u2.dat") + " " + q("s.dat") + signer() + " --unsigned").status, 0);
  const Result verified = tool("verify " + q("s.dat") + master());
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_NE(verified.output.find("signed"), std::string::npos);
  EXPECT_NE(verified.output.find("sig.count"), std::string::npos);
  EXPECT_NE(verified.output.find("a.sig"), std::string::npos);

  const Result peeked = tool("peek " + q("s.dat"));
  // Words given in hexadecimal are printed in decimal: 0x00010002 is 65536 + 2 = 65538, and
  // 0x00030004 is 3 * 65536 + 4 = 196612.
  EXPECT_EQ(peeked.output, "1700000000 65538 196612\n");

  ASSERT_EQ(tool("extract " + q("s.dat") + " a.sig " + q("a.out") + master()).status, 0);
  EXPECT_EQ(readFileBytes(dir.file("a.out")), readFileBytes(dir.file("list")));

  struct Refusal {
    const char* label;
    std::string arguments;
  };
  // The first two use a bundle that has just verified, so the changed key or goal must be what
  // gets it refused.
  const std::vector<Refusal> refusals = {
      {"another master key", "verify " + q("s.dat") + " --master '" + testKeys().otherMasterDer + "'"},
      {"another goal", "verify " + q("s.dat") + master() + " --goal XXXX"},
      {"missing file", "verify " + q("none.dat") + master()},
      {"no entry spec", "create " + q("x.dat") + " 1 2 3 nospec"},
      {"bad number", "create " + q("x.dat") + " 1 two 3"},
      {"unknown command", "frobnicate"},
  };
  for (const auto& r : refusals) EXPECT_NE(tool(r.arguments).status, 0) << r.label;
}

TEST_F(BundleToolTest, PatchFromOneReleaseToTheNext) {
  makeSigned("old.dat", "1000 7 9", "main.sig=" + q("list") + " sig.count=" + q("count"));
  makeSigned("new.dat", "2000 7 9", "main.sig=" + q("more") + " sig.count=" + q("count") + " extra.cfg=" + q("list"));
  for (const char* mode : {"1", "2"}) {
    const Result made =
        tool("mkpatch " + q("old.dat") + " " + q("new.dat") + " " + q("p.patch") + master() + " --mode " + mode);
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_NE(made.output.find("Patch created successfully!"), std::string::npos);
    // applypatch rewrites its first argument, so each mode needs a fresh copy and old.dat stays as
    // it was.
    ASSERT_EQ(runCommand("cp " + q("old.dat") + " " + q("c.dat")), 0);
    const Result applied = tool("applypatch " + q("c.dat") + " " + q("p.patch") + master());
    ASSERT_EQ(applied.status, 0) << applied.output;
    EXPECT_EQ(readFileBytes(dir.file("c.dat")), readFileBytes(dir.file("new.dat"))) << mode;
    // Applying it again finds the header words of the new release and changes nothing.
    EXPECT_NE(tool("applypatch " + q("c.dat") + " " + q("p.patch") + master()).status, 0);
    EXPECT_EQ(readFileBytes(dir.file("c.dat")), readFileBytes(dir.file("new.dat"))) << mode;
  }
}

TEST_F(BundleToolTest, ResignKeepsEntriesUnderNewHeaderWords) {
  makeSigned("s.dat", "1000 7 9", "sig.count=" + q("count"));
  ASSERT_EQ(tool("resign " + q("s.dat") + " " + q("r.dat") + " 3000 8 10" + signer()).status, 0);
  const Result verified = tool("verify " + q("r.dat") + master());
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(tool("peek " + q("r.dat")).output, "3000 8 10\n");

  const std::vector<uint8_t> file = readFileBytes(dir.file("s.dat"));
  uint32_t block = 0;
  // The last 28 bytes begin with a 32-bit block length, and the tail to skip is 28 plus that
  // length: a length of 100 would give 128.
  std::memcpy(&block, file.data() + file.size() - 28, 4);
  const std::string tail = std::to_string(28 + block);
  // The header words at the front and the signature at the end differ after signing again; the
  // entries between them must match.
  const Result same = tool("compare " + q("s.dat") + " " + q("r.dat") + " 25 " + tail);
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.output, "bundles are equal\n");
  const Result differs = tool("compare " + q("s.dat") + " " + q("r.dat") + " 0 0");
  EXPECT_NE(differs.status, 0);
  // With nothing skipped, the first difference is at 13, where 1000 (0x3E8) and 3000 (0xBB8)
  // already differ in their low bytes. Three four-byte words from there end at 25, the number
  // skipped above.
  EXPECT_EQ(differs.output, "characters of 13 are not equal between bundles \n");
}

}  // namespace
