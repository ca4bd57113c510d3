#include "heuristics/DocFeatureExtractor.h"

#include "foundation/Log.h"
#include "foundation/StringHelpers.h"
#include "heuristics/VbaOpcodeTables.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLineDirectoryMagic = 0xCAFE;
constexpr std::uint32_t kLastVba5Version = 106;
constexpr std::uint32_t kSystemKind64 = 3;

bool fits(const Bytes& bytes, std::uint64_t at, std::uint64_t size) {
  return at <= bytes.size() && size <= bytes.size() - at;
}

// One module stream read in its own byte order.
struct ModuleReader {
  const Bytes& bytes;
  bool bigEndian;

  bool word(std::uint64_t at, std::uint32_t& out) const {
    return bigEndian ? DocFeatureExtractor::readWordBE(bytes, at, out) : DocFeatureExtractor::readWordLE(bytes, at, out);
  }
  bool dword(std::uint64_t at, std::uint32_t& out) const {
    return bigEndian ? DocFeatureExtractor::readDwordBE(bytes, at, out)
                     : DocFeatureExtractor::readDwordLE(bytes, at, out);
  }
};

void moduleFault(int number) { debugTrace("[HEUR] index out of range for vbaModule [%d]\n", number); }

// The instruction lines of one module, read in the module's byte order. The lines are where a
// document's macro code is, so the reads here are plain loads behind one bounds test each.
template <bool BigEndian>
class LineCounter {
 public:
  LineCounter(const VbaOpcodeTables& tables, const Bytes& bytes, VbaOpcodeTables::Generation generation,
              bool is64Bit, std::uint64_t indirectTableLength, std::vector<std::int64_t>& row)
      : opcodes_(tables.generation(generation)),
        data_(bytes.data()),
        size_(bytes.size()),
        pointerBytes_(is64Bit ? 8 : 4),
        indirectTableLength_(indirectTableLength),
        row_(row.data()) {}

  // Counts the instructions of one line; the first problem ends the line.
  void countLine(std::uint64_t start, std::uint32_t length) const {
    std::uint64_t pos = start;
    const std::uint64_t end = start + length;
    while (pos < end) {
      if (!fits(pos, 2)) return moduleFault(1);
      const std::uint32_t word = word16(pos);
      pos += 2;
      const VbaOpcodeTables::RawOpcode& opcode = opcodes_[word & 0x3FF];
      if (opcode.common >= VbaOpcodeTables::kCommonOpcodes) {
        debugTrace("[HEUR] invalid pcode\n");
        return;
      }
      ++row_[opcode.common];
      for (std::uint32_t steps = opcode.steps; steps != 0; steps >>= VbaOpcodeTables::kStepBits) {
        const std::uint32_t step = steps & ((1u << VbaOpcodeTables::kStepBits) - 1);
        if (step == VbaOpcodeTables::kWord) {
          pos += 2;
          continue;
        }
        if (!fits(pos, 4)) return moduleFault(2);
        if (step == VbaOpcodeTables::kIndirect) {
          const std::uint32_t type = word >> 10;
          pos += type >= 32 && type <= 47 && std::uint64_t{word32(pos)} + 15 < indirectTableLength_ ? 6 : 4;
        } else {
          pos += step == VbaOpcodeTables::kPointer ? pointerBytes_ : 4;
        }
      }
      if (opcode.trailingData != 0) {
        if (!fits(pos, 2)) return moduleFault(3);
        const std::uint32_t size = word16(pos);
        pos += 2 + size + (size & 1);
      }
    }
  }

 private:
  bool fits(std::uint64_t at, std::uint64_t size) const { return at <= size_ && size <= size_ - at; }
  std::uint32_t word16(std::uint64_t at) const {
    const std::uint8_t* p = data_ + at;
    return BigEndian ? (std::uint32_t{p[0]} << 8) | p[1] : p[0] | (std::uint32_t{p[1]} << 8);
  }
  std::uint32_t word32(std::uint64_t at) const {
    const std::uint8_t* p = data_ + at;
    return BigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]
                     : p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
  }

  const VbaOpcodeTables::RawOpcode* opcodes_;
  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t pointerBytes_;
  std::uint64_t indirectTableLength_;
  std::int64_t* row_;
};

// Walks the line directory at m: each entry's length and offset, and that line's instructions.
template <bool BigEndian>
void countLines(const ModuleReader& module, const LineCounter<BigEndian>& counter, std::uint64_t m,
                std::uint32_t lines) {
  const std::uint64_t codeAt = m + 76 + 12 * std::uint64_t{lines};
  for (std::uint32_t j = 0; j < lines; ++j) {
    const std::uint64_t entry = m + 70 + 12 * std::uint64_t{j};
    std::uint32_t length = 0, offset = 0;
    if (!module.word(entry, length)) return moduleFault(17);
    if (!module.dword(entry + 4, offset)) return moduleFault(18);
    if (length > 0) counter.countLine(codeAt + offset, length);
  }
}

}  // namespace

