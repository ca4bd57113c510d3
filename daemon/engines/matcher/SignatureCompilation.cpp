// Compiling signature texts into the matcher, and evaluating a signature's location text.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engines/hashes/HexText.h"
#include "engines/matcher/BinarySignatureMatcher.h"
#include "engines/matcher/PeRawLayout.h"
#include "parsers/pe/PeParser.h"

namespace {

// Pattern texts of this size or more are refused. Two characters make one byte, so a part has at
// most 16383 bytes and its length fits uint16_t.
constexpr size_t kWorkBuffer = 32768;

std::atomic<int> gMessageCounter{0};

void numberedMessage(const char* format, int32_t id) {
  const int n = ++gMessageCounter;
  std::printf(format, n, id);
  std::fflush(stdout);
}

// Upper case only: addSignature converts the text before these are used.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool endsText(char c) { return static_cast<unsigned char>(c) <= 32; }

// A decimal conversion in the manner of the C library: leading blanks, an optional sign, then
// digits; no digits gives 0 (and found false). Huge values saturate rather than overflow.
int64_t decimalAt(const std::string& s, size_t pos, bool* found = nullptr, size_t* endPos = nullptr) {
  if (found) *found = false;
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  int64_t value = 0;
  while (pos < s.size() && isDigit(s[pos])) {
    if (found) *found = true;
    // Once the value reaches 2^40 further digits are skipped but still consumed, so endPos lies
    // after the whole number and the result stays small enough to negate or add to a file offset.
    if (value < (int64_t{1} << 40)) value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  if (endPos) *endPos = pos;
  return negative ? -value : value;
}

struct RollingField {
  bool present = false;
  int32_t window = 0;
  uint32_t checksum = 0;
  uint8_t digest[16] = {};
};

// One subfield: [pos, end) up to ';' or a character of code 32 or less. cutShort is set when
// it ends in a control character or the end of the text instead of a ';'.
std::string subfield(const std::string& text, size_t& pos, bool& cutShort) {
  const size_t begin = pos;
  while (pos < text.size() && text[pos] != ';' && !endsText(text[pos])) ++pos;
  // A blank ends the subfield without counting as cut short. Since only ';' is stepped over, the
  // next subfield then starts at the blank and comes out empty.
  cutShort = pos >= text.size() || static_cast<unsigned char>(text[pos]) < 32;
  std::string out = text.substr(begin, pos - begin);
  if (pos < text.size() && text[pos] == ';') ++pos;
  return out;
}

// Reads "RH;" window ";" label ";" checksum ";" digest starting just after "RH;". False rejects
// the signature.
bool readRollingField(const std::string& text, size_t pos, RollingField& field) {
  bool cutShort = false;
  const std::string window = subfield(text, pos, cutShort);
  if (cutShort) return false;
  subfield(text, pos, cutShort);
  if (cutShort) return false;
  const std::string checksum = subfield(text, pos, cutShort);
  if (cutShort) return false;
  bool dummy = false;
  const std::string digest = subfield(text, pos, dummy);
  // A checksum that is not all digits, or a digest shorter than 32 digits, is outside the
  // format and would only register a condition that can never hold as intended.
  if (checksum.empty()) return false;
  uint32_t sum = 0;
  for (char c : checksum) {
    if (!isDigit(c)) return false;
    sum = sum * 10 + static_cast<uint32_t>(c - '0');
  }
  if (digest.size() < 32) return false;
  if (!hexPairsToBytes(digest, 16, field.digest)) return false;
  field.present = true;
  field.window = static_cast<int32_t>(decimalAt(window, 0));
  field.checksum = sum;
  return true;
}

// Reads "{min}" or "{min-max}" at text[pos] == '{'. False when no number is read.
bool readGap(const std::string& text, size_t pos, uint16_t& minGap, uint16_t& maxGap) {
  bool found = false;
  size_t p = pos + 1;
  // "{4}" gives 4 and kNoGap, "{4-10}" gives 4 and 10, and "{4-}" again gives 4 and kNoGap. The
  // conversion leaves p just after the first number, where a '-' may follow.
  const int64_t first = decimalAt(text, p, &found, &p);
  if (!found) return false;
  minGap = static_cast<uint16_t>(first);
  maxGap = PartLink::kNoGap;
  if (p < text.size() && text[p] == '-') {
    bool secondFound = false;
    const int64_t second = decimalAt(text, p + 1, &secondFound);
    if (secondFound) maxGap = static_cast<uint16_t>(second);
  }
  return true;
}

}  // namespace

int BinarySignatureMatcher::messageCount() { return gMessageCounter.load(); }

int32_t BinarySignatureMatcher::writeRecord(int32_t id, const std::string& location, bool hasRolling, int32_t window,
                                            uint32_t checksum, const uint8_t* digest) {
  int32_t rollingId = 0;
  if (hasRolling) rollingId = rollingIndex->add(window, checksum, digest);
  SignatureRecord record;
  record.location = location;
  record.signatureId = id;
  record.rollingId = rollingId;
  return recordFile.append(record);
}

// Compiles one text into parts separated by gaps. A text without gaps goes to singlePartMatcher,
// with its record offset stored at the index of its pattern id. Otherwise each part goes to
// partMatcher and gets a link naming its predecessor: "4D5A{4-10}5045" makes a first link with
// previousMatchId 0 and a second one with the first's matchId, gaps 4 and 10, and the record
// offset. Gives 1 on completion and 0 when the signature is refused; the caller's strings come
// back in upper case.
int BinarySignatureMatcher::addSignature(int32_t id, std::string& location, std::string& pattern, bool strict) {
  location = toUpperCopy(location);
  pattern = toUpperCopy(pattern);
  if (pattern.size() >= kWorkBuffer) return 0;
  std::string text = pattern;

  size_t end = 0;
  while (end < text.size() && text[end] != ':' && !endsText(text[end])) ++end;
  RollingField rolling;
  // A text that starts with ':' or a blank is left whole, and the pair loop below rejects it at
  // its first character.
  if (end != 0) {
    if (end < text.size() && text[end] == ':') {
      // Every ":RH;" field must parse, and the last one is kept.
      for (size_t i = end; i < text.size(); ++i) {
        if (text[i] != ':' || text.compare(i + 1, 3, "RH;") != 0) continue;
        RollingField field;
        if (!readRollingField(text, i + 4, field)) return 0;
        rolling = field;
      }
    }
    text.resize(end);
  }

  std::vector<uint8_t> bytes(text.size() + 1), mask(text.size() + 1);
  // previousMatchId 0 marks a first part, and recordOffset -1 a part that is not the last.
  PartLink link{0, PartLink::kNoGap, PartLink::kNoGap, static_cast<uint32_t>(tables.nextMatchId++), -1};
  size_t n = 0;
  bool allFull = true;
  size_t i = 0;
  for (;;) {
    // A zero stands in past the end, so an odd digit left over matches no pair form and the text
    // is refused.
    const char c = i < text.size() ? text[i] : '\0';
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    const bool atEnd = i >= text.size();
    if (!atEnd && c != '{') {
      if (isHex(c) && isHex(next)) {
        bytes[n] = static_cast<uint8_t>(hexValue(c) * 16 + hexValue(next));
        mask[n++] = 0xFF;
      } else if (isHex(c) && next == '?') {
        // The unknown half is zero in both byte and mask: "4?" gives 0x40 with mask 0xF0, and "?A"
        // gives 0x0A with mask 0x0F.
        bytes[n] = static_cast<uint8_t>(hexValue(c) * 16);
        mask[n++] = 0xF0;
        allFull = false;
      } else if (c == '?' && isHex(next)) {
        bytes[n] = static_cast<uint8_t>(hexValue(next));
        mask[n++] = 0x0F;
        allFull = false;
      } else if (c == '?' && next == '?') {
        bytes[n] = 0;
        mask[n++] = 0x00;
        allFull = false;
      } else {
        return 0;
      }
      i += 2;
      continue;
    }

    // Close the current part.
    if (n < 2) {
      numberedMessage("%05d, Bad signature in: %d\n", id);
      if (strict) return 0;
    }
    const uint8_t* maskArg = (allFull || n == 0) ? nullptr : mask.data();
    const uint16_t length = static_cast<uint16_t>(n);
    if (link.previousMatchId == 0 && atEnd) {
      const int32_t pid = singlePartMatcher->addPattern(length, bytes.data(), maskArg);
      if (pid < 0) {
        numberedMessage("%05d, PMatcher rejected pattern for signature: %d\n", id);
        if (strict) return 0;
      }
      // Only an id equal to the table size is a new slot. A lower one already has its entry in
      // recordOffsets, so the signature falls through to partMatcher, where one pattern can carry
      // several links.
      if (pid >= 0 && static_cast<size_t>(pid) == tables.recordOffsets.size()) {
        const int32_t offset =
            writeRecord(id, location, rolling.present, rolling.window, rolling.checksum, rolling.digest);
        // The table must stay aligned with the pattern ids even when the record is lost.
        tables.recordOffsets.push_back(offset);
        if (offset < 0) return 0;
        ++tables.signatureCount;
        return 1;
      }
    }
    const int32_t pid = partMatcher->addPattern(length, bytes.data(), maskArg);
    if (pid < 0) {
      numberedMessage("%05d, PMatcher rejected pattern for signature: %d\n", id);
      if (strict) return 0;
    }
    if (atEnd) {
      link.recordOffset = writeRecord(id, location, rolling.present, rolling.window, rolling.checksum, rolling.digest);
      if (link.recordOffset < 0) return 0;  // no record: the signature could never be reported
    }
    if (pid >= 0) {
      // The table is indexed by pattern id, and each id holds a list, as parts of different
      // signatures may share one pattern.
      if (tables.partLinks.size() <= static_cast<size_t>(pid)) tables.partLinks.resize(static_cast<size_t>(pid) + 1);
      tables.partLinks[static_cast<size_t>(pid)].push_back(link);
    }
    if (atEnd) {
      ++tables.signatureCount;
      return 1;
    }

    // A gap follows.
    PartLink nextLink{link.matchId, PartLink::kNoGap, PartLink::kNoGap, static_cast<uint32_t>(tables.nextMatchId++),
                      -1};
    if (!readGap(text, i, nextLink.minimumGap, nextLink.maximumGap)) return 0;
    const size_t close = text.find('}', i);
    if (close == std::string::npos) return 0;
    link = nextLink;
    n = 0;
    allFull = true;
    i = close + 1;
  }
}

namespace {

// File offset of the entry point, or the entry point's RVA when no section holds it.
int64_t rawEntryPoint(const PeParser& pe, uint64_t dataSize) {
  uint64_t raw = pe.addressOfEntryPoint();
  // The result can be ignored because raw is written only on success and otherwise keeps the RVA.
  pe_raw_layout::entryPointRaw(pe, dataSize, raw);
  return static_cast<int64_t>(raw);
}

}  // namespace

bool BinarySignatureMatcher::locationMatches(uint64_t dataSize, const PeParser* pe, uint64_t hitOffset,
                                             const std::string& location) {
  uint64_t start = 0, width = 0;
  // Both ends count: start 100 and width 50 accept hits from 100 to 150. Subtracting after the
  // start test avoids the overflow that start + width could have with a span of UINT64_MAX.
  return locationWindow(dataSize, pe, location, start, width) && start <= hitOffset && hitOffset - start <= width;
}

// Turns a location text into a first offset and the distance a hit may lie beyond it. The number
// after the comma is that distance, and without a comma only the exact offset fits: "EOF-100,20"
// in 1000 bytes gives 900 and 20. False means an unknown form, a negative width or start, a PE
// form without an optional header, or a section that does not exist.
bool BinarySignatureMatcher::locationWindow(uint64_t dataSize, const PeParser* pe, const std::string& location,
                                            uint64_t& from, uint64_t& span) {
  if (location == "*") {
    from = 0;
    span = UINT64_MAX;
    return true;
  }
  const size_t comma = location.find(',');
  const int64_t width = comma == std::string::npos ? 0 : decimalAt(location, comma + 1);
  if (width < 0) return false;
  const std::string head = location.substr(0, comma);
  int64_t start = 0;
  if (!head.empty() && isDigit(head[0])) {
    start = decimalAt(head, 0);
  } else if (head.compare(0, 4, "EOF-") == 0) {
    // Only "EOF-n" is a form; a bare "EOF" has no number to read.
    start = static_cast<int64_t>(dataSize) - decimalAt(head, 4);
  } else if (head.compare(0, 2, "EP") == 0) {
    if (!pe || (!pe->optionalHeader32 && !pe->optionalHeader64)) return false;
    start = rawEntryPoint(*pe, dataSize);
    if (head.size() > 2 && (head[2] == '+' || head[2] == '-')) {
      const int64_t n = decimalAt(head, 3);
      start = head[2] == '+' ? start + n : start - n;
    }
  } else if (!head.empty() && head[0] == 'S') {
    if (!pe || (!pe->optionalHeader32 && !pe->optionalHeader64)) return false;
    // Used without the fallback of 512 that the entry point gets: with an alignment of 0 the raw
    // pointer stays unrounded.
    const uint64_t F = pe->fileAlignment();
    size_t p = 1;
    int64_t k = 0;
    if (head.size() > 1 && head[1] == 'L') {
      if (pe->sectionCount <= 0) return false;
      k = pe->sectionCount - 1;
      p = 2;
    } else {
      while (p < head.size() && isDigit(head[p])) {
        // Digits stop adding up at 2^32, which is still far above a real section count, so such a
        // number is rejected below.
        if (k < (int64_t{1} << 32)) k = k * 10 + (head[p] - '0');
        ++p;
      }
      if (k >= pe->sectionCount) return false;
    }
    // Sections count from 0. With a raw pointer of 0x410 and an alignment of 0x200, "S1+16" gives
    // 0x400 + 16 = 0x410.
    start = static_cast<int64_t>(pe_raw_layout::roundDown(pe->section(static_cast<int32_t>(k)).pointerToRawData, F));
    if (p < head.size() && (head[p] == '+' || head[p] == '-')) {
      const int64_t n = decimalAt(head, p + 1);
      start = head[p] == '+' ? start + n : start - n;
    }
  } else {
    return false;
  }
  // "EOF-2000" in 1000 bytes gives -1000, which would turn into a huge offset when cast.
  if (start < 0) return false;
  from = static_cast<uint64_t>(start);
  span = static_cast<uint64_t>(width);
  return true;
}
