#pragma once

#include <string>

#include "cloud/FileDetails.h"

// Fills the facts of one file that EDR events carry, from the file system and the file hash
// cache. A file that vanished leaves sizes and times 0 and hashes empty; so does one named
// through a FUSE file system a user serves, which is never entered.

// The facts asked for a path named by an event: times, size, MD5, SHA-1 and SHA-256, the
// partition's storage type and total size, and the file identity. The kind stays 2.
FileDetails fileDetailsOfPath(const std::wstring& path);

// The facts of a file that was seen being scanned or written: as above with kind 0, and the
// file identity only when asked (the seen file has none, the executable of its process has).
FileDetails seenFileDetails(const std::string& path, bool withIdentity);
// The same without the identity, for the file the caller holds open under that path: read
// through the descriptor, whatever the path leads to by now.
FileDetails seenFileDetailsOf(int descriptor, const std::string& path);
