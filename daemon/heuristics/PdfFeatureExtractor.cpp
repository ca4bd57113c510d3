/*
 * Turns a parsed PDF into a row of counts: fixed structural columns first, then one column per
 * name supplied by the caller. The extractor builds the header and a name index, then walks each
 * object's dictionary recursively. The walk adds to the same row through a reference, so the row
 * gets its full length beforehand and keeps it.
 */
#include "heuristics/PdfFeatureExtractor.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "parsers/PdfObjects.h"

namespace {

// The header starts with a path column that the row lacks, so row column i belongs to header name
// i + 1.
constexpr const char* kHeader =
    "path|fileSize|objectCount|streamCount|numberCount|slashCount|dictLoop_1|dictLoop_2_3|dictLoop_4_5|"
    "dictLoop_6_10|dictLoop_11_over|filterCount_1|filterCount_2_3|filterCount_4_5|filterCount_6_10|"
    "filterCount_11_over";

enum Column : std::size_t {
  kFileSize = 0,
  kObjectCount = 1,
  kStreamCount = 2,
  kNumberCount = 3,
  kSlashCount = 4,
  kLeafDepth1 = 5,
  kLeafDepth2To3 = 6,
  kLeafDepth4To5 = 7,
  kLeafDepth6To10 = 8,
  kCutOff = 9,
  kFilters1 = 10,
};

// Containers deeper than this are counted once and not entered.
constexpr int kMaxDepth = 10;

// One walk of a document: the row and the index of the extra names.
class Walk {
 public:
  Walk(std::vector<std::int64_t>& row, const std::unordered_map<std::string_view, std::size_t>& index)
      : row_(row), index_(index) {}

  // Depth starts at 1 for an object's own dictionary. Each container inside adds one level, so one
  // at depth 11 goes to the cut-off column and its content is not counted.
  void dictionary(const std::vector<PdfDictEntry>& entries, int depth) {
    if (depth > kMaxDepth) {
      ++row_[kCutOff];
      return;
    }
    bool leaf = true;
    for (const PdfDictEntry& entry : entries) {
      count(entry.key);
      // The non-short-circuit &= matters: every value must be walked and counted even after one
      // has shown that this dictionary is no leaf.
      leaf &= value(entry.value, depth);
    }
    if (leaf) countLeaf(depth);
  }

  void array(const std::vector<PdfValue>& items, int depth) {
    if (depth > kMaxDepth) {
      ++row_[kCutOff];
      return;
    }
    bool leaf = true;
    for (const PdfValue& item : items) leaf &= value(item, depth);
    if (leaf) countLeaf(depth);
  }

 private:
  // Counts a value's strings and walks its containers; false when it held one.
  bool value(const PdfValue& value, int depth) {
    if (!value.token.text.empty()) count(value.token.text);
    for (const PdfToken& token : value.referenceTokens)
      if (!token.text.empty()) count(token.text);
    bool leaf = true;
    // An empty nested container looks like a plain value here, so its parent can still count as a
    // leaf.
    if (!value.items.empty()) {
      array(value.items, depth + 1);
      leaf = false;
    }
    if (!value.entries.empty()) {
      dictionary(value.entries, depth + 1);
      leaf = false;
    }
    return leaf;
  }

  // One string can raise two columns: a "/JS" that is also an indexed name counts there and as a
  // slash name.
  void count(const std::string& text) {
    const auto found = index_.find(text);
    if (found != index_.end()) ++row_[found->second];
    if (!text.empty() && text[0] == '/') ++row_[kSlashCount];
  }

  // Deeper containers were cut off before this point, so the last branch means depths 6 to 10.
  void countLeaf(int depth) {
    if (depth <= 1)
      ++row_[kLeafDepth1];
    else if (depth <= 3)
      ++row_[kLeafDepth2To3];
    else if (depth <= 5)
      ++row_[kLeafDepth4To5];
    else
      ++row_[kLeafDepth6To10];
  }

  std::vector<std::int64_t>& row_;
  const std::unordered_map<std::string_view, std::size_t>& index_;
};

// Expects at least one filter, which the caller checks. Four filters, for example, give column 10
// + 2 = 12.
std::size_t filterColumn(std::size_t filters) {
  if (filters == 1) return kFilters1;
  if (filters <= 3) return kFilters1 + 1;
  if (filters <= 5) return kFilters1 + 2;
  if (filters <= 10) return kFilters1 + 3;
  return kFilters1 + 4;
}

}  // namespace

std::vector<std::int64_t> PdfFeatureExtractor::extract(const PdfDocument& document, std::int32_t fileSize,
                                                       std::string& header, const ModelName* names,
                                                       std::int32_t nameCount) {
  const std::size_t extra = names != nullptr && nameCount > 0 ? static_cast<std::size_t>(nameCount) : 0;
  header = kHeader;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < extra; ++i) {
    // A slot without its NUL is read to its end, never beyond.
    const std::string_view name(names[i].data(), strnlen(names[i].data(), names[i].size()));
    header += '|';
    header += name;
    // The keys are views into the caller's name buffers, which therefore have to stay unchanged
    // until the walk ends.
    index[name] = kBaseFeatureCount + i;  // a repeated name keeps its later column
  }
  std::vector<std::int64_t> row(kBaseFeatureCount + extra, 0);
  row[kFileSize] = fileSize;
  row[kObjectCount] = static_cast<std::int64_t>(document.objects.size());

  Walk walk(row, index);
  for (const PdfObject& object : document.objects) {
    if (object.type == "stream")
      ++row[kStreamCount];
    else if (object.type == "number")
      ++row[kNumberCount];
    // An object without filters counts in none of the five filter columns.
    if (!object.filters.empty()) ++row[filterColumn(object.filters.size())];
    if (!object.entries.empty()) walk.dictionary(object.entries, 1);
  }
  return row;
}
