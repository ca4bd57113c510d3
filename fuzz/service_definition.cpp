// Feeds arbitrary bytes through the readers of systemd unit files and upstart job files, which
// cut values at fixed offsets from the start of a line. Every value must be made of the file's
// own bytes, and the record must tell whether it has a description or a start command.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitors/ServicesMonitor.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Each value a field holds (joined with "\n") is a piece of one of the text's lines.
void checkField(const std::string& text, const std::string& field) {
  size_t start = 0;
  while (start <= field.size()) {
    size_t end = field.find('\n', start);
    if (end == std::string::npos) end = field.size();
    check(text.find(field.substr(start, end - start)) != std::string::npos);
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (InitSystem kind : {kInitSystemNone, kInitSystemSystemd, kInitSystemClassic}) {
    const bool serviceFile = ServicesMonitor::textHasServiceLine(kind, text);
    check(!serviceFile || kind != kInitSystemNone);
    ServiceRecord record;
    const bool listed = ServicesMonitor::parseServiceText(kind, text, record);
    check(listed == (!record.description.empty() || !record.execStart.empty()));
    size_t total = 0;
    for (const std::string* field : {&record.description, &record.execStart, &record.execStop, &record.execStartPre,
                                     &record.execStartPost, &record.execStopPre, &record.execStopPost}) {
      checkField(text, *field);
      total += field->size();
    }
    // A line feeds one field at most, and each value adds at most one joining "\n".
    check(total <= 2 * size);
  }
  return 0;
}
