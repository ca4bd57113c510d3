/*
 * Checks how hash records from several bundle entries are merged into one stream and then spread
 * over the signature units by tag. The tests describe records as Rec values, encode them to entry
 * bytes, write these into a bundle and open one source per entry. For the merge itself, both the
 * written Rec and the received HashRecord are reduced to Seen, so input and output compare
 * directly. A bundle stays open after a merge, so a test that merges again closes it first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/Sha1Digest.h"
#include "generation/support/ReaderTestSupport.h"
#include "generation/EntryReaders.h"
#include "generation/HashRecordMerge.h"

namespace {

// One record as an entry stores it, and as the merge must hand it on.
struct Rec {
  int kind = 1;
  std::string name;           // kinds 1, 2, 5
  std::string tag;            // kinds 2, 4
  std::vector<uint32_t> ids;  // kind 5
  uint32_t size = 0;
  std::string md5 = std::string(16, '\0');
  std::string sha1 = std::string(20, '\0');  // kinds 3, 4

  // Kinds 3 and 4 store no name, so the merge is expected to supply this fixed one.
  std::string expectedName() const { return kind == 3 || kind == 4 ? "!!WL" : name; }
  // "pe" stands in only where the layout has no tag field. An empty tag stored in kind 2 or 4
  // stays empty.
  std::string expectedTag() const { return kind == 2 || kind == 4 ? tag : "pe"; }
};

// Strings get a one-byte length and numbers take four bytes. Kind 3 holds no string, so it is
// always 4 + 16 + 20 = 40 bytes, while the length of the other kinds depends on their contents.
std::string encode(const Rec& r) {
  // One length byte can describe at most 255 characters. A length of 128 becomes the byte 0x80,
  // which is negative where char is signed.
  const auto withLength = [](const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; };
  switch (r.kind) {
    case 1:
      return withLength(r.name) + le32(r.size) + r.md5;
    case 2:
      return withLength(r.name) + withLength(r.tag) + le32(r.size) + r.md5;
    case 3:
      return le32(r.size) + r.md5 + r.sha1;
    case 4:
      return withLength(r.tag) + le32(r.size) + r.md5 + r.sha1;
    default: {
      std::string out = withLength(r.name) + le32(static_cast<uint32_t>(r.ids.size()));
      for (uint32_t id : r.ids) out += le32(id);
      return out + le32(r.size) + r.md5;
    }
  }
}

// Nothing separates the records, so a reader finds the start of one only by working out the length
// of the one before it.
std::string encodeAll(const std::vector<Rec>& records) {
  std::string out;
  for (const Rec& r : records) out += encode(r);
  return out;
}

// What the merge handed on, in a form to compare with the records written.
struct Seen {
  // Owns copies of everything, so the comparison does not depend on how long the merge keeps a
  // HashRecord's buffers.
  std::string name, tag, md5, sha1;
  std::vector<uint32_t> ids;
  uint32_t size;
  bool operator==(const Seen&) const = default;
};

// Used by the test framework to print mismatches. Digests and ids are left out, so two values that
// differ only there print alike.
std::ostream& operator<<(std::ostream& out, const Seen& s) { return out << s.name << '/' << s.tag << '/' << s.size; }

// The SHA-1 is dropped for kinds that do not store it, because Rec holds 20 bytes there whatever
// its kind.
Seen seenOf(const Rec& r) {
  return {r.expectedName(), r.expectedTag(), r.md5, r.kind == 3 || r.kind == 4 ? r.sha1 : "", r.ids, r.size};
}

Seen seenOf(const HashRecord& h) {
  return {h.name,
          h.typeTag,
          std::string(reinterpret_cast<const char*>(h.md5), 16),
          h.hasSha1 ? std::string(reinterpret_cast<const char*>(h.sha1), 20) : "",
          std::vector<uint32_t>(h.categoryIds, h.categoryIds + h.categoryIdCount),
          h.size};
}

// Fills the start of a 16-byte digest and leaves the rest at 5A: digest({7}) is 07 followed by
// fifteen 5A bytes. The head must not exceed 16 bytes, as the writes are unchecked.
std::string digest(std::initializer_list<uint8_t> head) {
  std::string md5(16, '\x5A');
  size_t i = 0;
  for (uint8_t b : head) md5[i++] = static_cast<char>(b);
  return md5;
}

class HashRecordMergeTest : public ReaderFixture {
 protected:
  void SetUp() override {
    ReaderFixture::SetUp();
    // The counter is static and outlives a test. Without the reset, the exact count checked after
    // mergeHashRecords would include what earlier tests loaded.
    Scanner::loadedSignatureCount = 0;
  }

  // Writes one entry per list (name "e<i>" + the kind's suffix) and merges them in list order.
  std::vector<Seen> merge(const std::vector<std::pair<int, std::vector<Rec>>>& entries) {
    return mergeRaw(encodeEntries(entries));
  }

  // The pair's kind chooses the suffix and the source's kind, while each Rec is encoded by its own
  // kind. The two must agree, or the bytes are read in the wrong layout.
  std::vector<std::pair<int, std::string>> encodeEntries(const std::vector<std::pair<int, std::vector<Rec>>>& entries) {
    std::vector<std::pair<int, std::string>> raw;
    for (const auto& [kind, records] : entries) raw.emplace_back(kind, encodeAll(records));
    return raw;
  }

  std::vector<Seen> mergeRaw(const std::vector<std::pair<int, std::string>>& entries) {
    const std::vector<HashRecordSource> sources = openSources(entries);
    std::vector<Seen> seen;
    Scanner::mergeHashRecordSources(bundle, sources, [&](const HashRecord& h) { seen.push_back(seenOf(h)); });
    // The streams have to stay open until the merge has returned; the results in seen are copies
    // and survive the close.
    closeSources(sources);
    return seen;
  }

  // Writes one entry per (kind, bytes) (name "e<i>" + the kind's suffix) and opens each as a
  // source, in list order.
  std::vector<HashRecordSource> openSources(const std::vector<std::pair<int, std::string>>& entries) {
    // Indexed by kind, with an unused empty slot 0 so that kind 1 gives ".bmd5" and kind 5 gives
    // ".acc_md5".
    static const char* kSuffix[] = {"", ".bmd5", ".bmd5_v2", ".bwl2", ".bwl_v2", ".acc_md5"};
    Members members;
    for (size_t i = 0; i < entries.size(); ++i)
      members.emplace_back("e" + std::to_string(i) + kSuffix[entries[i].first], entries[i].second);
    openBundle(members);
    std::vector<HashRecordSource> sources;
    // Sources keep the order of the list, which matters because that order decides between equal
    // digests.
    for (size_t i = 0; i < members.size(); ++i) sources.push_back({entry(members[i].first), entries[i].first});
    return sources;
  }

  void closeSources(const std::vector<HashRecordSource>& sources) {
    for (const HashRecordSource& s : sources) closeEntry(s.stream);
  }
};

TEST_F(HashRecordMergeTest, MatchesAPlainSortOfRandomRecords) {
  // The fixed seed repeats the same number sequence on each run, so a failing round can be
  // reproduced.
  std::mt19937 random(20261213);
  const auto byte = [&] { return static_cast<uint8_t>(random() & 0xFF); };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<int, std::vector<Rec>>> entries;
    const int entryCount = 1 + static_cast<int>(random() % 9);
    int serial = 0;
    for (int e = 0; e < entryCount; ++e) {
      const int kind = 1 + static_cast<int>(random() % 5);
      // Between 0 and 29 records, so an entry may also be empty.
      std::vector<Rec> records(random() % 30);
      for (Rec& r : records) {
        r.kind = kind;
        // Names are unique across the round, so two records with equal digests that come out
        // swapped make the comparison fail.
        r.name = "Sig." + std::to_string(++serial);
        r.tag = std::vector<std::string>{"pe", "js", "", "cfb", "exe"}[random() % 5];
        r.size = static_cast<uint32_t>(random());
        // Few distinct first bytes, so equal digests across and within entries are common.
        r.md5 = digest({static_cast<uint8_t>(random() % 4), static_cast<uint8_t>(random() % 2)});
        for (char& c : r.sha1) c = static_cast<char>(byte());
        if (kind == 5) r.ids.resize(random() % 4, static_cast<uint32_t>(random()));
      }
      // Each entry is sorted by digest, as bundles deliver them.
      std::stable_sort(records.begin(), records.end(), [](const Rec& a, const Rec& b) { return a.md5 < b.md5; });
      entries.emplace_back(kind, records);
    }
    // Joining the entries in list order first is what lets the stable sort below keep earlier
    // entries ahead on a tie.
    std::vector<Rec> all;
    for (const auto& [kind, records] : entries) all.insert(all.end(), records.begin(), records.end());
    // Unsigned byte order and, for equal digests, the entry listed first: a stable sort.
    std::stable_sort(all.begin(), all.end(),
                     [](const Rec& a, const Rec& b) { return std::memcmp(a.md5.data(), b.md5.data(), 16) < 0; });
    std::vector<Seen> expected;
    for (const Rec& r : all) expected.push_back(seenOf(r));

    // The previous round left its bundle open.
    if (bundle.isOpen()) bundle.close();
    EXPECT_EQ(merge(entries), expected);
  }
}

TEST_F(HashRecordMergeTest, OrderOfTheEdgeCases) {
  const auto v1 = [](const char* name, std::initializer_list<uint8_t> head) {
    Rec r;
    r.name = name;
    r.md5 = digest(head);
    return r;
  };
  // Two entries 01, 03 and 02, 04 interleave; a lone unsorted entry keeps its file order; an
  // empty entry changes nothing.
  auto seen = merge({{1, {v1("a", {1}), v1("c", {3})}}, {1, {}}, {1, {v1("b", {2}), v1("d", {4})}}});
  std::vector<std::string> order;
  for (const Seen& s : seen) order.push_back(s.name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));

  bundle.close();
  // The digests start with 09, 01, 05. With a single source there is nothing to merge against, so
  // the records are not re-sorted.
  seen = merge({{1, {v1("z", {9}), v1("y", {1}), v1("x", {5})}}});
  order.clear();
  for (const Seen& s : seen) order.push_back(s.name);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "y", "x"}));

  // Equal digests: the ".bmd5" record listed first goes first.
  bundle.close();
  Rec white;
  white.kind = 3;
  white.md5 = digest({7});
  seen = merge({{1, {v1("named", {7})}}, {3, {white}}});
  // Both records must arrive: an equal digest does not make one replace the other.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "named");
  EXPECT_EQ(seen[1].name, "!!WL");
}

TEST_F(HashRecordMergeTest, CutAndOversizedRecords) {
  Rec white;
  white.kind = 3;
  white.md5 = digest({1});
  Rec white2 = white;
  white2.md5 = digest({2});
  // 100 bytes of kind 3: two records, the last 20 bytes ignored.
  std::string hundred = encode(white) + encode(white2) + std::string(20, '\x01');
  // Two records of 40 bytes and 20 spare bytes, half of what a third record would need.
  ASSERT_EQ(hundred.size(), 100u);

  Rec longName;
  longName.name = std::string(128, 'N');  // one byte more than a record holds
  longName.md5 = digest({3});
  Rec fits;
  fits.name = std::string(127, 'n');
  fits.md5 = digest({4});
  Rec longTag;
  longTag.kind = 2;
  longTag.name = "t";
  longTag.tag = std::string(32, 't');
  longTag.md5 = digest({5});
  Rec okTag = longTag;
  okTag.tag = std::string(31, 't');
  okTag.md5 = digest({6});
  Rec manyIds;
  manyIds.kind = 5;
  manyIds.name = "ACC.many";
  // One id more than is accepted; the record with 1024 ids below sits exactly on the limit.
  manyIds.ids.assign(1025, 1);
  manyIds.md5 = digest({7});
  Rec maxIds = manyIds;
  maxIds.ids.assign(1024, 2);
  maxIds.md5 = digest({8});

  // The whole record has 1 + 127 + 4 + 16 = 148 bytes. The cut keeps the length byte and 29 name
  // characters, so the length promises more than the entry holds.
  const std::string cut = encode(fits).substr(0, 30);
  // Each oversized record stands before a good one, so the good one arrives only if the reader
  // steps over the full length of the bad one.
  const auto seen = mergeRaw({{3, hundred},
                              {1, encode(longName) + encode(fits) + cut},
                              {2, encode(longTag) + encode(okTag)},
                              {5, encode(manyIds) + encode(maxIds)}});
  // Digests 01, 02, 04, 06 and 08 remain; 03, 05 and 07 belonged to the oversized records.
  std::vector<Seen> expected = {seenOf(white), seenOf(white2), seenOf(fits), seenOf(okTag), seenOf(maxIds)};
  EXPECT_EQ(seen, expected);
}

TEST_F(HashRecordMergeTest, RecordsReachTheUnitOfTheirTag) {
  struct Case {
    int kind;
    const char* name;
    const char* tag;
    const char* unit;
    const char* storedName;
  };
  // Tags match exactly: "js" goes to the script unit but "JS" to unk. Kinds without a tag field go
  // to pe, whereas an empty stored tag goes to unk. For kind 5 the ids are joined to the name, so
  // 1, 2, 3 turn "ACC.A.12" into "ACC.A.12.1|2|3".
  const Case cases[] = {
      {1, "V1.A.1", "", "pe", "V1.A.1"},
      {2, "Js.A.2", "js", "script", "Js.A.2"},
      {2, "Vbs.A.3", "vbs", "script", "Vbs.A.3"},
      {2, "Any.A.4", "any", "any", "Any.A.4"},
      {2, "Rtf.A.5", "rtf", "rtf", "Rtf.A.5"},
      {2, "Pdf.A.6", "pdf", "pdf", "Pdf.A.6"},
      {2, "Ole.A.7", "cfb", "ole", "Ole.A.7"},
      {2, "Empty.A.8", "", "unk", "Empty.A.8"},
      {2, "Exe.A.9", "exe", "unk", "Exe.A.9"},
      {2, "Upper.A.10", "JS", "unk", "Upper.A.10"},
      {2, "Pe.A.11", "pe", "pe", "Pe.A.11"},
      {5, "ACC.A.12", "", "pe", "ACC.A.12.1|2|3"},
      {1, "ACC.A.13", "", "pe", "ACC.A.13"},  // kind 1 passes no ids
      {4, "", "pdf", "pdf", ""},              // white list: reserved id, no stored name
      {3, "", "", "pe", ""},
  };
  std::vector<std::pair<int, std::string>> entries;
  std::vector<std::string> samples;
  for (const Case& c : cases) {
    Rec r;
    r.kind = c.kind;
    r.name = c.name;
    r.tag = c.tag;
    if (c.kind == 5) r.ids = {1, 2, 3};
    samples.push_back("sample bytes of " + std::string(c.name) + c.tag + std::to_string(samples.size()));
    // Size and digests are taken from the very bytes that match() gets later, otherwise the lookup
    // could not hit.
    r.size = static_cast<uint32_t>(samples.back().size());
    r.md5 = md5Of(samples.back());
    // White-list records are confirmed by their SHA-1.
    sha1Digest(reinterpret_cast<uint8_t*>(r.sha1.data()), samples.back().data(),
               static_cast<int32_t>(samples.back().size()));
    entries.emplace_back(c.kind, encode(r));
  }
  const std::vector<HashRecordSource> sources = openSources(entries);
  Scanner::mergeHashRecords(bundle, sources, names, pe, unk, any, script, rtf, pdf, ole);
  closeSources(sources);

  EXPECT_EQ(Scanner::loadedSignatureCount.load(), static_cast<int32_t>(std::size(cases)));
  finishNames();
  const auto hashSetOf = [&](const std::string& unit) -> HashSignatureDatabase& {
    if (unit == "pe") return *pe.hashSet;
    if (unit == "any") return *any.hashSet;
    if (unit == "script") return *script.hashSet;
    if (unit == "rtf") return *rtf.hashSet;
    if (unit == "pdf") return *pdf.hashSet;
    if (unit == "ole") return *ole.hashSet;
    // Any unit name not listed above ends up here, so a misspelled one in the table would test unk
    // without notice.
    return *unk.hashSet;
  };
  // All seven sets are saved before the first match() call.
  for (const char* unit : {"pe", "any", "script", "rtf", "pdf", "ole", "unk"}) hashSetOf(unit).save();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto* data = reinterpret_cast<const uint8_t*>(samples[i].data());
    const std::vector<int32_t> ids = hashSetOf(c.unit).match(data, samples[i].size(), nullptr, false, nullptr);
    ASSERT_EQ(ids.size(), 1u) << c.name << c.tag;
    if (c.kind == 3 || c.kind == 4) {
      // White-list records share one reserved id, so there is no name to look up for them.
      EXPECT_EQ(static_cast<uint32_t>(ids[0]), NameCache::kWhitelistSigdbId);
    } else {
      EXPECT_EQ(names.nameOf(static_cast<uint32_t>(ids[0])), c.storedName);
    }
  }
}

}  // namespace
