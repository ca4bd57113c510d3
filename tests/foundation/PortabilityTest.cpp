/*
 * Exercises the file, time, random and password helpers against real files in scratch directories
 * and fixed values. The copy tests share a callback that records progress and can stop the copy,
 * and they look at what is left on disk after a failure as well as at the result. The remaining
 * tests mostly pin edge values: empty input, range ends, truncation and the exact form of encoded
 * text.
 */
#include "foundation/Portability.h"

#include "foundation/FileHelpers.h"
#include "foundation/TextEncoding.h"

#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

using Calls = std::vector<std::pair<uint32_t, uint32_t>>;

// The vector is captured by reference and must outlive the callback. A call is recorded before the
// check, so stopAtCall counts from 1, and the default of -1 matches no size.
CopyProgressCallback recordingCallback(Calls& calls, int stopAtCall = -1) {
  return [&calls, stopAtCall](uint32_t copied, uint32_t total, void*) {
    calls.emplace_back(copied, total);
    return static_cast<int>(calls.size()) == stopAtCall ? kCopyStop : 0;
  };
}

struct ProgressCase {
  const char* name;
  size_t sourceSize;
  Calls expected;
};

class CopyProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(CopyProgress, CountsWholeBlocksAndCopiesEveryByte) {
  const auto& param = GetParam();
  ScratchDirectory dir;
  std::string content(param.sourceSize, '\0');
  // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  std::string source = dir.write("source", content);
  Calls calls;
  ASSERT_TRUE(copyFileWithProgress(source, dir / "target", false, recordingCallback(calls), nullptr));
  EXPECT_EQ(calls, param.expected);
  EXPECT_EQ(readWhole(dir / "target"), content);
}

