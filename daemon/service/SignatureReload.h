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
  // Whether the scanner's current database holds signatures.
  std::function<bool()> signaturesInService;
  // Asks for another reload within a minute; the service's retry thread when empty.
  std::function<void()> scheduleRetry;
};

// Reloads from "vexo_003.dat" in the data directory; callers: the service at start-up, the
// management client after an update, and the retry that follows a failed reload.
void reloadSignatures();
void reloadSignatures(const std::wstring& bundlePath, IOnAccessGuard* guard, const SignatureReloadActions& actions);

// True while the installed bundle is not what the scanner uses: the last reload refused it or
// could not build or read it. Cleared by the next reload that puts it in service.
bool signaturesNotCurrent();

// How often a failed reload is tried again while it keeps failing.
constexpr int kSignatureRetrySeconds = 60;

// Removes what interrupted updates and builds leave in the data directory (received bundles and
// patches, the patch work copy, a half-written generation), with a log line for each. Called at
// start, before the first reload; nothing else uses these files at that point.
void removeInterruptedUpdateFiles();

// True when the file could be opened and read to its end or through a whole header. After a
// header that failed to parse, this tells a bad file from a passing failure to reach it
// (descriptors exhausted, an I/O error, no access).
bool bundleFileIsReadable(const std::wstring& bundlePath);
