// The archive helper: runs one archive command line (as the archive tool builds it) in a process
// of its own, within the limits its environment gives, and reports on its standard output.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "scanner/ArchiveHelper.h"
#include "scanner/ArchiveTool.h"

#ifdef VEXO_ARCHIVE_HELPER_FAULTS
#include "ArchiveHelperFaults.h"
#endif

int main(int argc, char** argv)
{
    ArchiveLimits limits;
    if (const char* text = std::getenv(kArchiveLimitsVariable))
        decodeArchiveLimits(text, limits);
    applyArchiveHelperLimits(limits);
    ArchiveTool::setLimits(limits);
#ifdef VEXO_ARCHIVE_HELPER_FAULTS
    injectArchiveHelperFaults(argc, argv);
#endif

    ArchiveListing listing;
    ArchiveToolRequest request;
    request.arguments = argv;
    request.argumentCount = argc;
    request.resultText = &listing;
    const int32_t code = ArchiveToolMain(&request);
    const bool listed = code == kArchiveOk && argc > 1 && std::strcmp(argv[1], "l") == 0;
    const std::string record = encodeArchiveHelperResult(code, listed ? &listing : nullptr, request.writtenBytes);
    for (size_t done = 0; done < record.size();) {
        const ssize_t n = write(1, record.data() + done, record.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return code & 0xFF;
}
