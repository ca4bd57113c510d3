#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "scanner/rules/PatternRule.h"

// The file-type rules of one signature database generation: which type tags a file carries,
// judged by its extension and by byte patterns in its first headSize() bytes. Filled on the
// building thread, then only read (by any number of scanning threads, without a lock).
class RulePatternSet {
 public:
  // Key of the cache section's byte scramble.
  static constexpr uint8_t kCacheKey = 0xA7;
  // Limits of the cache section: a name record of more bytes, or a longer pattern, is refused.
  static constexpr uint32_t kMaxCachedNameLength = 512;
  static constexpr uint32_t kMaxCachedPatternLength = 1024;

  enum class LineResult { Skipped, Rejected, Added };

  RulePatternSet() = default;

  // Parses a rule text "cond&cond|cond..." and appends the rule; false, storing nothing of the
  // rule, when any condition is malformed.
  bool addRule(const std::string& name, const std::string& ruleText);
  // One line of a ".type" entry: cut at the first byte that is not above 0x20 as a signed char,
  // then "name:rule text". Empty lines and lines without ':' are skipped. Added is what counts
  // as one loaded signature.
  LineResult addRuleLine(const std::string& line);

  // The names of every matching rule, ordered byte-wise. count is the number of bytes held in
  // head (0 after a failed read); conditions never look past it.
  std::set<std::string> classify(const std::wstring& path, const uint8_t* head, uint64_t count) const;

  static bool matchCondition(const PatternCondition& condition, const std::wstring& path, const uint8_t* head,
                             uint64_t count);
  // Parses "ext,<text>", "off,<offset>,<hex>" or "orng,<range>,<hex>".
  static bool parseCondition(const std::string& text, PatternCondition& condition);

  // Appends the cache section at the file's current position; false at the first short write.
  bool saveCache(FILE* file) const;
  // Reads a cache section from the current position: headSize is taken first, then the rules
  // replace the set's rules; false at the first short read or broken limit, keeping the rules
  // read whole before it.
  bool loadCache(FILE* file);

  uint32_t headSize() const { return headSize_; }
  const std::vector<PatternRule>& rules() const { return rules_; }

 private:
  void raiseHeadSize(const PatternCondition& condition);

  uint32_t headSize_ = 0;
  std::vector<PatternRule> rules_;
};
