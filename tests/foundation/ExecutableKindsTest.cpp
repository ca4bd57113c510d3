#include "foundation/ExecutableKinds.h"

#include "common/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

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
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("f", c.content);
    EXPECT_EQ(isScriptFile(path), c.script) << c.name;
  }
  EXPECT_FALSE(isScriptFile(dir.file("missing")));
}

TEST(ExecutableKinds, ElfTypesAndShortFiles) {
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
  EXPECT_TRUE(isElfExecutable("/proc/self/exe"));
}

TEST(ExecutableKinds, ExecuteBitsEachClass) {
  TempDir dir;
  const std::string path = dir.write("f", "x");
  for (mode_t mode : {0100, 0010, 0001, 0755}) {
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

TEST(ExecutableKinds, FifoNeverBlocks) {
  TempDir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // No writer: a blocking open would wait for ever.
  EXPECT_FALSE(isScriptFile(path));
  EXPECT_FALSE(isElfExecutable(path));
}

}  // namespace
