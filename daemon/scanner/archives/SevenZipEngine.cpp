#include "scanner/archives/SevenZipEngine.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "foundation/FileHelpers.h"
#include "foundation/StringHelpers.h"
#include "foundation/UniqueFd.h"
#include "scanner/archives/AcceptedArchiveTypes.h"
#include "scanner/archives/ArchiveHelperProtocol.h"
#include "scanner/archives/ArchiveToolRequest.h"
#include "scanner/archives/SevenZipInProcess.h"

extern char** environ;

namespace SevenZip {

namespace {

using Clock = std::chrono::steady_clock;

// A line longer than this is cut: only the first bytes of any line are ever looked at.
constexpr size_t kMaxLine = 8192;
// How often a running program's deadline and the extraction's disk use are looked at when it
// says nothing.
constexpr int kWatchMilliseconds = 25;
constexpr uint64_t kWatchMargin = uint64_t{64} << 20;

bool startsWithText(const std::string& line, const char* prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// Among the archive's own errors: its format does not take the file as its own after all (a
// text named x.7z), so none of the others counts.
constexpr const char* kNotArchive = "Is not archive";

// Keeps the first of the archive's own errors, unless one says it is none.
void noteArchiveError(const std::string& line, std::string& first, bool& notArchive) {
  if (line == kNotArchive) {
    notArchive = true;
    first.clear();
  } else if (!notArchive && first.empty()) {
    first = line;
  }
}

// How one run of the program ended.
struct Run {
  int exitCode = kArchiveFatal;
  int signal = 0;
  bool started = false;
  bool timedOut = false;
  bool bytesExceeded = false;
};

// The environment of the program: the helper's, with the locale the helper chose for member
// names, so that the program writes them in the same encoding.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> values;
  for (char** e = environ; e && *e; ++e) {
    if (!startsWithText(*e, "LC_ALL=")) values.emplace_back(*e);
  }
  const char* chosen = std::setlocale(LC_CTYPE, nullptr);
  const char* codeset = nl_langinfo(CODESET);
  const bool utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  values.push_back(std::string("LC_ALL=") + (utf8 && chosen ? chosen : "C.UTF-8"));
  return values;
}

// Disk bytes in use on the file system of path; 0 when it can't be told.
uint64_t usedBytes(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  return static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
}

// Runs the program with the arguments (element 0 is its name), the archive open as fd 3 when
// archiveFd is not -1, standard input at its end (a password prompt reads nothing and the
// program stops with 255), each output line handed to onLine. With watchFolder, the program is
// stopped once the file system holding it has grown by more than byteBudget.
Run runProgram(const std::vector<std::string>& arguments, int archiveFd, const ArchiveLimits& limits,
               const std::function<void(const std::string&)>& onLine, const std::string& watchFolder = "",
               uint64_t byteBudget = 0) {
  Run run;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return run;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // Never on fd 3 itself: dup2 onto the same number would leave its close-on-exec flag set.
  UniqueFd archive(archiveFd >= 0 ? ::fcntl(archiveFd, F_DUPFD_CLOEXEC, 10) : -1);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return run;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2) == 0 &&
               posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  if (ready && archive.valid()) ready = posix_spawn_file_actions_adddup2(&actions, archive.get(), 3) == 0;
  if (ready) ready = posix_spawn_file_actions_addclosefrom_np(&actions, archive.valid() ? 4 : 3) == 0;

