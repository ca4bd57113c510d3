#pragma once

// RAR archives that no reader can read whole, kept in tests/scanner/fixtures/rar (see its
// README): damaged, encrypted, with encrypted names, and whole ones cut short as an interrupted
// download leaves them. The archive tool's tests and the daemon's end-to-end scans share what
// each must give.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace archive_tool_test {

inline std::string rarFixture(const std::string& name) {
  return std::string(VEXO_SOURCE_DIR) + "/tests/scanner/fixtures/rar/" + name;
}

enum class Unreadable {
  kDamaged,         // a member can't be decoded, or the archive can't be read to its end
  kEncrypted,       // the listing stops at an encrypted member
  kNamesEncrypted,  // not one name can be read without a password
};

struct UnreadableRar {
  const char* fixture;
  // The first 70% of the fixture is scanned, not the whole.
  bool cutShort;
  Unreadable why;
  // Damaged: how the extraction's reason begins (its ERROR line says "not whole, " and then
  // this); encrypted: the whole reason of the INFO line that the scan did not unpack it.
  const char* reason;
};

// The scanned file's name.
inline std::string scannedName(const UnreadableRar& rar) {
  return (rar.cutShort ? std::string("cut-") : std::string()) + rar.fixture;
}

inline const std::vector<UnreadableRar>& unreadableRars() {
  static const std::vector<UnreadableRar> rars = {
      {"test_read_format_rar3_lowdist_reset.rar", false, Unreadable::kDamaged,
       "member lowdist-reset.bin could not be decoded: "},
      {"test_read_format_rar5_bad_tables.rar", false, Unreadable::kDamaged,
       "member bad_tables.txt could not be decoded: "},
      {"test_read_format_rar5_bytes_remaining_underflow.rar", false, Unreadable::kDamaged,
       "member poc.txt could not be decoded: only 0 of its 10 bytes could be read"},
      // Its member's name is four blanks.
      {"test_read_format_rar5_decode_number_out_of_bounds_read.rar", false, Unreadable::kDamaged,
       "member      could not be decoded: "},
      // Its members' names hold control bytes; the first one says it holds 540671 bytes.
      {"test_read_format_rar5_data_ready_pointer_leak.rar", false, Unreadable::kDamaged, "member "},
      {"test_read_format_rar_multi_lzss_blocks.rar", false, Unreadable::kDamaged,
       "member multi_lzss_blocks_test.txt could not be decoded: "},
      {"test_read_format_rar5_solid_encrypted.rar", false, Unreadable::kEncrypted,
       "it is encrypted (no password is given)"},
      {"test_read_format_rar4_solid_encrypted.rar", false, Unreadable::kEncrypted,
       "it is encrypted (no password is given)"},
      {"test_read_format_rar5_encrypted_filenames.rar", false, Unreadable::kNamesEncrypted,
       "its names are encrypted (no password is given)"},
      {"test_read_format_rar_compress_best.rar", true, Unreadable::kDamaged,
       "member testdir/LibarchiveAddingTest.html could not be decoded: "},
      // Cut inside a header: the members before it are whole.
      {"test_read_format_rar_unicode.rar", true, Unreadable::kDamaged,
       "the archive could not be read to its end, past member \xe8\xa1\xa8\xe3\x81\xa0\xe3\x82\x88"},
      {"test_read_format_rar5_compressed.rar", true, Unreadable::kDamaged,
       "member test.bin could not be decoded: only 0 of its 1200 bytes could be read"},
      {"test_read_format_rar5_multiple_files.rar", true, Unreadable::kDamaged,
       "member test3.bin could not be decoded: only 0 of its 4096 bytes could be read"},
  };
  return rars;
}

// Writes the file to scan into the folder (made beforehand); false when the fixture is missing.
inline bool writeUnreadableRar(const UnreadableRar& rar, const std::string& folder) {
  std::ifstream in(rarFixture(rar.fixture), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return false;
  if (rar.cutShort) bytes.resize(bytes.size() * 7 / 10);
  std::ofstream out(folder + "/" + scannedName(rar), std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace archive_tool_test
