/*
 * Writes the matcher's two data files, the signature records and the index, reads them back and
 * compares what the loaded objects answer with what the originals did. Raw bytes are then patched
 * to check that damage is refused. Fixture builds a small matcher set over repeatable random data,
 * and scanAll turns a scan into a comparable list of hits. The index stores offsets into the
 * record file, so reading it needs that file's size, which these tests pass as a number without
 * writing a record file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engines/matcher/MatcherFileKeys.h"
#include "engines/matcher/MatcherIndexFile.h"
#include "engines/matcher/SignatureRecordFile.h"
#include "foundation/Md5Digest.h"
#include "common/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A missing file gives an empty result, since the stream iterator is then at its end from the
// start.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// There is no bounds check, so the caller must have four bytes left at the position. Each byte is
// widened before its shift, which keeps the top one out of a signed int's sign bit.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void setLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Read in place and from the copy kept in memory alike.
class SignatureRecordFileReads : public testing::TestWithParam<uint64_t> {};

TEST_P(SignatureRecordFileReads, RecordsRoundTripAndFirstBlockStartsAtKeyByteZero) {
  const uint64_t keptUpTo = GetParam();
  TempDir dir;
  const std::string path = dir.file("x_vd.dat");
  // The last location is built with an explicit length of 5, as a plain literal would end at its
  // NUL. It reads back as "S1". The third record covers an empty location and a negative id.
  const std::vector<SignatureRecord> records = {
      {"*", 17, 0}, {"EOF-10000,10000", 2, 5}, {"", -1, 0}, {std::string("S1\0XY", 5), 9, 3}};
  std::vector<int32_t> offsets;
  {
    SignatureRecordFile f(keptUpTo);
    ASSERT_TRUE(f.create(path));
    for (const auto& r : records) offsets.push_back(f.append(r));
    ASSERT_TRUE(f.finish());
    // The file is kept in memory only when the limit covers its whole size, so a limit of 64 keeps
    // nothing of this larger file.
    EXPECT_EQ(f.inMemory(), keptUpTo >= f.size());
    // Still readable after finishing, as matching reads records from the open file.
    SignatureRecord back;
    ASSERT_TRUE(f.read(offsets[1], back));
    EXPECT_EQ(back.location, "EOF-10000,10000");
  }
  // The header is two unmasked words, the version 4 and the total file size, so the first record
  // starts at 8.
  EXPECT_EQ(offsets[0], 8);
  const Bytes raw = readAll(path);
  EXPECT_EQ(le32(raw, 0), 4u);
  EXPECT_EQ(le32(raw, 4), raw.size());
  // The length word has a key of its own and counts the location plus 16 bytes, here 17. What
  // follows it is masked from key byte 0 at position 12, which puts the '*' at 16 under key byte
  // 4.
  EXPECT_EQ(le32(raw, 8) ^ MatcherFileKeys::kRecordLengthKey, 1u + 16);
  EXPECT_EQ(raw[12] ^ MatcherFileKeys::kRecordKey[0], 1);  // location length, key byte 0
  EXPECT_EQ(raw[16] ^ MatcherFileKeys::kRecordKey[4], '*');

  SignatureRecordFile f(keptUpTo);
  ASSERT_TRUE(f.open(path));
  EXPECT_EQ(f.inMemory(), keptUpTo >= raw.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SignatureRecord back;
    ASSERT_TRUE(f.read(offsets[i], back)) << i;
    EXPECT_EQ(back.location, std::string(records[i].location.c_str()));  // up to the first NUL
    EXPECT_EQ(back.signatureId, records[i].signatureId);
    EXPECT_EQ(back.rollingId, records[i].rollingId);
  }
  SignatureRecord back;
  // The offsets lie before the file, inside the header, 19 bytes before the end (a record needs at
  // least 20), at the end, and beyond 32 bits.
  for (int64_t bad :
       {int64_t(-1), int64_t(0), int64_t(7), int64_t(raw.size()) - 19, int64_t(raw.size()), int64_t(1) << 40})
    EXPECT_FALSE(f.read(bad, back)) << bad;
  // A record whose length word points past the end of the file is refused, not read.
  Bytes damaged = raw;
  // Once unmasked, the length equals the whole file size. Counted from a record that starts at 8,
  // it must run past the end.
  const uint32_t tooLong = (uint32_t(raw.size()) ^ MatcherFileKeys::kRecordLengthKey);
  for (int i = 0; i < 4; ++i) damaged[8 + i] = static_cast<uint8_t>(tooLong >> (8 * i));
  writeAll(path, damaged);
  // Opening still succeeds because the header agrees with the file size. The bad length is noticed
  // only when that record is read.
  SignatureRecordFile reopened(keptUpTo);
  ASSERT_TRUE(reopened.open(path));
  EXPECT_FALSE(reopened.read(offsets[0], back));
}

// Nothing kept, kept only up to a size below the file's, and the daemon's own limit.
INSTANTIATE_TEST_SUITE_P(Limits, SignatureRecordFileReads, testing::Values(0, 64, SignatureRecordFile::kKeptInMemory));

TEST(SignatureRecordFile, HeaderChecks) {
  TempDir dir;
  const std::string path = dir.file("x_vd.dat");
  {
    SignatureRecordFile f;
    ASSERT_TRUE(f.create(path));
    f.append({"*", 1, 0});
    ASSERT_TRUE(f.finish());
  }
  const Bytes good = readAll(path);
  struct Case {
    const char* name;
    Bytes bytes;
    bool opens;
  };
  Bytes longer = good;
  // The size word in the header still names the old length, so one surplus byte is enough for a
  // refusal.
  longer.push_back(0);
  Bytes version = good;
  version[0] = 3;
  Bytes empty;
  SignatureRecordFile fresh;
  const std::vector<Case> cases = {{"good", good, true},
                                   {"one_byte_more", longer, false},
                                   {"version_3", version, false},
                                   {"empty", empty, false},
                                   {"header_only_cut", Bytes(good.begin(), good.begin() + 6), false}};
  for (const Case& c : cases) {
    writeAll(path, c.bytes);
    SignatureRecordFile f;
    EXPECT_EQ(f.open(path), c.opens) << c.name;
  }
  EXPECT_FALSE(fresh.open(dir.file("missing_vd.dat")));
  // After the failed open there is no file to append to, and -1 takes the place of an offset.
  EXPECT_EQ(fresh.append({"*", 1, 0}), -1);
}

// A matcher set as signature compilation would leave it, small enough to check by hand.
struct Fixture {
  PatternMatcher part{4}, single{4};
  RollingChecksumIndex rolling;
  MatcherTables tables;
  Bytes data;

  // The data is filled even for an empty fixture, which otherwise leaves its matchers unbuilt and
  // its tables at their defaults, ready to be read into. The fixed seed gives each fixture the
  // same bytes.
  explicit Fixture(bool empty = false) {
    std::mt19937 rng(42);
    data.resize(5000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    if (empty) return;
    for (int i = 0; i < 30; ++i) {
      // The start is at most 4899 and the length 4 to 23, so a pattern ends by 4922, inside the
      // 5000 bytes.
      const size_t at = rng() % 4900, len = 4 + rng() % 20;
      single.addPattern(static_cast<uint16_t>(len), data.data() + at, nullptr);
      // Offsets run from 8 in steps of 24 up to 704 and are added behind the placeholder the
      // tables start with, which makes 31 in all.
      tables.recordOffsets.push_back(8 + 24 * i);
    }
    Bytes mask(6, 0xFF);
    // The mask leaves the low four bits of the second byte out of the comparison. The pattern has
    // the same bits cleared, so a data byte 0xAB is stored as 0xA0.
    mask[1] = 0xF0;
    for (int i = 0; i < 10; ++i) {
      Bytes p(data.begin() + 100 * i, data.begin() + 100 * i + 6);
      p[1] &= 0xF0;
      part.addPattern(6, p.data(), mask.data());
      // Each list chains two parts: the second link begins with the match id that the first one
      // hands out. For i = 2 these ids are 3 and 13, and only the second link carries a record
      // offset.
      tables.partLinks.push_back({PartLink{0, 0xFFFF, 0xFFFF, static_cast<uint32_t>(i + 1), -1},
                                  PartLink{static_cast<uint32_t>(i + 1), 0, 40, static_cast<uint32_t>(i + 11), 8}});
    }
    // The links use match ids 1 to 20, so 21 is the first one free. The index reader refuses a
    // link whose id is not below this number.
    tables.nextMatchId = 21;
    tables.signatureCount = 40;
    single.build();
    part.build();
    uint8_t digest[16];
    // Digest and checksum must cover the same 512 bytes. The round trip looks for this block at
    // offset 1000.
    md5Digest(digest, data.data() + 1000, 512);
    rolling.add(512, RollingChecksumIndex::checksum(data.data() + 1000, 512), digest);
  }
};

struct Scanned {
  std::vector<std::tuple<int32_t, int32_t, uint16_t>> hits;
  bool operator==(const Scanned&) const = default;
};

// One call may stop before the end of the region, so hits are gathered until the cursor arrives
// there, with the count reset before each call. The order of hits is kept and takes part in the
// comparison. A matcher without scan tables must move the cursor to the end too, or this loop
// would not finish.
Scanned scanAll(const PatternMatcher& m, const Bytes& data) {
  Scanned s;
  auto arr = std::make_unique<PatternHitArray>();
  PatternScanState st(m);
  st.setRegion(data.data(), data.size());
  do {
    arr->count = 0;
    m.scanRegion(st, *arr, nullptr);
    for (int i = 0; i < arr->count; ++i)
      s.hits.emplace_back(arr->hits[i].patternId, arr->hits[i].offset, arr->hits[i].length);
  } while (st.cursor != st.regionEnd);
  return s;
}

// This is 728 bytes, room for 30 records of 24 after the header.
constexpr uint64_t kRecordFileSize = 8 + 24 * 30;

TEST(MatcherIndexFile, RoundTrip) {
  TempDir dir;
  Fixture fx;
  const std::string path = dir.file("x_mc.dat");
  ASSERT_TRUE(MatcherIndexFile::write(path, fx.part, fx.single, fx.rolling, fx.tables));
  Fixture loaded(true);
  ASSERT_TRUE(MatcherIndexFile::read(path, loaded.part, loaded.single, loaded.rolling, loaded.tables, kRecordFileSize));
  EXPECT_EQ(scanAll(loaded.single, fx.data), scanAll(fx.single, fx.data));
  EXPECT_EQ(scanAll(loaded.part, fx.data), scanAll(fx.part, fx.data));
  // One hit for each of the ten masked patterns shows that the comparison above was not between
  // two empty lists.
  EXPECT_EQ(scanAll(loaded.part, fx.data).hits.size(), 10u);
  EXPECT_EQ(loaded.tables.nextMatchId, 21);
  EXPECT_EQ(loaded.tables.signatureCount, 40);
  EXPECT_EQ(loaded.tables.recordOffsets, fx.tables.recordOffsets);
  // Ten lists were added behind the empty one at index 0, so index 3 is the list made for i = 2.
  ASSERT_EQ(loaded.tables.partLinks.size(), 11u);
  EXPECT_EQ(loaded.tables.partLinks[3][1].maximumGap, 40);
  EXPECT_EQ(loaded.tables.partLinks[3][1].recordOffset, 8);
  std::vector<RollingHit> rh;
  loaded.rolling.scan(fx.data.data(), static_cast<int32_t>(fx.data.size()), rh);
  ASSERT_EQ(rh.size(), 1u);
  EXPECT_EQ(rh[0].offset, 1000);
}

// A block read without its scan tables already answers for its table, finds nothing and
// takes no patterns; finishing it gives the matcher that was saved.
TEST(MatcherIndexFile, BlockReadInTwoSteps) {
  Fixture fx;
  std::vector<uint8_t> block;
  fx.single.save(block);
  PatternMatcher m(4);
  BoundedReader r(block.data(), block.size());
  ASSERT_TRUE(m.readBlock(r));
  // The reader must stop exactly at the end of its block, because in the index file the next block
  // follows directly.
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(m.count(), fx.single.count());
  EXPECT_EQ(m.highestPatternId(), fx.single.highestPatternId());
  EXPECT_FALSE(m.built());
  EXPECT_TRUE(scanAll(m, fx.data).hits.empty());
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(m.addPattern(4, bytes, nullptr), -1);
  m.finishLoad();
  EXPECT_TRUE(m.built());
  EXPECT_EQ(scanAll(m, fx.data), scanAll(fx.single, fx.data));
}

TEST(MatcherIndexFile, EmptyMatcherLayout) {
  TempDir dir;
  Fixture fx(true);
  const std::string path = dir.file("x_mc.dat");
  ASSERT_TRUE(MatcherIndexFile::write(path, fx.part, fx.single, fx.rolling, fx.tables));
  const Bytes raw = readAll(path);
  // Header, two unbuilt blocks, the rolling block, the counters, one placeholder offset, one
  // empty list.
  ASSERT_EQ(raw.size(), 8u + 4 + 4 + (786444 + 12 + 4) + 8 + 4 + 4 + 4 + 4);
  // Words are masked with 0xA7A7A7A7, and an unbuilt matcher is a single masked zero.
  EXPECT_EQ(le32(raw, 8) ^ 0xA7A7A7A7u, 0u);
  EXPECT_EQ(le32(raw, 12) ^ 0xA7A7A7A7u, 0u);
  Fixture loaded(true);
  // A record file of 8 bytes is a bare header. The placeholder offset must not be checked as if it
  // named a record.
  EXPECT_TRUE(MatcherIndexFile::read(path, loaded.part, loaded.single, loaded.rolling, loaded.tables, 8));
  EXPECT_FALSE(loaded.single.built());
}

TEST(MatcherIndexFile, DamagedFilesAreRefused) {
  TempDir dir;
  Fixture fx;
  const std::string path = dir.file("x_mc.dat");
  ASSERT_TRUE(MatcherIndexFile::write(path, fx.part, fx.single, fx.rolling, fx.tables));
  const Bytes good = readAll(path);
  // Each call parses into a new fixture, so nothing left by a refused file can influence the next
  // one.
  auto parses = [&](const Bytes& b, uint64_t recordSize = kRecordFileSize) {
    Fixture loaded(true);
    return MatcherIndexFile::parse(b.data(), b.size(), loaded.part, loaded.single, loaded.rolling, loaded.tables,
                                   recordSize);
  };
  ASSERT_TRUE(parses(good));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(parses(longer));  // size word one byte off
  Bytes version = good;
  version[0] = 5;
  EXPECT_FALSE(parses(version));
  // The last record offset is 704: its record needs 20 bytes of the record file.
  EXPECT_TRUE(parses(good, 724));
  EXPECT_FALSE(parses(good, 723));
  // Truncations, with the size word made to agree so that the blocks themselves are checked:
  // every cut through the tables and the start of the matcher blocks, a spread elsewhere (the
  // matcher and rolling blocks have their own every-cut tests).
  const size_t tablesStart = good.size() - (4 + 4 + 4 + 4 * 31 + 4 + 4 + 10 * (4 + 32));
  for (size_t cut = 8; cut < good.size(); ++cut) {
    if (cut > 8 + 300 && cut < tablesStart - 300 && cut % 9973 != 0) continue;
    Bytes b(good.begin(), good.begin() + cut);
    // Without this every cut would be refused for its size word alone, and the checks inside the
    // blocks would not be reached.
    setLe32(b, 4, static_cast<uint32_t>(cut));
    ASSERT_FALSE(parses(b)) << cut;
  }
  // Table entries that point outside what they index.
  struct Mutation {
    const char* name;
    size_t at;  // from the end of the file
    uint32_t value;
  };
  // The last link fills the final 16 bytes, with its match id 8 and its record offset 4 from the
  // end. The id 21 equals nextMatchId, one above the highest in use, and 0x10000 lies beyond the
  // 728 bytes of records.
  const std::vector<Mutation> mutations = {
      {"last_link_match_id_not_handed_out", 8, 21},
      {"last_link_record_offset_outside", 4, 0x10000},
      {"part_list_count_too_big", 4 + 16 * 2 + 4, 3},
  };
  for (const Mutation& m : mutations) {
    Bytes b = good;
    // The value is masked as the writer would do it, so that the parser sees exactly this number.
    // The file size stays the same and the header remains valid.
    setLe32(b, b.size() - m.at, m.value ^ 0xA7A7A7A7u);
    EXPECT_FALSE(parses(b)) << m.name;
  }
}

}  // namespace
