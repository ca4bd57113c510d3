#pragma once

#include <string>

// Free space below which the data directory counts as full: quarantine copies, database
// writes and archive extractions there are then bound to fail.
constexpr unsigned long long kDataDirectoryFullBelowBytes = 1048576;

// True while the file system of the folder has less than kDataDirectoryFullBelowBytes left
// for the daemon (root, so its reserved blocks count) or no free inode; false when it can't be
// looked at.
bool folderIsFull(const std::string& folder);

// The same for the process-wide data directory.
bool dataDirectoryIsFull();
