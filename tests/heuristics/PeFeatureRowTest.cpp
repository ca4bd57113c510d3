// The whole PE feature row over real images, checked against an independent PE reader
// (python3-pefile) and an independent recomputation of the section entropies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engines/pe/PeParser.h"
#include "engines/support/PeDirectoryImage.h"
#include "engines/support/PeImageBuilder.h"
#include "engines/support/PeView.h"
#include "heuristics/PeFeatureExtractor.h"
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
  if (!view) GTEST_SKIP() << "python3-pefile is not installed (tools/setup.sh)";
  ASSERT_TRUE(view->is_array() && view->size() == files.size());
  if (mingwRuntimeDlls(true, true).empty()) ADD_FAILURE() << "the cross-compiler runtime DLLs are missing (tools/setup.sh)";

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
      if (stored == 0) EXPECT_GT(row[kBasicPe + 62 + i], 0) << "directory " << i;
      else EXPECT_EQ(row[kBasicPe + 62 + i], stored) << "directory " << i;
    }
    EXPECT_EQ(row[kImageBase], expected["image_base_low"].get<std::uint32_t>() == 0x400000u ? 0 : 1);
    EXPECT_EQ(row[kLoadFlags], expected["loader_flags"].get<std::uint32_t>() != 0 ? 1 : 0);
    EXPECT_EQ(row[kRvaCount], expected["rva_count"].get<std::uint32_t>() > 16 ? 1 : 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(row[kEntropy + i], expected["entropy"][i].get<std::int64_t>()) << "Entropy " << i;
  }
}

}  // namespace
