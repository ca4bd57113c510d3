// The PE-heuristics unit: the built-in entry-point signature and the walk it triggers, the
// section checks and their gates, on built images.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "parsers/pe/Engine4SectionChecks.h"
#include "parsers/pe/PeParser.h"
#include "parsers/support/PeImageBuilder.h"
#include "units/Engine4Database.h"
#include "units/EntryPointWalker.h"
#include "foundation/UniqueFd.h"

namespace {

using Names = std::vector<std::wstring>;

Names namesOf(const DetectionList& list) {
  Names out;
  for (const DetectionRecord& r : list) out.emplace_back(r.nameView());
  return out;
}

// The bytes of the built-in signature, with every gap empty.
const std::vector<std::uint8_t> kBuiltIn = {0x83, 0x3C, 0x24, 0xFE, 0x77, 0xFE, 0x8D,
                                            0x64, 0x24, 0xCC, 0x83, 0xEC, 0xDC};

constexpr std::uint8_t kNop = 0x90;

// Three sections: code at raw 0x400, data at raw 0x1400, a last section at raw 0x2400 that ends
// in the built-in signature's bytes (inside the last 10,000 bytes of the file).
struct InfectedImage {
  PeImageSpec spec;
  std::vector<std::uint8_t> text = std::vector<std::uint8_t>(0x1000, kNop);
  std::vector<std::uint8_t> last = std::vector<std::uint8_t>(0x1000, kNop);
  bool signature = true;

  explicit InfectedImage(bool pe32Plus = false) { spec.pe32Plus = pe32Plus; }

  std::vector<std::uint8_t> build() {
    spec.sizeOfHeaders = 0x400;
    std::vector<std::uint8_t> tail = last;
    if (signature) std::copy(kBuiltIn.begin(), kBuiltIn.end(), tail.end() - 0x100);
    spec.sections = {{".text", 0x1000, 0x1000, 0x1000, 0x400, text, true},
                     {".data", 0x2000, 0x1000, 0x1000, 0x1400, {}, true},
                     {".last", 0x3000, 0x1000, 0x1000, 0x2400, tail, true}};
    return buildPeImage(spec);
  }
};

class PeHeuristicsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    unit = std::make_unique<Engine4Database>();
    unit->setPath(dir.file("vexo_004_3_pehc"));
    unit->create();
    unit->save();  // adds the built-in signature
  }

  struct Scan {
    DetectionList list;
    std::int32_t settled = -1;
  };

  Scan scan(const std::vector<std::uint8_t>& bytes, const std::atomic<std::int32_t>* stop = nullptr) {
    const std::string path = dir.write("f" + std::to_string(counter++), std::string(bytes.begin(), bytes.end()));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Scan out;
    out.list = unit->scan(fd.get(), std::filesystem::path(path).wstring(), 0, &out.settled, stop);
    return out;
  }

  TempDir dir;
  std::unique_ptr<Engine4Database> unit;
  int counter = 0;
};

const Names kVirut = {Engine4Database::kEntryPointVerdict};

