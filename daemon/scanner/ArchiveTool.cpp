#include "scanner/ArchiveTool.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/ServiceValues.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"

// The engine's console switch, rewritten by every call. The engine has no console texts of its
// own, so the tool's operations stay silent whatever it holds.
std::atomic<uint8_t> consoleOutputEnabled{0};

namespace {

std::mutex limitsMutex;
ArchiveLimits currentLimits;
std::atomic<void (*)()> childHook{nullptr};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// ---- Running one engine operation in a child process. ----

// The outcome travels through a pipe: code, refused count, changed flag, the two totals, then
// the format name in UTF-8.
std::string encodeOutcome(const ArchiveOutcome& outcome) {
  const std::string name = toUtf8(outcome.listing.formatName);
  std::string bytes(sizeof(int32_t) + sizeof(uint32_t) + 1 + 2 * sizeof(uint64_t) +
                        sizeof(uint32_t),
                    '\0');
  char* p = bytes.data();
  const uint32_t nameLength = static_cast<uint32_t>(name.size());
  const uint8_t changed = outcome.changed ? 1 : 0;
  std::memcpy(p, &outcome.code, 4), p += 4;
  std::memcpy(p, &outcome.refusedMembers, 4), p += 4;
  std::memcpy(p, &changed, 1), p += 1;
  std::memcpy(p, &outcome.listing.unpackedSize, 8), p += 8;
  std::memcpy(p, &outcome.listing.packedSize, 8), p += 8;
  std::memcpy(p, &nameLength, 4);
  return bytes + name;
}

constexpr size_t kAnswerHead = 4 + 4 + 1 + 8 + 8 + 4;

bool answerComplete(const std::string& bytes) {
  if (bytes.size() < kAnswerHead) return false;
  uint32_t nameLength = 0;
  std::memcpy(&nameLength, bytes.data() + kAnswerHead - 4, 4);
  return bytes.size() >= kAnswerHead + nameLength;
}

bool decodeOutcome(const std::string& bytes, ArchiveOutcome& outcome) {
  constexpr size_t kHead = kAnswerHead;
  if (bytes.size() < kHead) return false;
  const char* p = bytes.data();
  uint8_t changed = 0;
  uint32_t nameLength = 0;
  std::memcpy(&outcome.code, p, 4), p += 4;
  std::memcpy(&outcome.refusedMembers, p, 4), p += 4;
  std::memcpy(&changed, p, 1), p += 1;
  std::memcpy(&outcome.listing.unpackedSize, p, 8), p += 8;
  std::memcpy(&outcome.listing.packedSize, p, 8), p += 8;
  std::memcpy(&nameLength, p, 4);
  if (bytes.size() != kHead + nameLength) return false;
  outcome.changed = changed != 0;
  outcome.listing.formatName = fromUtf8(bytes.substr(kHead));
  return true;
}

template <typename Body>
ArchiveOutcome runIsolated(const ArchiveLimits& limits, Body body) {
  ArchiveOutcome failed;
  failed.code = kArchiveFatal;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed;
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return failed;
  if (child == 0) {
    // Only the forking thread lives on here: no logging and no locks, just the engine.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    readEnd.reset();
    if (void (*hook)() = childHook.load()) hook();
    const std::string bytes = encodeOutcome(body());
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(writeEnd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  writeEnd.reset();
  // Another thread's engine child may hold a copy of the pipe's write end for a while (a fork
  // copies every descriptor), so the end of the answer is known by its length, and the child's
  // exit by its process descriptor, never by the pipe's end alone.
  Fd processFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  // A little more than the engine's own limit, so that the engine normally stops itself and
  // the kill is kept for a decoder that never returns to it.
  const uint64_t limit = limits.timeLimitMilliseconds;
  const uint64_t grace = std::min<uint64_t>(2000, std::max<uint64_t>(100, limit / 10));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limit + grace);
  std::string bytes;
  bool ended = false;
  auto drain = [&] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) ended = true;
      if (n <= 0) return;
      bytes.append(chunk, static_cast<size_t>(n));
      if (answerComplete(bytes) || bytes.size() > 65536) {
        ended = true;
        return;
      }
    }
  };
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p[2] = {{readEnd.get(), POLLIN, 0}, {processFd.get(), POLLIN, 0}};
    const int ready = ::poll(p, processFd.get() >= 0 ? 2 : 1,
                             static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (p[0].revents != 0) drain();
    if (!ended && processFd.get() >= 0 && p[1].revents != 0) {
      drain();  // the child is gone: whatever it wrote is in the pipe now
      ended = true;
    }
  }
  if (!ended) {
    if (processFd.get() >= 0) {
      ::syscall(SYS_pidfd_send_signal, processFd.get(), SIGKILL, nullptr, 0);
    } else {
      ::kill(child, SIGKILL);
    }
    debugTrace("[ArchiveTool] archive operation stopped after its time limit");
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ArchiveOutcome outcome;
  if (!ended || !decodeOutcome(bytes, outcome)) return failed;
  if (outcome.refusedMembers > 0)
    debugTrace("[ArchiveTool] %u members not extracted (links, devices or paths leaving the "
               "folder)",
               outcome.refusedMembers);
  return outcome;
}

