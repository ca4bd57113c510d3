#pragma once

#include <cstdint>
#include <string>

class MalwareFlagTable;
class RulePatternSet;

// The files of one signature database generation in the data directory: every name is the
// generation base ("vexo_004_" and the generation number in lower-case hex) followed by a
// suffix that starts with '_'. The summary file "_sc.dat" closes a generation: its four header
// words (generation, fv1, fv2, format 13), the flag section, the rule section and the final
// signature count, integers 32-bit little-endian.
namespace Scanner {

constexpr const char* kGenerationPrefix = "vexo_004_";
constexpr uint32_t kSummaryFormat = 13;

// The data directory as UTF-8, ending with '/'.
std::string dataDirectory();
std::string generationBase(uint32_t generation);

// Writes base + "_sc.dat" at path. True when the whole file went out; when any part of it could
// not be written the file is removed, so a summary without its count never stays behind. False
// without a file when it can't be created.
bool writeGenerationSummary(const std::string& path, uint32_t generation, uint32_t fv1, uint32_t fv2,
                            const MalwareFlagTable& flags, const RulePatternSet& rules, int32_t finalCount);
// True when the file opens and its first four words are exactly generation, fv1, fv2 and 13.
bool summaryHeaderMatches(const std::string& path, uint32_t generation, uint32_t fv1, uint32_t fv2);
// Reads a summary back: false unless the header matches and the flag section, the rule section
// and the count are all there.
bool readGenerationSummary(const std::string& path, uint32_t generation, uint32_t fv1, uint32_t fv2,
                           MalwareFlagTable& flags, RulePatternSet& rules, int32_t& finalCount);

// Deletes every file of the data directory that belongs to another generation: a name made of
// the prefix, a hex number of at most 32 bits (either case) other than this generation, and
// then nothing, or a '_' or '.' suffix of name characters. Only entries of the directory itself
// are removed (never followed elsewhere); directories and unrelated files stay.
void deleteOtherGenerations(uint32_t generation);
// The same rule on a name: the generation it belongs to, or false for a name of no generation.
bool generationOfFileName(const std::string& name, uint32_t& generation);

}  // namespace Scanner
