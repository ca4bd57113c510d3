/*
 * Keeps a matcher for scanning buffers beside a list of flagged paths. Each bundle line goes both
 * to the list file and through addPathLine into pathList, and load sends the file's lines through
 * addPathLine again, so both routes build entries alike. setPath has to come first, since it names
 * the files that the other steps read and write.
 */
#include "units/PathListUnit.h"

#include "units/SignatureHitNames.h"
#include "units/UnitParts.h"
#include "foundation/Log.h"
#include "scanner/files/TextHelpers.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

PathListUnit::PathListUnit(const Kind& kind)
    : matcher(std::make_unique<BinarySignatureMatcher>(kind.matcherName)), kind_(kind) {}

PathListUnit::~PathListUnit() = default;

void PathListUnit::setPath(const std::string& unitPath) {
  matcher->setPath(unitPath + "_peb");
  listPath = unitPath + kind_.listSuffix;
}

// Only the matcher decides: load treats a list it can't read as a warning, not a failure.
bool PathListUnit::exists() { return matcher->exists() != 0; }

bool PathListUnit::create() {
  matcher->create();
  return true;
}

void PathListUnit::save() { UnitParts::saveMatcher(*matcher); }

bool PathListUnit::load() {
  if (!matcher->load()) return false;
  std::vector<std::string> lines;
  if (!UnitParts::readScrambledLines(listPath, kListKey, lines)) scannerLog("%s", kind_.emptyWarning);
  for (const std::string& line : lines) addPathLine(line);
  return true;
}

void PathListUnit::loadFromBundle(SignatureBundle& bundle, BundleEntryStream& stream) {
  debugTrace("%s", kind_.startTrace);
  const std::vector<std::string> lines = UnitParts::readBundleLines(bundle, stream);
  if (!lines.empty()) {
    if (listStarted_) {
      UnitParts::appendScrambledLines(listPath, lines, kListKey);
    } else {
      // Keeps the result of the write, so if starting the file fails, the next entry with lines
      // starts it again instead of appending.
      listStarted_ = UnitParts::writeScrambledLines(listPath, lines, kListKey);
    }
  }
  for (const std::string& line : lines) addPathLine(line);
}

std::vector<BufferHit> PathListUnit::scanBuffer(const uint8_t* buffer, uint64_t length, NameCache& names,
                                                const MalwareFlagTable& flags, int32_t suppress,
                                                const std::atomic<int32_t>& stop) const {
  // The matcher takes its stop flag as a plain int32_t pointer, so the build must fail if the
  // atomic has another size.
  static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));
  const auto* stopWord = reinterpret_cast<const int32_t*>(&stop);
  return SignatureHitNames::bufferHits(matcher->match(buffer, length, nullptr, stopWord, suppress != 0), names, flags);
}

std::vector<PathEntry> PathListUnit::paths() const { return pathList; }

bool PathListUnit::decodeHex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t j = 0; j < text.size(); j += 2) {
    const int high = hexValue(text[j]);
    // Tested before the odd-length check, so a lone last character must still be a hex digit:
    // "41F" gives the byte 0x41, "41G" is refused.
    if (high < 0) return false;
    if (j + 1 == text.size()) break;  // an odd last digit is ignored
    const int low = hexValue(text[j + 1]);
    if (low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

void PathListUnit::addPathLine(const std::string& line) {
  const std::vector<std::string> fields = splitAtChar(line, ':');
  // A malformed line is dropped without a message and the lines after it still count.
  if (fields.size() != 2) return;
  const uint8_t flag = fields[1].empty() ? 0 : static_cast<uint8_t>(fields[1][0]);
  std::vector<uint8_t> bytes;
  if (!decodeHex(fields[0], bytes)) return;
  PathEntry entry;
  // Four bytes, lowest first, make one character: "41000000" gives 0x41, the letter A. One to
  // three bytes left over at the end are ignored.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // The top byte is widened to uint32_t before the shift because 0x80 or more shifted by 24
    // doesn't fit a signed int.
    const uint32_t c =
        bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (static_cast<uint32_t>(bytes[i + 3]) << 24);
    entry.path.push_back(static_cast<wchar_t>(c));
  }
  entry.flag = flag;
  pathList.push_back(std::move(entry));
}
