/*
 * Tests a signature set that is built in memory, saved as a record file and an index file, and
 * then matched against file contents by size, MD5 and optional SHA-1. Most tests go through one
 * fixture: create an empty set on a temporary path, add records, save, then match with the saving
 * object, with a second object loaded from the same files, or with both. Saving finalises a set,
 * so records have to be added before it, and a first match on an unsaved set saves it too. Passing
 * a parsed PE image to the match also lets sections hit. Other cases damage the saved files byte
 * by byte, run matches from several threads, and compare results with md5sum and an independent PE
 * reader.
 */
#include "common/BoundedCommand.h"
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "engines/hashes/HashSignatureDatabase.h"
#include "engines/hashes/HexText.h"
#include "parsers/pe/PeParser.h"
#include "parsers/support/PeImageBuilder.h"
#include "parsers/support/PeView.h"
#include "common/TempDir.h"
#include "foundation/Md5Digest.h"
#include "foundation/Sha1Digest.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Ids = std::multiset<std::int32_t>;

// Wrapping the array in a struct lets a digest be returned, copied and stored in pairs by value,
// which a bare array does not allow.
struct Md5 {
  std::uint8_t bytes[16];
};

// The length is narrowed to a signed 32-bit value for the digest call, so inputs have to stay
// below 2^31 bytes.
Md5 md5Of(const std::uint8_t* data, std::size_t length) {
  Md5 out;
  md5Digest(out.bytes, data, static_cast<std::int32_t>(length));
  return out;
}

Md5 md5Of(const Bytes& b) { return md5Of(b.data(), b.size()); }

// Each call writes two digits and a terminator, and the next call overwrites that terminator. The
// last one lands in text[32], hence 33 characters. Digits are lower case, which the sort order and
// the learn-line comparisons rely on.
std::string hexOf(const Md5& m) {
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", m.bytes[i]);
  return text;
}

// Deterministic content: the same size and seed give the same bytes, and a shorter size gives a
// prefix of a longer one. The i >> 5 term keeps the data from repeating every 256 bytes. With seed
// 1, byte 32 is 1 + 224 + 1 = 226.
Bytes patterned(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 5));
  return b;
}

// A multiset ignores the order in which ids are reported but still counts them, so an id returned
// twice fails a comparison that expects it once.
Ids toIds(const std::vector<std::int32_t>& v) { return Ids(v.begin(), v.end()); }

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fatal assertion needs a function returning void, and on failure it leaves only this helper.
// The calling test carries on, already marked as failed.
void writeBytes(const std::string& path, const Bytes& b) { ASSERT_TRUE(writeFile(path, b)); }

// Each test gets its own fixture object and so its own directory, but all sets within one test
// share the path from base(). Calling fresh() again in a test therefore starts over on files left
// by the previous set.
class HashSetTest : public ::testing::Test {
 protected:
  std::string base() const { return dir.file("vexo_004_1_pem"); }

  // The small growth step of 4 makes the tests with more records than that enlarge the set while
  // adding. Write-through is switched on after create() and before the first record is added.
  std::unique_ptr<HashSignatureDatabase> fresh(bool writeThrough = false) {
    auto set = std::make_unique<HashSignatureDatabase>(4);
    set->setPath(base());
    EXPECT_TRUE(set->create());
    if (writeThrough) set->setWriteThrough();
    return set;
  }

  // Builds a second, independent object from whatever is on disk, so a match through it proves
  // that the files hold everything needed. It requires an earlier save on the same path.
  std::unique_ptr<HashSignatureDatabase> reloaded() {
    auto set = std::make_unique<HashSignatureDatabase>(HashSignatureDatabase::kDefaultGrowthStep);
    set->setPath(base());
    EXPECT_TRUE(set->exists());
    EXPECT_TRUE(set->load());
    return set;
  }

  // Without a PE parser only whole-file signatures can hit. Learn output is off and no abort flag
  // is passed.
  static Ids matchBytes(HashSignatureDatabase& set, const Bytes& b, const PeParser* pe = nullptr) {
    return toIds(set.match(b.data(), b.size(), pe, false, nullptr));
  }

