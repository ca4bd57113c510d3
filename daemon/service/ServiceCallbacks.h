// What the service body hands to the scanner (its file hash cache) and to the cloud client, and
// the cloud reporting switch.
#pragma once

#include <cstdint>
#include <string>

class SettingsDatabase;

// Makes the scanner ask and fill the process-wide file hash cache.
void installScannerHooks();

// Cloud client slot 1: the file's digests as lower-case hex.
bool cloudFileHashesCallback(const std::wstring& path, const void* unused1, const void* unused2, std::string* md5,
                             std::string* sha1, std::string* sha256);

// True when the cloud/EDR reporting is switched on at both levels.
bool isTelvoEnabled();
bool isTelvoEnabled(SettingsDatabase& settings);
