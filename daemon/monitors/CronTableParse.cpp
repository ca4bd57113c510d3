// The crontab and anacron table readers. Both take whatever bytes an account wrote: no line
// length, token count or number is trusted, and a field that is not a number becomes 0 rather
// than stopping the scan.
#include "monitors/CronjobMonitor.h"

#include "foundation/SystemFacts.h"

#include <cctype>

namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int32_t timeField(const std::string& token) { return token == "*" ? -1 : parseIntStrict(token); }

}  // namespace

void CronjobMonitor::forEachTableLine(const std::string& text, const std::function<void(const std::string&)>& onLine) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // A line of blanks and tabs only is no comment: it is read as a job.
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '#') continue;
    onLine(line);
  }
}

CronjobMonitor::CrontabJob CronjobMonitor::parseCrontabLine(const std::string& line) {
  CrontabJob job;
  int32_t* const fields[] = {&job.minute, &job.hour, &job.dayOfMonth, &job.month, &job.dayOfWeek};
  size_t position = 0;
  std::string lastToken;
  for (int32_t* field : fields) {
    while (position < line.size() && isSpace(line[position])) ++position;
    if (position < line.size()) {
      size_t stop = position;
      while (stop < line.size() && !isSpace(line[stop])) ++stop;
      lastToken = line.substr(position, stop - position);
      position = stop;
    }
    // A field without a token of its own repeats the last one read ('* *' is five -1s).
    *field = timeField(lastToken);
  }
  job.command = position < line.size() ? line.substr(position) : std::string();
  return job;
}

bool CronjobMonitor::parseAnacronLine(const std::string& line, AnacronJob& job) {
  std::vector<std::string> tokens;
  size_t position = 0;
  while (position < line.size()) {
    while (position < line.size() && isSpace(line[position])) ++position;
    const size_t start = position;
    while (position < line.size() && !isSpace(line[position])) ++position;
    if (position > start) tokens.push_back(line.substr(start, position - start));
  }
  if (tokens.size() < 4 || tokens[0].find('=') != std::string::npos) return false;
  job = AnacronJob();
  job.period = tokens[0] == "@monthly" ? 30 : parseIntStrict(tokens[0]);
  job.delay = parseIntStrict(tokens[1]);
  job.identifier = tokens[2];
  for (size_t i = 3; i < tokens.size(); ++i) job.command += " " + tokens[i];
  return true;
}
