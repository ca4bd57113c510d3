/*
 * Checks an index that finds registered 512-, 1024- and 2048-byte windows inside a buffer by
 * checksum and MD5. The helpers build deterministic data, register a window under a checksum
 * computed independently of the class, and turn scan hits into (id, offset) pairs that can be
 * compared in order. Registration has to come before the first scan, because a scan finalises the
 * index and later adds return 0. The remaining tests cover colliding checksums and a save and load
 * round trip, including damaged input.
 */
#include "engines/matcher/RollingChecksumIndex.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "foundation/Md5Digest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One generator draw per byte, so the same seed gives the same leading bytes whatever n is. The
// window tests depend on this.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The checksum written from its definition: s1 the byte sum, s2 the sum weighted n..1.
uint32_t definitionChecksum(const uint8_t* d, size_t n) {
  // Sums are kept in 64 bits and reduced only at the end. For bytes 1, 2, 3: s1 = 6 and s2 = 3*1 +
  // 2*2 + 1*3 = 10, giving 0x000A0006.
  uint64_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    s1 += d[i];
    s2 += (n - i) * d[i];
  }
  return static_cast<uint32_t>((s2 % 65536) << 16 | (s1 % 65536));
}

// Returns the id from add, or 0 when the index refuses the window. A nonzero registeredAs changes
// only the size passed to add; checksum and digest still cover size bytes. The caller must keep
// offset + size within data, as nothing here checks it.
int32_t registerWindow(RollingChecksumIndex& idx, const Bytes& data, size_t offset, int32_t size,
                       int32_t registeredAs = 0) {
  uint8_t digest[16];
  md5Digest(digest, data.data() + offset, size);
  return idx.add(registeredAs ? registeredAs : size, definitionChecksum(data.data() + offset, size), digest);
}

// Keeps the hits in the order scan delivers them, so comparing the result also checks their order.
std::vector<std::pair<int32_t, int32_t>> scanPairs(RollingChecksumIndex& idx, const Bytes& data) {
  std::vector<RollingHit> hits;
  idx.scan(data.data(), static_cast<int32_t>(data.size()), hits);
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const RollingHit& h : hits) out.emplace_back(h.rollingId, h.offset);
  return out;
}

TEST(RollingChecksumIndex, ChecksumFollowsItsDefinition) {
  const Bytes d = randomBytes(2048, 1);
  for (size_t n : {1u, 2u, 512u, 1024u, 2048u})
    EXPECT_EQ(RollingChecksumIndex::checksum(d.data(), n), definitionChecksum(d.data(), n)) << n;
  // For 2048 bytes of 0xFF, s1 is 522240 and s2 is 535034880; reduced modulo 65536 they give
  // 0xFC00F800.
  const Bytes ff(2048, 0xFF);  // both halves wrap
  EXPECT_EQ(RollingChecksumIndex::checksum(ff.data(), 2048), definitionChecksum(ff.data(), 2048));
}

struct WindowCase {
  const char* name;
  size_t dataSize;
  std::vector<std::pair<size_t, int32_t>> registered;  // (offset, size) in the data
  std::vector<std::pair<size_t, int32_t>> expected;    // (index into registered, offset)
};

class RollingWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(RollingWindows, FindsExactlyTheWindowsThatFit) {
  const WindowCase& c = GetParam();
  const Bytes data = randomBytes(c.dataSize, 7);
  // Taking windows from the longer buffer lets a case register one that overruns the data: offset
  // 989 with size 512 ends at 1501, one byte past a 1500-byte input, and must not be found.
  const Bytes source = randomBytes(4096, 7);  // same seed: the data is a prefix of it
  RollingChecksumIndex idx;
  std::vector<int32_t> ids;
  for (auto [offset, size] : c.registered) ids.push_back(registerWindow(idx, source, offset, size));
  std::vector<std::pair<int32_t, int32_t>> want;
  // Expected entries name a position in registered, which is translated here to the id that add
  // returned.
  for (auto [which, offset] : c.expected) want.emplace_back(ids[which], static_cast<int32_t>(offset));
  EXPECT_EQ(scanPairs(idx, data), want);
}

// GoogleTest picks this up by its name and signature, so a failure shows the case name instead of
// a raw byte dump.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Sizes, RollingWindows,
    ::testing::Values(WindowCase{"511_bytes_nothing", 511, {{0, 512}}, {}},
                      WindowCase{"512_bytes_one_window", 512, {{0, 512}, {1, 512}}, {{0, 0}}},
                      // 1500 bytes: 512-byte windows at 0..988, 1024-byte ones at 0..476, no 2048-byte one;
                      // hits come size by size, each by offset.
                      WindowCase{"1500_bytes",
                                 1500,
                                 {{988, 512}, {476, 1024}, {0, 512}, {989, 512}, {477, 1024}, {0, 2048}, {300, 512}},
                                 {{2, 0}, {6, 300}, {0, 988}, {1, 476}}},
                      WindowCase{
                          "2048_whole", 2048, {{0, 2048}, {1024, 1024}, {1536, 512}}, {{2, 1536}, {1, 1024}, {0, 0}}}),
    [](const ::testing::TestParamInfo<WindowCase>& i) { return std::string(i.param.name); });

