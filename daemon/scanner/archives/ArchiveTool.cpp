#include "scanner/archives/ArchiveTool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"
#include "foundation/UserServedMounts.h"
#include "foundation/VerifiedPath.h"
#include "scanner/archives/ArchiveHelper.h"
#include "scanner/archives/ArchiveSignatures.h"

namespace {

std::mutex settingsMutex;
ArchiveLimits currentLimits;
std::string helperPath;

// The helper program beside the running program.
std::string defaultHelperProgram() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kArchiveHelperName;
  self[n] = '\0';
  return dirNameWithSlash(self) + kArchiveHelperName;
}

// Runs one operation in a helper; a helper that did not end as the engine ends, and content an
// extraction left out, are logged with the file it was given.
int32_t callHelper(const std::vector<std::string>& arguments, const char* operation, const std::string& archivePath,
                   ArchiveListing* listing, uint64_t* byteBudget, ArchiveWholeness* wholeness = nullptr) {
  ArchiveLimits limits = ArchiveTool::limits();
  if (byteBudget) limits.maxExtractedBytes = std::min(limits.maxExtractedBytes, *byteBudget);
  const ArchiveHelperOutcome outcome = runArchiveHelper(ArchiveTool::helperProgram(), arguments, limits);
  const std::string abnormal = describeAbnormalEnd(outcome, limits);
  if (!abnormal.empty())
    logLine("ERROR", "Archive %s %s: the helper %s\n", operation, archivePath.c_str(), abnormal.c_str());
  else if (!outcome.incomplete.empty())
    logLine("ERROR", "Archive %s %s: not whole, %s\n", operation, archivePath.c_str(), outcome.incomplete.c_str());
  if (wholeness) {
    const std::string why = !abnormal.empty() ? "the archive helper " + abnormal : outcome.incomplete;
    if (wholeness->notWhole.empty()) wholeness->notWhole = why;
    wholeness->bytesExhausted = wholeness->bytesExhausted || outcome.bytesExhausted;
    wholeness->namesEncrypted = wholeness->namesEncrypted || outcome.namesEncrypted;
  }
  if (byteBudget) *byteBudget -= std::min(*byteBudget, outcome.writtenBytes);
  if (outcome.code == kArchiveOk && listing && outcome.hasListing) *listing = outcome.listing;
  return outcome.code;
}

// The first entry of a folder other than "." and ".."; empty when there is none.
std::string firstEntry(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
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

ArchiveTool& ArchiveTool::instance() {
  static ArchiveTool* tool = new ArchiveTool();
  return *tool;
}

void ArchiveTool::setLimits(const ArchiveLimits& limits) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  currentLimits = limits;
}

ArchiveLimits ArchiveTool::limits() {
  std::lock_guard<std::mutex> lock(settingsMutex);
  return currentLimits;
}

void ArchiveTool::setHelperProgram(const std::string& path) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  helperPath = path;
}

std::string ArchiveTool::helperProgram() {
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (!helperPath.empty()) return helperPath;
  }
  static const std::string beside = defaultHelperProgram();
  return beside;
}

int32_t ArchiveTool::getCompressedInfo(const std::string& archivePath, ArchiveListing* listing,
                                       ArchiveWholeness* wholeness) {
  if (!listing) return 1;
  return callHelper({"GetCompressedInfo", "l", archivePath}, "listing of", archivePath, listing, nullptr, wholeness);
}

int32_t ArchiveTool::extractCompressed(const std::string& archivePath, const std::string& folder,
                                       const std::wstring* formatName, uint64_t* byteBudget,
                                       ArchiveWholeness* wholeness) {
  const int32_t code = callHelper({"ExtractCompressed", "x", "-aoa", archivePath, "-o" + folder}, "extraction of",
                                  archivePath, nullptr, byteBudget, wholeness);
  if (code != kArchiveOk || !formatName || !isSingleStreamType(*formatName)) return code;
  const std::string entry = firstEntry(folder);
  if (entry.empty()) return code;
  const std::string inner = folder + "/" + entry;
  if (!isPlainFileNoFollow(inner)) return code;
  // Only a stream that holds an archive (a tar in a gzip) is unpacked further. What the archive
  // test turns away the engine would not open either: most streams hold a text or a program,
  // and asking a helper about them cost a round trip each.
  if (!fileMayBeArchive(inner)) return code;
  // A stream without a name of its own comes out named after its container without the
  // extension: "deep" would unpack onto itself and then be removed as the container, its
  // content gone unscanned. Under a name with an extension the two never meet.
  const std::string container = inner + ".layer";
  if (::rename(inner.c_str(), container.c_str()) != 0) return code;
  ArchiveListing listing;
  if (getCompressedInfo(container, &listing, wholeness) == kArchiveOk &&
      extractCompressed(container, folder, nullptr, byteBudget, wholeness) == kArchiveOk) {
    removeRecursive(container);
  } else {
    ::rename(container.c_str(), inner.c_str());
  }
  return code;
}

int32_t ArchiveTool::compressFiles(const std::string& archivePath, const std::set<std::string>& paths,
                                   const std::wstring& formatName) {
  std::vector<std::string> strings = {"CompressFiles", "a", archivePath};
  if (!formatName.empty()) strings.push_back("-t" + toUtf8(formatName));
  strings.insert(strings.end(), paths.begin(), paths.end());
  return callHelper(strings, "adding to", archivePath, nullptr, nullptr);
}

namespace {

// The repacked stream written over the archive it came from, in place: the archive is reached
// without following a link or looking anything up on a FUSE file system a user serves, and
// written only while it is a regular file. By name, a link a user put in its place since it was
// scanned would have root write wherever it points, and such a mount would hold this thread.
bool writeBackOver(const std::string& repacked, const std::string& archivePath) {
  PathCheck check = PathCheck::Failed;
  const UniqueFd reached(openPathNoLinks(archivePath, &check));
  struct stat status {};
  if (!reached.valid() || ::fstat(reached.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    // Only the server's disinfection deletes members: its commands decide how many lines come.
    logRefusedAction(archivePath, reached.valid() ? PathCheck::Failed : check, kRootAsked);
    return false;
  }
  const UniqueFd in(::open(repacked.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const UniqueFd out(reopenDescriptor(reached.get(), O_WRONLY | O_TRUNC | O_NONBLOCK));
  if (!in.valid() || !out.valid()) return false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      done += written;
    }
  }
}

}  // namespace

int32_t ArchiveTool::deleteFileInCompressed(const std::string& archivePath, const std::set<std::string>& members,
                                            const std::wstring& formatName) {
  if (isSingleStreamType(formatName) && !dataDirectory.empty()) {
    bool done = false;
    const std::string base = baseName(archivePath);
    const std::string work = makeExtractionFolder(toUtf8(dataDirectory) + "Temp/", base + ".");
    if (!work.empty()) {
      std::string entry;
      if (extractCompressed(archivePath, work, nullptr) == kArchiveOk && !(entry = firstEntry(work)).empty() &&
          isPlainFileNoFollow(work + "/" + entry)) {
        const std::string inner = work + "/" + entry;
        const std::string repacked = work + "/" + base;
        ArchiveListing listing;
        if (getCompressedInfo(inner, &listing) == kArchiveOk &&
            deleteFileInCompressed(inner, members, std::wstring()) == kArchiveOk) {
          if (compressFiles(repacked, {inner}, formatName) == kArchiveOk && writeBackOver(repacked, archivePath)) {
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
  return callHelper(strings, "deletion in", archivePath, nullptr, nullptr);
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
  UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string proven = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (current.get() < 0) return false;
    const int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
