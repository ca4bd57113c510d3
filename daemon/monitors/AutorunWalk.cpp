// The autorun monitor's walk of its locations: folders, the lines of the files in them and the
// paths those lines name. Users write much of what it walks, so every name is reached as
// foundation/AccountPath.h says, and what a home can make it take on is capped (AutorunLimits).
#include "monitors/AutorunMonitor.h"

#include "foundation/ExecutableKinds.h"
#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "foundation/SystemRoot.h"
#include "foundation/UniqueFd.h"
#include "foundation/UserLines.h"
#include "monitors/AutorunLineScanners.h"
#include "monitors/SystemPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

namespace {

constexpr const char* kBashPrefix = "Autorun bash ";
constexpr const char* kCommandPrefix = "Autorun command ";

// A line is kept up to this length and a file is read up to this size: the files are
// configuration, and one huge file in a home must not hold a pass for long.
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr size_t kMaxFileBytes = 8 * 1024 * 1024;
// What an item keeps of the line it was taken from, as its "rule": the listing shows the first
// 2 KiB of it, and the line of a hostile file can be named by hundreds of items, each of which
// carries its rule into every copy of the list.
constexpr size_t kMaxRuleBytes = 4096;

// Opens the very file an O_PATH descriptor holds for reading. Reopening through /proc never
// looks the name up again, and as only regular files get here, no FIFO can block the open and
// no device is opened for its side effects.
int reopenForReading(int pathDescriptor) {
  const std::string self = "/proc/self/fd/" + std::to_string(pathDescriptor);
  return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Calls `line` for each line of the file (a newline ends a line and is not part of it), each
// cut to kMaxLineBytes, until kMaxFileBytes have been read or `line` returns false.
template <class OnLine>
void forEachLine(int fd, OnLine line) {
  std::string current;
  size_t total = 0;
  char buffer[16384];
  while (total < kMaxFileBytes) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
    const char* at = buffer;
    const char* end = buffer + got;
    while (at < end) {
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
      const char* stop = newline != nullptr ? newline : end;
      const size_t room = kMaxLineBytes - current.size();
      const size_t take = std::min(room, static_cast<size_t>(stop - at));
      current.append(at, take);
      if (newline == nullptr) break;
      if (!line(current)) return;
      current.clear();
      at = newline + 1;
    }
  }
  if (!current.empty()) line(current);
}

nlohmann::json ruleOf(const std::string& line) {
  return nlohmann::json{{"rule", line.size() > kMaxRuleBytes ? cutLogText(line, kMaxRuleBytes) : line}};
}

// A path the kernel would refuse, or one longer than any walk of a name goes (see
// foundation/AccountPath.h): never looked at.
bool tooLongToLookAt(std::string_view path) {
  return path.size() >= PATH_MAX ||
         static_cast<size_t>(std::count(path.begin(), path.end(), '/')) > kMaxReachedComponents;
}

}  // namespace

struct AutorunMonitor::Reached {
  UniqueFd fd;
  struct stat status {};
};

NamedPath AutorunMonitor::reach(const std::string& path, Reached& reached, Walk& walk, MountServer* server) const {
  ReachedName named = walk.account == nullptr ? reachSystemPath(path, server)
                                              : reachAsAccount(path, walk.account->rights, LinksFollowed::RootsOnly,
                                                               nullptr, &walk.account->answers);
  reached.fd = std::move(named.fd);
  reached.status = named.status;
  return named.check;
}

NamedPath AutorunMonitor::reachMember(int folder, const char* name, Reached& reached, Walk& walk,
                                      MountServer* server) const {
  ReachedName named = walk.account == nullptr
                          ? reachSystemMember(folder, name, server)
                          : reachMemberAsAccount(folder, name, walk.account->rights, LinksFollowed::RootsOnly, nullptr,
                                                 &walk.account->answers);
  reached.fd = std::move(named.fd);
  reached.status = named.status;
  return named.check;
}

void AutorunMonitor::logUserServed(const std::string& path, const MountServer* server, const Walk& walk) const {
  // A user can make as many such mounts in their home as they like: the lines are theirs, and
  // bounded as theirs.
  const int32_t user = walk.account != nullptr              ? static_cast<int32_t>(walk.account->uid)
                       : server != nullptr && server->known ? static_cast<int32_t>(server->user)
                                                            : kUnknownUser;
  logUserLine(user, "autorun user-served", "ERROR", "Cannot stat file: %s (%s, which is never read)\n",
              cutLogText(systemPath(path)).c_str(), userServedReason(server).c_str());
}

void AutorunMonitor::noteLeftOut(Walk& walk, LeftOutKind kind, const std::string& shown) const {
  LeftOut& leftOut = walk.leftOut[kind];
  if (leftOut.count++ == 0) leftOut.first = cutLogText(shown);
}

