#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "parsers/VbaStream.h"

// Writes the streams of a compiled VBA project at the offsets the document model reads: a dir
// stream with its system-kind record, a _VBA_PROJECT stream with its version, and module streams
// whose line directory points at the p-code lines given. Every number goes in the module's own
// byte order, so big-endian projects are a switch away.
namespace pcode {

inline void put16(std::string& out, std::size_t at, std::uint32_t v, bool bigEndian) {
  if (out.size() < at + 2) out.resize(at + 2, '\0');
  out[at + (bigEndian ? 1 : 0)] = static_cast<char>(v & 0xFF);
  out[at + (bigEndian ? 0 : 1)] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::size_t at, std::uint32_t v, bool bigEndian) {
  if (out.size() < at + 4) out.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(bigEndian ? 3 - i : i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One instruction: opcode word (raw opcode, operand type) and the operand bytes after it.
inline std::string op(std::uint32_t raw, bool bigEndian, const std::string& operands = {}, std::uint32_t type = 0) {
  std::string out;
  put16(out, 0, raw | (type << 10), bigEndian);
  return out + operands;
}

struct Project {
  bool vba5 = false;
  bool is64Bit = false;
  bool bigEndian = false;
  std::uint32_t indirectTableLength = 4;
  std::uint32_t magic = 0xCAFE;
};

// The version word: VBA5 up to 106, later generations from 107.
inline std::string projectStream(const Project& p) {
  std::string out("\xCC\x61", 2);
  put16(out, 2, p.vba5 ? 94 : 151, p.bigEndian);
  out.append(3, '\0');
  return out;
}

// A dir stream: an id 9 record (read as 6 data bytes whatever its size field says), then the
// system-kind record (3 for a 64-bit project).
inline std::string dirStream(const Project& p) {
  std::string out;
  put16(out, 0, 9, false);
  put32(out, 2, 2, false);
  out.append(6, '\x01');
  const std::size_t at = out.size();
  put16(out, at, 1, false);
  put32(out, at + 2, 4, false);
  put32(out, at + 6, p.is64Bit ? 3 : 1, false);
  return out;
}

inline std::string moduleStream(const Project& p, const std::vector<std::string>& lines) {
  std::string out;
  const bool be = p.bigEndian;
  // The byte-order mark: the little-endian word at 2 is above 255 only in a big-endian module.
  out.resize(4, '\0');
  out[2] = be ? '\0' : '\x01';
  out[3] = be ? '\x01' : '\0';
  std::size_t tableAt = 0, directoryPointerAt = 0, m = 0;
  if (p.vba5) {
    put32(out, 11, 20, be);  // d: e at 99 (0), so f = 99; g at 101 (0): q = 101; h at 111 (0): r = 111
    put16(out, 99, 0, be);
    put32(out, 101, 0, be);
    put32(out, 111, 0, be);
    put32(out, 123, 130, be);  // p: the table length at 140, the table at 144
    put32(out, 140, p.indirectTableLength, be);
    tableAt = 144;
    directoryPointerAt = 192;  // r + 81
    m = 200;
  } else {
    put32(out, 17, 40, be);  // d: t = 50, or 52 in a 64-bit project
    const std::size_t t = p.is64Bit ? 52 : 50;
    put32(out, t, p.indirectTableLength, be);
    tableAt = t + 4;
    directoryPointerAt = 25;
    m = 64;
  }
  if (out.size() < tableAt + p.indirectTableLength) out.resize(tableAt + p.indirectTableLength, '\0');
  m = std::max(m, out.size());
  put32(out, directoryPointerAt, static_cast<std::uint32_t>(m), be);
  put16(out, m + 60, p.magic, be);
  put16(out, m + 64, static_cast<std::uint32_t>(lines.size()), be);
  std::string code;
  for (std::size_t j = 0; j < lines.size(); ++j) {
    put16(out, m + 70 + 12 * j, static_cast<std::uint32_t>(lines[j].size()), be);
    put32(out, m + 70 + 12 * j + 4, static_cast<std::uint32_t>(code.size()), be);
    code += lines[j];
  }
  out.resize(m + 76 + 12 * lines.size(), '\0');
  return out + code;
}

inline std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// dir, _VBA_PROJECT, then one module per entry of modules (each a list of lines).
inline std::vector<VbaStream> projectStreams(const Project& p, const std::vector<std::vector<std::string>>& modules) {
  std::vector<VbaStream> out{{"dir", bytesOf(dirStream(p))}, {"_VBA_PROJECT", bytesOf(projectStream(p))}};
  for (std::size_t i = 0; i < modules.size(); ++i)
    out.push_back({"Module" + std::to_string(i + 1), bytesOf(moduleStream(p, modules[i]))});
  return out;
}

}  // namespace pcode