  TempDir dir;
};

TEST_F(HashSetTest, WholeFileSignaturesFoundAfterSaveAndAfterLoad) {
  // a and c share the size 1000 but not their content, so the size alone cannot tell them apart
  // and the digest has to.
  const Bytes a = patterned(1000, 1), b = patterned(4097, 2), c = patterned(1000, 3);
  auto set = fresh();
  ASSERT_TRUE(set->addHash(11, md5Of(a).bytes, 1000));
  ASSERT_TRUE(set->addHash(12, md5Of(b).bytes, 4097));
  ASSERT_TRUE(set->addHash(13, md5Of(c).bytes, 1000));
  set->save();
  EXPECT_EQ(set->count(), 3);
  EXPECT_EQ(set->largestSize(), 4097u);

  // Keeps the size 4097, which is in the set, so the mismatch has to be found through the digest.
  // The 999-byte case below is the first 999 bytes of a, a size no record has.
  Bytes flipped = b;
  flipped[4000] ^= 0x01;
  auto again = reloaded();
  for (HashSignatureDatabase* s : {set.get(), again.get()}) {
    EXPECT_EQ(matchBytes(*s, a), Ids({11}));
    EXPECT_EQ(matchBytes(*s, b), Ids({12}));
    EXPECT_EQ(matchBytes(*s, c), Ids({13}));
    EXPECT_EQ(matchBytes(*s, flipped), Ids());
    EXPECT_EQ(matchBytes(*s, patterned(999, 1)), Ids());
    EXPECT_FALSE(s->writeThrough());
  }
}

// Runs each rule four ways: normal and write-through, each through the saving object and again
// after a load.
TEST_F(HashSetTest, ConfirmationRules) {
  const Bytes data = patterned(3000, 9);
  std::uint8_t sha1[20];
  sha1Digest(sha1, data.data(), static_cast<std::int32_t>(data.size()));
  std::uint8_t wrongSha1[20];
  std::copy(std::begin(sha1), std::end(sha1), wrongSha1);
  // Changes one bit of the last byte, so a comparison that stops before the end of the SHA-1 would
  // wrongly accept it.
  wrongSha1[19] ^= 0x80;
  Md5 otherTail = md5Of(data);
  otherTail.bytes[15] ^= 1;  // same index word, different record

  struct Case {
    const char* what;
    std::function<void(HashSignatureDatabase&)> fill;
    Ids expected;
  } cases[] = {
      {"plain md5", [&](HashSignatureDatabase& s) { s.addHash(1, md5Of(data).bytes, 3000); }, {1}},
      {"two ids for one digest both match",
       [&](HashSignatureDatabase& s) {
         s.addHash(1, md5Of(data).bytes, 3000);
         s.addHash(2, md5Of(data).bytes, 3000);
       },
       {1, 2}},
      {"right sha1", [&](HashSignatureDatabase& s) { s.addHash(3, md5Of(data).bytes, 3000, sha1); }, {3}},
      {"wrong sha1 blocks the md5",
       [&](HashSignatureDatabase& s) { s.addHash(4, md5Of(data).bytes, 3000, wrongSha1); },
       {}},
      {"size must equal the hashed size",
       [&](HashSignatureDatabase& s) {
         // The digest is right in both records, but the data is 3000 bytes long. One byte less or
         // more has to be enough to rule a record out.
         s.addHash(5, md5Of(data).bytes, 2999);
         s.addHash(6, md5Of(data).bytes, 3001);
       },
       {}},
      {"equal first word, other words differ",
       [&](HashSignatureDatabase& s) {
         // Both records agree in the first four digest bytes, so finding that word is not enough.
         // The remaining bytes must be compared, and the search must go on past a non-matching
         // record to reach id 8.
         s.addHash(7, otherTail.bytes, 3000);
         s.addHash(8, md5Of(data).bytes, 3000);
       },
       {8}},
  };
  for (const Case& c : cases) {
    for (bool writeThrough : {false, true}) {
      auto set = fresh(writeThrough);
      c.fill(*set);
      set->save();
      EXPECT_EQ(matchBytes(*set, data), c.expected) << c.what << (writeThrough ? " (write-through)" : "");
      EXPECT_EQ(matchBytes(*reloaded(), data), c.expected) << c.what << " after load";
    }
  }
}

