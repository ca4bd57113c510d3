// Compiling signature texts, and evaluating location texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/matcher/BinarySignatureMatcher.h"
#include "parsers/pe/PeParser.h"
#include "parsers/support/PeImageBuilder.h"
#include "common/TempDir.h"

namespace {

// Distances between two neighbouring parts, as written in braces in the signature text: {0-40}
// gives min 0 and max 40.
struct Gap {
  uint16_t min;
  uint16_t max;
};

// One signature text with what compiling it must leave behind. The gaps matter for texts that go
// to the part matcher, and the expected result doubles as the signature count.
struct CompileCase {
  const char* pattern;
  bool strict;
  int result;
  int messages;           // numbered messages printed
  bool singlePart;        // landed in the single-part matcher
  std::vector<Gap> gaps;  // part path: the gap before each later part (first part excluded)
  uint32_t rollingIds;    // rolling ids handed out
};

// Stands for a bound that was not given: {5} sets a minimum of 5 and leaves the maximum at this
// value. The first part carries it in both fields, as there is nothing before it to measure from.
constexpr uint16_t N = 0xFFFF;

// The table fixes details that are easy to change by accident. A range such as {10-5} is kept as
// written and not swapped. Text after a space or tab is ignored. A rolling block with size 512 or
// 1024 gets an id, while 4096 is accepted without one. A block with missing fields, a non-digit in
// the number or a short hash rejects the signature.
const std::vector<CompileCase> kCompileCases = {
    {"4D5A9000", true, 1, 0, true, {}, 0},
    {"4d5a9000", true, 1, 0, true, {}, 0},
    {"4?5A", true, 1, 0, true, {}, 0},
    {"?D5A", true, 1, 0, true, {}, 0},
    {"4D??5A", true, 1, 0, true, {}, 0},
    {"4D5A9000 trailing text", true, 1, 0, true, {}, 0},
    {"4D5A9000\tx", true, 1, 0, true, {}, 0},
    {"4D5A{5}9000", true, 1, 0, false, {{5, N}}, 0},
    {"4D5A{10-5}9000", true, 1, 0, false, {{10, 5}}, 0},
    {"4D5A{0-0}9000", true, 1, 0, false, {{0, 0}}, 0},
    {"833C24FE{0-40}77FE{0-40}8D6424CC{0-80}83ECDC", true, 1, 0, false, {{0, 40}, {0, 40}, {0, 80}}, 0},
    {"4D5A9000:RH;512;label;12345;0123456789abcdef0123456789ABCDEF", true, 1, 0, true, {}, 1},
    {"4D5A9000:XX;1:RH;1024;l;1;00000000000000000000000000000000;more", true, 1, 0, true, {}, 1},
    {"4D5A9000:RH;4096;label;12345;0123456789ABCDEF0123456789ABCDEF", true, 1, 0, true, {}, 0},
    {"4D5A9000:NOTROLLING", true, 1, 0, true, {}, 0},
    // Rejected with the bad-signature message: a part shorter than two bytes.
    {"4D", true, 0, 1, false, {}, 0},
    {"", true, 0, 1, false, {}, 0},
    {"{5}4D5A", true, 0, 1, false, {}, 0},
    {"4D5A{5}", true, 0, 1, false, {}, 0},
    {"4D5A{5}90", true, 0, 1, false, {}, 0},
    // Without strict the short part still goes in.
    {"4D", false, 1, 1, true, {}, 0},
    // Rejected without a message.
    {"4D5", true, 0, 0, false, {}, 0},
    {"4D?", true, 0, 0, false, {}, 0},
    {"4DZZ", true, 0, 0, false, {}, 0},
    {":4D5A", true, 0, 0, false, {}, 0},
    {"4D5A{}9000", true, 0, 0, false, {}, 0},
    {"4D5A{x}9000", true, 0, 0, false, {}, 0},
    {"4D5A{5", true, 0, 0, false, {}, 0},
    {"4D5A{5}9", true, 0, 0, false, {}, 0},
    {"4D5A9000:RH;512", true, 0, 0, false, {}, 0},
    {"4D5A9000:RH;512;label;12a45;0123456789ABCDEF0123456789ABCDEF", true, 0, 0, false, {}, 0},
    {"4D5A9000:RH;512;label;12345;0123", true, 0, 0, false, {}, 0},
    {"4D5A9000:RH;512;label\x01;1;0123456789ABCDEF0123456789ABCDEF", true, 0, 0, false, {}, 0},
};

class SignatureCompilation : public ::testing::TestWithParam<CompileCase> {};

TEST_P(SignatureCompilation, ParsesOrRejects) {
  const CompileCase& c = GetParam();
  TempDir dir;
  BinarySignatureMatcher m("Test");
  m.setPath(dir.file("m"));
  ASSERT_EQ(m.create(), 1);
  // Both strings are passed as variables because addSignature changes them in place, which is
  // checked after the call.
  std::string location = "ep+1";
  std::string pattern = c.pattern;
  // The counter is static and goes on across the tests of the process, so just the difference over
  // this one call says anything.
  const int before = BinarySignatureMatcher::messageCount();
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.addSignature(7, location, pattern, c.strict), c.result);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(BinarySignatureMatcher::messageCount() - before, c.messages);
  if (c.messages) {
    EXPECT_NE(out.find("Bad signature in: 7\n"), std::string::npos) << out;
  }
  // Holds for rejected signatures as well, so a caller gets both texts back in capitals whatever
  // the result.
  EXPECT_EQ(location, "EP+1");
  for (char ch : pattern) {
    EXPECT_FALSE(ch >= 'a' && ch <= 'z') << pattern;
  }

