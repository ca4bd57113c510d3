// The callbacks the service body hands to the scanner (the hash-cache hooks) and to the cloud
// client, and the cloud reporting switch.
#pragma once

#include <cstdint>
#include <string>

class SettingsDatabase;

// Scanner hook 5: remembers the file as announced clean; its digests are computed by the cache.
void markCleanHook(const std::wstring& path, uint32_t generation, const std::string& cacheKey,
                   const std::string& cachePath, const uint8_t* sha256, const uint8_t* sha1,
                   const uint8_t* md5);
// Scanner hooks 6 and 7: true when the cache knows the file as clean and it has not changed.
bool queryCleanHook(const std::wstring& path, uint32_t generation, const std::string& cacheKey,
                    const std::string& cachePath);
bool queryCleanOnAccessHook(const std::wstring& path, const std::string& cachePath);
// Installs hooks 5 to 7 and leaves the others empty.
void installScannerHooks();

// Cloud client slot 1: the file's digests as lower-case hex.
bool cloudFileHashesCallback(const std::wstring& path, const void* unused1, const void* unused2,
                             std::string* md5, std::string* sha1, std::string* sha256);

// True when the cloud/EDR reporting is switched on at both levels.
bool isTelvoEnabled();
bool isTelvoEnabled(SettingsDatabase& settings);
