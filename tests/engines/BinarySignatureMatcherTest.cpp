// Region choice, part chaining, hit acceptance, the worker pool and the matcher's files.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "engines/matcher/MatcherIndexFile.h"
#include "engines/matcher/PatternMatcher.h"
#include "engines/matcher/RollingChecksumIndex.h"
#include "parsers/pe/PeParser.h"
#include "foundation/Md5Digest.h"
#include "support/MatcherBuild.h"
#include "parsers/support/PeImageBuilder.h"
#include "common/TempDir.h"

namespace {

using matcher_test::buildMatcher;
using matcher_test::Bytes;
using matcher_test::put;
using matcher_test::Sig;
using Region = BinarySignatureMatcher::Region;

const Bytes kA = {0x11, 0x22, 0x33, 0x44};
const Bytes kB = {0x55, 0x66, 0x77, 0x88};
const Bytes kC = {0xAA, 0xBB, 0xCC, 0xDD};
const Bytes kDense = {0x11, 0x11, 0x11, 0x11, 0x5A, 0x11};  // matches 11111111??11

// ---- regions ----

// A 4 MiB PE image: a small first section, the entry point at raw 0x200010 in the second, and
// a 1.5 MiB last section that is data or code.
Bytes largeImage(bool pe32Plus, bool lastIsCode) {
  PeImageSpec spec;
  spec.pe32Plus = pe32Plus;
  spec.entryPoint = 0x2010;
  spec.minimumSize = 0x400000;
  PeSectionSpec s0, s1, s2;
  s0.virtualAddress = 0x1000;
  s0.pointerToRawData = 0x200;
  s1.virtualAddress = 0x2000;
  s1.virtualSize = 0x1000;
  s1.sizeOfRawData = 0x1000;
  s1.pointerToRawData = 0x200000;
  s2.virtualAddress = 0x3000;
  s2.virtualSize = 0x180000;
  s2.sizeOfRawData = 0x180000;
  s2.pointerToRawData = 0x280000;
  s2.fill = false;
  spec.sections = {s0, s1, s2};
  Bytes image = buildPeImage(spec);
  image.resize(0x400000);
  if (!lastIsCode) {
    PeParser pe;
    EXPECT_EQ(pe.Attach(image.data(), image.size()), PeParser::kValid);
    const uint64_t at = pe.sectionTableOffset() + 2 * 40 + 36;
    const uint32_t data = 0x40000040;
    std::memcpy(image.data() + at, &data, 4);
  }
  return image;
}

struct RegionCase {
  const char* name;
  uint64_t size;
  int image;  // 0 none, 1 PE32 data tail, 2 PE32 code tail, 3 PE32+ data tail
  std::vector<Region> expected;
};

const std::vector<RegionCase> kRegionCases = {
    {"Empty", 0, 0, {{0, 0}}},
    {"OneMiBWhole", 0x100000, 0, {{0, 0x100000}}},
    {"OneByteMoreHeadAndTail", 0x100001, 0, {{0, 0x80000}, {0x80001, 0x80000}}},
    {"ExactlyHeadPlusTailTouch", 0x100000 + 0, 0, {{0, 0x100000}}},
    {"LargeNoPe", 0x10000000, 0, {{0, 0x80000}, {0x10000000 - 0x80000, 0x80000}}},
    // EP window [0x180010, 0x280010] joins the second section and the first 512 KiB of the
    // large data section; the data section's last 512 KiB lies inside the tail.
    {"Pe32DataTail", 0x400000, 1, {{0, 0x80000}, {0x180010, 0x300000 - 0x180010}, {0x380000, 0x80000}}},
    // A code section at the end of the table is taken whole, up to the tail.
    {"Pe32CodeTail", 0x400000, 2, {{0, 0x80000}, {0x180010, 0x400000 - 0x180010}}},
    // No entry-point window without a PE32 optional header.
    {"Pe32PlusDataTail", 0x400000, 3, {{0, 0x80000}, {0x200000, 0x1000}, {0x280000, 0x80000}, {0x380000, 0x80000}}},
};

class RegionChoice : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionChoice, ChoosesAndMerges) {
  const RegionCase& c = GetParam();
  Bytes image;
  PeParser pe;
  const PeParser* pep = nullptr;
  if (c.image) {
    image = largeImage(c.image == 3, c.image == 2);
    ASSERT_EQ(pe.Attach(image.data(), image.size()), PeParser::kValid);
    pep = &pe;
  }
  const std::vector<Region> got = BinarySignatureMatcher::chooseRegions(c.size, pep);
  ASSERT_EQ(got.size(), c.expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].offset, c.expected[i].offset) << i;
    EXPECT_EQ(got[i].length, c.expected[i].length) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegionChoice, ::testing::ValuesIn(kRegionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- matching crafted buffers ----

struct Placement {
  size_t offset;
  Bytes bytes;
};

struct MatchCase {
  const char* name;
  std::vector<Sig> sigs;
  size_t size;
  std::vector<Placement> placed;
  std::vector<uint32_t> expected;
};

// Placements of bytes every step bytes over [from, to), appended to placed.
std::vector<Placement> with(std::vector<Placement> placed, const Bytes& bytes, size_t from, size_t to, size_t step) {
  for (size_t at = from; at < to; at += step) placed.push_back({at, bytes});
  return placed;
}

const std::vector<MatchCase> kMatchCases = {
    {"WholeMiBFindsMiddle", {{1, "*", "11223344"}}, 0x100000, {{0x90000, kA}}, {1}},
    {"TwoMiBSkipsMiddle", {{1, "*", "11223344"}}, 0x200000, {{0x100000, kA}}, {}},
    {"OneByteMoreReachesTail", {{1, "*", "11223344"}}, 0x100001, {{0x80001, kA}}, {1}},
    {"SinglePartNotAcrossRegionHole", {{1, "*", "AABBCCDD"}}, 0x100001, {{0x7FFFE, kC}}, {}},
    {"GappedAcrossRegions", {{1, "*", "11223344{0-100}55667788"}}, 0x100001, {{0x7FFF0, kA}, {0x80002, kB}}, {1}},
    {"GappedInOrder", {{1, "*", "11223344{2-3}55667788"}}, 4096, {{100, kA}, {107, kB}}, {1}},
    {"GapBelowMinimum", {{1, "*", "11223344{2-3}55667788"}}, 4096, {{100, kA}, {105, kB}}, {}},
    {"GapAboveMaximum", {{1, "*", "11223344{2-3}55667788"}}, 4096, {{100, kA}, {108, kB}}, {}},
    {"PartsReversed", {{1, "*", "11223344{0-100}55667788"}}, 4096, {{200, kA}, {100, kB}}, {}},
    {"MinimumAboveMaximum", {{1, "*", "11223344{10-5}55667788"}}, 4096, {{100, kA}, {111, kB}}, {}},
    {"OpenGapAtItsLimit", {{1, "*", "11223344{5}55667788"}}, 0x20000, {{100, kA}, {104 + 65536, kB}}, {1}},
    {"OpenGapPastItsLimit", {{1, "*", "11223344{5}55667788"}}, 0x20000, {{100, kA}, {104 + 65537, kB}}, {}},
    // Another signature's first part every 100 bytes moves the chains on in steps far shorter
    // than the distance between prunes: an end stays reachable up to the gap's limit, no further.
    {"OpenGapAtItsLimitAmidOtherChains",
     {{1, "*", "11223344{5}55667788"}, {2, "*", "AABBCCDD{0-8}99999999"}},
     0x30000,
     with({{100, kA}, {104 + 65536, kB}}, kC, 300, 0x2F000, 100),
     {1}},
    {"OpenGapPastItsLimitAmidOtherChains",
     {{1, "*", "11223344{5}55667788"}, {2, "*", "AABBCCDD{0-8}99999999"}},
     0x30000,
     with({{100, kA}, {104 + 65537, kB}}, kC, 300, 0x2F000, 100),
     {}},
    {"OpenGapBelowMinimum", {{1, "*", "11223344{5}55667788"}}, 0x20000, {{100, kA}, {108, kB}}, {}},
    {"ThreePartsChain", {{1, "*", "11223344{0-10}55667788{0-10}AABBCCDD"}}, 4096, {{10, kA}, {20, kB}, {30, kC}}, {1}},
    {"ChainLocationUsesFirstPartStart", {{1, "10,0", "11223344{0-10}55667788"}}, 4096, {{10, kA}, {20, kB}}, {1}},
    {"ChainLocationWrongStart", {{1, "20,0", "11223344{0-10}55667788"}}, 4096, {{10, kA}, {20, kB}}, {}},
    // In a zero run thousands of starts reach the same ends; the location accepts one start only
    // (kA at 520192: a first part starting at 519988 .. 520188 is within the gap of it).
    {"ZeroChainLocationFirstStartInGap", {{1, "519988,0", "00000000{0-200}11223344"}}, 0x80000, {{0x7F000, kA}}, {1}},
    {"ZeroChainLocationLastStartInGap", {{1, "520188,0", "00000000{0-200}11223344"}}, 0x80000, {{0x7F000, kA}}, {1}},
    {"ZeroChainLocationJustTooEarly", {{1, "519000,987", "00000000{0-200}11223344"}}, 0x80000, {{0x7F000, kA}}, {}},
    {"ZeroChainLocationThreeParts",
     {{1, "519700,0", "00000000{0-300}00000000{0-200}11223344"}},
     0x80000,
     {{0x7F000, kA}},
     {1}},
    {"ZeroChainLocationThreePartsTooEarly",
     {{1, "519400,0", "00000000{0-300}00000000{0-200}11223344"}},
     0x80000,
     {{0x7F000, kA}},
     {}},
    {"ManyOffsetsOneId", {{1, "*", "11223344"}}, 4096, {{1, kA}, {100, kA}, {3000, kA}}, {1}},
    {"SortedUniqueIds",
     {{9, "*", "11223344"}, {3, "*", "55667788"}, {5, "EOF-4", "AABBCCDD"}},
     4096,
     {{0, kA}, {8, kB}, {4092, kC}},
     {3, 5, 9}},
    {"RepeatedSinglePartBothReported", {{4, "*", "11223344"}, {2, "100,0", "11223344"}}, 4096, {{100, kA}}, {2, 4}},
    {"RepeatedSinglePartSecondLocationFails", {{4, "*", "11223344"}, {2, "99,0", "11223344"}}, 4096, {{100, kA}}, {4}},
    {"MaskedNibbles",
     {{1, "*", "1?2233?4{0-4}55??7788"}},
     4096,
     {{50, {0x1F, 0x22, 0x33, 0x04}}, {56, {0x55, 0, 0x77, 0x88}}},
     {1}},
    // Signatures that take any start share the ends of a common first part; each must still
    // keep its own gap, and one with a location only its own starts.
    {"SharedFirstPartEachGapItsOwn",
     {{1, "*", "11223344{0-4}55667788"}, {2, "*", "11223344{0-100}AABBCCDD"}},
     4096,
     {{100, kA}, {110, kB}, {150, kC}},
     {2}},
    {"SharedFirstPartBesideALocatedOne",
     {{1, "*", "11223344{0-10}55667788"}, {2, "50,0", "11223344{0-10}55667788"}},
     4096,
     {{50, kA}, {100, kA}, {108, kB}},
     {1}},
    {"SharedFirstPartLocatedOneAtItsStart",
     {{1, "*", "11223344{0-10}55667788"}, {2, "50,0", "11223344{0-10}55667788"}},
     4096,
     {{50, kA}, {58, kB}},
     {1, 2}},
    // The shared ends live as long as the widest gap after them, however narrow a sibling's.
    {"SharedFirstPartOpenGapAtItsLimit",
     {{1, "*", "11223344{5}55667788"}, {2, "*", "11223344{0-8}99999999"}, {3, "*", "AABBCCDD{0-8}99999999"}},
     0x30000,
     with({{100, kA}, {104 + 65536, kB}}, kC, 300, 0x2F000, 100),
     {1}},
    {"SharedFirstPartOpenGapPastItsLimit",
     {{1, "*", "11223344{5}55667788"}, {2, "*", "11223344{0-8}99999999"}, {3, "*", "AABBCCDD{0-8}99999999"}},
     0x30000,
     with({{100, kA}, {104 + 65537, kB}}, kC, 300, 0x2F000, 100),
     {}},
    {"SharedFirstPartOfThreeParts",
     {{1, "*", "11223344{0-10}55667788{0-10}AABBCCDD"}, {2, "*", "11223344{0-10}AABBCCDD"}},
     4096,
     {{10, kA}, {20, kB}, {30, kC}},
     {1}},
    {"SharedFirstPartAcrossRegions",
     {{1, "*", "11223344{0-100}55667788"}, {2, "*", "11223344{0-100}AABBCCDD"}},
     0x100001,
     {{0x7FFF0, kA}, {0x80002, kB}},
     {1}},
    // Parts that are one byte repeated are answered from the buffer's runs, not searched; they
    // must count exactly where a search would have found them (inside one region, in the gap).
    {"ZeroFirstPartAnywhere", {{1, "*", "00000000{0-8}11223344"}}, 4096, {{100, kA}}, {1}},
    {"ZeroLastPartAnywhere", {{1, "*", "11223344{0-8}0000000000"}}, 4096, {{100, kA}}, {1}},
    {"ZeroLastPartWithinItsGap", {{1, "*", "11223344{2-4}00000000"}}, 4096, {{100, kA}, {104, kB}}, {1}},
    {"ZeroLastPartPastItsGap", {{1, "*", "11223344{2-3}00000000"}}, 4096, {{100, kA}, {104, kB}}, {}},
    {"ZeroFirstPartBeforeItsGap",
     {{1, "*", "00000000{6-8}11223344"}},
     4096,
     {{88, kB}, {92, kC}, {96, kB}, {100, kA}},
     {}},
    {"FfFirstPartAnywhere",
     {{1, "*", "FFFFFFFFFF{0-2}11223344"}},
     4096,
     {{95, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, {100, kA}},
     {1}},
    {"FfRunShorterThanThePart",
     {{1, "*", "FFFFFFFFFFFF{0-2}11223344"}},
     4096,
     {{95, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, {100, kA}},
     {}},
    // 0x100001 bytes are scanned as [0, 0x80000) and [0x80001, 0x100001): a run counts only
    // inside one of them.
    {"ZeroLastPartEndsAtTheRegionsEdge",
     {{1, "*", "11223344{0-0}00000000"}},
     0x100001,
     {{0x7FFF8, kA}, {0x80000, {0x01}}, {0x80001, kB}},
     {1}},
    {"ZeroLastPartNotAcrossRegionHole",
     {{1, "*", "11223344{0-0}0000000000"}},
     0x100001,
     {{0x7FFF8, kA}, {0x80001, kB}},
     {}},
    {"ZeroFirstPartNotAcrossRegionHole",
     {{1, "*", "0000000000{0-0}11223344"}},
     0x100001,
     {{0x7FFF0, kB}, {0x7FFF4, kC}, {0x80001, kA}},
     {}},
    {"ZeroFirstPartInTheRegionBefore",
     {{1, "*", "00000000{1-1}11223344"}},
     0x100001,
     {{0x7FFF0, kB}, {0x7FFF4, kC}, {0x80001, kA}},
     {1}},
    {"TwoRunPartsInOneSignature", {{1, "*", "00000000{0-4}FFFFFFFF"}}, 4096, {{100, {0xFF, 0xFF, 0xFF, 0xFF}}}, {1}},
    {"RunPartInTheMiddle",
     {{1, "*", "11223344{0-4}00000000{0-4}55667788"}, {2, "*", "11223344{0-4}00000000{0-4}AABBCCDD"}},
     4096,
     {{100, kA}, {110, kB}},
     {1}},
    {"MaskedRunPart", {{1, "*", "0?000000{0-8}11223344"}}, 4096, {{100, kA}}, {1}},
    {"RunPartsFillTheBuffer", {{1, "*", "0000{0-2}00000000"}}, 16, {}, {1}},
    {"RunPartsLongerThanTheBuffer", {{1, "*", "0000{0-2}00000000000000000000000000000000"}}, 16, {}, {}},
    // The runs are searched from where the last search ended; a wider gap searched after a
    // narrower one must still reach the runs before that.
    {"RunFirstPartSearchedBackAfterANarrowerGap",
     {{1, "*", "00000000{0-8}11223344"}, {2, "*", "00000000{0-900}55667788"}},
     4096,
     [] {
       std::vector<Placement> placed = with({}, kC, 0, 4096, 4);  // no zeros but those placed here
       placed.insert(placed.end(), {{100, Bytes(8, 0)}, {500, Bytes(8, 0)}, {1000, kA}, {1004, kB}});
       return placed;
     }(),
     {2}},
    {"RunFirstPartOfALocatedSignature", {{1, "100,0", "00000000{0-8}11223344"}}, 4096, {{106, kA}}, {1}},
    // A first part the scan finds densely (its window is one value) is looked for in the
    // buffer by the parts after it, which must find it exactly where kept ends would have been:
    // inside its gap, inside one region.
    {"DenseFirstPartAtItsWidestGap", {{1, "*", "11111111??11{0-8}55667788"}}, 4096, {{100, kDense}, {114, kB}}, {1}},
    {"DenseFirstPartPastItsGap", {{1, "*", "11111111??11{0-8}55667788"}}, 4096, {{100, kDense}, {115, kB}}, {}},
    {"DenseFirstPartAtItsNarrowestGap", {{1, "*", "11111111??11{3-8}55667788"}}, 4096, {{100, kDense}, {109, kB}}, {1}},
    {"DenseFirstPartBelowItsGap", {{1, "*", "11111111??11{3-8}55667788"}}, 4096, {{100, kDense}, {108, kB}}, {}},
    {"DenseFirstPartWideGapKeepsEnds", {{1, "*", "11111111??11{0-64}55667788"}}, 4096, {{100, kDense}, {170, kB}}, {1}},
    {"DenseFirstPartOfThreeParts",
     {{1, "*", "11111111??11{0-8}55667788{0-8}AABBCCDD"}},
     4096,
     {{100, kDense}, {110, kB}, {120, kC}},
     {1}},
    {"DenseFirstPartBesideALocatedOne",
     {{1, "*", "11111111??11{0-8}55667788"}, {2, "100,0", "11111111??11{0-8}AABBCCDD"}},
     4096,
     {{100, kDense}, {110, kC}, {300, kDense}, {310, kB}},
     {1, 2}},
    {"DenseFirstPartInTheRegionBefore",
     {{1, "*", "11111111??11{0-8}55667788"}},
     0x100001,
     {{0x7FFFA, kDense}, {0x80001, kB}},
     {1}},
    {"DenseFirstPartNotAcrossRegionHole",
     {{1, "*", "11111111??11{0-8}55667788"}},
     0x100001,
     {{0x7FFFB, kDense}, {0x80002, kB}},
     {}},
    {"LargeBufferPoolAndCaller",
     {{1, "*", "11223344"}, {2, "*", "55667788{0-8}AABBCCDD"}},
     0x40000,
     {{0x30000, kA}, {0x3F000, kB}, {0x3F008, kC}},
     {1, 2}},
};

class Matching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matching, FindsExactlyTheExpectedIds) {
  const MatchCase& c = GetParam();
  TempDir dir;
  auto m = buildMatcher(dir, c.sigs);
  Bytes data(c.size, 0);
  for (const Placement& p : c.placed) put(data, p.offset, p.bytes);
  const int32_t stop = 0;
  EXPECT_EQ(m->match(data.data(), data.size(), nullptr, &stop, false), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Matching, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MatcherFlags, StopSuppressAndUnsaved) {
  TempDir dir;
  auto m = buildMatcher(dir, {{1, "*", "11223344"}});
  Bytes data(4096, 0);
  put(data, 10, kA);
  const int32_t clear = 0, set = 1;
  EXPECT_EQ(m->match(data.data(), data.size(), nullptr, &clear, false), std::vector<uint32_t>{1});
  EXPECT_TRUE(m->match(data.data(), data.size(), nullptr, &set, false).empty());
  EXPECT_TRUE(m->match(data.data(), data.size(), nullptr, &clear, true).empty());

  BinarySignatureMatcher unsaved("Test");
  unsaved.setPath(dir.file("u"));
  ASSERT_EQ(unsaved.create(), 1);
  std::string loc = "*", pat = "11223344";
  ASSERT_EQ(unsaved.addSignature(1, loc, pat, true), 1);
  EXPECT_TRUE(unsaved.match(data.data(), data.size(), nullptr, &clear, false).empty());
}

TEST(MatcherRolling, ConditionMustHold) {
  Bytes data(8192, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
  put(data, 3000, kA);
  const size_t window = 1024;
  uint8_t digest[16];
  md5Digest(digest, data.data() + 4096, window);
  const uint32_t sum = RollingChecksumIndex::checksum(data.data() + 4096, window);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  std::string wrong = hex;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  TempDir dir;
  auto m = buildMatcher(dir, {{1, "*", "11223344:RH;1024;x;" + std::to_string(sum) + ";" + hex},
                              {2, "*", "11223344:RH;1024;x;" + std::to_string(sum) + ";" + wrong},
                              {3, "*", "11223344:RH;4096;x;1;" + hex}});
  const int32_t stop = 0;
  EXPECT_EQ(m->match(data.data(), data.size(), nullptr, &stop, false), (std::vector<uint32_t>{1, 3}));
}

// Every later part used to keep one chain entry per earlier start inside its window, so data
// that repeats a short part grew the state and the work with the window. The call must end,
// and a signature whose parts sit far from the noise must still be found.
TEST(MatcherChaining, RepeatedPartsStayBounded) {
  TempDir dir;
  auto m = buildMatcher(dir, {{1, "*", "AAAA{0-60000}AAAA{0-60000}AAAABBBB"}, {2, "*", "11223344{0-9}55667788"}});
  Bytes data(0x100000, 0xAA);
  put(data, 0xF0000, Bytes(0x10000, 0));
  put(data, 0xF8000, kA);
  put(data, 0xF8008, kB);
  const int32_t stop = 0;
  const std::vector<uint32_t> got = m->match(data.data(), data.size(), nullptr, &stop, false);
  EXPECT_EQ(got, std::vector<uint32_t>{2});
}

// Long zero runs make every all-zero part hit at each offset. Those chains must neither hide a
// rare signature later in the buffer nor be lost themselves: id 11 ends in the byte 11 that
// begins the rare signature's first part, so its zero chains genuinely complete there.
TEST(MatcherChaining, ZeroRunsDoNotHideRarerSignatures) {
  TempDir dir;
  std::vector<Sig> sigs;
  for (int32_t id = 10; id < 22; ++id)
    sigs.push_back({id, "*", "00000000{0-200}00000000{0-200}00000000000000" + std::to_string(id)});
  sigs.push_back({2, "*", "11223344{0-9}55667788"});
  auto m = buildMatcher(dir, sigs);
  Bytes data(0x80000, 0);
  put(data, 0x7F000, kA);
  put(data, 0x7F008, kB);
  const int32_t stop = 0;
  EXPECT_EQ(m->match(data.data(), data.size(), nullptr, &stop, false), (std::vector<uint32_t>{2, 11}));
}

// A part made of one byte repeated leaves the part automaton only where each of its roles can
// be answered from the buffer's runs; verbose mode, which prints every hit, searches them all.
TEST(MatcherChaining, RunPartsLeaveTheSearchOnlyWhereAnswerable) {
  TempDir dir;
  auto m = buildMatcher(dir, {{1, "*", "00000000{0-8}11223344"},               // shared first part
                              {2, "100,0", "FFFFFFFF{0-8}11223344"},           // first part, located
                              {3, "*", "11223344{0-4}AAAAAAAA{0-4}55667788"},  // middle part
                              {4, "*", "55667788{0-4}CCCCCCCC"},               // last part
                              {5, "*", "DDDDDDDD{0-4}EEEEEEEE"}});             // last after a run part
  EXPECT_EQ(m->parts().silenced().size(), 3u);
  m->setVerbose(true);
  EXPECT_TRUE(m->parts().silenced().empty());
  m->setVerbose(false);
  EXPECT_EQ(m->parts().silenced().size(), 3u);
  auto loaded = std::make_unique<BinarySignatureMatcher>("Test");
  loaded->setPath(dir.file("m"));
  ASSERT_EQ(loaded->load(), 1);
  EXPECT_EQ(loaded->parts().silenced(), m->parts().silenced());
}

// A first part whose window is one value keeps no ends where every part after it allows a
// narrow gap and none is a run part; it leaves the part automaton when that is its only role.
TEST(MatcherChaining, DenseFirstPartsLeaveTheSearchOnlyWhereNarrow) {
  TempDir dir;
  auto m = buildMatcher(dir, {{1, "*", "11111111??11{0-63}55667788"},     // searched, leaves
                              {2, "*", "22222222??22{0-64}55667788"},     // too wide: stays
                              {3, "*", "33333333??33{2-9}AABBCCDD"},      // searched, but also
                              {4, "100,0", "33333333??33{0-4}AABBCCDD"},  // begins a located one
                              {5, "*", "44444444??44{0-8}0000000000"}});  // a run part after it
  const std::vector<int32_t> quiet = m->parts().silenced();
  EXPECT_EQ(quiet.size(), 2u);  // the first part of 1 and the run part
  Bytes data(4096, 0xEE);
  put(data, 100, {0x11, 0x11, 0x11, 0x11, 0x00, 0x11});
  put(data, 169, kB);
  put(data, 300, {0x33, 0x33, 0x33, 0x33, 0x00, 0x33});
  put(data, 310, kC);
  put(data, 500, {0x44, 0x44, 0x44, 0x44, 0x00, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00});
  const int32_t stop = 0;
  const std::vector<uint32_t> found = m->match(data.data(), data.size(), nullptr, &stop, false);
  EXPECT_EQ(found, (std::vector<uint32_t>{1, 3, 5}));
  m->setVerbose(true);
  EXPECT_TRUE(m->parts().silenced().empty());
  m->setVerbose(false);
  EXPECT_EQ(m->parts().silenced(), quiet);
  auto loaded = std::make_unique<BinarySignatureMatcher>("Test");
  loaded->setPath(dir.file("m"));
  ASSERT_EQ(loaded->load(), 1);
  EXPECT_EQ(loaded->parts().silenced(), quiet);
  EXPECT_EQ(loaded->match(data.data(), data.size(), nullptr, &stop, false), found);
}

// More concurrent matches than workers: with a wait that did not test the queue, a job queued
// while every worker was busy could wait forever.
TEST(MatcherPool, ManyConcurrentMatchesAllComplete) {
  TempDir dir;
  auto m = buildMatcher(dir, {{1, "*", "11223344"}, {2, "*", "55667788{0-8}AABBCCDD"}});
  Bytes data(0x40000, 0);
  put(data, 0x100, kA);
  put(data, 0x30000, kB);
  put(data, 0x30008, kC);
  const std::vector<uint32_t> expected = {1, 2};
  std::vector<std::thread> threads;
  std::vector<int> good(24, 0);
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, t] {
      const int32_t stop = 0;
      for (int i = 0; i < 20; ++i) good[t] += m->match(data.data(), data.size(), nullptr, &stop, false) == expected;
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 24; ++t) EXPECT_EQ(good[t], 20) << t;
}

TEST(MatcherPool, ConstructAndDestroyRepeatedly) {
  for (int i = 0; i < 20; ++i) BinarySignatureMatcher m("Test");
}

// ---- files ----

TEST(MatcherFiles, SaveThenLoadMatchesTheSame) {
  TempDir dir;
  const std::vector<Sig> sigs = {{1, "*", "11223344"},
                                 {2, "EOF-8,8", "55667788"},
                                 {3, "*", "11223344{0-20}AABBCCDD"},
                                 {4, "100,0", "11223344"},
                                 {5, "*", "1?2233?4{4}55??7788"}};
  auto built = buildMatcher(dir, sigs);
  BinarySignatureMatcher loaded("Test");
  loaded.setPath(dir.file("m"));
  EXPECT_EQ(loaded.exists(), 1);
  ASSERT_EQ(loaded.load(), 1);
  EXPECT_EQ(loaded.signatureCount(), built->signatureCount());
  const MatcherTables& a = built->matcherTables();
  const MatcherTables& b = loaded.matcherTables();
  EXPECT_EQ(a.nextMatchId, b.nextMatchId);
  EXPECT_EQ(a.recordOffsets, b.recordOffsets);
  ASSERT_EQ(a.partLinks.size(), b.partLinks.size());
  for (size_t i = 0; i < a.partLinks.size(); ++i) {
    ASSERT_EQ(a.partLinks[i].size(), b.partLinks[i].size());
    for (size_t j = 0; j < a.partLinks[i].size(); ++j)
      EXPECT_EQ(std::memcmp(&a.partLinks[i][j], &b.partLinks[i][j], sizeof(PartLink)), 0);
  }
  std::vector<Bytes> buffers;
  buffers.push_back(Bytes(4096, 0));
  put(buffers[0], 100, kA);
  put(buffers[0], 110, kC);
  put(buffers[0], 4088, kB);
  buffers.push_back(Bytes(0x200000, 0));
  put(buffers[1], 0x1FFFF8, kB);
  put(buffers[1], 0x10, {0x1A, 0x22, 0x33, 0x54});
  put(buffers[1], 0x18, {0x55, 0x00, 0x77, 0x88});
  const int32_t stop = 0;
  for (const Bytes& d : buffers) {
    const auto expected = built->match(d.data(), d.size(), nullptr, &stop, false);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(loaded.match(d.data(), d.size(), nullptr, &stop, false), expected);
  }
}

TEST(MatcherFiles, MissingFilesFailToLoadAndFindNothing) {
  TempDir dir;
  BinarySignatureMatcher m("Test");
  m.setPath(dir.file("absent"));
  EXPECT_EQ(m.exists(), 0);
  EXPECT_EQ(m.load(), 0);
  Bytes data(64, 0x11);
  const int32_t stop = 0;
  EXPECT_TRUE(m.match(data.data(), data.size(), nullptr, &stop, false).empty());
}

// The links of a saved matcher, rewritten and written back beside the same automata. Match
// ids far apart are numbered densely before the chains are planned; links that never fire but
// give one id two predecessors, or close a loop, make the plans keep every chain. None of it
// may change what is found.
struct LinkRewrite {
  const char* name;
  void (*apply)(MatcherTables&);
};

const LinkRewrite kLinkRewrites[] = {
    {"far_apart_ids",
     [](MatcherTables& t) {
       for (auto& list : t.partLinks)
         for (PartLink& k : list) {
           k.matchId *= 1000003u;
           k.previousMatchId *= 1000003u;
         }
       t.nextMatchId = 0x7FFFFFFF;
     }},
    {"two_predecessors",
     [](MatcherTables& t) {
       for (const auto& list : t.partLinks)
         for (const PartLink& k : list)
           if (k.previousMatchId != 0) {
             t.partLinks.push_back({PartLink{k.previousMatchId, 0, 10, k.matchId, -1}});
             return;
           }
     }},
    {"loop",
     [](MatcherTables& t) {
       int32_t record = -1;
       for (const auto& list : t.partLinks)
         for (const PartLink& k : list)
           if (k.recordOffset != -1) record = k.recordOffset;
       const uint32_t a = static_cast<uint32_t>(t.nextMatchId), b = a + 1, c = a + 2;
       t.partLinks.push_back({PartLink{b, 0, 10, a, -1}, PartLink{a, 0, 10, b, -1}, PartLink{a, 0, 10, c, record}});
       t.nextMatchId = static_cast<int32_t>(c + 1);
     }},
};

TEST(MatcherFiles, RewrittenLinksFindTheSame) {
  const std::vector<Sig> sigs = {{1, "*", "11223344"},
                                 {3, "*", "11223344{0-20}AABBCCDD"},
                                 {6, "*", "AABBCCDD{2-8}55667788{0-40}11223344"},
                                 {7, "*", "55667788{4}11223344"}};
  Bytes data(65536, 0);
  put(data, 100, kA);
  put(data, 110, kC);
  put(data, 1000, kC);
  put(data, 1006, kB);
  put(data, 1014, kA);
  put(data, 2000, kB);
  put(data, 2008, kA);
  const int32_t stop = 0;
  for (const LinkRewrite& rewrite : kLinkRewrites) {
    TempDir dir;
    auto built = buildMatcher(dir, sigs);
    const auto expected = built->match(data.data(), data.size(), nullptr, &stop, false);
    ASSERT_EQ(std::set<uint32_t>(expected.begin(), expected.end()), (std::set<uint32_t>{1, 3, 6, 7})) << rewrite.name;

    const std::string index = dir.file("m_mc.dat");
    PatternMatcher part(4), single(4);
    RollingChecksumIndex rolling;
    MatcherTables tables;
    ASSERT_TRUE(
        MatcherIndexFile::read(index, part, single, rolling, tables, std::filesystem::file_size(dir.file("m_vd.dat"))));
    rewrite.apply(tables);
    ASSERT_TRUE(MatcherIndexFile::write(index, part, single, rolling, tables)) << rewrite.name;

    BinarySignatureMatcher loaded("Test");
    loaded.setPath(dir.file("m"));
    ASSERT_EQ(loaded.load(), 1) << rewrite.name;
    EXPECT_EQ(loaded.match(data.data(), data.size(), nullptr, &stop, false), expected) << rewrite.name;
  }
}

// Enough patterns that a load derives the scan tables of the two automata, and parts of each,
// on threads of their own.
TEST(MatcherFiles, LargeSetLoadsToTheSameMatcher) {
  std::mt19937 rng(7);
  Bytes data(1 << 20);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto hex = [&](size_t at, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = at; i < at + length; ++i) text += {digits[data[i] >> 4], digits[data[i] & 15]};
    return text;
  };
  std::vector<Sig> sigs;
  for (int32_t id = 1; id <= 5000; ++id) {
    const size_t at = rng() % (data.size() - 100);
    if (id % 3 == 0) {
      const size_t gap = rng() % 30;
      sigs.push_back({id, "*", hex(at, 12) + "{0-40}" + hex(at + 12 + gap, 12)});
    } else {
      sigs.push_back({id, "*", hex(at, 24)});
    }
  }
  TempDir dir;
  auto built = buildMatcher(dir, sigs);
  BinarySignatureMatcher loaded("Test");
  loaded.setPath(dir.file("m"));
  ASSERT_EQ(loaded.load(), 1);
  const int32_t stop = 0;
  Bytes other(data.rbegin(), data.rend());
  for (const Bytes* d : {&data, &other}) {
    const auto expected = built->match(d->data(), d->size(), nullptr, &stop, false);
    EXPECT_EQ(loaded.match(d->data(), d->size(), nullptr, &stop, false), expected);
    if (d == &data) {
      EXPECT_GE(expected.size(), 4000u);
    }
  }
}

// Sizes of 2 GiB and more are 64-bit all the way: such a buffer is scanned in its head and
// tail rather than passed over as a negative size.
TEST(MatcherLargeSizes, BufferOfThreeGiBIsScannedAtItsEnds) {
  const uint64_t size = uint64_t{3} << 30;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no address space for 3 GiB";
  auto* data = static_cast<uint8_t*>(p);
  std::memcpy(data + size - 16, kA.data(), 4);
  std::memcpy(data + 64, kB.data(), 4);
  TempDir dir;
  auto m = buildMatcher(dir, {{1, "EOF-16,0", "11223344"}, {2, "64", "55667788"}, {3, "*", "AABBCCDD"}});
  const int32_t stop = 0;
  EXPECT_EQ(m->match(data, size, nullptr, &stop, false), (std::vector<uint32_t>{1, 2}));
  munmap(p, size);
}

// A code section at the end of the table is scanned whole, whatever its size; a long region
// is scanned in pieces of 256 MiB, and a pattern across a piece boundary is still found.
TEST(MatcherLargeSizes, HugeLastCodeSectionIsScannedAcrossPieceBoundaries) {
  const uint64_t size = (uint64_t{2} << 28) + 0x1000;  // two pieces and a page
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no address space";
  auto* data = static_cast<uint8_t*>(p);
  PeImageSpec spec;
  PeSectionSpec text;
  text.virtualSize = static_cast<uint32_t>(size - 0x1000);
  text.sizeOfRawData = static_cast<uint32_t>(size - 0x1000);
  text.pointerToRawData = 0x1000;
  text.fill = false;
  spec.sections = {text};
  const Bytes header = buildPeImage(spec);
  ASSERT_LE(header.size(), 0x1000u);
  std::memcpy(data, header.data(), header.size());
  PeParser pe;
  ASSERT_EQ(pe.Attach(data, size), PeParser::kValid);
  const auto regions = BinarySignatureMatcher::chooseRegions(size, &pe);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].length, size);
  const uint64_t seam = uint64_t{1} << 28;  // the piece length
  std::memcpy(data + seam - 2, kA.data(), 4);
  std::memcpy(data + 2 * seam - 1, kB.data(), 4);
  std::memcpy(data + size - 0x100000, kC.data(), 4);
  TempDir dir;
  auto m = buildMatcher(dir, {{1, std::to_string(seam - 2) + ",0", "11223344"},
                              {2, std::to_string(2 * seam - 1) + ",0", "55667788"},
                              {3, "*", "AABBCCDD"}});
  const int32_t stop = 0;
  EXPECT_EQ(m->match(data, size, &pe, &stop, false), (std::vector<uint32_t>{1, 2, 3}));
  munmap(p, size);
}

}  // namespace