// ---- The command line. ----

struct CommandLine {
  std::string command;
  std::string archive;
  std::vector<std::string> files;
  std::string outputFolder;
  bool hasOutput = false;
  std::string type;
  bool hasType = false;
};

bool parseCommandLine(const ArchiveToolRequest& request, CommandLine& line) {
  if (request.argumentCount < 2) return false;
  line.command = request.arguments[1] ? request.arguments[1] : "";
  bool haveArchive = false;
  for (int32_t i = 2; i < request.argumentCount; ++i) {
    if (!request.arguments[i]) return false;
    const std::string arg = request.arguments[i];
    if (arg.size() > 1 && arg[0] == '-') {
      if (arg == "-aoa") continue;
      if (startsWith(arg, "-o")) {
        line.outputFolder = arg.substr(2);
        line.hasOutput = true;
        continue;
      }
      if (startsWith(arg, "-t")) {
        line.type = arg.substr(2);
        line.hasType = true;
        continue;
      }
      return false;
    }
    if (!haveArchive) {
      line.archive = arg;
      haveArchive = true;
    } else {
      line.files.push_back(arg);
    }
  }
  if (!haveArchive || line.archive.empty()) return false;
  if (line.command == "l") return line.files.empty() && !line.hasOutput && !line.hasType;
  if (line.command == "x") return line.files.empty() && line.hasOutput && !line.outputFolder.empty();
  if (line.command == "a") return !line.files.empty() && !line.hasOutput;
  if (line.command == "d") return !line.files.empty() && !line.hasOutput && !line.hasType;
  return false;
}

