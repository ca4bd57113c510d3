/*
 * Feeds key=number lines to the integer option readers and checks the result for good and
 * malformed values. A table pairs option lines with the RunLua and Unhook values expected from
 * them, and one test runs each row through both readers. The other test calls intValue directly,
 * since a bad number must show up in the trace and not as an exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signatures/BundleOptions.h"
#include "signatures/support/BundleTestSupport.h"

namespace {

struct OptionCase {
  const char* what;
  std::vector<std::wstring> lines;
  int32_t runLua;
  int32_t unhook;
};

// An expected 0 also stands for an option that no line supplied. NoRunLua=0 already satisfies the
// search for RunLua, so the 7 on the next line is not reached.
const OptionCase kCases[] = {
    {"empty list", {}, 0, 0},
    {"plain value", {L"RunLua=1"}, 1, 0},
    {"both keys", {L"Unhook=3", L"RunLua=2"}, 2, 3},
    {"first qualifying line wins", {L"RunLua=4", L"RunLua=5"}, 4, 0},
    {"two '=' skip the line", {L"RunLua=1=2", L"RunLua=6"}, 6, 0},
    {"key inside a longer word counts", {L"NoRunLua=0", L"RunLua=7"}, 0, 0},
    {"key match is case-sensitive", {L"runlua=9"}, 0, 0},
    {"key may stand in the value", {L"Mode=RunLua"}, 0, 0},
    {"trailing text after the digits", {L"RunLua=12abc"}, 12, 0},
    {"leading white space and sign", {L"RunLua= \t-8", L"Unhook=+5"}, -8, 5},
    {"largest and smallest 32-bit values", {L"RunLua=2147483647", L"Unhook=-2147483648"}, 2147483647, INT32_MIN},
    // Bad numbers are skipped, and the search goes on with the next line.
    {"empty value skipped", {L"RunLua=", L"RunLua=3"}, 3, 0},
    {"no digits skipped", {L"RunLua=yes"}, 0, 0},
    {"sign without digits skipped", {L"RunLua=-", L"Unhook=- 1"}, 0, 0},
    {"too large skipped", {L"RunLua=2147483648", L"RunLua=1"}, 1, 0},
    {"too small skipped", {L"Unhook=-2147483649"}, 0, 0},
    {"huge digit run skipped", {L"RunLua=99999999999999999999999999999999"}, 0, 0},
    {"line without '='", {L"RunLua", L"Unhook 4"}, 0, 0},
};

TEST(BundleOptionsTest, ReadsTheIntegerOptionsOfTheOptionLines) {
  for (const OptionCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // No row expects -99, so a reader that throws before assigning fails the compares as well.
    int32_t runLua = -99, unhook = -99;
    EXPECT_NO_THROW(runLua = BundleOptions::runLuaValue(c.lines));
    EXPECT_NO_THROW(unhook = BundleOptions::unhookValue(c.lines));
    EXPECT_EQ(runLua, c.runLua);
    EXPECT_EQ(unhook, c.unhook);
  }
}

TEST(BundleOptionsTest, ABadValueLeavesATraceLineInsteadOfAnException) {
  TraceCapture capture;
  capture.start();
  const int32_t value = BundleOptions::intValue({L"RunLua="}, "RunLua");
  const std::string trace = capture.stop();
  EXPECT_EQ(value, 0);
  EXPECT_NE(trace.find("RunLua"), std::string::npos) << trace;
}

}  // namespace
