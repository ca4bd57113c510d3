#include "service/ServiceCallbacks.h"

#include "foundation/StringHelpers.h"
#include "scanner/FileHashCache.h"
#include "scanner/Scanner.h"
#include "scanner/ScannerHooks.h"
#include "settings/SettingsDatabase.h"

void markCleanHook(const std::wstring& path, uint32_t, const std::string&, const std::string&,
                   const uint8_t* sha256, const uint8_t* sha1, const uint8_t* md5)
{
    // All three or none: the cache computes them itself from an empty set.
    if (!sha256 || !sha1 || !md5) {
        FileHashCache::instance().markCleanWide(path, "", "", "", 1, "");
        return;
    }
    const auto hex = [](const uint8_t* digest, int length) { return toLower(toHexString(digest, length)); };
    FileHashCache::instance().markCleanWide(path, hex(sha1, 20), hex(sha256, 32), hex(md5, 16), 1, "");
}

bool queryCleanHook(const std::wstring& path, uint32_t, const std::string&, const std::string&)
{
    return FileHashCache::instance().isKnownCleanWide(path);
}

bool queryCleanOnAccessHook(const std::wstring& path, const std::string&)
{
    return FileHashCache::instance().isKnownCleanWide(path);
}

void installScannerHooks()
{
    ScannerHooks hooks;
    hooks.markClean = markCleanHook;
    hooks.isKnownClean = queryCleanHook;
    hooks.isKnownCleanOnAccess = queryCleanOnAccessHook;
    Scanner::setHooks(hooks);
}

bool cloudFileHashesCallback(const std::wstring& path, const void*, const void*, std::string* md5,
                             std::string* sha1, std::string* sha256)
{
    return FileHashCache::instance().hashesOfWide(path, sha1, sha256, md5, nullptr, nullptr);
}

bool isTelvoEnabled(SettingsDatabase& settings)
{
    return settings.getInt("CC.Telvo.Enabled", 0) == 1 && settings.getInt("Telvo.Enabled", 0) == 1;
}

bool isTelvoEnabled()
{
    return isTelvoEnabled(*SettingsDatabase::instance());
}