  std::vector<std::string> argumentCopies = arguments;
  std::vector<char*> argv;
  for (std::string& a : argumentCopies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = childEnvironment();
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // No file the program writes may pass the budget: the limit is inherited at the spawn, and the
  // helper's own is put back at once (it writes no files itself meanwhile).
  rlimit savedSize{};
  ::getrlimit(RLIMIT_FSIZE, &savedSize);
  if (!watchFolder.empty()) {
    rlimit size = savedSize;
    size.rlim_cur = std::min<rlim_t>(std::max<uint64_t>(byteBudget, 1), savedSize.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &size);
  }
  pid_t child = -1;
  const int spawned = ready ? ::posix_spawn(&child, kProgram, &actions, &attributes, argv.data(), envp.data()) : -1;
  if (!watchFolder.empty()) ::setrlimit(RLIMIT_FSIZE, &savedSize);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  writeEnd.reset();
  archive.reset();
  if (spawned != 0) return run;
  run.started = true;

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.timeLimitMilliseconds);
  const uint64_t usedAtStart = watchFolder.empty() ? 0 : usedBytes(watchFolder);
  std::string pending;
  char block[16384];
  bool open = true;
  bool killed = false;
  while (open) {
    pollfd p{readEnd.get(), POLLIN, 0};
    const int got = ::poll(&p, 1, kWatchMilliseconds);
    if (got > 0) {
      const ssize_t n = ::read(readEnd.get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
      } else {
        for (ssize_t i = 0; i < n; ++i) {
          const char c = block[i];
          if (c == '\n') {
            if (!pending.empty() && pending.back() == '\r') pending.pop_back();
            onLine(pending);
            pending.clear();
          } else if (pending.size() < kMaxLine) {
            pending += c;
          }
        }
      }
    }
    if (killed) continue;
    const bool cancelled = limits.cancel && limits.cancel->load();
    if (Clock::now() >= deadline || cancelled) {
      run.timedOut = true;
    } else if (!watchFolder.empty()) {
      const uint64_t used = usedBytes(watchFolder);
      // Others write to the same file system: only growth well past the budget stops the program
      // here; what it wrote is counted exactly once it ends.
      if (used > usedAtStart && used - usedAtStart > byteBudget + kWatchMargin) run.bytesExceeded = true;
    }
    if (run.timedOut || run.bytesExceeded) {
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  if (!pending.empty()) onLine(pending);
  // The program closed its output: it is ending. Its end is waited for on a process descriptor
  // where the kernel has them, so that no run costs a polling interval.
  UniqueFd ending(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  int status = 0;
  pid_t waited;
  for (;;) {
    waited = ::waitpid(child, &status, WNOHANG);
    if (waited != 0 && !(waited < 0 && errno == EINTR)) break;
    if (!killed && Clock::now() >= deadline) {
      run.timedOut = true;
      ::kill(child, SIGKILL);
      killed = true;
    }
    if (ending.valid()) {
      pollfd p{ending.get(), POLLIN, 0};
      ::poll(&p, 1, kWatchMilliseconds);
    } else {
      ::usleep(1000);
    }
  }
  if (waited == child) {
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      run.signal = WTERMSIG(status);
      if (run.signal == SIGXFSZ) run.bytesExceeded = true;
    }
  }
  return run;
}

// The engine's code of a run that ended on its own; the time bound and the byte budget end an
// operation as a fatal error, as every other engine failure.
int32_t codeOf(const Run& run) {
  if (!run.started || run.timedOut || run.bytesExceeded || run.signal != 0) return kArchiveFatal;
  switch (run.exitCode) {
    case kArchiveOk:
    case kArchiveWarning:
    case kArchiveFatal:
    case kArchiveBadCommand:
    case kArchiveNoMemory:
    case kArchiveStopped:
      return run.exitCode;
    default:
      return kArchiveFatal;
  }
}

std::string describeRun(const Run& run) {
  if (run.timedOut) return "its time bound ran out";
  if (run.bytesExceeded) return std::string();
  if (run.signal != 0)
    return "the archive program was killed by signal " + std::to_string(run.signal) + " (" + strsignal(run.signal) +
           ")";
  if (run.exitCode == kArchiveNoMemory) return "it ran out of memory";
  return std::string();
}

const char* const kDescriptorPath = "/proc/self/fd/3";

// ---- Moving what the program wrote into the folder. ----

struct Harvest {
  uint64_t bytes = 0;
  uint32_t refused = 0;
};

// The names in the directory dirFd, "." and ".." left out; false when it cannot be read.
bool entryNames(int dirFd, std::vector<std::string>& names) {
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd), ::closedir);
  if (!dir) {
    ::close(listFd);
    return false;
  }
  while (dirent* d = ::readdir(dir.get()))
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  return true;
}

// Removes from the tree beneath dirFd everything that is neither a plain file nor a directory
// (links, devices, pipes, sockets) and every second name of a file (hard links), counting the
// plain files' bytes. Nothing is followed: every step is opened relative to its parent, without
// links.
void sanitize(int dirFd, Harvest& harvest, int depth) {
  std::vector<std::string> names;
  if (!entryNames(dirFd, names)) return;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) && depth < 256) {
      UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) {
        ::fchmod(sub.get(), 0700);
        sanitize(sub.get(), harvest, depth + 1);
        continue;
      }
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      harvest.bytes += static_cast<uint64_t>(st.st_size);
      ::fchmodat(dirFd, name.c_str(), 0600, 0);
      continue;
    }
    ++harvest.refused;
    if (S_ISDIR(st.st_mode))
      ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    else
      ::unlinkat(dirFd, name.c_str(), 0);
  }
}

