#include "heuristics/DocFeatureExtractor.h"

#include <algorithm>
#include <array>
#include <utility>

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
    return bigEndian ? DocFeatureExtractor::readWordBE(bytes, at, out)
                     : DocFeatureExtractor::readWordLE(bytes, at, out);
  }
  bool dword(std::uint64_t at, std::uint32_t& out) const {
    return bigEndian ? DocFeatureExtractor::readDwordBE(bytes, at, out)
                     : DocFeatureExtractor::readDwordLE(bytes, at, out);
  }
};

void moduleFault(int number) { debugTrace("[HEUR] index out of range for vbaModule [%d]\n", number); }

// Where one line's p-code lies in its module.
struct LineExtent {
  std::uint64_t start, end;
};

// What ends a line early: the module's fault numbers 1 to 3, or an opcode without a common one.
constexpr std::uint8_t kInvalidOpcode = 0;

void reportLineFault(std::uint8_t fault) {
  if (fault == kInvalidOpcode)
    debugTrace("[HEUR] invalid pcode\n");
  else
    moduleFault(fault);
}

// The instruction lines of one module, read in the module's byte order. The lines are where a
// document's macro code is, and an instruction's length depends on its opcode, so each line is
// one chain of dependent loads, and the walk is bound by their latency rather than by work. The
// walk therefore runs four stretches of lines side by side (their chains overlap), moves from
// line to line without a branch (how many instructions a line holds is data, and a branch on it
// would be mispredicted at most line ends), and takes an instruction's length from one packed
// table entry. Counts add up the same in any order; the trace lines of the later stretches wait
// and are written after the first's, in line order.
template <bool BigEndian>
class LineCounter {
 public:
  LineCounter(const VbaOpcodeTables& tables, const Bytes& bytes, VbaOpcodeTables::Generation generation, bool is64Bit,
              std::uint64_t indirectTableLength, std::int64_t* row)
      : opcodes_(tables.generation(generation)),
        packed_(tables.packed(generation, is64Bit)),
        data_(bytes.data()),
        size_(bytes.size()),
        roomyBelow_(bytes.size() >= kRoom ? bytes.size() - kRoom + 1 : 0),
        is64Bit_(is64Bit ? 1 : 0),
        indirectTableLength_(indirectTableLength),
        row_(row) {}

  // Counts the lines of the directory at m. An entry that does not lie inside the module ends
  // the module with its message, after every line before it.
  void countLines(std::uint64_t m, std::uint32_t lines) {
    std::uint64_t whole = 0;
    if (m + 78 <= size_) whole = std::min<std::uint64_t>(lines, (size_ - m - 78) / 12 + 1);
    const std::uint8_t directoryFault = whole == lines ? 0 : fits(m + 70 + 12 * whole, 2) ? 18 : 17;

    // The lines that hold p-code, and a last extent that is read but never walked.
    const std::uint64_t codeAt = m + 76 + 12 * std::uint64_t{lines};
    // Most modules have a few hundred lines; only longer ones allocate.
    std::array<LineExtent, 512> nearby;
    std::vector<LineExtent> far;
    if (whole + 1 > nearby.size()) far.resize(whole + 1);
    LineExtent* const extents = far.empty() ? nearby.data() : far.data();
    std::size_t count = 0;
    for (std::uint64_t j = 0; j < whole; ++j) {
      const std::uint64_t entry = m + 70 + 12 * j;
      const std::uint32_t length = word16(entry);
      const std::uint64_t start = codeAt + word32(entry + 4);
      extents[count] = {start, start + length};
      count += length != 0 ? 1 : 0;
    }
    extents[count] = {0, 0};

    // kLanes stretches of about equal numbers of lines, walked side by side. Lines are alike
    // enough that weighing them by their bytes costs more than the stretches' uneven ends.
    std::size_t bounds[kLanes + 1];
    for (int k = 0; k < kLanes; ++k) bounds[k] = count * k / kLanes;
    bounds[kLanes] = count;
    // The walk's state, copied into locals where the quick steps run, so neither it nor the
    // lanes live in memory that a count could overwrite as far as the compiler knows.
    const Walk walk{data_, packed_, row_, roomyBelow_};
    static_assert(kLanes == 4, "the phases below step four lanes at most");
    std::vector<std::uint8_t> deferred[kLanes];
    Lane lanes[kLanes];
    std::vector<std::uint8_t>* traces[kLanes] = {nullptr, &deferred[1], &deferred[2], &deferred[3]};
    for (int k = 0; k < kLanes; ++k)
      lanes[k] = Lane{extents[bounds[k]].start, extents + bounds[k] + 1, extents + bounds[k + 1]};
    // When a stretch is over, those that are left go on side by side as well: walked one after
    // the other, their ends would cost a whole chain of loads per instruction.
    for (int active = kLanes; active > 0; active = keepActive(lanes, traces, active)) {
      if (active == 4)
        together<4>(walk, lanes, traces);
      else if (active == 3)
        together<3>(walk, lanes, traces);
      else if (active == 2)
        together<2>(walk, lanes, traces);
      else
        together<1>(walk, lanes, traces);
    }
    for (int k = 1; k < kLanes; ++k)
      for (const std::uint8_t fault : deferred[k]) reportLineFault(fault);
    if (directoryFault != 0) moduleFault(directoryFault);
  }

