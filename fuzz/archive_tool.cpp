// Feeds damaged archives to the archive head test and to the archive engine (its own walk of a
// Rar5 archive's headers included): a listing, then an extraction into a scratch folder, both
// under tight bounds on time, bytes and members. The input is read from memory; the extracted
// files are removed after every input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>

#include "foundation/FileHelpers.h"
#include "foundation/UniqueFd.h"
#include "scanner/archives/ArchiveSignatures.h"
#include "scanner/archives/ArchiveToolEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The head test that decides whether a file costs a helper reads the same bytes.
  archiveSignatureMatches(data, size, data, size);
  // A folder per input, gone before the next one: libFuzzer may end the process without
  // running exit handlers.
  char pattern[] = "/tmp/vexo-fuzz-archive-XXXXXX";
  if (!mkdtemp(pattern)) return 0;
  const std::string folder = pattern;
  ArchiveLimits limits;
  limits.maxExtractedBytes = 4 << 20;
  limits.maxEntries = 4096;
  limits.timeLimitMilliseconds = 2000;

  ArchiveSource source;
  source.data = data;
  source.size = size;
  source.baseName = "input.gz";
  // An odd first byte reads the input as a file the 7-Zip engine found a Rar in: the signature
  // search and the reads from where it found one.
  source.rarInside = size > 0 && (data[0] & 1) != 0;
  ArchiveEngine::list(source, limits);

  {
    const UniqueFd folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.valid()) ArchiveEngine::extract(source, folderFd.get(), limits);
  }
  removeRecursive(folder);
  return 0;
}