// Makes the folder and its missing parents (mode 0700), then opens it without following a
// link at its last component.
int openOutputFolder(const std::string& folder) {
  std::string partial;
  for (const std::string& piece : splitString(folder, '/')) {
    partial += piece;
    if (!partial.empty() && !isDirectory(partial)) ::mkdir(partial.c_str(), 0700);
    partial += '/';
  }
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int32_t runList(const CommandLine& line, const ArchiveLimits& limits, ArchiveListing* listing) {
  Fd fd(::open(line.archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kArchiveFatal;
  ArchiveSource source;
  source.fd = fd.get();
  source.baseName = baseName(line.archive);
  const ArchiveOutcome outcome =
      runIsolated(limits, [&] { return ArchiveEngine::list(source, limits); });
  if (outcome.code == kArchiveOk && listing) *listing = outcome.listing;
  return outcome.code;
}

int32_t runExtract(const CommandLine& line, ArchiveLimits limits) {
  Fd folder(openOutputFolder(line.outputFolder));
  if (folder.get() < 0) return kArchiveFatal;
  Fd fd(::open(line.archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kArchiveFatal;
  // Never fill the file system that holds the folder (the data directory's, normally): leave
  // the same margin the scan asks for before it extracts.
  constexpr uint64_t kSpaceMargin = 104857600;
  const uint64_t available = getAvailableSpace(line.outputFolder);
  const uint64_t usable = available > kSpaceMargin ? available - kSpaceMargin : 0;
  limits.maxExtractedBytes = std::min(limits.maxExtractedBytes, usable);
  ArchiveSource source;
  source.fd = fd.get();
  source.baseName = baseName(line.archive);
  return runIsolated(limits, [&] {
           return ArchiveEngine::extract(source, folder.get(), limits);
         }).code;
}

// "a" and "d": the new archive is written to a private temporary file beside the archive and
// moved over it only when complete, so a failed or stopped operation leaves the archive as it
// was.
int32_t runRewrite(const CommandLine& line, const ArchiveLimits& limits) {
  const bool deleting = line.command == "d";
  struct stat st {};
  const bool exists = ::stat(line.archive.c_str(), &st) == 0;
  if (deleting && !exists) return kArchiveFatal;
  if (exists && !S_ISREG(st.st_mode)) return kArchiveFatal;
  std::string writeType = line.hasType ? line.type : std::string();
  if (!exists && writeType.empty()) writeType = ArchiveEngine::writeTypeForName(line.archive);
  if (line.hasType && !ArchiveEngine::isWritableType(line.type)) return kArchiveBadCommand;

  Fd source(exists ? ::open(line.archive.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  if (exists && source.get() < 0) return kArchiveFatal;
  std::string temporary = line.archive + ".tmpXXXXXX";
  Fd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) return kArchiveFatal;

  ArchiveSource existing;
  existing.fd = source.get();
  existing.baseName = baseName(line.archive);
  std::set<std::string> removed;
  std::vector<std::string> added;
  if (deleting) {
    removed.insert(line.files.begin(), line.files.end());
  } else {
    added = line.files;
  }
  const ArchiveOutcome outcome = runIsolated(limits, [&] {
    return ArchiveEngine::rewrite(exists ? &existing : nullptr, out.get(), writeType, removed,
                                  added, limits);
  });
  const bool keep = (outcome.code == kArchiveOk || outcome.code == kArchiveWarning) &&
                    outcome.changed;
  if (keep && exists) {
    // The archive keeps its owner and mode.
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    }
    ::fchmod(out.get(), st.st_mode & 07777);
  }
  if (!keep || ::fsync(out.get()) != 0 || ::rename(temporary.c_str(), line.archive.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return keep ? kArchiveFatal : outcome.code;
  }
  return outcome.code;
}

// Calls the engine with the given argument strings, each copied for the call.
int32_t callEngine(const std::vector<std::string>& strings, int32_t kind, ArchiveListing* result) {
  std::vector<std::unique_ptr<char[]>> copies;
  std::vector<char*> pointers;
  for (const std::string& s : strings) {
    copies.emplace_back(new char[s.size() + 1]);
    std::memcpy(copies.back().get(), s.c_str(), s.size() + 1);
    pointers.push_back(copies.back().get());
  }
  ArchiveToolRequest request;
  request.arguments = pointers.data();
  request.argumentCount = static_cast<int32_t>(pointers.size());
  request.kind = kind;
  request.resultText = result;
  request.consoleOutput = 0;
  return ArchiveToolMain(&request);
}

// The first entry of a folder other than "." and ".."; empty when there is none.
std::string firstEntry(const std::string& folder, bool* opened) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  *opened = dir != nullptr;
  if (!dir) return std::string();
  while (dirent* d = ::readdir(dir.get())) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return d->d_name;
  }
  return std::string();
}

bool isPlainFileNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int32_t ArchiveToolMain(ArchiveToolRequest* request) {
  if (!request) return kArchiveEFail;
  consoleOutputEnabled.store(request->consoleOutput);
  if (request->argumentCount <= 1 || !request->arguments) return kArchiveOk;  // help, silently
  CommandLine line;
  if (!parseCommandLine(*request, line)) return kArchiveBadCommand;
  const ArchiveLimits limits = ArchiveTool::limits();
  // One operation at a time: each forks a child of this many-threaded process, and a fork
  // taken while another archive operation of ours is half-way through an allocation can leave
  // the child waiting on a lock nobody will release. The time limit bounds the wait.
  static std::mutex engineMutex;
  std::lock_guard<std::mutex> engineLock(engineMutex);
  if (line.command == "l") return runList(line, limits, request->resultText);
  if (line.command == "x") return runExtract(line, limits);
  return runRewrite(line, limits);
}

ArchiveTool& ArchiveTool::instance() {
  static ArchiveTool* tool = new ArchiveTool();
  return *tool;
}

void ArchiveTool::setLimits(const ArchiveLimits& limits) {
  std::lock_guard<std::mutex> lock(limitsMutex);
  currentLimits = limits;
}

void ArchiveTool::setChildHookForTesting(void (*hook)()) { childHook.store(hook); }

ArchiveLimits ArchiveTool::limits() {
  std::lock_guard<std::mutex> lock(limitsMutex);
  return currentLimits;
}

int32_t ArchiveTool::getCompressedInfo(const std::string& archivePath, ArchiveListing* listing) {
  if (!listing) return 1;
  return callEngine({"GetCompressedInfo", "l", archivePath}, kArchiveKindList, listing);
}

int32_t ArchiveTool::extractCompressed(const std::string& archivePath, const std::string& folder,
                                       const std::wstring* formatName) {
  const int32_t code = callEngine({"ExtractCompressed", "x", "-aoa", archivePath, "-o" + folder},
                                  kArchiveKindExtract, nullptr);
  if (code != kArchiveOk || !formatName || !isSingleStreamType(*formatName)) return code;
  bool opened = false;
  const std::string entry = firstEntry(folder, &opened);
  if (entry.empty()) return code;
  const std::string inner = folder + "/" + entry;
  if (!isPlainFileNoFollow(inner)) return code;
  ArchiveListing listing;
  if (getCompressedInfo(inner, &listing) == kArchiveOk &&
      extractCompressed(inner, folder, nullptr) == kArchiveOk) {
    removeRecursive(inner);
  }
  return code;
}

int32_t ArchiveTool::compressFiles(const std::string& archivePath,
                                   const std::set<std::string>& paths,
                                   const std::wstring& formatName) {
  std::vector<std::string> strings = {"CompressFiles", "a", archivePath};
  if (!formatName.empty()) strings.push_back("-t" + toUtf8(formatName));
  strings.insert(strings.end(), paths.begin(), paths.end());
  return callEngine(strings, kArchiveKindCompress, nullptr);
}

int32_t ArchiveTool::deleteFileInCompressed(const std::string& archivePath,
                                            const std::set<std::string>& members,
                                            const std::wstring& formatName) {
  if (isSingleStreamType(formatName) && !dataDirectory.empty()) {
    bool done = false;
    const std::string base = baseName(archivePath);
    const std::string work = makeExtractionFolder(toUtf8(dataDirectory) + "Temp/", base + ".");
    if (!work.empty()) {
      bool opened = false;
      std::string entry;
      if (extractCompressed(archivePath, work, nullptr) == kArchiveOk &&
          !(entry = firstEntry(work, &opened)).empty() &&
          isPlainFileNoFollow(work + "/" + entry)) {
        const std::string inner = work + "/" + entry;
        const std::string repacked = work + "/" + base;
        ArchiveListing listing;
        if (getCompressedInfo(inner, &listing) == kArchiveOk &&
            deleteFileInCompressed(inner, members, std::wstring()) == kArchiveOk) {
          if (compressFiles(repacked, {inner}, formatName) == kArchiveOk &&
              copyFileWithProgress(repacked, archivePath, true, nullptr, nullptr)) {
            done = true;
          }
          ::unlink(repacked.c_str());
        }
      }
      removeRecursive(work);
    }
    if (done) return kArchiveOk;
  }
  std::vector<std::string> strings = {"DeleteFileInCompressed", "d", archivePath};
  strings.insert(strings.end(), members.begin(), members.end());
  return callEngine(strings, kArchiveKindDelete, nullptr);
}

std::string ArchiveTool::makeExtractionFolder(const std::string& root, const std::string& label) {
  std::string pattern = root;
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += label + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::string();
  return pattern;
}

bool ArchiveTool::removeInsideFolder(const std::string& folder, const std::string& path) {
  std::string root = folder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || !startsWith(path, root + "/")) return false;
  std::vector<std::string> parts;
  for (const std::string& piece : splitString(path.substr(root.size() + 1), '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return false;
    parts.push_back(piece);
  }
  if (parts.empty()) return false;
  Fd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string proven = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (current.get() < 0) return false;
    const int next =
        ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    current.reset(next);
    if (next < 0) return false;
    proven += "/" + parts[i];
  }
  if (current.get() < 0) return false;
  struct stat st {};
  const char* last = parts.back().c_str();
  if (::fstatat(current.get(), last, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    // removeRecursive never follows links, and every component up to here is a real directory.
    removeRecursive(proven + "/" + parts.back());
    return ::fstatat(current.get(), last, &st, AT_SYMLINK_NOFOLLOW) != 0;
  }
  return ::unlinkat(current.get(), last, 0) == 0;
}
