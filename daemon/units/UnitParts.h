#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BinarySignatureMatcher;
class NameCache;
class SignatureBundle;
struct BundleEntryStream;

// Helpers the signature units share.
namespace UnitParts {

// Growth step of every unit's hash set.
constexpr int32_t kHashGrowthStep = 1000000;

// Saves one matcher. Matcher saves never overlap, whichever unit and thread asks: compiling is
// the heaviest step of a build and is kept strictly one at a time.
void saveMatcher(BinarySignatureMatcher& matcher);

// True when path opens for reading.
bool opensForReading(const std::string& path);

// Cuts a bundle line at its first byte that is 32 or less read as a signed byte (blanks,
// control bytes and every byte from 128 up).
std::string cutLine(const char* line);

// Starts path afresh holding lines, each followed by '\n', every byte XORed with key, in one
// open and write. With no lines the file is left as it is. False when the file doesn't open or
// the write fails.
bool writeScrambledLines(const std::string& path, const std::vector<std::string>& lines, uint8_t key);
// The same, added at the end of the file (created when missing).
bool appendScrambledLines(const std::string& path, const std::vector<std::string>& lines, uint8_t key);

// The whole file, every byte XORed with key, into text: false only when it doesn't open.
bool readScrambledText(const std::string& path, uint8_t key, std::string& text);

// The lines of text, split at each line feed; a last piece without a line feed counts when not
// empty.
std::vector<std::string> splitLines(const std::string& text);

// Reads a file written by writeScrambledLines: false with no lines when it doesn't open or is
// empty. A last piece without a line feed counts when not empty.
bool readScrambledLines(const std::string& path, uint8_t key, std::vector<std::string>& lines);

// Every line of an open bundle entry, each cut with cutLine, the empty ones left out. A line
// longer than the 32,767 bytes of the reading buffer arrives in pieces, each taken as a line.
std::vector<std::string> readBundleLines(SignatureBundle& bundle, BundleEntryStream& stream);

}  // namespace UnitParts
