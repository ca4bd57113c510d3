#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <set>
#include <string>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/StringHelpers.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserServedMounts.h"
#include "foundation/VerifiedPath.h"
#include "scanner/archives/ArchiveTool.h"
#include "scanner/archives/SevenZipEngine.h"

// The engine's front end: runs one command line on the calling thread. The archive tool runs it
// in a helper process (see ArchiveHelper.h), never inside the daemon.

// The engine's console switch, rewritten by every call. The engine has no console texts of its
// own, so the tool's operations stay silent whatever it holds.
std::atomic<uint8_t> consoleOutputEnabled{0};

namespace {

// Member names are decoded in the locale of the environment, or in UTF-8 where that is the
// plain C locale. A helper is a process of its own, so this touches no daemon thread; its
// environment never changes, so the first request's choice holds for the later ones.
void chooseLocale() {
  static bool chosen = false;
  if (chosen) return;
  chosen = true;
  const char* name = std::setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  const bool utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  if (!utf8 && (!name || !*name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0)) {
    if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  }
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

// Copies everything readable from fd into a new file (mode 0600) at path.
bool copyDescriptorToNewFile(int fd, const std::string& path) {
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  std::vector<char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    offset += n;
  }
}

// An archive and the folder it is opened from, where the other volumes of its set are looked
// for. The folder is opened once, here, and the archive beneath it: a folder swapped for
// another after this (or a link put in its place) is never read as the set's. The folder's path
// is followed as the archive's own path always was: the daemon names a folder it holds through
// /proc/<pid>/fd/<n>, which is a link.
struct OpenedArchiveFile {
  UniqueFd folder;
  UniqueFd file;
};

// "/proc/<pid>/fd/<n>/" (or "self" for the pid): a folder the daemon holds open.
bool isHeldFolder(const std::string& folder) {
  const auto digits = [&folder](size_t& at) {
    const size_t from = at;
    while (at < folder.size() && folder[at] >= '0' && folder[at] <= '9') ++at;
    return at > from;
  };
  size_t at = 6;
  if (folder.compare(0, at, "/proc/") != 0) return false;
  if (folder.compare(at, 5, "self/") == 0)
    at += 4;
  else if (!digits(at))
    return false;
  if (folder.compare(at, 4, "/fd/") != 0) return false;
  at += 4;
  return digits(at) && at + 1 == folder.size() && folder[at] == '/';
}

// Nothing is looked up on a FUSE file system that a user serves: its server could hold this
// helper in the kernel for good, and with it the daemon's thread that waits for the helper to
// end. A folder the daemon holds is reached by its link's jump, which asks no file system for a
// name; any other by its path, links resolved, as the daemon reaches paths. The archive's own
// name, and the other volumes of its set, are opened beneath it on no such mount either.
OpenedArchiveFile openArchiveFile(const std::string& path, int flags) {
  OpenedArchiveFile opened;
  const std::string name = baseName(path);
  if (name.empty() || name == "." || name == "..") return opened;
  std::string folder = dirNameWithSlash(path);
  if (folder.empty() || folder.front() != '/') {
    char working[PATH_MAX];
    if (!::getcwd(working, sizeof working)) return opened;
    folder = std::string(working) + "/" + folder;
  }
  if (isHeldFolder(folder))
    opened.folder.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  else
    opened.folder.reset(openFolderNoLinks(resolvedPath(folder), O_PATH, nullptr));
  if (!opened.folder.valid()) return opened;
  opened.file.reset(openEntryAvoidingUserMounts(opened.folder.get(), name.c_str(), flags));
  // An archive named through a link is read where the link leads, when the caller follows links.
  if (!opened.file.valid() && errno == ELOOP && !(flags & O_NOFOLLOW))
    opened.file.reset(openRegularFollowingLinks(folder + name));
  return opened;
}

// Rar and Rar5 archives are read by the archive library: Debian's build of the 7-Zip program
// leaves out their decoder. One that does not begin the file (behind a self-extracting
// program's code) is handed over once the 7-Zip engine has found it.
bool isRarArchive(int fd) {
  char head[7] = {};
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, "Rar!\x1a\x07", 6) == 0;
}

// The archive library's view of the file; rarInside when the 7-Zip engine found a Rar in it.
ArchiveSource librarySource(int fd, const std::string& archivePath, bool rarInside) {
  ArchiveSource source;
  source.fd = fd;
  source.baseName = baseName(archivePath);
  source.rarInside = rarInside;
  return source;
}

int32_t runList(const CommandLine& line, const ArchiveLimits& limits, ArchiveToolRequest& request) {
  const OpenedArchiveFile archive = openArchiveFile(line.archive, O_RDONLY);
  const UniqueFd& fd = archive.file;
  if (fd.get() < 0) return kArchiveFatal;
  ArchiveOutcome outcome;
  if (isRarArchive(fd.get())) {
    outcome = ArchiveEngine::list(librarySource(fd.get(), line.archive, false), limits);
  } else {
    outcome = SevenZip::list(fd.get(), archive.folder.get(), line.archive, limits);
    if (outcome.rarForArchiveLibrary)
      outcome = ArchiveEngine::list(librarySource(fd.get(), line.archive, true), limits);
  }
  if (outcome.code == kArchiveOk && request.resultText) *request.resultText = outcome.listing;
  // An archive of which not even the names could be read is not scanned as if it were none.
  request.incomplete = outcome.incomplete;
  request.namesEncrypted = outcome.namesEncrypted;
  return outcome.code;
}

