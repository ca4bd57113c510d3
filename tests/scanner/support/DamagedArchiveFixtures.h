#pragma once

// Archives of the kinds the usual tools write, made at test time and then cut short (as an
// interrupted download leaves them), damaged (one byte of a member's data flipped) or followed by
// bytes of no archive; and the same whole. The archive tool's tests and the daemon's end-to-end
// scans share what each must give: what can't be read whole is named with its reason, the rest
// is read whole.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ArchiveFormatFixtures.h"

namespace archive_tool_test {

enum class Harm {
  kNone,
  kCut,       // only the first `at` bytes are kept (0: the first 70%)
  kFlip,      // the byte at `at` is flipped
  kTrailing,  // bytes of no archive follow its end
};

struct DamagedArchive {
  const char* file;
  // Run by sh in a folder holding the members a.txt, big.bin (20000 bytes no compression
  // shrinks) and c.txt; writes the whole archive to "$OUT".
  const char* command;
  Harm harm;
  uint64_t at;
  // How the reason for not reading it whole begins; empty when it is read whole. The scan's
  // ERROR line says "Archive extraction of <file>: not whole, " and then the reason, or
  // "Archive listing of" when not even its names can be read.
  const char* reason;
  bool listed;
};

inline const std::vector<DamagedArchive>& damagedArchives() {
  constexpr const char* kTar = "tar cf \"$OUT\" a.txt big.bin c.txt";
  constexpr const char* kZip = "zip -q \"$OUT\" a.txt big.bin c.txt";
  constexpr const char* k7z = "7zz a -bso0 -bsp0 \"$OUT\" a.txt big.bin c.txt";
  constexpr const char* kGzip = "gzip -c big.bin > \"$OUT\"";
  constexpr const char* kCpio = "printf 'a.txt\\nbig.bin\\nc.txt\\n' | cpio -o -H newc --quiet > \"$OUT\"";
  // A tar's members: a.txt's header and block, big.bin's header and 40 blocks, then c.txt's.
  constexpr uint64_t kTarIntoBig = 3 * 512 + 5000;
  constexpr uint64_t kTarAfterBig = 3 * 512 + 40 * 512;
  static const std::vector<DamagedArchive> archives = {
      {"tar-cut-in-member.tar", kTar, Harm::kCut, kTarIntoBig, "member big.bin could not be decoded: ", true},
      {"tar-cut-between-members.tar", kTar, Harm::kCut, kTarAfterBig,
       "the archive could not be read to its end, past member big.bin: unexpected end of archive", true},
      {"zip-cut.zip", kZip, Harm::kCut, 0, "member big.bin could not be decoded: ", true},
      {"zip-damaged.zip", kZip, Harm::kFlip, 5000, "member big.bin could not be decoded: CRC failed", true},
      {"7z-damaged.7z", k7z, Harm::kFlip, 5000, "member big.bin could not be decoded: ", true},
      // Its names are kept at its end.
      {"7z-cut.7z", k7z, Harm::kCut, 0, "the archive could not be read to its end: unexpected end of archive", false},
      {"gzip-cut.gz", kGzip, Harm::kCut, 0, "member big.bin could not be decoded: ", true},
      // Streams that keep no name: the member is named after the file.
      {"xz-cut.xz", "xz -c big.bin > \"$OUT\"", Harm::kCut, 0,
       "member xz-cut could not be decoded: unexpected end of data", true},
      {"bzip2-cut.bz2", "bzip2 -c big.bin > \"$OUT\"", Harm::kCut, 0,
       "member bzip2-cut could not be decoded: unexpected end of data", true},
      {"cpio-cut.cpio", kCpio, Harm::kCut, 0, "member big.bin could not be decoded: ", true},
      {"whole.tar", kTar, Harm::kNone, 0, "", true},
      {"whole.zip", kZip, Harm::kNone, 0, "", true},
      {"whole.7z", k7z, Harm::kNone, 0, "", true},
      {"whole.gz", kGzip, Harm::kNone, 0, "", true},
      {"whole.cpio", kCpio, Harm::kNone, 0, "", true},
      {"trailing.tar", kTar, Harm::kTrailing, 0, "", true},
      {"trailing.zip", kZip, Harm::kTrailing, 0, "", true},
      {"trailing.7z", k7z, Harm::kTrailing, 0, "", true},
      {"trailing.gz", kGzip, Harm::kTrailing, 0, "", true},
      {"trailing.xz", "xz -c big.bin > \"$OUT\"", Harm::kTrailing, 0, "", true},
  };
  return archives;
}

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool writeWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// Writes the members into the folder (made beforehand); the same bytes on every run.
inline bool writeDamagedArchiveMembers(const std::string& folder) {
  std::mt19937 random(113);
  std::string big(20000, '\0');
  for (char& c : big) c = static_cast<char>(random() & 0xff);
  std::string c;
  for (int i = 0; i < 100; ++i) c += "gamma\n";
  return writeWholeFile(folder + "/a.txt", "alpha\n") && writeWholeFile(folder + "/big.bin", big) &&
         writeWholeFile(folder + "/c.txt", c);
}

// Makes the archive in the folder that holds the members, then harms it; false when its tool
// failed (or is missing) or the archive is too short to harm where the table says.
inline bool makeDamagedArchive(const DamagedArchive& archive, const std::string& folder) {
  if (!makeArchiveFixture(ArchiveFormatFixture{"", archive.file, {}, archive.command}, folder)) return false;
  const std::string path = folder + "/" + archive.file;
  std::string bytes = readWholeFile(path);
  if (bytes.empty()) return false;
  switch (archive.harm) {
    case Harm::kNone:
      return true;
    case Harm::kCut: {
      const uint64_t keep = archive.at > 0 ? archive.at : bytes.size() * 7 / 10;
      if (keep >= bytes.size()) return false;
      bytes.resize(keep);
      break;
    }
    case Harm::kFlip:
      if (archive.at >= bytes.size()) return false;
      bytes[archive.at] = static_cast<char>(bytes[archive.at] ^ 0xff);
      break;
    case Harm::kTrailing:
      for (int i = 0; i < 3; ++i) bytes += "bytes of no archive after its end\n";
      break;
  }
  return writeWholeFile(path, bytes);
}

}  // namespace archive_tool_test
