#include "monitors/AutorunEvents.h"

#include "foundation/AccountPath.h"
#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/SystemFacts.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "monitors/MonitorFrame.h"
#include "scanner/caches/FileHashCache.h"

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

void fillAutorunFileFacts(const std::string& path, FileDetails& file, bool hash) {
  const std::string local = systemPath(path);
  file.path = fromUtf8(path);
  file.size = getFileSize(local);
  getFileTimes(local, file.accessedTime, file.modifiedTime);
  file.partition.storageType = getPathStorageType(local);
  file.partition.totalSize = static_cast<int64_t>(getTotalSpace(local));
  if (hash)
    FileHashCache::instance().hashesOf(local, &file.hashes.sha1, &file.hashes.sha256, &file.hashes.md5, nullptr,
                                       nullptr);
  getFileIdentity(local, file.fileIdentity);
}

bool fillFactsOfOpenFile(const std::string& path, int fd, const struct stat& status, FileDetails& file, bool hash) {
  if (fd < 0) return false;
  file.path = fromUtf8(path);
  file.size = status.st_size;
  file.accessedTime = status.st_atime;
  file.modifiedTime = status.st_mtime;
  file.partition.storageType = getPathStorageType(systemPath(path));
  file.partition.totalSize = static_cast<int64_t>(getTotalSpaceFd(fd));
  getFileIdentityFd(fd, file.fileIdentity);
  // The digests of the very file opened: a path would be looked up again.
  if (hash)
    FileHashCache::computeDigests("/proc/self/fd/" + std::to_string(fd), &file.hashes.md5, &file.hashes.sha1,
                                  &file.hashes.sha256, nullptr);
  return true;
}

bool fillNamedFileFacts(const std::string& path, uid_t account, FileDetails& file, bool hash) {
  if (account == 0) {
    if (!accessPath(systemPath(path), 0)) return false;
    fillAutorunFileFacts(path, file, hash);
    return true;
  }
  struct stat status {};
  UniqueFd opened(openAsAccount(path, AccountRights::ofUser(account), &status));
  return fillFactsOfOpenFile(path, opened.get(), status, file, hash);
}
