#pragma once

#include <string>

// The remote native rule file: the text's bytes XOR-ed with the side-file key, then one plain
// line feed. Stateless: every operation is static.
class TextFileIo {
 public:
  // Scrambles the text in place (callers that still need it pass a copy), writes it and a line
  // feed. False when the file can't be created or a byte didn't reach it.
  static bool writeLine(std::string& text, const std::string& path);
  // The text becomes the file's content, unscrambled; the plain line feed that writeLine puts
  // at the end is dropped, so a written text reads back unchanged. The text is emptied first;
  // false when the file can't be opened, is too large or can't be read.
  static bool readAll(std::string& text, const std::string& path);
  static bool exists(const std::string& path);
};
