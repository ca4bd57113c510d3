#pragma once

#include <chrono>
#include <cstdint>

#include "cloud/FileDetails.h"
#include "monitors/ProcessRecord.h"

// Digests are taken of a program, or of a file an autostart entry, a crontab or a unit names, of
// at most this many bytes, within this time: a file a user makes huge or sparse, or serves
// slowly, costs the daemon no more than that. Such a file's facts carry no digests, as those of
// a file that cannot be read.
constexpr int64_t kProgramDigestByteLimit = 256LL << 20;
constexpr std::chrono::seconds kProgramDigestTimeLimit{10};

// The digests of the file open at `fd`, of `size` bytes as checked, within the bounds above;
// none past them, or when it cannot be read.
FileHashes boundedDigestsOf(int fd, int64_t size);

// The file facts of the program a process runs that process and connection events carry: path,
// size, times, the partition's storage type and total size, MD5, SHA-1 and SHA-256 (when
// `hash`) and the file identity. The kind is the caller's.
//
// The path is the record's text of the process's "exe" link, as reported; the daemon never opens
// it, since a user can make that name lead elsewhere (a link named "<path> (deleted)", a path in
// the user's own mount namespace). The facts are read through the process's own image:
// "/proc/<pid>/exe" reached (O_PATH, which asks no file system anything), then opened through
// that descriptor, which hands over the very file the process maps, and only when that is a
// regular file with the device and inode the record took. A program that cannot be opened so
// (the process ended, or now runs another file) has the facts kept of that same file when there
// are any, else those of an unreadable file: all but the path at their defaults. So has a
// program on a FUSE file system a user serves, which is never opened (see UserServedMounts.h).
//
// Every event of a process names its program and its parent's, and a busy host starts the same
// few programs over and over: the facts are kept per file (device, inode, size, change and
// modification times), the partition's for a minute.
void fillProgramFacts(const ProcessRecord& record, FileDetails& file, bool hash);
// The same through the image as the caller reached it: `image` an O_PATH descriptor of the
// process's "/proc/<pid>/exe", or -1 when that could not be reached.
void fillProgramFactsOfImage(int image, const ProcessRecord& record, FileDetails& file, bool hash);
