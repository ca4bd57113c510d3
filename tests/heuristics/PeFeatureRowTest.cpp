// The whole PE feature row over real images, checked against an independent PE reader
// (python3-pefile) and an independent recomputation of the section entropies, and scored by the
// PE model against an independent evaluation of the same trees.
#include "common/BoundedCommand.h"
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "parsers/pe/PeParser.h"
#include "parsers/support/PeDirectoryImage.h"
#include "parsers/support/PeImageBuilder.h"
#include "parsers/support/PeView.h"
#include "foundation/UniqueFd.h"
#include "scanner/core/FileScanResult.h"
#include "heuristics/PeFeatureExtractor.h"
#include "heuristics/PeModel.h"
#include "heuristics/SectionByteCounts.h"
#include "heuristics/support/ModelEntryBuilder.h"
#include "heuristics/support/PeFeatureFixture.h"

namespace {

constexpr int kBasicPe = 34;
constexpr int kEntropy = 639;
constexpr int kImageBase = 1691;
constexpr int kLoadFlags = 1692;
constexpr int kRvaCount = 1693;

// The machine's PE files plus builder images written next to the test, PE32 and PE32+.
std::vector<std::string> corpus(const TempDir& dir) {
  std::vector<std::string> files = mingwRuntimeDlls(true, true);
  for (const std::string& f : installedPeFiles()) files.push_back(f);
  PeDirectoryImage withDirectories(false);
  withDirectories.addImports({{"KERNEL32.dll", {{"ExitProcess", 1, 0}}}});
  withDirectories.addRelocations({{0x1000, 4}});
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> built = {
      {"typical32.exe", buildPeImage(typicalImage(false))},
      {"typical64.exe", buildPeImage(typicalImage(true))},
      {"directories.exe", withDirectories.build()},
  };
  for (const auto& [name, bytes] : built) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_TRUE(writeFile(path, bytes));
    files.push_back(path);
  }
  return files;
}

TEST(PeFeatureRowTest, EveryCorpusImageGivesAFullRowWhoseHeaderAndEntropyValuesAgreeWithIndependentReaders) {
  TempDir dir;
  const std::vector<std::string> files = corpus(dir);
  const auto view = runPeReaderScript("tests/heuristics/support/pe_feature_view.py", files);
  if (!view) GTEST_SKIP() << "python3-pefile is not installed (tools/setup.sh --tests)";
  ASSERT_TRUE(view->is_array() && view->size() == files.size());
  if (mingwRuntimeDlls(true, true).empty())
    ADD_FAILURE() << "the cross-compiler runtime DLLs are missing (tools/setup.sh --tests)";

  const PeFeatureExtractor extractor;
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f]);
    const std::vector<std::uint8_t> bytes = pe_features::fileBytes(files[f]);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), PeParser::kValid);
    std::vector<std::int64_t> row;
    ASSERT_NO_THROW(row = extractor.extract(pe));  // every group fills exactly its region
    ASSERT_EQ(row.size(), 1750u);

    const nlohmann::json& expected = (*view)[f];
    const auto& header = expected["header"];
    ASSERT_EQ(header.size(), 62u);
    for (int i = 0; i < 62; ++i) EXPECT_EQ(row[kBasicPe + i], header[i].get<std::int64_t>()) << "BasicPE value " << i;
    const auto& directories = expected["directories"];
    for (std::size_t i = 0; i < 16; ++i) {
      const bool present = i < directories.size() &&
                           (directories[i][0].get<std::uint32_t>() != 0 || directories[i][1].get<std::uint32_t>() != 0);
      // Real images keep their directories inside one mapped region, so the sizes the parser
      // normalised equal the stored ones; a stored size of 0 becomes the bytes its region holds.
      const std::int64_t stored = present ? directories[i][1].get<std::int64_t>() : -1;
      if (stored == 0)
        EXPECT_GT(row[kBasicPe + 62 + i], 0) << "directory " << i;
      else
        EXPECT_EQ(row[kBasicPe + 62 + i], stored) << "directory " << i;
    }
    EXPECT_EQ(row[kImageBase], expected["image_base_low"].get<std::uint32_t>() == 0x400000u ? 0 : 1);
    EXPECT_EQ(row[kLoadFlags], expected["loader_flags"].get<std::uint32_t>() != 0 ? 1 : 0);
    EXPECT_EQ(row[kRvaCount], expected["rva_count"].get<std::uint32_t>() > 16 ? 1 : 0);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(row[kEntropy + i], expected["entropy"][i].get<std::int64_t>()) << "Entropy " << i;
  }
}

