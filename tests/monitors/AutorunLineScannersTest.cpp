/*
 * Checks the two line scanners: one takes the command out of a udev RUN+= assignment, the other
 * finds absolute paths in a line. Tables give the edge cases, random lines compare the path
 * scanner with a regular expression, and a line of several megabytes tries both. The results are
 * compared as text, and the random test also compares where in the line each path starts.
 */
#include "monitors/AutorunLineScanners.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

std::vector<std::string> texts(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

TEST(AutorunLineScanners, UdevRunCommand) {
  struct Case {
    const char* name;
    std::string line;
    std::string command;
  };
  // The first assignment decides: when its quotes hold just blanks the command is empty, even with
  // /bin/later after it.
  const Case cases[] = {
      {"blanks and tabs inside the quotes", "ACTION==\"add\", RUN+=\" \t/usr/local/bin/hook arg\t \"",
       "/usr/local/bin/hook arg"},
      {"two assignments: the first", "RUN+=\"/bin/first\", RUN+=\"/bin/second\"", "/bin/first"},
      {"no quotes", "RUN+=/bin/unquoted", ""},
      {"blank quotes", "RUN+=\" \t \", RUN+=\"/bin/later\"", ""},
      {"only one quote", "RUN+=\"/bin/open", ""},
      {"no assignment", "ACTION==\"add\", PROGRAM=\"/bin/x\"", ""},
      {"a quote before the assignment is not its value", "ENV{X}=\"a\" RUN+=\"/bin/y\"", "/bin/y"},
      {"comment lines count", "# RUN+=\"/bin/commented\"", "/bin/commented"},
      {"empty line", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(udevRunCommand(c.line)), c.command) << c.name;
}

TEST(AutorunLineScanners, PathReferences) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> paths;
  };
  // The explicit length 14 keeps the text after the NUL: three paths of four bytes and two
  // separators. From a plain literal the string would end at /a/b.
  const Case cases[] = {
      {"pam module", "auth required /lib/security/pam_unix.so nullok", {"/lib/security/pam_unix.so"}},
      {"quoted Exec keeps its closing quote", "Exec=\"/opt/app/start.sh\" --flag", {"/opt/app/start.sh\""}},
      {"one component is no path", "init=/init and /usr", {}},
      {"double slash ends a path", "/a/b//c/d", {"/a/b", "/c/d"}},
      {"trailing slash is not taken", "cd /var/lib/ now", {"/var/lib"}},
      {"NUL and tabs end a path", std::string("/a/b\0/c/d\t/e/f", 14), {"/a/b", "/c/d", "/e/f"}},
      {"a colon is part of a component", "PATH=/usr/bin:/bin/x", {"/usr/bin:/bin/x"}},
      {"left to right", "x=/usr/bin/a /usr/bin/b", {"/usr/bin/a", "/usr/bin/b"}},
      {"a lone slash first", "/ /x/y", {"/x/y"}},
      {"no slash", "nothing here", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(pathReferences(c.line)), c.paths) << c.name;
}

// The pattern the scanner stands in for, on many short lines of the bytes that matter to it:
// both must find the same paths at the same places.
TEST(AutorunLineScanners, PathReferencesMatchTheRegularExpression) {
  // The doubled backslash reaches the regex as \0, its escape for NUL, so the pattern has no NUL
  // byte of its own.
  static const std::regex pattern(std::string("/(?:[^/\\0\\s]+/)+[^/\\0\\s]+"), std::regex::ECMAScript);
  // The slash is there three times, so about 3 draws in 14 give one and paths of several
  // components come up often.
  const char alphabet[] = {'/', '/', '/', 'a', 'b', '.', '"', ' ', '\t', '\0', '\n', '\r', '\xC3', '-'};
  // The fixed seed gives the same lines at each run, so the round number in a failure message
  // finds the line again.
  std::mt19937 random(86);
  for (int round = 0; round < 20000; ++round) {
    std::string line(random() % 24, ' ');
    for (char& c : line) c = alphabet[random() % sizeof alphabet];
    std::vector<std::string> expected;
    std::vector<size_t> positions;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pattern); it != std::sregex_iterator(); ++it) {
      expected.push_back(it->str());
      positions.push_back(static_cast<size_t>(it->position()));
    }
    const std::vector<std::string_view> found = pathReferences(line);
    ASSERT_EQ(texts(found), expected) << "line of " << line.size() << " bytes, round " << round;
    // Equal texts can stand at several places, as in "/a/b /a/b" at 0 and 5, so the start offsets
    // are compared too.
    for (size_t i = 0; i < found.size(); ++i)
      ASSERT_EQ(static_cast<size_t>(found[i].data() - line.data()), positions[i]);
  }
}

// Lines far longer than the library's matcher can take without running out of stack.
TEST(AutorunLineScanners, LongLinesAreOnePass) {
  std::string line;
  for (int i = 0; i < 200000; ++i) line += "/component";
  line += " ";
  line.append(4u << 20, 'x');
  // The path is 200000 times the ten bytes of "/component"; the blank ends it, and the 4 MiB of x
  // after it hold no slash and so no second path.
  const auto found = pathReferences(line);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].size(), 200000u * 10);
  EXPECT_TRUE(udevRunCommand(line).empty());
}

}  // namespace