TEST(RollingChecksumIndex, SizeIsPartOfTheWindow) {
  const Bytes data = randomBytes(3000, 3);
  RollingChecksumIndex idx;
  // The checksum and digest of a 512-byte window registered as a 1024-byte one is never found.
  EXPECT_GT(registerWindow(idx, data, 100, 512, 1024), 0);
  EXPECT_TRUE(scanPairs(idx, data).empty());
  EXPECT_EQ(registerWindow(idx, data, 0, 512, 4096), 0);
  EXPECT_EQ(registerWindow(idx, data, 0, 512, 0x7FFFFFFF), 0);
}

TEST(RollingChecksumIndex, EqualChecksumsOnlyFirstIsCompared) {
  const Bytes data = randomBytes(1000, 5);
  RollingChecksumIndex idx;
  uint8_t wrong[16] = {1};
  const uint32_t key = definitionChecksum(data.data() + 10, 512);
  // The decoy shares size and checksum with the real window but has a wrong digest. Being added
  // first, it is the one compared, so the real window behind it stays unfound.
  const int32_t decoy = idx.add(512, key, wrong);
  const int32_t real = registerWindow(idx, data, 10, 512);
  EXPECT_EQ(decoy, 1);
  EXPECT_EQ(real, 2);
  EXPECT_TRUE(scanPairs(idx, data).empty());

  // With two identical registrations the ids differ, yet only the first is reported, and once.
  RollingChecksumIndex twice;
  const int32_t first = registerWindow(twice, data, 20, 512);
  const int32_t second = registerWindow(twice, data, 20, 512);
  EXPECT_NE(first, second);
  EXPECT_EQ(scanPairs(twice, data), (std::vector<std::pair<int32_t, int32_t>>{{first, 20}}));
}

TEST(RollingChecksumIndex, FinalisedRefusesAddsAndEmptyFindsNothing) {
  const Bytes data = randomBytes(5000, 9);
  RollingChecksumIndex empty;
  // Even with nothing registered, the scan finalises the index, which is why the add below returns
  // 0.
  EXPECT_TRUE(scanPairs(empty, data).empty());
  EXPECT_TRUE(empty.finalized());
  EXPECT_EQ(registerWindow(empty, data, 0, 512), 0);
}

TEST(RollingChecksumIndex, SaveLoadRoundTripAndRecomputedBuckets) {
  const Bytes data = randomBytes(6000, 11);
  RollingChecksumIndex idx;
  // The window at 5488 ends exactly at byte 6000, the last position where 512 bytes fit.
  for (size_t off : {0u, 777u, 3000u, 5488u}) registerWindow(idx, data, off, 512);
  for (size_t off : {5u, 4000u}) registerWindow(idx, data, off, 1024);
  registerWindow(idx, data, 2222, 2048);
  const auto want = scanPairs(idx, data);
  ASSERT_EQ(want.size(), 7u);

  std::vector<uint8_t> block;
  idx.save(block);
  ASSERT_EQ(block.size(), 786444u + 3 * 4 + 7 * 24 + 4);
  {
    RollingChecksumIndex loaded;
    BoundedReader r(block.data(), block.size());
    ASSERT_TRUE(loaded.load(r));
    EXPECT_EQ(r.position(), block.size());
    // Seven windows took ids 1 to 7, so a loaded index must continue at 8.
    EXPECT_EQ(loaded.nextId(), 8u);
    EXPECT_EQ(scanPairs(loaded, data), want);
  }
  {
    // Damaged bucket tables do not matter: they are rebuilt from the entries.
    std::vector<uint8_t> damaged = block;
    // Sets the low and high bytes of each little-endian word, making it a huge positive value that
    // would index far out of range if it were used.
    for (size_t i = 0; i < 786444; i += 4) damaged[i] = 0xFF, damaged[i + 3] = 0x7F;
    RollingChecksumIndex loaded;
    BoundedReader r(damaged.data(), damaged.size());
    ASSERT_TRUE(loaded.load(r));
    EXPECT_EQ(scanPairs(loaded, data), want);
  }
  // Every truncation past the buckets (and a spread of those inside them) is refused.
  for (size_t cut = 0; cut < block.size(); cut += (cut < 786444 ? 4099 : 1)) {
    RollingChecksumIndex loaded;
    BoundedReader r(block.data(), cut);
    ASSERT_FALSE(loaded.load(r)) << cut;
    EXPECT_TRUE(scanPairs(loaded, data).empty());
  }
  // A count larger than the block is refused before anything is allocated for it.
  std::vector<uint8_t> huge = block;
  // Writes 0x7FFFFFFF, little-endian, into the count that directly follows the bucket tables.
  huge[786444] = 0xFF, huge[786445] = 0xFF, huge[786446] = 0xFF, huge[786447] = 0x7F;
  RollingChecksumIndex loaded;
  BoundedReader r(huge.data(), huge.size());
  EXPECT_FALSE(loaded.load(r));
}

}  // namespace
