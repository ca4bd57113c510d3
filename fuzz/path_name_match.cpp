// File paths come from whoever names a file, and path patterns from the signatures: any pair
// must match without fault and without running away. The input is one entry and one path,
// split at the first NUL; bytes from 128 up stand for characters beyond ASCII.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "units/FnsDatabase.h"

namespace {

wchar_t characterOf(uint8_t byte) { return static_cast<wchar_t>(byte < 128 ? byte : 0x100 + byte); }

std::vector<std::wstring> components(const std::wstring& text) {
  std::vector<std::wstring> out;
  size_t start = 0;
  for (size_t slash; (slash = text.find(L'/', start)) != std::wstring::npos; start = slash + 1)
    out.push_back(text.substr(start, slash - start));
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring entry, path;
  bool inPath = false;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && !inPath) {
      inPath = true;
      continue;
    }
    (inPath ? path : entry) += characterOf(data[i]);
  }
  const std::vector<std::wstring> entryComponents = components(entry), pathComponents = components(path);
  FnsDatabase::matchComponents(entryComponents, 1, pathComponents, 1);
  FnsDatabase::matchComponents(entryComponents, 0, pathComponents, 0);
  FnsDatabase::matchComponent(path, entry);
  return 0;
}