 private:
  static constexpr int kLanes = 4;

  // One stretch of lines: the position in the line being walked, which is next[-1], and the
  // lines still to come ([next, stop)); the stretch is over once next passes stop.
  struct Lane {
    std::uint64_t pos;
    const LineExtent* next;
    const LineExtent* stop;
    bool active() const { return next <= stop; }
    std::size_t left() const { return active() ? static_cast<std::size_t>(stop - next) + 1 : 0; }
  };

  // Moves the lanes still active, with where their trace lines go, to the front; how many
  // there are.
  static int keepActive(Lane* lanes, std::vector<std::uint8_t>** traces, int count) {
    int kept = 0;
    for (int k = 0; k < count; ++k)
      if (lanes[k].active()) {
        lanes[kept] = lanes[k];
        traces[kept++] = traces[k];
      }
    return kept;
  }

  // each(k) for k = 0 .. kCount - 1 as constants, so arrays of lane state indexed by k can live
  // in registers.
  template <int kCount, class Each>
  [[gnu::always_inline]] static void forEachLane(Each&& each) {
    [&]<int... K>(std::integer_sequence<int, K...>) __attribute__((always_inline)) {
      (each(std::integral_constant<int, K>()), ...);
    }
    (std::make_integer_sequence<int, kCount>());
  }

  // What every step reads, copied out of the object so it can stay in registers.
  struct Walk {
    const std::uint8_t* data;
    const VbaOpcodeTables::Packed* packed;
    std::int64_t* row;
    std::uint64_t roomyBelow;
  };

  // Steps the first kCount lanes in rounds, one step each, until one of them is over (trace
  // lines go to traces[k]). The quick steps run in a function of their own, which calls nothing
  // and so can keep the lanes in registers that a call would not keep; a lane whose instruction
  // needs the checked step ends it, and that step and the rest of its round are taken here.
  template <int kCount>
  void together(const Walk& walk, Lane* lanes, std::vector<std::uint8_t>* const* traces) const {
    for (;;) {
      const int stuck = quickRounds<kCount>(walk, lanes);
      if (stuck == kCount) return;
      for (int k = stuck; k < kCount; ++k) step(walk, lanes[k], traces[k]);
    }
  }

  // Rounds of quick steps while every lane is active. A step moves a lane by at most one line,
  // so every lane stays active for as many rounds as the fewest lines any of them has left, and
  // only the rounds are counted in between. kCount once a lane is over; otherwise the lane that
  // could not step, in a round where the lanes before it have stepped and those after it not.
  template <int kCount>
  [[gnu::noinline]] static int quickRounds(const Walk& shared, Lane* lanes) {
    const Walk walk = shared;
    std::uint64_t pos[kCount];
    const LineExtent* next[kCount];
    forEachLane<kCount>([&](auto k) __attribute__((always_inline)) {
      pos[k] = lanes[k].pos;
      next[k] = lanes[k].next;
    });
    auto fewestLeft = [&]() __attribute__((always_inline)) {
      std::size_t rounds = ~std::size_t{0};
      forEachLane<kCount>([&](auto k) __attribute__((always_inline)) {
        rounds = std::min(rounds, Lane{pos[k], next[k], lanes[k].stop}.left());
      });
      return rounds;
    };
    int stuck = kCount;
    for (std::size_t rounds = fewestLeft(); rounds != 0 && stuck == kCount; rounds = fewestLeft()) {
      for (; rounds != 0; --rounds) {
        forEachLane<kCount>([&](auto k) __attribute__((always_inline)) {
          if (stuck == kCount && !quickStep(walk, pos[k], next[k])) [[unlikely]]
            stuck = k;
        });
        if (stuck != kCount) [[unlikely]]
          break;
      }
    }
    forEachLane<kCount>([&](auto k) __attribute__((always_inline)) {
      lanes[k].pos = pos[k];
      lanes[k].next = next[k];
    });
    return stuck;
  }

