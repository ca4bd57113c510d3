#include "service/SignatureReload.h"

#include "foundation/Log.h"
#include "foundation/ServiceValues.h"
#include "foundation/TextEncoding.h"
#include "foundation/UniqueFd.h"
#include "scanner/caches/FileHashCache.h"
#include "protection/IOnAccessGuard.h"
#include "service/OnAccessGuardChoice.h"
#include "settings/ServiceHooks.h"
#include "signatures/SignatureBundle.h"
#include "signatures/generation/GenerationBuild.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool bundleFileIsReadable(const std::wstring& bundlePath)
{
    UniqueFd fd(open(toUtf8(bundlePath).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    uint8_t header[SignatureBundle::kHeaderSize];
    size_t got = 0;
    while (got < sizeof header) {
        const ssize_t piece = read(fd.get(), header + got, sizeof header - got);
        if (piece == 0)
            break;  // shorter than a header: a bad file
        if (piece < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(piece);
    }
    return true;
}

void reloadSignatures(const std::wstring& bundlePath, IOnAccessGuard* guard,
                      const SignatureReloadActions& actions)
{
    std::fprintf(stderr, "%s | INFO  | Reload Signatures\n", logTimestamp());
    const auto initNoSig = actions.initNoSig ? actions.initNoSig : [] { return Scanner::initNoSig(); };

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
            signatureBundleVersion = 0;
            return;
        }
    } else if (!readable) {
        initNoSig();
        struct stat status;
        if (stat(toUtf8(bundlePath).c_str(), &status) == 0 || errno != ENOENT)
            std::fprintf(stderr, "%s | ERROR | Signature bundle could not be read, kept in place\n",
                         logTimestamp());
        signatureBundleVersion = 0;
        return;
    }

    {
        SignatureBundle bundle;
        const bool opened = actions.openBundle ? actions.openBundle(bundle, bundlePath) : bundle.open(bundlePath);
        if (opened) {
            std::vector<SignatureBundle*> bundles{&bundle};
            bool built = false;
            // A build that throws on a malformed entry keeps the previous database current
            // instead of ending the worker.
            try {
                built = actions.initBundle ? actions.initBundle(bundles) : Scanner::initBundle(bundles);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s | ERROR | Signature build failed: %s\n", logTimestamp(), error.what());
            }
            if (built)
                signatureBundleVersion = fts;
        }
        bundle.close();
    }

    if (guard != nullptr)
        guard->clearCleanPaths();
    if (actions.clearHashCache)
        actions.clearHashCache();
    else
        FileHashCache::instance().clear();
}

void reloadSignatures()
{
    reloadSignatures(dataDirectory + L"vexo_003.dat", activeAccessGuard, {});
}
