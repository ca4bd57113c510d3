#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// Storage type of the file system that holds a path.
using StorageType = int32_t;
constexpr StorageType kStorageUnknown = 0;
constexpr StorageType kStorageRemovable = 1;
constexpr StorageType kStorageFixed = 2;
constexpr StorageType kStorageNetwork = 3;
constexpr StorageType kStorageOptical = 4;
constexpr StorageType kStorageRamDisk = 5;

// Base-10 value of the leading number; 0 for an empty text, a text with a character outside
// "-0123456789", a '-' anywhere but first, a text without a leading number ("-", "--5") and a
// value outside the signed 32-bit range.
int32_t parseIntStrict(const std::string& text);

// A new random (version 4) UUID in its 36-character lower-case form.
std::string newUuidString();

// LOGNAME, else USER, from the environment; empty when neither is set.
std::wstring getLoginName();

// Copies without leading / trailing characters for which isspace is true.
std::string trimLeft(const std::string& text);
std::string trimRight(const std::string& text);

// Minutes that, added to local time, give UTC (UTC+05:30 gives -330). Daylight saving time is
// deliberately not taken into account.
int32_t getUtcBiasMinutes();

// The abbreviation of the standard-time zone after tzset (UTC, CET, ...).
std::string getTimeZoneName();

// The path-taking facts below follow links as stat(2) does, but never look anything up on a FUSE
// file system a user serves (see UserServedMounts.h): a path that leads onto one has the facts
// of one whose status cannot be taken.

// Access and modification time in whole seconds; false and outputs untouched when stat fails.
bool getFileTimes(const std::string& path, int64_t& accessTime, int64_t& modificationTime);

// Leading one bits of the mask (network byte order), most significant first; ones after the
// first zero do not count.
int32_t netmaskPrefixLength(uint32_t netmaskNetworkOrder);

// Storage type of the file system that holds the path; the longest mount directory that is a
// textual prefix of the path wins, a later entry among equally long ones.
StorageType getPathStorageType(const std::string& path);
// The same for a path whose file the caller already holds, from the mount table alone: the path
// is not looked up again, so a file system mounted on its way since (a user's, say) is not asked.
StorageType storageTypeOfMountedPath(const std::string& path);

// f_frsize times f_blocks of statvfs; 0 when statvfs fails.
uint64_t getTotalSpace(const std::string& path);
// The same of the file system an open descriptor lies on.
uint64_t getTotalSpaceFd(int fd);

// True when /sys/class/power_supply/BAT<n>/present (n = 0..9) is a regular file.
bool hasBattery();

// The hardware address of the IPv4 address text in /proc/net/arp; empty when not listed.
std::string getMacForIp(const std::string& ipAddress);

// Decimal inode number followed by the first word of the file-system id (signed, widened and
// printed unsigned). False when stat or statfs fails.
bool getFileIdentity(const std::string& path, std::string& identity);
// The same of the file an open descriptor holds.
bool getFileIdentityFd(int fd, std::string& identity);

// The leftmost absolute path in a command line; empty when there is none.
std::string extractPathFromCommandLine(const std::string& commandLine);

// Lower-case hex digest of a regular file's content; empty when the path is not a regular file
// or the file cannot be read to its end.
std::string md5FileHex(const std::string& path);
std::string sha1FileHex(const std::string& path);
std::string sha256FileHex(const std::string& path);
std::string sha512FileHex(const std::string& path);
// The same of the bytes behind an open descriptor, read from its start whatever its offset:
// the very file the caller holds, not whatever a path names by then.
std::string sha256DescriptorHex(int fd);

// False when the output is absent or the digest fails; otherwise the 64 lower-case hex digits
// of the SHA-256 of the bytes.
bool sha256TextHex(const std::string& bytes, std::string* output);

// The JSON text of the value, indented when asked; characters outside ASCII are written as
// they are. Invalid UTF-8 in a text is replaced rather than failing.
std::string jsonToText(const nlohmann::json& value, bool indent);
