#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "scanner/archives/ArchiveListing.h"

// Bounds on the work spent on one archive. Archives come from anywhere and the daemon handles
// them as root: header sizes lie (a gzip's size is kept modulo 4 GiB, bzip2 has none), and a
// damaged member can keep a decoder busy for minutes.
struct ArchiveLimits {
  // Bytes written or decoded for one operation (holes of sparse members included).
  uint64_t maxExtractedBytes = uint64_t{4} << 30;
  // Members read from one archive.
  uint64_t maxEntries = uint64_t{1} << 20;
  // Wall-clock time of one operation; the engine gives up with an error result after it, and
  // a helper that has not ended a moment later is killed.
  uint32_t timeLimitMilliseconds = 120000;
  // CPU time of a helper, in seconds; 0: the time limit rounded up, plus one.
  uint32_t cpuSeconds = 0;
  // Address space one operation may add to what its helper holds when it starts (0: unlimited).
  uint64_t maxMemoryBytes = uint64_t{1} << 30;
  // When set and true, the operation stops at its next block as if its time were up.
  const std::atomic<bool>* cancel = nullptr;
};

// Where an archive's bytes come from: an open descriptor, or a buffer in memory.
struct ArchiveSource {
  int fd = -1;
  const uint8_t* data = nullptr;
  size_t size = 0;
  // The archive's base name; a single-stream file decompresses to a name derived from it.
  std::string baseName;
  // The 7-Zip engine found a Rar or Rar5 archive in the file, not necessarily at its start (a
  // self-extracting program carries it behind its code): it is read where the library finds it
  // from the start (a Rar, a program it knows, a compressed stream holding one), else from
  // where a Rar signature begins.
  bool rarInside = false;
};

// Outcome of one engine operation.
struct ArchiveOutcome {
  int32_t code = 0;
  ArchiveListing listing;
  // Members that were not written because they would not be plain files inside the folder
  // (links, devices, "..", absolute paths).
  uint32_t refusedMembers = 0;
  // A rewrite produced a new archive (false when nothing matched a deletion).
  bool changed = false;
  // Bytes an extraction wrote (holes of sparse members included).
  uint64_t writtenBytes = 0;
  // Why an extraction left out content it should have written (a member the engine could not
  // decode, an archive it could not read to its end, its time bound, its memory), or why a
  // listing could not read an archive its format took (cut short before its names); empty when
  // nothing was left out for such a cause. Members refused above, and encrypted ones, do not
  // count.
  std::string incomplete;
  // The extraction stopped at its byte budget.
  bool bytesExhausted = false;
  // A password would be needed to read even the members' names (the code is then 255).
  bool namesEncrypted = false;
  // The 7-Zip engine found a Rar or Rar5 archive, whose decoder Debian's build leaves out: it
  // read nothing of it, and the caller has the archive library read the file (see
  // ArchiveSource::rarInside).
  bool rarForArchiveLibrary = false;
};

// How `incomplete` names what an extraction left out, in the same words whichever reader found
// it (the 7-Zip engine, its program, the archive library): a member it lists but could not decode
// or read to its end, and an archive whose own structure it could not read to its end (past the
// last member it named, where it named one). A reason it did not give is left out; names are
// cut to a bounded length, whatever the archive holds.
std::string memberNotDecoded(const std::string& member, const std::string& why);
std::string archiveNotReadToItsEnd(const std::string& lastMember, const std::string& why);

// The archive operations themselves, on the calling thread and within the limits. The archive
// tool runs them in a helper process (see ArchiveHelper.h); the fuzz target calls them directly.
namespace ArchiveEngine {

// The format name of a listing (see ArchiveListing) with the totals.
ArchiveOutcome list(const ArchiveSource& source, const ArchiveLimits& limits);

// Extracts the members into the directory open as folderFd: regular files (mode 0600) and
// directories only, created beneath folderFd without following links. When the format is not
// accepted nothing is written and the code is 2. A single-stream file becomes one decompressed
// file. A member that can't be extracted (encrypted, damaged) gives the code of its failure but
// the members after it are still extracted, as far as the archive can still be read; what could
// not be decoded or read to its end, the archive's own structure included, is named in
// `incomplete`.
ArchiveOutcome extract(const ArchiveSource& source, int folderFd, const ArchiveLimits& limits);

// The write type implied by an archive name's extension; "7z" when none is known.
std::string writeTypeForName(const std::string& archivePath);

}  // namespace ArchiveEngine
