#pragma once

// One small archive per accepted format, each holding the file payload.bin (as a member the
// engine extracts with those very bytes), made at test time by the Debian tool that writes the
// format. A format whose tool is missing is skipped by the tests; CI installs them all
// (tools/setup.sh --tests). No Debian tool writes Lzh, lzma86, Ppmd, Dmg, HFS+, FLV, Mach-O,
// universal Mach-O, Rpm or Rar/Rar5 archives small enough to make here, so none of those is in
// the table.

#include "common/BoundedCommand.h"
#include <cstdlib>
#include <string>
#include <vector>

struct ArchiveFormatFixture {
  // The engine's name for it: the last archive of the opened chain.
  const char* format;
  const char* file;
  // Programs the command needs.
  std::vector<const char*> tools;
  // Run by sh in a folder holding payload.bin; writes "$OUT".
  const char* command;
  // The scan's head test passes it on to the engine (ELF programs are scanned whole instead).
  bool unpackedByScan = true;
};

inline const std::vector<ArchiveFormatFixture>& archiveFormatFixtures() {
  static const std::vector<ArchiveFormatFixture> fixtures = {
      {"zip", "x.zip", {"zip"}, "zip -q \"$OUT\" payload.bin"},
      {"7z", "x.7z", {"7zz"}, "7zz a -bso0 -bsp0 \"$OUT\" payload.bin"},
      {"tar", "x.tar", {"tar"}, "tar cf \"$OUT\" payload.bin"},
      {"gzip", "x.gz", {"gzip"}, "gzip -nc payload.bin > \"$OUT\""},
      {"bzip2", "x.bz2", {"bzip2"}, "bzip2 -c payload.bin > \"$OUT\""},
      {"xz", "x.xz", {"xz"}, "xz -c payload.bin > \"$OUT\""},
      {"lzma", "x.lzma", {"xz"}, "xz --format=lzma -c payload.bin > \"$OUT\""},
      {"Z", "x.Z", {"compress"}, "compress -c payload.bin > \"$OUT\""},
      {"Cpio", "x.cpio", {"cpio"}, "echo payload.bin | cpio -o --quiet > \"$OUT\""},
      {"Iso", "x.iso", {"genisoimage"}, "genisoimage -quiet -o \"$OUT\" payload.bin"},
      {"Udf", "x.udf", {"genisoimage"}, "genisoimage -quiet -udf -o \"$OUT\" payload.bin"},
      {"SquashFS", "x.sqfs", {"mksquashfs"}, "mksquashfs payload.bin \"$OUT\" -quiet -no-progress >/dev/null"},
      {"CramFS",
       "x.cramfs",
       {"mkfs.cramfs"},
       "mkdir -p cramfs.d && cp payload.bin cramfs.d/ && mkfs.cramfs cramfs.d \"$OUT\" >/dev/null"},
      {"Arj", "x.arj", {"arj"}, "arj a -i -y \"$OUT\" payload.bin >/dev/null"},
      {"MsLZ", "x.bi_", {"mscompress"}, "cp payload.bin m.bin && mscompress m.bin && mv m.bin_ \"$OUT\""},
      {"VHD",
       "x.vhd",
       {"qemu-img"},
       "qemu-img convert -q -f raw -O vpc -o subformat=fixed,force_size=on payload.bin \"$OUT\""},
      {"wim", "x.wim", {"7zz"}, "7zz a -bso0 -bsp0 -twim \"$OUT\" payload.bin"},
      {"Cab", "x.cab", {"gcab"}, "gcab -c \"$OUT\" payload.bin"},
      {"Xar", "x.xar", {"bsdtar"}, "bsdtar --format=xar -cf \"$OUT\" payload.bin"},
      {"Nsis",
       "x.exe",
       {"makensis"},
       "printf 'OutFile \"%s\"\\nSetCompressor /SOLID lzma\\nSection\\nSetOutPath $INSTDIR\\nFile payload.bin\\n"
       "SectionEnd\\n' \"$OUT\" > n.nsi && makensis -V1 n.nsi >/dev/null"},
      // A disk image whose one partition holds the payload's sectors.
      {"MBR",
       "x.img",
       {"sfdisk"},
       "head -c 1048576 /dev/zero > \"$OUT\" && printf 'label: dos\\nstart=1, size=16, type=83\\n' | "
       "sfdisk -q \"$OUT\" && dd if=payload.bin of=\"$OUT\" bs=512 seek=1 conv=notrunc status=none"},
      {"APM",
       "x.apm",
       {"parted"},
       "head -c 1048576 /dev/zero > \"$OUT\" && parted -s \"$OUT\" mklabel mac mkpart p1 ext2 64s 79s "
       ">/dev/null 2>&1; dd if=payload.bin of=\"$OUT\" bs=512 seek=64 conv=notrunc status=none"},
      {"ELF",
       "x.elf",
       {"objcopy"},
       "objcopy --add-section .payload=payload.bin --set-section-flags .payload=noload,readonly /bin/true "
       "\"$OUT\"",
       false},
      // An installer database: a compound file whose cabinet stream holds the payload; the
      // engine opens the cabinet through it.
      {"Cab",
       "x.msi",
       {"wixl"},
       "printf '<?xml version=\"1.0\"?><Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\"><Product "
       "Id=\"*\" Name=\"P\" Language=\"1033\" Version=\"1.0.0\" Manufacturer=\"T\" "
       "UpgradeCode=\"12345678-1234-1234-1234-123456789012\"><Package InstallerVersion=\"200\" "
       "Compressed=\"yes\"/><Media Id=\"1\" Cabinet=\"p.cab\" EmbedCab=\"yes\"/><Directory Id=\"TARGETDIR\" "
       "Name=\"SourceDir\"><Directory Id=\"D\" Name=\"P\"><Component Id=\"C\" "
       "Guid=\"12345678-1234-1234-1234-123456789013\"><File Id=\"F\" Source=\"payload.bin\"/></Component>"
       "</Directory></Directory><Feature Id=\"M\" Level=\"1\"><ComponentRef Id=\"C\"/></Feature></Product>"
       "</Wix>' > p.wxs && wixl -o \"$OUT\" p.wxs"},
      // Volumes of a 7z archive: the engine opens the set from its first volume.
      {"7z", "v.7z.001", {"7zz"}, "7zz a -bso0 -bsp0 -v4k \"${OUT%.001}\" payload.bin"},
      // A zip whose member is compressed with deflate64.
      {"zip", "d64.zip", {"7zz"}, "7zz a -bso0 -bsp0 -tzip -mm=Deflate64 \"$OUT\" payload.bin"},
  };
  return fixtures;
}

// True when every program the fixture needs is on the PATH.
inline bool archiveFixtureToolsPresent(const ArchiveFormatFixture& fixture) {
  for (const char* tool : fixture.tools) {
    const std::string probe =
        std::string("sh -c 'PATH=\"$PATH:/usr/sbin:/sbin\"; command -v ") + tool + "' >/dev/null 2>&1";
    if (runBounded(probe) != 0) return false;
  }
  return true;
}

// Makes the fixture as folder/<file> from the payload in folder/payload.bin; false when the
// command failed or did not end within two minutes (a generous bound on a loaded machine).
inline bool makeArchiveFixture(const ArchiveFormatFixture& fixture, const std::string& folder) {
  const std::string command = "cd '" + folder + "' && OUT='" + folder + "/" + fixture.file +
                              "' PATH=\"$PATH:/usr/sbin:/sbin\" timeout -k 10 120 sh -c '" +
                              [&] {
                                std::string quoted;
                                for (const char* c = fixture.command; *c; ++c) {
                                  if (*c == '\'')
                                    quoted += "'\\''";
                                  else
                                    quoted += *c;
                                }
                                return quoted;
                              }() +
                              "' >/dev/null 2>&1";
  return runBounded(command) == 0;
}
