/*
 * Cuts test signatures from real files and compares what two scanners report for them.
 * cutSignatures writes every signature twice in the same step, once for the daemon's bundle and
 * once as a YARA rule, so both scanners get the same task. The two parsers turn each scanner's
 * output into a map from path to names, and detectionDifferences lists where the maps disagree.
 * One seeded generator runs through the pattern helpers, so the order of its draws decides which
 * patterns come out.
 */
#include "e2e/support/DetectionComparison.h"

#include "e2e/support/SignedBundle.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace e2e {

namespace {

std::string wholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string hexByte(unsigned char byte) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[byte >> 4], digits[byte & 15]};
}

std::string ruleName(std::string name) {
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// One byte pattern in both spellings: ours ("4D5A??9?{2-7}...") and the peer's hex string.
struct Pattern {
  std::string ours;
  std::string yara;

  void add(unsigned char byte, int masked) {
    const std::string two = hexByte(byte);
    const std::string spelled = masked == 0   ? two
                                : masked == 1 ? std::string("?") + two[1]
                                : masked == 2 ? two.substr(0, 1) + "?"
                                              : std::string("??");
    ours += spelled;
    yara += spelled + " ";
  }
  void gap(int minimum, int maximum) {
    const std::string range = std::to_string(minimum) + "-" + std::to_string(maximum);
    ours += "{" + range + "}";
    yara += "[" + range + "] ";
  }
};

// Asks for half as many distinct values as there are bytes, up to 8: 10 bytes need 5, 40 need 8.
// The caller keeps at + length within bytes.
bool variedEnough(const std::string& bytes, size_t at, size_t length) {
  std::set<unsigned char> seen(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
  return seen.size() >= std::min<size_t>(8, length / 2);
}

// A part's bytes from `at`, its first four and its last always given in full (the first anchor the
// search; the peer takes no wildcard next to a jump or at the end).
void addPart(Pattern& pattern, const std::string& bytes, size_t at, size_t length, bool masks,
             std::mt19937_64& random) {
  for (size_t i = 0; i < length; ++i) {
    // The generator is drawn from only when the tests before it hold, so a change in their order
    // changes every later pattern of the same seed.
    const int masked = masks && i >= 4 && i + 1 < length && random() % 6 == 0 ? 1 + static_cast<int>(random() % 3) : 0;
    pattern.add(static_cast<unsigned char>(bytes[at + i]), masked);
  }
}

// A pattern cut from `bytes`, or false when no varied place was found.
bool cutPattern(const std::string& bytes, std::mt19937_64& random, Pattern& pattern) {
  const size_t length = 8 + random() % 33;
  const bool masks = random() % 3 == 0;
  const bool gapped = random() % 3 == 0;
  const size_t gap = gapped ? random() % 48 : 0;
  // The extra byte keeps the modulo below from being zero: with length 8 and no gap, 9 bytes are
  // the least, and the only start is then 0.
  if (bytes.size() < length + gap + 1) return false;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const size_t at = random() % (bytes.size() - length - gap);
    if (!variedEnough(bytes, at, length + gap)) continue;
    if (!gapped) {
      addPart(pattern, bytes, at, length, masks, random);
      return true;
    }
    // Length 8 gives 4 + 0, so 4 and 4; length 40 gives a first part of 4 to 36.
    const size_t first = 4 + random() % (length - 7);  // both parts at least four bytes
    addPart(pattern, bytes, at, first, masks, random);
    const int slack = static_cast<int>(random() % 4);
    // The range has to hold the true distance, or the pattern would miss its own source: a gap of
    // 10 with slack 3 gives a minimum of 7 and a maximum between 10 and 21.
    pattern.gap(std::max(0, static_cast<int>(gap) - slack), static_cast<int>(gap) + static_cast<int>(random() % 12));
    addPart(pattern, bytes, at + first + gap, length - first, masks, random);
    return true;
  }
  return false;
}

}  // namespace

