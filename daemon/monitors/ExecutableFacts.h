#pragma once

#include <string>

#include "cloud/FileDetails.h"

// The file facts of a process's program that process and connection events carry: path, size,
// times, the partition's storage type and total size, MD5, SHA-1 and SHA-256 (when `hash`) and
// the file identity. The kind is the caller's. A program that cannot be looked at ("-", or gone)
// leaves all but the path at their defaults.
//
// Every event of a process names its program and its parent's, and a busy host starts the same
// few programs over and over: what is taken from the file system beyond one stat of the path
// is kept for a short while per file (device, inode, size, change and modification times), so
// a changed or replaced program is looked at anew.
void fillExecutableFacts(const std::string& path, FileDetails& file, bool hash);
