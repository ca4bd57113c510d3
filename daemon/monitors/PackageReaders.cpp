/*
 * Turns the text of the two package databases into records, handing each to the caller's sink as
 * soon as it is complete. The dpkg reader closes a record at an empty line or the end of input,
 * the rpm reader at the end of a description. Neither keeps anything between calls.
 */
#include "monitors/PackageReaders.h"

#include "foundation/SystemFacts.h"

#include <algorithm>
#include <sstream>

namespace {

bool startsWith(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

bool startsWithBlank(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The text from the given offset on; empty when the line is shorter.
std::string from(const std::string& line, size_t offset) {
  return offset < line.size() ? line.substr(offset) : std::string();
}

// The state word of a "Status:" value ("install ok config-files" gives "config-files").
std::string stateWord(const std::string& value) {
  std::istringstream words(value);
  std::string want, flag, state;
  words >> want >> flag >> state;
  return state;
}

// The value of an rpm info line: what starts two characters after its first ':'. False when the
// line has no ':' or nothing stands there.
bool rpmValue(const std::string& line, std::string& value) {
  const size_t colon = line.find(':');
  // In "Name        : bash" the colon is at 12 and the value starts at 14; a line ending at or
  // before that offset has no value.
  if (colon == std::string::npos || colon + 2 >= line.size()) return false;
  value = line.substr(colon + 2);
  return true;
}

}  // namespace

std::vector<std::string> splitPackageItems(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos;) {
    items.push_back(text.substr(start, comma - start));
    // Capped because a text ending in a comma would put the start past the end, where substr
    // throws: for "a," the start is 2, not 3, and the last item is empty.
    start = std::min(comma + 2, text.size());
  }
  // Runs even when no comma was found, so an empty text gives one empty item.
  items.push_back(text.substr(start));
  return items;
}

void readDpkgStatus(std::istream& input, const PackageSink& completed) {
  PackageRecord current;
  // A paragraph without a "Status:" line counts as installed.
  bool installed = true;
  auto complete = [&] {
    if (installed) completed(std::move(current));
    // A moved-from record has unspecified contents, so a new one is assigned before the next
    // paragraph is read.
    current = PackageRecord();
    installed = true;
  };
  std::string line;
  bool have = static_cast<bool>(std::getline(input, line));
  for (;;) {
    if (!have) {
      // Hands over the last paragraph when the file does not end with an empty line.
      if (!current.name.empty()) complete();
      return;
    }
    if (line.empty()) {
      complete();
    } else if (line.size() >= 10 && startsWith(line, "Conffiles:")) {
      if (line.size() == 10) {
        // The block's lines begin with a blank; the first line that does not is handled
        // as if just read.
        while ((have = static_cast<bool>(std::getline(input, line))) && startsWithBlank(line))
          current.configFiles.push_back(line);
        // Skips the read at the bottom of the loop: `line` already holds the first line after the
        // block, or `have` is false.
        continue;
      }
      for (std::string& item : splitPackageItems(from(line, 11))) current.configFiles.push_back(std::move(item));
    } else if (line.size() < 9) {
      // Too short for any field this reader takes.
    } else if (startsWith(line, "Package:")) {
      current.name = from(line, 9);
    } else if (startsWith(line, "Version:")) {
      current.version = from(line, 9);
    } else if (startsWith(line, "Description:")) {
      // Only the synopsis is taken: the continuation lines of a description begin with a blank and
      // so match no field name.
      if (line.size() >= 13) current.description = from(line, 13);
    } else if (startsWith(line, "Architecture:")) {
      if (line.size() >= 14) current.architecture = from(line, 14);
    } else if (startsWith(line, "Depends:")) {
      for (std::string& item : splitPackageItems(from(line, 9))) current.dependencies.push_back(std::move(item));
    } else if (startsWith(line, "Maintainer:")) {
      if (line.size() >= 12) current.maintainer = from(line, 12);
    } else if (startsWith(line, "Status:")) {
      // The offset keeps the blank after the colon, which the word extraction skips: "Status:
      // install ok installed" gives "installed".
      const std::string state = stateWord(from(line, 7));
      // Any other state, such as "half-configured" or "unpacked", still counts as installed.
      installed = state != "not-installed" && state != "config-files";
    }
    have = static_cast<bool>(std::getline(input, line));
  }
}

void readRpmInfo(const std::vector<std::string>& lines, const PackageSink& completed) {
  PackageRecord current;
  size_t index = 0;
  while (index < lines.size()) {
    const std::string& line = lines[index];
    std::string value;
    if (startsWith(line, "Name")) {
      if (rpmValue(line, value)) current.name = value;
    } else if (startsWith(line, "Version")) {
      if (rpmValue(line, value)) current.version = value;
    } else if (startsWith(line, "Architecture")) {
      if (rpmValue(line, value)) current.architecture = value;
    } else if (startsWith(line, "Size")) {
      if (rpmValue(line, value)) current.size = value;
      // The unit is added only after a digit: "1234" becomes "1234 Bytes", while a value ending in
      // other text stays as it is.
      if (!current.size.empty() && current.size.back() >= '0' && current.size.back() <= '9') current.size += " Bytes";
    } else if (startsWith(line, "Description")) {
      size_t first = index;
      // A bare heading means the text starts on the next line; otherwise the value on the heading
      // line becomes its first piece.
      if (line == "Description :") {
        first = index + 1;
      } else if (rpmValue(line, value)) {
        current.description += value + " ";
        first = index + 1;
      }
      index = first;
      // The description runs up to the next line that begins with "Name", or to the end of the
      // output. Lines in between are taken as text even if they look like other fields.
      while (index < lines.size() && !startsWith(lines[index], "Name")) {
        current.description += trimLeft(lines[index]) + " ";
        ++index;
      }
      // Removes the joining blank left after the last line.
      current.description = trimRight(current.description);
      completed(std::move(current));
      current = PackageRecord();
      // `index` already stands on the next package's "Name" line; the increment below would skip
      // it and lose that name.
      continue;
    }
    ++index;
  }
}
