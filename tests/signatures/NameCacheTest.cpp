/*
 * Exercises a cache that packs names into compressed blocks in one file and describes the blocks
 * in a second, index file. A name's id is its byte offset in the stream of records, each a 4-byte
 * length followed by the text. Writing goes through setPath, create, addName and finish; lookups
 * give empty names until finish, and another object can then load the same two files. The tests
 * cover ids, tags, block limits and damage, part of which load refuses and part of which shows up
 * only as empty names.
 */
#include <gtest/gtest.h>

#include <random>

#include "scanner/support/ScannerTestSupport.h"
#include "signatures/NameCache.h"

namespace {

class NameCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache.setPath(base);
    ASSERT_TRUE(cache.create());
  }
  // Takes the name by value because addName may rewrite the string it is given.
  uint32_t add(std::string name, const std::string& tag = "") { return cache.addName(name, tag); }

  // Declared before base, whose initializer uses it. Members are destroyed in reverse order, so
  // the cache goes before its directory.
  TempDir dir;
  std::string base = dir.file("vexo_004_ab_nc");
  NameCache cache;
};

TEST_F(NameCacheTest, NamesRoundTripAcrossBlocks) {
  // About 2.5 blocks of 4 MiB.
  std::vector<std::pair<uint32_t, std::string>> stored;
  for (int i = 0; i < 50000; ++i) {
    // The running number at the end makes each name unique, so a lookup that lands on a wrong
    // record cannot match by chance.
    std::string name = "Trojan.Family" + std::to_string(i % 97) + "." + std::string(150 + i % 50, 'a' + i % 26) + "." +
                       std::to_string(i + 1);
    stored.emplace_back(add(name), name);
  }
  ASSERT_TRUE(cache.finish());
  EXPECT_EQ(cache.blockCount(), 3u);
  EXPECT_EQ(stored[0].first, 0u);

  NameCache loaded;
  loaded.setPath(base);
  ASSERT_TRUE(loaded.exists());
  ASSERT_TRUE(loaded.load());
  for (const auto& [id, name] : stored) {
    ASSERT_EQ(cache.nameOf(id), name) << id;
    ASSERT_EQ(loaded.nameOf(id), name) << id;
  }
  // A few lookups in an order that jumps between blocks, each jump inflating another block.
  std::mt19937 random(7);
  for (int k = 0; k < 24; ++k) {
    const auto& [id, name] = stored[random() % stored.size()];
    ASSERT_EQ(loaded.nameOf(id), name) << id;
  }
}

