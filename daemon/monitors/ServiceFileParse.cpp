// The readers of systemd unit files and upstart job files. Keys and stanzas are recognised in a
// lower-cased copy of each line, at fixed places from its first character; values are cut from
// the line as written, so they keep their case. No offset is taken past a line's end.
#include "monitors/ServicesMonitor.h"

#include "foundation/StringHelpers.h"

#include <tuple>
#include <utility>

namespace {

// Lines are handed over without their newline. "a\n\nb\n" gives "a", "" and "b": an empty line in
// the middle counts, a final newline adds none, and a last line without one is still delivered.
template <class OnLine>
void forEachLine(const std::string& text, OnLine onLine) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Without this, npos + 1 would wrap to 0 and the loop would start the text again for ever.
    if (end == std::string::npos) end = text.size();
    onLine(text.substr(start, end - start));
    start = end + 1;
  }
}

// An empty value leaves no mark on an empty field, but after an earlier value it adds a bare
// newline.
void addValue(std::string& field, const std::string& value) {
  if (field.empty())
    field = value;
  else
    field += "\n" + value;
}

// Nothing is trimmed: "exec /bin/a" cut after 4 gives " /bin/a", leading blank included.
std::string after(const std::string& line, size_t count) {
  return count < line.size() ? line.substr(count) : std::string();
}

// A line of blanks alone is neither empty nor a comment here, so it reaches the reader; inside an
// upstart block it is kept as a script line.
bool isCommentOrEmpty(const std::string& line, const char* blanks) {
  if (line.empty()) return true;
  const size_t first = line.find_first_not_of(blanks);
  return first != std::string::npos && line[first] == '#';
}

// Each key carries its "=", so "execstart=" can't match an "ExecStartPre=" line and the order of
// the table is free. Sections are not tracked: a key counts wherever it stands in the file.
void readSystemdLine(const std::string& line, ServiceRecord& record) {
  const std::pair<const char*, std::string ServiceRecord::*> keys[] = {
      {"description=", &ServiceRecord::description},     {"execstart=", &ServiceRecord::execStart},
      {"execstop=", &ServiceRecord::execStop},           {"execstartpre=", &ServiceRecord::execStartPre},
      {"execstartpost=", &ServiceRecord::execStartPost}, {"execstoppost=", &ServiceRecord::execStopPost},
      {"execstoppre=", &ServiceRecord::execStopPre},
  };
  const std::string lower = toLower(line);
  for (const auto& [key, field] : keys) {
    const std::string text = key;
    if (startsWith(lower, text)) {
      addValue(record.*field, after(line, text.size()));
      return;
    }
  }
}

// The upstart script blocks, in the order their lines are given to the fields.
struct UpstartBlocks {
  bool main = false;
  bool preStart = false;
  bool postStart = false;
  bool preStop = false;
  bool postStop = false;
};

void readUpstartLine(const std::string& line, ServiceRecord& record, UpstartBlocks& blocks) {
  const std::string lower = toLower(line);
  auto begins = [&](const char* word) { return startsWith(lower, word); };
  // Stanzas come before block lines, so an unindented stanza word inside a block is taken
  // as that stanza and an indented "end script" closes nothing.
  if (begins("description")) {
    // The text between the first two quotes is taken: in description "A b" they stand at 12 and
    // 16, which leaves 3 characters. With fewer than two quotes nothing is stored, yet the line is
    // used up.
    const size_t open = line.find('"');
    const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close != std::string::npos) addValue(record.description, line.substr(open + 1, close - open - 1));
    return;
  }
  // This must be tested before "exec", which is a prefix of it; the other way round a stop command
  // would land in execStart.
  if (begins("exec stop")) {
    addValue(record.execStop, after(line, 9));
    return;
  }
  if (begins("exec")) {
    addValue(record.execStart, after(line, 4));
    return;
  }
  if (begins("script")) {
    blocks.main = true;
    return;
  }
  const std::pair<const char*, bool UpstartBlocks::*> openers[] = {
      {"pre-start script", &UpstartBlocks::preStart},
      {"post-start script", &UpstartBlocks::postStart},
      {"pre-stop script", &UpstartBlocks::preStop},
      {"post-stop script", &UpstartBlocks::postStop},
  };
  for (const auto& [word, flag] : openers) {
    if (begins(word)) {
      blocks.*flag = true;
      return;
    }
  }
  // Tested before the block lines below, so the closing line is not stored as part of the script.
  if (begins("end script")) {
    blocks = UpstartBlocks();
    return;
  }
  // Block lines are kept whole, indentation included. The exec stanzas below are therefore looked
  // for only while no block is open.
  if (blocks.main) return addValue(record.execStart, line);
  if (blocks.preStart) return addValue(record.execStartPre, line);
  if (blocks.postStart) return addValue(record.execStartPost, line);
  if (blocks.preStop) return addValue(record.execStopPre, line);
  if (blocks.postStop) return addValue(record.execStopPost, line);
  // Each number must equal the length of its word, as "pre-start exec" has 14 characters;
  // otherwise the value would lose characters or keep part of the word.
  const std::tuple<const char*, size_t, std::string ServiceRecord::*> execs[] = {
      {"pre-start exec", 14, &ServiceRecord::execStartPre},
      {"post-start exec", 15, &ServiceRecord::execStartPost},
      {"pre-stop exec", 13, &ServiceRecord::execStopPre},
      {"post-stop exec", 14, &ServiceRecord::execStopPost},
  };
  for (const auto& [word, length, field] : execs) {
    if (begins(word)) {
      addValue(record.*field, after(line, length));
      return;
    }
  }
}

}  // namespace

bool ServicesMonitor::textHasServiceLine(InitSystem kind, const std::string& text) {
  if (kind != kInitSystemSystemd && kind != kInitSystemClassic) return false;
  bool found = false;
  forEachLine(text, [&](const std::string& line) {
    // forEachLine can't be stopped early, and without this a later line would set found back to
    // false.
    if (found) return;
    const std::string lower = toLower(line);
    if (kind == kInitSystemSystemd)
      found = lower.find("[service]") != std::string::npos;
    else
      found = lower.find("exec") != std::string::npos || lower.find("description") != std::string::npos;
  });
  return found;
}

// Values are added to what the record already holds, so each file needs a fresh record. The texts
// are filled even when the result is false, as for a unit with only ExecStop.
bool ServicesMonitor::parseServiceText(InitSystem kind, const std::string& text, ServiceRecord& record) {
  if (kind != kInitSystemSystemd && kind != kInitSystemClassic) return false;
  UpstartBlocks blocks;
  forEachLine(text, [&](const std::string& line) {
    if (kind == kInitSystemSystemd) {
      if (!isCommentOrEmpty(line, " \t")) readSystemdLine(line, record);
    } else if (!isCommentOrEmpty(line, " \t\n")) {
      readUpstartLine(line, record, blocks);
    }
  });
  return !record.description.empty() || !record.execStart.empty();
}
