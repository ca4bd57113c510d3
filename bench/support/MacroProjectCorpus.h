// Office documents holding macro projects shaped like real ones, built in the benchmark: modules
// of source text with the compiled p-code in front of the compressed source, inside compound
// files whose other streams have the sizes of real documents.
//
// Where the proportions come from. The only documents on this machine holding real macro
// projects are two example spreadsheets of the Perl spreadsheet reader (Excel 97, project
// version 94, so the older module layout): 17 KB files with a 5.1-5.5 KB Workbook stream,
// summary streams of 208 and 444 bytes, CompObj 99 bytes, PROJECT 441 bytes, PROJECTwm 83-86
// bytes, _VBA_PROJECT about 3,000 bytes and a 660-byte (compressed) dir stream for three
// modules. Each module stream is 957-965 bytes: 799 bytes of compiled part (its line directory
// at offset 715, no code lines) and 158-166 bytes of compressed source (seven attribute lines,
// 261-267 bytes). The other macro projects of the Office corpus are the fuzz corpus's hand-made
// ones (module streams under 100 bytes) and the compound-file benchmark's, whose compiled parts
// are filler. No document here holds a module with code lines, so the code lines' p-code is laid
// out from statement shapes: a blank line has none, a comment one instruction carrying its text,
// a declaration 1-2 instructions, an assignment, call or test 3-7 with a string literal's bytes
// where the line has one, a block end 1; opcodes are drawn with a steep rank law (a few opcodes
// make most of any real histogram) and carry the operands their layout asks for. The modules'
// fixed headers are as long as the real ones (the line directory at offset 715).
//
// The documents: one to eight modules each, the first a document module (20-60 lines: its event
// handlers), the others standard modules of 20-1,500 code lines (log-uniform) or, in a
// spreadsheet, sheet modules with only their attribute lines as in the real ones. A third each of
// the projects are of the older layout, 32-bit and 64-bit of the later one; every eighth is
// big-endian. Half are word-processor documents (a 5-300 KB text stream, a table a fifth of it,
// pictures of 20-400 KB in every third), half spreadsheets (a 5-300 KB Workbook); all have the
// summary and CompObj streams of the real ones.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "heuristics/VbaOpcodeTables.h"
#include "heuristics/support/PcodeProjectWriter.h"
#include "parsers/support/OleImageWriter.h"
#include "parsers/support/VbaProjectWriter.h"

