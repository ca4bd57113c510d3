/*
 * Turns the command line into requests to the daemon and carries them, with their replies, as
 * fixed-size ControlMessage records over one Unix stream socket. runControlClient picks the
 * handler by the number of words and the command name. The socket is opened by the first
 * exchangeControlMessage or sendStreamRequest, checked for a root peer and then kept for the life
 * of the process. The stream readers don't connect, so a request must have been sent before they
 * are called. Replies share one buffer, so a returned reference shows new contents after the next
 * exchange or read. Failures to connect, send or receive there end the process with status 1.
 */
#include "ctl/ControlClient.h"

#include "ctl/ListCommands.h"
#include "ctl/ScanCommands.h"
#include "ctl/UdevHelper.h"
#include "shared/StreamTailDrop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kConnectTries = 12;
constexpr std::size_t kPieceSize = 65536;
constexpr int kIdleSeconds = 60;

// The descriptor stays open until the process exits; the kernel closes it.
int controlSocket = -1;

// Replies are read into one buffer that lives as long as the process.
ControlMessage* replyRecord() {
  static ControlMessage* record = new ControlMessage();
  return record;
}

// The pause between connection tries. A test of the retry path may shorten it; nothing else
// sets this variable.
unsigned connectPauseMicroseconds() {
  if (const char* text = std::getenv("VEXO_TEST_CONNECT_PAUSE_MS")) {
    char* end = nullptr;
    unsigned long ms = std::strtoul(text, &end, 10);
    // The whole text must be a number from 0 to 1000: "250" gives 250000 microseconds, while
    // "250ms", "1500" and an empty value fall through to the one-second default. "-1" wraps to a
    // huge unsigned value and is refused too.
    if (end != text && *end == '\0' && ms <= 1000) return static_cast<unsigned>(ms * 1000);
  }
  return 1000000;
}

// The match is exact, including case: "kernelModules" passes and "kernelmodules" does not. A new
// listing needs its name here as well as in the usage text.
bool isListSubcommand(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "processes",   "users",          "groups",      "crontabs", "anacrons", "kernelModules",
      "autorunList", "listeningPorts", "connections", "services", "packages",
  };
  for (std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// The daemon runs as root. Whatever else listens at the path (a user's program bound there
// while no daemon was running) is never sent a request nor read from: its text would be shown
// to an administrator, or to udev, as the daemon's answer.
void refuseUnlessRootServes(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // For a connecting client the kernel reports the credentials the server had when it called
  // listen. The length is compared as well, so a partly filled structure does not count as root.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer && peer.uid == 0) return;
  // `peer` starts zeroed and a failed getsockopt leaves `length` as it was, so the pid test is
  // what tells a real answer from none.
  if (length == sizeof peer && peer.pid > 0)
    std::fprintf(stderr, "%s is served by uid %u (pid %d), not by the daemon running as root: not talking to it.\n",
                 kControlSocketPath, static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
  else
    std::fprintf(stderr, "%s: the program serving it is unknown: not talking to it.\n", kControlSocketPath);
  std::exit(1);
}

// `option` is null when the command line has no third word. An unknown name gets the usage text
// and -1 without reaching runListing.
int runListCommand(const char* subcommand, const char* option) {
  if (!isListSubcommand(subcommand)) {
    printUsage();
    return -1;
  }
  return runListing(subcommand, option);
}

}  // namespace

void connectControlSocket(bool once) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kControlSocketPath, sizeof kControlSocketPath);
  // The 2 is the size of sun_family. The address ends at the last character of the path, without
  // its terminating zero: a path of 18 characters gives 20.
  const socklen_t length = static_cast<socklen_t>(std::strlen(kControlSocketPath) + 2);

  const int tries = once ? 1 : kConnectTries;
  const unsigned pause = connectPauseMicroseconds();
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      refuseUnlessRootServes(fd);
      // Set only after the peer check, which exits on refusal, so the other functions can take a
      // non-negative descriptor as one served by root.
      controlSocket = fd;
      return;
    }
    std::perror("connect!");
    // The pause follows each failed try, the last included, so by default giving up takes about 12
    // seconds. With `once` there is one try and no pause.
    if (!once) usleep(pause);
  }
  std::printf("Can not connect to service.\n");
  std::exit(1);
}

