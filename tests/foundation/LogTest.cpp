/*
 * Drives the logging functions against a scratch directory and a movable clock, and compares their
 * results byte for byte. The trace tests write a JSON document, reset the gate, then ask
 * traceDisabled or capture what debugTrace and debugTraceWide send to stderr. The document, the
 * clock hook and dataDirectory are process-wide state, so the fixture installs them before a test
 * and puts them back afterwards. The line tests need no fixture: they check stamps, escaping,
 * cutting and the layout logLine gives a line.
 */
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

// Atomic because worker threads can read it through the gate while the test thread moves it
// forward.
std::atomic<int64_t> fakeNow{0};
int64_t fakeClock() { return fakeNow.load(); }

// A private data directory with the gate on a clock the test moves by hand.
class TraceGateTest : public ::testing::Test {
 protected:
  // The directory and the clock are in place before the gate is reset, so the first query after
  // the reset works from the test's own document and time.
  void SetUp() override {
    char pattern[] = "/tmp/vexo-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    savedDataDirectory_ = dataDirectory;
    // dataDirectory carries its trailing slash, while dir_ doesn't; documentPath therefore adds
    // its own.
    dataDirectory = fromUtf8(dir_ + "/");
    fakeNow = 1'700'000'000;
    setTraceClockForTesting(&fakeClock);
    resetTraceGateForTesting();
  }
  void TearDown() override {
    setTraceClockForTesting(nullptr);
    resetTraceGateForTesting();
    // Cleared after each test, so a test that sets the directory can stop at a failed assertion
    // without passing it on.
    setCcLogDirectoryForTesting(nullptr);
    dataDirectory = savedDataDirectory_;
    std::filesystem::remove_all(dir_);
  }

