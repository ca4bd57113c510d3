/*
 * Builds detection records and lists, reads numeric signature ids out of names and copies a scan
 * result's facts into a report record. Both setName methods share copyName, which leaves a name
 * terminated and zero-padded in its fixed-size field; nameView and containsName then work on the
 * part before the first NUL. addModelVerdict turns a model answer into records that
 * collectDetections later sorts by tag, score and flags.
 */
#include "scanner/core/DetectionRecord.h"

#include <algorithm>
#include <cwctype>
#include <limits>

#include "foundation/StringHelpers.h"
#include "foundation/TextEncoding.h"
#include "scanner/core/BufferHit.h"
#include "scanner/core/DetectionList.h"
#include "scanner/core/FileScanResult.h"
#include "scanner/core/ScanReportRecord.h"

namespace {

void copyName(wchar_t (&target)[kDetectionNameCapacity], std::wstring_view text) {
  // A name stops at its first NUL, as the fixed-size field would hold it.
  const size_t end = std::min(text.find(L'\0'), text.size());
  const size_t n = std::min(end, kDetectionNameCapacity - 1);
  std::copy_n(text.data(), n, target);
  // Clears the whole tail, not just one terminator: the defaulted comparison of DetectionRecord
  // covers all 150 characters, so leftovers of a longer name would make equal names differ.
  std::fill(target + n, target + kDetectionNameCapacity, L'\0');
}

bool isBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// Reads a signed decimal the way the C library does (leading blanks and a sign allowed, stops
// at the first other character). False when no digit follows or the value doesn't fit 64 bits.
template <class Char>
bool readDecimal(const std::basic_string<Char>& text, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && isBlank(static_cast<wchar_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = static_cast<int>(text[i] - '0');
    // Checked before the multiplication, which could overflow. With v at -922337203685477580, a
    // digit 8 still fits and gives INT64_MIN, while a 9 is refused.
    if (v < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
    v = v * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign gets this far, but has no positive counterpart in
    // 64 bits.
    if (v == std::numeric_limits<int64_t>::min()) return false;
    v = -v;
  }
  value = v;
  return true;
}

// Takes the ids from what follows the last dot, separated by '|': "A.B.12|34" yields 12 and 34. A
// piece that doesn't start with a number is skipped, "7x" counts as 7, and a name without a dot or
// a null result changes nothing.
template <class Char, class Split>
void addIds(const std::basic_string<Char>& name, FileScanResult* result, Split split) {
  if (!result) return;
  const size_t dot = name.rfind(static_cast<Char>('.'));
  if (dot == std::basic_string<Char>::npos) return;
  for (const auto& piece : split(name.substr(dot + 1), static_cast<Char>('|'))) {
    int64_t value = 0;
    if (readDecimal(piece, value)) result->signatureIds.insert(static_cast<int32_t>(value));
  }
}

}  // namespace

DetectionRecord DetectionRecord::forSignature(std::wstring_view name, uint32_t flags) {
  DetectionRecord record;
  record.setName(name);
  // Tests the name as stored, after setName has cut it, not the text passed in.
  record.score = startsWithWide(std::wstring(record.nameView()), L"whitelist.", true) ? -100 : 100;
  record.flags = flags;
  return record;
}

void DetectionRecord::setName(std::wstring_view text) { copyName(name, text); }

std::wstring_view DetectionRecord::nameView() const {
  // The search is bounded by the capacity, so even a field filled without a NUL isn't read past
  // its end.
  return std::wstring_view(name, std::find(name, name + kDetectionNameCapacity, L'\0') - name);
}

void DetectionRecord::clear() { *this = DetectionRecord(); }

void BufferHit::setName(std::wstring_view text) { copyName(name, text); }

void DetectionList::appendAll(const DetectionList& other) {
  // The other list must not be this one, since a vector can't insert a range of its own elements.
  records_.insert(records_.end(), other.records_.begin(), other.records_.end());
}

bool DetectionList::containsName(const wchar_t* name) const {
  if (!name) return false;
  const std::wstring_view wanted(name);
  for (const DetectionRecord& record : records_) {
    if (record.nameView() == wanted) return true;
  }
  return false;
}

bool DetectionList::addModelVerdict(const ModelVerdict& verdict, int32_t level, bool addVerdict, bool addDetail) {
  bool appended = false;
  // A level of 4 passes at heuristic level 1, 3 at level 2 and 2 at level 3. The record's verdict
  // byte stays kNotDetected until collectDetections accepts it.
  if (addVerdict && verdict.level > 1 && verdict.level > modelThreshold(level)) {
    DetectionRecord record;
    record.tag = kModelVerdictTag;
    record.setName(fromUtf8(verdict.name));
    record.score = verdict.level;
    records_.push_back(std::move(record));
    appended = true;
  }
  if (addDetail && verdict.value == 4) {
    DetectionRecord record;
    record.tag = kModelVerdictTag;
    record.setName(fromUtf8(verdict.detail));
    record.score = 4;
    // This flag keeps the detail out of the detections: collectDetections at most reports it to
    // the white-list hook.
    record.flags = kFlagWhitelisted;
    records_.push_back(std::move(record));
  }
  // Speaks for the verdict record only; a detail record appended alone still returns false.
  return appended;
}

void FileScanResult::addSignatureIds(const std::string& name, FileScanResult* result) {
  addIds(name, result, [](const std::string& t, char c) { return splitString(t, c); });
}

void FileScanResult::addSignatureIdsWide(const std::wstring& name, FileScanResult* result) {
  addIds(name, result, [](const std::wstring& t, wchar_t c) { return splitWide(t, c); });
}

// Digests are copied whether or not they were computed, so a reader has to consult hashFlags
// before using one. The verdict, detections and signature ids aren't carried over.
void ScanReportRecord::fillFrom(const FileScanResult& result) {
  hashFlags = result.hashFlags;
  std::copy(std::begin(result.md5), std::end(result.md5), md5);
  std::copy(std::begin(result.sha1), std::end(result.sha1), sha1);
  std::copy(std::begin(result.sha256), std::end(result.sha256), sha256);
  crc32 = result.crc32;
  fileFactsValid = result.fileFactsValid;
  fileFacts = result.fileFacts;
  peFactsValid = result.peFactsValid;
  peCharacteristics = result.peCharacteristics;
  peSubsystem = result.peSubsystem;
  certificateOffset = result.certificateOffset;
  certificateSize = result.certificateSize;
  for (int i = 0; i < 7; ++i) versionTexts[i] = result.versionTexts[i];
}