void AutorunMonitor::logLeftOut(const Walk& walk) const {
  // A home's folders and files are its user's to make as many of as they like: one line of a
  // kind for the whole location, with the first name and the count, and in that user's share.
  static constexpr const char* kKinds[kLeftOutKinds] = {"autorun too deep", "autorun gone", "autorun long path",
                                                        "autorun file in part"};
  static constexpr const char* kTexts[kLeftOutKinds] = {
      "Autorun folder too deep, not walked: ",
      "Cannot stat file: ",
      "Autorun path too long to look at: ",
      "Autorun file read in part, too many paths or items in it: ",
  };
  for (int kind = 0; kind < kLeftOutKinds; ++kind) {
    const LeftOut& leftOut = walk.leftOut[kind];
    if (leftOut.count == 0) continue;
    const std::string more = leftOut.count == 1 ? std::string()
                                                : " (" + std::to_string(leftOut.count) + " such in " +
                                                      cutLogText(systemPath(*walk.location)) + " this pass)";
    if (walk.account != nullptr)
      logUserLine(static_cast<int32_t>(walk.account->uid), kKinds[kind], "ERROR", "%s%s%s\n", kTexts[kind],
                  leftOut.first.c_str(), more.c_str());
    else
      logLine("ERROR", "%s%s%s\n", kTexts[kind], leftOut.first.c_str(), more.c_str());
  }
}

bool AutorunMonitor::walking(const Walk& walk) const {
  return !passCutShort_ && (walk.account == nullptr || !walk.account->cutShort);
}

void AutorunMonitor::cutShort(Walk& walk, const std::string& path, const char* what, size_t cap) {
  if (walk.account != nullptr) {
    walk.account->cutShort = true;
    logUserLine(static_cast<int32_t>(walk.account->uid), "autorun cut short", "ERROR",
                "Autorun walk cut short at %s: more than %zu %s\n", cutLogText(systemPath(path)).c_str(), cap, what);
  } else {
    logLine("ERROR", "Autorun walk cut short at %s: more than %zu %s\n", cutLogText(systemPath(path)).c_str(), cap,
            what);
  }
}

bool AutorunMonitor::takeName(Walk& walk, const std::string& path) {
  if (walk.account == nullptr) return true;
  if (walk.account->names == options_.limits.namesPerAccount) {
    cutShort(walk, path, "names for one account this pass", options_.limits.namesPerAccount);
    return false;
  }
  ++walk.account->names;
  return true;
}

void AutorunMonitor::scanLocation(const std::string& path, Walk& walk) {
  if (!walking(walk)) return;
  Reached location;
  MountServer server;
  const NamedPath check = reach(path, location, walk, &server);
  // A location that is not there, or can't be read, goes without a word; one a user's FUSE file
  // system hides is named, or the missing entries would be unexplained.
  if (check == NamedPath::UserServed) logUserServed(path, &server, walk);
  if (check != NamedPath::Reached) return;
  if (S_ISDIR(location.status.st_mode)) {
    // A home's folder that the account cannot list is not listed for it.
    if (walk.account != nullptr && !walk.account->rights.may(location.status, 5)) return;
    scanDirectory(location.fd.get(), path, 0, walk);
    return;
  }
  size_t fromFile = 0;
  if (S_ISREG(location.status.st_mode) && isAutorunFile(path, &location, walk))
    recordEntry({path, *walk.description, path, nlohmann::json::object(), walk.uid()}, walk, fromFile, path);
}

void AutorunMonitor::scanDirectory(int directory, const std::string& path, int depth, Walk& walk) {
  UniqueFd opened(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!opened.valid() || ::fstat(opened.get(), &status) != 0) return;
  // Links are followed, so a folder can be met again through one: each is walked once, which
  // also ends every loop.
  if (!walk.visited.insert({status.st_dev, status.st_ino}).second) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(opened.get()), ::closedir);
  if (!listing) return;
  opened.release();
  const int listed = ::dirfd(listing.get());
  while (const dirent* member = ::readdir(listing.get())) {
    if (!walking(walk)) return;
    const char* name = member->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::string child = path + "/" + name;
    if (!takeName(walk, child)) return;
    Reached reached;
    MountServer server;
    const NamedPath check = reachMember(listed, name, reached, walk, &server);
    // A user's link in a home, or what the account can't reach, is not the account's to
    // name: passed over without a word, as a user could fill the log with them.
    if (check == NamedPath::ForeignLink || check == NamedPath::NotPermitted) continue;
    if (check == NamedPath::UserServed) {
      logUserServed(child, &server, walk);
      continue;
    }
    if (check != NamedPath::Reached) {
      noteLeftOut(walk, kVanished, systemPath(child));
      continue;
    }
    if (S_ISDIR(reached.status.st_mode)) {
      if (depth + 1 > kMaxDepth) {
        noteLeftOut(walk, kTooDeep, systemPath(child));
        continue;
      }
      if (walk.account == nullptr || walk.account->rights.may(reached.status, 5))
        scanDirectory(reached.fd.get(), child, depth + 1, walk);
      continue;
    }
    if (startsWith(child, "/etc/udev/rules.d/")) {
      scanUdevRules(child, reached, walk);
    } else if (startsWith(child, "/etc/pam.d/") || startsWith(child, "/etc/inittab/") ||
               startsWith(child, "/etc/rsyslog.d/") || endsWith(child, ".desktop")) {
      scanPathReferences(child, reached, walk);
    } else if (isAutorunFile(child, &reached, walk)) {
      size_t fromFile = 0;
      recordEntry({child, *walk.description, child, nlohmann::json::object(), walk.uid()}, walk, fromFile, child);
    }
  }
}