// Returns `length` when everything was sent and -1 otherwise, never a short count. A zero length
// returns 0, which the callers here would take for a failure.
long sendAll(int fd, const void* buffer, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::size_t sent = 0;
  unsigned retries = 0;
  while (sent < length) {
    std::size_t piece = length - sent < kPieceSize ? length - sent : kPieceSize;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error that the caller can report; without it
    // SIGPIPE would end the process silently.
    ssize_t n = send(fd, bytes + sent, piece, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      std::puts("S_Send==0");
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // The count is never reset, so the one-second sleep comes at every hundredth would-block
    // result of the whole call, and there is no limit on how long it goes on.
    if (++retries % 100 == 0) sleep(1);
  }
  return static_cast<long>(sent);
}

// Returns `length` when the buffer was filled, a smaller count (0 if nothing came) when the peer
// closed first, and -1 on an error or when the idle limit passes. A caller that must have every
// byte has to compare the result with `length`.
long readExactly(int fd, void* buffer, std::size_t length, int idleSeconds) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t received = 0;
  unsigned retries = 0;
  time_t lastPiece = std::time(nullptr);
  while (received < length) {
    // The whole rest in one call: the kernel fills the record as the pieces arrive.
    ssize_t n = recv(fd, bytes + received, length - received, MSG_WAITALL);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      lastPiece = std::time(nullptr);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Checked only after a would-block result. The time counts from the last piece received, not
    // from the start of the call, so a long reply that keeps arriving is not cut off; an
    // `idleSeconds` of 0 turns the check off.
    if (idleSeconds > 0 && std::time(nullptr) - lastPiece > idleSeconds) return -1;
    if (++retries % 100 == 0) sleep(1);
  }
  return static_cast<long>(received);
}

std::unique_ptr<ControlMessage> newControlRequest(ControlCommand type) {
  auto request = std::make_unique<ControlMessage>();  // value-initialised: all zero
  request->type = type;
  return request;
}

// `once` matters only when this call opens the connection; later calls reuse the open socket
// whatever it says.
const ControlMessage& exchangeControlMessage(const ControlMessage& request, bool once) {
  if (controlSocket < 0) connectControlSocket(once);
  if (sendAll(controlSocket, &request, sizeof request) <= 0) {
    std::perror("send");
    std::exit(1);
  }
  ControlMessage* reply = replyRecord();
  // Clears what the previous reply left, so any part of the record that does not arrive reads as
  // zero.
  std::memset(reply, 0, sizeof *reply);
  if (readExactly(controlSocket, reply, sizeof *reply, kIdleSeconds) <= 0) {
    std::perror("recv");
    std::exit(1);
  }
  return *reply;
}

void sendStreamRequest(const ControlMessage& request) {
  if (controlSocket < 0) connectControlSocket(false);
  if (sendAll(controlSocket, &request, sizeof request) <= 0) {
    std::perror("Unable to contact quorvex server (send)!\n");
    std::exit(1);
  }
  // Stream records may fill only the first part of the buffer. Clearing it here keeps the rest
  // from showing data of an earlier exchange.
  std::memset(replyRecord(), 0, sizeof(ControlMessage));
}

const ControlMessage& readStreamRecord() {
  ControlMessage* reply = replyRecord();
  // A stream carries scan progress, whose results lie in the record's first part: the rest
  // is dropped unread where the kernel allows it, and read into the buffer where not.
  constexpr std::size_t kUsed = VEXO_CONTROL_OFFSET(payload) + sizeof(ScanProgressReply);
  // Static, so one object serves all the records read by this function rather than starting anew
  // with each.
  static StreamTailDrop tail;
  const bool ok = tail.readRecord(controlSocket, reply, kUsed, sizeof *reply, [](unsigned char* at, std::size_t count) {
    return readExactly(controlSocket, at, count, kIdleSeconds) > 0;
  });
  if (!ok) {
    std::perror("Unable to contact quorvex server (recv)!\n");
    std::exit(1);
  }
  return *reply;
}

