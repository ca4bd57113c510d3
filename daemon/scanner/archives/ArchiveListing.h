#pragma once

#include <cstdint>
#include <string>

// What a listing reports about one archive. The caller creates it empty and zero; only a
// successful listing writes it.
struct ArchiveListing {
  // The engine's name for the archive's format, the same name the extraction's acceptance
  // check looks up ("gzip" for any gzip-compressed file, a tar inside included).
  std::wstring formatName;
  // Total of the members' unpacked sizes as the listing counts them.
  uint64_t unpackedSize = 0;
  // Bytes of the archive file the listing consumed.
  uint64_t packedSize = 0;
};
