/*
 * Checks how the signature configuration record is saved, loaded and refused, and how the emulator
 * checksum is derived from it. The file is seven little-endian 32-bit words, 28 bytes in all, with
 * each byte XORed with one key. A new record goes through setPath, create, the setters and save;
 * an existing one through setPath and load.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "scanner/support/ScannerTestSupport.h"
#include "signatures/SignatureConfig.h"

namespace {

std::vector<uint8_t> scrambledWords(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    // Low byte first: 4500000 is 0x0044AA20 and goes out as 20, AA, 44, 00, each XORed with the
    // key.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)) ^ SignatureConfig::kFileKey);
  }
  return out;
}

class SignatureConfigTest : public ::testing::Test {
 protected:
  bool loadFrom(const std::vector<uint8_t>& bytes, SignatureConfig& config) {
    // The counter gives each call a fresh file name, so no case can load what an earlier one
    // wrote. setPath gets the name without "_mc.dat", because it appends that itself.
    const std::string other = dir.file("other" + std::to_string(copies++) + "_cfg");
    writeBytes(other + "_mc.dat", bytes);
    config.setPath(other);
    return config.load();
  }

  TempDir dir;
  std::string base = dir.file("vexo_004_ab_cfg");
  int copies = 0;
};

TEST_F(SignatureConfigTest, SavesTheExactScrambledLayout) {
  SignatureConfig config;
  config.setPath(base);
  EXPECT_EQ(config.path(), base + "_mc.dat");
  ASSERT_TRUE(config.create());
  config.setHeurVersion(7);
  config.setApplicationControlCategoryVersion(9);
  ASSERT_TRUE(config.save());
  // Without the emulator keys the defaults are what is saved.
  EXPECT_EQ(readBytes(base + "_mc.dat"), scrambledWords({4, 28, 4500000, 20, 7, 0, 9}));

  SignatureConfig loaded;
  loaded.setPath(base);
  ASSERT_TRUE(loaded.exists());
  ASSERT_TRUE(loaded.load());
  EXPECT_TRUE(loaded.loaded());
  EXPECT_EQ(loaded.emulatorMaxInsCount(), 4500000u);
  EXPECT_EQ(loaded.emulatorMaxAllocs(), 20u);
  EXPECT_EQ(loaded.heurVersion(), 7u);
  EXPECT_EQ(loaded.applicationControlCategoryVersion(), 9u);

  // A loaded record never writes its file again.
  loaded.setHeurVersion(99);
  // save still reports success here, so its result does not tell whether the file was written.
  ASSERT_TRUE(loaded.save());
  EXPECT_EQ(readBytes(base + "_mc.dat"), scrambledWords({4, 28, 4500000, 20, 7, 0, 9}));
}

TEST_F(SignatureConfigTest, DamagedFilesAreRefused) {
  // The second word, 28, matches the size of the whole file. The sixth word may go up to 131072
  // inclusive. The other cases each break the length, the version or the scrambling.
  const std::vector<uint8_t> good = scrambledWords({4, 28, 1, 2, 3, 131072, 5});
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool loads;
  } cases[] = {
      {"reserved word at its limit", good, true},
      {"reserved word above its limit", scrambledWords({4, 28, 1, 2, 3, 131073, 5}), false},
      {"one byte appended", longer, false},
      {"one byte cut off", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"other version", scrambledWords({3, 28, 1, 2, 3, 0, 5}), false},
      {"plain words", std::vector<uint8_t>{4, 0, 0, 0, 28, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SignatureConfig config;
    EXPECT_EQ(loadFrom(c.bytes, config), c.loads) << c.what;
    EXPECT_EQ(config.loaded(), c.loads) << c.what;
  }
  // Tries each shorter length from 0 to 27 bytes, so a file cut at a word border is refused as
  // well.
  for (size_t n = 0; n < good.size(); ++n) {
    SignatureConfig config;
    EXPECT_FALSE(loadFrom(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)), config)) << n;
  }
}

TEST_F(SignatureConfigTest, EmulatorCrcFollowsTheEmulatorSettings) {
  // Builds the expected value on its own: a CRC-32 over the instruction limit, the allocation
  // limit and the heuristic version as 12 unscrambled little-endian bytes. Byte i = 5, for
  // example, is word 1 shifted right by 8.
  auto crcOf = [](uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t words[3] = {a, b, c};
    uint8_t bytes[12];
    for (int i = 0; i < 12; ++i) bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    return static_cast<uint32_t>(crc32(0L, bytes, 12));
  };
  SignatureConfig config;
  // The defaults count even though neither create nor load has been called.
  EXPECT_EQ(config.emulatorSettingsCrc(), crcOf(4500000, 20, 0));
  config.setHeurVersion(5);
  EXPECT_EQ(config.emulatorSettingsCrc(), crcOf(4500000, 20, 5));
  config.setEmulatorMaxAllocs(30);
  config.setEmulatorMaxInsCount(1);
  EXPECT_EQ(config.emulatorSettingsCrc(), crcOf(1, 30, 5));
  // The category version is not part of the checksum, so changing it must leave the value as it
  // was.
  config.setApplicationControlCategoryVersion(77);
  EXPECT_EQ(config.emulatorSettingsCrc(), crcOf(1, 30, 5));
}

}  // namespace
