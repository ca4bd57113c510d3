/*
 * Stores one text per file, scrambled and followed by a plain line feed, and reads it back by
 * undoing those steps in reverse.
 */
#include "signatures/TextFileIo.h"

#include <cstdio>

#include "foundation/UniqueFile.h"
#include "signatures/SideFileIo.h"

bool TextFileIo::writeLine(std::string& text, const std::string& path) {
  UniqueFile file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  // Works on the caller's own string, which is left scrambled afterwards.
  SideFileIo::scrambleBytes(text);
  bool complete = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  // The call stands left of the && so that it runs even after an earlier failure.
  complete = std::fputc('\n', file.get()) != EOF && complete;
  complete = std::fflush(file.get()) == 0 && complete;
  return std::fclose(file.release()) == 0 && complete;
}

bool TextFileIo::readAll(std::string& text, const std::string& path) {
  // Cleared first, so a failed read leaves the text empty.
  text.clear();
  UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  std::string bytes;
  if (!SideFileIo::readRest(file.get(), bytes)) return false;
  // writeLine ends every file with a plain line feed that belongs to no text.
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  SideFileIo::scrambleBytes(bytes);
  text = std::move(bytes);
  return true;
}

bool TextFileIo::exists(const std::string& path) { return SideFileIo::exists(path); }