TEST_F(NameCacheTest, IdsTagsAndReservedNames) {
  EXPECT_EQ(add("abc"), 0u);
  // The record of "abc" takes 4 + 3 = 7 bytes, so the next id is 7.
  EXPECT_EQ(add("second"), 7u);
  EXPECT_EQ(add("whitelist.cache"), NameCache::kWhitelistCacheId);
  EXPECT_EQ(add("!!WL"), NameCache::kWhitelistSigdbId);
  const uint32_t tagged = add("Exploit.Pdf.3", "pdf");
  const uint32_t threeCommas = add("a,b", "t");
  // 512 characters is the longest name that can be read back. The 513-character one still gets an
  // id but reads as empty, and the name after it must be unaffected.
  const uint32_t long513 = add(std::string(513, 'L'));
  const uint32_t long512 = add(std::string(512, 'M'));

  // A name starting with "acc." in either case gets its values appended, joined by bars. "ACCX"
  // lacks the dot and stays as it is despite its value, and so does "acc.x" with no values.
  struct AccCase {
    std::string name;
    std::vector<uint32_t> values;
    std::string stored;
  } accCases[] = {
      {"ACC.x", {3, 17}, "ACC.x.3|17"},
      {"acc.x", {1, 2}, "acc.x.1|2"},
      {"acc.x", {}, "acc.x"},
      {"ACCX", {1}, "ACCX"},
  };
  std::vector<uint32_t> accIds;
  for (auto& c : accCases) {
    std::string name = c.name;
    accIds.push_back(cache.addName(name, "", static_cast<int>(c.values.size()), c.values.data()));
    EXPECT_EQ(name, c.stored);
  }
  ASSERT_TRUE(cache.finish());

  struct Case {
    uint32_t id;
    std::string name;
    std::string nameWithoutTag;
    std::string tag;
  } cases[] = {
      {0, "abc", "abc", "keep"},
      {7, "second", "second", "keep"},
      {NameCache::kWhitelistCacheId, "whitelist.cache", "whitelist.cache", "keep"},
      {NameCache::kWhitelistSigdbId, "whitelist.sigdb", "whitelist.sigdb", "keep"},
      {tagged, "v2,pdf,Exploit.Pdf.3", "Exploit.Pdf.3", "pdf"},
      {threeCommas, "v2,t,a,b", "v2,t,a,b", "keep"},  // four pieces: returned whole
      {long513, "", "", "keep"},
      {long512, std::string(512, 'M'), std::string(512, 'M'), "keep"},
      {accIds[0], "ACC.x.3|17", "ACC.x.3|17", "keep"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache.nameOf(c.id), c.name) << c.id;
    // The preset shows that a name without a separable tag leaves the caller's string untouched.
    std::string tag = "keep";
    EXPECT_EQ(cache.nameAndTagOf(c.id, tag), c.nameWithoutTag) << c.id;
    EXPECT_EQ(tag, c.tag) << c.id;
  }
  // Ids at or beyond the end of the names.
  const uint32_t end = accIds.back() + 4 + 4;
  EXPECT_EQ(cache.nameOf(end), "");
  EXPECT_EQ(cache.nameOf(end + 1000), "");
  EXPECT_EQ(cache.nameOf(NameCache::kNotStoredId), "");
}

TEST_F(NameCacheTest, BlockBoundary) {
  struct Case {
    uint32_t secondLength;
    uint32_t blocks;
  } cases[] = {{10, 1}, {11, 2}};
  for (const auto& c : cases) {
    NameCache boundary;
    boundary.setPath(dir.file("b" + std::to_string(c.secondLength)));
    ASSERT_TRUE(boundary.create());
    // The first record leaves room for exactly a 10-byte second name in the 4194303-byte block.
    std::string first(NameCache::kMaxBlockFill - 4 - (4 + 10), 'f');
    std::string second(c.secondLength, 's');
    EXPECT_EQ(boundary.addName(first, ""), 0u);
    // The id is the same in both cases, so starting a new block leaves no gap in the numbering.
    EXPECT_EQ(boundary.addName(second, ""), 4 + first.size());
    ASSERT_TRUE(boundary.finish());
    EXPECT_EQ(boundary.blockCount(), c.blocks);
    EXPECT_EQ(boundary.nameOf(static_cast<uint32_t>(4 + first.size())), second);
  }
}

