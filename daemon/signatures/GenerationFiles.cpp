/*
 * Handles the data files that belong to one generation number: it builds their base name, writes
 * and reads the summary, and deletes the files of other generations. A summary is four header
 * words, the malware flags, the rule cache and a final count, and the reader must take them in the
 * order the writer put them. Cleanup relies on generationOfFileName undoing the naming done by
 * generationBase, so the two must change together.
 */
#include "signatures/GenerationFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "foundation/TextEncoding.h"
#include "foundation/UniqueFile.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "scanner/rules/RulePatternSet.h"
#include "scanner/files/ScrambledFile.h"
#include "scanner/core/Scanner.h"

namespace {

// closedir also closes the descriptor under the listing, so that descriptor needs no close of its
// own.
struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isNameCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '-';
}

// Leaves the file just past the four header words, where the flags begin. A summary with another
// generation, version word or format is turned down before its body is parsed.
bool readHeader(FILE* file, uint32_t generation, uint32_t fv1, uint32_t fv2) {
  ScrambledFileReader reader(file, 0);
  const uint32_t expected[4] = {generation, fv1, fv2, Scanner::kSummaryFormat};
  for (uint32_t word : expected) {
    uint32_t value = 0;
    if (!reader.readU32(value) || value != word) return false;
  }
  return true;
}

}  // namespace

namespace Scanner {

std::string dataDirectory() { return toUtf8(dataDirectoryWide()); }

std::string generationBase(uint32_t generation) {
  char number[16];
  // Lower-case hex without leading zeros: generation 6699 gives "1a2b".
  std::snprintf(number, sizeof number, "%x", generation);
  return dataDirectory() + kGenerationPrefix + number;
}

bool writeGenerationSummary(const std::string& path, uint32_t generation, uint32_t fv1, uint32_t fv2,
                            const MalwareFlagTable& flags, const RulePatternSet& rules, int32_t finalCount) {
  UniqueFile file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  ScrambledFileWriter writer(file.get(), 0);
  bool complete =
      writer.writeU32(generation) && writer.writeU32(fv1) && writer.writeU32(fv2) && writer.writeU32(kSummaryFormat);
  // After the first failure the && chain skips the remaining sections.
  complete = complete && flags.writeFlags(file.get());
  complete = complete && rules.saveCache(file.get());
  complete = complete && writer.writeI32(finalCount);
  // The call stands to the left of && so that the flush, and the close below, run even after an
  // earlier failure.
  complete = std::fflush(file.get()) == 0 && complete;
  complete = std::fclose(file.release()) == 0 && complete;
  // Removed only after the close, so that a partial summary does not stay behind under this name.
  if (!complete) std::remove(path.c_str());
  return complete;
}

bool summaryHeaderMatches(const std::string& path, uint32_t generation, uint32_t fv1, uint32_t fv2) {
  UniqueFile file(std::fopen(path.c_str(), "rb"));
  return file && readHeader(file.get(), generation, fv1, fv2);
}

bool readGenerationSummary(const std::string& path, uint32_t generation, uint32_t fv1, uint32_t fv2,
                           MalwareFlagTable& flags, RulePatternSet& rules, int32_t& finalCount) {
  UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file || !readHeader(file.get(), generation, fv1, fv2)) return false;
  if (!flags.readFlags(file.get()) || !rules.loadCache(file.get())) return false;
  ScrambledFileReader reader(file.get(), 0);
  int32_t count = 0;
  if (!reader.readI32(count)) return false;
  // Set only once the whole file has been read. The flags and rules are filled in directly, so
  // after a false return their contents should not be relied on.
  finalCount = count;
  return true;
}

bool generationOfFileName(const std::string& name, uint32_t& generation) {
  const std::string prefix = kGenerationPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  size_t i = prefix.size();
  uint64_t value = 0;
  size_t significant = 0;
  for (; i < name.size() && hexDigit(name[i]) >= 0; ++i) {
    value = (value << 4) | static_cast<uint64_t>(hexDigit(name[i]));
    // Leading zeros do not count as significant: "00001a2b" has four such digits and gives 0x1a2b.
    // The limit also keeps the 64-bit value from overflowing.
    if (value != 0) ++significant;
    // More than eight significant digits is no 32-bit generation of ours.
    if (significant > 8) return false;
  }
  if (i == prefix.size()) return false;
  // The digits must end at the end of the name, '_' or '.'. Otherwise a name going on with "1a2bz"
  // would be taken for generation 0x1a2b.
  if (i < name.size() && name[i] != '_' && name[i] != '.') return false;
  for (; i < name.size(); ++i) {
    if (!isNameCharacter(name[i])) return false;
  }
  generation = static_cast<uint32_t>(value);
  return true;
}

void deleteOtherGenerations(uint32_t generation) {
  const std::string directory = dataDirectory();
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) return;
  // The listing owns the descriptor from here on; every removal is made relative to it, so a
  // directory renamed or replaced meanwhile can't redirect a removal elsewhere.
  std::unique_ptr<DIR, DirClose> listing(fdopendir(directoryFd));
  // When fdopendir fails it has not taken over the descriptor, so it must be closed here.
  if (!listing) {
    ::close(directoryFd);
    return;
  }
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    uint32_t owner = 0;
    // Names that do not parse are left alone, as are the files of the generation being kept.
    if (!generationOfFileName(name, owner) || owner == generation) continue;
    struct stat status {};
    if (fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A symbolic link is removed itself, never what it points to; directories stay.
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) continue;
    // The result is ignored, so one entry that can't be removed does not stop the rest.
    unlinkat(directoryFd, name.c_str(), 0);
  }
}

}  // namespace Scanner
