#include "foundation/CommandRunner.h"
#include "foundation/SpawnFileActions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::mutex runnerMutex;
ProgramRunner replacementRunner;

std::string joinCommand(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

std::vector<std::string> runReal(const std::vector<std::string>& argv) {
  std::vector<std::string> lines;
  auto fail = [&]() {
    std::printf("Failed to run %s\n", joinCommand(argv).c_str());
    std::fflush(stdout);
    return std::vector<std::string>();
  };
  if (argv.empty()) return fail();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail();

  SpawnFileActions spawn;
  bool prepared = spawn.ready && posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                  posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], 1) == 0 &&
                  posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0) == 0
                  // A helper must hold none of the daemon's descriptors on its way to exec: while the
                  // on-access guard's descriptor is held by a child, the kernel keeps the guard's marks
                  // alive even after the daemon died, and the child's own exec waits for an answer that
                  // never comes.
                  && posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3) == 0;

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t child = -1;
  if (!prepared || posix_spawnp(&child, args[0], &spawn.actions, nullptr, args.data(), environ) != 0) {
    close(fds[0]);
    close(fds[1]);
    return fail();
  }
  close(fds[1]);

  FILE* stream = fdopen(fds[0], "r");
  if (stream == nullptr) {
    close(fds[0]);
  } else {
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, stream) != nullptr) {
      buffer[std::strcspn(buffer, "\r\n")] = '\0';
      lines.emplace_back(buffer);
    }
    std::fclose(stream);
  }
  // With SIGCHLD ignored the child is reaped by the kernel and waitpid reports ECHILD.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return lines;
}

}  // namespace

void setProgramRunner(ProgramRunner runner) {
  std::lock_guard<std::mutex> lock(runnerMutex);
  replacementRunner = std::move(runner);
}

std::vector<std::string> runProgramLines(const std::vector<std::string>& argv) {
  ProgramRunner runner;
  {
    std::lock_guard<std::mutex> lock(runnerMutex);
    runner = replacementRunner;
  }
  if (runner) return runner(argv);
  return runReal(argv);
}
