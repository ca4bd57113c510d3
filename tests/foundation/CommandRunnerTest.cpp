#include "foundation/CommandRunner.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandRunner, LinesAreCutAtLineEndsAndLongLinesSplit) {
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

TEST(CommandRunner, ReplacementRunnerIsUsedUntilReset) {
  setProgramRunner([](const std::vector<std::string>& argv) { return std::vector<std::string>{"canned " + argv[0]}; });
  EXPECT_EQ(runProgramLines({"ip", "link"}), std::vector<std::string>{"canned ip"});
  setProgramRunner(nullptr);
  EXPECT_EQ(runProgramLines({"echo", "real"}), std::vector<std::string>{"real"});
}

}  // namespace
