#include "foundation/OpenForWriting.h"

#include "support/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// A shared writable mapping keeps its file open for writing after its descriptor is closed,
// until it is unmapped; a private one or a reader does not.
TEST(OpenForWriting, SeesEveryWriterAMappingIncluded) {
  ScratchDirectory scratch;
  const std::string path = scratch.write("file", std::string(4096, 'x'));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(openForWritingAnywhere(fd));

  const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(openForWritingAnywhere(fd));
  close(reader);

  const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_TRUE(openForWritingAnywhere(fd));
  close(writer);
  EXPECT_FALSE(openForWritingAnywhere(fd));

  const int mapper = open(path.c_str(), O_RDWR | O_CLOEXEC);
  void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mapper, 0);
  ASSERT_NE(shared, MAP_FAILED);
  close(mapper);
  EXPECT_TRUE(openForWritingAnywhere(fd)) << "the mapping holds the file open for writing";
  munmap(shared, 4096);
  EXPECT_FALSE(openForWritingAnywhere(fd));
  close(fd);
}

// A writer that opens while the question is being asked breaks the lease it is asked with; the
// kernel then signals the asker, and that must not end it. Asked in a child over and over while
// this process opens the file for writing over and over.
TEST(OpenForWriting, AWriterOpeningMeanwhileCannotEndTheAsker) {
  ScratchDirectory scratch;
  const std::string path = scratch.write("file", "bytes");
  const pid_t asker = fork();
  if (asker == 0) {
    alarm(30);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) openForWritingAnywhere(fd);
    _exit(0);
  }
  ASSERT_GT(asker, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  int status = 0;
  ASSERT_EQ(waitpid(asker, &status, 0), asker);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace
