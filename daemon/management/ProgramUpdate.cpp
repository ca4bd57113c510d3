// A program pushed by the management server runs as root, so it is taken only in a form that
// proves where it came from, and run only from a file nobody else could have changed.
#include "management/UpdateHandlers.h"

#include "foundation/TextEncoding.h"
#include "signatures/SignatureBundle.h"

#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A new, private (0600) file next to `target`; its path in *path, -1 on failure.
int makePrivateFile(const std::string& target, std::string* path) {
  std::string pattern = target + ".XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) *path = pattern;
  return fd;
}

// Checks the received bundle and writes its one entry to a private file; the file's path, or
// empty with the reason in *why.
std::string unpackProgram(const std::string& received, const std::string& target, const char** why) {
  SignatureBundle bundle;
  if (updateHooks().prepareBundle) updateHooks().prepareBundle(bundle);
  bundle.setKeyGoal(kProgramUpdateGoal);
  bundle.setSignatureRequired(true);
  if (!bundle.open(pathToWide(received))) {
    *why = "not a bundle signed for a program update";
    return {};
  }
  const std::vector<std::string> names = bundle.entryNames();
  if (names.size() != 1) {
    *why = "the bundle must hold exactly one program";
    return {};
  }
  std::string program;
  const int fd = makePrivateFile(target, &program);
  if (fd < 0) {
    *why = "no file for the program";
    return {};
  }
  ::close(fd);
  if (!bundle.extractEntry(pathToWide(program), names[0]) || ::chmod(program.c_str(), 0700) != 0) {
    ::unlink(program.c_str());
    *why = "the program could not be written";
    return {};
  }
  return program;
}

// First thing in a child of the worker: the program keeps no descriptor of the daemon's but
// the standard ones and its own. While a child holds the on-access guard's descriptor, the
// kernel keeps the guard's marks alive after the daemon died, and the child's exec, which
// opens the program, waits for an answer that nobody gives (close-on-exec acts too late).
void keepOnly(int fd) {
  const unsigned kept = static_cast<unsigned>(fd);
  if (fd < 3) {
    ::close_range(3, ~0U, 0);
    return;
  }
  if (kept > 3) ::close_range(3, kept - 1, 0);
  ::close_range(kept + 1, ~0U, 0);
}

void startProgram(int fd, const std::string& path) {
  if (updateHooks().startProgram) {
    updateHooks().startProgram(fd, path);
    return;
  }
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  fexecve(fd, argv, environ);
}

}  // namespace

int handleExecutePacket(SSL* tls, ManagementPacketHeader header) {
  if (header.length < 0 || header.length > kMaxUpdateBody) {
    receiveBodyToFile(tls, header.length, -1, kMaxUpdateBody);  // refuses it unread, with a log line
    return 1;
  }
  const std::string target = inDataDirectory(L"VLUP.exe");
  std::string received;
  const int receivedFd = makePrivateFile(target, &received);
  const BodyRead read = receiveBodyToFile(tls, header.length, receivedFd, kMaxUpdateBody);
  if (receivedFd >= 0) ::close(receivedFd);
  if (read != BodyRead::Complete) {
    if (!received.empty()) ::unlink(received.c_str());
    if (read == BodyRead::Unwritten) logUpdateLine("ERROR", "Could not write the program update");
    return read == BodyRead::Unwritten ? 0 : 1;
  }

  const char* why = "";
  const std::string program = unpackProgram(received, target, &why);
  ::unlink(received.c_str());
  if (program.empty()) {
    logUpdateLine("ERROR", "Program update refused: %s", why);
    return 0;
  }
  // Opened before the rename, so what runs is the file just checked, whatever the name points
  // to by then. Kept open across the exec so that a script, run through its interpreter by
  // descriptor, can still be read.
  const int fd = ::open(program.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0 || !installUpdateFile(program, target)) {
    if (fd >= 0) ::close(fd);
    ::unlink(program.c_str());
    return 0;
  }
  logUpdateLine("INFO ", "Going to execute %s", target.c_str());
  // The program runs as a grandchild, so it is reaped by init: the daemon does not ignore
  // SIGCHLD and must not be left with a zombie per update. The child is waited for here.
  const pid_t child = fork();
  if (child == 0) {
    keepOnly(fd);
    if (fork() == 0) startProgram(fd, target);
    _exit(0);
  }
  if (child < 0)
    logUpdateLine("ERROR", "Fork failed!");
  else
    waitpid(child, nullptr, 0);
  ::close(fd);
  return 0;
}
