#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One test of a classification rule.
struct PatternCondition {
  static constexpr char kExtension = 'e';  // the path ends with "." + the extension text
  static constexpr char kOffset = 'o';     // the pattern stands at a fixed offset of the head
  static constexpr char kRange = 'r';      // the pattern starts at one of the first `offset` positions

  char kind = 0;
  // For an extension: its text followed by a NUL; otherwise the bytes to find.
  std::vector<uint8_t> pattern;
  uint32_t length = 0;  // bytes of pattern (an extension's NUL counted)
  uint32_t offset = 0;  // offset, or the range of start positions, or 0 for an extension
};

// A named rule: it matches when any alternative does; an alternative matches when all its
// conditions do (none at all: every file); a rule without alternatives never matches.
struct PatternRule {
  std::string name;
  std::vector<std::vector<PatternCondition>> alternatives;
};