CutSignatures cutSignatures(const std::string& prefix, const std::vector<std::string>& digestSources,
                            const std::vector<std::string>& nearMisses, const std::vector<std::string>& patternSources,
                            int patterns, std::uint64_t seed) {
  CutSignatures cut;
  std::string hashes;
  std::vector<std::pair<std::string, std::string>> records;  // (digest, record), sorted below
  std::set<std::string> digests;
  std::string hashRules;
  // The number goes up only once a digest is accepted, so a duplicate leaves no hole in the names.
  auto addDigest = [&](const std::string& content) {
    const std::string name = prefix + ".Hash." + std::to_string(cut.digests + 1);
    const std::string record = hashRecordWithTag(name, "any", content);
    const std::string digest = record.substr(record.size() - 16);
    if (!digests.insert(digest).second) return;  // the same content twice in the tree
    records.emplace_back(digest, record);
    std::string hex;
    for (unsigned char byte : digest) hex += hexByte(byte);
    // YARA's hash.md5 gives lower-case text, while hexByte writes upper case.
    std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
    hashRules += "rule " + ruleName(name) + " {\n  condition:\n    filesize == " + std::to_string(content.size()) +
                 " and hash.md5(0, filesize) == \"" + hex + "\"\n}\n";
    ++cut.digests;
  };
  for (const std::string& path : digestSources) {
    const std::string content = wholeFile(path);
    if (!content.empty()) addDigest(content);
  }
  for (const std::string& path : nearMisses) {
    std::string content = wholeFile(path);
    if (content.empty()) continue;
    // Flips one bit and keeps the size, so the original file still passes the filesize test and
    // the MD5 has to decide.
    content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 0x20);
    addDigest(content);
  }
  std::sort(records.begin(), records.end());
  for (const auto& [digest, record] : records) hashes += record;

  std::mt19937_64 random(seed);
  std::string texts, patternRules;
  std::string bytes;
  // An index that no source has, so the first round loads a file.
  size_t current = patternSources.size();
  // The failures add up over the whole run, so the loop can end with fewer patterns than asked
  // for; cut.patterns holds the real count. An unreadable source costs one failure each time its
  // turn comes.
  for (size_t next = 0, failures = 0; cut.patterns < patterns && !patternSources.empty() && failures < 1000; ++next) {
    // Every source in turn.
    if (next % patternSources.size() != current) {
      current = next % patternSources.size();
      bytes = wholeFile(patternSources[current]);
    }
    Pattern pattern;
    if (!cutPattern(bytes, random, pattern)) {
      ++failures;
      continue;
    }
    const std::string name = prefix + ".Pattern." + std::to_string(++cut.patterns);
    texts += name + ":any,*," + pattern.ours + "\n";
    patternRules +=
        "rule " + ruleName(name) + " {\n  strings:\n    $p = { " + pattern.yara + "}\n  condition:\n    $p\n}\n";
  }
  if (!texts.empty()) cut.entries.emplace_back("compare.sig", texts);
  if (!hashes.empty()) cut.entries.emplace_back("compare.bmd5_v2", hashes);
  cut.rules = (hashRules.empty() ? "" : "import \"hash\"\n") + hashRules + patternRules;
  return cut;
}

Detections clientDetections(const std::string& scanOutput) {
  Detections found;
  std::istringstream in(scanOutput);
  std::string line;
  const std::string marker = " : Malware Detected (";
  while (std::getline(in, line)) {
    const size_t at = line.find(marker);
    // Searching from the marker on keeps a ") - " inside the path from being taken for the end of
    // the percentage. In "/tmp/a : Malware Detected (90%) - X.Hash.1" the path ends at 6, and the
    // name starts four characters after the bracket.
    const size_t name = line.find(") - ", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || name == std::string::npos) continue;
    found[line.substr(0, at)].insert(line.substr(name + 4));
  }
  return found;
}

Detections yaraDetections(const std::string& yaraOutput) {
  Detections found;
  std::istringstream in(yaraOutput);
  std::string line;
  while (std::getline(in, line)) {
    // A rule name holds no space, so the first one ends it and the path keeps its own spaces.
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) continue;
    std::string name = line.substr(0, space);
    std::replace(name.begin(), name.end(), '_', '.');
    found[line.substr(space + 1)].insert(name);
  }
  return found;
}

std::vector<std::string> detectionDifferences(const Detections& ours, const Detections& yara) {
  auto names = [](const std::set<std::string>& set) {
    std::string text;
    for (const std::string& name : set) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  std::vector<std::string> differences;
  for (const auto& [path, reported] : ours) {
    const auto peer = yara.find(path);
    if (peer == yara.end()) {
      differences.push_back("only the daemon: " + path + " (" + names(reported) + ")");
      continue;
    }
    // Checked in one direction only: further names that YARA gives for the same file are no
    // difference.
    for (const std::string& name : reported)
      if (!peer->second.count(name))
        differences.push_back("other name: " + path + " (daemon " + name + ", yara " + names(peer->second) + ")");
  }
  for (const auto& [path, reported] : yara)
    if (!ours.count(path)) differences.push_back("only yara: " + path + " (" + names(reported) + ")");
  return differences;
}

}  // namespace e2e