namespace macro_projects {

// What the built documents hold, for the benchmark's report.
struct Shape {
  std::size_t documents = 0, modules = 0, codeLines = 0, instructions = 0;
  std::size_t compiledBytes = 0, sourceBytes = 0, compressedSourceBytes = 0, fileBytes = 0;
  std::vector<std::size_t> fileSizes;
};

struct Generation {
  bool vba5, is64Bit;
};

// One generation's opcodes to draw from, in rank order, and how to lay out each one's operands.
class OpcodeDraw {
 public:
  OpcodeDraw(const VbaOpcodeTables& tables, const Generation& g, std::uint32_t indirectTableLength)
      : g_(g), indirect_(indirectTableLength) {
    const auto which = g.vba5      ? VbaOpcodeTables::Generation::Vba5
                       : g.is64Bit ? VbaOpcodeTables::Generation::Vba64
                                   : VbaOpcodeTables::Generation::Vba6;
    raw_ = tables.generation(which);
    // The same rank order of common opcodes for every generation, so histograms look alike.
    std::vector<int> commons(VbaOpcodeTables::kCommonOpcodes);
    std::iota(commons.begin(), commons.end(), 0);
    std::shuffle(commons.begin(), commons.end(), std::mt19937(2718));
    std::vector<int> rawOf(VbaOpcodeTables::kCommonOpcodes, -1);
    for (int r = VbaOpcodeTables::kRawOpcodes - 1; r >= 0; --r)
      if (raw_[r].common < VbaOpcodeTables::kCommonOpcodes) rawOf[raw_[r].common] = r;
    std::vector<double> weights;
    for (const int k : commons) {
      if (rawOf[static_cast<std::size_t>(k)] < 0) continue;
      (raw_[rawOf[static_cast<std::size_t>(k)]].trailingData ? literal_ : plain_)
          .push_back(rawOf[static_cast<std::size_t>(k)]);
    }
    for (std::size_t i = 0; i < plain_.size(); ++i) weights.push_back(1.0 / std::pow(static_cast<double>(i + 1), 1.3));
    pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  // One instruction; a literal one carries text as its trailing bytes.
  std::string instruction(std::mt19937& rng, bool be, const std::string* text = nullptr) {
    const int raw = text ? literal_[rng() % literal_.size()] : plain_[pick_(rng)];
    const VbaOpcodeTables::RawOpcode& op = raw_[raw];
    std::uint32_t type = rng() % 64;
    std::string out;
    pcode::put16(out, 0, static_cast<std::uint32_t>(raw) | (type << 10), be);
    for (std::uint32_t steps = op.steps; steps != 0; steps >>= VbaOpcodeTables::kStepBits) {
      const std::uint32_t step = steps & ((1u << VbaOpcodeTables::kStepBits) - 1);
      const std::size_t at = out.size();
      if (step == VbaOpcodeTables::kWord) {
        pcode::put16(out, at, rng() & 0xFFFF, be);
      } else if (step == VbaOpcodeTables::kIndirect) {
        const std::uint32_t v = 8 * (rng() % std::max<std::uint32_t>(1, indirect_ / 8));
        pcode::put32(out, at, v, be);
        if (type >= 32 && type <= 47 && std::uint64_t{v} + 15 < indirect_) pcode::put16(out, at + 4, 0, be);
      } else {
        pcode::put32(out, at, rng(), be);
        if (step == VbaOpcodeTables::kPointer && g_.is64Bit) pcode::put32(out, at + 4, 0, be);
      }
    }
    if (op.trailingData) {
      const std::string data = text ? *text : std::string();
      pcode::put16(out, out.size(), static_cast<std::uint32_t>(data.size()), be);
      out += data;
      if (data.size() & 1) out += '\0';
    }
    return out;
  }

 private:
  Generation g_;
  std::uint32_t indirect_;
  const VbaOpcodeTables::RawOpcode* raw_ = nullptr;
  std::vector<int> plain_, literal_;
  std::discrete_distribution<std::size_t> pick_;
};

// Source text and p-code of one module's code lines.
struct ModuleText {
  std::string source;
  std::vector<std::string> lines;
  std::size_t instructions = 0;
};

inline std::string identifier(std::mt19937& rng) {
  static const char* const kHeads[] = {"str", "obj", "n", "i", "rng", "ws", "doc", "s", "b", "arr", "fso", "v"};
  static const char* const kTails[] = {"Path", "Name", "Count", "Result", "Cell",  "Sheet", "Text", "Value",
                                       "Row",  "File", "Shell", "Data",   "Index", "Item",  "Line", "Total"};
  return std::string(kHeads[rng() % 12]) + kTails[rng() % 16] + (rng() % 3 == 0 ? std::to_string(rng() % 10) : "");
}

inline std::string phrase(std::mt19937& rng, std::size_t words) {
  static const char* const kWords[] = {"update", "the",   "report", "sheet", "values", "before", "saving", "check",
                                       "user",   "input", "range",  "copy",  "rows",   "to",     "output", "file"};
  std::string s;
  for (std::size_t w = 0; w < words; ++w) s += std::string(w ? " " : "") + kWords[rng() % 16];
  return s;
}

inline ModuleText moduleText(std::mt19937& rng, OpcodeDraw& draw, bool be, const std::string& name, bool documentModule,
                             std::size_t codeLines) {
  ModuleText m;
  m.source = "Attribute VB_Name = \"" + name + "\"\r\n";
  if (documentModule)
    m.source +=
        "Attribute VB_Base = \"0{00020906-0000-0000-C000-000000000046}\"\r\nAttribute VB_Creatable = False\r\n"
        "Attribute VB_PredeclaredId = True\r\nAttribute VB_Exposed = True\r\n"
        "Attribute VB_TemplateDerived = False\r\nAttribute VB_Customizable = True\r\n";
  int depth = 0, procedure = 0;
  auto emit = [&](const std::string& text, std::size_t plain, const std::string* literal) {
    m.source += std::string(static_cast<std::size_t>(4 * depth), ' ') + text + "\r\n";
    std::string code;
    for (std::size_t k = 0; k < plain; ++k) code += draw.instruction(rng, be);
    if (literal) code += draw.instruction(rng, be, literal);
    m.instructions += plain + (literal ? 1 : 0);
    m.lines.push_back(code);
  };
  bool inside = false;
  while (m.lines.size() < codeLines) {
    const std::size_t left = codeLines - m.lines.size();
    if (!inside) {
      if (left < 2) {
        emit("", 0, nullptr);
        continue;
      }
      emit((rng() % 3 ? "Sub " : "Private Function ") + identifier(rng) + std::to_string(procedure++) + "(" +
               (rng() % 2 ? identifier(rng) + " As String" : std::string()) + ")",
           2, nullptr);
      inside = true;
      depth = 1;
      continue;
    }
    if (left <= static_cast<std::size_t>(depth)) {
      --depth;
      emit(depth == 0 ? "End Sub" : "End If", 1, nullptr);
      if (depth == 0) inside = false;
      continue;
    }
    const unsigned kind = rng() % 100;
    if (kind < 10) {
      emit("", 0, nullptr);
    } else if (kind < 18) {
      const std::string text = phrase(rng, 3 + rng() % 6);
      emit("' " + text, 0, &text);
    } else if (kind < 30) {
      emit("Dim " + identifier(rng) + " As " + (rng() % 2 ? "String" : "Long"), 1 + rng() % 2, nullptr);
    } else if (kind < 62) {
      if (rng() % 3 == 0) {
        const std::string text = phrase(rng, 1 + rng() % 4);
        emit(identifier(rng) + " = " + identifier(rng) + " & \"" + text + "\"", 2 + rng() % 4, &text);
      } else {
        emit(identifier(rng) + " = " + identifier(rng) + (rng() % 2 ? " + 1" : ".Value"), 3 + rng() % 5, nullptr);
      }
    } else if (kind < 78) {
      emit(identifier(rng) + "." + identifier(rng) + " " + identifier(rng) + ", " + identifier(rng), 3 + rng() % 5,
           nullptr);
    } else if (kind < 86 && depth < 4) {
      emit("If " + identifier(rng) + " > " + std::to_string(rng() % 100) + " Then", 3 + rng() % 3, nullptr);
      ++depth;
    } else if (kind < 94 && depth > 1) {
      --depth;
      emit("End If", 1, nullptr);
    } else if (depth == 1 && rng() % 4 == 0) {
      --depth;
      emit("End Sub", 1, nullptr);
      if (depth == 0) inside = false;
    } else {
      emit("Call " + identifier(rng) + "(" + identifier(rng) + ")", 3 + rng() % 3, nullptr);
    }
  }
  return m;
}

inline std::string randomBytes(std::mt19937& rng, std::size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Text-like bytes: words with a few control bytes, as a document stream holds.
inline std::string documentText(std::mt19937& rng, std::size_t size) {
  std::string s;
  while (s.size() < size) s += phrase(rng, 8) + (rng() % 4 ? ". " : "\r");
  s.resize(size);
  return s;
}

inline std::size_t logUniform(std::mt19937& rng, double low, double high) {
  std::uniform_real_distribution<double> u(std::log(low), std::log(high));
  return static_cast<std::size_t>(std::exp(u(rng)));
}

inline std::vector<std::string> build(const std::string& dir, int count, Shape& shape) {
  VbaOpcodeTables tables;
  tables.build();
  std::vector<std::string> files;
  for (int n = 0; n < count; ++n) {
    std::mt19937 rng(static_cast<unsigned>(4000 + n));
    const Generation g{n % 3 == 0, n % 3 == 2};
    const bool be = n % 8 == 7, sheet = n % 2 == 1;
    pcode::Project project;
    project.vba5 = g.vba5;
    project.is64Bit = g.is64Bit;
    project.bigEndian = be;
    // Headers as long as the real modules': the line directory at 715.
    project.indirectTableLength = g.vba5 ? 571 : g.is64Bit ? 659 : 661;
    OpcodeDraw draw(tables, g, project.indirectTableLength);

    const std::size_t moduleCount = 1 + rng() % 8;
    std::vector<VbaModuleSpec> specs;
    std::vector<OleNodeSpec> vba;
    for (std::size_t k = 0; k < moduleCount; ++k) {
      const bool documentModule = k == 0, sheetModule = sheet && k > 0 && rng() % 5 < 2;
      const std::string name = documentModule ? (sheet ? "ThisWorkbook" : "ThisDocument")
                               : sheetModule  ? "Sheet" + std::to_string(k)
                                              : "Module" + std::to_string(k);
      const std::size_t lines = documentModule ? 20 + rng() % 41 : sheetModule ? 0 : logUniform(rng, 20, 1500);
      const ModuleText text = moduleText(rng, draw, be, name, documentModule || sheetModule, lines);
      const std::string compiled = pcode::moduleStream(project, text.lines);
      const std::string source = vbaCompress(text.source);
      specs.push_back({name, text.source, compiled});
      vba.push_back({std::u16string(name.begin(), name.end()), false, compiled + source, {}});
      ++shape.modules;
      shape.codeLines += text.lines.size();
      shape.instructions += text.instructions;
      shape.compiledBytes += compiled.size();
      shape.sourceBytes += text.source.size();
      shape.compressedSourceBytes += source.size();
    }
    std::string dirStream = vbaDirStream(specs);
    if (g.is64Bit) dirStream[6] = 3;  // the system kind of the first record
    std::string projectStream = pcode::projectStream(project);
    projectStream += randomBytes(rng, 2000 + 350 * moduleCount - projectStream.size());
    vba.push_back({u"dir", false, vbaCompress(dirStream), {}});
    vba.push_back({u"_VBA_PROJECT", false, projectStream, {}});
    std::string projectText = "ID=\"{" + std::string(36, '0') + "}\"\r\nDocument=" + specs[0].name + "/&H00000000\r\n";
    for (std::size_t k = 1; k < specs.size(); ++k) projectText += "Module=" + specs[k].name + "\r\n";
    projectText +=
        "Name=\"VBAProject\"\r\nHelpContextID=\"0\"\r\nVersionCompatible32=\"393222000\"\r\n"
        "CMG=\"" +
        std::string(54, 'A') + "\"\r\nDPB=\"" + std::string(72, 'B') + "\"\r\nGC=\"" + std::string(54, 'C') +
        "\"\r\n\r\n[Host Extender Info]\r\n&H00000001={3832D640-CF90-11CF-8E43-"
        "00A0C911005A};VBE;&H00000000\r\n\r\n[Workspace]\r\n";
    std::string projectWm;
    for (const VbaModuleSpec& s : specs) projectWm += s.name + '\0' + std::string(2 * s.name.size() + 2, '\0');
    const std::vector<OleNodeSpec> macroStorage = {
        {u"PROJECT", false, projectText, {}}, {u"PROJECTwm", false, projectWm, {}}, {u"VBA", true, "", vba}};

    std::vector<OleNodeSpec> root = {{u"\x01"
                                      "CompObj",
                                      false,
                                      randomBytes(rng, 99),
                                      {}},
                                     {u"\x05"
                                      "SummaryInformation",
                                      false,
                                      randomBytes(rng, 208),
                                      {}},
                                     {u"\x05"
                                      "DocumentSummaryInformation",
                                      false,
                                      randomBytes(rng, 444),
                                      {}}};
    const std::size_t main = logUniform(rng, 5000, 300000);
    if (sheet) {
      root.push_back({u"Workbook", false, randomBytes(rng, main), {}});
      root.push_back({u"_VBA_PROJECT_CUR", true, "", macroStorage});
    } else {
      root.push_back({u"WordDocument", false, documentText(rng, main), {}});
      root.push_back({u"1Table", false, randomBytes(rng, main / 5), {}});
      if (n % 3 == 0) root.push_back({u"Data", false, randomBytes(rng, logUniform(rng, 20000, 400000)), {}});
      root.push_back({u"Macros", true, "", macroStorage});
    }
    const std::string bytes = writeOleImage(flattenOleTree(root)).bytes;
    const std::string path = dir + "/project" + std::to_string(n) + (sheet ? ".xls" : ".doc");
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    files.push_back(path);
    ++shape.documents;
    shape.fileBytes += bytes.size();
    shape.fileSizes.push_back(bytes.size());
  }
  return files;
}

}  // namespace macro_projects
