#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "scanner/archives/ArchiveToolEngine.h"

// The archive operations through Debian's 7-Zip engine. Listing and extraction drive its plug-in
// library inside the archive helper (see SevenZipInProcess.h), loaded once per helper, so that
// no program is started per archive; the helper itself is what a decoder that crashes takes
// down. Adding and deleting members run the 7-Zip program (`7zz`, package 7zip) as a child of the
// helper for each command: they are rare (a final action on a detected member), and the program
// writes the new archive through its own update logic. Where the library is missing, listing
// and extraction run the program too.
namespace SevenZip {

// The program; absent, every operation ends with exit code 2 as the engine does without formats.
constexpr const char* kProgram = "/usr/bin/7zz";

// What a technical listing ("l -slt") of one archive says. Member names are not kept: a name may
// hold anything, sizes are all a caller needs.
struct Listing {
  // The format of the last archive of the opened chain (an SFX program is a "PE" holding a "7z").
  std::string type;
  uint64_t unpacked = 0;
  uint64_t packed = 0;
  uint64_t members = 0;
  // The archive's own size, as the program counts it.
  uint64_t physical = 0;
  bool encrypted = false;
  // The program asked for a password before it could list anything: the names are encrypted.
  bool passwordAsked = false;
  // A format took the file as its own but could not open it: the first error it gave (a 7z cut
  // short lacks its names); empty otherwise.
  std::string damage;
};

// Reads the listing text, line by line, as the program writes it; bounded whatever it holds.
class ListingParser {
 public:
  void feed(const std::string& line);
  const Listing& listing() const { return listing_; }

 private:
  enum class Section { kPreamble, kArchive, kMembers };
  Section section_ = Section::kPreamble;
  Listing listing_;
  bool openFailed_ = false;
  bool inErrors_ = false;
  bool notArchive_ = false;
};

// Classifies the program's error lines of an extraction.
struct ExtractionErrors {
  // Members the program refused to write (a name the file system can't hold, a link leaving the
  // folder): no loss for the scan, such a member could never be written safely.
  uint32_t refused = 0;
  // Members the program could not decode (damaged, a method it lacks, a password it lacks): what
  // it left of them is removed. The first one's text says why.
  std::vector<std::string> failedMembers;
  std::string firstFailure;
  bool wrongPassword = false;
  // The first error the program gave of the archive as a whole (cut short, damaged headers).
  std::string archiveDamage;
  // Members with data after the end of their stream (bytes behind a gzip's end): they came out
  // whole, and the program's failure for them is no loss.
  uint32_t dataAfterEnd = 0;
  // The type the program opened, from the header it prints before extracting.
  std::string type;
  void feed(const std::string& line);
  // What the extraction left out: the first member that failed, else the archive itself; empty
  // when neither failed.
  std::string notWhole() const;

 private:
  bool inHeader_ = false;
  bool inErrors_ = false;
  bool notArchive_ = false;
};

// Lists the archive open as fd (found at archivePath, opened from the folder open as
// archiveFolderFd, where the other volumes of a set are looked for; -1: none are); on 0 the
// listing holds its format name and totals. Without the plug-in library the program reads the
// descriptor, never the path again, except for the first volume of a set ("x.7z.001"), whose
// other volumes it finds beside it by name.
ArchiveOutcome list(int fd, int archiveFolderFd, const std::string& archivePath, const ArchiveLimits& limits);

// Extracts the archive open as fd into the folder: the program writes into a private folder
// inside it; only plain files and directories are moved on, and only when the format is one of
// the accepted ones. A single-stream file's member is named after the archive's base name.
// The archive and its volumes are found as list() finds them.
ArchiveOutcome extract(int fd, int archiveFolderFd, const std::string& archivePath, const std::string& folder,
                       const ArchiveLimits& limits);

// "a" and "d": runs the program on workArchive, a private copy of the archive (or the new
// archive's path) in a private folder; names are taken literally, never as wildcards or switches.
ArchiveOutcome rewrite(const std::string& workArchive, const std::string& command, const std::string& writeType,
                       const std::vector<std::string>& names, const ArchiveLimits& limits);

// True when the program deletes members from archives of this listed format: the others (a
// single stream, images, installers, Cab, Rar) are refused with exit code 2.
bool isDeletableType(const std::string& type);

// True when the program can write archives of this format name ("-t" takes it).
bool isWritableType(const std::string& writeType);

}  // namespace SevenZip
