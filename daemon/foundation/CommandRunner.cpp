#include "foundation/CommandRunner.h"
#include "foundation/SpawnFileActions.h"
#include "foundation/StringHelpers.h"

#include <cerrno>
#include <csignal>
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

// Signal attributes of the daemon (a blocked mask in some thread, an ignored SIGPIPE) are its
// own, not the program's.
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  bool ready = false;
  SpawnAttributes() {
    if (posix_spawnattr_init(&attributes) != 0) return;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ready = posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
            posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Every program the daemon starts holds none of its descriptors on its way to exec: while the
// on-access guard's descriptor is held by a child, the kernel keeps the guard's marks alive even
// after the daemon died, and the child's own exec, which opens the program, waits for an answer
// that nobody will give. Close-on-exec acts too late for that.
bool closeTheRest(SpawnFileActions& spawn) { return posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3) == 0; }

struct Spawned {
  pid_t child = -1;
  int output = -1;  // read end of the child's standard output; -1 when it did not start
};

// Starts argv with its standard output into a pipe. Standard input and error are the daemon's
// own unless `quiet`, which gives the program /dev/null for both.
Spawned spawnReading(const char* program, bool searchPath, const std::vector<std::string>& argv, bool quiet) {
  Spawned spawned;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return spawned;
  SpawnFileActions spawn;
  SpawnAttributes attributes;
  bool prepared = spawn.ready && attributes.ready && posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], 1) == 0;
  if (prepared && quiet)
    prepared = posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0) == 0;
  prepared = prepared && closeTheRest(spawn);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = searchPath ? posix_spawnp : posix_spawn;
  if (!prepared || start(&spawned.child, program, &spawn.actions, &attributes.attributes, args.data(), environ) != 0) {
    close(fds[0]);
    close(fds[1]);
    spawned.child = -1;
    return spawned;
  }
  close(fds[1]);
  spawned.output = fds[0];
  return spawned;
}

// Reads the pipe to its end, one entry per read of at most 1023 bytes cut at its first CR or LF.
std::vector<std::string> readLines(int fd) {
  std::vector<std::string> lines;
  FILE* stream = fdopen(fd, "r");
  if (stream == nullptr) {
    close(fd);
    return lines;
  }
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, stream) != nullptr) {
    buffer[std::strcspn(buffer, "\r\n")] = '\0';
    lines.emplace_back(buffer);
  }
  std::fclose(stream);
  return lines;
}

// The child's wait status; -1 when it cannot be had (with SIGCHLD ignored the kernel reaps the
// child and waitpid reports ECHILD).
int waitFor(pid_t child) {
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited == child ? status : -1;
}

std::vector<std::string> runReal(const std::vector<std::string>& argv) {
  const Spawned spawned = argv.empty() ? Spawned() : spawnReading(argv[0].c_str(), true, argv, true);
  if (spawned.child < 0) {
    std::printf("Failed to run %s\n", joinCommand(argv).c_str());
    std::fflush(stdout);
    return {};
  }
  std::vector<std::string> lines = readLines(spawned.output);
  waitFor(spawned.child);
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

int runProgramWaiting(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  SpawnFileActions spawn;
  SpawnAttributes attributes;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  if (!spawn.ready || !attributes.ready || !closeTheRest(spawn) ||
      posix_spawn(&child, args[0], &spawn.actions, &attributes.attributes, args.data(), environ) != 0)
    return -1;
  return waitFor(child);
}

std::vector<std::string> runCommandLines(const std::string& command, int* status) {
  if (status) *status = -1;
  const Spawned spawned = spawnReading("/bin/sh", false, {"sh", "-c", command}, false);
  if (spawned.child < 0) {
    std::printf("Failed to run %s\n", command.c_str());
    return {};
  }
  std::vector<std::string> lines = readLines(spawned.output);
  const int ended = waitFor(spawned.child);
  if (status) *status = ended;
  return lines;
}
