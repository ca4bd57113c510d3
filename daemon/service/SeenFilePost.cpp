#include "service/SeenFilePost.h"

#include <utility>

#include "protection/FileChangeDispatcher.h"
#include "service/ScanRequest.h"

#include <ctime>

void postScannedFile(const ScanRequest& request, const ArchiveListing& listing) {
  SeenFileRecord record;
  record.path = request.currentPath();
  record.archiveFormat = listing.formatName;
  record.archiveUnpackedSize = static_cast<int64_t>(listing.unpackedSize);
  record.archivePackedSize = static_cast<int64_t>(listing.packedSize);
  record.pid = request.process.pid;
  record.kind = request.accessKind;
  record.source = request.source;
  record.timeQueued = static_cast<int64_t>(std::time(nullptr));
  FileChangeDispatcher::instance().postSeenFile(std::move(record));
}
