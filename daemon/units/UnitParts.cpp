/*
 * Shared file and text helpers for the signature units. Line lists are stored as newline-ended
 * text with every byte XORed with a one-byte key, so the same operation scrambles and restores
 * them. Reading reverses writing in steps: load the file, undo the XOR, split at line feeds.
 * Bundle entries take a separate path, read line by line and cut at the first blank.
 */
#include "units/UnitParts.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "signatures/SignatureBundle.h"

namespace UnitParts {

namespace {

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

constexpr int kLineBuffer = 32768;

}  // namespace

void saveMatcher(BinarySignatureMatcher& matcher) {
  // One mutex for the whole process, not one per matcher, is what keeps saves of different
  // matchers from overlapping.
  static std::mutex saveMutex;
  std::lock_guard<std::mutex> lock(saveMutex);
  matcher.save();
}

bool opensForReading(const std::string& path) { return File(std::fopen(path.c_str(), "rb")) != nullptr; }

// The line must end in NUL, which also stops the loop because 0 is not above 32. "abc def" gives
// "abc", and a line that starts with a blank gives an empty string.
std::string cutLine(const char* line) {
  size_t n = 0;
  while (static_cast<signed char>(line[n]) > 32) ++n;
  return std::string(line, n);
}

namespace {

bool putScrambledLines(const std::string& path, const char* mode, const std::vector<std::string>& lines, uint8_t key) {
  // Returning before the open matters for mode "wb", which would otherwise empty the existing
  // file.
  if (lines.empty()) return true;
  std::string scrambled;
  for (const std::string& line : lines) (scrambled += line) += '\n';
  // The line feeds are scrambled too. The key does not depend on a byte's position, so text
  // appended later with the same key still reads back as one file.
  for (char& c : scrambled) c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
  File file(std::fopen(path.c_str(), mode));
  if (!file) return false;
  return std::fwrite(scrambled.data(), 1, scrambled.size(), file.get()) == scrambled.size();
}

}  // namespace

bool writeScrambledLines(const std::string& path, const std::vector<std::string>& lines, uint8_t key) {
  return putScrambledLines(path, "wb", lines, key);
}

bool appendScrambledLines(const std::string& path, const std::vector<std::string>& lines, uint8_t key) {
  return putScrambledLines(path, "ab", lines, key);
}

bool readScrambledText(const std::string& path, uint8_t key, std::string& text) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  char block[65536];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) text.append(block, got);
  // The XOR covers the whole string, so text must be empty on entry or the caller's earlier
  // content is changed as well.
  for (char& c : text) c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
  return true;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a", because start then equals the
    // size.
    start = end + 1;
  }
  return lines;
}

bool readScrambledLines(const std::string& path, uint8_t key, std::vector<std::string>& lines) {
  std::string text;
  if (!readScrambledText(path, key, text) || text.empty()) return false;
  // Lines are added after whatever the caller's vector already holds.
  for (std::string& line : splitLines(text)) lines.push_back(std::move(line));
  return true;
}

std::vector<std::string> readBundleLines(SignatureBundle& bundle, BundleEntryStream& stream) {
  std::vector<std::string> lines;
  std::vector<char> buffer(kLineBuffer);
  while (bundle.readLine(buffer.data(), kLineBuffer, &stream)) {
    std::string line = cutLine(buffer.data());
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace UnitParts