  // The step of an instruction that reads only inside the module and has a packed entry: counts
  // it and moves on, or false with nothing changed.
  [[gnu::always_inline]] static bool quickStep(const Walk& walk, std::uint64_t& lanePos, const LineExtent*& laneNext) {
    std::uint64_t pos = lanePos;
    if (pos >= walk.roomyBelow) [[unlikely]]
      return false;
    const std::uint32_t packed = walk.packed[word16(walk.data, pos) & 0x3FF];
    if (packed >= VbaOpcodeTables::kRareOpcode) [[unlikely]]
      return false;
    ++walk.row[packed >> VbaOpcodeTables::kCommonShift];
    pos += packed & VbaOpcodeTables::kStrideMask;
    if ((packed & VbaOpcodeTables::kTrailing) != 0) {
      const std::uint64_t block = word16(walk.data, pos);
      pos += (block + 3) & ~std::uint64_t{1};  // its length word, the block and a pad byte when odd
    }
    nextIfOver(lanePos, laneNext, pos);
    return true;
  }

  // Counts the instruction at the lane's position; at the end of the line, or at its first
  // problem, the lane moves to its next line. Trace lines go to deferred when it is given.
  [[gnu::always_inline]] void step(const Walk& walk, Lane& lane, std::vector<std::uint8_t>* deferred) const {
    // Every field an instruction below roomyBelow can read lies inside the module, so only the
    // packed entry is needed.
    if (quickStep(walk, lane.pos, lane.next)) [[likely]]
      return;
    const Stepped rare = rareStep(lane.pos, lane.next[-1].end, deferred);
    next(lane, rare.pos, rare.over);
  }

  // Where the rare step leaves the lane, returned in registers so the lanes can stay in them.
  struct Stepped {
    std::uint64_t pos;
    bool over;
  };

  // The same step with every field checked where it stands.
  [[gnu::noinline]] Stepped rareStep(std::uint64_t pos, std::uint64_t end, std::vector<std::uint8_t>* deferred) const {
    bool over = true;
    if (!fits(pos, 2)) {
      fault(deferred, 1);
    } else {
      const std::uint32_t word = word16(pos);
      pos += 2;
      const VbaOpcodeTables::RawOpcode& opcode = opcodes_[word & 0x3FF];
      if (opcode.common >= VbaOpcodeTables::kCommonOpcodes) {
        fault(deferred, kInvalidOpcode);
      } else {
        ++row_[opcode.common];
        // Only dword operands are checked, and each lies inside the module when all of them do.
        const std::uint32_t operands = opcode.operandBytes[is64Bit_];
        bool faulted = false;
        if (operands != VbaOpcodeTables::kIndirectOperands && fits(pos, operands))
          pos += operands;
        else
          faulted = !skipOperands(deferred, word, opcode.steps, pos);
        if (!faulted && opcode.trailingData != 0) {
          if (fits(pos, 2)) {
            const std::uint64_t block = word16(pos);
            pos += 2 + block + (block & 1);
          } else {
            fault(deferred, 3);
            faulted = true;
          }
        }
        over = faulted || pos >= end;
      }
    }
    return {pos, over};
  }

