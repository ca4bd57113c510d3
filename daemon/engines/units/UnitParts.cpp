/*
 * Shared helpers for the parts of a unit: saving its matcher, reading its lines from a bundle, and
 * keeping lines in a data file XORed with a one-byte key. Writing and reading must use the same
 * key.
 */
#include "engines/units/UnitParts.h"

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
  // One mutex for the whole process, so saves of different matchers also run one at a time.
  static std::mutex saveMutex;
  std::lock_guard<std::mutex> lock(saveMutex);
  matcher.save();
}

// Stops at the first space, control character or terminator, and at bytes from 0x80 up, which are
// negative as signed char: "ab cd" gives "ab".
std::string cutLine(const char* line) {
  size_t n = 0;
  while (static_cast<signed char>(line[n]) > 32) ++n;
  return std::string(line, n);
}

bool appendScrambledLine(const std::string& path, const std::string& line, bool first, uint8_t key) {
  File file(std::fopen(path.c_str(), first ? "wb" : "ab"));
  if (!file) return false;
  std::string scrambled = line + '\n';
  // The newline is scrambled too: with key 0xA7, 0x0A is stored as 0xAD.
  for (char& c : scrambled) c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
  return std::fwrite(scrambled.data(), 1, scrambled.size(), file.get()) == scrambled.size();
}

bool readScrambledLines(const std::string& path, uint8_t key, std::vector<std::string>& lines) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  std::string text;
  char block[65536];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) text.append(block, got);
  // An empty file counts as a failure, like one that can't be opened.
  if (text.empty()) return false;
  for (char& c : text) c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
  size_t start = 0;
  for (;;) {
    const size_t at = text.find('\n', start);
    if (at == std::string::npos) {
      // Keeps a last line without a newline; "a\n" still gives one line, not an extra empty one.
      if (start < text.size()) lines.push_back(text.substr(start));
      return true;
    }
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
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
