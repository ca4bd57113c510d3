#pragma once

#include "scanner/archives/ArchiveListing.h"

struct ScanRequest;

// Queues the file the request just scanned (outside any archive) for the handler of seen
// files: its path, the archive listing's facts when the scan listed it as an archive, the
// requester, the access kind, the source and the time.
void postScannedFile(const ScanRequest& request, const ArchiveListing& listing);