  const MatcherTables& t = m.matcherTables();
  EXPECT_EQ(t.signatureCount, c.result);
  // Ids start at 1, so the next id less one is the number handed out so far.
  EXPECT_EQ(m.rolling().nextId() - 1, c.rollingIds);
  if (c.result == 0) return;
  if (c.singlePart) {
    // Entry 0 belongs to no signature: a single signature has its record offset at index 1, which
    // makes two entries. The part matcher still has no links.
    EXPECT_EQ(t.recordOffsets.size(), 2u);
    EXPECT_EQ(t.partLinks.size(), 1u);
    return;
  }
  // The part path: one link per part, chained by match ids, the record on the last one.
  std::vector<PartLink> links;
  // The links are grouped in lists, so they are gathered and sorted by match id first. Ids rise
  // from part to part, which makes index i stand for part i in the checks below.
  for (const auto& list : t.partLinks) links.insert(links.end(), list.begin(), list.end());
  ASSERT_EQ(links.size(), c.gaps.size() + 1);
  std::sort(links.begin(), links.end(), [](const PartLink& a, const PartLink& b) { return a.matchId < b.matchId; });
  // Match id 0 means that no part has to come before this one.
  EXPECT_EQ(links[0].previousMatchId, 0u);
  EXPECT_EQ(links[0].minimumGap, N);
  EXPECT_EQ(links[0].maximumGap, N);
  // There is one gap fewer than there are parts. For 4D5A{5}9000 there are two links, and the
  // single gap is stored on the second one, together with the id of the first.
  for (size_t i = 0; i < c.gaps.size(); ++i) {
    EXPECT_EQ(links[i + 1].previousMatchId, links[i].matchId);
    EXPECT_EQ(links[i + 1].minimumGap, c.gaps[i].min);
    EXPECT_EQ(links[i + 1].maximumGap, c.gaps[i].max);
  }
  // Earlier parts carry -1 because a match of them completes nothing. Just the last part leads to
  // the signature record.
  for (size_t i = 0; i + 1 < links.size(); ++i) EXPECT_EQ(links[i].recordOffset, -1);
  EXPECT_GE(links.back().recordOffset, 8);
}

INSTANTIATE_TEST_SUITE_P(Grammar, SignatureCompilation, ::testing::ValuesIn(kCompileCases));

TEST(SignatureCompilationShared, RepeatedSinglePartGoesToThePartMatcherWithItsOwnRecord) {
  TempDir dir;
  BinarySignatureMatcher m("Test");
  m.setPath(dir.file("m"));
  ASSERT_EQ(m.create(), 1);
  // The second pattern differs in letter case alone. It is turned into capitals before it is
  // compared, so the two are the same pattern.
  std::string loc1 = "*", loc2 = "*", p1 = "4D5A9000", p2 = "4d5a9000";
  EXPECT_EQ(m.addSignature(1, loc1, p1, true), 1);
  EXPECT_EQ(m.addSignature(2, loc2, p2, true), 1);
  const MatcherTables& t = m.matcherTables();
  EXPECT_EQ(t.signatureCount, 2);
  // Still two entries: the repeated pattern got no place of its own in the single-part matcher. It
  // became a chain of one part, without a predecessor and with a record stored behind the first
  // one.
  EXPECT_EQ(t.recordOffsets.size(), 2u);
  ASSERT_EQ(t.partLinks.size(), 2u);
  ASSERT_EQ(t.partLinks[1].size(), 1u);
  EXPECT_EQ(t.partLinks[1][0].previousMatchId, 0u);
  EXPECT_GT(t.partLinks[1][0].recordOffset, t.recordOffsets[1]);
}

TEST(SignatureCompilationShared, SavedMatcherRefusesMoreSignatures) {
  TempDir dir;
  BinarySignatureMatcher m("Test");
  m.setPath(dir.file("m"));
  ASSERT_EQ(m.create(), 1);
  std::string loc = "*", p1 = "4D5A9000", p2 = "11223344";
  EXPECT_EQ(m.addSignature(1, loc, p1, true), 1);
  // Saving ends the building phase. A later addition answers 0 and prints the number of the
  // refused signature.
  m.save();
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.addSignature(2, loc, p2, true), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("PMatcher rejected pattern for signature: 2\n"),
            std::string::npos);
}

// ---- locations ----

