/*
 * Stores line lists and texts in files whose bytes are XOR-ed with one key, and reads them back.
 * The same XOR scrambles and unscrambles, so the writing and reading methods share it. Each method
 * opens and closes its own file, except readRest, which works on a file the caller has open and
 * supplies readText with its raw bytes.
 */
#include "signatures/SideFileIo.h"

#include <cstdio>
#include <memory>
#include <new>

#include "foundation/UniqueFile.h"
#include "scanner/files/ScrambledFile.h"

namespace {

UniqueFile openFile(const std::string& path, const char* mode) { return UniqueFile(std::fopen(path.c_str(), mode)); }

}  // namespace

std::wstring SideFileIo::scrambleWide(const std::wstring& text) {
  std::wstring out = text;
  // The key fits in one byte, so only the low eight bits of a character change.
  for (wchar_t& c : out) c = static_cast<wchar_t>(c ^ kKey);
  return out;
}

void SideFileIo::scrambleBytes(std::string& text) {
  // 'A' (0x41) is stored as 0xE4, and applying the key again gives 0x41 back.
  for (char& c : text) c = static_cast<char>(c ^ static_cast<char>(kKey));
}

void SideFileIo::writeLines(const std::vector<std::wstring>& lines, const std::string& path) {
  // Each character keeps only its low byte once scrambled.
  std::string bytes;
  for (const std::wstring& line : lines) {
    // Only the low eight bits are stored, so a character above 0xFF does not come back as it was.
    // The line "AB" becomes E4 E7, followed by AF for its scrambled line feed.
    for (wchar_t c : line) bytes.push_back(static_cast<char>((c ^ kKey) & 0xFF));
    bytes.push_back(static_cast<char>('\n' ^ kKey));
  }
  bytes.push_back('\n');
  UniqueFile file = openFile(path, "wb");
  if (!file) return;
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::fflush(file.get());
}

bool SideFileIo::readLines(std::vector<std::wstring>& lines, const std::string& path) {
  UniqueFile file = openFile(path, "rb");
  if (!file) return false;
  // Line feeds in the file only separate; the scrambled line feeds come back as separators
  // once unscrambled. Read in pieces so a large file never needs one allocation of its size.
  std::vector<std::wstring> found;
  std::wstring current;
  char buffer[65536];
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    for (size_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') continue;
      const wchar_t c = static_cast<wchar_t>(static_cast<uint8_t>(buffer[i]) ^ kKey);
      if (c == L'\n') {
        // The lines gather in a local list, so a read error halfway leaves the caller's list
        // untouched.
        found.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    // A short read means either the end of the file or an error, and only ferror tells them apart.
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) return false;
      break;
    }
  }
  for (std::wstring& line : found) lines.push_back(std::move(line));
  return true;
}

bool SideFileIo::exists(const std::string& path) { return static_cast<bool>(openFile(path, "rb")); }

bool SideFileIo::writeText(const std::string& path, const std::string& text) {
  UniqueFile file = openFile(path, "wb");
  if (!file) return false;
  std::string scrambled = text;
  scrambleBytes(scrambled);
  bool complete = std::fwrite(scrambled.data(), 1, scrambled.size(), file.get()) == scrambled.size();
  complete = std::fflush(file.get()) == 0 && complete;
  // Closing can still report a failed write, so its result counts. The file is released first so
  // that the UniqueFile does not close it a second time; a failed write leaves the partial file in
  // place.
  return std::fclose(file.release()) == 0 && complete;
}

bool SideFileIo::readRest(FILE* file, std::string& bytes) {
  const uint64_t size = bytesLeftInFile(file);
  // The size is tested before the allocation. A short read returns false with the bytes already
  // resized.
  if (size > kMaxFileSize) return false;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

bool SideFileIo::readText(const std::string& path, std::string& text) {
  UniqueFile file = openFile(path, "rb");
  if (!file) return false;
  std::string bytes;
  if (!readRest(file.get(), bytes) || bytes.empty()) return false;
  // Unscramble first: a text byte equal to the key is stored as zero and must not end the text.
  scrambleBytes(bytes);
  // The unscrambled bytes "ab", zero, "c" give "ab"; a zero in first place gives an empty text and
  // still counts as success.
  const size_t end = bytes.find('\0');
  if (end != std::string::npos) bytes.resize(end);
  text = std::move(bytes);
  return true;
}
