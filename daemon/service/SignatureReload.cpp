#include "service/SignatureReload.h"

#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/ThreadName.h"
#include "foundation/UniqueFd.h"
#include "scanner/caches/FileHashCache.h"
#include "scanner/core/Scanner.h"
#include "service/ServiceBody.h"
#include "protection/IOnAccessGuard.h"
#include "service/OnAccessGuardChoice.h"
#include "settings/ServiceHooks.h"
#include "signatures/SignatureBundle.h"
#include "generation/GenerationBuild.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool bundleFileIsReadable(const std::wstring& bundlePath) {
  // Never a FIFO's open that waits for a writer, nor a link.
  UniqueFd fd(openRegularFile(toUtf8(bundlePath)));
  if (!fd.valid()) return false;
  uint8_t header[SignatureBundle::kHeaderSize];
  size_t got = 0;
  while (got < sizeof header) {
    const ssize_t piece = read(fd.get(), header + got, sizeof header - got);
    if (piece == 0) break;  // shorter than a header: a bad file
    if (piece < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(piece);
  }
  return true;
}

namespace {

std::atomic<bool> reloadFailed{false};
std::atomic<bool> retryRunning{false};

void startRetry();

// Tries the reload again once a minute while it keeps failing, on a thread of its own: a build
// can take long, and the management thread and the timer must not wait for it.
void retryUntilCurrent() {
  setThreadName(pthread_self(), "signatureRetry");
  while (serviceRunning.load() && reloadFailed.load()) {
    for (int second = 0; second < kSignatureRetrySeconds && serviceRunning.load(); ++second)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!serviceRunning.load() || !reloadFailed.load()) break;
    std::fprintf(stderr, "%s | INFO  | Retrying the signature reload\n", logTimestamp());
    reloadSignatures();
  }
  retryRunning = false;
  // A failure that came while this thread was on its way out still gets its retry.
  if (serviceRunning.load() && reloadFailed.load()) startRetry();
}

void startRetry() {
  if (retryRunning.exchange(true)) return;
  try {
    std::thread(retryUntilCurrent).detach();
  } catch (const std::system_error&) {
    retryRunning = false;
  }
}

// The outcome of one reload, as the administrator needs to hear it.
void settle(const SignatureReloadActions& actions, bool failed, bool retry) {
  reloadFailed = failed;
  if (failed && retry) (actions.scheduleRetry ? actions.scheduleRetry : startRetry)();
  const bool inService =
      actions.signaturesInService ? actions.signaturesInService() : Scanner::signaturesInService(nullptr);
  if (!inService)
    std::fprintf(stderr, "%s | ERROR | No usable signatures: files are not scanned until a bundle loads\n",
                 logTimestamp());
}

// What a failed load leaves scanning: after a restart there may be nothing to keep.
const char* whatStaysInService(bool signaturesInService) {
  return signaturesInService ? "the previous signatures stay in service" : "and no previous signatures are in service";
}

void removeLeftover(const std::wstring& name) {
  const std::string path = toUtf8(dataDirectory + name);
  if (unlink(path.c_str()) == 0) logLine("INFO ", "Removed %s, left by an interrupted update\n", path.c_str());
}

}  // namespace

bool signaturesNotCurrent() { return reloadFailed.load(); }

void removeInterruptedUpdateFiles() {
  for (const wchar_t* name : {L"vexo_101.dat", L"vexo_103.dat", L"vexo_103_2.dat"}) removeLeftover(name);
  Scanner::removeInterruptedBuild();
}

void reloadSignatures(const std::wstring& bundlePath, IOnAccessGuard* guard, const SignatureReloadActions& actions) {
  std::fprintf(stderr, "%s | INFO  | Reload Signatures\n", logTimestamp());
  const auto initNoSig = actions.initNoSig ? actions.initNoSig : [] { return Scanner::initNoSig(); };
  const auto inService = [&] {
    return actions.signaturesInService ? actions.signaturesInService() : Scanner::signaturesInService(nullptr);
  };

  uint32_t fts = 0, fv1 = 0, fv2 = 0;
  bool readable = SignatureBundle::peekHeader(bundlePath, &fts, &fv1, &fv2);
  // A failed peek is asked again once the file proved readable: the first try may have met
  // a passing failure that has cleared since.
  if (!readable && bundleFileIsReadable(bundlePath)) {
    readable = SignatureBundle::peekHeader(bundlePath, &fts, &fv1, &fv2);
    if (!readable) {
      initNoSig();
      // Only a file that was read and found bad is removed; the only bundle must not be
      // lost to a full descriptor table or a failing disk.
      unlink(toUtf8(bundlePath).c_str());
      debugTrace("Open bundle failed, deleted!\n");
      std::fprintf(stderr, "%s | ERROR | The signature bundle is not a bundle and was deleted\n", logTimestamp());
      signatureBundleVersion = 0;
      settle(actions, false, false);
      return;
    }
  } else if (!readable) {
    struct stat status;
    const bool missing = stat(toUtf8(bundlePath).c_str(), &status) != 0 && errno == ENOENT;
    // A bundle that is there but can't be read right now never takes working signatures
    // out of service; it is tried again.
    if (missing || !inService()) initNoSig();
    if (!missing)
      std::fprintf(stderr, "%s | ERROR | Signature bundle could not be read, kept in place\n", logTimestamp());
    signatureBundleVersion = 0;
    settle(actions, !missing, !missing);
    return;
  }

  bool built = false;
  bool retry = false;
  {
    SignatureBundle bundle;
    const bool opened = actions.openBundle ? actions.openBundle(bundle, bundlePath) : bundle.open(bundlePath);
    if (opened) {
      std::vector<SignatureBundle*> bundles{&bundle};
      std::string why;
      // A build that throws on a malformed entry keeps the previous database current
      // instead of ending the worker.
      try {
        built = actions.initBundle ? actions.initBundle(bundles) : Scanner::initBundle(bundles);
        if (!built) why = actions.initBundle ? "the build gave up" : Scanner::lastBuildFailure();
      } catch (const std::exception& error) {
        why = error.what();
      }
      if (built) {
        signatureBundleVersion = fts;
      } else {
        logLine("ERROR", "Signature build failed, %s: %s\n", whatStaysInService(inService()), why.c_str());
        retry = true;
      }
    } else if (bundleFileIsReadable(bundlePath)) {
      std::fprintf(stderr,
                   "%s | ERROR | Signature bundle refused (damaged, not signed or signed by an unknown key), "
                   "%s\n",
                   logTimestamp(), whatStaysInService(inService()));
    } else {
      std::fprintf(stderr, "%s | ERROR | Signature bundle could not be read, kept in place\n", logTimestamp());
      retry = true;
    }
    bundle.close();
  }

  if (guard != nullptr) guard->clearCleanPaths();
  if (actions.clearHashCache)
    actions.clearHashCache();
  else
    FileHashCache::instance().clear();
  settle(actions, !built, retry);
}

void reloadSignatures() { reloadSignatures(dataDirectory + L"vexo_003.dat", activeAccessGuard, {}); }
