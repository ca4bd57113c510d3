/*
 * Checks how the system description is put together from a distribution name, the kernel release
 * and the C library version. Table cases run against a scratch root and a fake command runner, so
 * files and tool output are both under the test's control. The key-value reader behind the release
 * files is tested on its own, and a final test compares the description with the output of the
 * real tools.
 */
#include "common/BoundedCommand.h"
#include "foundation/OsDescription.h"

#include "foundation/CommandRunner.h"
#include "foundation/TextEncoding.h"
#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sys/utsname.h>
#include <vector>

namespace {

// The kernel release is taken from the running system even in the fixture cases, since a scratch
// root doesn't change what uname reports.
std::string kernelPiece() {
  struct utsname system {};
  uname(&system);
  return std::string(" (kernel ") + system.release + ")";
}

// Returns the first line without its newline, cut at 1023 characters. The buffer starts zeroed, so
// a command that prints nothing gives an empty string.
std::string firstLineOf(const char* command) {
  std::FILE* pipe = popen(boundedCommand(command).c_str(), "r");
  if (pipe == nullptr) return {};
  char line[1024] = {};
  std::fgets(line, sizeof line, pipe);
  pclose(pipe);
  std::string text = line;
  return text.substr(0, text.find('\n'));
}

// One arrangement of files and tool output with the two variable parts of the description it
// should give. An empty output list stands for a tool that fails or prints nothing.
struct DescriptionCase {
  const char* name;
  std::map<std::string, std::string> files;  // relative to the fixture root
  std::vector<std::string> hostnamectl;
  std::vector<std::string> ldd;
  std::string expectedName;
  std::string expectedLibrary;
};

class OsDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(OsDescription, PicksTheFirstSourceThatAnswers) {
  const auto& c = GetParam();
  ScratchDirectory root;
  for (const auto& [path, content] : c.files) root.write(path, content);
  std::vector<std::vector<std::string>> runs;
  // The runner holds references to the case and to runs, so both are declared before the scope and
  // outlive it. Programs are matched by their system path, without the scratch root in front.
  SystemFixtureScope scope(root.path(), [&](const std::vector<std::string>& argv) {
    runs.push_back(argv);
    if (argv[0] == "/usr/bin/hostnamectl") return c.hostnamectl;
    if (argv[0] == "/usr/bin/ldd" || argv[0] == "/bin/ldd") return c.ldd;
    return std::vector<std::string>();
  });
  EXPECT_EQ(getOsDescription(), c.expectedName + kernelPiece() + c.expectedLibrary);
  // Apart from hostnamectl, a program may be run only with the single argument --version.
  for (const auto& argv : runs) {
    if (argv[0] != "/usr/bin/hostnamectl") {
      EXPECT_EQ(argv, (std::vector<std::string>{argv[0], "--version"}));
    }
  }
  EXPECT_EQ(getOsDescriptionWide(), fromUtf8(getOsDescription()));
}

// These have no leading slash because they are joined to the scratch root.
const char* kRedhat = "etc/redhat-release";
const char* kLsb = "etc/lsb-release";
const char* kOsRelease = "etc/os-release";

// The cases fix the order of sources and their odd corners. A usable hostnamectl answer beats the
// release files, its last label line wins, and a label with nothing after it falls through to the
// files. The library text loses its inner parenthesis: "ldd (GNU libc) 2.17" becomes " (GNU libc
// 2.17)", while a first line of another form adds nothing. With no name found, the text is "Linux
// (N/A)".
INSTANTIATE_TEST_SUITE_P(
    Sources, OsDescription,
    ::testing::Values(
        DescriptionCase{
            "hostnamectlFirst",
            {{"usr/bin/hostnamectl", ""}, {kRedhat, "CentOS Linux release 7.9.2009 (Core)\n"}},
            {"   Static hostname: web1", "  Operating System: Fedora Linux 38", "            Kernel: Linux 6.2"},
            {},
            "Fedora Linux 38",
            ""},
        DescriptionCase{"hostnamectlLastLineWins",
                        {{"usr/bin/hostnamectl", ""}},
                        {"Operating System: First", "Operating System:\t \tSecond one"},
                        {},
                        "Second one",
                        ""},
        DescriptionCase{"hostnamectlEmptyLabelFallsThrough",
                        {{"usr/bin/hostnamectl", ""}, {kRedhat, "Red Hat Enterprise Linux release 7.9\r\n"}},
                        {"Operating System: ", "Operating System:"},
                        {},
                        "Red Hat Enterprise Linux release 7.9",
                        ""},
        DescriptionCase{
            "failingHostnamectl",
            {{"usr/bin/hostnamectl", ""}, {kLsb, "DISTRIB_ID=Ubuntu\nDISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n"}},
            {},
            {},
            "Ubuntu 22.04.3 LTS",
            ""},
        DescriptionCase{"osReleaseSingleQuotes",
                        {{kOsRelease, "NAME=Debian\nPRETTY_NAME='Debian GNU/Linux 12 (bookworm)'\n"}},
                        {},
                        {},
                        "Debian GNU/Linux 12 (bookworm)",
                        ""},
        DescriptionCase{"osReleaseLeftQuoteOnly", {{kOsRelease, "PRETTY_NAME=\"Left only"}}, {}, {}, "Left only", ""},
        DescriptionCase{"osReleaseCommentSwallowsKey",
                        {{kOsRelease, "# a comment\nPRETTY_NAME=\"Hidden\"\n"}},
                        {},
                        {},
                        "Linux (N/A)",
                        ""},
        DescriptionCase{"noSources", {}, {}, {}, "Linux (N/A)", ""},
        DescriptionCase{"lddInUsrBin",
                        {{"usr/bin/ldd", ""}, {"bin/ldd", ""}},
                        {},
                        {"ldd (GNU libc) 2.17", "Copyright (C) 2012"},
                        "Linux (N/A)",
                        " (GNU libc 2.17)"},
        DescriptionCase{"lddInBin",
                        {{"bin/ldd", ""}},
                        {},
                        {"ldd (Debian GLIBC 2.36-9+deb12u15) 2.36"},
                        "Linux (N/A)",
                        " (Debian GLIBC 2.36-9+deb12u15 2.36)"},
        DescriptionCase{
            "lddOtherFirstLine", {{"usr/bin/ldd", ""}}, {}, {"musl libc (x86_64)", "Version 1.2.4"}, "Linux (N/A)", ""},
        DescriptionCase{"lddWithoutOutput", {{"usr/bin/ldd", ""}}, {}, {}, "Linux (N/A)", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyValueFile, KeysRunToTheSeparatorAndTheLastWins) {
  ScratchDirectory dir;
  // A key runs up to the separator even across line ends, so the comment line becomes part of the
  // key before "=x=y". Spaces are kept on both sides, a second separator belongs to the value, and
  // the last line counts without a newline.
  auto values = readKeyValueFile(dir.write("f", "A=1\nB = two \nA=3\n# comment\nC=x=y\nLAST=end"), '=');
  std::map<std::string, std::string> expected = {{"A", "3"}, {"B ", " two "}, {"# comment\nC", "x=y"}, {"LAST", "end"}};
  EXPECT_EQ(values, expected);
  EXPECT_TRUE(readKeyValueFile(dir / "missing", '=').empty());
  EXPECT_EQ(readKeyValueFile(dir.write("g", "k:v\n"), ':'), (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(KeyValueFile, OsVersion) {
  // A null content means that no file is written, which must give the same empty version as a file
  // without the key. Either kind of quote is stripped, and the later of two VERSION lines wins.
  struct Case {
    const char* content;
    std::string expected;
  } cases[] = {
      {"VERSION=\"7 (Core)\"\nVERSION=\"12 (bookworm)\"\n", "12 (bookworm)"},
      {"VERSION='9'\n", "9"},
      {"NAME=x\n", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    ScratchDirectory root;
    if (c.content != nullptr) root.write("etc/os-release", c.content);
    SystemFixtureScope scope(root.path());
    EXPECT_EQ(getOsVersion(), c.expected);
  }
}

TEST(OsDescriptionOnThisMachine, EndsWithKernelAndLibraryAndKeepsStderrClean) {
  std::string release = firstLineOf("uname -r");
  std::string lddLine = firstLineOf("ldd --version 2>/dev/null");
  // The arithmetic below relies on this five-character start, so the test stops here if the local
  // ldd prints something else.
  ASSERT_EQ(lddLine.rfind("ldd (", 0), 0u) << lddLine;
  // The last parenthesis is taken because the vendor text may contain some of its own.
  size_t close = lddLine.rfind(')');
  // For "ldd (GNU libc) 2.17" close is 13, so the pieces are "GNU libc" and " 2.17", giving " (GNU
  // libc 2.17)".
  std::string library = " (" + lddLine.substr(5, close - 5) + lddLine.substr(close + 1) + ")";
  std::string suffix = " (kernel " + release + ")" + library;

  // The capture redirects the descriptor itself, so messages from child processes are caught as
  // well.
  testing::internal::CaptureStderr();
  std::string description = getOsDescription();
  std::string leaked = testing::internal::GetCapturedStderr();
  // Requires some name in front of the suffix, and keeps the subtraction in the next check from
  // wrapping around.
  ASSERT_GT(description.size(), suffix.size());
  EXPECT_EQ(description.substr(description.size() - suffix.size()), suffix) << description;
  EXPECT_EQ(leaked, "") << "a tool's complaints must not reach the log";
}

}  // namespace