bool DocFeatureExtractor::readWordLE(const Bytes& bytes, std::uint64_t at, std::uint32_t& out) {
  if (!fits(bytes, at, 2)) return false;
  out = bytes[at] | (std::uint32_t{bytes[at + 1]} << 8);
  return true;
}
bool DocFeatureExtractor::readWordBE(const Bytes& bytes, std::uint64_t at, std::uint32_t& out) {
  if (!fits(bytes, at, 2)) return false;
  out = (std::uint32_t{bytes[at]} << 8) | bytes[at + 1];
  return true;
}
bool DocFeatureExtractor::readDwordLE(const Bytes& bytes, std::uint64_t at, std::uint32_t& out) {
  if (!fits(bytes, at, 4)) return false;
  out = bytes[at] | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
        (std::uint32_t{bytes[at + 3]} << 24);
  return true;
}
bool DocFeatureExtractor::readDwordBE(const Bytes& bytes, std::uint64_t at, std::uint32_t& out) {
  if (!fits(bytes, at, 4)) return false;
  out = (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
        (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
  return true;
}

bool DocFeatureExtractor::dirIs64Bit(const Bytes& dir) {
  bool result = false;
  std::uint64_t i = 0;
  while (i < dir.size()) {
    std::uint32_t id = 0, size = 0;
    if (!readWordLE(dir, i, id) || !readWordLE(dir, i + 2, size)) {
      debugTrace("[HEUR] index out of range for dirModule [1]\n");
      break;
    }
    const std::uint32_t dataLength = id == 9 ? 6 : id == 3 ? 2 : size;
    if (id == 1 && size != 0) {
      std::uint32_t kind = 0;
      if (!readDwordLE(dir, i + 6, kind)) {
        debugTrace("[HEUR] index out of range for dirModule [2]\n");
        break;
      }
      result = kind == kSystemKind64;
    }
    i += 6 + std::uint64_t{dataLength};
  }
  return result;
}

void DocFeatureExtractor::countModule(const VbaOpcodeTables& tables, const Bytes& bytes, const Bytes& project,
                                      bool is64Bit, std::vector<std::int64_t>& row) {
  const std::uint64_t n = bytes.size();
  if (n <= 3) return moduleFault(4);
  std::uint32_t orderMark = 0;
  readWordLE(bytes, 2, orderMark);
  const ModuleReader module{bytes, orderMark > 255};
  std::uint32_t version = 0;
  if (project.size() < 4 || !ModuleReader{project, module.bigEndian}.word(2, version)) {
    debugTrace("[HEUR] index out of range for vbaProject\n");
    return;
  }
  const bool vba5 = version <= kLastVba5Version;

  std::uint64_t tableAt = 0, lineDirectoryAt = 0;
  std::uint32_t tableLength = 0;
  if (vba5) {
    if (n < 15) return moduleFault(7);
    std::uint32_t d = 0, e = 0, g = 0, h = 0, p = 0;
    module.dword(11, d);
    if (!module.word(std::uint64_t{d} + 79, e)) return moduleFault(8);
    const std::uint64_t f = std::uint64_t{d} + 79 + 16 * std::uint64_t{e};
    if (!module.dword(f + 2, g)) return moduleFault(9);
    const std::uint64_t q = f + 2 + g;
    if (!module.dword(q + 10, h)) return moduleFault(10);
    const std::uint64_t r = q + 10 + h;
    if (!module.dword(r + 12, p)) return moduleFault(11);
    if (!module.dword(std::uint64_t{p} + 10, tableLength)) return moduleFault(12);
    tableAt = std::uint64_t{p} + 14;
    lineDirectoryAt = r + 81;
  } else {
    if (n < 21) return moduleFault(5);
    std::uint32_t d = 0;
    module.dword(17, d);
    const std::uint64_t t = std::uint64_t{d} + (is64Bit ? 12 : 10);
    if (!module.dword(t, tableLength)) return moduleFault(6);
    tableAt = t + 4;
    lineDirectoryAt = 25;
  }
  if (!fits(bytes, tableAt, tableLength)) return moduleFault(13);

  std::uint32_t m = 0, magic = 0, lines = 0;
  if (!module.dword(lineDirectoryAt, m)) return moduleFault(14);
  if (!module.word(std::uint64_t{m} + 60, magic)) return moduleFault(15);
  if (magic != kLineDirectoryMagic) {
    debugTrace("[HEUR] magic is'nt for DOC\n");
    return;
  }
  if (!module.word(std::uint64_t{m} + 64, lines)) return moduleFault(16);

  const auto generation = vba5      ? VbaOpcodeTables::Generation::Vba5
                          : is64Bit ? VbaOpcodeTables::Generation::Vba64
                                    : VbaOpcodeTables::Generation::Vba6;
  if (module.bigEndian)
    countLines(module, LineCounter<true>(tables, bytes, generation, is64Bit, tableLength, row), m, lines);
  else
    countLines(module, LineCounter<false>(tables, bytes, generation, is64Bit, tableLength, row), m, lines);
}

std::vector<std::int64_t> DocFeatureExtractor::extract(const VbaOpcodeTables& tables,
                                                       const std::vector<VbaStream>& streams) {
  std::vector<std::int64_t> row(kFeatureCount, 0);
  if (streams.empty()) {
    debugTrace("[HEUR] it does'nt have any dir module\n");
  } else if (tables.built()) {
    bool sawDir = false, sawProject = false, is64Bit = false;
    const Bytes* project = nullptr;
    std::vector<const Bytes*> modules;
    for (const VbaStream& stream : streams) {
      const std::string name = toLower(stream.name);
      if (name == "dir") {
        is64Bit = dirIs64Bit(stream.bytes);
        sawDir = true;
      } else if (name == "_vba_project") {
        project = &stream.bytes;
        sawProject = true;
      } else if (name.find("__srp") == std::string::npos) {
        modules.push_back(&stream.bytes);
      }
    }
    if (!sawDir)
      debugTrace("[HEUR] it does'nt have any dir module\n");
    else if (!sawProject)
      debugTrace("[HEUR] it does'nt have any _vba_project module\n");
    else if (modules.empty())
      debugTrace("[HEUR] it does'nt have any vba modules\n");
    else
      for (const Bytes* module : modules) countModule(tables, *module, *project, is64Bit, row);
  }
  for (const std::int64_t count : row)
    if (count != 0) return row;
  row.clear();
  debugTrace("[HEUR] DOC does'nt have any feature\n");
  return row;
}
