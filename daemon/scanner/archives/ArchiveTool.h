#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "scanner/archives/AcceptedArchiveTypes.h"
#include "scanner/archives/ArchiveListing.h"
#include "scanner/archives/ArchiveToolEngine.h"
#include "scanner/archives/ArchiveToolRequest.h"

// Whether an operation saw the whole file: a file the archive helper failed on (killed by a
// signal, over its memory or time bound, a member whose compression the engine can't undo) has
// not been scanned whole, whatever came out of it.
struct ArchiveWholeness {
  // Why not; empty when nothing was left out for such a cause.
  std::string notWhole;
  // An extraction stopped at its byte budget.
  bool bytesExhausted = false;
  // A listing ended for want of a password because the members' names are encrypted.
  bool namesEncrypted = false;
};

// The archive helper program, installed beside the daemon.
constexpr const char* kArchiveHelperName = "VlCcArcHelper";

// Lists, extracts, adds to and deletes from archives for the scan of archives and for the final
// actions on members. Every operation runs the archive engine once per command, in the calling
// thread's helper process within the limits (see ArchiveHelper.h), and returns its exit code (0
// success; see ArchiveToolRequest.h); a helper that crashed, hit a limit or was killed gives 2
// and one ERROR line naming the file and how the helper ended. Nothing is ever written to the
// console. Any number of threads may call it at once.
class ArchiveTool {
 public:
  // The one process-wide instance.
  static ArchiveTool& instance();

  // "l": on 0 the listing holds the format name and the totals; otherwise it is untouched.
  // A null listing gives 1 without running the engine.
  int32_t getCompressedInfo(const std::string& archivePath, ArchiveListing* listing,
                            ArchiveWholeness* wholeness = nullptr);

  // "x -aoa": extracts into folder (made with mode 0700 when missing), plain files and
  // directories only. With a format of "gzip", "bzip2" or "xz" the decompressed file is
  // extracted in turn and removed. The code is the first extraction's. With a byte budget, the
  // extractions write at most that many bytes and it is reduced by what they wrote, so that one
  // budget can bound every level of a nested archive. With wholeness, what the extractions
  // left out (the first reason) and whether the budget ran out.
  int32_t extractCompressed(const std::string& archivePath, const std::string& folder, const std::wstring* formatName,
                            uint64_t* byteBudget = nullptr, ArchiveWholeness* wholeness = nullptr);

  // "a": adds the paths to the archive (made when missing), in the given format when the name
  // is not empty.
  int32_t compressFiles(const std::string& archivePath, const std::set<std::string>& paths,
                        const std::wstring& formatName);

  // "d": deletes the members; single-stream archives are unpacked, edited and packed again in
  // a private folder under the data directory's "Temp/".
  int32_t deleteFileInCompressed(const std::string& archivePath, const std::set<std::string>& members,
                                 const std::wstring& formatName);

  // Bounds of every later operation.
  static void setLimits(const ArchiveLimits& limits);
  static ArchiveLimits limits();

  // A new private folder (mode 0700) root + label + six random characters; empty on failure.
  // Each scan extracts into its own, so concurrent scans of like-named archives never meet.
  static std::string makeExtractionFolder(const std::string& root, const std::string& label);

  // Deletes path (a file, or a directory with its contents) only when it is proven to lie
  // inside folder: every component beneath folder is walked without following links and ".."
  // is refused. False when the path is not inside or nothing was removed.
  static bool removeInsideFolder(const std::string& folder, const std::string& path);

  // The helper program every operation runs; by default kArchiveHelperName in the folder of
  // the running program.
  static void setHelperProgram(const std::string& path);
  static std::string helperProgram();

 private:
  ArchiveTool() = default;
};
