/*
 * Checks how programs are run and how their output comes back as lines, using small shell scripts
 * as the programs. The tests cover line cutting, arguments, standard error, missing programs,
 * inherited descriptors and wait statuses. The replaceable runner is shared by the whole process,
 * so the test that sets it also resets it.
 */
#include "foundation/CommandRunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(CommandRunner, LinesAreCutAtLineEndsAndLongLinesSplit) {
  // Text after a carriage return is dropped up to the line feed, and a last line needs no line
  // end. Pieces hold at most 1023 characters: 2500 = 1023 + 1023 + 454.
  struct Case {
    std::string script;
    std::vector<std::string> expected;
  } cases[] = {
      {"printf 'a\\r\\nb\\n'", {"a", "b"}},
      {"printf 'one\\n\\nthree'", {"one", "", "three"}},
      {"printf 'x\\ry\\n'", {"x"}},
      {"true", {}},
      {"printf '%2500s\\n' ''", {std::string(1023, ' '), std::string(1023, ' '), std::string(454, ' ')}},
  };
  for (const auto& c : cases) EXPECT_EQ(runProgramLines({"sh", "-c", c.script}), c.expected) << c.script;
}

TEST(CommandRunner, ArgumentsAreNeverInterpretedByAShell) {
  const std::string text = "$(echo injected); echo more > /dev/null `id` *";
  EXPECT_EQ(runProgramLines({"echo", text}), std::vector<std::string>{text});
}

TEST(CommandRunner, StandardErrorIsDiscarded) {
  // The capture replaces descriptor 2 itself, so a child that inherited it would show up here.
  testing::internal::CaptureStderr();
  auto lines = runProgramLines({"sh", "-c", "echo out; echo complaint >&2"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines, std::vector<std::string>{"out"});
}

TEST(CommandRunner, MissingProgramGivesNoLines) {
  testing::internal::CaptureStdout();
  auto lines = runProgramLines({"/nonexistent/program", "arg"});
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(printed, "Failed to run /nonexistent/program arg\n");
  EXPECT_TRUE(runProgramLines({}).empty());
}

// A descriptor of the caller's that is not close-on-exec still stays out of the program, which
// keeps the standard three; its wait status comes back.
TEST(CommandRunner, ProgramsGetNoDescriptorAboveStandardError) {
  const int null = open("/dev/null", O_RDONLY);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec off, so a plain exec
  // would pass it on.
  const int extra = fcntl(null, F_DUPFD, 100);
  close(null);
  ASSERT_GE(extra, 100);
  // $$ is the probing shell's own pid. Exit 1 means the extra descriptor leaked, 2 that standard
  // error is missing, 4 that all is well.
  const std::string probe =
      "test -e /proc/$$/fd/" + std::to_string(extra) + " && exit 1; test -e /proc/$$/fd/2 || exit 2; exit 4";
  const int status = runProgramWaiting({"/bin/sh", "-c", probe});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
  EXPECT_EQ(runProgramLines({"sh", "-c", "test -e /proc/$$/fd/" + std::to_string(extra) + " && echo held; echo done"}),
            std::vector<std::string>{"done"});
  close(extra);
  EXPECT_EQ(runProgramWaiting({"/nonexistent/program"}), -1);
}

TEST(CommandRunner, ReplacementRunnerIsUsedUntilReset) {
  setProgramRunner([](const std::vector<std::string>& argv) { return std::vector<std::string>{"canned " + argv[0]}; });
  EXPECT_EQ(runProgramLines({"ip", "link"}), std::vector<std::string>{"canned ip"});
  // Without the reset, later tests in this process would get canned lines too.
  setProgramRunner(nullptr);
  EXPECT_EQ(runProgramLines({"echo", "real"}), std::vector<std::string>{"real"});
}

}  // namespace
