#include "units/FnsDatabase.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "units/UnitParts.h"
#include "foundation/TextEncoding.h"
#include "foundation/StringHelpers.h"
#include "scanner/files/TextHelpers.h"
#include "signatures/NameCache.h"

namespace {

bool componentAccepted(const std::vector<std::wstring>& components, size_t k) {
  const std::wstring& c = components[k];
  const std::wstring& previous = components[k - 1];
  if (c == L"**") return k + 1 < components.size() && previous != L"**" && previous != L"*";
  if (c == L"*") return previous != L"**";
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    const wchar_t a = c[i], b = c[i + 1];
    if ((a == L'*' && b == L'*') || (a == L'?' && b == L'*') || (a == L'*' && b == L'?')) return false;
  }
  return true;
}

// Reads the id field of a data-file line: blanks, an optional sign, decimal digits, anything
// after them ignored. False when there is no digit or the value leaves the 32-bit signed range.
bool readId(const std::string& text, int32_t& id) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
  id = static_cast<int32_t>(value);
  return true;
}

}  // namespace

FnsDatabase::FnsDatabase() = default;
FnsDatabase::~FnsDatabase() = default;

void FnsDatabase::setPath(const std::string& unitPath) { path_ = unitPath + "_sig.dat"; }

bool FnsDatabase::exists() { return UnitParts::opensForReading(path_); }

bool FnsDatabase::create() {
  // The file must hold exactly the lines added from now on, so one left by an earlier build
  // under the same name is emptied.
  descriptor_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return descriptor_.valid();
}

void FnsDatabase::save() { descriptor_.reset(); }

bool FnsDatabase::expandPattern(const std::wstring& pattern, ExpandPath expandPath,
                                std::vector<std::vector<std::wstring>>& out) {
  if (!expandPath) return false;
  std::vector<std::wstring> expanded;
  expandPath(expanded, pattern);
  if (expanded.empty()) return false;
  for (const std::wstring& text : expanded) {
    std::vector<std::wstring> components = splitAtWideChar(text, L'/');
    if (components.empty() || components[0].size() != 2 || components[0][1] != L':') continue;
    bool accepted = true;
    for (size_t k = 1; k < components.size() && accepted; ++k) accepted = componentAccepted(components, k);
    if (accepted) out.push_back(std::move(components));
  }
  return true;
}

bool FnsDatabase::loadFromBundle(const std::wstring& line, NameCache& names, ExpandPath expandPath) {
  const std::vector<std::wstring> fields = splitAtWideChar(line, L',');
  if (fields.size() != 2) return false;
  std::vector<std::vector<std::wstring>> expanded;
  if (!expandPattern(fields[1], expandPath, expanded)) return false;
  std::string name = toUtf8(fields[0]);
  const uint32_t id = names.addName(name, std::string());
  char number[16];
  std::snprintf(number, sizeof number, "%u", id);
  std::string record = toUtf8(fields[1]) + '|' + number + '\n';
  for (char& c : record) c = static_cast<char>(static_cast<uint8_t>(c) ^ kFileKey);
  if (descriptor_.valid()) {
    // A failed write only leaves the file short for a later load; the entries still count.
    [[maybe_unused]] const ssize_t written = ::write(descriptor_.get(), record.data(), record.size());
  }
  for (auto& components : expanded) addEntry(std::move(components), static_cast<int32_t>(id));
  return true;
}

bool FnsDatabase::load(ExpandPath expandPath) {
  std::string text;
  if (!UnitParts::readScrambledText(path_, kFileKey, text)) return false;
  for (const std::string& line : UnitParts::splitLines(text)) {
    const std::vector<std::string> fields = splitString(line, '|');
    if (fields.size() != 2) return false;
    std::vector<std::vector<std::wstring>> expanded;
    if (!expandPattern(fromUtf8(fields[0]), expandPath, expanded)) return false;
    // A damaged id refuses the file like any other bad line instead of escaping the loader.
    int32_t id = 0;
    if (!readId(fields[1], id)) return false;
    for (auto& components : expanded) addEntry(std::move(components), id);
  }
  return true;
}