struct LocationCase {
  // The text is a starting point (a number, EOF, EP or S with a section), an optional offset, and
  // an optional length after a comma.
  const char* location;
  uint64_t size;
  bool withPe;
  // The offset at which a pattern was found. A length makes both ends count: 100,10 accepts 100 to
  // 110. With size 20000, EOF-10000,10000 accepts 10000 to 20000, but with size 5000 the start
  // would lie before the file and nothing matches.
  uint64_t hit;
  bool expected;
};

// The image: FileAlignment 0x200, SectionAlignment 0x1000, entry point RVA 0x2010 in the
// second section (VA 0x2000, raw 0x400), so the raw entry point is 0x410.
const std::vector<LocationCase> kLocationCases = {
    {"*", 10, false, 9, true},
    {"", 10, false, 0, false},
    {"100", 1000, false, 100, true},
    {"100", 1000, false, 101, false},
    {"100,10", 1000, false, 110, true},
    {"100,10", 1000, false, 111, false},
    {"100,10", 1000, false, 99, false},
    {"EOF-10000,10000", 5000, false, 0, false},
    {"EOF-10000,10000", 5000, false, 4000, false},
    {"EOF-10000,10000", 20000, false, 9999, false},
    {"EOF-10000,10000", 20000, false, 10000, true},
    {"EOF-10000,10000", 20000, false, 20000, true},
    {"EOF-10000,10000", 20000, false, 20001, false},
    {"EOF", 20000, false, 20000, false},
    {"EOF,5", 20000, false, 19998, false},
    {"EOF-0", 20000, false, 20000, true},
    {"EP", 0x2000, false, 0x410, false},
    {"EP,0", 0x2000, true, 0x410, true},
    {"EP,0", 0x2000, true, 0x411, false},
    {"EP+16", 0x2000, true, 0x420, true},
    {"EP-16,4", 0x2000, true, 0x404, true},
    {"EP-2000", 0x2000, true, 0, false},
    {"S0", 0x2000, true, 0x200, true},
    {"S", 0x2000, true, 0x200, true},
    {"S1+8", 0x2000, true, 0x408, true},
    {"S2-8,8", 0x2000, true, 0x600, true},
    {"S2-8,8", 0x2000, true, 0x601, false},
    {"SL", 0x2000, true, 0x600, true},
    {"SL+1", 0x2000, true, 0x601, true},
    {"S3", 0x2000, true, 0x600, false},
    {"S99", 0x2000, true, 0x600, false},
    {"S99999999999999999999", 0x2000, true, 0x600, false},
    {"S0", 0x2000, false, 0x200, false},
    {"X12", 0x2000, false, 12, false},
    {"-5", 0x2000, false, 0, false},
};

class LocationEvaluation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationEvaluation, Matches) {
  const LocationCase& c = GetParam();
  PeImageSpec spec;
  spec.entryPoint = 0x2010;
  // Sections get the raw offsets 0x200, 0x400 and 0x600. So S1+8 is 0x408, SL is the third section
  // at 0x600, and S2-8,8 runs from 0x5F8 to 0x600 inclusive. The entry point is 0x2010 - 0x2000 +
  // 0x400 = 0x410, which makes EP-16,4 run from 0x400 to 0x404.
  for (uint32_t k = 0; k < 3; ++k) {
    PeSectionSpec s;
    s.virtualAddress = 0x1000 * (k + 1);
    s.pointerToRawData = 0x200 * (k + 1);
    spec.sections.push_back(s);
  }
  const std::vector<uint8_t> image = buildPeImage(spec);
  PeParser pe;
  ASSERT_EQ(pe.Attach(image.data(), image.size()), PeParser::kValid);
  // The file size comes from the case and not from the image, so the EOF forms can be tried with
  // sizes unrelated to it. A null parser stands for a file that is not a PE image, where EP and S
  // forms match nothing.
  EXPECT_EQ(BinarySignatureMatcher::locationMatches(c.size, c.withPe ? &pe : nullptr, c.hit, c.location), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, LocationEvaluation, ::testing::ValuesIn(kLocationCases));

TEST(LocationEvaluationNoSections, SectionLastWithoutSectionsNeverMatches) {
  PeImageSpec spec;
  // Clears the list explicitly, so the image has no sections whatever the defaults of the spec
  // are.
  spec.sections = {};
  const std::vector<uint8_t> image = buildPeImage(spec);
  PeParser pe;
  // Where the parser refuses such an image there is nothing to evaluate against, so the test is
  // skipped.
  if (pe.Attach(image.data(), image.size()) != PeParser::kValid) GTEST_SKIP() << "parser refuses sectionless images";
  EXPECT_FALSE(BinarySignatureMatcher::locationMatches(image.size(), &pe, 0, "SL"));
  // The wide range would cover offset 0 if a missing last section were taken as position 0, so
  // this catches a fallback that the form without a length might hide.
  EXPECT_FALSE(BinarySignatureMatcher::locationMatches(image.size(), &pe, 0, "SL,100000"));
}

}  // namespace
