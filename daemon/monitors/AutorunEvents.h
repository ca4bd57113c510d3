#pragma once

#include "cloud/AutorunItem.h"
#include "cloud/EventDocument.h"
#include "cloud/EventHeader.h"
#include "cloud/FileDetails.h"
#include "foundation/AccountPath.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// The envelope the cron and services monitors share: an Autorun event of the repository
// category from the autorun scanner, with the item under "To".
EventDocument makeAutorunEvent(EventTrigger trigger, const AutorunItem& item);

// The facts of a file named by a system path (taken under the settable system root): size,
// times, storage, identity and, when `hash` is set, its digests. The record names the path as
// given. The file is reached as monitors/SystemPaths.h says and its facts are those of the very
// file reached, from its descriptor; a file that cannot be reached (missing, or on a FUSE file
// system a user serves) leaves every fact but the path at its default. How reaching it went.
NamedPath fillAutorunFileFacts(const std::string& path, FileDetails& file, bool hash);

// The same facts of a file already opened for reading, taken from its descriptor; the digests
// are those of that very file. False (nothing filled) for no descriptor.
bool fillFactsOfOpenFile(const std::string& path, int fd, const struct stat& status, FileDetails& file, bool hash);

// The facts of a file that a file of `account` names (a crontab's command). Root's files name
// what they name, when it can be reached (monitors/SystemPaths.h). Any other account's name is
// reached with that account's rights only: a file it could not read itself, one behind a link a
// user made, or anything but a regular file gives no facts at all and is never opened. Nothing
// on a FUSE file system a user serves is ever asked. False when nothing was filled.
bool fillNamedFileFacts(const std::string& path, uid_t account, FileDetails& file, bool hash);
