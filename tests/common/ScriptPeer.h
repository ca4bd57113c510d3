#pragma once

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// A network peer written in Python, run as a child of the test from its script's text (a
// private namespace may hide the source tree by then). The script writes the port it listens
// on to a file; the peer ends with the object.
class ScriptPeer {
 public:
  ScriptPeer() = default;
  ~ScriptPeer() { stop(); }
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  // Runs `scriptText` with `arguments` and waits up to 60 s for `portFile`; throws with
  // `what` (the peer's name) in the message when it cannot start or names no port.
  void start(const std::string& scriptText, std::vector<std::string> arguments, const std::string& portFile,
             const std::string& what) {
    if (scriptText.empty()) throw std::runtime_error("the " + what + "'s script cannot be read");
    // The system's interpreter where there is one: a version-manager shim on PATH changes
    // into the working directory first, which a private namespace may hide.
    const char* interpreter = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    arguments.insert(arguments.begin(), {interpreter, "-c", scriptText});
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, interpreter, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start the " + what);
    }
    // Generous: an interpreter's start alone has taken seconds on a loaded machine.
    for (int i = 0; i < 6000 && port_ == 0; ++i) {
      std::ifstream in(portFile);
      in >> port_;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) {
      stop();
      throw std::runtime_error("the " + what + " did not write its port to " + portFile + " within 60 s");
    }
  }

  int port() const { return port_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};
