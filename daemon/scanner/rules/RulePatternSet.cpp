/*
 * Classifies files by named rules over the path's extension and the first bytes of the content. A
 * line "name:rule" is cut at '|' into alternatives, at '&' into conditions and at ',' into fields,
 * and classify returns the names of the rules with an alternative that holds in full. While rules
 * are added, headSize_ grows to the number of leading bytes their conditions can look at. The
 * cache functions store and restore the parsed rules together with that size, which loading takes
 * as stored instead of working it out again.
 */
#include "scanner/rules/RulePatternSet.h"

#include <cstdlib>
#include <cstring>

#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "scanner/files/ScrambledFile.h"
#include "scanner/files/TextHelpers.h"

namespace {

// Smallest cache records, used to refuse counts the rest of the file cannot hold.
constexpr uint64_t kMinCachedRule = 4 + 4;     // name length word and alternative count
constexpr uint64_t kMinCachedAlternative = 4;  // condition count
// Kind, offset and length make 9 bytes; a pattern may be empty and adds nothing to the minimum.
constexpr uint64_t kMinCachedCondition = 1 + 4 + 4;

// strtol stops at the first character that is no digit, so "12x" gives 12 and a field without a
// number gives 0.
uint32_t decimalField(const std::string& text) { return static_cast<uint32_t>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

void RulePatternSet::raiseHeadSize(const PatternCondition& condition) {
  // An extension is tested on the path alone and needs no bytes of the file.
  if (condition.kind != PatternCondition::kOffset && condition.kind != PatternCondition::kRange) return;
  // For "off,4,4D5A" this is 4 + 2 = 6 bytes. For a range the last start is offset - 1, so the sum
  // is one byte more than the pattern can reach.
  const uint32_t end = condition.offset + condition.length;
  if (end > headSize_) headSize_ = end;
}

bool RulePatternSet::parseCondition(const std::string& text, PatternCondition& condition) {
  const std::vector<std::string> fields = splitAtChar(text, ',');
  // An empty piece, as between the two signs of "a&&b", has no fields; it fails here and addRule
  // then rejects the whole rule.
  if (fields.empty()) return false;
  PatternCondition parsed;
  if (fields[0] == "ext" && fields.size() == 2) {
    parsed.kind = PatternCondition::kExtension;
    parsed.pattern.assign(fields[1].begin(), fields[1].end());
    // The NUL counts towards the length, so "ext,exe" is stored as four bytes; matchCondition cuts
    // the text at it again.
    parsed.pattern.push_back(0);
    parsed.length = static_cast<uint32_t>(parsed.pattern.size());
    parsed.offset = 0;
  } else if ((fields[0] == "off" || fields[0] == "orng") && fields.size() == 3) {
    parsed.kind = fields[0] == "off" ? PatternCondition::kOffset : PatternCondition::kRange;
    parsed.offset = decimalField(fields[1]);
    // Two hex digits make one byte: "4D5A90" gives 3. The buffer is sized from this before
    // hexToBytes fills it.
    parsed.length = static_cast<uint32_t>(fields[2].size() / 2);
    parsed.pattern.assign(parsed.length, 0);
    hexToBytes(parsed.pattern.data(), fields[2].c_str(), static_cast<int>(parsed.length));
  } else {
    return false;
  }
  condition = std::move(parsed);
  return true;
}

bool RulePatternSet::addRule(const std::string& name, const std::string& ruleText) {
  PatternRule rule;
  rule.name = name;
  // An empty piece between two bars becomes an alternative without conditions, which every file
  // meets. An empty rule text gives no alternatives, so that rule is added but never matches.
  for (const std::string& alternativeText : splitAtChar(ruleText, '|')) {
    std::vector<PatternCondition> alternative;
    for (const std::string& conditionText : splitAtChar(alternativeText, '&')) {
      PatternCondition condition;
      if (!parseCondition(conditionText, condition)) return false;
      raiseHeadSize(condition);
      alternative.push_back(std::move(condition));
    }
    rule.alternatives.push_back(std::move(alternative));
  }
  rules_.push_back(std::move(rule));
  return true;
}

RulePatternSet::LineResult RulePatternSet::addRuleLine(const std::string& line) {
  // The line ends at its first blank or control character: "pe:off,0,4D5A note" loses the note.
  // The signed comparison makes bytes from 0x80 up end it too. A line that starts with a blank
  // becomes empty and is skipped.
  size_t end = 0;
  while (end < line.size() && static_cast<signed char>(line[end]) > 0x20) ++end;
  const std::string text = line.substr(0, end);
  // Only the first colon divides name and rule; later ones stay in the rule text.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return LineResult::Skipped;
  return addRule(text.substr(0, colon), text.substr(colon + 1)) ? LineResult::Added : LineResult::Rejected;
}

bool RulePatternSet::matchCondition(const PatternCondition& condition, const std::wstring& path, const uint8_t* head,
                                    uint64_t count) {
  switch (condition.kind) {
    case PatternCondition::kExtension: {
      // The stored text ends at its NUL; a loaded condition may hold no byte at all.
      std::string extension;
      if (!condition.pattern.empty()) {
        const auto* text = reinterpret_cast<const char*>(condition.pattern.data());
        extension.assign(text, strnlen(text, condition.pattern.size()));
      }
      return endsWithWide(path, L"." + fromUtf8(extension), true);
    }
    case PatternCondition::kOffset: {
      const uint64_t offset = condition.offset;
      const uint64_t length = condition.length;
      if (!head && count > 0) return false;
      // Both values were widened to 64 bits, so their sum can't wrap. The pattern's own size is
      // tested as well, because memcmp reads length bytes from it.
      if (count < offset + length || condition.pattern.size() < length) return false;
      return length == 0 || std::memcmp(head + offset, condition.pattern.data(), length) == 0;
    }
    case PatternCondition::kRange: {
      const uint64_t range = condition.offset;
      const uint64_t length = condition.length;
      // These tests also protect the subtractions below: range - 1 would wrap for a range of 0,
      // and count - length for a pattern longer than the head.
      if (range == 0 || length > count || condition.pattern.size() < length) return false;
      if (!head && count > 0) return false;
      // Start positions below the range that leave the whole pattern inside the held bytes.
      const uint64_t lastStart = count - length;
      // With 10 bytes held and a pattern of 4, the last start is 6: a range of 100 is cut to 6,
      // while a range of 3 tries 0, 1 and 2.
      const uint64_t limit = range - 1 < lastStart ? range - 1 : lastStart;
      for (uint64_t i = 0; i <= limit; ++i) {
        if (length == 0 || std::memcmp(head + i, condition.pattern.data(), length) == 0) return true;
      }
      return false;
    }
    // loadCache accepts any kind byte; an unknown one ends here and its condition never holds.
    default:
      return false;
  }
}

std::set<std::string> RulePatternSet::classify(const std::wstring& path, const uint8_t* head, uint64_t count) const {
  std::set<std::string> names;
  for (const PatternRule& rule : rules_) {
    for (const auto& alternative : rule.alternatives) {
      // Starting from true is what makes an alternative without conditions hold.
      bool all = true;
      for (const PatternCondition& condition : alternative) {
        if (!matchCondition(condition, path, head, count)) {
          all = false;
          break;
        }
      }
      // Further alternatives are still tried after a match; the set keeps a name once, also when
      // several rules share it.
      if (all) names.insert(rule.name);
    }
  }
  return names;
}

// Writes head size and rule count, then each rule's name, alternatives and conditions, each group
// behind its count. loadCache reads in the same order, so the two must change together.
bool RulePatternSet::saveCache(FILE* file) const {
  ScrambledFileWriter out(file, kCacheKey);
  if (!out.writeU32(headSize_) || !out.writeU32(static_cast<uint32_t>(rules_.size()))) return false;
  for (const PatternRule& rule : rules_) {
    // The NUL is counted and written with the name: "pe" takes three bytes after its length word.
    const uint32_t nameLength = static_cast<uint32_t>(rule.name.size() + 1);
    if (!out.writeU32(nameLength) || !out.write(rule.name.c_str(), nameLength)) return false;
    if (!out.writeU32(static_cast<uint32_t>(rule.alternatives.size()))) return false;
    for (const auto& alternative : rule.alternatives) {
      if (!out.writeU32(static_cast<uint32_t>(alternative.size()))) return false;
      for (const PatternCondition& condition : alternative) {
        // The write takes length bytes from pattern, so the two must agree; parseCondition and
        // loadCache both size the pattern to exactly that length.
        if (!out.writeU8(static_cast<uint8_t>(condition.kind)) || !out.writeU32(condition.offset) ||
            !out.writeU32(condition.length) || !out.write(condition.pattern.data(), condition.length)) {
          return false;
        }
      }
    }
  }
  return true;
}

// A failure after the rule count has been read leaves the rules loaded so far in the set, so a
// caller has to go by the return value and not by what the set holds.
bool RulePatternSet::loadCache(FILE* file) {
  ScrambledFileReader in(file, kCacheKey);
  uint32_t headSize = 0;
  if (!in.readU32(headSize)) return false;
  headSize_ = headSize;
  uint32_t ruleCount = 0;
  if (!in.readU32(ruleCount)) return false;
  rules_.clear();
  // Refuses a count the file can't hold before the loop starts: with 20 bytes left and at least 8
  // per rule, 2 passes and 3 fails.
  if (!in.fits(ruleCount, kMinCachedRule)) return false;

  for (uint32_t r = 0; r < ruleCount; ++r) {
    PatternRule rule;
    uint32_t nameLength = 0;
    std::vector<uint8_t> name;
    if (!in.readU32(nameLength) || nameLength > kMaxCachedNameLength || !in.readBytes(name, nameLength)) {
      return false;
    }
    if (!name.empty()) {
      const auto* text = reinterpret_cast<const char*>(name.data());
      // The stored NUL is left out again, and strnlen stays inside the buffer when a damaged name
      // has none.
      rule.name.assign(text, strnlen(text, name.size()));
    }
    uint32_t alternativeCount = 0;
    // resize allocates from this count, so it has to be tested against the remaining bytes first;
    // the condition count below is treated the same way.
    if (!in.readU32(alternativeCount) || !in.fits(alternativeCount, kMinCachedAlternative)) return false;
    rule.alternatives.resize(alternativeCount);
    for (auto& alternative : rule.alternatives) {
      uint32_t conditionCount = 0;
      if (!in.readU32(conditionCount) || !in.fits(conditionCount, kMinCachedCondition)) return false;
      alternative.resize(conditionCount);
      for (PatternCondition& condition : alternative) {
        uint8_t kind = 0;
        if (!in.readU8(kind) || !in.readU32(condition.offset) || !in.readU32(condition.length) ||
            condition.length > kMaxCachedPatternLength || !in.readBytes(condition.pattern, condition.length)) {
          return false;
        }
        condition.kind = static_cast<char>(kind);
      }
    }
    rules_.push_back(std::move(rule));
  }
  return true;
}
