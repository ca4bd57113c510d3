#pragma once

#include <cstdint>
#include <string>

// One row of the quarantine index: a file put into quarantine and the stored copy of it.
struct QuarantineEntry {
  int32_t id = 0;
  std::wstring filename;          // last path component
  std::wstring originalLocation;  // full path where the file was found
  std::wstring curname;           // name of the copy in the quarantine folder
  int32_t filesize = 0;
  int32_t quarantineDate = 0;        // Unix time, set by the database on insert
  std::string quarantineDateString;  // local time "YYYY-MM-DD HH:MM:SS"; computed on read
  std::wstring malwareName;
  std::string sha256;  // hex text; empty in rows from before the digest was kept
  // Lower-case hex SHA-256 of the quarantined file's own bytes (what detection events report),
  // where `sha256` is that of the scrambled copy; empty in rows from before it was kept.
  std::string fileSha256;
};