// Reading section bytes through the file's descriptor, or taking counts a pass over the file
// gathered, must give the row the mapped bytes give; a descriptor that holds fewer bytes than the
// image, or counts missing some of a section, fall back to them.
TEST(PeFeatureRowTest, ReadingThroughTheDescriptorGivesTheSameRow) {
  TempDir dir;
  std::vector<std::string> files = corpus(dir);
  // Section ranges from the image itself: one inside another, two sharing their start and one
  // straddling both; and more sections than the pass gathers counts for.
  PeImageSpec overlapping = typicalImage(false);
  overlapping.sections = {
      {".a", 0x1000, 0x600, 0x600, 0x400, {}, true},
      {".b", 0x2000, 0x200, 0x200, 0x400, {}, false},
      {".c", 0x3000, 0x400, 0x400, 0x500, {}, false},
  };
  PeImageSpec many = typicalImage(false);
  many.sizeOfHeaders = 0x800;
  many.sections.clear();
  for (std::uint32_t i = 0; i < SectionByteCounts::kMaxSections + 1; ++i)
    many.sections.push_back({".s" + std::to_string(i), 0x1000 * (i + 1), 0x200, 0x200, 0x800 + 0x200 * i, {}, true});
  for (const auto& [name, spec] : {std::pair{"overlapping.exe", overlapping}, std::pair{"many.exe", many}}) {
    files.push_back(dir.path() + "/" + name);
    ASSERT_TRUE(writeFile(files.back(), buildPeImage(spec)));
  }
  const std::string empty = dir.path() + "/empty";
  ASSERT_TRUE(writeFile(empty, {}));
  UniqueFd short_(::open(empty.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(short_.valid());
  const PeFeatureExtractor extractor;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::vector<std::uint8_t> bytes = pe_features::fileBytes(file);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), PeParser::kValid);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const std::vector<std::int64_t> mapped = extractor.extract(pe);
    EXPECT_EQ(extractor.extract(pe, fd.get()), mapped);
    EXPECT_EQ(extractor.extract(pe, short_.get()), mapped);

    // Section counts gathered by the digest pass, or from odd pieces; with the last piece
    // missing, the sections it held are counted by the group itself.
    SectionByteCounts fromPass(pe), odd(pe), partial(pe);
    FileScanResult result;
    ASSERT_TRUE(result.hashDescriptor(
        fd.get(), false,
        [&fromPass](std::uint64_t at, const std::uint8_t* b, std::size_t n) { fromPass.add(at, b, n); }));
    constexpr std::size_t kPiece = 4093;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, bytes.size() - at);
      odd.add(at, bytes.data() + at, n);
      if (at + n < bytes.size()) partial.add(at, bytes.data() + at, n);
    }
    if (file == files.back()) {
      EXPECT_TRUE(fromPass.empty());
    } else if (file == files[files.size() - 2]) {
      for (std::int32_t i = 0; i < 3; ++i) EXPECT_NE(fromPass.counts(i), nullptr) << "section " << i;
    }
    EXPECT_EQ(extractor.extract(pe, -1, &fromPass), mapped);
    EXPECT_EQ(extractor.extract(pe, -1, &odd), mapped);
    EXPECT_EQ(extractor.extract(pe, short_.get(), &partial), mapped);
  }
}

