/*
 * Packs what a scan request and its archive listing know about a file into one record and queues
 * that with the file change dispatcher.
 */
#include "service/SeenFilePost.h"

#include <sys/stat.h>

#include <ctime>
#include <utility>

#include "protection/FileChangeDispatcher.h"
#include "service/ScanRequest.h"

SeenFileRecord scannedFileRecord(const ScanRequest& request, const ArchiveListing& listing) {
  SeenFileRecord record;
  record.path = request.currentPath();
  record.archiveFormat = listing.formatName;
  record.archiveUnpackedSize = static_cast<int64_t>(listing.unpackedSize);
  record.archivePackedSize = static_cast<int64_t>(listing.packedSize);
  record.pid = request.process.pid;
  record.kind = request.accessKind;
  record.source = request.source;
  record.timeQueued = static_cast<int64_t>(std::time(nullptr));
  // Asks the descriptor, not the path, so a rename since the open can't change the answer. If
  // fstat fails, the record goes without an identity.
  if (struct stat held{}; request.openedDescriptor >= 0 && ::fstat(request.openedDescriptor, &held) == 0)
    record.holdIdentityOf(held);
  return record;
}

void postScannedFile(const ScanRequest& request, const ArchiveListing& listing) {
  FileChangeDispatcher::instance().postSeenFile(scannedFileRecord(request, listing));
}
