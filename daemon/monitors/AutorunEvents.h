#pragma once

#include "cloud/AutorunItem.h"
#include "cloud/EventDocument.h"
#include "cloud/EventHeader.h"
#include "cloud/FileDetails.h"

#include <string>

// The envelope the cron and services monitors share: an Autorun event of the repository
// category from the autorun scanner, with the item under "To".
EventDocument makeAutorunEvent(EventTrigger trigger, const AutorunItem& item);

// The facts of a file named by a system path (taken under the settable system root): size,
// times, storage, identity and, when `hash` is set, its digests through the file hash cache.
// The record names the path as given.
void fillAutorunFileFacts(const std::string& path, FileDetails& file, bool hash);
