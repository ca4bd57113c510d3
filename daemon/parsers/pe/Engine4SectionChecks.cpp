/*
 * Searches the raw data of a 32-bit PE image's sections, last section first, for an encrypted body
 * and returns a code for the stage that recognised it. Cheap tests on sizes and byte sums decide
 * whether the costlier stages run. decryptXGD fills copy with one section, and decryptXGBD and
 * decryptXGCD go on from the bytes as the stage before left them, so that order matters. Each of
 * the three finds a place where ciphertext and key words fit known plaintext, walks back in
 * 12-byte blocks to the start of the body, decrypts forward and looks for marker words.
 */
#include "parsers/pe/Engine4SectionChecks.h"

#include <map>
#include <utility>

#include "parsers/pe/PeParser.h"
#include "foundation/VlPerfMon.h"

namespace {

// -40 as a 64-bit value: the known plaintext word the body relations are built on.
constexpr std::uint64_t K = 0xFFFFFFFFFFFFFFD8ull;
constexpr std::uint64_t kStartFirst = 0xFFFFFFFCull;
constexpr std::uint64_t kStartSecond = 0xFFFFFFF8ull;
constexpr std::uint64_t kCompleteCleared = 0xFFFFFFFFFFFFFFFCull;
constexpr std::uint64_t kMarkerLoad = 0x0424448Bull;  // 8B 44 24 04, four zero bytes
constexpr std::uint64_t kMarkerNops = 0x90909090ull;  // 90 90 90 90, four zero bytes
constexpr int kBlocks = 212;
constexpr int kBackSteps = 211;

constexpr std::uint8_t kPlaintext[56] = {
    0x00, 0x8D, 0x4D, 0xEC, 0xC7, 0x01, 0x2E, 0x65, 0x78, 0x65, 0xC7, 0x41, 0x8D, 0x4D, 0xEC, 0xC7, 0x01, 0x2E, 0x65,
    0x78, 0x65, 0xC7, 0x41, 0x04, 0x4D, 0xEC, 0xC7, 0x01, 0x2E, 0x65, 0x78, 0x65, 0xC7, 0x41, 0x04, 0x2E, 0xEC, 0xC7,
    0x01, 0x2E, 0x65, 0x78, 0x65, 0xC7, 0x41, 0x04, 0x2E, 0x64, 0x55, 0x89, 0xE5, 0x52, 0x00, 0x00, 0x00, 0x00};

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void hit(const char* point) { VlPerformance::VlPerfMon::GetInstance().AddHitCount(point, 1); }

std::int32_t asSigned(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// The ref and candidate windows of the two position-searching stages.
struct Window {
  std::int64_t pos = 0;
  std::int64_t refFrom = 0, refTo = 0;
  std::int64_t candidateFrom = 0, candidateTo = 0;
};

}  // namespace

// The stages add and subtract offsets freely and leave the bounds to this test, so x may be
// negative. In a copy of 16 bytes x = 8 gives a word and x = 9 gives none.
std::optional<std::uint64_t> Engine4SectionChecks::q(std::int64_t x) const {
  if (x < 0 || static_cast<std::uint64_t>(x) + 8 > copy.size()) return std::nullopt;
  return le64(copy.data() + x);
}

// t is where block 0 of the body begins. The offsets 1776, 2160 and 2400 are the starts of blocks
// 148, 180 and 200, so the walk must have passed them before this test means anything. All 64 bits
// are compared: the four bytes after each marker must be zero too.
bool Engine4SectionChecks::bodyMarkers(std::int64_t t, bool alternateNop) const {
  const auto load = q(t + 1776);
  if (!load || *load != kMarkerLoad) return false;
  const auto nops = q(t + 2400);
  if (nops && *nops == kMarkerNops) return true;
  if (!alternateNop) return false;
  const auto other = q(t + 2160);
  return other && *other == kMarkerNops;
}

int Engine4SectionChecks::check(const PeParser& pe) {
  count = 0;
  if (!pe.parsed || !pe.optionalHeader32 || !pe.GetPointer(0)) return 0;
  if (pe.imageSize <= 0xAFFF || pe.sectionCount <= 0) return 0;
  hit("Scanner.Engine4.Scan.XA1");
  const PeSectionHeader last = pe.section(pe.sectionCount - 1);
  // The excess below is the rounded virtual size minus the rounded raw size. With alignments
  // 0x1000 and 0x200, a virtual size of 0x1234 and a raw size of 0x150 give 0x2000 - 0x200 =
  // 0x1E00. The masks round up correctly only for alignments that are powers of two.
  const std::uint32_t sa = pe.sectionAlignment();
  const std::uint32_t fa = pe.fileAlignment();
  // Unsigned 32-bit on purpose: a raw size larger than the virtual one wraps to a large excess.
  const std::uint32_t excess = ((last.virtualSize + sa - 1) & (0u - sa)) - ((last.sizeOfRawData + fa - 1) & (0u - fa));
  const int result = scanSections(pe, pe.sectionCount, excess);
  return result >= 1 && result <= 5 ? result : 0;
}

// The first stage with a result ends the scan. A raw size that is zero or negative as a signed
// value ends it too, with 0, while a section of 100 MiB or more is only passed over. excess
// describes the last section but gates checkXABC for every section.
int Engine4SectionChecks::scanSections(const PeParser& pe, std::int32_t sectionCount, std::uint32_t excess) {
  for (std::int32_t i = sectionCount - 1; i >= 0; --i) {
    const PeSectionHeader s = pe.section(i);
    if (asSigned(s.sizeOfRawData) <= 0) return 0;
    if (asSigned(s.sizeOfRawData) > 0x63FFFFF) continue;
    if (checkTailXA(pe, s) == 1) return 1;
    if (excess <= 0x19000) {
      if (const int result = checkXABC(pe, s)) return result;
    }
    if (pe.imageSize > 0x22FFF && checkXG2(pe, s) == 2) return 2;
  }
  return 0;
}

int Engine4SectionChecks::checkTailXA(const PeParser& pe, const PeSectionHeader& s) {
  if (asSigned(s.sizeOfRawData) <= 0x21FFF || pe.addressOfEntryPoint() == 0 ||
      asSigned((s.virtualSize + 0xFFF) & ~0xFFFu) <= 0x21FFF)
    return 0;
  const BoundedReader& image = pe.reader();
  const std::uint32_t end = s.pointerToRawData + s.sizeOfRawData;

  hit("Scanner.Engine4.Scan.XA2");
  const std::uint8_t* window = image.take(static_cast<std::uint32_t>(end - 0xE000), 516);
  if (!window) return 0;
  std::uint8_t counters[256] = {};
  std::uint8_t dominant = 0;
  for (int i = 0; i < 516; ++i) {
    const std::uint8_t b = window[i];
    ++counters[b];
    if (counters[b] > counters[dominant]) dominant = b;
  }
  // A window ruled by a common fill byte is taken for padding, and the search is skipped. Evenly
  // spread data would show each value about twice, 516 / 256, far below this limit.
  if ((dominant == 0x00 || dominant == 0x20 || dominant == 0xFF) && counters[dominant] > 11) return 0;

  hit("Scanner.Engine4.Scan.XA3");
  std::uint64_t k[4][3];
  for (int t = 0; t < 4; ++t)
    for (int j = 0; j < 3; ++j) k[t][j] = le64(kPlaintext + 12 * t + 4 * j);
  const std::uint64_t p = static_cast<std::uint32_t>(end - 0x11000 + 8);
  // Beyond this distance the plaintext block would no longer fit the 16 KiB window.
  constexpr std::uint64_t kLastDistance = 0x4000 - 56;
  for (std::uint64_t d = 0; d <= 16368 && d <= kLastDistance; ++d) {
    const std::uint64_t x = p + d;
    if (x + 8 > pe.imageSize) break;
    if (x < 8) continue;
    const std::uint64_t a = image.le64(x - 8);
    const std::uint64_t b = image.le64(x - 4);
    const std::uint64_t c = image.le64(x);
    for (const auto& triple : k) {
      // XOR with the right plaintext leaves three successive key words. If the key grows by a
      // constant step the two differences are equal, so neither key nor step has to be known: key
      // words 0x10, 0x17 and 0x1E give 7 and 7. The subtraction is modulo 2^64.
      if ((b ^ triple[1]) - (a ^ triple[0]) == (c ^ triple[2]) - (b ^ triple[1])) return 1;
    }
  }
  return 0;
}

// Only a sum whose low byte is 252 to 255 goes on to the costly stage: 0x7FD passes with 0xFD,
// 0x800 fails with 0x00. Evenly spread data passes about once in 64 times.
int Engine4SectionChecks::checkXG2(const PeParser& pe, const PeSectionHeader& s) {
  const std::uint32_t end = s.pointerToRawData + s.sizeOfRawData;
  const std::uint64_t from = static_cast<std::uint32_t>(end - 0x201);
  if (end == 0x201 || from >= pe.imageSize) return 0;
  const BoundedReader& image = pe.reader();
  std::uint32_t sum = 0;
  for (std::uint64_t at = from; at < from + 16; ++at) {
    if (at >= pe.imageSize) return 0;
    hit("Scanner.Engine4.Scan.XG2");
    sum += image.data()[at];
  }
  if ((sum & 0xFF) <= 251) return 0;
  return decryptXGD(s.sizeOfRawData, s.virtualAddress, pe, 2) == 2 ? 2 : 0;
}

int Engine4SectionChecks::checkXABC(const PeParser& pe, const PeSectionHeader& s) {
  const std::uint32_t end = s.pointerToRawData + s.sizeOfRawData;
  if (static_cast<std::uint32_t>(end - 1) >= pe.imageSize) return 0;
  const std::uint8_t* bytes = pe.reader().data();
  // Skips trailing zeros to find the last byte in use. Only offset 0 of the file stops the walk,
  // so for an all-zero section it goes on into the data in front. The byte at z itself stays out
  // of the sum below.
  std::int64_t z = static_cast<std::int64_t>(end) - 1;
  while (z >= 0 && bytes[z] == 0) --z;
  if (z < 16) return 0;
  std::uint32_t sum = 0;
  for (std::int64_t j = 1; j <= 16; ++j) sum += bytes[z - j];
  if ((sum & 0xFF) <= 251) return 0;
  hit("Scanner.Engine4.Scan.XABC");
  std::uint64_t available = 0;
  // decryptXGD makes the same test and returns before it fills copy when the test fails. Testing
  // here as well keeps the two later stages from running on bytes copied for another section.
  if (!pe.GetPointer(s.virtualAddress, &available) || available < s.sizeOfRawData) return 0;
  if (decryptXGD(s.sizeOfRawData, s.virtualAddress, pe, 3) == 3) return 3;
  if (decryptXGBD(s.sizeOfRawData) == 4) return 4;
  if (decryptXGCD(s.sizeOfRawData) == 5) return 5;
  return 0;
}

int Engine4SectionChecks::decryptXGD(std::uint32_t sizeOfRawData, std::uint32_t virtualAddress, const PeParser& pe,
                                     int code) {
  hit(code == 2 ? "Scanner.Engine4.Scan.XGD" : "Scanner.Engine4.Scan.XGAD");
  ++count;
  std::uint64_t available = 0;
  const std::uint8_t* raw = pe.GetPointer(virtualAddress, &available);
  if (!raw || available < sizeOfRawData) return 0;
  copy.assign(raw, raw + sizeOfRawData);
  const std::int64_t size = sizeOfRawData;
  const std::int64_t w0 = size > 0x3000 ? size - 0x3000 : 0;

  // Both budgets are shared by every candidate and every start of the stage, and a start that
  // is found again counts against the step budget: once the decryption budget is spent the
  // bytes stop changing, and an uncounted start could be found again for ever.
  int steps = kBlocks;
  int blocks = kBlocks;

  for (std::int64_t r = w0 - 8; r < w0 + 0x2FB9 && r + 0x48 < size; ++r) {
    if (steps <= 0) return 0;
    std::int64_t cq = r + 20;
    std::int64_t ref = r + 8;
    const auto h = q(ref), l = q(ref + 24), o = q(ref + 48);
    const auto before = q(cq - 4), at = q(cq);
    const auto q20 = q(cq + 20), q24 = q(cq + 24), q44 = q(cq + 44), q48 = q(cq + 48);
    if (!h || !l || !o || !before || !at || !q20 || !q24 || !q44 || !q48) continue;
    // e and f are the distances from a key word to the key streams of a block's first and second
    // word, derived by assuming plaintext K at cq - 4 and 0 at cq. The match holds if, two and
    // four blocks further on, the first word is K again and the second word is 4 and then 8.
    std::uint64_t e = (*before ^ K) - *h;
    const std::uint64_t f = *at - *h;
    if (((e + *l) ^ *q20) != K || ((f + *l) ^ *q24) != 4 || ((e + *o) ^ *q44) != K || ((f + *o) ^ *q48) != 8) continue;
    if (r < w0) return 0;

    // Walks back one block a turn from the match. The loop ends with the code, with 0 at the
    // window's start, or with the step budget used up, which ends the outer loop too. So the first
    // match decides the stage.
    while (true) {
      const auto hr = q(ref), b4 = q(cq - 4), b0 = q(cq);
      const bool start = hr && b4 && b0 && ((*hr + e) ^ *b4) == kStartFirst && ((*hr + f) ^ *b0) == kStartSecond;
      --steps;
      if (start) {
        const std::int64_t t = cq - 4;
        const std::int64_t r0 = ref;
        bool alternate = t - 4 >= size - 12;
        if (!alternate) {
          // The key words are the ciphertext as it stood before this walk: the walk overwrites
          // the bytes that later blocks take their keys from.
          std::uint64_t keys[kBlocks];
          // With r0 = 100 the body begins at t = 108, block 0 covers bytes 108 to 119, and key 1
          // is read from 112 to 119, which is inside block 0.
          int known = 0;
          while (known < kBlocks) {
            const auto word = q(r0 + 12 * std::int64_t{known});
            if (!word) break;
            keys[known++] = *word;
          }
          for (int k = 0; k < known && blocks > 0; ++k) {
            const std::int64_t block = t + 12 * std::int64_t{k};
            if (block + 12 > size) break;
            const std::uint64_t first = keys[k] + e;
            for (int j = 0; j < 4; ++j) copy[block + j] ^= static_cast<std::uint8_t>(first >> (8 * j));
            put64(copy.data() + block + 4, le64(copy.data() + block + 4) ^ (keys[k] + f));
            --blocks;
            if (t + 8 + 12 * std::int64_t{k} >= size - 12) {
              alternate = true;
              break;
            }
          }
        }
        // The two words lie 72 bytes apart in either case; near the end of the copy they are taken
        // from in front of t. The body counts as complete when, for example, late is 8 and early
        // is 28, since 8 * 4 = 28 + 4.
        const auto late = q(alternate ? t - 128 : t + 120);
        const auto early = q(alternate ? t - 56 : t + 48);
        const bool complete = late && early && *late * 4 == *early + 4;
        if (complete && bodyMarkers(t, false)) return code;
        const auto q48 = q(t + 48), q120 = q(t + 120);
        // The body was not confirmed, so the walk goes on backwards with a new e, while f stays as
        // it was. If the completion test passed on t + 48 and t + 120, both branches give the same
        // value.
        if (complete && q120)
          e = *q120 * 4;
        else if (q48)
          e = *q48 + 4;
      }
      if (steps <= 0) break;
      cq -= 12;
      ref -= 12;
      if (ref - 8 < w0) return 0;
    }
  }
  return 0;
}

namespace {

// The recognised pair of a position search and the key words it gives.
struct Recognised {
  std::int64_t q = 0;
  std::int64_t ref = 0;
  std::uint64_t e = 0;
  std::uint64_t f = 0;  // XGCD: X
};

}  // namespace

// Unlike in decryptXGD, the key words need not lie right in front of the block: refs and
// candidates are searched in two separate windows. The stage makes no copy of its own, so copy
// must already hold at least size bytes.
int Engine4SectionChecks::decryptXGBD(std::uint32_t sizeOfRawData) {
  hit("Scanner.Engine4.Scan.XGBD");
  const std::int64_t size = sizeOfRawData;
  if (copy.size() < static_cast<std::uint64_t>(size) || size < 0x3000 || size <= 52) return 0;
  Window w;
  // The limits keep fixed distances from the end: candidates from 0x3000 to 0x3C before it, refs
  // from 0xDE00 to 0x8600. For size 0x10000, pos is 0x1000, refs run from 0x2200 to 0x7A00 and
  // candidates from 0xD000 to 0xFFC4. Below 0xDE00 bytes the refs start at 0 instead.
  if (size > 0xF000) {
    w = {size - 0xF000, 0x1200, 0x6A00, 0xC000, 0xEFC4};
  } else if (size >= 0xDE00) {
    w = {0, size - 0xDE00, size - 0x8600, size - 0x3000, size - 0x3C};
  } else {
    w = {0, 0, 0x5800, size - 0x3000, size - 0x3C};
  }

  // Every relation separates into a word of the ref (l - h or o - h) and a word of the
  // candidate: (e + l) ^ Q(q + 20) = K is l - h = (Q(q + 20) ^ K) - (Q(q - 4) ^ K), and
  // (f + l) ^ Q(q + 24) = 4 is l - h = (Q(q + 24) ^ 4) - Q(q); likewise with o. A candidate
  // whose two words for l (or for o) differ matches no ref, and the others are indexed by
  // their pair, so each ref is matched in one lookup instead of a pass over the candidates:
  // on uniform data (all zeros, say) a pass would cost refs times candidates.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::int64_t>> byKey;
  for (std::int64_t m = w.candidateFrom; m <= w.candidateTo; ++m) {
    const std::int64_t cq = w.pos + 8 + m;
    const auto before = q(cq - 4), at = q(cq), q20 = q(cq + 20), q24 = q(cq + 24), q44 = q(cq + 44), q48 = q(cq + 48);
    if (!before || !at || !q20 || !q24 || !q44 || !q48) continue;
    const std::uint64_t viaL = (*q20 ^ K) - (*before ^ K);
    const std::uint64_t viaO = (*q44 ^ K) - (*before ^ K);
    if (viaL != (*q24 ^ 4) - *at || viaO != (*q48 ^ 8) - *at) continue;
    // Positions go in by rising m, so the search below settles on the lowest fitting candidate of
    // the lowest fitting ref.
    byKey[{viaL, viaO}].push_back(m);
  }
  std::optional<Recognised> found;
  for (std::int64_t i = w.refFrom; i <= w.refTo && w.pos + 0x34 + i < size && !found; ++i) {
    const std::int64_t ref = w.pos + i;
    const auto h = q(ref), l = q(ref + 24), o = q(ref + 48);
    if (!h || !l || !o) continue;
    const auto it = byKey.find({*l - *h, *o - *h});
    if (it == byKey.end()) continue;
    for (const std::int64_t m : it->second) {
      const std::int64_t cq = w.pos + 8 + m;
      const auto before = q(cq - 4), at = q(cq), q24 = q(cq + 24), q44 = q(cq + 44), q48 = q(cq + 48);
      if (!before || !at || !q24 || !q44 || !q48) continue;
      const std::uint64_t e = (*before ^ K) - *h;
      const std::uint64_t f = *at - *h;
      if (((f + *l) ^ *q24) == 4 && ((e + *o) ^ *q44) == K && ((f + *o) ^ *q48) == 8) {
        found = Recognised{cq, ref, e, f};
        break;
      }
    }
  }
  if (!found) return 0;

  std::int64_t cq = found->q;
  std::int64_t ref = found->ref;
  std::uint64_t e = found->e;
  const std::uint64_t f = found->f;
  for (int step = 0;; ++step) {
    const auto hr = q(ref), b4 = q(cq - 4), b0 = q(cq);
    if (hr && b4 && b0 && ((*hr + e) ^ *b4) == kStartFirst && ((*hr + f) ^ *b0) == kStartSecond) break;
    if (step >= kBackSteps) return 0;
    ref -= 12;
    cq -= 12;
    if (ref < 0 || cq - 20 <= w.pos) return 0;
  }

  const std::int64_t t = cq - 4;
  const std::int64_t r0 = ref;
  for (int k = 0; k < kBlocks; ++k) {
    // The test comes before block k is decrypted. At k = 211 the 211 blocks before it, 2532 bytes,
    // are done, which is past the last marker word, ending at t + 2408. The other two conditions
    // make the same test earlier.
    if (t - 4 >= size - 12 || r0 + 12 * std::int64_t{k} < w.pos || k == kBlocks - 1) {
      const auto late = q(t + 120), early = q(t + 48);
      const bool complete = late && early && *late * 4 == *early + 4;
      if (complete && bodyMarkers(t, false)) return 4;
      if (complete) {
        if (const auto next = q(t + 1776)) e = *next;
      }
    }
    if (k == kBlocks - 1) break;
    const std::int64_t block = t + 12 * std::int64_t{k};
    const auto key = q(r0 + 12 * std::int64_t{k});
    const auto first = q(block);
    if (!key || !first) return 0;
    put64(copy.data() + block, *first ^ (*key + e));
    // Read only after the first write: bytes 4 to 7 of the block have by then taken the upper half
    // of the first key stream, and this XOR comes on top. Reading both words before writing would
    // give different bytes.
    const auto second = q(block + 4);
    if (!second) return 0;
    put64(copy.data() + block + 4, *second ^ (*key + f));
  }
  return 0;
}

// Differs from decryptXGBD in the second word's key stream, which is the first one XORed with X,
// so a match yields e and X instead of e and f. The copy may already have been changed by both
// earlier stages.
int Engine4SectionChecks::decryptXGCD(std::uint32_t sizeOfRawData) {
  hit("Scanner.Engine4.Scan.XGCD");
  const std::int64_t size = sizeOfRawData;
  if (copy.size() < static_cast<std::uint64_t>(size) || size < 0x3400 || size <= 52) return 0;
  Window w;
  if (size > 0xFF00) {
    w = {size - 0xFF00, 0x1300, 0x8300, 0xCB00, 0xFEC4};
  } else if (size >= 0xEC00) {
    w = {0, size - 0xEC00, size - 0x7C00, size - 0x3400, size - 0x3C};
  } else {
    w = {0, 0, 0x7000, size - 0x3400, size - 0x3C};
  }

  // Indexed as in decryptXGBD, with this stage's relations: the second and fourth bring in
  // X = Q(q - 4) ^ K ^ Q(q), which is also the candidate's own.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::int64_t>> byKey;
  for (std::int64_t m = w.candidateFrom; m <= w.candidateTo; ++m) {
    const std::int64_t cq = w.pos + 8 + m;
    const auto before = q(cq - 4), at = q(cq), q20 = q(cq + 20), q24 = q(cq + 24), q44 = q(cq + 44), q48 = q(cq + 48);
    if (!before || !at || !q20 || !q24 || !q44 || !q48) continue;
    const std::uint64_t x = *before ^ K ^ *at;
    const std::uint64_t viaL = (*q20 ^ K) - (*before ^ K);
    const std::uint64_t viaO = (*q44 ^ K) - (*before ^ K);
    if (viaL != (4 ^ x ^ *q24) - (*before ^ K) || viaO != (8 ^ x ^ *q48) - (*before ^ K)) continue;
    byKey[{viaL, viaO}].push_back(m);
  }
  std::optional<Recognised> found;
  std::int64_t lastRef = -1;
  for (std::int64_t i = w.refFrom; i <= w.refTo && w.pos + 0x34 + i < size && !found; ++i) {
    lastRef = i;
    const std::int64_t ref = w.pos + i;
    const auto h = q(ref), l = q(ref + 24), o = q(ref + 48);
    if (!h || !l || !o) continue;
    const auto it = byKey.find({*l - *h, *o - *h});
    if (it == byKey.end()) continue;
    for (const std::int64_t m : it->second) {
      const std::int64_t cq = w.pos + 8 + m;
      const auto before = q(cq - 4), at = q(cq), q24 = q(cq + 24), q44 = q(cq + 44), q48 = q(cq + 48);
      if (!before || !at || !q24 || !q44 || !q48) continue;
      const std::uint64_t e = (*before ^ K) - *h;
      const std::uint64_t x = *before ^ K ^ *at;
      if (((e + *l) ^ x ^ *q24) == 4 && ((e + *o) ^ *q44) == K && ((e + *o) ^ x ^ *q48) == 8) {
        found = Recognised{cq, ref, e, x};
        break;
      }
    }
  }
  if (!found) {
    // One more search from the window's first candidate, with the keys of the last pair
    // looked at.
    if (lastRef < 0) return 0;
    const std::int64_t lastQ = w.pos + 8 + w.candidateTo;
    const auto h = q(w.pos + lastRef), before = q(lastQ - 4), at = q(lastQ);
    if (!h || !before || !at) return 0;
    // No relation has been shown for this pair, so the start test in the walk below is what
    // accepts or rejects it.
    found = Recognised{w.pos + 8 + w.candidateFrom, w.pos + lastRef + 1, (*before ^ K) - *h, *before ^ K ^ *at};
  }

  std::int64_t cq = found->q;
  std::int64_t ref = found->ref;
  std::uint64_t e = found->e;
  const std::uint64_t x = found->f;
  for (int budget = kBackSteps;;) {
    const auto hr = q(ref), b4 = q(cq - 4), b0 = q(cq);
    const bool first = hr && b4 && ((*hr + e) ^ *b4) == kStartFirst;
    if (first && b0 && ((*hr + e) ^ x ^ *b0) == kStartSecond) break;
    // Only a position whose first word fails is charged to the budget. One where just the second
    // word fails is free, and the loop still ends, because cq and ref fall by 12 each turn until
    // they leave the window.
    if (!first && --budget < 0) return 0;
    ref -= 12;
    cq -= 12;
    if (cq - w.pos - 8 < 0 || ref - w.pos < 0) return 0;
  }

  const std::int64_t t = cq - 4;
  const std::int64_t r0 = ref;
  for (int k = 0; k < kBlocks; ++k) {
    if (t - 4 >= size - 12 || r0 + 12 * std::int64_t{k} < 0 || k == kBlocks - 1) {
      const auto q48 = q(t + 48);
      // No completion relation is asked for in this stage: the markers alone decide, and either
      // NOP position will do. The value -4 at t + 48 skips the marker test and clears e, just as
      // -4 + 4 would.
      if (q48 && *q48 == kCompleteCleared) {
        e = 0;
      } else {
        if (bodyMarkers(t, true)) return 5;
        if (q48) e = *q48 + 4;
      }
    }
    if (k == kBlocks - 1) break;
    const std::int64_t block = t + 12 * std::int64_t{k};
    const auto key = q(r0 + 12 * std::int64_t{k});
    const auto first = q(block);
    if (!key || !first) return 0;
    put64(copy.data() + block, *first ^ (*key + e));
    const auto anchor = q(t + 4);
    // put64 has no bounds test, so q(block + 4) is called only to see that the 8 bytes lie inside
    // the copy.
    if (!anchor || !q(block + 4)) return 0;
    put64(copy.data() + block + 4, (*key + e) ^ x ^ *anchor);
  }
  return 0;
}
