// The modified Huffman code words of one-dimensional fax coding, as bit strings, and the lookup
// tables built from them once per process.
#include "parsers/CcittFaxTables.h"

#include <cstring>
#include <initializer_list>

namespace {

// bits spells the code as '0' and '1' characters, first-read bit first, so the string's length is
// also the code's length. run is the number of pixels the code adds to the current run.
struct CodeWord {
  const char* bits;
  uint16_t run;
};

// A run of 0 to 63 pixels ends with one of these. White 0 is needed because the decoder starts
// each row in white: a row whose first pixel is black opens with "00110101". It also closes a run
// that is an exact multiple of 64. No white word here or in the makeup list is longer than 9 bits,
// so a 10-bit window holds any of them.
constexpr CodeWord kWhiteTerminating[] = {
    {"00110101", 0},  {"000111", 1},    {"0111", 2},      {"1000", 3},      {"1011", 4},      {"1100", 5},
    {"1110", 6},      {"1111", 7},      {"10011", 8},     {"10100", 9},     {"00111", 10},    {"01000", 11},
    {"001000", 12},   {"000011", 13},   {"110100", 14},   {"110101", 15},   {"101010", 16},   {"101011", 17},
    {"0100111", 18},  {"0001100", 19},  {"0001000", 20},  {"0010111", 21},  {"0000011", 22},  {"0000100", 23},
    {"0101000", 24},  {"0101011", 25},  {"0010011", 26},  {"0100100", 27},  {"0011000", 28},  {"00000010", 29},
    {"00000011", 30}, {"00011010", 31}, {"00011011", 32}, {"00010010", 33}, {"00010011", 34}, {"00010100", 35},
    {"00010101", 36}, {"00010110", 37}, {"00010111", 38}, {"00101000", 39}, {"00101001", 40}, {"00101010", 41},
    {"00101011", 42}, {"00101100", 43}, {"00101101", 44}, {"00000100", 45}, {"00000101", 46}, {"00001010", 47},
    {"00001011", 48}, {"01010010", 49}, {"01010011", 50}, {"01010100", 51}, {"01010101", 52}, {"00100100", 53},
    {"00100101", 54}, {"01011000", 55}, {"01011001", 56}, {"01011010", 57}, {"01011011", 58}, {"01001010", 59},
    {"01001011", 60}, {"00110010", 61}, {"00110011", 62}, {"00110100", 63},
};

// Multiples of 64 that a terminating code completes: a white run of 200 is makeup 192 ("010111")
// followed by terminating 8 ("10011"), 11 bits in all.
constexpr CodeWord kWhiteMakeup[] = {
    {"11011", 64},       {"10010", 128},      {"010111", 192},     {"0110111", 256},    {"00110110", 320},
    {"00110111", 384},   {"01100100", 448},   {"01100101", 512},   {"01101000", 576},   {"01100111", 640},
    {"011001100", 704},  {"011001101", 768},  {"011010010", 832},  {"011010011", 896},  {"011010100", 960},
    {"011010101", 1024}, {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600},
    {"011000", 1664},    {"010011011", 1728},
};

// Runs 1 to 9 don't begin with 0000 and are found through blackFirst and blackShort; run 0 and
// runs 10 to 63 do, and go to blackLong.
constexpr CodeWord kBlackTerminating[] = {
    {"0000110111", 0},
    {"010", 1},
    {"11", 2},
    {"10", 3},
    {"011", 4},
    {"0011", 5},
    {"0010", 6},
    {"00011", 7},
    {"000101", 8},
    {"000100", 9},
    {"0000100", 10},
    {"0000101", 11},
    {"0000111", 12},
    {"00000100", 13},
    {"00000111", 14},
    {"000011000", 15},
    {"0000010111", 16},
    {"0000011000", 17},
    {"0000001000", 18},
    {"00001100111", 19},
    {"00001101000", 20},
    {"00001101100", 21},
    {"00000110111", 22},
    {"00000101000", 23},
    {"00000010111", 24},
    {"00000011000", 25},
    {"000011001010", 26},
    {"000011001011", 27},
    {"000011001100", 28},
    {"000011001101", 29},
    {"000001101000", 30},
    {"000001101001", 31},
    {"000001101010", 32},
    {"000001101011", 33},
    {"000011010010", 34},
    {"000011010011", 35},
    {"000011010100", 36},
    {"000011010101", 37},
    {"000011010110", 38},
    {"000011010111", 39},
    {"000001101100", 40},
    {"000001101101", 41},
    {"000011011010", 42},
    {"000011011011", 43},
    {"000001010100", 44},
    {"000001010101", 45},
    {"000001010110", 46},
    {"000001010111", 47},
    {"000001100100", 48},
    {"000001100101", 49},
    {"000001010010", 50},
    {"000001010011", 51},
    {"000000100100", 52},
    {"000000110111", 53},
    {"000000111000", 54},
    {"000000100111", 55},
    {"000000101000", 56},
    {"000001011000", 57},
    {"000001011001", 58},
    {"000000101011", 59},
    {"000000101100", 60},
    {"000001011010", 61},
    {"000001100110", 62},
    {"000001100111", 63},
};

// All of these begin with 0000 and none is longer than 13 bits, so the 4-bit lookup and the 9-bit
// one after it cover the longest.
constexpr CodeWord kBlackMakeup[] = {
    {"0000001111", 64},      {"000011001000", 128},   {"000011001001", 192},   {"000001011011", 256},
    {"000000110011", 320},   {"000000110100", 384},   {"000000110101", 448},   {"0000001101100", 512},
    {"0000001101101", 576},  {"0000001001010", 640},  {"0000001001011", 704},  {"0000001001100", 768},
    {"0000001001101", 832},  {"0000001110010", 896},  {"0000001110011", 960},  {"0000001110100", 1024},
    {"0000001110101", 1088}, {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// The common long makeup codes, after their 00000001 prefix.
constexpr CodeWord kExtended[] = {
    {"000", 1792},  {"100", 1856},  {"101", 1920},  {"0010", 1984}, {"0011", 2048}, {"0100", 2112}, {"0101", 2176},
    {"0110", 2240}, {"0111", 2304}, {"1100", 2368}, {"1101", 2432}, {"1110", 2496}, {"1111", 2560},
};

// Every width-bit pattern that begins with bits gets the entry.
void fill(CcittCode* table, int width, const char* bits, CcittCode entry) {
  // The code may be no longer than the window: a larger n would make free negative and the shifts
  // below undefined.
  const int n = static_cast<int>(std::strlen(bits));
  unsigned prefix = 0;
  for (int i = 0; i < n; ++i) prefix = (prefix << 1) | (bits[i] == '1');
  const int free = width - n;
  // The bits after the code are free, so the code owns 2^free neighbouring entries. White 2 is
  // "0111": prefix 7, 6 free bits, entries 448 to 511. No code word is the start of another in the
  // same colour, so fills don't overwrite each other.
  for (unsigned tail = 0; tail < (1u << free); ++tail) table[(prefix << free) | tail] = entry;
}

// Both narrowings hold: runs go up to 2560 and bit counts up to 15.
CcittCode code(uint16_t run, int bits, uint8_t kind) { return CcittCode{run, static_cast<uint8_t>(bits), kind}; }

// Fills the five tables so that the decoder can read a full window, look it up once and put back
// the bits the code didn't use.
CcittTables build() {
  // A zeroed entry would read as a terminating run of 0 that takes no bits, not as an error. The
  // fills below therefore have to cover every index of every table.
  CcittTables t{};
  for (const auto& w : kWhiteTerminating)
    fill(t.white, 10, w.bits, code(w.run, int(std::strlen(w.bits)), kCcittTerminating));
  for (const auto& w : kWhiteMakeup) fill(t.white, 10, w.bits, code(w.run, int(std::strlen(w.bits)), kCcittMakeup));
  // The 8-bit prefix leaves 2 bits of the window over. The decoder joins them to 2 more bits to
  // index the extended table, then puts back what that entry didn't need.
  fill(t.white, 10, "00000001", code(0, 12, kCcittExtended));
  // On this entry the decoder puts the whole window back and leaves the row.
  fill(t.white, 10, "0000000000", code(0, 15, kCcittNoCode));
  // Seven zeros then a one in the last places: read as a white run of 200 that takes no bits.
  for (const char* bits : {"0000000001", "0000000010", "0000000011"})
    fill(t.white, 10, bits, code(200, 0, kCcittTerminating));

  // The short black codes are written out here, and fillLong skips them in kBlackTerminating, so a
  // change to runs 1 to 9 in that list alone has no effect on decoding.
  fill(t.blackFirst, 4, "0010", code(6, 4, kCcittTerminating));
  fill(t.blackFirst, 4, "0011", code(5, 4, kCcittTerminating));
  fill(t.blackFirst, 4, "010", code(1, 3, kCcittTerminating));
  fill(t.blackFirst, 4, "011", code(4, 3, kCcittTerminating));
  fill(t.blackFirst, 4, "10", code(3, 2, kCcittTerminating));
  fill(t.blackFirst, 4, "11", code(2, 2, kCcittTerminating));
  // Neither of these two entries is a run: they send the decoder to blackShort or blackLong for
  // the rest of the code.
  fill(t.blackFirst, 4, "0001", code(0, 4, kCcittMoreBits2));
  fill(t.blackFirst, 4, "0000", code(0, 4, kCcittMoreBits9));

  // What is left of the codes for 9, 8 and 7 after their 0001: "000100", "000101" and "00011".
  fill(t.blackShort, 2, "00", code(9, 2, kCcittTerminating));
  fill(t.blackShort, 2, "01", code(8, 2, kCcittTerminating));
  fill(t.blackShort, 2, "1", code(7, 1, kCcittTerminating));

  auto fillLong = [&](const CodeWord& w, uint8_t kind) {
    // Without this test a short code such as "11" would be indexed past its end by the + 4 below.
    if (std::strncmp(w.bits, "0000", 4) != 0) return;
    // blackFirst has already used up the four zeros, so both the pattern and its length leave them
    // out. Black 64, "0000001111", becomes "001111" with 6 bits and fills entries 120 to 127; the
    // decoder then returns 3 of its 9 bits.
    fill(t.blackLong, 9, w.bits + 4, code(w.run, int(std::strlen(w.bits)) - 4, kind));
  };
  for (const auto& w : kBlackTerminating) fillLong(w, kCcittTerminating);
  for (const auto& w : kBlackMakeup) fillLong(w, kCcittMakeup);
  // With the four zeros already read this completes the 00000001 prefix. The decoder steps back 5
  // bits and reads the 4 that index the extended table.
  fill(t.blackLong, 9, "0001", code(0, 12, kCcittExtended));
  // These indices mean at least eleven zeros in a row, counting the four before the window.
  for (unsigned u = 0; u <= 3; ++u) t.blackLong[u] = code(0, 15, kCcittNoCode);
  // Eight to ten zeros in all: a black run of 0 that takes none of the 9 bits.
  for (unsigned u = 4; u <= 31; ++u) t.blackLong[u] = code(0, 0, kCcittTerminating);

  // Three 3-bit codes fill two entries each and ten 4-bit codes one each, 16 in all, so any four
  // bits after the prefix give a run. Both colours share this table.
  for (const auto& w : kExtended) fill(t.extended, 4, w.bits, code(w.run, int(std::strlen(w.bits)), kCcittMakeup));
  return t;
}

}  // namespace

const CcittTables& ccittTables() {
  // The language runs this initialisation once even when several threads arrive together, and the
  // tables are only read afterwards.
  static const CcittTables tables = build();
  return tables;
}