TEST_F(HashSetTest, SectionSignatures) {
  // .text: raw 0x180 at 0x400, FileAlignment 0x200, so 0x200 bytes are hashed under size 0x180.
  PeImageSpec spec = typicalImage(false);
  // The raw size shrinks to 0x180 while the data stays 0x200 bytes of pattern. The 0x80 bytes
  // after the raw size are therefore not zero, and hashing only 0x180 bytes would give a different
  // digest.
  spec.sections[0].sizeOfRawData = 0x180;
  spec.sections[0].data = patterned(0x200, 40);
  const Bytes image = buildPeImage(spec);
  PeParser pe;
  ASSERT_EQ(pe.Attach(image.data(), image.size()), 0);
  // Hashes 0x200 bytes, because 0x180 rounded up to the alignment of 0x200 is 0x200. The records
  // below pair this digest with the unrounded size 0x180, which is the size a section is looked up
  // by.
  const Md5 text = md5Of(image.data() + 0x400, 0x200);
  const Md5 rdata = md5Of(image.data() + 0x800, 0x200);

  struct Case {
    const char* what;
    std::vector<std::pair<Md5, std::uint32_t>> records;  // id = position + 1
    Ids expected;
  } cases[] = {
      {"rounded range under SizeOfRawData", {{text, 0x180}}, {1}},
      {"same bytes under the rounded size", {{text, 0x200}}, {}},
      {"a whole-file record of a section's bytes with the section's size", {{rdata, 0x200}}, {1}},
      {"several sections", {{rdata, 0x200}, {text, 0x180}}, {1, 2}},
      {"a whole-image record", {{md5Of(image), static_cast<std::uint32_t>(image.size())}}, {1}},
  };
  for (const Case& c : cases) {
    auto set = fresh();
    for (std::size_t i = 0; i < c.records.size(); ++i)
      set->addHash(static_cast<std::int32_t>(i + 1), c.records[i].first.bytes, c.records[i].second);
    set->save();
    // The same set is matched twice, with and without the parser, so the difference between the
    // two results comes from the sections alone.
    EXPECT_EQ(matchBytes(*set, image, &pe), c.expected) << c.what;
    // Without the parsed image only whole-file signatures can match.
    const bool wholeImage = c.records.size() == 1 && c.records[0].second == image.size();
    EXPECT_EQ(matchBytes(*set, image).size(), wholeImage ? 1u : 0u) << c.what;
  }

  // The section's bytes on their own, as a file of 0x200 bytes, match the whole-file record only.
  auto set = fresh();
  set->addHash(9, rdata.bytes, 0x200);
  set->save();
  EXPECT_EQ(matchBytes(*set, Bytes(image.begin() + 0x800, image.begin() + 0xA00)), Ids({9}));
}

