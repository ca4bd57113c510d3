/*
 * Writes signature bundles, damages some of them, and opens them again to see whether they are
 * accepted and what the trace says. writeBundle and openBundle carry most tests, while hand-built
 * bodies and raw bytes supply the malformed entry lists. As used here, a bundle is a 25-byte
 * header, the entry list, a signature block with its length word and tag when signed, and a SHA-1
 * digest in the last 20 bytes. Further tests read entries as streams with seeking, line reading
 * and a chunk cache, and the last one checks the scrambler's two key forms alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "foundation/TextEncoding.h"
#include "signatures/BundleKeys.h"
#include "signatures/BundleScrambler.h"
#include "signatures/SignatureBundle.h"
#include "signatures/support/BundleTestSupport.h"

namespace {

std::wstring wide(const std::string& path) { return fromUtf8(path); }

std::string randomBytes(size_t size, uint32_t seed) {
  // A fixed seed gives the same bytes on each run, and random content hardly compresses, so stored
  // chunks stay about as large as the raw ones.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator() & 0xFF);
  return bytes;
}

struct Entry {
  std::string name;
  std::string content;
};

// Writes a bundle; signs it with the test signing key unless record is empty.
bool writeBundle(const std::string& path, const std::vector<Entry>& entries, const std::vector<uint8_t>& record,
                 uint32_t chunkSize = 0) {
  // The order of calls is chunk size, create, signing key, entries, close. A chunkSize of 0 keeps
  // the default, which the tests show to be 2097152 bytes. The result of close is returned too, so
  // a bundle that could not be finished counts as a failure.
  SignatureBundle bundle;
  if (chunkSize && !bundle.setChunkSize(chunkSize)) return false;
  if (!bundle.create(wide(path), 1700000000, 0x00010002, 0x00030004)) return false;
  if (!record.empty()) {
    EvpKey key = loadPrivateKeyPem(testKeys().signingPem);
    if (!bundle.setSigningKey(key.get(), record.data(), record.size())) return false;
  }
  for (const auto& e : entries)
    if (!bundle.addBuffer(e.content.data(), e.content.size(), e.name)) return false;
  return bundle.close();
}

// Opens with the test master key; returns the trace of the attempt.
bool openBundle(SignatureBundle& bundle, const std::string& path, std::string* trace = nullptr,
                bool signatureRequired = true) {
  static TraceCapture capture;
  // Both settings are applied before open, since open is where the signature is checked against
  // them.
  bundle.setMasterKeyPath(testKeys().masterDer);
  bundle.setSignatureRequired(signatureRequired);
  if (!trace) return bundle.open(wide(path));
  capture.start();
  const bool opened = bundle.open(wide(path));
  *trace = capture.stop();
  return opened;
}

// Offset of the signature block of a signed bundle file.
size_t blockStart(const std::vector<uint8_t>& file) {
  // The last 28 bytes are the block's length word (4), the tag (4) and the digest (20). In a file
  // of 1000 bytes with a block of 300, the length word is at 972 and the block starts at 972 - 300
  // = 672. Only meaningful for a signed bundle.
  const size_t lengthAt = file.size() - 28;
  uint32_t length = 0;
  std::memcpy(&length, file.data() + lengthAt, 4);
  return lengthAt - length;
}

class SignatureBundleTest : public ::testing::Test {
 protected:
  BundleTempDir dir;
  // Uses dir in its initializer, so dir has to stay declared above it.
  std::string path = dir.file("vexo_003.dat");
  std::vector<Entry> small = {{"sig.count", "1234"}, {"a.sig", "line one\nline two\n"}};
};

TEST_F(SignatureBundleTest, WrittenSignedBundleVerifiesAndEveryEntryReadsBack) {
  // The sizes sit on the chunk border: 2097152 bytes fill exactly one chunk, and one byte more
  // needs a second chunk holding a single byte. The empty entry has no data to read at all.
  const std::vector<Entry> entries = {
      {"empty.sig", ""},
      {"sig.count", "1234"},
      {"one-chunk.bin", randomBytes(2097152, 1)},
      {"two-chunks.bin", randomBytes(2097153, 2)},
      {std::string(254, 'n'), "longest name"},
  };
  ASSERT_TRUE(writeBundle(path, entries, testKeys().record));

  uint32_t fts = 0, fv1 = 0, fv2 = 0;
  // peekHeader is static and reads the three header words without opening or verifying the bundle.
  ASSERT_TRUE(SignatureBundle::peekHeader(wide(path), &fts, &fv1, &fv2));
  EXPECT_EQ(fts, 1700000000u);
  EXPECT_EQ(fv1, 0x00010002u);
  EXPECT_EQ(fv2, 0x00030004u);

  SignatureBundle bundle;
  std::string trace;
  ASSERT_TRUE(openBundle(bundle, path, &trace)) << trace;
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(bundle.entryNames(), names);
  for (const auto& e : entries) {
    std::string content;
    ASSERT_TRUE(bundle.readWholeEntry(e.name, content)) << e.name;
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two megabytes of binary
    // content, which EXPECT_EQ would do.
    EXPECT_TRUE(content == e.content) << e.name;
  }
  BundleEntryStream* two = bundle.openEntry("two-chunks.bin");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->chunks.size(), 2u);
  EXPECT_EQ(two->chunks[1].rawSize, 1u);
  bundle.closeEntry(two);
  BundleEntryStream* empty = bundle.openEntry("empty.sig");
  ASSERT_NE(empty, nullptr);
  char byte;
  char line[16];
  // An empty entry still opens as a stream, but the first read is already at the end. An unknown
  // name is different: openEntry returns nullptr for it.
  EXPECT_EQ(bundle.read(&byte, 1, 1, empty), 0u);
  EXPECT_EQ(bundle.readLine(line, sizeof line, empty), nullptr);
  bundle.closeEntry(empty);
  EXPECT_EQ(bundle.openEntry("absent"), nullptr);

  // The signature is plain PKCS#1 v1.5 / SHA-1 over the file up to its block.
  const std::vector<uint8_t> file = readFileBytes(path);
  const std::vector<uint8_t>& block = bundle.signatureBlockBytes();
  // The block ends where the 28-byte trailer begins, so its size is the file size less the trailer
  // and less everything before the block.
  ASSERT_EQ(block.size(), file.size() - 28 - blockStart(file));
  uint32_t signatureLength = 0;
  std::memcpy(&signatureLength, block.data(), 4);
  // The signed range starts at offset 0, so it takes in the header. The signature itself follows
  // the block's first length word, hence the skip of 4 bytes. Checking with the openssl tool keeps
  // the test independent of the bundle's own verification code.
  writeFileBytes(dir.file("signed.bin"), std::vector<uint8_t>(file.begin(), file.begin() + blockStart(file)));
  writeFileBytes(dir.file("signature.bin"),
                 std::vector<uint8_t>(block.begin() + 4, block.begin() + 4 + signatureLength));
  EXPECT_EQ(runCommand("openssl dgst -sha1 -verify '" + testKeys().signingPubPem + "' -signature '" +
                       dir.file("signature.bin") + "' '" + dir.file("signed.bin") + "' >/dev/null"),
            0);
}

TEST_F(SignatureBundleTest, WriterIsDeterministic) {
  // Whole files can be compared because PKCS#1 v1.5 signatures carry no random part: the same key
  // and data give the same signature. A random or clock-based value anywhere in the writer would
  // break this.
  const std::vector<Entry> entries = {{"x.sig", randomBytes(300000, 3)}, {"y.sig", "y"}};
  ASSERT_TRUE(writeBundle(path, entries, testKeys().record));
  ASSERT_TRUE(writeBundle(dir.file("again.dat"), entries, testKeys().record));
  EXPECT_EQ(readFileBytes(path), readFileBytes(dir.file("again.dat")));
}

TEST_F(SignatureBundleTest, UnsignedBundleNeedsSignatureRequiredOff) {
  ASSERT_TRUE(writeBundle(path, small, {}));
  SignatureBundle bundle;
  std::string trace;
  EXPECT_FALSE(openBundle(bundle, path, &trace));
  EXPECT_NE(trace.find("Bundle is not digitally signed."), std::string::npos) << trace;
  EXPECT_NE(trace.find("Invalid SHA1 encountered!"), std::string::npos) << trace;
  EXPECT_FALSE(bundle.isOpen());

  // The same object is used again after the refused open, so a failure must leave it ready for
  // another attempt. With the requirement off, the missing signature becomes a warning and the
  // signature block is empty.
  ASSERT_TRUE(openBundle(bundle, path, &trace, false)) << trace;
  EXPECT_NE(trace.find("Warning: Bundle is not digitally signed."), std::string::npos);
  EXPECT_EQ(bundle.entryNames().size(), 2u);
  EXPECT_EQ(bundle.signatureBlockBytes().size(), 0u);
}

// Every byte after the header matters: the signature covers the entries, the block carries
// the certified key, and the checksum covers the entries of an unsigned bundle.
TEST_F(SignatureBundleTest, AnyFlippedByteAfterTheHeaderIsRefused) {
  struct Case {
    const char* label;
    bool signedBundle;
    size_t trailerLeftOut;  // a signed bundle's checksum is not what authenticates it
  };
  for (const Case& c : {Case{"signed", true, 20}, Case{"unsigned", false, 0}}) {
    const std::string original = dir.file(std::string(c.label) + ".dat");
    ASSERT_TRUE(writeBundle(original, small, c.signedBundle ? testKeys().record : std::vector<uint8_t>{}));
    const std::vector<uint8_t> file = readFileBytes(original);
    // The file stays open and is patched one byte at a time, which avoids rewriting it for each
    // offset.
    FILE* damaged = std::fopen(original.c_str(), "r+b");
    ASSERT_NE(damaged, nullptr);
    // Offset 25 is the first byte after the header, which is 12 bytes of magic, 1 version byte and
    // three 4-byte words. For the signed bundle the loop stops before the 20-byte digest.
    for (size_t offset = 25; offset < file.size() - c.trailerLeftOut; ++offset) {
      // The flush is needed because the bundle opens the file by its own handle and would
      // otherwise not see a byte still held in the stdio buffer.
      const auto put = [&](uint8_t value) {
        std::fseek(damaged, static_cast<long>(offset), SEEK_SET);
        std::fputc(value, damaged);
        std::fflush(damaged);
      };
      put(file[offset] ^ 0x10);
      SignatureBundle bundle;
      EXPECT_FALSE(openBundle(bundle, original, nullptr, c.signedBundle)) << c.label << " offset " << offset;
      EXPECT_FALSE(bundle.isOpen());
      // The byte is restored before the next offset, so each attempt sees exactly one changed
      // byte.
      put(file[offset]);
    }
    std::fclose(damaged);
    // Opening the restored file shows that the refusals came from the single flipped bytes and not
    // from damage left behind by the loop.
    SignatureBundle whole;
    EXPECT_TRUE(openBundle(whole, original, nullptr, c.signedBundle)) << c.label;
  }
}

TEST_F(SignatureBundleTest, HeaderWordsAreCoveredOnlyBySignature) {
  for (bool signedBundle : {true, false}) {
    ASSERT_TRUE(writeBundle(path, small, signedBundle ? testKeys().record : std::vector<uint8_t>{}));
    std::vector<uint8_t> file = readFileBytes(path);
    // Offset 13 is the low byte of the first header word, right after the magic and the version
    // byte. The signature covers it, so the signed bundle is refused; the digest of an unsigned
    // bundle does not, so that one still opens with the altered value.
    file[13] ^= 1;  // fts
    writeFileBytes(path, file);
    SignatureBundle bundle;
    EXPECT_EQ(openBundle(bundle, path, nullptr, signedBundle), !signedBundle);
  }
}

// Signed bundles refused with the messages an administrator reads in the trace.
TEST_F(SignatureBundleTest, DamagedSignatureBlocksAreRefusedWithTheirMessages) {
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  const auto blockWord = [](size_t within, uint32_t value) -> Edit {
    // Captures by value because the returned function runs later, when within and value of this
    // call are gone. Offset 0 in the block is G, the length of the signature.
    return [=](std::vector<uint8_t>& file) { std::memcpy(file.data() + blockStart(file) + within, &value, 4); };
  };
  const auto keyWord = [](size_t within, uint32_t value) -> Edit {
    // within the key record, which starts after G and K
    return [=](std::vector<uint8_t>& file) {
      // The block holds G, the G signature bytes, K, and then the key record. With G = 256 the
      // record starts 8 + 256 = 264 bytes into the block, and within = 8 reaches the word P at
      // 272.
      const size_t start = blockStart(file);
      uint32_t g = 0;
      std::memcpy(&g, file.data() + start, 4);
      std::memcpy(file.data() + start + 8 + g + within, &value, 4);
    };
  };
  const std::vector<uint8_t>& record = testKeys().record;
  // P, the length of the public key, is stored little-endian at offset 8 of the record, and the
  // key bytes start at 12. The three cuts below end two bytes after the key, one byte before its
  // end, and one byte before the end of the record.
  const uint32_t p = static_cast<uint32_t>(record[8] | record[9] << 8 | record[10] << 16 | record[11] << 24);
  std::vector<uint8_t> cutAfterKey(record.begin(), record.begin() + 12 + p + 2);
  std::vector<uint8_t> cutInKey(record.begin(), record.begin() + 12 + p - 1);
  std::vector<uint8_t> cutInCertificate(record.begin(), record.end() - 1);

  struct Case {
    const char* label;
    std::vector<uint8_t> record;
    Edit edit;
    std::vector<std::string> messages;
  };
  // The large lengths are picked for signed 32-bit sums: 0x7FFFFFF5 + 12 and 0x7FFFFFF9 + 8 both
  // give 0x80000001, which no longer fits, so a bounds check that adds first would be fooled.
  // 0xFFFFFFF0 reads as -16. Cases with a null edit are damaged through their record, which the
  // writer signs as it is; the others are changed after writing.
  const std::vector<Case> cases = {
      {"flipped chunk byte",
       record,
       [](std::vector<uint8_t>& f) { f[blockStart(f) - 10] ^= 0x40; },
       {"Exception in validate sign", "Digital signature is invalid!", "Invalid SHA1 encountered!"}},
      {"wrong goal tag",
       makeKeyRecord("XXXX"),
       nullptr,
       {"Public key goal is XXXX, should be AVSG", "Invalid public key inside bundle",
        "Digital signature is invalid!"}},
      {"record cut inside the key", cutInKey, nullptr, {"Public key is truncated", "Invalid public key inside bundle"}},
      {"record cut before Q", cutAfterKey, nullptr, {"Public key sign is truncated"}},
      {"record cut inside the certificate", cutInCertificate, nullptr, {"Public key sign is truncated"}},
      {"certificate by another key",
       makeKeyRecord("AVSG", 2000000000u, testKeys().signingPem),
       nullptr,
       {"Public key sign is not valid", "Invalid public key inside bundle"}},
      {"P near the int32 limit", record, keyWord(8, 0x7FFFFFF5u), {"Public key is truncated"}},
      {"negative P", record, keyWord(8, 0xFFFFFFF0u), {"Invalid public key inside bundle"}},
      {"G near the int32 limit", record, blockWord(0, 0x7FFFFFF9u), {"Going to read signature"}},
      {"negative G", record, blockWord(0, 0x80000000u), {"Going to read signature"}},
      {"oversized block length word",
       record,
       [](std::vector<uint8_t>& f) {
         const uint32_t b = 8193;
         std::memcpy(f.data() + f.size() - 28, &b, 4);
       },
       {"Going to read signature"}},
      {"tag changed",
       record,
       [](std::vector<uint8_t>& f) { f[f.size() - 21] = 'X'; },
       {"Bundle is not digitally signed."}},
  };
  for (const Case& c : cases) {
    // An empty record would make writeBundle produce an unsigned bundle, and the case would then
    // test another path.
    ASSERT_FALSE(c.record.empty()) << c.label;
    ASSERT_TRUE(writeBundle(path, small, c.record)) << c.label;
    if (c.edit) {
      std::vector<uint8_t> file = readFileBytes(path);
      c.edit(file);
      writeFileBytes(path, file);
    }
    SignatureBundle bundle;
    std::string trace;
    EXPECT_FALSE(openBundle(bundle, path, &trace)) << c.label;
    for (const auto& m : c.messages)
      EXPECT_NE(trace.find(m), std::string::npos) << c.label << ": " << m << "\n" << trace;
    // Besides its specific messages, each refused case also leaves this general one in the trace.
    EXPECT_NE(trace.find("Invalid SHA1 encountered!"), std::string::npos) << c.label;
  }
}

TEST_F(SignatureBundleTest, OnlyTheInstalledMasterKeyIsTrusted) {
  ASSERT_TRUE(writeBundle(path, small, testKeys().record));
  struct Case {
    std::string masterPath;
    bool opens;
  };
  for (const Case& c : {Case{testKeys().masterDer, true}, Case{testKeys().otherMasterDer, false},
                        Case{dir.file("missing.der"), false}}) {
    // open is called directly here because openBundle would replace the path with the regular
    // master key. A missing key file gives the same message as a wrong key.
    SignatureBundle bundle;
    bundle.setMasterKeyPath(c.masterPath);
    TraceCapture capture;
    capture.start();
    const bool opened = bundle.open(wide(path));
    const std::string trace = capture.stop();
    EXPECT_EQ(opened, c.opens) << c.masterPath;
    if (!c.opens) {
      EXPECT_NE(trace.find("Public key sign is not valid"), std::string::npos) << trace;
    }
  }
}

TEST_F(SignatureBundleTest, DamagedEntryListsAreRefusedBeforeAllocating) {
  struct Case {
    const char* label;
    std::vector<uint8_t> body;
    bool opens;
    size_t entries;
  };
  // Each body is built by hand as entry heads, followed by chunks of stored size, raw size and
  // data, with a zero name length as terminator.
  std::vector<Case> cases;
  {
    std::vector<uint8_t> b;
    // Announces 4294967295 chunks although only four more bytes follow in the body.
    appendEntryHead(b, "huge", 0xFFFFFFFFu);
    appendLe32(b, 0);
    cases.push_back({"chunk count beyond the file", b, false, 0});
  }
  {
    std::vector<uint8_t> b;
    appendEntryHead(b, "big", 1);
    // For 2097152 bytes zlib's compressBound gives 2097152 + 512 + 128 + 13 = 2097805, so this
    // stored size is one too many.
    appendLe32(b, 2097806);  // above the compression bound of 2 MiB
    appendLe32(b, 10);
    appendLe32(b, 0);
    cases.push_back({"stored size over the bound", b, false, 0});
  }
  {
    std::vector<uint8_t> b;
    appendEntryHead(b, "big", 1);
    appendLe32(b, 10);
    // One byte over the chunk size. The ten stored bytes are really there, which leaves the raw
    // size as the only thing wrong.
    appendLe32(b, 2097153);
    b.resize(b.size() + 10);
    appendLe32(b, 0);
    cases.push_back({"raw size over the chunk size", b, false, 0});
  }
  {
    std::vector<uint8_t> b;
    appendEntryHead(b, "cut", 1);
    // Promises 100 stored bytes, but the body ends right here.
    appendLe32(b, 100);
    appendLe32(b, 100);
    cases.push_back({"chunk data past the end", b, false, 0});
  }
  {
    std::vector<uint8_t> b;
    appendEntryHead(b, "a", 0);
    appendLe32(b, 256);  // ends the list like the terminator
    // The seven filler bytes lie after the end of the list and must not be parsed as another
    // entry.
    b.resize(b.size() + 7, 0xEE);
    cases.push_back({"name length 256 ends the list", b, true, 1});
  }
  {
    std::vector<uint8_t> b;
    for (int i = 0; i < 257; ++i) appendEntryHead(b, std::string("e").append(std::to_string(i)), 0);
    appendLe32(b, 0);
    cases.push_back({"257 entries", b, false, 0});
  }
  for (const Case& c : cases) {
    long hashed = -1;
    // The head of entry "a" takes 4 + 2 + 4 bytes and the 256 word another 4, so the digest covers
    // 14 bytes and leaves out the filler.
    if (c.opens && c.entries == 1) hashed = 4 + 2 + 4 + 4;  // through the 256 word
    writeFileBytes(path, rawUnsignedBundle(c.body, hashed));
    SignatureBundle bundle;
    std::string trace;
    // The signature requirement is off, so that the entry list decides the result and not the
    // absent signature.
    EXPECT_EQ(openBundle(bundle, path, &trace, false), c.opens) << c.label << "\n" << trace;
    if (c.opens) {
      EXPECT_EQ(bundle.entryNames().size(), c.entries) << c.label;
    } else {
      EXPECT_NE(trace.find("Reading file for checksum failed!"), std::string::npos) << c.label;
    }
  }
}

TEST_F(SignatureBundleTest, UnsignedDigestMismatchListsEveryByte) {
  ASSERT_TRUE(writeBundle(path, small, {}));
  std::vector<uint8_t> file = readFileBytes(path);
  // Changes only the last digest byte, yet the trace has to list all 20 positions, from 00 to 19,
  // including those that match.
  file[file.size() - 1] ^= 0xFF;
  writeFileBytes(path, file);
  SignatureBundle bundle;
  std::string trace;
  EXPECT_FALSE(openBundle(bundle, path, &trace, false));
  EXPECT_NE(trace.find("Digest compare fail"), std::string::npos);
  EXPECT_NE(trace.find("00: read "), std::string::npos);
  EXPECT_NE(trace.find("19: read "), std::string::npos);
}

TEST_F(SignatureBundleTest, PeekHeaderNeedsMagicVersionAndThreeWords) {
  ASSERT_TRUE(writeBundle(path, small, {}));
  const std::vector<uint8_t> good = readFileBytes(path);
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  std::vector<uint8_t> version2 = good;
  // The version byte follows the 12 bytes of magic.
  version2[12] = 2;
  std::vector<uint8_t> badMagic = good;
  badMagic[9] = '\n';
  const std::vector<Case> cases = {
      {"whole", good, true},
      {"24 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 24), false},
      {"25 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 25), true},
      {"version 2", version2, false},
      {"magic without CR", badMagic, false},
  };
  for (const Case& c : cases) {
    writeFileBytes(path, c.bytes);
    uint32_t fts = 0;
    // Null may be passed for header words the caller does not want. The 25-byte file is accepted
    // although it has no entries or digest, because only the header is looked at.
    EXPECT_EQ(SignatureBundle::peekHeader(wide(path), &fts, nullptr, nullptr), c.accepted) << c.label;
    if (c.accepted) {
      EXPECT_EQ(fts, 1700000000u);
    }
  }
  EXPECT_FALSE(SignatureBundle::peekHeader(wide(dir.file("missing")), nullptr, nullptr, nullptr));
}

class BundleStreamTest : public SignatureBundleTest {
 protected:
  void SetUp() override {
    // With 16-byte chunks this text of 7 + 4 + 41 + 4 = 56 bytes spans four chunks, and the run of
    // 40 x characters crosses three borders. The "data" entry is 192 bytes, exactly 12 chunks.
    text = "first\r\nab\r\n" + std::string(40, 'x') + "\nlast";
    // Small chunks so that streams cross chunk borders and the cache is exercised.
    ASSERT_TRUE(
        writeBundle(path, {{"text", text}, {"data", randomBytes(16 * 12, 5)}, {"empty", ""}}, testKeys().record, 16));
    ASSERT_TRUE(openBundle(bundle, path));
  }
  std::string text;
  SignatureBundle bundle;
};

TEST_F(BundleStreamTest, SeekStaysInsideTheEntry) {
  BundleEntryStream* s = bundle.openEntry("data");
  ASSERT_NE(s, nullptr);
  struct Case {
    int32_t offset;
    int whence;
    int result;
    int64_t position;  // after the call
  };
  // The cases run in order on one stream, so each starts where the last one left it: -10 from the
  // current position goes from 192 to 182. whence is 0 for the start, 1 for the current position
  // and 2 for the end. Position 192, just past the last byte, is allowed; a refused seek leaves
  // the position unchanged.
  const std::vector<Case> cases = {
      {192, 0, 0, 192}, {193, 0, -1, 192}, {-1, 0, -1, 192}, {-10, 1, 0, 182},
      {0, 2, 0, 192},   {-192, 2, 0, 0},   {5, 3, -1, 0},    {-1, 1, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bundle.seek(s, c.offset, c.whence), c.result) << c.offset << "/" << c.whence;
    EXPECT_EQ(bundle.tell(s), c.position) << c.offset << "/" << c.whence;
  }
  bundle.closeEntry(s);
}

TEST_F(BundleStreamTest, ReadLineKeepsLineFeedsAndDropsCarriageReturns) {
  BundleEntryStream* s = bundle.openEntry("text");
  ASSERT_NE(s, nullptr);
  char line[64];
  // A capacity of 1 has room only for the terminating zero, so the call succeeds with an empty
  // string and consumes nothing.
  ASSERT_NE(bundle.readLine(line, 1, s), nullptr);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(bundle.tell(s), 0);
  // Capacity counts the terminating zero: 21 yields 20 of the 40 x characters, and the next call
  // returns the other 20 with the line feed. The last line has no line feed in the entry and gets
  // none added.
  const std::vector<std::pair<int, std::string>> expected = {
      {64, "first\n"}, {64, "ab\n"}, {21, std::string(20, 'x')}, {64, std::string(20, 'x') + "\n"}, {64, "last"}};
  for (const auto& [capacity, want] : expected) {
    ASSERT_NE(bundle.readLine(line, capacity, s), nullptr) << want;
    EXPECT_EQ(std::string(line), want);
  }
  EXPECT_EQ(bundle.readLine(line, sizeof line, s), nullptr);
  bundle.closeEntry(s);
}

TEST_F(BundleStreamTest, CacheKeepsChunksInLoadOrder) {
  BundleEntryStream* s = bundle.openEntry("data");
  ASSERT_NE(s, nullptr);
  // Read in full up front as the reference for the single chunks. This does not count towards
  // s->chunkLoads, which the first check below expects to be exactly 5.
  const std::string all = [&] {
    std::string bytes;
    EXPECT_TRUE(bundle.readWholeEntry("data", bytes));
    return bytes;
  }();
  auto readChunk = [&](int index) {
    char bytes[16];
    EXPECT_EQ(bundle.seek(s, index * 16, 0), 0);
    EXPECT_EQ(bundle.read(bytes, 16, 1, s), 1u);
    EXPECT_EQ(std::string(bytes, 16), all.substr(index * 16, 16)) << index;
  };
  bundle.setCacheLimit(1, s);
  for (int i = 0; i < 5; ++i) readChunk(i % 2);
  EXPECT_EQ(s->chunkLoads, 5u);  // every switch inflates again; chunk 0 stays cached

  bundle.setCacheLimit(10, s);
  const uint64_t before = s->chunkLoads;
  // Chunk 0 is still cached from the limit of 1, so ten reads cost nine loads and fill the cache
  // with chunks 0 to 9.
  for (int i = 0; i < 10; ++i) readChunk(i);
  EXPECT_EQ(s->chunkLoads, before + 9);
  readChunk(0);  // a hit, and it does not move chunk 0 to the back
  EXPECT_EQ(s->chunkLoads, before + 9);
  readChunk(10);
  readChunk(0);  // evicted as the first loaded
  // Loading chunk 10 pushes out chunk 0, and reading 0 again loads it once more, which makes 9 + 2
  // = 11. If a hit refreshed a chunk's place, chunk 1 would go instead and the count would stop at
  // 10.
  EXPECT_EQ(s->chunkLoads, before + 11);
  bundle.closeEntry(s);
}

TEST_F(BundleStreamTest, InterleavedStreamsAndOpeningWithoutValidation) {
  BundleEntryStream* a = bundle.openEntry("text");
  BundleEntryStream* b = bundle.openEntry("data");
  ASSERT_TRUE(a && b);
  std::string fromA, fromB;
  char piece[7];
  // Pieces of 7 bytes do not divide the 16-byte chunks, so reads straddle chunk borders while the
  // two streams take turns. "text" ends first and keeps returning 0 until "data" is done as well.
  for (;;) {
    const size_t na = bundle.read(piece, 1, sizeof piece, a);
    fromA.append(piece, na);
    const size_t nb = bundle.read(piece, 1, sizeof piece, b);
    fromB.append(piece, nb);
    if (na == 0 && nb == 0) break;
  }
  EXPECT_EQ(fromA, text);
  std::string data;
  ASSERT_TRUE(bundle.readWholeEntry("data", data));
  EXPECT_EQ(fromB, data);
  bundle.closeEntry(a);
  bundle.closeEntry(b);

  std::vector<BundleEntryStream*> streams;
  // Streams are a limited resource: with kMaxStreams of them held, another openEntry returns
  // nullptr. Closing a and b first leaves their places free for this loop.
  for (size_t i = 0; i < SignatureBundle::kMaxStreams; ++i) streams.push_back(bundle.openEntry("empty"));
  EXPECT_EQ(bundle.openEntry("empty"), nullptr);
  for (auto* s : streams) bundle.closeEntry(s);

  SignatureBundle raw;
  // The second argument skips validation, so no master key is set. The list of names stays empty
  // in this mode, yet entries can still be read and extracted by name.
  ASSERT_TRUE(raw.open(wide(path), true));
  EXPECT_TRUE(raw.entryNames().empty());
  std::string viaWalk;
  ASSERT_TRUE(raw.readWholeEntry("data", viaWalk));
  EXPECT_EQ(viaWalk, data);
  ASSERT_TRUE(raw.extractEntry(wide(dir.file("text.out")), "text"));
  const std::vector<uint8_t> extracted = readFileBytes(dir.file("text.out"));
  EXPECT_EQ(std::string(extracted.begin(), extracted.end()), text);
  EXPECT_FALSE(raw.extractEntry(wide(dir.file("none.out")), "none"));
}

// A walked bundle whose "sig.count" entry lists a chunk of no bytes (found by fuzzing):
// extracting it writes an empty file and hands fwrite no null buffer.
TEST_F(BundleStreamTest, ExtractingAnEntryWithAnEmptyChunkWritesNothing) {
  const std::vector<uint8_t> damaged = {
      0x56, 0x4c, 0x42, 0x55, 0x4e, 0x44, 0x4c, 0x45, 0x21, 0x0d, 0x0a, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x06,
      0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x82, 0xca, 0x30, 0x74, 0xff, 0x57, 0xc9, 0x66, 0x0f, 0x9d, 0xdb,
      0x98, 0x12, 0x8a, 0xd5, 0x82, 0xee, 0x42, 0x22, 0xde, 0x12, 0x2e, 0x62, 0x74, 0xf8, 0x36, 0x8e, 0x7d, 0xc2,
      0xc8, 0xe8, 0xe8, 0x98, 0x9f, 0x9e, 0xe5, 0xc1, 0x25, 0xf7, 0xef, 0x37, 0x8d, 0x67, 0x44};
  // Hides the member of the same name, so the file that SetUp opened is not overwritten.
  const std::string path = dir.file("empty-chunk.dat");
  ASSERT_TRUE(writeFileBytes(path, damaged));
  SignatureBundle walked;
  ASSERT_TRUE(walked.open(wide(path), true));
  ASSERT_TRUE(walked.extractEntry(wide(dir.file("count.out")), "sig.count"));
  EXPECT_TRUE(readFileBytes(dir.file("count.out")).empty());
}

TEST(BundleScramblerTest, KeyLengthChoosesTheForm) {
  std::vector<uint8_t> key(13);
  // Gives 0x1F, 0x2F and so on up to 0xDF. The values all differ, which shows which key byte was
  // used, and they are all odd, which shows whether the low bit was dropped.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x10 * (i + 1) + 0x0F);
  struct Case {
    size_t length;
    bool longForm;
    std::vector<size_t> parts;
  };
  // From 12 bytes on, the key is split into four parts of length / 4, and the last part takes the
  // remainder: 13 gives 3, 3, 3 and 4.
  for (const Case& c : {Case{11, false, {}}, Case{12, true, {3, 3, 3, 3}}, Case{13, true, {3, 3, 3, 4}}}) {
    BundleScrambler s;
    ASSERT_TRUE(s.setKey(key.data(), c.length));
    EXPECT_EQ(s.longForm(), c.longForm) << c.length;
    for (size_t p = 0; p < c.parts.size(); ++p) EXPECT_EQ(s.partLength(static_cast<int>(p)), c.parts[p]);
  }
  // Offset form: byte at file offset o takes key byte o mod 11.
  BundleScrambler offsetForm;
  offsetForm.setKey(key.data(), 11);
  // A zero byte turns into the key byte itself. Offset 25 gives 25 mod 11 = 3, so the result is
  // key[3], 0x4F.
  uint8_t one[1] = {0};
  offsetForm.apply(one, 1, 25);
  EXPECT_EQ(one[0], key[25 % 11]);

  // Long form: a set lowest bit moves to the next part first, and key bytes lose their low bit.
  BundleScrambler longForm;
  longForm.setKey(key.data(), 12);
  uint8_t ones[4] = {1, 1, 1, 1};
  longForm.apply(ones, 4, 25);
  for (int i = 0; i < 4; ++i) {
    // Byte 0 moves from part 0 to part 1 and uses key[3]: 0x4F without its low bit is 0x4E, and 1
    // ^ 0x4E gives 0x4F. Byte 3 wraps round to part 0.
    const int part = (i + 1) % 4;
    EXPECT_EQ(ones[i], static_cast<uint8_t>(1 ^ (key[part * 3] & 0xFE))) << i;
  }
  // The same call undoes it, since the stored low bit equals the plain one.
  longForm.reset();
  // The long form carries its state from byte to byte and across calls, so the reset has to come
  // first; otherwise the second pass would not start with the key bytes the first one used.
  longForm.apply(ones, 4, 25);
  EXPECT_EQ(std::vector<uint8_t>(ones, ones + 4), std::vector<uint8_t>(4, 1));
}

}  // namespace
