/*
 * Checks the tests that tell whether a file is a program: by ELF header, by script header or by
 * execute bits, and the quicker mayBeProgramFd. Most tests run a table, writing each content to a
 * scratch file and asking about it. The quick check is also tied to the full ones: where it says
 * no, all three of them must say no too. Missing files, bad descriptors and fifos are tried as
 * well.
 */
#include "foundation/ExecutableKinds.h"

#include "common/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Builds 64 zero bytes holding just the magic and the type, so these are all a file needs to be
// recognised here. The type is stored low byte first: 2 becomes 02 00, while 0x0200 becomes 00 02.
std::string elfHeader(unsigned type) {
  std::string bytes(64, '\0');
  bytes[0] = '\x7f';
  bytes[1] = 'E';
  bytes[2] = 'L';
  bytes[3] = 'F';
  bytes[16] = static_cast<char>(type & 0xFF);
  bytes[17] = static_cast<char>(type >> 8);
  return bytes;
}

TEST(ExecutableKinds, ScriptHeaderRules) {
  // Empty lines are skipped and blanks before the header dropped, but a first line of nothing but
  // blanks counts as text and ends the search. In the split case, 4095 newlines put "#" at offset
  // 4095 and "!" at 4096, on either side of a 4096-byte edge.
  struct Case {
    const char* name;
    std::string content;
    bool script;
  } cases[] = {
      {"plain shebang", "#!/bin/sh\necho hi\n", true},
      {"empty first line, blanks before the header", "\n   #!/usr/bin/env perl\nprint 1;\n", true},
      {"first line only blanks stays whole", "   \n#!/bin/sh\n", false},
      {"tab and carriage return before the header", "\t\r#!/bin/bash\n", true},
      {"text without header", "hello\n#!/bin/sh\n", false},
      {"header without a final newline", "#!/bin/sh", true},
      {"only empty lines", "\n\n\n", false},
      {"empty file", "", false},
      {"single hash", "#/bin/sh\n", false},
      {"header after more than one read of empty lines", std::string(5000, '\n') + "#!/bin/sh\n", true},
      {"header split across two reads", std::string(4095, '\n') + "#!/bin/sh\n", true},
      {"a first line of blanks too long to read whole", std::string(70000, ' ') + "#!/bin/sh\n", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("f", c.content);
    EXPECT_EQ(isScriptFile(path), c.script) << c.name;
  }
  EXPECT_FALSE(isScriptFile(dir.file("missing")));
}

TEST(ExecutableKinds, ElfTypesAndShortFiles) {
  // Types 2 and 3 count as executable, 1 and 4 don't. The 17-byte case keeps the low byte of the
  // type but loses the high one, so it must be refused and not read as type 2.
  struct Case {
    const char* name;
    std::string content;
    bool executable;
  } cases[] = {
      {"executable", elfHeader(2), true},
      {"shared object", elfHeader(3), true},
      {"relocatable", elfHeader(1), false},
      {"core", elfHeader(4), false},
      {"type in the high byte only", elfHeader(0x0200), false},
      {"header cut before e_type", elfHeader(2).substr(0, 17), false},
      {"no magic", std::string(64, 'A'), false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("f", c.content);
    EXPECT_EQ(isElfExecutable(path), c.executable) << c.name;
  }
  EXPECT_FALSE(isElfExecutable(dir.file("missing")));
  // The machine's own programs and libraries.
  EXPECT_TRUE(isElfExecutable("/bin/sh"));
  // This is a link to the running test program, so links are followed.
  EXPECT_TRUE(isElfExecutable("/proc/self/exe"));
}

TEST(ExecutableKinds, ExecuteBitsEachClass) {
  TempDir dir;
  const std::string path = dir.write("f", "x");
  for (mode_t mode : {0100, 0010, 0001, 0755}) {
    // The owner's read bit is added so that the open below works for modes such as 0010.
    ASSERT_EQ(chmod(path.c_str(), mode | 0400), 0);
    EXPECT_TRUE(hasExecuteBits(path)) << std::oct << mode;
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_TRUE(hasExecuteBitsFd(fd));
    close(fd);
  }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(hasExecuteBits(path));
  EXPECT_FALSE(hasExecuteBits(dir.file("missing")));
  EXPECT_FALSE(hasExecuteBitsFd(-1));
}

// The guard's and the scan's cheap look at a held file: it may only rule out what the full
// tests would rule out too, and it leaves the holder's offset where it was.
TEST(ExecutableKinds, MayBeProgramRulesOutOnlyWhatTheFullTestsDo) {
  // A true mayBe only means that the full tests have to decide; the file may still turn out to be
  // no program.
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool mayBe;
  } cases[] = {
      {"text", "plain words\n", 0644, false},
      {"empty", "", 0644, false},
      {"text with an execute bit", "plain words\n", 0744, true},
      {"ELF executable without execute bits", elfHeader(2), 0644, true},
      {"ELF shared object", elfHeader(3), 0600, true},
      {"ELF relocatable", elfHeader(1), 0644, false},
      {"script without execute bits", "#!/bin/sh\necho hi\n", 0644, true},
      {"script after empty lines and blanks", "\n\n  #!/usr/bin/perl\n", 0644, true},
      {"first line only blanks", "   \n#!/bin/sh\n", 0644, false},
      {"lone hash at the end", "#", 0644, false},
      // Past the bytes looked at: left to the full test.
      {"empty lines beyond the head", std::string(5000, '\n') + "#!/bin/sh\n", 0644, true},
      {"empty lines only, beyond the head", std::string(5000, '\n'), 0644, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("f", c.content);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // An offset of 1 shows up both a check that reads from the current position, which would miss
    // the first byte, and one that rewinds to 0 afterwards.
    ASSERT_EQ(lseek(fd, 1, SEEK_SET), 1);
    EXPECT_EQ(mayBeProgramFd(fd), c.mayBe) << c.name;
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1) << c.name;
    close(fd);
    // Checked in one direction only: a false here must never hide a file that a full test would
    // accept.
    if (!c.mayBe) {
      EXPECT_FALSE(isElfExecutable(path) || hasExecuteBits(path) || isScriptFile(path)) << c.name;
    }
  }
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // With O_NONBLOCK, opening a fifo for reading returns at once even without a writer.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_FALSE(mayBeProgramFd(fd));
  close(fd);
  // With nothing to look at, nothing can be ruled out, so the answer is yes, unlike
  // hasExecuteBitsFd, which says no for -1.
  EXPECT_TRUE(mayBeProgramFd(-1));
}

TEST(ExecutableKinds, FifoNeverBlocks) {
  TempDir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // No writer: a blocking open would wait for ever.
  EXPECT_FALSE(isScriptFile(path));
  EXPECT_FALSE(isElfExecutable(path));
}

}  // namespace