// Moves every entry beneath fromFd to the same name beneath toFd: a plain file replaces a plain
// file (extraction overwrites), directories merge, a file never replaces a directory.
void moveEntries(int fromFd, int toFd, int depth) {
  std::vector<std::string> names;
  if (!entryNames(fromFd, names)) return;
  for (const std::string& name : names) {
    struct stat from {};
    struct stat to {};
    if (::fstatat(fromFd, name.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool exists = ::fstatat(toFd, name.c_str(), &to, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(to.st_mode)) {
      if (S_ISDIR(from.st_mode) && depth < 256) {
        UniqueFd a(::openat(fromFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        UniqueFd b(::openat(toFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (a.valid() && b.valid()) moveEntries(a.get(), b.get(), depth + 1);
      }
      continue;
    }
    if (exists) ::unlinkat(toFd, name.c_str(), 0);
    ::renameat(fromFd, name.c_str(), toFd, name.c_str());
  }
}

// Removes the member's file beneath dirFd, walking its path without links and never above.
void removeMember(int dirFd, const std::string& member) {
  std::vector<std::string> parts;
  for (const std::string& piece : splitString(member, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return;
    parts.push_back(piece);
  }
  if (parts.empty()) return;
  UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i + 1 < parts.size() && current.valid(); ++i)
    current.reset(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (current.valid() && ::fstatat(current.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode))
    ::unlinkat(current.get(), parts.back().c_str(), 0);
}

// A folder of its own for the link one listing reads through: beneath $TMPDIR (the daemon gives
// its data directory's "Temp/") or else /tmp, mode 0700, removed after the listing. Those of
// helpers that were killed meanwhile are removed by the next helper's first listing.
void removeStaleListingFolders(const std::string& root, const std::string& prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  while (dirent* d = dir ? ::readdir(dir.get()) : nullptr) {
    const std::string name = d->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    struct stat st {};
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH &&
        ::lstat((root + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      removeRecursive(root + "/" + name);
  }
}

std::string makeListingFolder() {
  const std::string prefix = "vexo-7z.";
  const char* tmp = std::getenv("TMPDIR");
  static bool swept = false;
  for (const std::string& root : {std::string(tmp && *tmp == '/' ? tmp : ""), std::string("/tmp")}) {
    if (root.empty()) continue;
    if (!swept) removeStaleListingFolders(root, prefix);
    std::string made = root + "/" + prefix + std::to_string(::getpid()) + ".XXXXXX";
    if (::mkdtemp(made.data())) {
      swept = true;
      return made;
    }
  }
  return std::string();
}

bool isFirstVolume(const std::string& archivePath) { return endsWith(baseName(archivePath), ".001", false); }

// The name the archive takes in the private folder, so that a single-stream file's member is
// named after it as the program names it ("x.tar.gz" gives "x.tar").
std::string linkName(const std::string& archiveName) {
  if (archiveName.empty() || archiveName == "." || archiveName == ".." || archiveName.find('/') != std::string::npos)
    return "archive";
  return archiveName;
}

}  // namespace

void ListingParser::feed(const std::string& line) {
  switch (section_) {
    case Section::kPreamble:
      if (line == "--") {
        section_ = Section::kArchive;
      } else if (startsWithText(line, "Enter password")) {
        listing_.passwordAsked = true;
      } else if (startsWithText(line, "Open ERROR: Cannot open the file as [")) {
        // "[<format>]": a format took it, unlike "as archive" of a file none took.
        openFailed_ = true;
      } else if (line == "ERRORS:") {
        inErrors_ = openFailed_;
      } else if (inErrors_) {
        // One a line, up to a blank one.
        if (line.empty())
          inErrors_ = false;
        else
          noteArchiveError(line, listing_.damage, notArchive_);
      }
      return;
    case Section::kArchive:
      // Every archive of the opened chain prints its block; the last "Type" is the innermost.
      if (startsWithText(line, "Type = ")) listing_.type = line.substr(7);
      if (startsWithText(line, "Physical Size = ")) parseArchiveNumber(line.substr(16), listing_.physical);
      if (startsWithText(line, "----------")) section_ = Section::kMembers;
      return;
    case Section::kMembers: {
      uint64_t value = 0;
      if (startsWithText(line, "Path = ")) {
        ++listing_.members;
      } else if (startsWithText(line, "Size = ") && parseArchiveNumber(line.substr(7), value)) {
        listing_.unpacked = listing_.unpacked + value < listing_.unpacked ? UINT64_MAX : listing_.unpacked + value;
      } else if (startsWithText(line, "Packed Size = ") && parseArchiveNumber(line.substr(14), value)) {
        listing_.packed = listing_.packed + value < listing_.packed ? UINT64_MAX : listing_.packed + value;
      } else if (line == "Encrypted = +") {
        listing_.encrypted = true;
      }
      return;
    }
  }
}

void ExtractionErrors::feed(const std::string& line) {
  if (line == "--") {
    inHeader_ = true;
    inErrors_ = false;
    return;
  }
  if (inHeader_) {
    if (line.empty()) {
      inHeader_ = false;
    } else if (startsWithText(line, "Type = ")) {
      type = line.substr(7);
    }
    return;
  }
  // The archive's own errors, one a line up to a blank one, before its header.
  if (line == "ERRORS:") {
    inErrors_ = true;
    return;
  }
  if (inErrors_) {
    if (line.empty())
      inErrors_ = false;
    else
      noteArchiveError(line, archiveDamage, notArchive_);
    return;
  }
  // Names that are encrypted: the empty password opened nothing.
  if (startsWithText(line, "Cannot open encrypted archive")) {
    wrongPassword = true;
    return;
  }
  if (!startsWithText(line, "ERROR: ")) return;
  // "<what> : <member>", or "<archive> : <what>" for the archive as a whole.
  std::string what = line.substr(7);
  std::string member;
  const size_t colon = what.find(" : ");
  if (colon != std::string::npos) {
    if (what[0] == '/') {
      what = what.substr(colon + 3);
    } else {
      member = what.substr(colon + 3);
      what = what.substr(0, colon);
    }
  }
  // Names the folder's file system cannot hold, and links of any kind: never written, by the
  // program's own checks.
  if (startsWithText(what, "Cannot open output file") || startsWithText(what, "Cannot create folder") ||
      startsWithText(what, "Cannot set") || what.find("link") != std::string::npos) {
    ++refused;
    return;
  }
  if (startsWithText(what, "There are some data after the end of the payload data")) {
    ++dataAfterEnd;
    return;
  }
  if (what.find("Wrong password") != std::string::npos || what.find("encrypted") != std::string::npos)
    wrongPassword = true;
  if (firstFailure.empty()) firstFailure = member.empty() ? what : memberNotDecoded(member, what);
  if (!member.empty() && failedMembers.size() < 4096) failedMembers.push_back(member);
}

std::string ExtractionErrors::notWhole() const {
  if (!firstFailure.empty()) return firstFailure;
  if (!archiveDamage.empty()) return archiveNotReadToItsEnd("", archiveDamage);
  return std::string();
}

namespace {

// Debian's build of the engine leaves out the Rar decoder: such an archive is the archive
// library's, wherever the engine found it.
bool isRarType(const std::string& type) { return type == "Rar" || type == "Rar5"; }

}  // namespace

ArchiveOutcome list(int fd, int archiveFolderFd, const std::string& archivePath, const ArchiveLimits& limits) {
  if (const Library* library = Library::get())
    return InProcess::list(*library, fd, archiveFolderFd, archivePath, limits);
  ArchiveOutcome outcome;
  // The program weighs a file's name beside its bytes (a UDF bridge image named .udf is "Udf",
  // unnamed "Iso"): it reads the descriptor through a link of the archive's name.
  const std::string folder = isFirstVolume(archivePath) ? std::string() : makeListingFolder();
  std::string source = isFirstVolume(archivePath) ? archivePath : kDescriptorPath;
  if (!folder.empty()) {
    const std::string named = folder + "/" + linkName(baseName(archivePath));
    if (::symlink(kDescriptorPath, named.c_str()) == 0) source = named;
  }
  ListingParser parser;
  bool tooMany = false;
  const Run run = runProgram({"7zz", "l", "-slt", "-bsp0", source}, fd, limits, [&](const std::string& line) {
    parser.feed(line);
    if (parser.listing().members > limits.maxEntries) tooMany = true;
  });
  if (!folder.empty()) removeRecursive(folder);
  outcome.code = codeOf(run);
  if (isRarType(parser.listing().type)) {
    outcome.code = kArchiveFatal;
    outcome.rarForArchiveLibrary = true;
    return outcome;
  }
  if (outcome.code == kArchiveOk && (tooMany || parser.listing().type.empty())) outcome.code = kArchiveFatal;
  if (outcome.code != kArchiveOk) {
    // The program asks for a password while listing only to read encrypted names.
    outcome.namesEncrypted = outcome.code == kArchiveStopped && parser.listing().passwordAsked;
    outcome.incomplete = describeRun(run);
    if (outcome.incomplete.empty() && outcome.code == kArchiveFatal && !parser.listing().damage.empty())
      outcome.incomplete = archiveNotReadToItsEnd("", parser.listing().damage);
    return outcome;
  }
  outcome.listing.formatName = std::wstring(parser.listing().type.begin(), parser.listing().type.end());
  outcome.listing.unpackedSize = parser.listing().unpacked;
  // Single streams and images give no packed size per member: the archive's own size counts.
  uint64_t packed = parser.listing().packed > 0 ? parser.listing().packed : parser.listing().physical;
  struct stat st {};
  if (packed == 0 && ::fstat(fd, &st) == 0) packed = static_cast<uint64_t>(st.st_size);
  outcome.listing.packedSize = packed;
  return outcome;
}

ArchiveOutcome extract(int fd, int archiveFolderFd, const std::string& archivePath, const std::string& folder,
                       const ArchiveLimits& limits) {
  ArchiveOutcome outcome;
  outcome.code = kArchiveFatal;
  if (const Library* library = Library::get()) {
    UniqueFd into(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return into.valid() ? InProcess::extract(*library, fd, archiveFolderFd, archivePath, into.get(), limits) : outcome;
  }
  std::string staging = folder + "/.unpackXXXXXX";
  if (!::mkdtemp(staging.data())) return outcome;
  const bool volumes = isFirstVolume(archivePath);
  const std::string source = volumes ? archivePath : staging + "/" + linkName(baseName(archivePath));
  const std::string written = staging + "/o";
  if ((!volumes && ::symlink(kDescriptorPath, source.c_str()) != 0) || ::mkdir(written.c_str(), 0700) != 0) {
    removeRecursive(staging);
    return outcome;
  }
  // An empty password: an encrypted member fails as with a wrong one and the others still come
  // out; nobody is ever asked.
  ExtractionErrors errors;
  const Run run = runProgram(
      {"7zz", "x", "-aoa", "-bsp0", "-p", "-o" + written, source}, fd, limits,
      [&](const std::string& line) { errors.feed(line); }, written, limits.maxExtractedBytes);
  outcome.code = codeOf(run);
  outcome.incomplete = describeRun(run);
  outcome.bytesExhausted = run.bytesExceeded;
  const std::wstring type(errors.type.begin(), errors.type.end());
  if (isRarType(errors.type)) {
    removeRecursive(staging);
    ArchiveOutcome handed;
    handed.code = kArchiveFatal;
    handed.rarForArchiveLibrary = true;
    return handed;
  }
  if (errors.type.empty() || !isAcceptedArchiveType(type)) {
    // Not opened, or a format outside the accepted list: nothing of it reaches the folder.
    removeRecursive(staging);
    if (errors.wrongPassword && outcome.incomplete.empty()) outcome.code = kArchiveStopped;
    if (outcome.code == kArchiveOk || outcome.code == kArchiveWarning) outcome.code = kArchiveFatal;
    // Not opened, though its format took it: an archive all the same, not one name of it read.
    if (outcome.code == kArchiveFatal && outcome.incomplete.empty() && errors.type.empty() &&
        !errors.archiveDamage.empty())
      outcome.incomplete = archiveNotReadToItsEnd("", errors.archiveDamage);
    return outcome;
  }
  UniqueFd from(::open(written.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd to(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Harvest harvest;
  if (from.valid()) {
    // What the program left of a member it failed on is not scanned as if it were whole.
    for (const std::string& member : errors.failedMembers) removeMember(from.get(), member);
    sanitize(from.get(), harvest, 0);
  }
  outcome.refusedMembers = harvest.refused + errors.refused;
  outcome.writtenBytes = std::min(harvest.bytes, limits.maxExtractedBytes);
  outcome.bytesExhausted = outcome.bytesExhausted || harvest.bytes > limits.maxExtractedBytes;
  if (outcome.bytesExhausted) {
    outcome.code = kArchiveFatal;
  } else if (from.valid() && to.valid()) {
    moveEntries(from.get(), to.get(), 0);
  }
  removeRecursive(staging);
  if (outcome.code == kArchiveFatal && outcome.incomplete.empty() && !outcome.bytesExhausted) {
    if (errors.wrongPassword) {
      outcome.code = kArchiveStopped;
    } else if (!errors.notWhole().empty()) {
      outcome.incomplete = errors.notWhole();
    } else if (errors.refused > 0 || errors.dataAfterEnd > 0) {
      outcome.code = kArchiveOk;
    }
  }
  return outcome;
}

ArchiveOutcome rewrite(const std::string& workArchive, const std::string& command, const std::string& writeType,
                       const std::vector<std::string>& names, const ArchiveLimits& limits) {
  ArchiveOutcome outcome;
  // Names are taken literally: no wildcard, no switch, no list file.
  std::vector<std::string> arguments = {"7zz", command, "-bsp0", "-spd", "-snl"};
  if (!writeType.empty()) arguments.push_back("-t" + writeType);
  arguments.push_back("--");
  arguments.push_back(workArchive);
  arguments.insert(arguments.end(), names.begin(), names.end());
  const Run run = runProgram(arguments, -1, limits, [](const std::string&) {});
  outcome.code = codeOf(run);
  outcome.changed = outcome.code == kArchiveOk || outcome.code == kArchiveWarning;
  return outcome;
}

bool isDeletableType(const std::string& type) {
  return type == "7z" || type == "zip" || type == "tar" || type == "wim";
}

bool isWritableType(const std::string& writeType) {
  static const char* const kWritable[] = {"7z", "zip", "tar", "wim", "gzip", "gz", "bzip2", "bz2", "xz"};
  const std::string t = toLower(writeType);
  return std::any_of(std::begin(kWritable), std::end(kWritable), [&](const char* w) { return t == w; });
}

}  // namespace SevenZip