TEST_F(HashSetTest, SectionRangesAtAndPastTheFileEnd) {
  // Only whether hashedSize is zero affects the check. The record added below always covers the
  // raw bytes of the section.
  struct Case {
    const char* what;
    std::uint32_t fileAlignment;
    std::uint32_t lastRawSize;
    std::uint64_t hashedSize;  // bytes of the last section hashed; 0: the section cannot match
  } cases[] = {
      // A last section ending exactly at the end of the file is hashed over its raw size only.
      {"ends at the file end", 0x200, 0x180, 0x180},
      {"ends at the file end, aligned", 0x200, 0x200, 0x200},
      // The rounded size of a huge alignment is far past the end: skipped, never read.
      {"alignment 0x80000000", 0x80000000u, 0x180, 0},
      {"alignment 0x80000000, aligned size", 0x80000000u, 0x200, 0},
  };
  for (const Case& c : cases) {
    PeImageSpec spec = typicalImage(false);
    // With the overlay gone and a single section left, the image ends where the raw data ends, for
    // example at 0x400 + 0x180 = 0x580. The size assertion below guards this, since trailing bytes
    // would make the cases test something else.
    spec.overlay.clear();
    spec.fileAlignment = c.fileAlignment;
    spec.sections.resize(1);
    spec.sections[0] = {".last", 0x1000, c.lastRawSize, c.lastRawSize, 0x400, patterned(c.lastRawSize, 77), true};
    const Bytes image = buildPeImage(spec);
    ASSERT_EQ(image.size(), 0x400u + c.lastRawSize) << c.what;
    PeParser pe;
    ASSERT_EQ(pe.Attach(image.data(), image.size()), 0) << c.what;

    auto set = fresh();
    // The size is in the set, so the section is considered; with a 32-bit rounding the huge
    // alignment would make the range negative and pass the bounds test.
    set->addHash(1, md5Of(image.data() + 0x400, c.lastRawSize).bytes, c.lastRawSize);
    set->save();
    EXPECT_EQ(matchBytes(*set, image, &pe), c.hashedSize ? Ids({1}) : Ids()) << c.what;
  }
}

TEST_F(HashSetTest, WriteThroughSetsKeepTheirOrderFlagAndAreFound) {
  // Signatures in hex-text order (the order a bundle lists them in), and the same out of order.
  std::vector<Bytes> files;
  // Every file has its own size, 100 to 139, and its id is 1000 plus its position, so the position
  // can be recovered from the id when the records are added in another order.
  for (std::uint8_t i = 0; i < 40; ++i) files.push_back(patterned(100 + i, i));
  std::vector<std::pair<std::string, std::int32_t>> sorted;
  for (std::size_t i = 0; i < files.size(); ++i)
    sorted.emplace_back(hexOf(md5Of(files[i])), static_cast<std::int32_t>(1000 + i));
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<std::string, std::int32_t>> shuffled = sorted;
  std::reverse(shuffled.begin(), shuffled.end());
  // Reversing alone would still leave a regular descending order. The swap breaks that as well.
  std::swap(shuffled[3], shuffled[17]);

  for (const auto* order : {&sorted, &shuffled}) {
    auto set = fresh(true);
    for (const auto& [hex, id] : *order) {
      const std::size_t i = static_cast<std::size_t>(id - 1000);
      ASSERT_TRUE(set->addHashText(id, hex, std::to_string(files[i].size())));
    }
    set->save();
    // Read while the set is still open, so save() must already have put the index on disk. 24
    // bytes is the size with no records: five header words plus the size count.
    const Bytes index = readFile(base() + "_mc.dat");
    ASSERT_GE(index.size(), 24u);
    // Bytes 9-11 of the flag word are zero before scrambling, so they show the key.
    EXPECT_EQ(index[9], index[10]);
    // Both bytes are scrambled with the same key, so XOR cancels it and leaves the low byte of the
    // flag word: 1 for a write-through set, 0 for the normal set further down.
    EXPECT_EQ(index[8] ^ index[9], 1) << "byte-order flag";
    auto again = reloaded();
    EXPECT_TRUE(again->writeThrough());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const Ids expected{static_cast<std::int32_t>(1000 + i)};
      EXPECT_EQ(matchBytes(*set, files[i]), expected) << i;
      EXPECT_EQ(matchBytes(*again, files[i]), expected) << i;
    }
  }

  auto normal = fresh(false);
  normal->addHash(1, md5Of(files[0]).bytes, 100);
  normal->save();
  const Bytes index = readFile(base() + "_mc.dat");
  EXPECT_EQ(index[8] ^ index[9], 0);
}

// Damage applied to a saved pair of files; the key is recovered from the flag word's zero bytes.
struct Damage {
  const char* what;
  const char* file;
  std::function<void(Bytes&)> apply;
};