  std::string documentPath() const { return dir_ + "/debugConfigJson"; }
  // The temporary stream is closed at the end of the statement, so the whole text is in the file
  // before the next call can read it. Earlier content is replaced.
  void writeDocument(const std::string& text) const { std::ofstream(documentPath()) << text; }
  // Changes the document alone. The gate keeps its last answer until it is reset or rereads the
  // document.
  void setTrace(bool on) const {
    writeDocument(on ? R"({"EnabledOutputDebugString": true})" : R"({"EnabledOutputDebugString": false})");
  }
  // Opens the gate (trace on) at the current fake time.
  void switchTraceOn() {
    // The traceDisabled call here also counts as the previous call from which the next pause is
    // measured.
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
  // Without REG_NEWLINE the anchors match just at the ends of the whole text and a line feed is an
  // ordinary character, so one pattern can cover several log lines. A pattern that doesn't compile
  // gives false, as a mismatch does.
  if (::regcomp(&expression, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool matched = ::regexec(&expression, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&expression);
  return matched;
}

// Right-aligns the pid in 12 columns and adds a space: pid 4321 gives eight spaces, "4321" and a
// space, 13 bytes in all. The subtraction is unsigned, so the pid must not be longer than 12
// digits.
std::string pidPrefix() {
  const std::string pid = std::to_string(::getpid());
  return std::string(12 - pid.size(), ' ') + pid + " ";
}

TEST_F(TraceGateTest, DocumentDecidesWhetherTraceIsOn) {
  // An optional document keeps "no file" apart from "empty file". Only the JSON boolean true opens
  // the gate; the text "true" and the number 1 leave it closed.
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
    // Removes what the previous case left, otherwise "missing document" would depend on its place
    // in the table.
    std::filesystem::remove(documentPath());
    if (c.document) writeDocument(*c.document);
    resetTraceGateForTesting();
    EXPECT_EQ(traceDisabled(), c.expectDisabled);
  }
}

TEST_F(TraceGateTest, DocumentIsRereadOnlyAfterAPauseOfMoreThan300Seconds) {
  switchTraceOn();
  setTrace(false);
  // The clock now stands 300 seconds after the call in switchTraceOn. The limit is exclusive, so
  // the old answer holds although the document already says false.
  fakeNow += 300;
  EXPECT_FALSE(traceDisabled()) << "exactly 300 seconds later the document is not read";
  fakeNow += 301;
  EXPECT_TRUE(traceDisabled()) << "301 seconds after the previous call it is read";
  setTrace(true);
  // 299 seconds is a short pause again, so the rewritten document goes unnoticed until the
  // following step of 301.
  fakeNow += 299;
  EXPECT_TRUE(traceDisabled());
  fakeNow += 301;
  EXPECT_FALSE(traceDisabled());
}

// The pause counts from the previous call, not from the last read. 360 calls 10 seconds apart span
// an hour without a reread. Were it counted from the last read, call 31 would come 310 seconds
// later, find the false written at that odd step and fail.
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
  // The jump may come while the threads are still calling or after they have finished. In the
  // first case one of them can do the reread, in the second the call after the join does; the
  // final answer must be "off" either way.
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
  // Compared as exact bytes, spaces included and with no newline at the end.
  EXPECT_EQ(content.str(), "{ \"EnabledOutputDebugString\" : true }");
  EXPECT_EQ(content.str().size(), 37u);
  resetTraceGateForTesting();
  EXPECT_FALSE(traceDisabled());

  // With a document already present the second call must leave it alone; had it been overwritten
  // with the default, the gate would open again.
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
  // The limit of 4077 applies to the message without the 13-byte prefix and the closing newline,
  // so the longest line here has 13 + 4077 + 1 = 4091 bytes. A message of exactly 4077 loses
  // nothing.
  const std::string longMessage(5000, 'm');
  const struct {
    const char* name;
    std::string message;
    std::string expectedBody;
  } cases[] = {
      {"plain", "FHCDB: Open", "FHCDB: Open\n"},
      // A newline from an argument is text, not the end of the line.
      {"argument ends in newline", "FHCDB: Open\n", "FHCDB: Open\\n\n"},
      {"argument forges a line", "a\n12345 forged", "a\\n12345 forged\n"},
      {"cut at 4077", longMessage, std::string(4077, 'm') + "\n"},
      {"exactly 4077", std::string(4077, 'k'), std::string(4077, 'k') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // The text goes in through "%s", so its newlines belong to an argument and are escaped. The
    // calls further down put the newline in the format, where it stays a real one.
    debugTrace("%s", c.message.c_str());
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, pidPrefix() + c.expectedBody);
  }
  // A format that ends in a newline leaves an empty line after the message.
  ::testing::internal::CaptureStderr();
  debugTrace("FHCDB: Open\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), pidPrefix() + "FHCDB: Open\n\n");
  ::testing::internal::CaptureStderr();
  debugTraceWide(L"Scanning %s\n", "/tmp/a\nb");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), pidPrefix() + "Scanning /tmp/a\\nb\n\n");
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
  // Must come before the wide output, because the expected UTF-8 bytes depend on the process
  // locale.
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
  // For wide text the limit counts characters, not bytes: 4077 of them at two bytes each make 8154
  // bytes.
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
  // One space after INFO instead of two must not match, which shows that the comparison above
  // really checks the padding to five columns.
  EXPECT_FALSE(matchesWhole(std::string(logTimestamp()) + " | INFO | Daemon ready.\n",
                            stamp + " \\| INFO  \\| Daemon ready\\.\n"));
  EXPECT_EQ(std::strlen(logTimestamp()), 19u);
  // Compares pointers, not text. A caller that needs two stamps at once has to copy the first.
  EXPECT_EQ(logTimestamp(), logTimestamp()) << "one static buffer";
}

// Every byte that could end, start or garble a line has one visible form, and the backslash
// has its own, so that the escaped text reads back unambiguously.
TEST(LogLineTest, OutsideTextIsEscapedInOneForm) {
  // Control bytes without a short form become \x and two hex digits, so 0x1b turns into \x1b.
  // Bytes from 0x80 up pass unchanged, even 0xFF, which is not valid UTF-8. The NUL case passes
  // its length because the literal would otherwise end at the NUL.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"/tmp/a\nb", "/tmp/a\\nb"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"looks\\nescaped", "looks\\\\nescaped"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLogText(c.text), c.shown) << c.text;
}

