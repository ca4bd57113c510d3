#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

struct MountServer;

// Kind of init system that started the machine: 0 none recognised, 1 systemd, 2 upstart or a
// classic init.
using InitSystem = int32_t;
constexpr InitSystem kInitSystemNone = 0;
constexpr InitSystem kInitSystemSystemd = 1;
constexpr InitSystem kInitSystemClassic = 2;

// Directories the daemon makes hold its databases and their secrets: owner only.
constexpr mode_t kPrivateDirectoryMode = 0700;
// Files the daemon creates in them.
constexpr mode_t kPrivateFileMode = 0600;

// Login name of the effective user; empty when the user database has no entry.
std::wstring getCurrentUserName();

// Account name of a user id; empty for a negative id or one the user database doesn't hold.
std::wstring userNameOfUid(int32_t uid);

// Target of /proc/<pid>/exe (at most 4095 bytes); empty when the link can't be read.
std::string getProcessExePath(int32_t processId);

// Target of /proc/self/fd/<fd> (at most 4095 bytes); empty when the link can't be read.
std::string getFdPath(int32_t fd);

// Deletes the path: a directory tree depth-first, anything else as a single entry. Symbolic
// links are removed as links and never followed, at the top or inside the tree. Failures of
// single removals are ignored.
void removeRecursive(const std::string& path);
void removeRecursiveWide(const std::wstring& path);

// st_size; 0 when stat fails or the path leads onto a FUSE file system a user serves, which is
// never asked.
int64_t getFileSize(const std::string& path);
// st_size of fstat; -1 when fstat fails.
int64_t getFileSizeFd(int fd);

// The part after the last '/'; the whole text without '/'; empty when the text ends in '/'.
std::string baseName(const std::string& path);
std::wstring baseNameWide(const std::wstring& path);

// The part before the last '.'; the whole text without '.'.
std::string stripExtension(const std::string& text);

// Drops characters at the end until the last one is '/' or the text is empty.
std::string dirNameWithSlash(const std::string& path);

// The path with its links, "." and ".." resolved (as realpath does, but never looking anything
// up on a mount a user serves); the text unchanged when it can't be resolved, so that the status
// query that follows fails, or finds the user's mount, and the caller's branch ends there.
// `userServed`, when given, is filled (its userServed set) when the resolution stopped because
// the way leads onto such a mount, so that the caller can say so instead of passing over it.
std::string resolvedPath(const std::string& path, MountServer* userServed = nullptr);

// True when the path is a directory, or did not exist and was made (one level) with the mode.
bool ensureDirectory(const std::string& path, mode_t mode = kPrivateDirectoryMode);
bool ensureDirectoryWide(const std::wstring& path, mode_t mode = kPrivateDirectoryMode);

// Moves the source to directory + fileName (the caller supplies the '/'), replacing an
// existing target in one step. Returns the target, or an empty text on failure.
std::string moveIntoDirectory(const std::string& source, const std::string& directory, const std::string& fileName);

// "{ a - b - c }" for two or more elements, cut to limit - 10 characters plus "..." when the
// joined text is longer than the limit; the element itself for one; empty for none.
std::wstring joinForDisplay(const std::set<std::wstring>& items, int32_t limit);

// Replaces the first occurrence of pattern in the NUL-terminated buffer; the caller guarantees
// room for a longer result.
void replaceFirstInPlace(char* buffer, const char* pattern, const char* replacement);

bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);
bool isRegularFileWide(const std::wstring& path);

// The text without the first occurrence of pattern, decoded from UTF-8.
std::wstring eraseFirstToWide(const std::string& text, const std::string& pattern);

// Opens for reading a file the daemon reads by a configured name (settings files, certificates,
// keys, bundles): the open never follows a link nor waits for a FIFO's writer, and the kind is
// checked on the very descriptor returned (blocking again). -1 with errno for a missing file
// (ENOENT), a symbolic link (ELOOP), anything but a regular file (EINVAL) or another failure;
// refusal then says why in words.
int openRegularFile(const std::string& path, std::string* refusal = nullptr);

// f_frsize times f_bavail of statvfs; 0 when statvfs fails.
uint64_t getAvailableSpace(const std::string& path);

// The first mount point in /proc/mounts order that is a textual prefix of the path; empty when
// none is or the table can't be read.
std::wstring findMountPointWide(const std::wstring& path);

// Recognises the init system from the target of /proc/1/exe.
bool detectInitSystem(InitSystem& kind);
