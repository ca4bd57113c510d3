#pragma once

#include "cloud/AutorunItem.h"
#include "cloud/EventDocument.h"
#include "cloud/EventHeader.h"
#include "cloud/FileDetails.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// The envelope the cron and services monitors share: an Autorun event of the repository
// category from the autorun scanner, with the item under "To".
EventDocument makeAutorunEvent(EventTrigger trigger, const AutorunItem& item);

// The facts of a file named by a system path (taken under the settable system root): size,
// times, storage, identity and, when `hash` is set, its digests through the file hash cache.
// The record names the path as given.
void fillAutorunFileFacts(const std::string& path, FileDetails& file, bool hash);

// The same facts of a file already opened for reading, taken from its descriptor; the digests
// are those of that very file. False (nothing filled) for no descriptor.
bool fillFactsOfOpenFile(const std::string& path, int fd, const struct stat& status, FileDetails& file, bool hash);

// The facts of a file that a file of `account` names (a crontab's command). Root's files name
// what they name, when it exists. Any other account's name is reached with that account's
// rights only: a file it could not read itself, one behind a link a user made, or anything but
// a regular file gives no facts at all and is never opened. False when nothing was filled.
bool fillNamedFileFacts(const std::string& path, uid_t account, FileDetails& file, bool hash);
