#include "monitors/AutorunEvents.h"

#include "foundation/AccountPath.h"
#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/SystemFacts.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "monitors/ExecutableFacts.h"
#include "monitors/MonitorFrame.h"
#include "monitors/SystemPaths.h"

#include <sys/stat.h>

namespace {

constexpr EventCategory kCategoryRepository = 1;
constexpr EventObjectType kTypeAutorun = 6;
constexpr EventEngine kEngineAutorunScanner = 16;

}  // namespace

EventDocument makeAutorunEvent(EventTrigger trigger, const AutorunItem& item) {
  EventHeader header = monitorEventHeader(kCategoryRepository, kTypeAutorun, trigger, kEngineAutorunScanner);
  EventDocument event = serializeEventHeader(header);
  event["From"] = nlohmann::json::object();
  event["To"] = nlohmann::json{{"Autorun", serializeCronJob(item)}};
  event["Detail"] = nlohmann::json::object();
  return event;
}

namespace {

// Everything but the digests comes from the status taken through the descriptor and from the
// descriptor itself; the storage type goes by the path's text in the mount table, never by a
// lookup of the path, which a mount made on its way since would answer.
void fillFromDescriptor(const std::string& path, int fd, const struct stat& status, FileDetails& file) {
  file.path = fromUtf8(path);
  file.size = status.st_size;
  file.accessedTime = status.st_atime;
  file.modifiedTime = status.st_mtime;
  file.partition.storageType = storageTypeOfMountedPath(systemPath(path));
  file.partition.totalSize = static_cast<int64_t>(getTotalSpaceFd(fd));
  getFileIdentityFd(fd, file.fileIdentity);
}

// The digests of the very file held open, whose size was checked: neither a name nor the
// descriptor's link is looked up again. Within the programs' bounds: an autostart entry, a
// crontab or a unit of a user's can name a huge or sparse file of theirs, and a pass would spend
// its time reading it.
void fillDigests(int fd, const struct stat& status, FileDetails& file) {
  file.hashes = boundedDigestsOf(fd, status.st_size);
}

}  // namespace

NamedPath fillAutorunFileFacts(const std::string& path, FileDetails& file, bool hash) {
  file.path = fromUtf8(path);
  const ReachedName reached = reachSystemPath(path);
  if (reached.check != NamedPath::Reached) return reached.check;
  fillFromDescriptor(path, reached.fd.get(), reached.status, file);
  if (hash) {
    const UniqueFd content(openReachedRegularFile(reached));
    if (content.valid()) fillDigests(content.get(), reached.status, file);
  }
  return NamedPath::Reached;
}

bool fillFactsOfOpenFile(const std::string& path, int fd, const struct stat& status, FileDetails& file, bool hash) {
  if (fd < 0) return false;
  fillFromDescriptor(path, fd, status, file);
  if (hash) fillDigests(fd, status, file);
  return true;
}

bool fillNamedFileFacts(const std::string& path, uid_t account, FileDetails& file, bool hash) {
  if (account == 0) {
    FileDetails facts;
    if (fillAutorunFileFacts(path, facts, hash) != NamedPath::Reached) return false;
    file = std::move(facts);
    return true;
  }
  struct stat status {};
  UniqueFd opened(openAsAccount(path, AccountRights::ofUser(account), &status));
  return fillFactsOfOpenFile(path, opened.get(), status, file, hash);
}