// Real rows through trees that split on real feature values: columns that vary over the corpus,
// thresholds at or between the values images hold there, a non-trivial standardisation, a filter
// stage, two level stages and a second opinion. The verdicts must be those an independent
// evaluation of the same entries (support/pe_tree_eval.py) gives for the same rows.
TEST(PeFeatureRowTest, RealRowsScoreAsAnIndependentEvaluationOfTheSameTrees) {
  using namespace modelbuild;
  if (runBounded("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  const std::vector<std::string> files = corpus(dir);
  const PeFeatureExtractor extractor;
  std::vector<std::vector<std::uint8_t>> images;
  std::vector<std::vector<std::int64_t>> rows;
  for (const std::string& file : files) {
    images.push_back(pe_features::fileBytes(file));
    PeParser pe;
    ASSERT_EQ(pe.Attach(images.back().data(), images.back().size()), PeParser::kValid) << file;
    rows.push_back(extractor.extract(pe));
  }

  constexpr int kWidth = 1750;
  std::vector<double> mean(kWidth), std(kWidth);
  for (int i = 0; i < kWidth; ++i) {
    mean[static_cast<std::size_t>(i)] = 3.0 * (i % 7);
    std[static_cast<std::size_t>(i)] = 1.5 + (i % 5);  // thirds and sevenths: the rounding matters
  }
  // The standardised values images hold in a column, distinct and sorted.
  auto valuesAt = [&](int column) {
    std::set<double> seen;
    for (const auto& row : rows)
      seen.insert(
          (static_cast<double>(row[static_cast<std::size_t>(column)]) - mean[static_cast<std::size_t>(column)]) /
          std[static_cast<std::size_t>(column)]);
    return std::vector<double>(seen.begin(), seen.end());
  };
  std::vector<int> varied;
  for (int column = 0; column < kWidth; ++column)
    if (valuesAt(column).size() >= 4) varied.push_back(column);
  ASSERT_GE(varied.size(), 8u);
  std::vector<int> columns;
  for (std::size_t k = 0; k < 8; ++k) columns.push_back(varied[k * varied.size() / 8]);
  // Halfway between two neighbouring values: at index at (0 .. 1) of the column's values.
  auto cut = [&](int column, double at) {
    const std::vector<double> v = valuesAt(column);
    const std::size_t i = std::min(v.size() - 2, static_cast<std::size_t>(at * static_cast<double>(v.size() - 1)));
    return (v[i] + v[i + 1]) / 2;
  };
  // Exactly a value an image holds, kept to five decimals as the standardised row is: that image
  // takes the first branch under sense 0 only if the row is standardised and rounded as specified.
  auto held = [&](int column, double at) {
    const std::vector<double> v = valuesAt(column);
    return std::round(v[static_cast<std::size_t>(at * static_cast<double>(v.size() - 1))] * 100000.0) / 100000.0;
  };
  auto tree = [&](int t) {
    const int a = columns[static_cast<std::size_t>(t % 8)], b = columns[static_cast<std::size_t>((t + 3) % 8)],
              c = columns[static_cast<std::size_t>((t + 5) % 8)];
    const double leaf = 0.4 + 0.2 * (t % 4);
    return Tree{{split(a, t % 2, held(a, 0.5), true, 1, true, 2), split(b, 0, cut(b, 0.4), false, leaf, false, -leaf),
                 split(c, 1, cut(c, 0.6), false, -0.5 * leaf, false, 1.5 * leaf)}};
  };
  auto levelStage = [&](int first, int count, double final) {
    Stage stage{0.1, 0.35, 0.5, 0.65, final, {}};
    for (int t = first; t < first + count; ++t) stage.trees.push_back(tree(t));
    return stage;
  };
  TreeEntry t1;
  t1.layer = 2;
  t1.fc = kWidth;
  // Images at the lowest value of the filter column are let through at probability 0.05 only.
  t1.filter = {Stage{0, 0, 0, 0, 0.5, {Tree{{stump(columns[1], cut(columns[1], 0), 3, -3)}}}}};
  t1.level = {levelStage(0, 4, 0.93), levelStage(4, 4, 0.97)};
  t1.mean = mean;
  t1.std = std;
  TreeEntry s = t1;
  s.filter.clear();
  s.level = {levelStage(2, 3, 0.6)};

  std::string rowText;
  for (const auto& row : rows) {
    for (const std::int64_t v : row) rowText += std::to_string(v) + " ";
    rowText += "\n";
  }
  auto entryText = [](const std::vector<double>& values) {
    std::string text;
    char buffer[40];
    for (const double v : values) {
      std::snprintf(buffer, sizeof buffer, "%.17g\n", v);
      text += buffer;
    }
    return text;
  };
  const std::vector<double> t1Values = treeEntry(Layout::Pe, t1), sValues = treeEntry(Layout::Pe, s);
  const std::string command = "python3 " + std::string(VEXO_SOURCE_DIR) + "/tests/heuristics/support/pe_tree_eval.py " +
                              dir.write("rows", rowText) + " t:" + dir.write("t1", entryText(t1Values)) +
                              " s:" + dir.write("s", entryText(sValues));
  FILE* pipe = ::popen(boundedCommand(command).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::pair<int, int>> expected(rows.size());
  for (auto& [level, second] : expected) ASSERT_EQ(std::fscanf(pipe, "%d %d", &level, &second), 2);
  ASSERT_EQ(::pclose(pipe), 0);

  PeModel model;
  model.setPath(dir.path() + "/model_mft");
  ASSERT_TRUE(model.loadTreeModel(t1Values.data(), t1Values.size(), 0, 1));
  ASSERT_TRUE(model.loadTreeModel(sValues.data(), sValues.size(), 1, 1));
  std::set<int> levels, seconds;
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f]);
    PeParser pe;
    ASSERT_EQ(pe.Attach(images[f].data(), images[f].size()), PeParser::kValid);
    PeModel::Versions versions;
    const ModelVerdict verdict = model.classify(1, nullptr, pe, false, false, &versions);
    EXPECT_EQ(verdict.level, expected[f].first);
    EXPECT_EQ(static_cast<int>(verdict.value), expected[f].second);
    EXPECT_EQ(versions.tree, 2);
    if (verdict.level > 1) {
      EXPECT_EQ(verdict.name.find("Win64") != std::string::npos, pe.magic() == 0x20B) << verdict.name;
    }
    levels.insert(expected[f].first);
    seconds.insert(expected[f].second);
  }
  // The trees must tell the images apart, or the comparison shows nothing about the row.
  EXPECT_GE(levels.size(), 3u);
  EXPECT_EQ(seconds.size(), 2u);
}

}  // namespace
