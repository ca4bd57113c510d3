/*
 * Checks how VBA p-code in Office documents becomes a histogram of 264 opcode counters. The pcode
 * helpers write synthetic dir, project and module streams, and the extractor turns these into a
 * row that is compared with hand-written counts. Further tests cover the choice of streams, the
 * word size taken from the dir stream and modules cut short. The last test builds random modules,
 * damages them and compares the extractor with RuleReading, a second and simpler implementation of
 * the same rules. That comparison includes the messages and their order, so both sides must make
 * their bounds checks in the same sequence.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "heuristics/DocFeatureExtractor.h"
#include "heuristics/VbaOpcodeTables.h"
#include "support/HeuristicsFixture.h"
#include "support/PcodeProjectWriter.h"

using testing::HasSubstr;

namespace {

using Counts = std::map<int, std::int64_t>;

// Keeps just the opcodes that occur, so expected rows can be written as short maps; an empty row
// gives an empty map.
Counts nonZero(const std::vector<std::int64_t>& row) {
  Counts out;
  for (std::size_t k = 0; k < row.size(); ++k)
    if (row[k] != 0) out[static_cast<int>(k)] = row[k];
  return out;
}

std::string dword(std::uint32_t v, bool be) {
  std::string out;
  pcode::put32(out, 0, v, be);
  return out;
}
std::string word(std::uint32_t v, bool be) {
  std::string out;
  pcode::put16(out, 0, v, be);
  return out;
}

class DocFeatureExtractorTest : public HeuristicsTest {
 protected:
  // The base fixture is set up first; the opcode tables must be built before extract or
  // countModule uses them.
  void SetUp() override {
    HeuristicsTest::SetUp();
    tables.build();
  }
  std::vector<std::int64_t> extract(const std::vector<VbaStream>& streams) {
    return DocFeatureExtractor::extract(tables, streams);
  }
  VbaOpcodeTables tables;
};

}  // namespace

// Each generation's numbering and operand widths, in both byte orders.
TEST_F(DocFeatureExtractorTest, HistogramsOfEveryLayout) {
  struct Case {
    const char* what;
    // With indirect100 the indirect table is 100 bytes long, otherwise 4, which decides the width
    // of digit 8 operands.
    bool vba5, is64, indirect100;
    // Built per byte order.
    std::vector<std::string> (*lines)(bool be);
    // The expected counts hold for both byte orders, since the lines are rebuilt for each.
    Counts expected;
  } cases[] = {
      {"VBA6 32-bit shifts 176 to 178",
       false,
       false,
       false,
       [](bool be) {
         // Raw 176 lies in the range that gains 2 in a 32-bit project, giving 178, while 5 keeps
         // its number. The count of 2 also shows that both lines are read.
         return std::vector<std::string>{pcode::op(176, be) + pcode::op(5, be), pcode::op(176, be)};
       },
       {{178, 2}, {5, 1}}},
      {"VBA6 64-bit keeps 176",
       false,
       true,
       false,
       [](bool be) { return std::vector<std::string>{pcode::op(176, be)}; },
       {{176, 1}}},
      {"VBA5 shifts 170 to 180 and 69 to 70",
       true,
       false,
       false,
       [](bool be) {
         // 180 and 70 take 2-byte operands (two and one).
         return std::vector<std::string>{pcode::op(170, be) + word(0, be) + word(0, be) + pcode::op(69, be) +
                                         word(0, be)};
       },
       {{180, 1}, {70, 1}}},
      {"VBA5 raw above 170 adds 11",
       true,
       false,
       false,
       [](bool be) { return std::vector<std::string>{pcode::op(200, be)}; },
       {{211, 1}}},
      {"digit 2 is 4 bytes in a 32-bit project",
       false,
       false,
       false,
       [](bool be) { return std::vector<std::string>{pcode::op(90, be) + dword(0, be) + pcode::op(7, be)}; },
       {{90, 1}, {7, 1}}},
      {"digit 2 is 8 bytes in a 64-bit project",
       false,
       true,
       false,
       [](bool be) {
         // The operand is zero in both halves. If just 4 bytes were skipped, the other half would
         // be read as two opcodes 0 and appear in the row.
         return std::vector<std::string>{pcode::op(90, be) + dword(0, be) + dword(0, be) + pcode::op(7, be)};
       },
       {{90, 1}, {7, 1}}},
      {"trailing data of odd length is padded",
       false,
       false,
       false,
       [](bool be) {
         // Length 3 is followed by "abc" and one padding byte. Without skipping the padding, the
         // walk would be one byte off and miss opcode 7.
         return std::vector<std::string>{pcode::op(166, be) + word(3, be) + "abc" + '\0' + pcode::op(7, be)};
       },
       {{166, 1}, {7, 1}}},
      {"digit 8 with an indirect entry is 6 bytes",
       false,
       true,
       true,
       [](bool be) {
         // Type 32 is in the range 32 to 47 and 10 + 15 = 25 lies below the table length 100, so
         // two more bytes belong to the operand. In the next case the table length is 4 and the
         // operand stays at 4 bytes.
         return std::vector<std::string>{pcode::op(245, be, dword(10, be) + word(0, be), 32) + pcode::op(7, be)};
       },
       {{245, 1}, {7, 1}}},
      {"digit 8 beyond the indirect table is 4 bytes",
       false,
       true,
       false,
       [](bool be) { return std::vector<std::string>{pcode::op(245, be, dword(10, be), 32) + pcode::op(7, be)}; },
       {{245, 1}, {7, 1}}},
      {"an opcode above 263 ends its line only",
       false,
       true,
       false,
       [](bool be) {
         // Raw 300 has no common number, so opcode 8 behind it is lost, but opcode 9 on the next
         // line is still counted.
         return std::vector<std::string>{pcode::op(7, be) + pcode::op(300, be) + pcode::op(8, be), pcode::op(9, be)};
       },
       {{7, 1}, {9, 1}}},
  };
  for (const Case& c : cases)
    for (const bool be : {false, true}) {
      pcode::Project p;
      p.vba5 = c.vba5;
      p.is64Bit = c.is64;
      p.bigEndian = be;
      p.indirectTableLength = c.indirect100 ? 100 : 4;
      EXPECT_EQ(nonZero(extract(pcode::projectStreams(p, {c.lines(be)}))), c.expected)
          << c.what << (be ? " (big-endian)" : "");
    }
  pcode::Project p;
  p.is64Bit = true;
  trace();
  extract(pcode::projectStreams(p, {{pcode::op(300, false)}}));
  EXPECT_THAT(trace(), HasSubstr("[HEUR] invalid pcode\n"));
}

// Which streams count, and what is said when something is missing.
TEST_F(DocFeatureExtractorTest, StreamListsAndTheirMessages) {
  const pcode::Project p;
  const auto full = pcode::projectStreams(p, {{pcode::op(7, false)}});
  // projectStreams returns the dir stream, the project stream and then the modules; the cases
  // below recombine these three.
  const VbaStream dir = full[0], project = full[1], module = full[2];
  // Takes the stream by value, so renaming leaves the originals usable for other cases.
  auto named = [](VbaStream s, const char* name) {
    s.name = name;
    return s;
  };
  pcode::Project badMagic;
  badMagic.magic = 0xBEEF;
  // Holds opcode 8 while the good module holds 7, so an 8 in the row would show that the wrong
  // magic was not noticed.
  const VbaStream wrongMagic{"Module9", pcode::bytesOf(pcode::moduleStream(badMagic, {pcode::op(8, false)}))};
  struct Case {
    const char* what;
    std::vector<VbaStream> streams;
    // 264 means a full row for opcodes 0 to 263; 0 means that no row is returned at all, not a row
    // of zeros.
    std::size_t rowSize;
    std::vector<const char*> messages;
  } cases[] = {
      {"no streams", {}, 0, {"[HEUR] it does'nt have any dir module\n", "[HEUR] DOC does'nt have any feature\n"}},
      {"no project stream",
       {dir, module},
       0,
       {"[HEUR] it does'nt have any _vba_project module\n", "[HEUR] DOC does'nt have any feature\n"}},
      {"no dir stream", {project, module}, 0, {"[HEUR] it does'nt have any dir module\n"}},
      {"no modules",
       {dir, project, named(module, "__SRP_0"), named(module, "__srp_1")},
       0,
       {"[HEUR] it does'nt have any vba modules\n"}},
      {"names in any letter case",
       {named(dir, "DIR"), named(project, "_vba_Project"), named(module, "ThisDocument")},
       264,
       {}},
      {"a module with a wrong magic adds nothing",
       {dir, project, wrongMagic, module},
       264,
       {"[HEUR] magic is'nt for DOC\n"}},
      {"a module without instructions",
       {dir, project, VbaStream{"M", pcode::bytesOf(pcode::moduleStream(p, {}))}},
       0,
       {"[HEUR] DOC does'nt have any feature\n"}},
  };
  for (const Case& c : cases) {
    trace();
    const auto row = extract(c.streams);
    const std::string text = trace();
    EXPECT_EQ(row.size(), c.rowSize) << c.what;
    if (!row.empty()) {
      EXPECT_EQ(nonZero(row), (Counts{{7, 1}})) << c.what;
    }
    for (const char* message : c.messages) {
      EXPECT_THAT(text, HasSubstr(message)) << c.what;
    }
  }
}

TEST_F(DocFeatureExtractorTest, DirRecordsDecideTheWordSize) {
  struct Case {
    const char* what;
    // Records are joined to show that a later one overrides an earlier one. A stray byte after a
    // whole record produces a message but keeps the 64-bit answer already found, whereas a record
    // cut inside its system kind leaves the answer at 32-bit.
    std::string dir;
    bool is64;
    const char* message;
  } cases[] = {
      {"kind 3", pcode::dirStream({false, true}), true, nullptr},
      {"kind 1", pcode::dirStream({false, false}), false, nullptr},
      {"the last record decides", pcode::dirStream({false, true}) + pcode::dirStream({false, false}), false, nullptr},
      {"a cut record head", pcode::dirStream({false, true}) + "\x01", true, "for dirModule [1]\n"},
      {"a cut system kind", pcode::dirStream({false, true}).substr(0, 18), false, "for dirModule [2]\n"},
  };
  for (const Case& c : cases) {
    trace();
    EXPECT_EQ(DocFeatureExtractor::dirIs64Bit(pcode::bytesOf(c.dir)), c.is64) << c.what;
    if (c.message) {
      EXPECT_THAT(trace(), HasSubstr(c.message)) << c.what;
    }
  }
}

// A module cut anywhere counts at most what the whole one does and never reads past its end
// (the sanitiser build watches the reads).
TEST_F(DocFeatureExtractorTest, TruncatedModulesCountWhatTheyHold) {
  for (const bool vba5 : {false, true}) {
    pcode::Project p;
    p.vba5 = vba5;
    // Combines a fixed operand with trailing data of odd length, so the cuts below fall inside
    // opcodes, operands, the length word and the padding.
    const std::string whole = pcode::moduleStream(p, {pcode::op(90, false) + dword(1, false) + pcode::op(7, false),
                                                      pcode::op(166, false) + word(5, false) + "hello" + '\0'});
    auto streams = pcode::projectStreams(p, {});
    streams.push_back({"M", {}});
    // Replaces the module with its first cut bytes and adds up the row. A return without a row
    // counts as 0, which covers the shortest cuts.
    auto total = [&](std::size_t cut) {
      streams.back().bytes = pcode::bytesOf(whole.substr(0, cut));
      std::int64_t sum = 0;
      for (const std::int64_t v : extract(streams)) sum += v;
      return sum;
    };
    const std::int64_t all = total(whole.size());
    for (std::size_t cut = 0; cut < whole.size(); ++cut) EXPECT_LE(total(cut), all) << cut;
    // The exact counts hold for the VBA6 numbering. Under VBA5, raw 90 becomes 93, which has no
    // operands, so its operand bytes are read as further opcodes.
    if (!vba5) {
      streams.back().bytes = pcode::bytesOf(whole);
      EXPECT_EQ(nonZero(extract(streams)), (Counts{{90, 1}, {7, 1}, {166, 1}}));
    }
  }
}

namespace {

// A literal reading of the module rules, one step after another, for comparison with the
// extractor's walk: the row it counts and the messages it writes, in order.
struct RuleReading {
  RuleReading(bool vba5, bool is64, bool be, const std::vector<std::uint8_t>& bytes)
      : vba5(vba5), is64(is64), be(be), b(bytes) {}
  bool vba5, is64, be;
  // A reference, so the module bytes must outlive the reading.
  const std::vector<std::uint8_t>& b;
  std::vector<std::int64_t> row = std::vector<std::int64_t>(264, 0);
  std::vector<std::string> messages;

  void say(const std::string& m) { messages.push_back(m); }
  // Each bounds check has its own number, which makes a message tell where reading stopped.
  void fault(int n) { say("[HEUR] index out of range for vbaModule [" + std::to_string(n) + "]"); }
  // Positions are 64-bit, so sums of offsets taken from the file do not wrap around and pass the
  // check by mistake.
  bool fits(std::uint64_t at, std::uint64_t n) const { return at + n <= b.size(); }
  // Joins n bytes, at most 4, in the module's byte order. There is no bounds check here; callers
  // use fits first, except for the leading offset in module().
  std::uint32_t get(std::uint64_t at, int n) const {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint32_t{b[at + static_cast<std::uint64_t>(be ? n - 1 - i : i)]} << (8 * i);
    return v;
  }
  // Maps a raw opcode to the numbering shared by the generations. For VBA5 the first bound not
  // below the raw value picks the shift: 69 is above 68 but within 71, so it gains 1 and becomes
  // 70. In 32-bit VBA6, 174 becomes 175, 176 becomes 178 and 179 becomes 182; 64-bit numbers stay
  // as they are.
  static std::uint32_t common(std::uint32_t raw, bool vba5, bool is64) {
    if (vba5) {
      const std::uint32_t last[] = {68, 71, 112, 151, 165, 167, 170}, add[] = {0, 1, 3, 7, 8, 9, 10};
      for (int i = 0; i < 7; ++i)
        if (raw <= last[i]) return raw + add[i];
      return raw + 11;
    }
    if (!is64) return raw <= 173 ? raw : raw <= 175 ? raw + 1 : raw <= 178 ? raw + 2 : raw + 3;
    return raw;
  }
  // Returns the operands as decimal digits, read from the right: 517 means digit 7, then 1, then
  // 5. Opcodes that are not listed give 0, no fixed operands.
  static int layout(std::uint32_t k) {
    static const std::map<int, std::vector<int>> groups = {
        {1, {35, 42, 49, 70, 85, 86, 114, 138, 145, 165, 172, 175, 179, 207, 225, 227, 235}},
        {2, {90}},
        {3, {116, 150, 151}},
        {4, {102, 148, 157, 158, 201, 238}},
        {5, {31, 32, 33, 34, 39,  40,  41,  46,  47,  48,  53,  54,  57, 58,
             61, 62, 73, 74, 153, 154, 163, 168, 204, 212, 232, 251, 261}},
        {6, {243}},
        {8, {245}},
        {11, {92, 173, 176, 180, 182, 241}},
        {51, {36, 37, 38, 43, 44, 45, 50, 51, 52, 55, 56, 59, 60, 63, 64, 65, 66, 67, 68, 117, 118, 119}},
        {517, {194, 195, 196, 197, 228, 229}},
        {1111, {159, 169, 170, 174, 177, 181, 183}}};
    for (const auto& [value, opcodes] : groups)
      if (std::find(opcodes.begin(), opcodes.end(), static_cast<int>(k)) != opcodes.end()) return value;
    return 0;
  }
  // Opcodes followed by a length word and that many bytes. 227 also has a fixed operand, which
  // comes before the length.
  static bool trailing(std::uint32_t k) {
    return k == 166 || k == 185 || k == 205 || k == 206 || k == 227 || k == 230 || k == 231;
  }

  // Walks one line; c is the length of the indirect table. Reads are checked against the end of
  // the module, not of the line, so the last instruction's operands may run past the line. A fault
  // returns from this line alone, and module() goes on with the next.
  void line(std::uint64_t pos, std::uint32_t len, std::uint64_t c) {
    const std::uint64_t end = pos + len;
    while (pos < end) {
      if (!fits(pos, 2)) return fault(1);
      const std::uint32_t word = get(pos, 2);
      pos += 2;
      // The low 10 bits are the raw opcode and the upper 6 bits the type, which matters for digit
      // 8.
      const std::uint32_t k = common(word & 0x3FF, vba5, is64), type = word >> 10;
      if (k > 263) return say("[HEUR] invalid pcode");
      // Counted before the operands are looked at, so an instruction with cut operands still adds
      // to the row.
      ++row[k];
      for (int digits = layout(k); digits > 0; digits /= 10) {
        const int d = digits % 10;
        if (d == 1 || d == 4 || d == 5) {
          // Skipped without a check: if this passes the end of the module, the fault is reported
          // by the next read, or not at all when the line ends here.
          pos += 2;
        } else if (d == 2 || d == 3 || d == 6 || d == 7 || d == 8) {
          if (!fits(pos, 4)) return fault(2);
          const std::uint32_t v = get(pos, 4);
          // Digit 8 takes 6 bytes when its value points into the indirect table, otherwise 4. The
          // 15ull makes the sum 64-bit, so a value near the 32-bit limit does not wrap to a small
          // one. Digit 2 takes 8 bytes in a 64-bit project, although just the first 4 were
          // checked.
          pos += d == 8 ? (type >= 32 && type <= 47 && v + 15ull < c ? 6 : 4) : d == 2 && is64 ? 8 : 4;
        }
      }
      if (trailing(k)) {
        if (!fits(pos, 2)) return fault(3);
        const std::uint32_t n = get(pos, 2);
        // Adds a padding byte for odd lengths: with n = 5 the walk moves 2 + 5 + 1 = 8 bytes.
        pos += 2 + n + (n & 1);
      }
    }
  }

  // Finds the indirect table and the line directory, then walks the lines. The first offset is
  // read unchecked, so the module must hold at least 21 bytes. A fault here ends the whole module,
  // and lines already walked keep their counts.
  void module() {
    std::uint64_t tableAt = 0, directoryAt = 0, c = 0;
    if (vba5) {
      // VBA5 reaches the table through a chain of offsets, each read from the place the one before
      // led to, so the checks cannot be reordered. The word at d + 79 counts 16-byte records that
      // have to be stepped over.
      const std::uint64_t d = get(11, 4);
      if (!fits(d + 79, 2)) return fault(8);
      const std::uint64_t f = d + 79 + 16ull * get(d + 79, 2);
      if (!fits(f + 2, 4)) return fault(9);
      const std::uint64_t q = f + 2 + get(f + 2, 4);
      if (!fits(q + 10, 4)) return fault(10);
      const std::uint64_t r = q + 10 + get(q + 10, 4);
      if (!fits(r + 12, 4)) return fault(11);
      const std::uint64_t p = get(r + 12, 4);
      if (!fits(p + 10, 4)) return fault(12);
      c = get(p + 10, 4);
      tableAt = p + 14;
      directoryAt = r + 81;
    } else {
      const std::uint64_t t = get(17, 4) + (is64 ? 12ull : 10ull);
      if (!fits(t, 4)) return fault(6);
      c = get(t, 4);
      tableAt = t + 4;
      directoryAt = 25;
    }
    // The table must fit in the module even if no instruction refers to it.
    if (!fits(tableAt, c)) return fault(13);
    if (!fits(directoryAt, 4)) return fault(14);
    const std::uint64_t m = get(directoryAt, 4);
    if (!fits(m + 60, 2)) return fault(15);
    if (get(m + 60, 2) != 0xCAFE) return say("[HEUR] magic is'nt for DOC");
    if (!fits(m + 64, 2)) return fault(16);
    const std::uint32_t lines = get(m + 64, 2);
    for (std::uint32_t j = 0; j < lines; ++j) {
      // Directory entries are 12 bytes: the line length at 0 and its offset at 4.
      const std::uint64_t entry = m + 70 + 12ull * j;
      if (!fits(entry, 2)) return fault(17);
      if (!fits(entry + 4, 4)) return fault(18);
      // Line offsets count from behind the directory: with 2 lines that is m + 76 + 24 = m + 100.
      // Empty lines are skipped, whatever their offset.
      if (get(entry, 2) > 0) line(m + 76 + 12ull * lines + get(entry + 4, 4), get(entry, 2), c);
    }
  }
};

// Cuts the trace at each "[HEUR]" up to the line end, without the newline, which is the form say()
// stores.
std::vector<std::string> messagesOf(const std::string& trace) {
  std::vector<std::string> out;
  for (std::size_t at = trace.find("[HEUR]"); at != std::string::npos; at = trace.find("[HEUR]", at + 1))
    out.push_back(trace.substr(at, trace.find('\n', at) - at));
  return out;
}

// Random lines of instructions laid out by the rules, a few with a byte too many or too few and
// a few opcodes without a common number, long enough that the walk splits them into stretches.
std::vector<std::string> randomLines(std::mt19937& rng, const pcode::Project& p, std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t j = 0; j < count; ++j) {
    std::string line;
    for (unsigned n = rng() % 7; n > 0; --n) {
      // About one opcode in 20 is 1000 to 1023, above 263 in each numbering yet within 10 bits.
      // The rest run from 0 to 289, so some of these lack a common number too.
      const std::uint32_t raw = rng() % 20 == 0 ? 1000 + rng() % 24 : rng() % 290;
      const std::uint32_t type = rng() % 64, k = RuleReading::common(raw, p.vba5, p.is64Bit);
      std::string operands;
      // Takes the digits from the right, as line() does, so undamaged operands have the length the
      // reading expects.
      for (int digits = k > 263 ? 0 : RuleReading::layout(k); digits > 0; digits /= 10) {
        const int d = digits % 10;
        if (d == 1 || d == 4 || d == 5) operands += word(rng() & 0xFFFF, p.bigEndian);
        if (d == 3 || d == 6 || d == 7) operands += dword(rng(), p.bigEndian);
        if (d == 2)
          operands += p.is64Bit ? dword(rng(), p.bigEndian) + dword(0, p.bigEndian) : dword(rng(), p.bigEndian);
        if (d == 8) {
          // Values run from 0 to 119. With a table length of 100, those below 85 point into the
          // table and get the two extra bytes, the others do not, so both widths occur.
          const std::uint32_t v = rng() % 120;
          operands += dword(v, p.bigEndian) +
                      (type >= 32 && type <= 47 && v + 15 < p.indirectTableLength ? word(0, p.bigEndian) : "");
        }
      }
      if (k <= 263 && RuleReading::trailing(k)) {
        const std::uint32_t size = rng() % 10;
        operands += word(size, p.bigEndian) + std::string(size + (size & 1), 'x');
      }
      // A byte too many or too few shifts the instructions that follow, so both implementations
      // must misread the rest of the line in the same way.
      if (rng() % 25 == 0) operands.resize(operands.size() + 1, '\x07');
      if (rng() % 25 == 0 && !operands.empty()) operands.pop_back();
      line += pcode::op(raw, p.bigEndian, operands, type);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// The walk against a literal reading of the rules on modules of every generation, word size and
// byte order: whole, cut short anywhere (instructions, operands and line directory at the end of
// the stream) and with bytes overwritten; the rows and the messages, in order, must agree.
TEST_F(DocFeatureExtractorTest, LineWalkAgreesWithTheRulesOnDamagedModules) {
  // The fixed seed gives the same modules on each run, so a failure can be repeated. Changing the
  // order or number of rng() calls changes the modules after that point.
  std::mt19937 rng(39);
  for (const bool vba5 : {false, true})
    for (const bool is64 : {false, true})
      for (const bool be : {false, true}) {
        pcode::Project p;
        p.vba5 = vba5;
        p.is64Bit = is64;
        p.bigEndian = be;
        p.indirectTableLength = 100;
        const std::string whole = pcode::moduleStream(p, randomLines(rng, p, 60));
        const auto project = pcode::bytesOf(pcode::projectStream(p));
        std::vector<std::string> variants{whole};
        // Cuts of 1 to 16 bytes test the very end of the stream one byte at a time; the random
        // cuts that follow may fall anywhere, even at 0.
        for (std::size_t cut = 1; cut <= 16; ++cut) variants.push_back(whole.substr(0, whole.size() - cut));
        for (int k = 0; k < 40; ++k) variants.push_back(whole.substr(0, rng() % whole.size()));
        for (int k = 0; k < 40; ++k) {
          std::string v = whole;
          for (unsigned n = 1 + rng() % 4; n > 0; --n) v[rng() % v.size()] = static_cast<char>(rng());
          variants.push_back(v);
        }
        for (const std::string& variant : variants) {
          const auto module = pcode::bytesOf(variant);
          // module() reads 4 bytes at offset 17 without a check, so anything under 21 bytes would
          // be read past its end.
          if (module.size() < 21) continue;
          RuleReading reading{vba5, is64, be, module};
          reading.module();
          std::vector<std::int64_t> row(264, 0);
          // Empties the trace, so the messages compared below belong to this variant alone.
          trace();
          // Generation and byte order are not passed as arguments, while RuleReading is told both.
          // The counts go into the caller's row, which therefore has to start at zero.
          DocFeatureExtractor::countModule(tables, module, project, is64, row.data());
          const std::string what = std::string(vba5 ? "VBA5" : "VBA6/7") + (is64 ? " 64-bit" : " 32-bit") +
                                   (be ? " big-endian" : "") + ", " + std::to_string(module.size()) + " bytes";
          EXPECT_EQ(row, reading.row) << what;
          EXPECT_EQ(messagesOf(trace()), reading.messages) << what;
        }
      }
}
