#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The scrambled side files of a signature database generation: lists of wide lines (option and
// white lists) and byte texts. Every stored unit is XOR-ed with one key byte. Stateless: every
// operation is static, and an instance may be made wherever a caller wants one.
//
// Wide-list file: each line followed by a line feed, every character XOR-ed with the key and
// stored as one byte, then one plain line feed. The key has its high bit set, so no stored
// ASCII character can come out as a line feed (the reader splits at line feeds before
// unscrambling) or as a zero byte.
// Byte-text file: the text's bytes XOR-ed with the key, nothing else.
class SideFileIo {
 public:
  static constexpr uint8_t kKey = 0xA5;
  // A side file is read whole into memory; larger files are refused rather than allocated.
  static constexpr uint64_t kMaxFileSize = 0x7FFFFFFF;

  static std::wstring scrambleWide(const std::wstring& text);
  static void scrambleBytes(std::string& text);

  // Creates or truncates the file; a file that can't be opened is silently not written.
  static void writeLines(const std::vector<std::wstring>& lines, const std::string& path);
  // Appends the file's lines to the list (not cleared); text after the last line feed is
  // dropped. False only when the file can't be opened or read.
  static bool readLines(std::vector<std::wstring>& lines, const std::string& path);

  static bool exists(const std::string& path);

  // True when the file was created and every byte written (an empty text gives an empty file).
  static bool writeText(const std::string& path, const std::string& text);
  // False, leaving the text as it was, for a file that can't be opened, is empty, too large or
  // reads short. Otherwise the text is the unscrambled content up to its first zero byte.
  static bool readText(const std::string& path, std::string& text);
  // The rest of an open file, as stored; false when it is larger than kMaxFileSize, can't be
  // held in memory or reads short.
  static bool readRest(FILE* file, std::string& bytes);
};
