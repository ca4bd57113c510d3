// The disassembly group: ten values per instruction from the entry point, against hand-decoded
// examples and against objdump's view of where each instruction of real entry code starts.
#include "common/BoundedCommand.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "parsers/support/PeView.h"
#include "heuristics/PeFeatureGroups.h"
#include "heuristics/support/PeFeatureFixture.h"

namespace {

using namespace pe_features;
using Values = std::vector<std::int64_t>;

Values slot(const Values& v, int i) { return Values(v.begin() + 10 * i, v.begin() + 10 * i + 10); }

// One section of 0x200 bytes at RVA 0x1000 whose last `left` bytes begin with `code` (the rest
// is NOP), with the entry point on the first of them.
std::vector<std::uint8_t> imageWithEntryCode(const std::vector<std::uint8_t>& code, std::uint32_t left = 0x200) {
  PeImageSpec spec;
  spec.sizeOfHeaders = 0x400;
  PeSectionSpec text = plainSection(".text", 0);
  text.data.assign(0x200, 0x90);
  std::copy(code.begin(), code.end(), text.data.end() - left);
  spec.sections = {text};
  spec.entryPoint = 0x1000 + 0x200 - left;
  return buildPeImage(spec);
}

TEST(PeDisassemblyFeatureTest, SlotsHoldLengthPrefixesSibImmediateModrmAndOpcode) {
  struct Case {
    std::vector<std::uint8_t> code;
    Values first;
  };
  const Case cases[] = {
      {{0x66, 0xB8, 0x34, 0x12}, {4, 102, 0, 0, 0, 0, 0, 4660, 0, 184}},
      {{0xE8, 0x10, 0x00, 0x00, 0x00}, {5, 0, 0, 0, 0, 0, 0, 16, 0, 232}},
      {{0x8B, 0x44, 0x24, 0x08}, {4, 0, 0, 0, 0, 0, 36, 0, 68, 139}},  // the displacement is not kept
      {{0x0F, 0x84, 0x00, 0x01, 0x00, 0x00}, {6, 0, 0, 0, 0, 0, 0, 256, 0, 15}},
      {{0x64, 0xA1, 0x30, 0x00, 0x00, 0x00}, {6, 0, 0, 0, 0, 100, 0, 48, 0, 161}},  // the offset counts as immediate
      {{0xF0, 0x0F, 0xC1, 0x01}, {4, 0, 0, 240, 0, 0, 0, 0, 1, 15}},
      {{0xF3, 0xA5}, {2, 0, 0, 0, 243, 0, 0, 0, 0, 165}},
      {{0x6A, 0xFF}, {2, 0, 0, 0, 0, 0, 0, 255, 0, 106}},  // an 8-bit immediate, zero-extended
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.code));
    const Values v = groupValues(imageWithEntryCode(c.code), "Dissassemble");
    ASSERT_EQ(v.size(), 1000u);
    EXPECT_EQ(slot(v, 0), c.first);
    EXPECT_EQ(slot(v, 1), (Values{1, 0, 0, 0, 0, 0, 0, 0, 0, 0x90}));  // the walk goes on after it
  }
}

TEST(PeDisassemblyFeatureTest, WalkStopsAtOneHundredInstructionsOrSixteenBytesFromTheRegionEnd) {
  const Values none(10, -1);
  // 0x200 NOPs: exactly the first hundred are recorded.
  Values v = groupValues(imageWithEntryCode({}), "Dissassemble");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(slot(v, i), (Values{1, 0, 0, 0, 0, 0, 0, 0, 0, 0x90})) << i;

  // Fifteen bytes left: nothing is decoded.
  EXPECT_EQ(groupValues(imageWithEntryCode({}, 15), "Dissassemble"), Values(1000, -1));
  // Twenty bytes left and a 5-byte instruction: it is recorded, the 15 bytes after it are not.
  v = groupValues(imageWithEntryCode({0xE8, 0x10, 0x00, 0x00, 0x00}, 20), "Dissassemble");
  EXPECT_EQ(slot(v, 0), (Values{5, 0, 0, 0, 0, 0, 0, 16, 0, 232}));
  for (int i = 1; i < 100; ++i) EXPECT_EQ(slot(v, i), none) << i;
  // Sixteen bytes left and a 4-byte instruction whose successor would start 12 bytes before the
  // end: one instruction.
  v = groupValues(imageWithEntryCode({0x8B, 0x44, 0x24, 0x08}, 16), "Dissassemble");
  EXPECT_EQ(slot(v, 0), (Values{4, 0, 0, 0, 0, 0, 36, 0, 68, 139}));
  EXPECT_EQ(slot(v, 1), none);

  // An entry point no region holds leaves every value -1.
  PeImageSpec outside = typicalImage(false);
  outside.entryPoint = 0x9000;
  EXPECT_EQ(groupValues(buildPeImage(outside), "Dissassemble"), Values(1000, -1));

  // An entry point in the headers is walked from its file offset there.
  PeImageSpec inHeaders = typicalImage(false);
  inHeaders.entryPoint = 0x300;
  std::vector<std::uint8_t> image = buildPeImage(inHeaders);
  const std::uint8_t call[] = {0xE8, 0x10, 0x00, 0x00, 0x00};
  std::copy(std::begin(call), std::end(call), image.begin() + 0x300);
  v = groupValues(image, "Dissassemble");
  EXPECT_EQ(slot(v, 0), (Values{5, 0, 0, 0, 0, 0, 0, 16, 0, 232}));
}

