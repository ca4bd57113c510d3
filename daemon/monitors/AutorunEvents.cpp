#include "monitors/AutorunEvents.h"

#include "foundation/FileHelpers.h"
#include "foundation/Portability.h"
#include "foundation/SystemFacts.h"
#include "foundation/SystemRoot.h"
#include "foundation/TextEncoding.h"
#include "monitors/MonitorFrame.h"
#include "scanner/FileHashCache.h"

namespace {

constexpr EventCategory kCategoryRepository = 1;
constexpr EventObjectType kTypeAutorun = 6;
constexpr EventEngine kEngineAutorunScanner = 16;

}  // namespace

EventDocument makeAutorunEvent(EventTrigger trigger, const AutorunItem& item)
{
    EventHeader header =
        monitorEventHeader(kCategoryRepository, kTypeAutorun, trigger, kEngineAutorunScanner);
    EventDocument event = serializeEventHeader(header);
    event["From"] = nlohmann::json::object();
    event["To"] = nlohmann::json{{"Autorun", serializeCronJob(item)}};
    event["Detail"] = nlohmann::json::object();
    return event;
}

void fillAutorunFileFacts(const std::string& path, FileDetails& file, bool hash)
{
    const std::string local = systemPath(path);
    file.path = fromUtf8(path);
    file.size = getFileSize(local);
    getFileTimes(local, file.accessedTime, file.modifiedTime);
    file.partition.storageType = getPathStorageType(local);
    file.partition.totalSize = static_cast<int64_t>(getTotalSpace(local));
    if (hash)
        FileHashCache::instance().hashesOf(local, &file.hashes.sha1, &file.hashes.sha256,
                                           &file.hashes.md5, nullptr, nullptr);
    getFileIdentity(local, file.fileIdentity);
}
