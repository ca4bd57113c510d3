#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "heuristics/support/PcodeProjectWriter.h"
#include "parsers/support/OleImageWriter.h"
#include "parsers/support/VbaProjectWriter.h"

// Small files each model reads a row from: a document whose VBA storage holds a compiled module
// with one instruction, and a PDF with one object. Users compile the compound-file test writers
// (tests/parsers/support) in.
namespace modelsample {

inline std::string macroDocument() {
  const auto streams = pcode::projectStreams({}, {{pcode::op(7, false)}});
  auto text = [](const VbaStream& s) { return std::string(s.bytes.begin(), s.bytes.end()); };
  std::vector<OleNodeSpec> tree = {
      {u"WordDocument", false, std::string(5000, 'w'), {}},
      {u"Macros",
       true,
       "",
       {
           {u"PROJECT", false, "Module=Module1\r\n", {}},
           {u"VBA",
            true,
            "",
            {
                {u"dir", false, vbaCompress(text(streams[0])), {}},
                {u"_VBA_PROJECT", false, text(streams[1]), {}},
                {u"Module1", false, text(streams[2]), {}},
            }},
       }},
  };
  return writeOleImage(flattenOleTree(tree)).bytes;
}

inline const char* const kPdf =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /OpenAction << /JS (app.alert(1)) >> >>\nendobj\n%%EOF\n";

// Doubles as a bundle entry carries them: eight little-endian bytes each.
inline std::string entryBytes(const std::vector<double>& values) {
  std::string out(values.size() * 8, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace modelsample