// For streams whose records carry data beyond the scan progress fields: every byte is read into
// the buffer and nothing is dropped.
const ControlMessage& readWholeStreamRecord() {
  ControlMessage* reply = replyRecord();
  if (readExactly(controlSocket, reply, sizeof *reply, kIdleSeconds) <= 0) {
    std::perror("Unable to contact quorvex server (recv)!\n");
    std::exit(1);
  }
  return *reply;
}

// The subcommands are written out by hand and must be kept in step with isListSubcommand. The
// commands udev_helper and mailscanner are accepted by runControlClient but not shown here.
void printUsage() {
  std::puts("Usage:\n\tquorvexctl <command>\n");
  std::puts("Commands:");
  std::puts("\tscan <FILE/DIR>\t\t\tStart scan FILE/DIR to find threats ");
  std::puts("\tdbver\t\t\t\tDisplay infromation of DB");
  std::puts("\tver\t\t\t\tDisplay Quorvex Linux Agent version");
  std::puts("\tstatus\t\t\t\tDisplay current status of Quorvex Linux Agent");
  std::puts("\tsigcount\t\t\tDisplay signature count");
  std::puts(
      "\tlist <subcommand> [option]\tDisplay varius system and runtime collected by Quorvex "
      "Linux Agent \n");
  std::puts(
      "Subcommands:\n"
      "\tprocesses\t\t\tDisplay list of currently running processes\n"
      "\tusers\t\t\t\tDisplay list of system users (-a for all users)\n"
      "\tgroups\t\t\t\tDisplay list of user groups(-a for all groups)\n"
      "\tcrontabs\t\t\tDisplay list of active crontab entries\n"
      "\tanacrons\t\t\tDisplay list of configured anacorn jobs\n"
      "\tpackages\t\t\tDisplay list of installed packages(-a for detailed info)\n"
      "\tkernelModules\t\t\tDisplay list of loaded kernel modules\n"
      "\tservices\t\t\tDisplay list of system services\n"
      "\tautorunList\t\t\tDisplay list of startup applications\n"
      "\tlisteningPorts\t\t\tDisplay list of open listenning ports\n"
      "\tconnections\t\t\tDisplay list of active network connections:\n"
      "\t\t\t\t\tOptions:\n"
      "\t\t\t\t\t\t-r: RAW\n"
      "\t\t\t\t\t\t-t(6): TCP(IPV6)\n"
      "\t\t\t\t\t\t-u(6): UDP(IPV6)\n"
      "\t\t\t\t\t\t-i(6): IGMP(IPV6)\n");
  std::puts(
      "Examples:\n"
      "\tquorvexctl status\n"
      "\tquorvexctl scan .\n"
      "\tquorvexctl list processes\n"
      "\tquorvexctl list groups -a\n"
      "\tquorvexctl list connections -t6");
}

int runControlClient(int argc, char** argv) {
  // Counts the words after the program name. Each command is valid only with its own count, so
  // "status x" gets the usage text and -1.
  const int n = argc - 1;
  if (n <= 0) {
    printUsage();
    return -1;
  }
  const std::string_view command = argv[1];
  if (n == 1) {
    if (command == "dbver")
      showBundleVersion();
    else if (command == "ver")
      showVersion();
    else if (command == "status")
      showStatus();
    else if (command == "udev_helper")
      return runUdevHelper();
    else if (command == "sigcount")
      showSignatureCount();
    else {
      printUsage();
      return -1;
    }
    return 0;
  }
  if (n == 2) {
    if (command == "scan")
      runScanCommand(argv[2], false);
    else if (command == "mailscanner")
      runScanCommand(argv[2], true);
    else if (command == "list")
      return runListCommand(argv[2], nullptr);
    else {
      printUsage();
      return -1;
    }
    return 0;
  }
  // From three words on, mailscanner scans the last one and ignores those between: "mailscanner a
  // b c" scans c. A scan with extra words falls through to the usage text, so a path with spaces
  // must be quoted.
  if (command == "mailscanner") {
    runScanCommand(argv[argc - 1], true);
    return 0;
  }
  // At least three words are present here, so argv[3] exists. Words after it are ignored.
  if (command == "list") return runListCommand(argv[2], argv[3]);
  printUsage();
  return -1;
}
