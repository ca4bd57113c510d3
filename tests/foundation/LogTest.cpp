#include "foundation/Log.h"

#include <dirent.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "support/LogTestHooks.h"

namespace {

std::atomic<int64_t> fakeNow{0};
int64_t fakeClock() { return fakeNow.load(); }

// A private data directory with the gate on a clock the test moves by hand.
class TraceGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexo-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    savedDataDirectory_ = dataDirectory;
    dataDirectory = fromUtf8(dir_ + "/");
    fakeNow = 1'700'000'000;
    setTraceClockForTesting(&fakeClock);
    resetTraceGateForTesting();
  }
  void TearDown() override {
    setTraceClockForTesting(nullptr);
    resetTraceGateForTesting();
    setCcLogDirectoryForTesting(nullptr);
    dataDirectory = savedDataDirectory_;
    std::filesystem::remove_all(dir_);
  }

  std::string documentPath() const { return dir_ + "/debugConfigJson"; }
  void writeDocument(const std::string& text) const { std::ofstream(documentPath()) << text; }
  void setTrace(bool on) const {
    writeDocument(on ? R"({"EnabledOutputDebugString": true})" : R"({"EnabledOutputDebugString": false})");
  }
  // Opens the gate (trace on) at the current fake time.
  void switchTraceOn() {
    setTrace(true);
    resetTraceGateForTesting();
    ASSERT_FALSE(traceDisabled());
  }

  std::string dir_;
  std::wstring savedDataDirectory_;
};

// Whole-text match with a POSIX extended expression.
bool matchesWhole(const std::string& text, const std::string& pattern) {
  regex_t expression;
  if (::regcomp(&expression, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool matched = ::regexec(&expression, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&expression);
  return matched;
}

std::string pidPrefix() {
  const std::string pid = std::to_string(::getpid());
  return std::string(12 - pid.size(), ' ') + pid + " ";
}

TEST_F(TraceGateTest, DocumentDecidesWhetherTraceIsOn) {
  const struct {
    const char* name;
    std::optional<std::string> document;
    bool expectDisabled;
  } cases[] = {
      {"missing document", std::nullopt, true},
      {"boolean true", R"({"EnabledOutputDebugString": true})", false},
      {"boolean false", R"({"EnabledOutputDebugString": false})", true},
      {"text true", R"({"EnabledOutputDebugString": "true"})", true},
      {"number 1", R"({"EnabledOutputDebugString": 1})", true},
      {"other member only", R"({"Enabled": true})", true},
      {"not an object", R"([{"EnabledOutputDebugString": true}])", true},
      {"malformed", R"({"EnabledOutputDebugString": tru)", true},
      {"empty file", "", true},
      {"the document written at start", "{ \"EnabledOutputDebugString\" : true }", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(documentPath());
    if (c.document) writeDocument(*c.document);
    resetTraceGateForTesting();
    EXPECT_EQ(traceDisabled(), c.expectDisabled);
  }
}

TEST_F(TraceGateTest, DocumentIsRereadOnlyAfterAPauseOfMoreThan300Seconds) {
  switchTraceOn();
  setTrace(false);
  fakeNow += 300;
  EXPECT_FALSE(traceDisabled()) << "exactly 300 seconds later the document is not read";
  fakeNow += 301;
  EXPECT_TRUE(traceDisabled()) << "301 seconds after the previous call it is read";
  setTrace(true);
  fakeNow += 299;
  EXPECT_TRUE(traceDisabled());
  fakeNow += 301;
  EXPECT_FALSE(traceDisabled());
}

TEST_F(TraceGateTest, FrequentCallsNeverRereadTheDocument) {
  switchTraceOn();
  for (int step = 1; step <= 360; ++step) {
    setTrace(step % 2 == 0);
    fakeNow += 10;
    ASSERT_FALSE(traceDisabled()) << "call " << step;
  }
}

TEST_F(TraceGateTest, ConcurrentCallersAgreeAfterAReread) {
  switchTraceOn();
  setTrace(false);
  std::vector<std::thread> threads;
  std::atomic<int> stillOnAfterReread{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) traceDisabled();
    });
  }
  fakeNow += 1000;
  for (std::thread& t : threads) t.join();
  if (!traceDisabled()) stillOnAfterReread++;
  EXPECT_EQ(stillOnAfterReread.load(), 0);
}