TEST_F(NameCacheTest, DamagedFilesAreRefused) {
  for (const char* name : {"Virus.One.1", "Virus.Two.2", "Virus.Three.3"}) add(name);
  ASSERT_TRUE(cache.finish());
  const std::vector<uint8_t> names = readBytes(cache.namesPath());
  const std::vector<uint8_t> index = readBytes(cache.indexPath());
  ASSERT_EQ(index.size(), NameCache::kIndexFileSize);

  int copies = 0;
  // One cache for all the refused loads (a refused load leaves it as it was), which spares a
  // 4 MiB buffer per attempt.
  NameCache copy;
  auto loads = [&](const std::vector<uint8_t>& namesBytes, const std::vector<uint8_t>& indexBytes) {
    // A fresh name per copy: rewriting one file in place makes some file systems flush it.
    const std::string other = dir.file("copy" + std::to_string(copies++) + "_nc");
    writeBytes(other + "_nc.dat", namesBytes);
    writeBytes(other + "_mc.dat", indexBytes);
    copy.setPath(other);
    const bool loaded = copy.load();
    ::unlink((other + "_nc.dat").c_str());
    ::unlink((other + "_mc.dat").c_str());
    return loaded;
  };
  // The undamaged files must load, or the refusals below would prove nothing.
  NameCache whole;
  whole.setPath(base);
  ASSERT_TRUE(whole.load());
  for (size_t n = 0; n < names.size(); ++n) {
    EXPECT_FALSE(loads(std::vector<uint8_t>(names.begin(), names.begin() + static_cast<long>(n)), index)) << n;
  }
  for (size_t n = 0; n < index.size(); ++n) {
    EXPECT_FALSE(loads(names, std::vector<uint8_t>(index.begin(), index.begin() + static_cast<long>(n)))) << n;
  }
  // One extra byte is refused too, so the names file must have exactly the expected length.
  std::vector<uint8_t> longer = names;
  longer.push_back(0);
  EXPECT_FALSE(loads(longer, index));
  std::vector<uint8_t> tooManyBlocks = index;
  // The block count sits at 4104, low byte first: 0x0201 is 2 * 256 + 1 = 513.
  tooManyBlocks[4104] = 0x01;
  tooManyBlocks[4105] = 0x02;  // 513 blocks
  EXPECT_FALSE(loads(names, tooManyBlocks));
}

TEST_F(NameCacheTest, CorruptBlocksReadAsEmptyNames) {
  add("Virus.One.1");
  ASSERT_TRUE(cache.finish());
  const std::vector<uint8_t> names = readBytes(cache.namesPath());
  const std::vector<uint8_t> index = readBytes(cache.indexPath());

  struct Case {
    const char* what;
    size_t at;  // byte to change; index bytes are offset by 1 << 20
    uint8_t value;
  } cases[] = {
      {"compressed byte", 8 + 4 + 3, 0x55},
      {"compressed length", 8, 0xFF},
      {"block offset beyond the file", (1u << 20) + 2056 + 1, 0x7F},
      {"raw size larger than the block", (1u << 20) + 8 + 1, 0x10},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> n = names;
    std::vector<uint8_t> i = index;
    if (c.at >= (1u << 20)) {
      i[c.at - (1u << 20)] = c.value;
    } else {
      // XOR with a nonzero value is sure to change the byte, whatever it was.
      n[c.at] ^= c.value;
    }
    const std::string other = dir.file("bad_nc");
    writeBytes(other + "_nc.dat", n);
    writeBytes(other + "_mc.dat", i);
    NameCache copy;
    copy.setPath(other);
    // Loading succeeds because this damage comes to light when a block is read.
    ASSERT_TRUE(copy.load()) << c.what;
    EXPECT_EQ(copy.nameOf(0), c.at == (1u << 20) + 8 + 1 ? "Virus.One.1" : "") << c.what;
    // Offset 20 lies past the 15 real bytes, so it must read as empty even where the index claims
    // a larger block.
    EXPECT_EQ(copy.nameOf(20), "") << c.what;
  }
}

// Uses no fixture, since the steps of the life cycle are themselves under test.
TEST(NameCacheLifecycleTest, LookupsWaitForFinish) {
  TempDir dir;
  NameCache cache;
  cache.setPath(dir.file("x_nc"));
  ASSERT_TRUE(cache.create());
  std::string name = "Virus.One.1";
  cache.addName(name, "");
  // The buffer still holds the block being filled; a lookup must not overwrite it.
  EXPECT_EQ(cache.nameOf(0), "");
  ASSERT_TRUE(cache.finish());
  EXPECT_EQ(cache.nameOf(0), "Virus.One.1");

  NameCache missing;
  missing.setPath(dir.file("none_nc"));
  EXPECT_FALSE(missing.exists());
  EXPECT_FALSE(missing.load());
}

}  // namespace
