// Feeds arbitrary bytes, as the lines of an autostart file, to the udev rule reader and the path
// reference scanner, and checks what they promise: the command lies between two quotes after a
// "RUN+=" with no blank or tab at either end; paths come in line order, never overlap, start at
// a "/", hold at least two components of bytes other than "/", NUL and white space, and end at
// a component's end. Short lines are also checked against the regular expression the path
// scanner stands in for.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "monitors/AutorunLineScanners.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool isPathByte(char c) {
  return c != '/' && c != '\0' && c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r';
}

void checkUdev(std::string_view line) {
  const std::string_view command = udevRunCommand(line);
  if (command.empty()) return;
  const size_t offset = static_cast<size_t>(command.data() - line.data());
  check(offset > 0 && offset + command.size() <= line.size());
  check(line.find("RUN+=") < offset);
  check(command.find('"') == std::string_view::npos);
  check(command.front() != ' ' && command.front() != '\t');
  check(command.back() != ' ' && command.back() != '\t');
}

void checkPaths(std::string_view line) {
  const auto paths = pathReferences(line);
  size_t previousEnd = 0;
  for (const std::string_view path : paths) {
    const size_t offset = static_cast<size_t>(path.data() - line.data());
    check(offset >= previousEnd && offset + path.size() <= line.size());
    check(path.size() >= 4 && path.front() == '/' && path.back() != '/');
    size_t components = 0;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '/') {
        check(i + 1 < path.size() && path[i + 1] != '/');
        ++components;
      } else {
        check(isPathByte(path[i]));
      }
    }
    check(components >= 2);
    const size_t end = offset + path.size();
    check(end == line.size() || !isPathByte(line[end]));
    previousEnd = end;
  }
  // The library's matcher recurses per character: keep its lines short.
  if (line.size() <= 256) {
    static const std::regex expression(std::string("/(?:[^/\\0\\s]+/)+[^/\\0\\s]+"), std::regex::ECMAScript);
    const std::string text(line);
    size_t index = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator();
         ++it, ++index) {
      check(index < paths.size());
      check(static_cast<size_t>(it->position(0)) == static_cast<size_t>(paths[index].data() - line.data()));
      check(static_cast<size_t>(it->length(0)) == paths[index].size());
    }
    check(index == paths.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = content.substr(start, end - start);
    checkUdev(line);
    checkPaths(line);
    start = end + 1;
  }
  return 0;
}
