/*
 * Checks that a patch bundle built from an old and a new signature bundle turns a copy of the old
 * one into the exact bytes of the new one, and that a damaged patch leaves the copy untouched. The
 * fixture writes both bundles to a temporary directory, and applyTo makes a fresh installed copy
 * for each attempt. Helpers assemble patch bundles and BSDIFF40 deltas by hand, so that a test can
 * spoil one detail at a time. The remaining tests work on the deltas themselves: how members are
 * split into records, which control triples result, and whether the system's bsdiff and bspatch
 * agree.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <filesystem>
#include <random>

#include "foundation/TextEncoding.h"
#include "signatures/BundleKeys.h"
#include "signatures/BundlePatch.h"
#include "signatures/SignatureBundle.h"
#include "signatures/support/BundleTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Members = std::vector<std::pair<std::string, Bytes>>;

std::wstring wide(const std::string& path) { return fromUtf8(path); }

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The same seed gives the same bytes on each run, so members and failures can be reproduced.
Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator() & 0xFF);
  return bytes;
}

// Records of a fixed size with a few changed, removed and added.
Bytes fixedRecords(size_t recordSize, int count, uint32_t seed) {
  Bytes bytes;
  for (int i = 0; i < count; ++i) {
    // Record i depends only on seed + i, so calls with nearby seeds share records: 50 records from
    // seed 1 and 60 from seed 5 have those of seeds 5 to 50 in common.
    Bytes record = randomBytes(recordSize, seed + i);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

// Builds records whose length is given by their own length bytes. With one part a record is a
// length byte a, a bytes and 20 more; with two parts it is a, a bytes, a second length byte b, b
// bytes and 20 more. For one part and seed 1, the first record has a = 4 and takes 1 + 4 + 20 = 25
// bytes.
Bytes lengthRecords(bool twoParts, int count, uint32_t seed) {
  Bytes bytes;
  for (int i = 0; i < count; ++i) {
    const uint8_t a = static_cast<uint8_t>(3 + (seed + i) % 7);
    bytes.push_back(a);
    Bytes body = randomBytes(a + (twoParts ? 0 : 20), seed * 31 + i);
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (twoParts) {
      const uint8_t b = static_cast<uint8_t>(1 + i % 5);
      bytes.push_back(b);
      Bytes tail = randomBytes(b + 20, seed * 17 + i);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
    }
  }
  return bytes;
}

// The line for a given i is the same in each call with the same tag, and to is exclusive. Ranges 0
// to 300 and 50 to 350 therefore share 250 lines, which gives a delta something to copy.
Bytes textLines(int from, int to, const std::string& tag) {
  std::string text;
  for (int i = from; i < to; ++i) text += tag + "." + std::to_string(i * 7919) + "\n";
  return toBytes(text);
}

// Stops at the first step that fails, and otherwise returns the result of close(). The header
// words 7 and 9 are fixed here; the INFO heads written by the tests must repeat them as fv1 and
// fv2 to match. With sign = false, the tests turn the signature requirement off before they open
// the file.
bool writeBundle(const std::string& path, const Members& members, uint32_t fts, bool sign = true) {
  SignatureBundle bundle;
  if (!bundle.create(wide(path), fts, 7, 9)) return false;
  // This local owns the key and setSigningKey gets a raw pointer to it; the key stays alive until
  // close() has returned.
  EvpKey key = loadPrivateKeyPem(testKeys().signingPem);
  if (sign && !bundle.setSigningKey(key.get(), testKeys().record.data(), testKeys().record.size())) return false;
  for (const auto& [name, bytes] : members)
    if (!bundle.addBuffer(bytes.data(), bytes.size(), name)) return false;
  return bundle.close();
}

// The master key path is set before open(), so it is in place when the signature is checked.
bool openBundle(SignatureBundle& bundle, const std::string& path) {
  bundle.setMasterKeyPath(testKeys().masterDer);
  return bundle.open(wide(path));
}

// A patch bundle written by hand: members in order, then INFO from a head and records.
bool writePatchBundle(const std::string& path, const Members& members, const Bytes& info) {
  SignatureBundle patch;
  const auto& key = patchBundleScrambleKey();
  // The scramble key is set before create(); a reader of the patch sets the same key before
  // open().
  patch.setScrambleKey(key.data(), key.size());
  if (!patch.create(wide(path), 1, 0, 0)) return false;
  for (const auto& [name, bytes] : members)
    if (!patch.addBuffer(bytes.data(), bytes.size(), name)) return false;
  // An empty info writes no INFO member at all, which is how the "no INFO" case is made.
  if (!info.empty() && !patch.addBuffer(info.data(), info.size(), "INFO")) return false;
  return patch.close();
}

// Six little-endian words, 24 bytes: fv1, fv2 and fts of the bundle the patch applies to, then the
// same three for the result. fv1 and fv2 are repeated because both test bundles carry the same
// values. The old fts thus starts at byte 8.
Bytes infoHead(uint32_t fts, uint32_t fv1, uint32_t fv2, uint32_t newFts) {
  Bytes info;
  for (uint32_t w : {fv1, fv2, fts, fv1, fv2, newFts}) appendLe32(info, w);
  return info;
}

// A record is 260 bytes: the name padded with zeros to 256, then the operation as a 32-bit
// integer. Names must be shorter than 256 bytes, so that a zero ends them and the operation does
// not overwrite their tail.
void appendInfoRecord(Bytes& info, const std::string& name, int32_t operation) {
  Bytes record(260, 0);
  std::memcpy(record.data(), name.data(), name.size());
  std::memcpy(record.data() + 256, &operation, 4);
  info.insert(info.end(), record.begin(), record.end());
}

Bytes bzip(const Bytes& data) {
  // Incompressible input grows a little under bzip2, and even empty input yields a header, hence
  // the room beyond the data size.
  unsigned int size = static_cast<unsigned int>(data.size() * 2 + 600);
  Bytes out(size);
  // An empty vector may return a null data pointer, which bzlib rejects as a parameter error even
  // for length 0. The static byte gives it a valid address.
  static char nothing = 0;
  EXPECT_EQ(
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                               data.empty() ? &nothing : const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                               static_cast<unsigned int>(data.size()), 9, 0, 0),
      BZ_OK);
  out.resize(size);
  return out;
}

Bytes unbzip(const uint8_t* data, size_t length) {
  // Room for 1 MiB of output. A larger block would fail the BZ_OK check below, so keep test deltas
  // under that size.
  unsigned int size = 1 << 20;
  Bytes out(size);
  EXPECT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &size,
                                       const_cast<char*>(reinterpret_cast<const char*>(data)),
                                       static_cast<unsigned int>(length), 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

// A BSDIFF40 file from control triples, diff and extra bytes; header numbers may be forced.
Bytes makeDelta(const std::vector<std::array<int64_t, 3>>& controls, const Bytes& diff, const Bytes& extra,
                int64_t newSize, int64_t forcedControlLength = INT64_MIN) {
  Bytes control;
  for (const auto& t : controls)
    for (int64_t v : t) {
      // A triple is the number of diff bytes to add to old bytes, the number of extra bytes to
      // copy, and the distance to move in the old data afterwards. Each number takes 8 bytes.
      uint8_t word[8];
      writeOfft(v, word);
      control.insert(control.end(), word, word + 8);
    }
  const Bytes c = bzip(control), d = bzip(diff), e = bzip(extra);
  Bytes file = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  // The header is 32 bytes: the magic, then the compressed control length at 8, the compressed
  // diff length at 16 and the new size at 24. The three compressed blocks follow in the order
  // control, diff, extra.
  file.resize(32);
  // INT64_MIN means "not forced", which leaves other values, negative ones included, free for a
  // false control length.
  writeOfft(forcedControlLength == INT64_MIN ? static_cast<int64_t>(c.size()) : forcedControlLength, file.data() + 8);
  writeOfft(static_cast<int64_t>(d.size()), file.data() + 16);
  writeOfft(newSize, file.data() + 24);
  for (const Bytes* part : {&c, &d, &e}) file.insert(file.end(), part->begin(), part->end());
  return file;
}

// Control triples of a BSDIFF40 file.
std::vector<std::array<int64_t, 3>> controlsOf(const Bytes& delta) {
  const int64_t length = readOfft(delta.data() + 8);
  const Bytes control = unbzip(delta.data() + 32, static_cast<size_t>(length));
  std::vector<std::array<int64_t, 3>> triples;
  // Steps through 24 bytes per triple; a shorter remainder would be ignored.
  for (size_t at = 0; at + 24 <= control.size(); at += 24)
    triples.push_back({readOfft(&control[at]), readOfft(&control[at + 8]), readOfft(&control[at + 16])});
  return triples;
}

// Gives each test an old bundle with fts 1000 and a new one with fts 2000. Their members cover the
// line and record layouts, a binary member, a plain one, one that exists only in the old bundle
// and one only in the new.
class BundlePatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMembers = {
        {"main.sig", textLines(0, 400, "sig")},
        {"hash.bmd5", lengthRecords(false, 200, 1)},
        {"hash.bmd5_v2", lengthRecords(true, 200, 2)},
        {"list.bwl2", fixedRecords(40, 100, 3)},
        {"list.wldata", fixedRecords(32, 100, 4)},
        {"engine.dis", randomBytes(30000, 5)},
        {"plain.cfg", toBytes("a=1\n")},
        {"gone.sig", toBytes("old only\n")},
    };
    newMembers = oldMembers;
    // Drops gone.sig, which must therefore stay the last entry of oldMembers.
    newMembers.erase(newMembers.end() - 1);
    // Changes the member with this name. A name that matches nothing is passed over silently, so
    // keep the names in step with the list above.
    auto edit = [&](const std::string& name, const std::function<void(Bytes&)>& change) {
      for (auto& [n, b] : newMembers)
        if (n == name) change(b);
    };
    edit("main.sig", [](Bytes& b) {
      const Bytes added = textLines(400, 450, "sig");
      // The cut falls inside a line: the first 28 lines take 290 bytes, and the next one, 11 bytes
      // long, keeps just its newline.
      b.erase(b.begin(), b.begin() + 300);
      b.insert(b.end(), added.begin(), added.end());
    });
    edit("hash.bmd5", [](Bytes& b) {
      const Bytes added = lengthRecords(false, 10, 99);
      // Offset 72 lies inside the third record, since the first three take 25, 26 and 27 bytes.
      // The inserted bytes break the old record boundaries, and the patch must still rebuild the
      // member exactly.
      b.insert(b.begin() + 24 * 3, added.begin(), added.end());
    });
    edit("hash.bmd5_v2", [](Bytes& b) { b.resize(b.size() / 2); });
    // Swaps the first and last 40-byte record, so the size stays the same while the order changes.
    edit("list.bwl2", [](Bytes& b) { std::swap_ranges(b.begin(), b.begin() + 40, b.end() - 40); });
    edit("list.wldata", [](Bytes& b) { b[32 * 50 + 3] ^= 1; });
    edit("engine.dis", [](Bytes& b) {
      // Scattered single-byte changes come first, then 100 inserted bytes shift the rest of the
      // member. A delta has to handle both small differences and a moved old position.
      for (size_t i = 1000; i < b.size(); i += 997) b[i] ^= 0x5A;
      b.insert(b.begin() + 5000, 100, 0x42);
    });
    edit("plain.cfg", [](Bytes& b) { b.push_back('b'); });
    newMembers.push_back({"fresh.sig", toBytes("new member\n")});
    ASSERT_TRUE(writeBundle(oldPath, oldMembers, 1000));
    ASSERT_TRUE(writeBundle(newPath, newMembers, 2000));
  }

  // Copies the old bundle to the installed path, opens it and applies the patch.
  bool applyTo(const std::string& patch, SignatureBundle& installed, std::string* trace = nullptr) {
    // Tests call this repeatedly, so the copy left by the previous call, patched or not, is
    // replaced by the old bundle.
    std::filesystem::copy_file(oldPath, installedPath, std::filesystem::copy_options::overwrite_existing);
    if (!openBundle(installed, installedPath)) return false;
    static TraceCapture capture;
    // Capture covers applyPatch alone, so messages from opening the bundle cannot satisfy a check
    // on the trace.
    capture.start();
    const bool applied = installed.applyPatch(wide(patch));
    const std::string text = capture.stop();
    if (trace) *trace = text;
    return applied;
  }

  // Names the .tmp files still in the directory; the list must be empty after a successful patch
  // and after a refused one.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().extension() == ".tmp") names.push_back(e.path().filename());
    return names;
  }

  // Must stay declared before the paths, whose initialisers call dir.file().
  BundleTempDir dir;
  std::string oldPath = dir.file("old.dat");
  std::string newPath = dir.file("new.dat");
  std::string installedPath = dir.file("vexo_003.dat");
  std::string patchPath = dir.file("update.patch");
  Members oldMembers, newMembers;
};

TEST_F(BundlePatchTest, PatchTurnsOldBundleIntoByteIdenticalNewOne) {
  // Both modes must lead to the same bytes, although they may choose different ways to store a
  // member.
  for (int mode : {1, 2}) {
    SignatureBundle oldBundle, newBundle;
    ASSERT_TRUE(openBundle(oldBundle, oldPath));
    ASSERT_TRUE(openBundle(newBundle, newPath));
    ASSERT_TRUE(buildPatchBundle(oldBundle, mode, newBundle, wide(patchPath), wide(dir.path() + "/"))) << mode;
    EXPECT_FALSE(std::filesystem::exists(dir.file("patchfile")));

    SignatureBundle installed;
    std::string trace;
    ASSERT_TRUE(applyTo(patchPath, installed, &trace)) << mode << "\n" << trace;
    // The compare includes the signature, which the patch carries as a member of its own.
    EXPECT_EQ(readFileBytes(installedPath), readFileBytes(newPath)) << mode;
    // The object stays open and now shows the new contents, as the fts of 2000 and the member
    // count confirm.
    EXPECT_TRUE(installed.isOpen());
    uint32_t fts = 0;
    installed.headerWords(&fts, nullptr, nullptr);
    EXPECT_EQ(fts, 2000u);
    EXPECT_EQ(installed.entryNames().size(), newMembers.size());
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(BundlePatchTest, ModeTwoChoosesByMemberName) {
  // Classes 0 to 4 line up with the record types of the splitting test: .sig is text lines, .bwl2
  // has 40-byte records and .wldata 32-byte ones. -1 means the name has no class; sig.count gets
  // it because sig is not its extension.
  struct Case {
    const char* name;
    int patchClass;
  };
  for (const Case& c :
       {Case{"a.sig", 0}, Case{"a.sig_staging", 0}, Case{"a.bmd5_v2", 3}, Case{"a.bmd5", 1}, Case{"a.bwl2", 2},
        Case{"a.dis", 5}, Case{"a.type", 5}, Case{"a.ai_v2", 5}, Case{"a.arfmd5", 5}, Case{"a.wlcat", 0},
        Case{"a.wldata", 4}, Case{"a.pids", 0}, Case{"plain.cfg", -1}, Case{"sig.count", -1}})
    EXPECT_EQ(patchClassOf(c.name), c.patchClass) << c.name;

  SignatureBundle oldBundle, newBundle;
  ASSERT_TRUE(openBundle(oldBundle, oldPath));
  ASSERT_TRUE(openBundle(newBundle, newPath));
  ASSERT_TRUE(buildPatchBundle(oldBundle, 2, newBundle, wide(patchPath), wide(dir.path() + "/")));
  SignatureBundle patch;
  const auto& key = patchBundleScrambleKey();
  patch.setScrambleKey(key.data(), key.size());
  // The signature inside a patch belongs to the rebuilt bundle, so the patch itself is opened
  // without requiring one.
  patch.setSignatureRequired(false);
  ASSERT_TRUE(patch.open(wide(patchPath)));
  std::string info;
  ASSERT_TRUE(patch.readWholeEntry("INFO", info));
  // A 24-byte head followed by whole 260-byte records, with nothing left over.
  ASSERT_EQ((info.size() - 24) % 260, 0u);
  std::map<std::string, int32_t> operations;
  for (size_t at = 24; at < info.size(); at += 260) {
    int32_t op = 0;
    std::memcpy(&op, info.data() + at + 256, 4);
    // The key is read up to the first zero of the padded name field.
    operations[info.c_str() + at] = op;
  }
  // 0 stores a member whole, 2 stores it as a delta and 3 marks the signature. A member missing
  // from the new bundle gets no record, and that absence is what removes it.
  EXPECT_EQ(operations["plain.cfg"], 0);
  EXPECT_EQ(operations["fresh.sig"], 0);
  EXPECT_EQ(operations["main.sig"], 2);
  EXPECT_EQ(operations["engine.dis"], 2);
  EXPECT_EQ(operations["VLBundleSignature"], 3);
  EXPECT_EQ(operations.count("gone.sig"), 0u);
  EXPECT_EQ(patch.entryNames().back(), "INFO");
}

TEST_F(BundlePatchTest, RefusedPatchesLeaveTheInstalledBundleAsItWas) {
  std::string signatureBlock;
  {
    SignatureBundle newBundle;
    ASSERT_TRUE(openBundle(newBundle, newPath));
    const auto& block = newBundle.signatureBlockBytes();
    // Copied because the block is a reference into newBundle, which is destroyed at the end of
    // this scope.
    signatureBlock.assign(block.begin(), block.end());
  }
  Members whole;
  // The base for the cases below: a correct head and one whole-member record for each new member.
  // Only the signature record is still missing.
  Bytes records = infoHead(1000, 7, 9, 2000);
  for (const auto& [name, bytes] : newMembers) {
    whole.push_back({name, bytes});
    appendInfoRecord(records, name, 0);
  }
  const Bytes block(signatureBlock.begin(), signatureBlock.end());
  // Takes members and info by value, so whole and records stay unchanged for the next case.
  auto withSignature = [&](Members members, Bytes info, const Bytes& signature) {
    members.push_back({"VLBundleSignature", signature});
    appendInfoRecord(info, "VLBundleSignature", 3);
    return std::make_pair(members, info);
  };

  struct Case {
    const char* label;
    Members members;
    Bytes info;
    std::vector<std::string> messages;
  };
  std::vector<Case> cases;
  {
    auto [m, i] = withSignature(whole, records, block);
    // Flipping the lowest bit turns 1000 into 1001. The trace is expected to list fv1 and fv2 too,
    // although they match.
    i[8] ^= 1;  // fts of the bundle it applies to
    cases.push_back(
        {"other fts",
         m,
         i,
         {"Version mismatch: fts 1001 - 1000", "Version mismatch: fv1 7 - 7", "Version mismatch: fv2 9 - 9"}});
  }
  cases.push_back({"no INFO", whole, {}, {"Couldn't open INFO"}});
  // One byte less than the 24-byte head.
  cases.push_back({"short INFO", whole, Bytes(records.begin(), records.begin() + 23), {}});
  cases.push_back({"no signature record", whole, records, {"Warning: Signature required!"}});
  {
    // An empty signature member is expected to give the same message as having no signature
    // record.
    auto [m, i] = withSignature(whole, records, Bytes{});
    cases.push_back({"empty signature member", m, i, {"Warning: Signature required!"}});
  }
  {
    auto [m, i] = withSignature(whole, records, Bytes(8193, 1));
    cases.push_back({"signature member of 8193 bytes", m, i, {}});
  }
  {
    Bytes bad = block;
    // Members and records are correct here, so the refusal depends on checking the signature
    // against the rebuilt file.
    bad[10] ^= 1;  // the rebuilt file does not validate
    auto [m, i] = withSignature(whole, records, bad);
    cases.push_back({"signature of another bundle", m, i, {"Digital signature is invalid!"}});
  }
  {
    Bytes i = records;
    appendInfoRecord(i, "engine.dis", 2);
    auto [m, i2] = withSignature(whole, i, block);
    // The false delta goes in front of the whole copy of the same name, and the extra record asks
    // for it as operation 2.
    m.insert(m.begin(), {"engine.dis", toBytes("not a delta")});
    cases.push_back({"delta that is not BSDIFF40", m, i2, {"patch res: 0", "add res: 0"}});
  }
  {
    Bytes i = records;
    // The record names a member that the patch does not contain.
    appendInfoRecord(i, "absent.sig", 0);
    auto [m, i2] = withSignature(whole, i, block);
    cases.push_back({"whole member missing", m, i2, {"New file name: absent.sig res: 0"}});
  }

  // applyTo installs a copy of the old bundle, so these are the bytes a refused patch must leave
  // behind.
  const Bytes installedBefore = readFileBytes(oldPath);
  for (const Case& c : cases) {
    ASSERT_TRUE(writePatchBundle(patchPath, c.members, c.info)) << c.label;
    SignatureBundle installed;
    std::string trace;
    EXPECT_FALSE(applyTo(patchPath, installed, &trace)) << c.label;
    for (const auto& m : c.messages)
      EXPECT_NE(trace.find(m), std::string::npos) << c.label << ": " << m << "\n" << trace;
    EXPECT_EQ(readFileBytes(installedPath), installedBefore) << c.label;
    EXPECT_TRUE(installed.isOpen()) << c.label;
    std::string content;
    // gone.sig exists only in the old bundle; reading it shows that the open object still serves
    // the old contents and not just that the file is unchanged.
    EXPECT_TRUE(installed.readWholeEntry("gone.sig", content)) << c.label;
    EXPECT_TRUE(leftovers().empty()) << c.label;
  }

  // A record of another operation is skipped: the member is left out of the rebuilt bundle.
  Bytes skipping = records;
  // Operation 1 is neither whole, delta nor signature. The patch does hold the bytes of gone.sig,
  // yet the result must equal the new bundle, which lacks it.
  appendInfoRecord(skipping, "gone.sig", 1);
  auto [m, i] = withSignature(whole, skipping, block);
  m.push_back({"gone.sig", toBytes("old only\n")});
  ASSERT_TRUE(writePatchBundle(patchPath, m, i));
  SignatureBundle installed;
  std::string trace;
  EXPECT_TRUE(applyTo(patchPath, installed, &trace)) << trace;
  EXPECT_EQ(readFileBytes(installedPath), readFileBytes(newPath));
}

TEST_F(BundlePatchTest, HostileDeltasAreRefusedBeforeTheyWrite) {
  const Bytes old = randomBytes(64, 9);
  const std::string holder = dir.file("holder.dat");
  ASSERT_TRUE(writeBundle(holder, {{"m", old}}, 1, false));
  SignatureBundle bundle;
  bundle.setSignatureRequired(false);
  ASSERT_TRUE(bundle.open(wide(holder)));
  // One stream on the 64 old bytes serves the whole table and is closed after the loop.
  BundleEntryStream* stream = bundle.openEntry("m");
  ASSERT_NE(stream, nullptr);

  struct Case {
    const char* label;
    Bytes delta;
    bool accepted;
  };
  const Bytes sixteen(16, 1);
  // 3 * 2^29 = 1610612736 bytes, about 1.5 GiB, while only 16 bytes stand behind the count.
  constexpr int64_t kHugeCount = int64_t{3} << 29;
  // The accepted case adds 1 to old bytes 0 to 15, copies 16 extra bytes, moves back 8 from old
  // position 16, and adds 1 to old bytes 8 to 15, which makes 40 bytes. In the "old position run
  // off" case two moves of INT64_MAX / 2 reach INT64_MAX - 1, so the third would overflow if added
  // unchecked.
  const std::vector<Case> cases = {
      {"copy with a diff", makeDelta({{16, 16, -8}, {8, 0, 0}}, Bytes(24, 1), sixteen, 40), true},
      {"negative diff count", makeDelta({{-16, 16, 0}}, sixteen, sixteen, 16), false},
      {"negative extra count", makeDelta({{16, -16, 0}}, sixteen, sixteen, 16), false},
      {"diff past the new size", makeDelta({{32, 0, 0}}, Bytes(32, 0), {}, 16), false},
      {"extra past the new size", makeDelta({{0, 32, 0}}, {}, Bytes(32, 0), 16), false},
      {"new size beyond the cap", makeDelta({{16, 0, 0}}, sixteen, {}, int64_t{1} << 40), false},
      {"negative new size", makeDelta({{16, 0, 0}}, sixteen, {}, -16), false},
      {"negative control length", makeDelta({{16, 0, 0}}, sixteen, {}, 16, -5), false},
      {"control length past the file", makeDelta({{16, 0, 0}}, sixteen, {}, 16, int64_t{1} << 62), false},
      {"old position run off",
       makeDelta({{0, 1, INT64_MAX / 2}, {0, 1, INT64_MAX / 2}, {0, 1, INT64_MAX / 2}}, {}, Bytes(3, 0), 3), false},
      {"controls end early", makeDelta({{8, 0, 0}}, Bytes(8, 0), {}, 16), false},
      {"empty controls before the real one",
       [&] {
         // Forty triples that produce nothing precede one that would give the full 16 bytes; the
         // delta is refused all the same.
         std::vector<std::array<int64_t, 3>> controls(40, {0, 0, 0});
         controls.push_back({16, 0, 0});
         return makeDelta(controls, sixteen, {}, 16);
       }(),
       false},
      {"not BSDIFF40", Bytes(40, 'B'), false},
      // Counts near the largest member size with a few bytes behind them (found by fuzzing).
      {"diff count far beyond its block", makeDelta({{kHugeCount, 0, 0}}, sixteen, {}, kHugeCount), false},
      {"extra count far beyond its block", makeDelta({{0, kHugeCount, 0}}, {}, sixteen, kHugeCount), false},
  };
  // The buffer grows only with bytes the blocks deliver: the huge counts claim no memory.
  const auto peakKiB = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux this is the highest resident size so far in KiB. It never falls, so memory claimed
    // and freed within a case still shows.
    return usage.ru_maxrss;
  };
  const long peakBefore = peakKiB();
  for (const Case& c : cases) {
    const std::string deltaPath = dir.file("delta.bin");
    writeFileBytes(deltaPath, c.delta);
    std::vector<uint8_t> produced;
    EXPECT_EQ(bspatchEntry(bundle, stream, wide(deltaPath), produced), c.accepted) << c.label;
    if (c.accepted) {
      ASSERT_EQ(produced.size(), 40u);
      for (int i = 0; i < 16; ++i) EXPECT_EQ(produced[i], static_cast<uint8_t>(old[i] + 1));
      for (int i = 16; i < 32; ++i) EXPECT_EQ(produced[i], 1);
      // Output bytes 32 to 39 come from old bytes 8 to 15, hence the offset of 24.
      for (int i = 32; i < 40; ++i) EXPECT_EQ(produced[i], static_cast<uint8_t>(old[i - 24] + 1));
    } else {
      // A refusal must hand back no partial output, even if some triples were already applied.
      EXPECT_TRUE(produced.empty()) << c.label;
    }
  }
  // The limit is 256 MiB, well below the 1.5 GiB that filling a buffer of the claimed size would
  // add.
  EXPECT_LT(peakKiB() - peakBefore, 256 * 1024);
  bundle.closeEntry(stream);
}

TEST(RecordPatchTest, RecordsCoverTheMember) {
  // The expected sizes add up to the length of the member, so bytes that fit no complete record
  // still belong to one.
  struct Case {
    int type;
    Bytes bytes;
    std::vector<size_t> sizes;
  };
  // 4501 bytes with the newline; lines are cut at 2000 bytes, which leaves 501.
  std::string longLine(4500, 'x');
  longLine += '\n';
  const std::vector<Case> cases = {
      {0, toBytes("a\nbb\nccc"), {2, 3, 3}},
      {0, toBytes(longLine), {2000, 2000, 501}},
      {1,
       [] {
         // Length byte 2 makes a record of 1 + 2 + 20 = 23 bytes. The next has length 0 and would
         // need 21, but only 7 bytes are left, so it is cut short.
         Bytes b = {2};
         b.resize(23, 7);
         b.push_back(0);
         b.resize(30, 1);
         return b;
       }(),
       {23, 7}},
      {1, Bytes{5}, {1}},
      {2, Bytes(90, 1), {40, 40, 10}},
      {3,
       [] {
         // First length 1 with its byte 9, second length 0, then 20 bytes: 1 + 1 + 1 + 20 = 23.
         // The last byte announces 2 more that do not exist and forms a record of its own.
         Bytes b = {1, 9, 0};
         b.resize(23, 4);
         b.push_back(2);
         return b;
       }(),
       {23, 1}},
      {4, Bytes(64, 3), {32, 32}},
      {2, Bytes{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    for (const auto& r : splitRecords(c.type, c.bytes)) sizes.push_back(r.second);
    EXPECT_EQ(sizes, c.sizes) << "type " << c.type;
  }
}

TEST(RecordPatchTest, MovedFirstLineIsSeekedOverAndTakenFromExtra) {
  BundleTempDir dir;
  const Bytes old = toBytes("first\nsecond\nthird\n");
  const Bytes moved = toBytes("second\nthird\nfirst\n");
  const std::string out = dir.file("delta");
  ASSERT_TRUE(writeRecordPatch(0, old, moved, wide(out)));
  const Bytes delta = readFileBytes(out);
  // Move 6 past "first", copy the 13 bytes of the two lines that kept their order, then take the 6
  // bytes of "first" from the extra block. Together that is the new size of 19.
  const std::vector<std::array<int64_t, 3>> expected = {{0, 0, 6}, {13, 0, 0}, {0, 6, 0}};
  EXPECT_EQ(controlsOf(delta), expected);
  EXPECT_EQ(readOfft(delta.data() + 24), 19);

  // An empty new member still gives a valid delta, with no triples and a new size of 0.
  ASSERT_TRUE(writeRecordPatch(0, old, {}, wide(out)));
  const Bytes empty = readFileBytes(out);
  EXPECT_TRUE(controlsOf(empty).empty());
  EXPECT_EQ(readOfft(empty.data() + 24), 0);
}

// The deltas are BSDIFF40 as the system's bsdiff and bspatch programs read and write it.
TEST(BsdiffInteropTest, DeltasAgreeWithTheSystemTools) {
  if (runCommand("command -v bsdiff >/dev/null && command -v bspatch >/dev/null") != 0)
    GTEST_SKIP() << "bsdiff/bspatch not installed (tools/setup.sh installs them)";
  BundleTempDir dir;
  // Random bytes followed by similar text lines, so matching has to cope with unique data and with
  // near repeats.
  Bytes old = randomBytes(40000, 11);
  const Bytes repeated = textLines(0, 500, "line");
  old.insert(old.end(), repeated.begin(), repeated.end());
  Bytes updated = old;
  for (size_t i = 333; i < updated.size(); i += 1234) updated[i] ^= 0x21;
  // Inserted before the erase below, so 20000 counts from the unshortened start; the erase then
  // moves this block down by 600 bytes.
  updated.insert(updated.begin() + 20000, 3000, 'z');
  updated.erase(updated.begin() + 100, updated.begin() + 700);
  const Bytes tail = textLines(900, 950, "line");
  updated.insert(updated.end(), tail.begin(), tail.end());

  struct Case {
    const char* label;
    Bytes oldBytes, newBytes;
    int recordType;  // -1: full delta
  };
  const std::vector<Case> cases = {
      {"binary edits", old, updated, -1},
      {"empty old", {}, updated, -1},
      {"empty new", old, {}, -1},
      {"lines", textLines(0, 300, "sig"),
       [] {
         Bytes b = textLines(50, 350, "sig");
         return b;
       }(),
       0},
      {"40-byte records", fixedRecords(40, 50, 1), fixedRecords(40, 60, 5), 2},
  };
  for (const Case& c : cases) {
    const std::string oldFile = dir.file("old"), newFile = dir.file("new");
    const std::string ours = dir.file("ours.delta"), theirs = dir.file("theirs.delta");
    writeFileBytes(oldFile, c.oldBytes);
    writeFileBytes(newFile, c.newBytes);
    ASSERT_TRUE(c.recordType < 0 ? bsdiffToFile(c.oldBytes, c.newBytes, wide(ours))
                                 : writeRecordPatch(c.recordType, c.oldBytes, c.newBytes, wide(ours)))
        << c.label;
    // The system's bspatch does the rebuilding, so an error shared by our writer and our reader
    // cannot hide here.
    ASSERT_EQ(runCommand("bspatch '" + oldFile + "' '" + dir.file("rebuilt") + "' '" + ours + "'"), 0) << c.label;
    EXPECT_EQ(readFileBytes(dir.file("rebuilt")), c.newBytes) << c.label;

    // The system bsdiff maps its inputs and cannot take an empty file.
    if (c.oldBytes.empty() || c.newBytes.empty()) continue;
    ASSERT_EQ(runCommand("bsdiff '" + oldFile + "' '" + newFile + "' '" + theirs + "'"), 0) << c.label;
    // A full delta must equal the system's byte for byte. Record deltas pick their triples by
    // record, so they only have to rebuild the right bytes.
    if (c.recordType < 0) {
      EXPECT_EQ(readFileBytes(ours), readFileBytes(theirs)) << c.label;
    }
    const std::string holder = dir.file("holder.dat");
    // The reverse direction: the old bytes become a member of an unsigned bundle, and our reader
    // applies the system's delta to it.
    ASSERT_TRUE(writeBundle(holder, {{"m", c.oldBytes}}, 1, false));
    SignatureBundle bundle;
    bundle.setSignatureRequired(false);
    ASSERT_TRUE(bundle.open(wide(holder)));
    BundleEntryStream* stream = bundle.openEntry("m");
    std::vector<uint8_t> produced;
    EXPECT_TRUE(bspatchEntry(bundle, stream, wide(theirs), produced)) << c.label;
    EXPECT_EQ(produced, c.newBytes) << c.label;
    // Closed while its bundle is still alive, as both belong to this round of the loop.
    bundle.closeEntry(stream);
  }
}

}  // namespace