// A path holding a line feed can't put a line of its own into the log: the line holds the path
// escaped and ends where the daemon's format ends it, empty line included.
TEST(LogLineTest, APathCannotForgeALine) {
  const std::string forged = "/tmp/x\n2026-01-01 00:00:00 | INFO  | Daemon ready.\n";
  ::testing::internal::CaptureStderr();
  logLine("INFO ", "Going to manual scan %s\n", forged.c_str());
  logLine("INFO ", "Scan id=%d detected %s on %s\n\n", 0, "Test", forged.c_str());
  // A format without a newline gets one, while the formats above that end in one get no extra.
  // debugTrace differs: it adds a newline in both cases.
  logLine("ERROR", "%s", "no newline of its own");
  const std::string lines = ::testing::internal::GetCapturedStderr();
  const std::string stamp = "[0-9]{4}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]";
  // Four backslashes in the literal are two in the expression, which match the single backslash of
  // the escaped \n.
  const std::string shown = "/tmp/x\\\\n2026-01-01 00:00:00 \\| INFO  \\| Daemon ready\\.\\\\n";
  EXPECT_TRUE(matchesWhole(lines, stamp + " \\| INFO  \\| Going to manual scan " + shown + "\n" + stamp +
                                      " \\| INFO  \\| Scan id=0 detected Test on " + shown + "\n\n" + stamp +
                                      " \\| ERROR \\| no newline of its own\n"))
      << lines;
}

// Long texts are cut to a bound with their whole length said, never inside a character.
TEST(LogLineTest, LongTextsAreCutWithTheirLength) {
  const std::string path = "/" + std::string(3711, 'p');
  EXPECT_EQ(cutLogText(path), path.substr(0, kLogTextKeep) + "\u2026(3712 bytes)");
  // A text of exactly kLogTextKeep bytes is returned as it is, without the length note.
  EXPECT_EQ(cutLogText(path.substr(0, kLogTextKeep)), path.substr(0, kLogTextKeep));
  // The leading "a" shifts the two-byte characters to odd offsets, so a cut at kLogTextKeep would
  // split one. The cut moves back one byte, and the note still gives the full 1 + 200 = 201 bytes.
  std::string accents = "a";
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(cutLogText(accents), accents.substr(0, kLogTextKeep - 1) + "\u2026(201 bytes)");
  // Paths widened byte by byte are shown as their bytes, whatever the locale.
  EXPECT_EQ(cutLogText(std::wstring{L'/', L't', static_cast<wchar_t>(-23), L'\n'}, kWholeText), "/t\xE9\n");
  // The -23 above is the byte 0xE9 sign-extended and comes back as that byte; a character beyond
  // the byte range is written as UTF-8. Cutting doesn't escape, so the line feed above stays as it
  // is.
  EXPECT_EQ(cutLogText(std::wstring(L"Test.\u20AC"), kWholeText), "Test.\xE2\x82\xAC");
}

TEST_F(TraceGateTest, CcLogAppendsToOneFileWithoutNewlines) {
  // A missing directory is not created; the call reports -1.
  setCcLogDirectoryForTesting((dir_ + "/missing/").c_str());
  EXPECT_EQ(appendCcLog("lost"), -1);

  setCcLogDirectoryForTesting((dir_ + "/").c_str());
  EXPECT_EQ(appendCcLog("ab"), 2);
  EXPECT_EQ(appendCcLog("c%d", 1), 2);
  // The return value is the number of bytes appended, here 4090 of the 5000 after the cut.
  EXPECT_EQ(appendCcLog("%s", std::string(5000, 'z').c_str()), 4090);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
  // Holds because this test writes no trace document into dir_, and because the three successful
  // calls share one file.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(matchesWhole(names[0], "ccLog\\.[0-9]+\\.txt")) << names[0];
  std::ifstream in(dir_ + "/" + names[0], std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "abc1" + std::string(4090, 'z'));
}

}  // namespace