// Stores the word low byte first and XORs each byte with the key. A key of 0 writes it plain:
// 0x128 becomes 28 01 00 00.
void putWord(Bytes& b, std::size_t at, std::uint32_t v, std::uint8_t key) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) ^ key);
}

// Inverse of putWord for the same key. The cast back to one byte comes before the shift because
// XOR works on int.
std::uint32_t getWord(const Bytes& b, std::size_t at, std::uint8_t key) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(b[at + i] ^ key)} << (8 * i);
  return v;
}

// The word at offset 4 holds the total file size and is not scrambled, hence key 0. Updating it
// after a resize gets the damage past the length check, so that another check has to refuse the
// file.
void fixLength(Bytes& b) { putWord(b, 4, static_cast<std::uint32_t>(b.size()), 0); }

// Each case starts from a newly saved pair, damages one file and expects load() to fail. The
// "none" case leaves the files alone and shows that the setup itself loads.
TEST_F(HashSetTest, LoadRefusesDamagedFiles) {
  const Damage damages[] = {
      {"none", "", nullptr},
      {"record file version", "_hc.dat", [](Bytes& b) { b[0] = 5; }},
      {"record file length word", "_hc.dat", [](Bytes& b) { b[4] ^= 1; }},
      {"record file cut", "_hc.dat", [](Bytes& b) { b.pop_back(); }},
      {"record file grown by a record, length word updated", "_hc.dat",
       [](Bytes& b) {
         // One record takes 44 bytes, so the record file stays a whole number of records long.
         // Only its disagreement with the index's record count gives it away.
         b.resize(b.size() + 44);
         fixLength(b);
       }},
      {"index file version", "_mc.dat", [](Bytes& b) { b[0] = 3; }},
      {"index file length word", "_mc.dat", [](Bytes& b) { b[4] ^= 4; }},
      {"index file cut", "_mc.dat",
       [](Bytes& b) {
         b.resize(b.size() - 4);
         fixLength(b);
       }},
      {"index file grown, length word updated", "_mc.dat",
       [](Bytes& b) {
         // Fills with the key byte, so the added word reads as zero once unscrambled.
         b.resize(b.size() + 4, b[9]);
         fixLength(b);
       }},
      {"record count past the file", "_mc.dat", [](Bytes& b) { putWord(b, 16, 0x40000000u, b[9]); }},
      {"record count one more", "_mc.dat", [](Bytes& b) { putWord(b, 16, getWord(b, 16, b[9]) + 1, b[9]); }},
      {"size count one more", "_mc.dat",
       [](Bytes& b) {
         // The size count follows the index words, which start at offset 20. With the two records
         // saved here it sits at 20 + 4 * 2 = 28.
         const std::size_t at = 20 + 4 * std::size_t{getWord(b, 16, b[9])};
         putWord(b, at, getWord(b, at, b[9]) + 1, b[9]);
       }},
      {"size count wraps", "_mc.dat",
       [](Bytes& b) {
         const std::size_t at = 20 + 4 * std::size_t{getWord(b, 16, b[9])};
         // 0x40000001 * 4 wraps to 4 in 32 bits, so an unreasonable count could look like a single
         // entry.
         putWord(b, at, 0x40000001u, b[9]);
       }},
      {"index file shorter than its header", "_mc.dat",
       [](Bytes& b) {
         // Cuts the file right after the record count, leaving no room for the size count.
         b.resize(20);
         fixLength(b);
       }},
  };
  const Bytes data = patterned(500, 5);
  for (const Damage& d : damages) {
    {
      // The inner scope destroys the saving set before its files are edited and loaded again.
      auto set = fresh();
      set->addHash(1, md5Of(data).bytes, 500);
      set->addHash(2, md5Of(patterned(600, 6)).bytes, 600);
      set->save();
    }
    if (d.apply) {
      Bytes bytes = readFile(base() + d.file);
      d.apply(bytes);
      writeBytes(base() + d.file, bytes);
    }
    HashSignatureDatabase set(10);
    set.setPath(base());
    const bool intact = d.apply == nullptr;
    EXPECT_EQ(set.load(), intact) << d.what;
    // Matching after a refused load must give an empty result, so nothing read from the damaged
    // files may stay in use.
    EXPECT_EQ(matchBytes(set, data), intact ? Ids({1}) : Ids()) << d.what;
  }

  HashSignatureDatabase missing(10);
  missing.setPath(dir.file("absent"));
  EXPECT_FALSE(missing.exists());
  EXPECT_FALSE(missing.load());
}

