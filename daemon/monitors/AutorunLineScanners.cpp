/*
 * Picks commands and paths out of single lines by moving indexes forward; the results are views,
 * valid only as long as the caller's line.
 */
#include "monitors/AutorunLineScanners.h"

namespace {

constexpr std::string_view kRunAssignment = "RUN+=";

bool isPathByte(char c) {
  switch (c) {
    case '/':
    case '\0':
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return false;
    default:
      return true;
  }
}

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view udevRunCommand(std::string_view line) {
  const size_t run = line.find(kRunAssignment);
  if (run == std::string_view::npos) return {};
  // The search starts after the assignment, so quotes earlier in the line are passed over. RUN+="
  // /bin/a b " yields "/bin/a b": inner blanks stay.
  const size_t open = line.find('"', run + kRunAssignment.size());
  if (open == std::string_view::npos) return {};
  const size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  std::string_view command = line.substr(open + 1, close - open - 1);
  while (!command.empty() && isBlankOrTab(command.front())) command.remove_prefix(1);
  while (!command.empty() && isBlankOrTab(command.back())) command.remove_suffix(1);
  return command;
}

std::vector<std::string_view> pathReferences(std::string_view line) {
  std::vector<std::string_view> found;
  const size_t size = line.size();
  size_t from = 0;
  while (from < size) {
    const size_t start = line.find('/', from);
    if (start == std::string_view::npos) break;
    // Components are whole runs between slashes, so the longest chain from this slash is
    // the one the greedy pattern takes; a chain of one component is no path.
    size_t components = 0;
    size_t end = start;
    size_t slash = start;
    while (slash < size && line[slash] == '/') {
      size_t run = slash + 1;
      while (run < size && isPathByte(line[run])) ++run;
      // An empty run means "//" or a trailing "/"; end still marks the last whole component.
      if (run == slash + 1) break;
      ++components;
      end = run;
      slash = run;
    }
    if (components >= 2) {
      found.push_back(line.substr(start, end - start));
      from = end;
    } else {
      // Stepping one byte lets a later slash start a path. In "/a//b/c" the slash at 0 has one
      // component, the one at 2 none, and the one at 3 gives "/b/c".
      from = start + 1;
    }
  }
  return found;
}