TEST(PeDisassemblyFeatureTest, InstructionsAtTheImageEndAreDecodedWithoutReadingPastIt) {
  // The entry section's raw data ends the file. After a run of prefixes the instruction's
  // immediate lies past the image's last byte; the decoder reads it as zeros from a copy (and the
  // fixture's exact-size copy of the image lets the sanitizer see any read past the end).
  std::vector<std::uint8_t> prefixed(8, 0x3E);
  for (std::uint8_t b : {0x81, 0x84, 0x88, 0x44, 0x33, 0x22, 0x11, 0x78}) prefixed.push_back(b);
  const Values v = groupValues(imageWithEntryCode(prefixed, 16), "Dissassemble");
  EXPECT_EQ(slot(v, 0), (Values{15, 0, 0, 0, 0, 62, 0x88, 0x78, 0x84, 0x81}));  // too long: cut to 15
  EXPECT_EQ(slot(v, 1), Values(10, -1));

  // An instruction the image holds whole has the values it has with more bytes behind it.
  const std::vector<std::uint8_t> code = {0xF0, 0x81, 0x84, 0x88, 0x44, 0x33, 0x22, 0x11, 0x78, 0x56, 0x34, 0x12};
  std::vector<std::uint8_t> atEnd = code;
  atEnd.resize(16, 0x66);
  const Values end = groupValues(imageWithEntryCode(atEnd, 16), "Dissassemble");
  const Values inside = groupValues(imageWithEntryCode(code), "Dissassemble");
  EXPECT_EQ(slot(end, 0), slot(inside, 0));
  EXPECT_EQ(slot(end, 0)[0], 12);
}

TEST(PeDisassemblyFeatureTest, WithoutAnImageTheEntryGroupsReportTheMissingStartOnStandardOutput) {
  PeParser unparsed;
  std::vector<std::int64_t> row(1004, 7);
  Kestrival::FeatureArray disassembly(row, 0, 1000);
  Kestrival::FeatureArray entropy(row, 1000, 4);
  testing::internal::CaptureStdout();
  Kestrival::Dissassemble::extract(unparsed, disassembly);
  Kestrival::Entropy::extract(unparsed, entropy);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error at PeParser.GetPointer(0) \nerror at PeParser.GetPointer(0) \n");
  EXPECT_EQ(Values(row.begin(), row.begin() + 1000), Values(1000, -1));
  EXPECT_EQ(Values(row.begin() + 1000, row.end()), Values(4, 0));
  EXPECT_EQ(disassembly.cursor, 1000);
  EXPECT_EQ(entropy.cursor, 4);
}

// Offsets at which objdump starts an instruction in the bytes, decoded as 32-bit code.
std::vector<std::uint64_t> objdumpStarts(const std::string& file) {
  std::vector<std::uint64_t> starts;
  const std::string command = "objdump -D -b binary -m i386 --insn-width=16 '" + file + "'";
  FILE* pipe = popen(boundedCommand(command).c_str(), "r");
  if (!pipe) return starts;
  static const std::regex line(R"(^\s*([0-9a-f]+):\t[0-9a-f ]+\t)");
  char buffer[512];
  std::smatch m;
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    const std::string text(buffer);
    if (std::regex_search(text, m, line)) starts.push_back(std::stoull(m[1].str(), nullptr, 16));
  }
  pclose(pipe);
  return starts;
}

TEST(PeDisassemblyFeatureTest, InstructionStartsAgreeWithObjdumpOnRealEntryCode) {
  if (runBounded("command -v objdump >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "objdump is not installed (binutils, tools/setup.sh --tests)";
  std::vector<std::string> files = mingwRuntimeDlls(true, true);
  for (const std::string& f : installedPeFiles()) files.push_back(f);
  if (files.empty()) GTEST_SKIP() << "no PE files installed (tools/setup.sh --tests)";
  TempDir dir;
  int walked = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<std::uint8_t> bytes = fileBytes(path);
    const Values v = groupValues(bytes, "Dissassemble");
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), PeParser::kValid);
    std::uint64_t offset = 0, available = 0;
    if (!pe.RvaToOffset(pe.addressOfEntryPoint(), offset, &available)) continue;
    // The code the walk can reach, with objdump decoding the same bytes as 32-bit code.
    const std::string code = dir.path() + "/entry.bin";
    ASSERT_TRUE(writeFile(
        code, std::vector<std::uint8_t>(
                  bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(offset + std::min<std::uint64_t>(available, 2000)))));
    const std::vector<std::uint64_t> starts = objdumpStarts(code);
    std::uint64_t at = 0;
    int i = 0;
    for (; i < 100 && v[10 * i] != -1; ++i) {
      ASSERT_LT(static_cast<std::size_t>(i), starts.size());
      EXPECT_EQ(at, starts[static_cast<std::size_t>(i)]) << "instruction " << i;
      at += static_cast<std::uint64_t>(v[10 * i]);
    }
    // Short of a hundred, the walk ends only within 16 bytes of the region's end.
    if (i < 100) {
      EXPECT_LT(available - at, 16u);
    }
    ++walked;
  }
  EXPECT_GT(walked, 0);
}

}  // namespace