int32_t runExtract(const CommandLine& line, ArchiveLimits limits, ArchiveToolRequest& request) {
  UniqueFd folder(openOutputFolder(line.outputFolder));
  if (folder.get() < 0) return kArchiveFatal;
  const OpenedArchiveFile archive = openArchiveFile(line.archive, O_RDONLY);
  const UniqueFd& fd = archive.file;
  if (fd.get() < 0) return kArchiveFatal;
  // Never fill the file system that holds the folder (the data directory's, normally): leave
  // the same margin the scan asks for before it extracts.
  constexpr uint64_t kSpaceMargin = 104857600;
  const uint64_t available = getAvailableSpace(line.outputFolder);
  const uint64_t usable = available > kSpaceMargin ? available - kSpaceMargin : 0;
  limits.maxExtractedBytes = std::min(limits.maxExtractedBytes, usable);
  ArchiveOutcome outcome;
  if (isRarArchive(fd.get())) {
    outcome = ArchiveEngine::extract(librarySource(fd.get(), line.archive, false), folder.get(), limits);
  } else {
    outcome = SevenZip::extract(fd.get(), archive.folder.get(), line.archive, line.outputFolder, limits);
    if (outcome.rarForArchiveLibrary)
      outcome = ArchiveEngine::extract(librarySource(fd.get(), line.archive, true), folder.get(), limits);
  }
  request.writtenBytes = outcome.writtenBytes;
  request.incomplete = outcome.incomplete;
  request.bytesExhausted = outcome.bytesExhausted;
  request.namesEncrypted = outcome.namesEncrypted;
  if (outcome.refusedMembers > 0)
    debugTrace(
        "[ArchiveTool] %u members not extracted (links, devices or paths leaving the "
        "folder)",
        outcome.refusedMembers);
  return outcome.code;
}

// "a" and "d": the program works on a private copy in a private folder beside the archive, and
// the new archive is moved over the old one only when complete, so a failed or stopped
// operation leaves the archive as it was.
int32_t runRewrite(const CommandLine& line, const ArchiveLimits& limits) {
  const bool deleting = line.command == "d";
  struct stat st {};
  // The archive itself is never a link: a name swapped for one would have the rewrite read the
  // link's target and put a copy of it where the archive was.
  const bool exists = ::lstat(line.archive.c_str(), &st) == 0;
  if (deleting && !exists) return kArchiveFatal;
  if (exists && !S_ISREG(st.st_mode)) return kArchiveFatal;
  if (line.hasType && !SevenZip::isWritableType(line.type)) return kArchiveBadCommand;
  std::string writeType = line.hasType ? line.type : std::string();
  if (!exists && writeType.empty()) writeType = ArchiveEngine::writeTypeForName(line.archive);

  std::string work = dirNameWithSlash(line.archive) + ".rewriteXXXXXX";
  if (!::mkdtemp(work.data())) return kArchiveFatal;
  const std::string copy = work + "/" + baseName(line.archive);
  int32_t code = kArchiveFatal;
  bool copied = !exists;
  if (exists) {
    const OpenedArchiveFile archive = openArchiveFile(line.archive, O_RDONLY | O_NOFOLLOW);
    const UniqueFd& source = archive.file;
    struct stat opened {};
    copied = source.get() >= 0 && ::fstat(source.get(), &opened) == 0 && opened.st_ino == st.st_ino &&
             opened.st_dev == st.st_dev;
    // Formats the engine cannot write are refused before anything is copied.
    if (copied && deleting) {
      const ArchiveOutcome listed = SevenZip::list(source.get(), archive.folder.get(), line.archive, limits);
      const std::string type(listed.listing.formatName.begin(), listed.listing.formatName.end());
      if (listed.code != kArchiveOk || !SevenZip::isDeletableType(type)) {
        removeRecursive(work);
        return listed.code == kArchiveOk ? kArchiveFatal : listed.code;
      }
    }
    copied = copied && copyDescriptorToNewFile(source.get(), copy);
  }
  std::vector<std::string> names = line.files;
  bool unreadable = false;
  if (!deleting) {
    // Links and special files are never added, nor followed.
    names.clear();
    for (const std::string& path : line.files) {
      struct stat added {};
      if (::lstat(path.c_str(), &added) == 0 && (S_ISREG(added.st_mode) || S_ISDIR(added.st_mode)))
        names.push_back(path);
      else
        unreadable = true;
    }
  }
  if (copied && (deleting || !names.empty())) {
    code = SevenZip::rewrite(copy, line.command, writeType, names, limits).code;
    if (code == kArchiveOk && unreadable) code = kArchiveWarning;
  } else if (copied) {
    code = kArchiveWarning;
  }
  const bool keep = (code == kArchiveOk || code == kArchiveWarning) && isRegularFile(copy);
  if (keep) {
    UniqueFd out(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (exists && out.get() >= 0) {
      // The archive keeps its owner and mode.
      if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
      }
      ::fchmod(out.get(), st.st_mode & 07777);
    }
    if (out.get() < 0 || ::fsync(out.get()) != 0 || ::rename(copy.c_str(), line.archive.c_str()) != 0)
      code = kArchiveFatal;
  }
  removeRecursive(work);
  return code;
}

}  // namespace

int32_t ArchiveToolMain(ArchiveToolRequest* request) {
  if (!request) return kArchiveEFail;
  consoleOutputEnabled.store(request->consoleOutput);
  chooseLocale();
  if (request->argumentCount <= 1 || !request->arguments) return kArchiveOk;  // help, silently
  CommandLine line;
  if (!parseCommandLine(*request, line)) return kArchiveBadCommand;
  const ArchiveLimits limits = ArchiveTool::limits();
  if (line.command == "l") return runList(line, limits, *request);
  if (line.command == "x") return runExtract(line, limits, *request);
  return runRewrite(line, limits);
}