// Progress is counted in whole blocks of 65536 and may pass the total: 100000 bytes report 65536
// and then 131072. An empty source still gives one call, and a source of exactly one block gives
// two.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyProgress,
                         ::testing::Values(ProgressCase{"empty", 0, {{65536, 0}}},
                                           ProgressCase{"oneBlock", 65536, {{65536, 65536}, {131072, 65536}}},
                                           ProgressCase{"partBlock", 100000, {{65536, 100000}, {131072, 100000}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CopyFile, OverwriteFlagDecidesAboutAnExistingTarget) {
  ScratchDirectory dir;
  std::string source = dir.write("source", "new content");
  // The old text is longer than the new one, so a target that wasn't truncated would show a
  // leftover tail.
  std::string target = dir.write("target", "old content that is longer");
  EXPECT_FALSE(copyFileWithProgress(source, target, false, nullptr, nullptr));
  EXPECT_EQ(readWhole(target), "old content that is longer");
  EXPECT_TRUE(copyFileWithProgress(source, target, true, nullptr, nullptr));
  EXPECT_EQ(readWhole(target), "new content");
}

TEST(CopyFile, MissingSourceOrUnopenableTargetFails) {
  ScratchDirectory dir;
  std::string source = dir.write("source", "x");
  EXPECT_FALSE(copyFileWithProgress(dir / "missing", dir / "target", true, nullptr, nullptr));
  EXPECT_FALSE(copyFileWithProgress(source, dir / "no/such/dir/target", true, nullptr, nullptr));
  EXPECT_FALSE(pathExists(dir / "target"));
}

TEST(CopyFile, StoppedCopyFailsAndLeavesNoTarget) {
  ScratchDirectory dir;
  // 300000 bytes span several blocks, so stopping at the first call interrupts a copy that is
  // really unfinished.
  std::string source = dir.write("source", std::string(300000, 'a'));
  Calls calls;
  EXPECT_FALSE(copyFileWithProgress(source, dir / "target", true, recordingCallback(calls, 1), nullptr));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_FALSE(pathExists(dir / "target"));
}

TEST(CopyFile, CopyOntoItselfFailsAndKeepsTheFile) {
  ScratchDirectory dir;
  std::string source = dir.write("source", "precious");
  // Overwriting is allowed here, so the refusal must come from noticing that both paths are the
  // same file; truncating the target first would destroy the source.
  EXPECT_FALSE(copyFileWithProgress(source, source, true, nullptr, nullptr));
  EXPECT_EQ(readWhole(source), "precious");
}

TEST(CopyFile, WriteErrorOnADeviceFailsAndLeavesTheDevice) {
  ScratchDirectory dir;
  // /dev/full can be opened, but writes to it fail for lack of space. Removing a partial target
  // must therefore spare anything that isn't a regular file.
  std::string source = dir.write("source", std::string(1000, 'a'));
  struct stat before {};
  ASSERT_EQ(stat("/dev/full", &before), 0);
  EXPECT_FALSE(copyFileWithProgress(source, "/dev/full", true, nullptr, nullptr));
  struct stat after {};
  ASSERT_EQ(stat("/dev/full", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
}

// True when the copy fails and leaves no target behind.
bool copyUnderSizeLimit(const std::string& source, const std::string& target) {
  // Going over the limit raises SIGXFSZ, which would end the process. With the signal ignored, the
  // write fails with an error that the copy can handle.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  // 100000 lies inside the second block, so the first 65536 bytes are written before the failure.
  // Lowering the hard limit too can't be undone without privilege, so this function belongs in a
  // throwaway process.
  limit.rlim_cur = limit.rlim_max = 100000;
  setrlimit(RLIMIT_FSIZE, &limit);
  bool copied = copyFileWithProgress(source, target, true, nullptr, nullptr);
  return !copied && !pathExists(target);
}

TEST(CopyFile, WriteErrorPartWayRemovesThePartialTarget) {
  ScratchDirectory dir;
  std::string source = dir.write("source", std::string(300000, 'b'));
  std::string target = dir / "target";
  // A file-size limit makes the second block's write fail in a child process.
  EXPECT_EXIT(std::_Exit(copyUnderSizeLimit(source, target) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(CopyFile, NewTargetIsPrivate) {
  ScratchDirectory dir;
  std::string source = dir.write("source", "x");
  ASSERT_TRUE(copyFileWithProgress(source, dir / "target", false, nullptr, nullptr));
  struct stat info {};
  ASSERT_EQ(stat((dir / "target").c_str(), &info), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CopyFile, IfDifferentCopiesOnlyDifferingFiles) {
  ScratchDirectory dir;
  std::string big(200000, 'q');
  std::string source = dir.write("source", big);
  std::string same = dir.write("same", big);
  // Same size as the source and different only in the last byte, so the comparison has to read to
  // the end.
  std::string other = dir.write("other", big.substr(0, 199999) + "r");
  // Equal to the source for its whole length, so a matching start must not pass as identical.
  std::string shorter = dir.write("shorter", big.substr(0, 65536));
  // Dates the identical target to 1000 seconds after the epoch, so that a needless rewrite would
  // show in its modification time.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, same.c_str(), old, 0);

  EXPECT_TRUE(copyFileIfDifferentWide(fromUtf8(source), fromUtf8(same)));
  struct stat info {};
  stat(same.c_str(), &info);
  EXPECT_EQ(info.st_mtime, 1000) << "identical target was rewritten";

  for (const auto& target : {other, shorter, dir / "absent"}) {
    EXPECT_TRUE(copyFileIfDifferentWide(fromUtf8(source), fromUtf8(target))) << target;
    EXPECT_EQ(readWhole(target), big) << target;
  }
}

TEST(AccessPath, ExistenceAndModeBelowThree) {
  ScratchDirectory dir;
  std::string file = dir.write("f", "");
  // Modes 0 and 2 succeed for an existing file, 3 and 4 fail although the file is there. A
  // directory counts as existing.
  struct Case {
    std::string path;
    uint32_t mode;
    bool expected;
  } cases[] = {
      {file, 0, true},  {file, 2, true},       {file, 3, false},
      {file, 4, false}, {dir.path(), 0, true}, {dir / "missing", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accessPath(c.path, c.mode), c.expected) << c.path << " mode " << c.mode;
    EXPECT_EQ(accessPathWide(fromUtf8(c.path), c.mode), c.expected) << c.path;
  }
}

TEST(ReadFirstLine, CutsAtLineEndAndLength) {
  ScratchDirectory dir;
  // The line ends before a carriage return or newline, and a long line is cut to 1023 characters,
  // as the 2000-character case shows.
  struct Case {
    std::string content;
    std::string expected;
  } cases[] = {
      {"abc\r\ndef\n", "abc"},
      {"one\ntwo", "one"},
      {"no line end", "no line end"},
      {"", ""},
      {std::string(2000, 'x') + "\n", std::string(1023, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(readFirstLine(dir.write("f", c.content)), c.expected);
  EXPECT_EQ(readFirstLine(dir / "missing"), "");
  // The result is empty even for a file that has content.
  EXPECT_EQ(emptyFileText(L"/etc/passwd"), L"");
}

TEST(ListFiles, RegularFilesOnlyAndCounterUpdated) {
  ScratchDirectory dir;
  std::string one = dir.write("a/b/one", "1");
  std::string two = dir.write("two", "2");
  ASSERT_EQ(symlink(two.c_str(), (dir / "linkToFile").c_str()), 0);
  // If this link were followed, the file under a/b would turn up a second time by another path.
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "linkToDir").c_str()), 0);

  std::vector<std::wstring> files;
  uint32_t counter = 99;
  listFilesRecursiveWide(fromUtf8(dir.path()), &files, &counter);
  // Sorting both lists keeps the test independent of the order in which the directory is read.
  std::sort(files.begin(), files.end());
  std::vector<std::wstring> expected = {fromUtf8(one), fromUtf8(two)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  // The counter is replaced, not added to: it started at 99.
  EXPECT_EQ(counter, 2u);

  // A missing directory or a null list must leave the caller's counter alone.
  uint32_t untouched = 7;
  listFilesRecursiveWide(fromUtf8(dir / "missing"), &files, &untouched);
  EXPECT_EQ(untouched, 7u);
  listFilesRecursiveWide(fromUtf8(dir.path()), nullptr, &untouched);
  EXPECT_EQ(untouched, 7u);
}

TEST(TimeConversion, FileTimesToUnix) {
  // File times count 100-nanosecond ticks from 1601, and these two halves form 116444736000000000,
  // the tick count of the Unix epoch.
  EXPECT_EQ(fileTimeToUnix(0xD53E8000u, 0x019DB1DEu), 0);
  EXPECT_EQ(fileTicksToUnix(0), -11644473600LL);
  EXPECT_EQ(fileTicksToUnix(116444736000000000LL + 15), 0);  // truncated
  EXPECT_EQ(fileTicksToUnix(116444736000000000LL + 10000000LL * 86400), 86400);
  // 12345678 ticks are 1234.5678 milliseconds, and the fraction is dropped.
  EXPECT_EQ(fileTicksToUnixMs(116444736000000000LL + 12345678), 1234);
  EXPECT_EQ(fileTicksToUnixMs(0), -11644473600000LL);
}

TEST(TimeConversion, CurrentTimeUnits) {
  int64_t seconds = static_cast<int64_t>(std::time(nullptr));
  // Unit 7 is not a known unit and so means seconds; the others scale the same clock.
  EXPECT_LE(std::llabs(currentTime(7) - seconds), 2);
  EXPECT_LE(std::llabs(currentTime(kTimeMilliseconds) / 1000 - seconds), 2);
  EXPECT_LE(std::llabs(currentTime(kTimeMicroseconds) / 1000000 - seconds), 2);
}

TEST(Random, EmptyRangeReturnsLowWithoutTouchingTheGenerator) {
  for (auto [low, high] : {std::pair{5, 5}, std::pair{7, 3}}) {
    std::srand(42);
    int expected = std::rand();
    // Seeding again with the same number makes the next draw equal to expected, unless
    // randomInRange has used one up.
    std::srand(42);
    EXPECT_EQ(randomInRange(low, high), low);
    EXPECT_EQ(std::rand(), expected);
  }
}

TEST(Random, ValuesStayInRange) {
  // The full integer range has 2^32 values, more than 32 bits can count, so it catches overflow in
  // the width calculation.
  for (auto [low, high] : {std::pair{-3, 3}, std::pair{0, 1}, std::pair{INT_MIN, INT_MAX}}) {
    for (int i = 0; i < 200; ++i) {
      int32_t value = randomInRange(low, high);
      EXPECT_GE(value, low);
      EXPECT_LE(value, high);
    }
  }
}

TEST(Random, StringsUseTheAlphabet) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (const auto& text : {randomAlnumString(300), randomBase62String(300)}) {
    EXPECT_EQ(text.size(), 300u);
    EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
  }
  EXPECT_EQ(randomAlnumString(0), "");
  EXPECT_NE(randomBase62String(32), randomBase62String(32));
}

// Scrambling is an exclusive or with a repeating key, so the same call both scrambles and
// restores. Byte 7, for example, uses key byte 2.
TEST(Scramble, IsItsOwnInverseAndUsesFiveKeyBytes) {
  std::string text = "hello, scrambled world";
  std::string copy = text;
  unscrambleInPlace(copy);
  EXPECT_NE(copy, text);
  for (size_t i = 0; i < text.size(); ++i)
    EXPECT_EQ(static_cast<uint8_t>(copy[i]) ^ static_cast<uint8_t>(text[i]), kScrambleKey[i % 5]);
  unscrambleInPlace(copy);
  EXPECT_EQ(copy, text);

  std::string empty;
  unscrambleInPlace(empty);
  EXPECT_EQ(empty, "");

  std::string scrambled = text;
  unscrambleInPlace(scrambled);
  auto bytes = reinterpret_cast<const uint8_t*>(scrambled.data());
  // These variants take constant bytes and return the text, leaving their input as it was.
  EXPECT_EQ(unscrambleString(bytes, scrambled.size()), text);
  EXPECT_EQ(unscrambleToWide(bytes, scrambled.size()), L"hello, scrambled world");
}

TEST(Scramble, XorUsesTheLowByte) {
  std::string text = "AB";
  // Only 0x20 of 0x120 is used, which turns 'A' (0x41) into 'a' (0x61); a second pass restores it.
  xorBytes(text, 0x120);
  EXPECT_EQ(text, std::string("\x61\x62"));
  xorBytes(text, 0x20);
  EXPECT_EQ(text, "AB");
}

// The encoded text carries version, costs and salt, so verification needs nothing but the
// password. Its stated length includes a closing zero byte inside the string, which anyone storing
// or comparing it has to keep in mind. Text that can't be decoded counts as a mismatch.
TEST(Argon2, HashesVersion16AndVerifies) {
  std::string encoded;
  ASSERT_TRUE(hashPasswordArgon2("correct horse", "0123456789abcdef", encoded));
  EXPECT_EQ(encoded.size(), kArgon2EncodedLength);
  EXPECT_EQ(encoded.rfind("$argon2id$v=16$m=65536,t=2,p=1$", 0), 0u) << encoded;
  EXPECT_EQ(encoded.back(), '\0');
  EXPECT_TRUE(verifyPasswordArgon2("correct horse", encoded));
  EXPECT_FALSE(verifyPasswordArgon2("correct horsf", encoded));
  EXPECT_FALSE(verifyPasswordArgon2("correct horse", "not an encoded hash"));

  // The library refuses salts shorter than eight bytes.
  EXPECT_FALSE(hashPasswordArgon2("pw", "short", encoded));
}

}  // namespace
