/*
 * Turns archive requests, phrased as command-line arguments, into engine operations that run on a
 * worker thread under a time limit. The ArchiveTool methods build an argument list, callEngine
 * packs it into a request, and ArchiveToolMain parses it and hands over to runList, runExtract or
 * runRewrite. Those open the files, give duplicated descriptors to runBounded and turn its outcome
 * into an exit code. The limits are process-wide state behind a mutex, copied at the start of a
 * request, so setLimits affects later requests only. A compressed stream around another archive
 * takes two passes, made by calling the tool again on the inner file.
 */
#include "scanner/ArchiveTool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/Portability.h"
#include "foundation/ServiceValues.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"

// The engine's console switch, rewritten by every call. The engine has no console texts of its
// own, so the tool's operations stay silent whatever it holds.
std::atomic<uint8_t> consoleOutputEnabled{0};

namespace {

// Guards currentLimits, which setLimits may replace while other threads are starting operations.
std::mutex limitsMutex;
ArchiveLimits currentLimits;
// Null means no hook. Atomic because worker threads load it while another thread may be storing
// it.
std::atomic<void (*)()> workerHook{nullptr};

// ---- Running one engine operation within its time. ----

// What the caller and the worker of one operation share. The worker owns its inputs (the
// descriptors are its own duplicates), so a caller that gave up on it may return at once.
struct BoundedRun {
  std::mutex mutex;
  std::condition_variable finished;
  // Guarded by mutex, like outcome. It is the predicate of both waits, so a worker that finishes
  // before the caller waits, or a spurious wakeup, is handled.
  bool done = false;
  ArchiveOutcome outcome;
  // Atomic instead of guarded by mutex, because the engine polls it through limits.cancel without
  // taking the lock.
  std::atomic<bool> cancel{false};
};

// Runs body(limits with the cancel flag) on a worker thread and waits for it up to the time
// limit. The engine checks the limit and the flag at every block it reads or writes, so it
// normally stops by itself with code 2; a decoder that never returns to it is left to finish
// on its own thread, and the caller gets code 2 without waiting for it.
template <typename Body>
ArchiveOutcome runBounded(ArchiveLimits limits, Body body) {
  // Shared ownership keeps the mutex and the flag alive for whichever side finishes last. The raw
  // pointer in limits.cancel stays valid for the worker because its lambda holds its own reference
  // to run.
  auto run = std::make_shared<BoundedRun>();
  limits.cancel = &run->cancel;
  const uint64_t limit = limits.timeLimitMilliseconds;
  // A tenth of the limit, kept between 100 and 2000 ms: a limit of 500 gives 100, 10000 gives 1000
  // and 60000 gives 2000. It is added to the first wait and used again as the second, after the
  // cancel flag is set.
  const auto grace =
      std::chrono::milliseconds(std::min<uint64_t>(2000, std::max<uint64_t>(100, limit / 10)));
  try {
    std::thread([run, limits, body = std::move(body)]() mutable {
      // Time spent in the hook counts against the caller's wait but not against the engine's own
      // deadline, which starts when the engine builds its Budget.
      if (void (*hook)() = workerHook.load()) hook();
      ArchiveOutcome outcome = body(limits);
      // Locked only after the body has returned, so the engine's work cannot hold up the caller's
      // timed wait.
      std::lock_guard<std::mutex> lock(run->mutex);
      run->outcome = std::move(outcome);
      run->done = true;
      run->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // The thread could not be started, so the body has not run and there is nothing to wait for.
    ArchiveOutcome failed;
    failed.code = kArchiveFatal;
    return failed;
  }
  std::unique_lock<std::mutex> lock(run->mutex);
  if (!run->finished.wait_for(lock, std::chrono::milliseconds(limit) + grace,
                              [&] { return run->done; })) {
    // The engine sees the flag at its next budget check. A worker that finishes within this second
    // wait still has its real outcome returned, even a successful one.
    run->cancel.store(true);
    if (!run->finished.wait_for(lock, grace, [&] { return run->done; })) {
      debugTrace("[ArchiveTool] archive operation abandoned after its time limit");
      ArchiveOutcome failed;
      failed.code = kArchiveFatal;
      return failed;
    }
  }
  if (run->outcome.refusedMembers > 0)
    debugTrace("[ArchiveTool] %u members not extracted (links, devices or paths leaving the "
               "folder)",
               run->outcome.refusedMembers);
  return run->outcome;
}

// A duplicate of a descriptor for a worker to own.
std::shared_ptr<UniqueFd> duplicate(int fd) {
  // A negative fd or a failed fcntl gives a holder of a negative descriptor, which the worker
  // bodies test before use. The duplicate shares its file offset with the original, which does not
  // disturb the engine's reads because they use pread.
  return std::make_shared<UniqueFd>(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
}

// ---- The command line. ----

struct CommandLine {
  std::string command;
  std::string archive;
  std::vector<std::string> files;
  std::string outputFolder;
  // Kept apart from outputFolder so that a bare "-o" differs from no switch: "l", "a" and "d"
  // refuse the switch even when its text is empty.
  bool hasOutput = false;
  std::string type;
  bool hasType = false;
};

// Argument 0 is not looked at and argument 1 is the command. After that, switches and plain
// arguments may mix: the first plain one is the archive, later ones are files, and a lone "-"
// counts as plain. Returns false on a null argument, an unknown switch or a combination the
// command does not allow.
bool parseCommandLine(const ArchiveToolRequest& request, CommandLine& line) {
  if (request.argumentCount < 2) return false;
  line.command = request.arguments[1] ? request.arguments[1] : "";
  bool haveArchive = false;
  for (int32_t i = 2; i < request.argumentCount; ++i) {
    if (!request.arguments[i]) return false;
    const std::string arg = request.arguments[i];
    if (arg.size() > 1 && arg[0] == '-') {
      // Accepted and dropped, since the engine's extraction replaces existing files with or
      // without it.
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
  // An "a" without -t is valid: runRewrite then goes by the archive's name, or the engine by the
  // format of the existing archive.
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
    // The result of mkdir is not checked here: a folder that could not be made shows up as a
    // failed open at the end.
    if (!partial.empty() && !isDirectory(partial)) ::mkdir(partial.c_str(), 0700);
    partial += '/';
  }
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int32_t runList(const CommandLine& line, const ArchiveLimits& limits, ArchiveListing* listing) {
  UniqueFd fd(::open(line.archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kArchiveFatal;
  const ArchiveOutcome outcome =
      runBounded(limits, [archive = duplicate(fd.get()), name = baseName(line.archive)](
                             const ArchiveLimits& bounded) {
        ArchiveSource source;
        source.fd = archive->get();
        source.baseName = name;
        if (source.fd < 0) return ArchiveOutcome{kArchiveFatal, {}, 0, false};
        return ArchiveEngine::list(source, bounded);
      });
  // The listing is copied out only on kArchiveOk, so after a failure the caller's object is
  // unchanged.
  if (outcome.code == kArchiveOk && listing) *listing = outcome.listing;
  return outcome.code;
}

int32_t runExtract(const CommandLine& line, ArchiveLimits limits) {
  // The folder comes first because the free space is asked for its path below, which must exist by
  // then.
  UniqueFd folder(openOutputFolder(line.outputFolder));
  if (folder.get() < 0) return kArchiveFatal;
  UniqueFd fd(::open(line.archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kArchiveFatal;
  // Never fill the file system that holds the folder (the data directory's, normally): leave
  // the same margin the scan asks for before it extracts.
  constexpr uint64_t kSpaceMargin = 104857600;
  const uint64_t available = getAvailableSpace(line.outputFolder);
  // Subtracting only above the margin avoids unsigned wraparound. With 300000000 bytes free,
  // 195142400 are usable; with less than the margin it is 0, and the first member data fails the
  // byte budget.
  const uint64_t usable = available > kSpaceMargin ? available - kSpaceMargin : 0;
  limits.maxExtractedBytes = std::min(limits.maxExtractedBytes, usable);
  return runBounded(limits,
                    [archive = duplicate(fd.get()), out = duplicate(folder.get()),
                     name = baseName(line.archive)](const ArchiveLimits& bounded) {
                      ArchiveSource source;
                      source.fd = archive->get();
                      source.baseName = name;
                      if (source.fd < 0 || out->get() < 0)
                        return ArchiveOutcome{kArchiveFatal, {}, 0, false};
                      return ArchiveEngine::extract(source, out->get(), bounded);
                    })
      .code;
}

// "a" and "d": the new archive is written to a private temporary file beside the archive and
// moved over it only when complete, so a failed or stopped operation leaves the archive as it
// was.
int32_t runRewrite(const CommandLine& line, const ArchiveLimits& limits) {
  const bool deleting = line.command == "d";
  struct stat st {};
  const bool exists = ::stat(line.archive.c_str(), &st) == 0;
  if (deleting && !exists) return kArchiveFatal;
  // The final rename puts a regular file at this path, so a directory or device there is refused
  // before anything is written.
  if (exists && !S_ISREG(st.st_mode)) return kArchiveFatal;
  // Stays empty for an existing archive without -t, and the engine then keeps the format it finds
  // in the archive.
  std::string writeType = line.hasType ? line.type : std::string();
  if (!exists && writeType.empty()) writeType = ArchiveEngine::writeTypeForName(line.archive);
  // Tested before the temporary file exists, so an unknown type is reported as a bad command and
  // leaves nothing to clean up.
  if (line.hasType && !ArchiveEngine::isWritableType(line.type)) return kArchiveBadCommand;

  UniqueFd source(exists ? ::open(line.archive.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  if (exists && source.get() < 0) return kArchiveFatal;
  // Being in the archive's own folder keeps the rename within one file system, where it replaces
  // the archive in a single step. mkostemp writes the real name over the X's, and the rename and
  // unlink below use it.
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
  const ArchiveOutcome outcome = runBounded(
      limits, [in = duplicate(source.get()), target = duplicate(out.get()), exists, writeType,
               removed, added, name = baseName(line.archive)](const ArchiveLimits& bounded) {
        ArchiveSource existing;
        existing.fd = in->get();
        existing.baseName = name;
        // A negative source descriptor is normal when a new archive is made, so it is an error
        // only if the archive exists.
        if ((exists && existing.fd < 0) || target->get() < 0)
          return ArchiveOutcome{kArchiveFatal, {}, 0, false};
        return ArchiveEngine::rewrite(exists ? &existing : nullptr, target->get(), writeType,
                                      removed, added, bounded);
      });
  // A delete that matches no member leaves changed unset, so the archive is not touched although
  // the code is kArchiveOk. A warning still keeps the result: some disk files were skipped, but
  // the archive written is complete.
  const bool keep = (outcome.code == kArchiveOk || outcome.code == kArchiveWarning) &&
                    outcome.changed;
  // Ownership is set before the mode because changing the owner can clear the set-user-ID and
  // set-group-ID bits, which fchmod then puts back. A new archive keeps the 0600 that mkostemp
  // gives it.
  if (keep && exists) {
    // The archive keeps its owner and mode.
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    }
    ::fchmod(out.get(), st.st_mode & 07777);
  }
  // The fsync precedes the rename so that after a crash the name does not point at contents that
  // had not reached the disk. An abandoned worker may still write through its own duplicate, but
  // only into the unlinked temporary file.
  if (!keep || ::fsync(out.get()) != 0 || ::rename(temporary.c_str(), line.archive.c_str()) != 0) {
    ::unlink(temporary.c_str());
    // With keep set, it was the fsync or the rename that failed, and that overrides the engine's
    // good code.
    return keep ? kArchiveFatal : outcome.code;
  }
  return outcome.code;
}

// Calls the engine with the given argument strings, each copied for the call.
int32_t callEngine(const std::vector<std::string>& strings, int32_t kind, ArchiveListing* result) {
  // copies owns the text and pointers refers to it. They need to last only until ArchiveToolMain
  // returns, even if a worker is abandoned, because parseCommandLine copies the arguments into
  // strings.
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
  // The order of readdir is up to the file system, so the result is definite only for a folder
  // with a single entry, such as an empty one into which a compressed stream was extracted.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  *opened = dir != nullptr;
  // opened lets the caller tell a folder that could not be read from an empty one, as both give an
  // empty string.
  if (!dir) return std::string();
  while (dirent* d = ::readdir(dir.get())) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return d->d_name;
  }
  return std::string();
}

// Uses lstat so that a link in place of the extracted file is rejected instead of its target being
// processed.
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
  if (line.command == "l") return runList(line, limits, request->resultText);
  if (line.command == "x") return runExtract(line, limits);
  // parseCommandLine lets only four commands through, so this is "a" or "d".
  return runRewrite(line, limits);
}

ArchiveTool& ArchiveTool::instance() {
  // Allocated once and not deleted, so it stays usable by threads that still run while static
  // objects are destroyed at exit.
  static ArchiveTool* tool = new ArchiveTool();
  return *tool;
}

void ArchiveTool::setLimits(const ArchiveLimits& limits) {
  std::lock_guard<std::mutex> lock(limitsMutex);
  currentLimits = limits;
}

void ArchiveTool::setWorkerHookForTesting(void (*hook)()) { workerHook.store(hook); }

// Returns a copy made under the lock, so callers can use it without holding the mutex.
ArchiveLimits ArchiveTool::limits() {
  std::lock_guard<std::mutex> lock(limitsMutex);
  return currentLimits;
}

int32_t ArchiveTool::getCompressedInfo(const std::string& archivePath, ArchiveListing* listing) {
  if (!listing) return 1;
  return callEngine({"GetCompressedInfo", "l", archivePath}, kArchiveKindList, listing);
}

// When formatName is a single-stream type, the content is unpacked too: x.tar.gz first gives
// x.tar, which is then extracted into the same folder. The nested call gets a null formatName and
// so goes no deeper. The code returned is that of the outer step alone, because an inner file that
// is no archive is a normal result.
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
  // Listing first leaves a plain decompressed file alone. The inner file is removed only when both
  // steps return kArchiveOk; otherwise it stays in the folder for the caller.
  if (getCompressedInfo(inner, &listing) == kArchiveOk &&
      extractCompressed(inner, folder, nullptr) == kArchiveOk) {
    removeRecursive(inner);
  }
  return code;
}

// The set hands the files over sorted and without duplicates.
int32_t ArchiveTool::compressFiles(const std::string& archivePath,
                                   const std::set<std::string>& paths,
                                   const std::wstring& formatName) {
  std::vector<std::string> strings = {"CompressFiles", "a", archivePath};
  if (!formatName.empty()) strings.push_back("-t" + toUtf8(formatName));
  strings.insert(strings.end(), paths.begin(), paths.end());
  return callEngine(strings, kArchiveKindCompress, nullptr);
}

// A compressed stream has no members of its own to delete, so it is unpacked into a work folder,
// the inner archive is rewritten, and the result is compressed again and copied over the original.
// If a step fails, the plain "d" command at the end runs and its code is returned.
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
        // Cannot clash with the inner file: the engine names that by stripping or replacing a
        // suffix of base or by appending "~", so the two names differ.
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

// mkdtemp creates the folder with mode 0700 and writes a unique suffix over the X's, so "/a/Temp"
// and "x." may give "/a/Temp/x.Ab12Cd". Only the last component is made, so root must exist.
// Returns an empty string on failure.
std::string ArchiveTool::makeExtractionFolder(const std::string& root, const std::string& label) {
  std::string pattern = root;
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += label + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::string();
  return pattern;
}

// Deletes path only when it lies beneath folder, and refuses folder itself. The text is checked
// first; then each parent is opened relative to the one before with O_NOFOLLOW, so a link among
// them ends the walk with false.
bool ArchiveTool::removeInsideFolder(const std::string& folder, const std::string& path) {
  std::string root = folder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The added slash keeps siblings out: for folder "/q/ab", "/q/ab/f" passes and "/q/abc/f" does
  // not.
  if (root.empty() || !startsWith(path, root + "/")) return false;
  std::vector<std::string> parts;
  for (const std::string& piece : splitString(path.substr(root.size() + 1), '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return false;
    parts.push_back(piece);
  }
  if (parts.empty()) return false;
  UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string proven = root;
  // Stops before the last component, which is the thing to delete and may itself be a link, so it
  // is examined with fstatat and not opened.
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
    // Success means that the name is gone afterwards, so a failing fstatat gives true.
    return ::fstatat(current.get(), last, &st, AT_SYMLINK_NOFOLLOW) != 0;
  }
  // For a link this removes the link itself and leaves its target.
  return ::unlinkat(current.get(), last, 0) == 0;
}
