#pragma once

#include "protection/SeenFileRecord.h"
#include "scanner/archives/ArchiveListing.h"

struct ScanRequest;

// Queues the file the request just scanned (outside any archive) for the handler of seen
// files: its path, the archive listing's facts when the scan listed it as an archive, the
// requester, the access kind, the source and the time.
void postScannedFile(const ScanRequest& request, const ArchiveListing& listing);
// The record postScannedFile queues. For a file the request holds open (a guard's scan) it
// carries that file's identity, so that the report is of the file scanned, not of whatever its
// name leads to when the record's turn comes.
SeenFileRecord scannedFileRecord(const ScanRequest& request, const ArchiveListing& listing);