TEST_F(HashSetTest, AddingIsRefusedOnceFinalised) {
  const std::string md5 = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* what;
    std::string digest;
    std::string size;
    bool accepted;
  } cases[] = {
      {"valid", md5, "1234", true},
      {"upper case", "00112233445566778899AABBCCDDEEFF", "1", true},
      {"31 digits", md5.substr(1), "1", false},
      {"33 digits", md5 + "0", "1", false},
      {"size not a number", md5, "abc", false},
      {"empty size", md5, "", false},
      {"size with trailing text", md5, "12abc", true},  // "%u" reads the leading number
  };
  auto set = fresh();
  // The cases all add to one set under id 1, so a repeated id is accepted, as is a digest that
  // differs only in letter case.
  for (const Case& c : cases) EXPECT_EQ(set->addHashText(1, c.digest, c.size), c.accepted) << c.what;
  EXPECT_TRUE(set->hasSize(1234));
  EXPECT_TRUE(set->hasSize(12));
  set->save();
  EXPECT_TRUE(set->finalised());
  // The digest and size are well formed, as the cases above show, so the refusal comes from the
  // set being finalised. The last check shows that a loaded set is finalised as well.
  EXPECT_FALSE(set->addHashText(2, md5, "1"));
  std::uint8_t digest[16] = {};
  EXPECT_FALSE(set->addHash(2, digest, 1));
  EXPECT_FALSE(reloaded()->addHash(2, digest, 1));
}

TEST_F(HashSetTest, UnsavedSetIsSavedByTheFirstMatch) {
  const Bytes data = patterned(321, 8);
  auto set = fresh();
  set->addHash(5, md5Of(data).bytes, 321);
  EXPECT_EQ(matchBytes(*set, data), Ids({5}));
  EXPECT_TRUE(set->exists());
  // Loading from disk shows that the first match wrote complete files rather than only sorting the
  // records in memory.
  EXPECT_EQ(matchBytes(*reloaded(), data), Ids({5}));
}

TEST_F(HashSetTest, AbortFlagStopsTheMatch) {
  const Bytes data = patterned(321, 8);
  auto set = fresh();
  set->addHash(5, md5Of(data).bytes, 321);
  set->save();
  std::atomic<std::int32_t> abort{1};
  // A non-zero flag gives an empty result even though the data has a record. Clearing it makes the
  // same set match again, so an aborted match leaves the set usable.
  EXPECT_TRUE(set->match(data.data(), data.size(), nullptr, false, &abort).empty());
  abort = 0;
  EXPECT_EQ(set->match(data.data(), data.size(), nullptr, false, &abort).size(), 1u);
}

