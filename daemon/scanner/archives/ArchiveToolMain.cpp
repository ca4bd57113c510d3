#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "scanner/archives/ArchiveTool.h"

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

int32_t runList(const CommandLine& line, const ArchiveLimits& limits, ArchiveListing* listing) {
  UniqueFd fd(::open(line.archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kArchiveFatal;
  ArchiveSource source;
  source.fd = fd.get();
  source.baseName = baseName(line.archive);
  const ArchiveOutcome outcome = ArchiveEngine::list(source, limits);
  if (outcome.code == kArchiveOk && listing) *listing = outcome.listing;
  return outcome.code;
}

int32_t runExtract(const CommandLine& line, ArchiveLimits limits, ArchiveToolRequest& request) {
  UniqueFd folder(openOutputFolder(line.outputFolder));
  if (folder.get() < 0) return kArchiveFatal;
  UniqueFd fd(::open(line.archive.c_str(), O_RDONLY | O_CLOEXEC));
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
  const ArchiveOutcome outcome = ArchiveEngine::extract(source, folder.get(), limits);
  request.writtenBytes = outcome.writtenBytes;
  request.incomplete = outcome.incomplete;
  request.bytesExhausted = outcome.bytesExhausted;
  if (outcome.refusedMembers > 0)
    debugTrace("[ArchiveTool] %u members not extracted (links, devices or paths leaving the "
               "folder)",
               outcome.refusedMembers);
  return outcome.code;
}

// "a" and "d": the new archive is written to a private temporary file beside the archive and
// moved over it only when complete, so a failed or stopped operation leaves the archive as it
// was.
int32_t runRewrite(const CommandLine& line, const ArchiveLimits& limits) {
  const bool deleting = line.command == "d";
  struct stat st {};
  // The archive itself is never a link: a name swapped for one would have the rewrite read the
  // link's target and put a copy of it where the archive was.
  const bool exists = ::lstat(line.archive.c_str(), &st) == 0;
  if (deleting && !exists) return kArchiveFatal;
  if (exists && !S_ISREG(st.st_mode)) return kArchiveFatal;
  std::string writeType = line.hasType ? line.type : std::string();
  if (!exists && writeType.empty()) writeType = ArchiveEngine::writeTypeForName(line.archive);
  if (line.hasType && !ArchiveEngine::isWritableType(line.type)) return kArchiveBadCommand;

  UniqueFd source(exists ? ::open(line.archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1);
  if (exists && source.get() < 0) return kArchiveFatal;
  std::string temporary = line.archive + ".tmpXXXXXX";
  UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) return kArchiveFatal;

  std::set<std::string> removed;
  std::vector<std::string> added;
  if (deleting) {
    removed.insert(line.files.begin(), line.files.end());
  } else {
    added = line.files;
  }
  ArchiveSource existing;
  existing.fd = source.get();
  existing.baseName = baseName(line.archive);
  const ArchiveOutcome outcome = ArchiveEngine::rewrite(exists ? &existing : nullptr, out.get(),
                                                        writeType, removed, added, limits);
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

}  // namespace

int32_t ArchiveToolMain(ArchiveToolRequest* request) {
  if (!request) return kArchiveEFail;
  consoleOutputEnabled.store(request->consoleOutput);
  chooseLocale();
  if (request->argumentCount <= 1 || !request->arguments) return kArchiveOk;  // help, silently
  CommandLine line;
  if (!parseCommandLine(*request, line)) return kArchiveBadCommand;
  const ArchiveLimits limits = ArchiveTool::limits();
  if (line.command == "l") return runList(line, limits, request->resultText);
  if (line.command == "x") return runExtract(line, limits, *request);
  return runRewrite(line, limits);
}