TEST_F(PeHeuristicsEngine, EntryPointShapes) {
  struct Case {
    const char* name;
    bool pe32Plus;
    bool signature;
    std::uint32_t entry;
    std::vector<std::uint8_t> code;  // at the entry point
    bool found;
  };
  std::vector<std::uint8_t> jumpAt200(199, kNop), jumpAt201(200, kNop);
  for (auto* code : {&jumpAt200, &jumpAt201}) code->insert(code->end(), {0xE9, 1, 0, 0, 0});
  const std::vector<std::uint8_t> pushThenCall = {kNop, kNop, 0x60, 0x8B, 0xC0, kNop, 0xE8, 0, 0, 0, 0};
  const std::vector<std::uint8_t> callThenPush = {0xE8, 0, 0, 0, 0, 0x60, kNop, kNop};
  std::vector<std::uint8_t> pushTooLate(19, kNop);
  pushTooLate.insert(pushTooLate.end(), {0x60, 0xE8, 0, 0, 0, 0});
  std::vector<std::uint8_t> callTooLate = {0x60};
  callTooLate.insert(callTooLate.end(), 20, kNop);
  callTooLate.insert(callTooLate.end(), {0xE8, 0, 0, 0, 0});
  const std::vector<Case> cases = {
      {"jump at instruction 200", false, true, 0x1000, jumpAt200, true},
      {"jump at instruction 201", false, true, 0x1000, jumpAt201, false},
      {"jump but no signature", false, false, 0x1000, jumpAt200, false},
      {"PUSHAD then CALL in the last section", false, true, 0x3000, pushThenCall, true},
      {"CALL before PUSHAD", false, true, 0x3000, callThenPush, false},
      {"PUSHAD as instruction 20", false, true, 0x3000, pushTooLate, true},
      {"CALL 21 instructions after PUSHAD", false, true, 0x3000, callTooLate, false},
      {"PE32+ is never walked", true, true, 0x3000, pushThenCall, false},
      {"entry point that maps nowhere", false, true, 0x9000, pushThenCall, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InfectedImage image(c.pe32Plus);
    image.signature = c.signature;
    image.spec.entryPoint = c.entry;
    auto& section = c.entry >= 0x3000 ? image.last : image.text;
    if (c.entry < 0x4000) std::copy(c.code.begin(), c.code.end(), section.begin() + (c.entry & 0xFFF));
    const Scan s = scan(image.build());
    EXPECT_EQ(namesOf(s.list), c.found ? kVirut : Names{});
    EXPECT_EQ(s.settled, 1);
    for (const DetectionRecord& r : s.list) {
      EXPECT_EQ(r.score, 100);
      EXPECT_EQ(r.verdict, kDetected);
      EXPECT_EQ(r.tag, kSignatureHitTag);
    }
  }
}

TEST_F(PeHeuristicsEngine, StopsAndFilesThatAreNotScanned) {
  InfectedImage image;
  image.spec.entryPoint = 0x3000;
  const std::atomic<std::int32_t> stop{1};
  const Scan stopped = scan(image.build(), &stop);
  EXPECT_TRUE(stopped.list.empty());
  EXPECT_EQ(stopped.settled, 1);  // the stopped match found no id 2, so no walk was cut short

  EXPECT_EQ(scan({'M', 'Z'}).settled, 1);
  EXPECT_EQ(scan(std::vector<std::uint8_t>(64, 'x')).settled, 1);
  Scan missing;
  missing.list = unit->scan(-1, L"/nonexistent/x.exe", 0, &missing.settled, nullptr);
  EXPECT_EQ(missing.settled, 0);
}

// A walk that runs off the end of the image stops there, without reading a byte past it.
TEST_F(PeHeuristicsEngine, WalkStopsAtTheImageEnd) {
  InfectedImage image;
  image.spec.entryPoint = 0x3FF8;  // eight bytes before the end of the last section and the file
  std::fill(image.last.end() - 8, image.last.end(), kNop);
  image.last.back() = 0xE8;  // a CALL whose operand lies past the end
  image.last[image.last.size() - 8] = 0x60;
  image.signature = false;
  const std::vector<std::uint8_t> bytes = image.build();
  auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  PeParser pe;
  ASSERT_EQ(pe.Attach(exact.get(), bytes.size()), 0);
  EntryPointWalker walker(pe, exact.get(), bytes.size());
  std::int32_t completed = 1;
  EXPECT_FALSE(walker.checkEntryPoint(nullptr, &completed));
  EXPECT_EQ(completed, 1);
  const std::atomic<std::int32_t> stop{1};
  EXPECT_FALSE(walker.checkEntryPoint(&stop, &completed));
  EXPECT_EQ(completed, 0);
}

// ---- Section checks ----

// An image of exactly size bytes whose last section is the given raw data.
std::vector<std::uint8_t> sectionImage(std::uint32_t size, std::uint32_t rawPointer, std::uint32_t rawSize,
                                       std::uint32_t virtualSize, const std::vector<std::uint8_t>& data) {
  PeImageSpec spec;
  spec.sizeOfHeaders = 0x400;
  spec.entryPoint = 0x1000;
  spec.sections = {{".text", 0x1000, 0x200, 0x200, 0x400, std::vector<std::uint8_t>(0x200, 0), true},
                   {".virus", 0x2000, virtualSize, rawSize, rawPointer, data, !data.empty()}};
  spec.minimumSize = size;
  spec.truncateTo = size;
  return buildPeImage(spec);
}

// 64-bit little-endian helpers for the synthetic bodies.
std::uint64_t get64(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}
void set64(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Places A, B, C at image offsets x - 8, x - 4, x so that (B ^ K1) - (A ^ K0) equals
// (C ^ K2) - (B ^ K1) for the plaintext's first triple: a key stream that grows by a constant
// step under the known plaintext. A is free; its high half is B's low half, which fixes B's
// high half (C's low half) through the low 32 bits of the relation, and then C's high half.
void plantArithmeticStream(std::vector<std::uint8_t>& image, std::uint64_t x) {
  const std::uint8_t plain[16] = {0x00, 0x8D, 0x4D, 0xEC, 0xC7, 0x01, 0x2E, 0x65,
                                  0x78, 0x65, 0xC7, 0x41, 0x8D, 0x4D, 0xEC, 0xC7};
  const std::vector<std::uint8_t> p(plain, plain + 16);
  const std::uint64_t k0 = get64(p, 0), k1 = get64(p, 4), k2 = get64(p, 8);
  const std::uint64_t a = 0x8877665544332211ull;
  set64(image, x - 8, a);
  const std::uint32_t bLow = static_cast<std::uint32_t>(a >> 32);
  const std::uint32_t bHigh =
      (2 * (bLow ^ static_cast<std::uint32_t>(k1)) - (static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(k0))) ^
      static_cast<std::uint32_t>(k2);
  const std::uint64_t b = std::uint64_t{bHigh} << 32 | bLow;
  const std::uint64_t c = ((b ^ k1) - (a ^ k0) + (b ^ k1)) ^ k2;
  set64(image, x, c);
  ASSERT_EQ(get64(image, x - 4), b);
}

TEST(Engine4SectionChecksTest, KnownPlaintextWindowEdge) {
  // A 0x22000-byte last section ending at 0x24400; the search starts at end - 0x11000 + 8.
  const std::uint32_t rawPointer = 0x2400, rawSize = 0x22000, end = rawPointer + rawSize;
  const std::uint64_t p = end - 0x11000 + 8;
  struct Case {
    std::uint64_t distance;
    int result;
  } cases[] = {{0, 1}, {16328, 1}, {16329, 0}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> data(rawSize, 0);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    std::vector<std::uint8_t> bytes = sectionImage(end, rawPointer, rawSize, 0x21001, data);
    plantArithmeticStream(bytes, p + c.distance);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
    Engine4SectionChecks checks;
    EXPECT_EQ(checks.checkTailXA(pe, pe.section(1)), c.result) << c.distance;
    EXPECT_EQ(checks.check(pe), c.result) << c.distance;
  }
}

TEST(Engine4SectionChecksTest, GatesInFrontOfTheCostlyStages) {
  Engine4SectionChecks checks;
  // Image of 0xAFFF bytes: nothing is visited.
  {
    const std::vector<std::uint8_t> bytes = sectionImage(0xAFFF, 0x800, 0x800, 0x800, {});
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(checks.check(pe), 0);
    EXPECT_EQ(checks.count, 0);
  }
  // XG2: the 16 bytes at end - 0x201 sum to 0x1FC (low byte 252) run the decryption stage;
  // 0x1FB does not. Only an image above 0x22FFF bytes gets the test at all.
  struct SumCase {
    std::uint32_t imageSize;
    int lastByte;
    int copies;
  } sums[] = {{0x23000, 0x1FC - 15 * 0x1F, 1}, {0x23000, 0x1FB - 15 * 0x1F, 0}, {0x22FFF, 0x1FC - 15 * 0x1F, 0}};
  for (const SumCase& c : sums) {
    const std::uint32_t rawPointer = 0x1000, rawSize = 0x4000, end = rawPointer + rawSize;
    std::vector<std::uint8_t> data(rawSize, 0);
    for (int i = 0; i < 15; ++i) data[end - 0x201 - rawPointer + i] = 0x1F;
    data[end - 0x201 - rawPointer + 15] = static_cast<std::uint8_t>(c.lastByte);
    // A virtual size far above the raw size keeps the tail stages away.
    const std::vector<std::uint8_t> bytes = sectionImage(c.imageSize, rawPointer, rawSize, 0x40000, data);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(checks.check(pe), 0);
    if (c.copies)
      EXPECT_GE(checks.count, 1) << c.imageSize << " " << c.lastByte;
    else
      EXPECT_EQ(checks.count, 0) << c.imageSize << " " << c.lastByte;
  }
  // XABC runs (and copies the section) only when the last section's virtual size exceeds its raw
  // size by at most 0x19000; the byte sum before the trailing mark must pass as well.
  struct ExcessCase {
    std::uint32_t virtualSize;
    int copies;
  } excesses[] = {{0x4000 + 0x19000, 1}, {0x4000 + 0x19001, 0}, {0x3000, 0}};
  for (const ExcessCase& c : excesses) {
    const std::uint32_t rawPointer = 0x1000, rawSize = 0x4000;
    std::vector<std::uint8_t> data(rawSize, 0);
    for (int i = 0; i < 15; ++i) data[0x3000 + i] = 0x10;
    data[0x300F] = 0x0C;  // the sum's low byte is 252
    data[0x3010] = 0xFF;  // the mark; zeros after it are padding
    const std::vector<std::uint8_t> bytes = sectionImage(0xC000, rawPointer, rawSize, c.virtualSize, data);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(checks.check(pe), 0);
    if (c.copies)
      EXPECT_GE(checks.count, 1) << std::hex << c.virtualSize;
    else
      EXPECT_EQ(checks.count, 0) << std::hex << c.virtualSize;
  }
}

// ---- A synthetic encrypted body ----
//
// The body is a run of 12-byte blocks: 4 bytes XORed with the low half of (R + e) and 8 bytes
// XORed with (R + f), where R is the previous block's 8-byte ciphertext (the 8 bytes before the
// body for block 0). Its plaintext starts FC FF FF FF / F8 FF FF FF 00 00 00 00, holds the
// completion words at +48 and +120 and the markers at +1776 and +2400, and carries at blocks j,
// j + 2 and j + 4 the known words the search recognises (-40 / 0, -40 / 4, -40 / 8).

constexpr std::uint64_t kMinus40 = 0xFFFFFFFFFFFFFFD8ull;

// A key word R, whose low half is given, with low32(R + f) ^ c == ~high32(R + e): what makes an
// 8-byte read across a block boundary see the known plaintext under the single (R + e) stream.
std::uint64_t keyWord(std::uint32_t low, std::uint64_t e, std::uint64_t f, std::uint32_t c) {
  const std::uint32_t wanted = ~((low + static_cast<std::uint32_t>(f)) ^ c);
  const std::uint32_t carry = static_cast<std::uint32_t>((std::uint64_t{low} + static_cast<std::uint32_t>(e)) >> 32);
  const std::uint32_t high = wanted - static_cast<std::uint32_t>(e >> 32) - carry;
  return std::uint64_t{high} << 32 | low;
}

void plantBody(std::vector<std::uint8_t>& section, std::size_t t, std::uint64_t e, std::uint64_t f) {
  constexpr int kBlocks = 212, j = 20;
  std::vector<std::uint32_t> p4(kBlocks);
  std::vector<std::uint64_t> p8(kBlocks);
  std::uint32_t seed = 0x2545F491;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int k = 0; k < kBlocks; ++k) {
    p4[k] = next();
    p8[k] = std::uint64_t{next()} << 32 | next();
  }
  auto set = [&](int k, std::uint32_t four, std::uint64_t eight) { p4[k] = four, p8[k] = eight; };
  set(0, 0xFFFFFFFC, 0xFFFFFFF8);
  set(4, 0, 0);
  set(10, 1, 0);  // 1 * 4 == 0 + 4
  set(148, 0x0424448B, 0);
  set(200, 0x90909090, 0);
  set(j, 0xFFFFFFD8, 0);
  set(j + 2, 0xFFFFFFD8, 4);
  set(j + 4, 0xFFFFFFD8, 8);
  const std::map<int, std::uint32_t> conditioned = {{j, 0}, {j + 2, 4}, {j + 4, 8}};

  std::uint64_t r = keyWord(0x12345678, e, f, 7);
  set64(section, t - 8, r);
  for (int k = 0; k < kBlocks; ++k) {
    if (const auto it = conditioned.find(k + 1); it != conditioned.end()) {
      p8[k] = keyWord(next(), e, f, it->second) ^ (r + f);  // makes the next key word fit
    }
    const std::uint32_t c4 = p4[k] ^ static_cast<std::uint32_t>(r + e);
    const std::uint64_t c8 = p8[k] ^ (r + f);
    const std::size_t at = t + 12 * static_cast<std::size_t>(k);
    for (int i = 0; i < 4; ++i) section[at + i] = static_cast<std::uint8_t>(c4 >> (8 * i));
    set64(section, at + 4, c8);
    r = c8;
  }
}

TEST(Engine4SectionChecksTest, EncryptedBodyFoundThroughBothGates) {
  const std::uint32_t rawPointer = 0x1000, rawSize = 0x8000;
  struct Case {
    const char* name;
    std::uint32_t virtualSize;  // decides whether the trailer-mark gate runs
    int expected;
  } cases[] = {{"byte-sum gate at end - 0x201", 0x40000, 2}, {"trailer-mark gate", 0x8000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data(rawSize);
    std::uint32_t seed = 77;
    for (auto& b : data) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    const std::size_t t = rawSize - 0x3000 + 0x100;
    plantBody(data, t, 0x0123456789ABCDEFull, 0x0FEDCBA987654321ull);
    // The 16 bytes at end - 0x201 sum to 252; the last byte is the trailer mark and the 16
    // before it sum to 252 as well.
    for (int i = 0; i < 16; ++i) data[rawSize - 0x201 + i] = i == 15 ? 252 - 15 * 0x10 : 0x10;
    for (int i = 0; i < 16; ++i) data[rawSize - 17 + i] = i == 15 ? 252 - 15 * 0x10 : 0x10;
    data[rawSize - 1] = 0xEE;
    const std::vector<std::uint8_t> bytes = sectionImage(0x24000, rawPointer, rawSize, c.virtualSize, data);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
    Engine4SectionChecks checks;
    EXPECT_EQ(checks.check(pe), c.expected);

    // One flipped marker byte and the body is not recognised.
    std::vector<std::uint8_t> broken = bytes;
    broken[rawPointer + t + 2400] ^= 0x01;
    PeParser brokenPe;
    ASSERT_EQ(brokenPe.Attach(broken.data(), broken.size()), 0);
    EXPECT_EQ(checks.check(brokenPe), 0);
  }
}

// ---- Bodies whose keys lie apart from them ----
//
// The later two stages take block k's key from a separate run of 8-byte words at ref + 12k.
// For the recognised blocks, whose 8-byte reads overlap, the key word must make both reads see
// the known plaintext: a word S = R + e with high32(S) == low32(S) ^ tie does it.
std::uint64_t keyFor(std::uint64_t e, std::uint32_t tie, std::uint32_t low) {
  const std::uint64_t sum = std::uint64_t{low ^ tie} << 32 | low;
  return sum - e;
}

struct SeparateKeyBody {
  std::size_t keys;  // offset of key word 0 in the section
  std::size_t t;     // offset of the body
  std::uint64_t e;
  std::uint64_t second;  // f for the XOR form, X for the overwrite form
};

// Fills random key words and ciphertext, then the recognised blocks j, j + 2, j + 4 and the start
// block 0, and (for the XOR form) the completion words and markers of the decrypted body.
void plantSeparateKeyBody(std::vector<std::uint8_t>& section, const SeparateKeyBody& b, bool overwriteForm) {
  constexpr int kBlocks = 212, j = 20;
  const std::uint64_t e = b.e, s2 = b.second;
  std::uint32_t seed = 0x9E3779B9;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  std::vector<std::uint64_t> r(kBlocks);
  for (auto& word : r) word = std::uint64_t{next()} << 32 | next();
  // The overlap tie of each recognised block: in the XOR form the second read is R + f, in the
  // overwrite form it is (R + e) ^ X.
  auto tieFor = [&](std::uint32_t plain) -> std::uint32_t {
    return overwriteForm ? ~(static_cast<std::uint32_t>(s2) ^ plain) : 0;
  };
  if (!overwriteForm) {
    r[0] = keyWord(next(), e, s2, 7);
    r[j] = keyWord(next(), e, s2, 0);
    r[j + 2] = keyWord(next(), e, s2, 4);
    r[j + 4] = keyWord(next(), e, s2, 8);
  } else {
    r[0] = keyFor(e, static_cast<std::uint32_t>(s2) ^ 0xFFFFFFF8u, next());
    r[j] = keyFor(e, tieFor(0), next());
    r[j + 2] = keyFor(e, tieFor(4), next());
    r[j + 4] = keyFor(e, tieFor(8), next());
  }
  for (int k = 0; k < kBlocks; ++k) {
    const std::size_t at = b.t + 12 * static_cast<std::size_t>(k);
    for (int i = 0; i < 12; ++i) section[at + i] = static_cast<std::uint8_t>(next());
  }
  auto block = [&](int k, std::uint64_t first, std::uint64_t secondRead) {
    const std::size_t at = b.t + 12 * static_cast<std::size_t>(k);
    set64(section, at, first);
    set64(section, at + 4, secondRead);
  };
  const auto& f = s2;
  if (!overwriteForm) {
    block(0, (r[0] + e) ^ 0xFFFFFFFCull, (r[0] + f) ^ 0xFFFFFFF8ull);
    block(j, (r[j] + e) ^ kMinus40, r[j] + f);
    block(j + 2, (r[j + 2] + e) ^ kMinus40, (r[j + 2] + f) ^ 4);
    block(j + 4, (r[j + 4] + e) ^ kMinus40, (r[j + 4] + f) ^ 8);
    // Block k decrypts as: bytes 0-3 ^= low(R + e), 4-7 ^= high(R + e) ^ low(R + f),
    // 8-11 ^= high(R + f). Words read at +48, +120, +1776, +2400 are bytes 0-7 of blocks 4, 10,
    // 148 and 200.
    auto plainWord = [&](int k, std::uint64_t word) {
      const std::uint64_t stream = (r[k] + e) ^ ((r[k] + f) << 32);
      const std::size_t at = b.t + 12 * static_cast<std::size_t>(k);
      set64(section, at, word ^ stream);
    };
    plainWord(4, 0);
    plainWord(10, 1);
    plainWord(148, 0x0424448B);
    plainWord(200, 0x90909090);
  } else {
    const std::uint64_t x = s2;
    block(0, (r[0] + e) ^ 0xFFFFFFFCull, (r[0] + e) ^ x ^ 0xFFFFFFF8ull);
    block(j, (r[j] + e) ^ kMinus40, (r[j] + e) ^ x);
    block(j + 2, (r[j + 2] + e) ^ kMinus40, (r[j + 2] + e) ^ x ^ 4);
    block(j + 4, (r[j + 4] + e) ^ kMinus40, (r[j + 4] + e) ^ x ^ 8);
    // Block 0's second part becomes V = (R0 + e) ^ X ^ Q(t + 4) after its first XOR; every
    // later block's bytes 4-11 become (Rk + e) ^ X ^ V.
    std::vector<std::uint8_t> probe(section.begin() + b.t, section.begin() + b.t + 16);
    set64(probe, 0, get64(probe, 0) ^ (r[0] + e));
    const std::uint64_t v = (r[0] + e) ^ x ^ get64(probe, 4);
    for (const auto& [k, word] : std::vector<std::pair<int, std::uint32_t>>{{148, 0x0424448B}, {200, 0x90909090}}) {
      // Bytes 4-7 must come out zero: pick the key so that low(Rk + e) == low(X ^ V).
      const std::uint32_t low = static_cast<std::uint32_t>(x ^ v);
      r[k] = (std::uint64_t{next()} << 32 | low) - e;
      const std::size_t at = b.t + 12 * static_cast<std::size_t>(k);
      const std::uint32_t c4 = word ^ static_cast<std::uint32_t>(r[k] + e);
      for (int i = 0; i < 4; ++i) section[at + i] = static_cast<std::uint8_t>(c4 >> (8 * i));
    }
  }
  for (int k = 0; k < kBlocks; ++k) set64(section, b.keys + 12 * static_cast<std::size_t>(k), r[k]);
}

TEST(Engine4SectionChecksTest, BodiesWithSeparateKeys) {
  const std::uint32_t rawPointer = 0x1000, rawSize = 0x8000;
  for (const bool overwriteForm : {false, true}) {
    SCOPED_TRACE(overwriteForm ? "overwrite form" : "XOR form");
    std::vector<std::uint8_t> data(rawSize);
    std::uint32_t seed = 99;
    for (auto& byte : data) byte = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    const SeparateKeyBody body{0x100, rawSize - 0x2F00, 0x1122334455667788ull, 0x0A0B0C0D0E0F1011ull};
    plantSeparateKeyBody(data, body, overwriteForm);
    for (int i = 0; i < 16; ++i) data[rawSize - 17 + i] = i == 15 ? 252 - 15 * 0x10 : 0x10;
    data[rawSize - 1] = 0xEE;  // the trailer mark
    const std::vector<std::uint8_t> bytes = sectionImage(0xC000, rawPointer, rawSize, rawSize, data);
    PeParser pe;
    ASSERT_EQ(pe.Attach(bytes.data(), bytes.size()), 0);
    Engine4SectionChecks checks;
    EXPECT_EQ(checks.check(pe), overwriteForm ? 5 : 4);

    std::vector<std::uint8_t> broken = bytes;
    broken[rawPointer + body.t + 1776] ^= 0x01;  // the first marker no longer decrypts
    PeParser brokenPe;
    ASSERT_EQ(brokenPe.Attach(broken.data(), broken.size()), 0);
    EXPECT_EQ(checks.check(brokenPe), 0);
  }
}

}  // namespace
