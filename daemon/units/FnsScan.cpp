// The scan half of the path-name unit: the entry index and the two matchers.
#include <algorithm>

#include "units/FnsDatabase.h"
#include "units/SignatureHitNames.h"
#include "foundation/StringHelpers.h"
#include "scanner/core/DetectionList.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/rules/MalwareFlagTable.h"
#include "signatures/NameCache.h"

namespace {

std::wstring lowered(const std::wstring& text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = asciiToLowerWide(c);
  return out;
}

bool sameLetter(wchar_t a, wchar_t b) { return asciiToLowerWide(a) == asciiToLowerWide(b); }

// Two rows of answers of a dynamic programme, on the stack while they are short.
class AnswerRows {
 public:
  explicit AnswerRows(size_t width) : width_(width) {
    if (2 * width > kInline) heap_.resize(2 * width);
  }
  uint8_t* row(int which) { return (heap_.empty() ? inline_ : heap_.data()) + (which ? width_ : 0); }

 private:
  static constexpr size_t kInline = 512;
  size_t width_;
  // Every cell is written before it is read, so the rows start uninitialised.
  uint8_t inline_[kInline];
  std::vector<uint8_t> heap_;
};

// The first character of the path's first component against the entry's drive designator.
bool firstComponentPasses(const std::wstring& entryFirst, const std::wstring& pathFirst) {
  if (entryFirst.empty()) return false;
  if (entryFirst[0] == L'*') return true;
  return !pathFirst.empty() && sameLetter(pathFirst[0], entryFirst[0]);
}

// One entry component that is not "**" against one path component.
bool componentMatches(const std::wstring& entryComponent, const std::wstring& pathComponent);

}  // namespace

void FnsDatabase::addEntry(std::vector<std::wstring>&& components, int32_t id) {
  const auto index = static_cast<uint32_t>(entries_.size());
  if (components.size() >= 2) {
    const std::wstring& last = components.back();
    const size_t wildcard = last.find_first_of(L"*?");
    if (wildcard == std::wstring::npos) {
      byLastName_[lowered(last)].push_back(index);
    } else if (wildcard > 0) {
      byHead_[lowered(last.substr(0, wildcard))].push_back(index);
      const auto at = std::lower_bound(headLengths_.begin(), headLengths_.end(), wildcard);
      if (at == headLengths_.end() || *at != wildcard) headLengths_.insert(at, wildcard);
    } else {
      otherEntries_.push_back(index);
    }
  }
  entries_.push_back(Entry{std::move(components), id});
}

bool FnsDatabase::scan(const std::wstring& path, DetectionList& list, NameCache& names, const MalwareFlagTable& flags,
                       FileScanResult* result) const {
  const std::vector<std::wstring> components = splitWide(path, L'/');
  if (components.size() < 2) return false;

  // An entry ending in a plain name can only match a path ending in that name, and one whose
  // last component starts with a plain head only a path whose last component starts so; only
  // those buckets are looked at, merged with the other entries back into entry order.
  const std::wstring last = lowered(components.back());
  std::vector<uint32_t> candidates = otherEntries_;
  const auto addBucket = [&](const std::unordered_map<std::wstring, std::vector<uint32_t>>& index,
                             const std::wstring& key) {
    const auto bucket = index.find(key);
    if (bucket != index.end()) candidates.insert(candidates.end(), bucket->second.begin(), bucket->second.end());
  };
  addBucket(byLastName_, last);
  for (const size_t length : headLengths_) {
    if (length > last.size()) break;
    addBucket(byHead_, last.substr(0, length));
  }
  std::sort(candidates.begin(), candidates.end());

  for (const uint32_t index : candidates) {
    const Entry& entry = entries_[index];
    if (!firstComponentPasses(entry.components[0], components[0])) continue;
    if (!matchComponents(entry.components, 1, components, 1)) continue;

    const std::string name = names.nameOf(static_cast<uint32_t>(entry.id));
    if (startsWith(name, "ACC.", true)) {
      FileScanResult::addSignatureIds(name, result);
      continue;
    }
    DetectionRecord record;
    record.clear();
    SignatureHitNames::fillName(record.name, name, kDetectionNameCapacity - 1);
    record.score = 0;
    int32_t flag = 0;
    flags.lookup(std::wstring(record.nameView()), &flag, nullptr);
    record.flags = static_cast<uint32_t>(flag);
    list.append(std::move(record));
  }
  return true;
}

