/*
 * Thin adapters that pass calls on to the file hash cache or the settings.
 */
#include "service/ServiceCallbacks.h"

#include "scanner/caches/FileHashCache.h"
#include "scanner/core/Scanner.h"
#include "scanner/caches/CleanFileCache.h"
#include "settings/SettingsDatabase.h"

void installScannerHooks() { Scanner::setCleanCache(&fileHashCleanCache()); }

bool cloudFileHashesCallback(const std::wstring& path, const void*, const void*, std::string* md5, std::string* sha1,
                             std::string* sha256) {
  // The digests go in as sha1, sha256, md5; all are string pointers, so a swap would compile
  // unnoticed.
  return FileHashCache::instance().hashesOfWide(path, sha1, sha256, md5, nullptr, nullptr);
}

bool isTelvoEnabled(SettingsDatabase& settings) {
  // A missing key counts as 0, so both must be stored as 1.
  return settings.getInt("CC.Telvo.Enabled", 0) == 1 && settings.getInt("Telvo.Enabled", 0) == 1;
}

bool isTelvoEnabled() { return isTelvoEnabled(*SettingsDatabase::instance()); }
