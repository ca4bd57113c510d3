#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "heuristics/DocFeatureExtractor.h"
#include "heuristics/VbaOpcodeTables.h"
#include "support/HeuristicsFixture.h"
#include "support/PcodeProjectWriter.h"

using testing::HasSubstr;

namespace {

using Counts = std::map<int, std::int64_t>;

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
    bool vba5, is64, indirect100;
    // Built per byte order.
    std::vector<std::string> (*lines)(bool be);
    Counts expected;
  } cases[] = {
      {"VBA6 32-bit shifts 176 to 178", false, false, false,
       [](bool be) { return std::vector<std::string>{pcode::op(176, be) + pcode::op(5, be), pcode::op(176, be)}; },
       {{178, 2}, {5, 1}}},
      {"VBA6 64-bit keeps 176", false, true, false, [](bool be) { return std::vector<std::string>{pcode::op(176, be)}; },
       {{176, 1}}},
      {"VBA5 shifts 170 to 180 and 69 to 70", true, false, false,
       [](bool be) {
         // 180 and 70 take 2-byte operands (two and one).
         return std::vector<std::string>{pcode::op(170, be) + word(0, be) + word(0, be) + pcode::op(69, be) +
                                         word(0, be)};
       },
       {{180, 1}, {70, 1}}},
      {"VBA5 raw above 170 adds 11", true, false, false,
       [](bool be) { return std::vector<std::string>{pcode::op(200, be)}; }, {{211, 1}}},
      {"digit 2 is 4 bytes in a 32-bit project", false, false, false,
       [](bool be) { return std::vector<std::string>{pcode::op(90, be) + dword(0, be) + pcode::op(7, be)}; },
       {{90, 1}, {7, 1}}},
      {"digit 2 is 8 bytes in a 64-bit project", false, true, false,
       [](bool be) { return std::vector<std::string>{pcode::op(90, be) + dword(0, be) + dword(0, be) + pcode::op(7, be)}; },
       {{90, 1}, {7, 1}}},
      {"trailing data of odd length is padded", false, false, false,
       [](bool be) { return std::vector<std::string>{pcode::op(166, be) + word(3, be) + "abc" + '\0' + pcode::op(7, be)}; },
       {{166, 1}, {7, 1}}},
      {"digit 8 with an indirect entry is 6 bytes", false, true, true,
       [](bool be) {
         return std::vector<std::string>{pcode::op(245, be, dword(10, be) + word(0, be), 32) + pcode::op(7, be)};
       },
       {{245, 1}, {7, 1}}},
      {"digit 8 beyond the indirect table is 4 bytes", false, true, false,
       [](bool be) { return std::vector<std::string>{pcode::op(245, be, dword(10, be), 32) + pcode::op(7, be)}; },
       {{245, 1}, {7, 1}}},
      {"an opcode above 263 ends its line only", false, true, false,
       [](bool be) {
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
  const VbaStream dir = full[0], project = full[1], module = full[2];
  auto named = [](VbaStream s, const char* name) {
    s.name = name;
    return s;
  };
  pcode::Project badMagic;
  badMagic.magic = 0xBEEF;
  const VbaStream wrongMagic{"Module9", pcode::bytesOf(pcode::moduleStream(badMagic, {pcode::op(8, false)}))};
  struct Case {
    const char* what;
    std::vector<VbaStream> streams;
    std::size_t rowSize;
    std::vector<const char*> messages;
  } cases[] = {
      {"no streams", {}, 0, {"[HEUR] it does'nt have any dir module\n", "[HEUR] DOC does'nt have any feature\n"}},
      {"no project stream", {dir, module}, 0,
       {"[HEUR] it does'nt have any _vba_project module\n", "[HEUR] DOC does'nt have any feature\n"}},
      {"no dir stream", {project, module}, 0, {"[HEUR] it does'nt have any dir module\n"}},
      {"no modules", {dir, project, named(module, "__SRP_0"), named(module, "__srp_1")}, 0,
       {"[HEUR] it does'nt have any vba modules\n"}},
      {"names in any letter case", {named(dir, "DIR"), named(project, "_vba_Project"), named(module, "ThisDocument")},
       264, {}},
      {"a module with a wrong magic adds nothing", {dir, project, wrongMagic, module}, 264,
       {"[HEUR] magic is'nt for DOC\n"}},
      {"a module without instructions", {dir, project, VbaStream{"M", pcode::bytesOf(pcode::moduleStream(p, {}))}}, 0,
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
    const std::string whole = pcode::moduleStream(p, {pcode::op(90, false) + dword(1, false) + pcode::op(7, false),
                                                      pcode::op(166, false) + word(5, false) + "hello" + '\0'});
    auto streams = pcode::projectStreams(p, {});
    streams.push_back({"M", {}});
    auto total = [&](std::size_t cut) {
      streams.back().bytes = pcode::bytesOf(whole.substr(0, cut));
      std::int64_t sum = 0;
      for (const std::int64_t v : extract(streams)) sum += v;
      return sum;
    };
    const std::int64_t all = total(whole.size());
    for (std::size_t cut = 0; cut < whole.size(); ++cut) EXPECT_LE(total(cut), all) << cut;
    if (!vba5) {
      streams.back().bytes = pcode::bytesOf(whole);
      EXPECT_EQ(nonZero(extract(streams)), (Counts{{90, 1}, {7, 1}, {166, 1}}));
    }
  }
}