// Components before the first "**" and after the last take one path component each, so they are
// checked in place first: the path's tail must match the entry's tail. What lies between is
// answered from the ends backwards: row k holds, for every path position q, whether the entry
// from k matches the path from q. "**" at k is then "the rest matches here, or ** takes one more
// component", one step per cell instead of a loop over every later position.
bool FnsDatabase::matchComponents(const std::vector<std::wstring>& entry, size_t i,
                                  const std::vector<std::wstring>& path, size_t j) {
  const size_t entryCount = entry.size(), pathCount = path.size();
  if (i > entryCount || j > pathCount) return false;
  size_t first = entryCount, last = entryCount;
  for (size_t k = i; k < entryCount; ++k) {
    if (entry[k] != L"**") continue;
    if (first == entryCount) first = k;
    last = k;
  }
  if (first == entryCount) {
    if (entryCount - i != pathCount - j) return false;
    for (size_t k = 0; i + k < entryCount; ++k) {
      if (!componentMatches(entry[i + k], path[j + k])) return false;
    }
    return true;
  }
  // "**" needs at least one component after it for the rest of the entry.
  if (last + 1 == entryCount) return false;
  const size_t head = first - i, tail = entryCount - 1 - last;
  if (pathCount - j < head + tail) return false;
  for (size_t k = 0; k < head; ++k) {
    if (!componentMatches(entry[i + k], path[j + k])) return false;
  }
  for (size_t k = 0; k < tail; ++k) {
    if (!componentMatches(entry[last + 1 + k], path[pathCount - tail + k])) return false;
  }
  const size_t from = j + head, end = pathCount - tail;  // the middle of the path
  if (first == last) return true;                        // one "**" covers any middle

  AnswerRows rows(end + 2);
  uint8_t* next = rows.row(0);
  uint8_t* current = rows.row(1);
  for (size_t q = from; q <= end + 1; ++q) next[q] = q == end;  // the tail starts exactly at end
  current[end + 1] = 0;
  for (size_t k = last + 1; k-- > first;) {
    const std::wstring& e = entry[k];
    if (e == L"**") {
      for (size_t q = end + 1; q-- > from;) current[q] = next[q] || current[q + 1];
    } else if (e == L"*") {
      for (size_t q = end + 1; q-- > from;) current[q] = next[q + 1];
    } else if (e.find_first_of(L"*?") == std::wstring::npos) {
      // A plain name only matches a component of its length; most cells end at that test.
      for (size_t q = end + 1; q-- > from;) {
        current[q] = next[q + 1] && path[q].size() == e.size() && matchComponent(path[q], e);
      }
    } else {
      for (size_t q = end + 1; q-- > from;) current[q] = next[q + 1] && matchComponent(path[q], e);
    }
    std::swap(next, current);
  }
  return next[from] != 0;
}

bool FnsDatabase::matchComponent(const std::wstring& text, const std::wstring& pattern) {
  const size_t textLength = text.size(), patternLength = pattern.size();
  if (pattern.find(L'*') == std::wstring::npos) {
    if (textLength != patternLength) return false;
    for (size_t k = 0; k < textLength; ++k) {
      if (pattern[k] != L'?' && !sameLetter(text[k], pattern[k])) return false;
    }
    return true;
  }

  // Row p holds, for every text position t, whether the text from t matches the pattern from p.
  AnswerRows rows(textLength + 1);
  uint8_t* next = rows.row(0);
  uint8_t* current = rows.row(1);
  for (size_t t = 0; t <= textLength; ++t) next[t] = t == textLength;  // pattern used up
  for (size_t p = patternLength; p-- > 0;) {
    const wchar_t c = pattern[p];
    current[textLength] = 0;  // text used up while pattern remains
    for (size_t t = textLength; t-- > 0;) {
      if (c == L'*') {
        // A last '*' takes whatever is left (at least one character, since t < length); an
        // inner one stops here or takes one more character.
        current[t] = p + 1 == patternLength || next[t] || current[t + 1];
      } else if (c == L'?') {
        current[t] = next[t + 1];
      } else {
        current[t] = next[t + 1] && sameLetter(text[t], c);
      }
    }
    std::swap(next, current);
  }
  return next[0] != 0;
}

namespace {

bool componentMatches(const std::wstring& entryComponent, const std::wstring& pathComponent) {
  return entryComponent == L"*" || FnsDatabase::matchComponent(pathComponent, entryComponent);
}

}  // namespace