TEST_F(HashSetTest, LearnLinesDescribeTheFileAndItsSections) {
  PeImageSpec spec = typicalImage(false);
  spec.overlay.clear();
  spec.sections.resize(2);
  spec.sections[1].data = Bytes(0x200, 0);  // uniform: never tagged
  const Bytes image = buildPeImage(spec);
  PeParser pe;
  ASSERT_EQ(pe.Attach(image.data(), image.size()), 0);
  auto set = fresh();
  // Saved with no records, so the lines captured below cannot depend on any signature matching.
  set->save();

  ::testing::internal::CaptureStdout();
  // The fourth argument turns on the learn output, which goes to stdout and is therefore captured.
  set->match(image.data(), image.size(), &pe, true, nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string size = std::to_string(image.size());
  EXPECT_NE(out.find("temp-whole-md5:" + hexOf(md5Of(image)) + "," + size + ",whole,*\n"), std::string::npos) << out;
  EXPECT_NE(out.find("temp-whole-sha:"), std::string::npos);
  EXPECT_NE(out.find("-- Section 0, Raw Address: 1024 0x400, Raw Size: 1024 0x400\n"), std::string::npos) << out;
  // Section lines give the raw size before the digest's wildcards, and the "-ep" tag marks the
  // section holding the entry point. Section 1 is expected with a colon right after "md5", that
  // is, without the tag.
  EXPECT_NE(out.find("temp-section-0-of-2-md5-ep:" + hexOf(md5Of(image.data() + 0x400, 0x400)) + ",1024,0,*,*\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("temp-section-0-of-2-sha-ep:"), std::string::npos);
  EXPECT_NE(out.find("temp-section-1-of-2-md5:"), std::string::npos);

  // The entry-point section made of one repeated byte loses its tag.
  spec.sections[0].data = Bytes(0x400, 0xCC);
  const Bytes padded = buildPeImage(spec);
  ASSERT_EQ(pe.Attach(padded.data(), padded.size()), 0);
  ::testing::internal::CaptureStdout();
  set->match(padded.data(), padded.size(), &pe, true, nullptr);
  const std::string plain = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(plain.find("temp-section-0-of-2-md5:"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("-ep"), std::string::npos);
}

// Scan threads share the record file: each candidate's seek and read must stay together.
TEST_F(HashSetTest, ConcurrentMatchesOnALoadedSet) {
  std::vector<Bytes> files;
  {
    auto set = fresh();
    for (std::uint8_t i = 0; i < 16; ++i) {
      // All files are 700 bytes long, so the size never separates them and each match has to go to
      // the records.
      files.push_back(patterned(700, i));
      // Several records per digest, so every match reads a run of records.
      for (std::int32_t k = 0; k < 4; ++k) set->addHash(100 * i + k, md5Of(files.back()).bytes, 700);
    }
    set->save();
  }
  auto set = reloaded();
  // Threads only count mismatches here, and the one assertion runs after all of them have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Since 7 and 16 share no factor, the eight threads start on eight different files: 0, 7,
        // 14, 5, 12, 3, 10 and 1. File 3 must give ids 300 to 303.
        const std::size_t i = static_cast<std::size_t>((t * 7 + round) % 16);
        const Ids ids = toIds(set->match(files[i].data(), files[i].size(), nullptr, false, nullptr));
        const std::int32_t first = static_cast<std::int32_t>(100 * i);
        if (ids != Ids({first, first + 1, first + 2, first + 3})) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HexTextTest, Conversions) {
  struct Case {
    std::string text;
    std::size_t n;
    bool ok;
    Bytes expected;
  } cases[] = {
      {"00ff7Fa0", 4, true, {0x00, 0xFF, 0x7F, 0xA0}},
      {"zz1g", 2, true, {0x00, 0x10}},  // a non-digit counts as 0 in its nibble
      {"abc", 2, false, {}},
      {"", 0, true, {}},
  };
  for (const Case& c : cases) {
    // n counts bytes, so the text needs 2 * n digits: "abc" with n = 2 is refused because it has
    // three instead of four. The 0x55 filler makes a byte that was never written show up in the
    // comparison.
    Bytes out(c.n, 0x55);
    EXPECT_EQ(hexPairsToBytes(c.text, c.n, out.data()), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.expected) << c.text;
    }
  }
  // Only ASCII letters change. The bytes 0xE4 and 0xC4 have to stay as they are, whatever a locale
  // would make of them.
  EXPECT_EQ(toUpperCopy("aZ-09_\xE4z"), "AZ-09_\xE4Z");
  EXPECT_EQ(toLowerCopy("aZ-09_\xC4Q"), "az-09_\xC4q");
}

// Signatures made by md5sum of real files find exactly those files.
TEST_F(HashSetTest, Md5sumSignaturesOfRealFiles) {
  std::vector<std::string> paths = installedPeFiles();
  for (const char* p : {"/usr/bin/md5sum", "/usr/bin/env", "/bin/sh"}) paths.emplace_back(p);
  std::string command = "md5sum";
  // Single quotes protect spaces in a path, but a path that itself contains a single quote would
  // break the command.
  for (const std::string& p : paths) command += " '" + p + "'";
  FILE* pipe = popen(boundedCommand(command).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, std::string> digestOf;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    const std::size_t space = text.find("  ");
    // A line is 32 digits, two spaces, the path and a newline, so the path starts at 34 and is 35
    // shorter than the line. For /bin/sh the line has 42 characters, leaving 7.
    if (space == 32) digestOf[text.substr(34, text.size() - 35)] = text.substr(0, 32);
  }
  ASSERT_EQ(pclose(pipe), 0);
  // The map is keyed by path, so this also requires the paths to be distinct and every one of them
  // to have been hashed.
  ASSERT_EQ(digestOf.size(), paths.size());

  auto set = fresh(true);  // a bundle lists them in digest order
  std::vector<std::pair<std::string, std::string>> byDigest;
  for (const auto& [path, digest] : digestOf) byDigest.emplace_back(digest, path);
  std::sort(byDigest.begin(), byDigest.end());
  std::map<std::string, std::int32_t> idOf;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < byDigest.size(); ++i) {
    const auto& [digest, path] = byDigest[i];
    // Ids are kept per digest, so every path with the same content expects the one id. Skipped
    // entries merely leave gaps in the numbering.
    if (!seen.insert(digest).second) continue;  // the same file under two names
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    idOf[digest] = static_cast<std::int32_t>(500 + i);
    ASSERT_TRUE(set->addHashText(idOf[digest], digest, std::to_string(st.st_size)));
  }
  set->save();
  auto again = reloaded();
  for (const std::string& path : paths) {
    const Bytes bytes = readFile(path);
    const Ids expected{idOf[digestOf[path]]};
    EXPECT_EQ(matchBytes(*set, bytes), expected) << path;
    EXPECT_EQ(matchBytes(*again, bytes), expected) << path;
    // Changes the first, middle and last byte in turn, keeping the size, so the whole file must
    // enter the digest. The files must not be empty, or size() - 1 would wrap.
    for (std::size_t at : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
      Bytes flipped = bytes;
      flipped[at] ^= 0x20;
      EXPECT_EQ(matchBytes(*again, flipped), Ids()) << path << " byte " << at;
    }
  }
}

// Section signatures computed by an independent PE reader hit the right ids.
TEST_F(HashSetTest, SectionSignaturesFromAnIndependentReader) {
  std::vector<std::string> paths = installedPeFiles();
  const std::string built32 = dir.file("built32.exe"), built64 = dir.file("built64.exe");
  writeBytes(built32, buildPeImage(typicalImage(false)));
  writeBytes(built64, buildPeImage(typicalImage(true)));
  paths.push_back(built32);
  paths.push_back(built64);
  const std::optional<nlohmann::json> views = peView(paths);
  // The reader is optional, so its absence skips the test instead of failing it.
  if (!views) GTEST_SKIP() << "python3 with the pefile module is not installed";
  ASSERT_TRUE(views->is_array());

  for (const nlohmann::json& v : *views) {
    const std::string path = v["path"];
    auto set = fresh();
    Ids expected;
    std::int32_t id = 1;
    for (const nlohmann::json& s : v["sections"]) {
      // A section the reader gives no digest for gets no record and uses up no id.
      if (s["md5"].is_null()) continue;
      std::uint8_t md5[16];
      ASSERT_TRUE(hexPairsToBytes(s["md5"].get<std::string>(), 16, md5));
      set->addHash(id, md5, s["raw_size"].get<std::uint32_t>());
      expected.insert(id++);
    }
    set->save();
    // Without this, a file with no usable section would pass by comparing two empty results.
    ASSERT_FALSE(expected.empty()) << path;
    const Bytes bytes = readFile(path);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0) << path;
    EXPECT_EQ(matchBytes(*set, bytes, &pe), expected) << path;
  }
}

}  // namespace