  // To the next line once pos has reached the end of this one, by conditional moves: a branch
  // would be mispredicted at most line ends, and the compiler turns a selection into one.
  [[gnu::always_inline]] static void nextIfOver(std::uint64_t& lanePos, const LineExtent*& laneNext,
                                                std::uint64_t pos) {
    const LineExtent* next = laneNext;
#if defined(__x86_64__)
    asm("cmpq %[end], %[pos]\n\t"
        "cmovaeq %[start], %[pos]\n\t"
        "cmovaeq %[following], %[next]"
        : [pos] "+r"(pos), [next] "+r"(next)
        : [end] "m"(next[-1].end), [start] "m"(next->start), [following] "r"(next + 1)
        : "cc");
#else
    const bool over = pos >= next[-1].end;
    pos = over ? next->start : pos;
    next += over ? 1 : 0;
#endif
    lanePos = pos;
    laneNext = next;
  }

  // To the next line when over.
  [[gnu::always_inline]] static void next(Lane& lane, std::uint64_t pos, bool over) {
    lane.pos = over ? lane.next->start : pos;
    lane.next += over ? 1 : 0;
  }

  [[gnu::noinline]] static void fault(std::vector<std::uint8_t>* deferred, std::uint8_t which) {
    if (deferred != nullptr)
      deferred->push_back(which);
    else
      reportLineFault(which);
  }

  // The operands one at a time, each dword checked where it stands; false after a fault.
  bool skipOperands(std::vector<std::uint8_t>* deferred, std::uint32_t word, std::uint32_t steps,
                    std::uint64_t& pos) const {
    for (; steps != 0; steps >>= VbaOpcodeTables::kStepBits) {
      const std::uint32_t step = steps & ((1u << VbaOpcodeTables::kStepBits) - 1);
      if (step == VbaOpcodeTables::kWord) {
        pos += 2;
        continue;
      }
      if (!fits(pos, 4)) {
        fault(deferred, 2);
        return false;
      }
      if (step == VbaOpcodeTables::kIndirect) {
        const std::uint32_t type = word >> 10;
        pos += type >= 32 && type <= 47 && std::uint64_t{word32(pos)} + 15 < indirectTableLength_ ? 6 : 4;
      } else {
        pos += step == VbaOpcodeTables::kPointer && is64Bit_ != 0 ? 8 : 4;
      }
    }
    return true;
  }

  bool fits(std::uint64_t at, std::uint64_t size) const { return at <= size_ && size <= size_ - at; }
  std::uint32_t word16(std::uint64_t at) const { return word16(data_, at); }
  static std::uint32_t word16(const std::uint8_t* data, std::uint64_t at) {
    const std::uint8_t* p = data + at;
    return BigEndian ? (std::uint32_t{p[0]} << 8) | p[1] : p[0] | (std::uint32_t{p[1]} << 8);
  }
  std::uint32_t word32(std::uint64_t at) const {
    const std::uint8_t* p = data_ + at;
    return BigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]
                     : p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
  }

  // The most an instruction reads past its start without a length-prefixed block's content: the
  // opcode, the widest packed operands and the block's length.
  static constexpr std::uint64_t kRoom = 2 + VbaOpcodeTables::kMaxPackedOperands + 2;

  const VbaOpcodeTables::RawOpcode* opcodes_;
  const VbaOpcodeTables::Packed* packed_;
  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t roomyBelow_;  // instructions that start before it read only inside the module
  std::uint32_t is64Bit_;
  std::uint64_t indirectTableLength_;
  std::int64_t* row_;
};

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
  out = (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
        bytes[at + 3];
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
                                      bool is64Bit, std::int64_t* row) {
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
    LineCounter<true>(tables, bytes, generation, is64Bit, tableLength, row).countLines(m, lines);
  else
    LineCounter<false>(tables, bytes, generation, is64Bit, tableLength, row).countLines(m, lines);
}

std::vector<std::int64_t> DocFeatureExtractor::extract(const VbaOpcodeTables& tables,
                                                       const std::vector<VbaStream>& streams) {
  Row row;
  extract(tables, streams, row);
  return std::vector<std::int64_t>(row.begin(), row.end());
}

void DocFeatureExtractor::extract(const VbaOpcodeTables& tables, const std::vector<VbaStream>& streams, Row& row) {
  row.counts.fill(0);
  row.length = kFeatureCount;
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
      for (const Bytes* module : modules) countModule(tables, *module, *project, is64Bit, row.counts.data());
  }
  for (const std::int64_t count : row.counts)
    if (count != 0) return;
  row.length = 0;
  debugTrace("[HEUR] DOC does'nt have any feature\n");
}
