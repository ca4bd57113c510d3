// The signature reload: turns the bundle on disk into the scanner's current database.
#pragma once

#include <functional>
#include <string>
#include <vector>

class IOnAccessGuard;
class SignatureBundle;

// The steps the reload hands off; empty members take the service's own.
struct SignatureReloadActions {
    // Opens (and validates) the bundle; SignatureBundle::open when empty.
    std::function<bool(SignatureBundle&, const std::wstring&)> openBundle;
    std::function<bool(const std::vector<SignatureBundle*>&)> initBundle;
    std::function<bool()> initNoSig;
    // Forgets every "known clean" file of the hash cache.
    std::function<void()> clearHashCache;
};

// Reloads from "vexo_003.dat" in the data directory; callers: the service at start-up and the
// management client after an update.
void reloadSignatures();
void reloadSignatures(const std::wstring& bundlePath, IOnAccessGuard* guard,
                      const SignatureReloadActions& actions);

// True when the file could be opened and read to its end or through a whole header. After a
// header that failed to parse, this tells a bad file from a passing failure to reach it
// (descriptors exhausted, an I/O error, no access).
bool bundleFileIsReadable(const std::wstring& bundlePath);