int AutorunMonitor::contentDescriptor(const Reached& reached, const Walk& walk) const {
  if (walk.account != nullptr) {
    ReachedName name;
    name.fd.reset(::fcntl(reached.fd.get(), F_DUPFD_CLOEXEC, 0));
    name.status = reached.status;
    name.check = name.fd.valid() ? NamedPath::Reached : NamedPath::Failed;
    return openReachedForReading(name, walk.account->rights);
  }
  if (!reached.fd.valid() || !S_ISREG(reached.status.st_mode)) return -1;
  return reopenForReading(reached.fd.get());
}

void AutorunMonitor::scanUdevRules(const std::string& file, const Reached& reached, Walk& walk) {
  UniqueFd content(contentDescriptor(reached, walk));
  if (!content.valid()) return;
  size_t fromFile = 0;
  forEachLine(content.get(), [&](const std::string& line) {
    const std::string_view command = udevRunCommand(line);
    if (command.empty()) return true;
    std::string commandLine(command);
    const char* prefix = isAutorunFile(commandLine, nullptr, walk) ? kBashPrefix : kCommandPrefix;
    return recordEntry({std::move(commandLine), prefix + *walk.description, file, ruleOf(line), walk.uid()}, walk,
                       fromFile, file);
  });
}

void AutorunMonitor::scanPathReferences(const std::string& file, const Reached& reached, Walk& walk) {
  UniqueFd content(contentDescriptor(reached, walk));
  if (!content.valid()) return;
  size_t paths = 0;
  size_t fromFile = 0;
  forEachLine(content.get(), [&](const std::string& line) {
    // One rule for every item of the line.
    std::optional<nlohmann::json> rule;
    for (std::string_view match : pathReferences(line)) {
      if (!walking(walk)) return false;
      if (paths == options_.limits.pathsPerFile) {
        noteLeftOut(walk, kFileInPart, systemPath(file));
        return false;
      }
      ++paths;
      if (!match.empty() && match.back() == '"') match.remove_suffix(1);
      std::string token(match);
      if (tooLongToLookAt(token)) {
        noteLeftOut(walk, kLongPath, token);
        continue;
      }
      if (!takeName(walk, token)) return false;
      const char* prefix = nullptr;
      if (isAutorunFile(token, nullptr, walk)) {
        prefix = kBashPrefix;
      } else {
        Reached named;
        if (reach(token, named, walk) == NamedPath::Reached &&
            (named.status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
          prefix = kCommandPrefix;
      }
      if (prefix == nullptr) continue;
      if (!rule) rule = ruleOf(line);
      if (!recordEntry({std::move(token), prefix + *walk.description, file, *rule, walk.uid()}, walk, fromFile, file))
        return false;
    }
    return true;
  });
}

bool AutorunMonitor::isAutorunFile(const std::string& path, const Reached* reached, Walk& walk) {
  if (unmatchedCommands_.count(path) != 0) return true;
  if (accountsKnown_ && userFilePaths_.count(path) != 0) return true;
  Reached named;
  if (reached == nullptr) {
    // A path named on a line: reached the same way as a walked name, so only a regular
    // file is ever opened.
    if (reach(path, named, walk) != NamedPath::Reached) return false;
    reached = &named;
  }
  if ((reached->status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  UniqueFd content(contentDescriptor(*reached, walk));
  return content.valid() && hasExecuteBitsFd(content.get()) && isScriptFileFd(content.get());
}

bool AutorunMonitor::recordEntry(AutorunEntry entry, Walk& walk, size_t& fromFile, const std::string& file) {
  if (fromFile == options_.limits.entriesPerFile) {
    noteLeftOut(walk, kFileInPart, systemPath(file));
    return false;
  }
  if (walk.account != nullptr && walk.account->entries == options_.limits.entriesPerAccount) {
    cutShort(walk, file, "items for one account this pass", options_.limits.entriesPerAccount);
    return false;
  }
  if (foundEntries_.size() == options_.limits.entriesPerPass) {
    passCutShort_ = true;
    cutShort(walk, file, "items this pass", options_.limits.entriesPerPass);
    return false;
  }
  ++fromFile;
  if (walk.account != nullptr) ++walk.account->entries;
  foundEntries_.push_back(std::move(entry));
  checkEntry(foundEntries_.back(), walk);
  return true;
}
