#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// File, time and random-number operations of the kind the Windows API offers, given their
// meaning on Linux.

// Progress callback of a copy: (bytes copied so far, total bytes, user data); returning
// kCopyStop asks the copy to stop.
using CopyProgressCallback = std::function<int(uint32_t copied, uint32_t total, void* userData)>;
constexpr int kCopyStop = 1;

// Copies in blocks of 65536 bytes. The copied count handed to the callback grows by the block
// size for every block, the last, shorter one included; the total is the source's size (low
// 32 bits), 0 without a callback. False when overwrite is false and the target is an existing
// regular file, when a file can't be opened, when the target is the source itself, when a
// read or write fails, and when the callback stopped the copy; a copy that did not complete
// leaves no target file behind. A new target is created readable by its owner only.
bool copyFileWithProgress(const std::string& source, const std::string& target, bool overwrite,
                          const CopyProgressCallback& callback, void* userData);
bool copyFileWithProgressWide(const std::wstring& source, const std::wstring& target, bool overwrite,
                              const CopyProgressCallback& callback, void* userData);

// True without copying when both files hold the same bytes; otherwise copies source over target.
bool copyFileIfDifferentWide(const std::wstring& source, const std::wstring& target);

// True when the path exists and the mode is 0, 1 or 2; permissions are not consulted. A path
// that leads onto a FUSE file system a user serves is not looked at and counts as missing (see
// pathReachable); so does a relative one.
bool accessPath(const std::string& path, uint32_t mode);
bool accessPathWide(const std::wstring& path, uint32_t mode);

// The first line (at most 1023 bytes, cut at CR or LF); empty when the file can't be opened.
std::string readFirstLine(const std::string& path);

// The per-file descriptive text of a path: always empty on Linux.
std::wstring emptyFileText(const std::wstring& path);

// Appends every regular file under the directory (by the listing's entry type, or lstat when
// the listing gives none; links and other types are skipped) and stores the list's size in the counter when one is
// given.
void listFilesRecursiveWide(const std::wstring& directory, std::vector<std::wstring>* files, uint32_t* counter);

// FILETIME (100 ns since 1601) to Unix seconds / milliseconds.
int64_t fileTicksToUnix(int64_t ticks);
int64_t fileTicksToUnixMs(int64_t ticks);
int64_t fileTimeToUnix(uint32_t low, uint32_t high);

// Time unit codes of currentTime; any other value means seconds.
constexpr int32_t kTimeMilliseconds = 1;
constexpr int32_t kTimeMicroseconds = 2;
constexpr int32_t kTimeSeconds = 0;

// Wall-clock time in the unit.
int64_t currentTime(int32_t unit);

// A number from low to high inclusive; low when low is not below high. Reseeds the C library's
// process-wide generator on every call.
int32_t randomInRange(int32_t low, int32_t high);

// n characters from '0'-'9', 'A'-'Z', 'a'-'z', drawn through randomInRange.
std::string randomAlnumString(size_t count);

// n characters of the 62-character alphabet from a generator of its own.
std::string randomBase62String(uint64_t count);

// The program's fixed text scramble: byte i is XORed with byte (i mod 5) of the key. It is its
// own inverse. Every writer and reader of scrambled texts uses this key.
constexpr uint8_t kScrambleKey[5] = {0x5A, 0xC3, 0x17, 0x8E, 0x61};
void unscrambleInPlace(std::string& text);
std::string unscrambleString(const uint8_t* bytes, size_t count);
std::wstring unscrambleToWide(const uint8_t* bytes, size_t count);

// XORs every byte with the low 8 bits of the value.
void xorBytes(std::string& text, int value);

// Length of the encoded Argon2 field (the encoded text followed by NUL padding).
constexpr size_t kArgon2EncodedLength = 108;

// Argon2id, version 0x10, 2 passes, 65536 KiB, 1 lane, 32-byte hash; the encoded result is all
// 108 bytes of the encoded field. False when the library reports an error.
bool hashPasswordArgon2(const std::string& password, const std::string& salt, std::string& encoded);

// True when the password matches the encoded hash (its first 108 characters).
bool verifyPasswordArgon2(const std::string& password, const std::string& encoded);