TEST_F(TraceGateTest, PrepareTraceConfigWritesTheDocumentOnlyWhenMissing) {
  prepareTraceConfig();
  std::ifstream in(documentPath(), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "{ \"EnabledOutputDebugString\" : true }");
  EXPECT_EQ(content.str().size(), 37u);
  resetTraceGateForTesting();
  EXPECT_FALSE(traceDisabled());

  setTrace(false);
  prepareTraceConfig();
  resetTraceGateForTesting();
  EXPECT_TRUE(traceDisabled()) << "an administrator's document is kept";

  // A directory in its place is not a regular file; the write fails quietly.
  std::filesystem::remove(documentPath());
  std::filesystem::create_directory(documentPath());
  prepareTraceConfig();
  EXPECT_TRUE(std::filesystem::is_directory(documentPath()));
}

TEST_F(TraceGateTest, TraceLineLayout) {
  switchTraceOn();
  const std::string longMessage(5000, 'm');
  const struct {
    const char* name;
    std::string message;
    std::string expectedBody;
  } cases[] = {
      {"plain", "FHCDB: Open", "FHCDB: Open\n"},
      {"ends in newline", "FHCDB: Open\n", "FHCDB: Open\n\n"},
      {"cut at 4077", longMessage, std::string(4077, 'm') + "\n"},
      {"exactly 4077", std::string(4077, 'k'), std::string(4077, 'k') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    debugTrace("%s", c.message.c_str());
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, pidPrefix() + c.expectedBody);
  }
  ::testing::internal::CaptureStderr();
  debugTrace("Prepare busy while compiling statement: %s, Retrying...", "SELECT 1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            pidPrefix() + "Prepare busy while compiling statement: SELECT 1, Retrying...\n");
  EXPECT_EQ(pidPrefix().size(), 13u);
}

TEST_F(TraceGateTest, NothingIsWrittenWhileTraceIsOff) {
  setTrace(false);
  resetTraceGateForTesting();
  ::testing::internal::CaptureStderr();
  debugTrace("hidden %d\n", 1);
  debugTraceWide(L"hidden %d\n", 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(TraceGateTest, WideTraceLinesAreWrittenInTheProcessLocale) {
  ASSERT_NE(selectProcessLocale(), nullptr);
  switchTraceOn();
  // Surrogate pairs arrive as two elements and leave as one four-byte character.
  const std::wstring smile{0xD83D, 0xDE00};
  ::testing::internal::CaptureStderr();
  debugTraceWide(L"Begin Scanner caf\u00E9 %ls \u20AC%d\n", smile.c_str(), 7);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), pidPrefix() +
                                                          "Begin Scanner caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC"
                                                          "7\n\n");

  ::testing::internal::CaptureStderr();
  debugTraceWide(L"%ls", std::wstring(5000, L'\u00E9').c_str());
  std::string expected;
  for (int i = 0; i < 4077; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), pidPrefix() + expected + "\n");

  // Narrow arguments are read in the same locale.
  ::testing::internal::CaptureStderr();
  debugTraceWide(L"End Scanner %s", "na\xC3\xAFve");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), pidPrefix() + "End Scanner na\xC3\xAFve\n");
}

TEST(LogLineTest, TimestampAndLineFormat) {
  ::testing::internal::CaptureStderr();
  std::fprintf(stderr, "%s | INFO  | Daemon ready.\n", logTimestamp());
  std::fprintf(stderr, "%s | ERROR | accept error, recovering and continuing...\n", logTimestamp());
  const std::string lines = ::testing::internal::GetCapturedStderr();
  const std::string stamp = "[0-9]{4}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]";
  EXPECT_TRUE(matchesWhole(lines, stamp + " \\| INFO  \\| Daemon ready\\.\n" + stamp +
                                      " \\| ERROR \\| accept error, recovering and continuing\\.\\.\\.\n"))
      << lines;
  EXPECT_FALSE(matchesWhole(std::string(logTimestamp()) + " | INFO | Daemon ready.\n",
                            stamp + " \\| INFO  \\| Daemon ready\\.\n"));
  EXPECT_EQ(std::strlen(logTimestamp()), 19u);
  EXPECT_EQ(logTimestamp(), logTimestamp()) << "one static buffer";
}

TEST_F(TraceGateTest, CcLogAppendsToOneFileWithoutNewlines) {
  setCcLogDirectoryForTesting((dir_ + "/missing/").c_str());
  EXPECT_EQ(appendCcLog("lost"), -1);

  setCcLogDirectoryForTesting((dir_ + "/").c_str());
  EXPECT_EQ(appendCcLog("ab"), 2);
  EXPECT_EQ(appendCcLog("c%d", 1), 2);
  EXPECT_EQ(appendCcLog("%s", std::string(5000, 'z').c_str()), 4090);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(matchesWhole(names[0], "ccLog\\.[0-9]+\\.txt")) << names[0];
  std::ifstream in(dir_ + "/" + names[0], std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "abc1" + std::string(4090, 'z'));
}

}  // namespace
