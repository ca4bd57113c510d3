// The content decoders of the MIME mail parser and the mailbox-file test.
#include <fcntl.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstddef>
#include <cstring>

#include "parsers/MimeMessageParser.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int16_t kStop = -1;
// CR and LF are taken into groups like data bytes and stand for the index 255.
constexpr int16_t kLineByte = 255;

const std::array<int16_t, 256>& decodeTable() {
  static const std::array<int16_t, 256> table = [] {
    std::array<int16_t, 256> t{};
    t.fill(kStop);
    for (int16_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    t['\r'] = kLineByte;
    t['\n'] = kLineByte;
    return t;
  }();
  return table;
}

// hexDigitValue as a table, for the decoding loop.
constexpr std::array<int8_t, 256> kHexTable = [] {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[static_cast<std::size_t>(i)] = static_cast<int8_t>(i >= '0' && i <= '9'   ? i - '0'
                                                         : i >= 'A' && i <= 'F' ? i - 'A' + 10
                                                         : i >= 'a' && i <= 'f' ? i - 'a' + 10
                                                                                : -1);
  return t;
}();

char* writeGroup(char* out, const uint32_t (&index)[4], int bytes) {
  const char b[3] = {static_cast<char>((index[0] << 2 | index[1] >> 4) & 0xFF),
                     static_cast<char>((index[1] << 4 | index[2] >> 2) & 0xFF),
                     static_cast<char>((index[2] << 6 | index[3]) & 0xFF)};
  for (int i = 0; i < bytes; ++i) *out++ = b[i];
  return out;
}

// Decodes groups of four until a '=' or, unless skipForeign, a byte outside the alphabet other
// than CR and LF; with skipForeign those bytes and the line ends are passed over instead. Three
// bytes are written for every four read, so the output is written over the input.
std::size_t decodeBase64InPlace(char* text, std::size_t length, bool skipForeign) {
  const auto& table = decodeTable();
  char* write = text;
  uint32_t group[4] = {};
  int filled = 0;
  const char* const end = text + length;
  for (const char* read = text; read != end; ++read) {
    if (filled == 0) {
      // Four alphabet bytes at a group's start, the usual run inside a line, are decoded at
      // once; anything else goes through the byte-wise steps below.
      while (end - read >= 4) {
        const auto* in = reinterpret_cast<const unsigned char*>(read);
        const auto a = static_cast<uint16_t>(table[in[0]]), b = static_cast<uint16_t>(table[in[1]]),
                   c = static_cast<uint16_t>(table[in[2]]), d = static_cast<uint16_t>(table[in[3]]);
        if ((a | b | c | d) >= 64) break;
        const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
        write[0] = static_cast<char>(v >> 16);
        write[1] = static_cast<char>((v >> 8) & 0xFF);
        write[2] = static_cast<char>(v & 0xFF);
        write += 3;
        read += 4;
      }
      if (read == end) break;
    }
    const char c = *read;
    int16_t index = table[static_cast<unsigned char>(c)];
    if (skipForeign && index == kLineByte) index = kStop;
    if (index == kStop) {
      if (!skipForeign || c == '=') break;
      continue;
    }
    group[filled++] = static_cast<uint32_t>(index);
    if (filled == 4) {
      write = writeGroup(write, group, 3);
      filled = 0;
    }
  }
  if (filled >= 2) {
    for (int k = filled; k < 4; ++k) group[k] = 0;
    write = writeGroup(write, group, filled - 1);
  }
  return static_cast<std::size_t>(write - text);
}

void decodeBase64InPlace(std::string& text, bool skipForeign) {
  text.resize(decodeBase64InPlace(text.data(), text.size(), skipForeign));
}

}  // namespace

std::size_t MimeMessageParser::decodeQuotedPrintableInPlace(char* text, std::size_t length) {
  // The output never outruns the input, so it is written over the bytes already read.
  char* write = text;
  const char* read = text;
  const char* const end = text + length;
  while (read < end) {
#if defined(__SSE2__)
    if (end - read >= 16) {
      // Sixteen bytes at once up to the first '=' among them. The whole block is stored where
      // that can only cover bytes already read: always when it holds no '=' (it is read
      // whole first), else when the output lags at least a block behind.
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(read));
      const auto escapes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('='))));
      const int plain = escapes == 0 ? 16 : __builtin_ctz(escapes);
      const std::ptrdiff_t lag = read - write;
      if (escapes == 0 || lag >= 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(write), block);
      else if (lag != 0)
        std::memmove(write, read, static_cast<std::size_t>(plain));
      read += plain;
      write += plain;
      if (escapes == 0) continue;
    } else
#endif
        if (*read != '=') {
      *write++ = *read++;
      continue;
    }
    // An escape needs its two bytes; one cut short by the end of the input ends the decoding.
    if (end - read < 3) break;
    if (read[1] == '\r' && read[2] == '\n') {
      read += 3;
      continue;
    }
    const int high = kHexTable[static_cast<unsigned char>(read[1])];
    const int low = kHexTable[static_cast<unsigned char>(read[2])];
    if (high < 0 || low < 0) break;
    *write++ = static_cast<char>(high * 16 + low);
    read += 3;
  }
  return static_cast<std::size_t>(write - text);
}

void MimeMessageParser::decodeQuotedPrintableInPlace(std::string& text) {
  text.resize(decodeQuotedPrintableInPlace(text.data(), text.size()));
}

std::string MimeMessageParser::decodeQuotedPrintable(const std::string& in) {
  std::string out = in;
  decodeQuotedPrintableInPlace(out);
  return out;
}

std::string mimeBase64Filter(const std::string& in) {
  const auto& table = decodeTable();
  std::string out;
  out.reserve(in.size());
  for (const char c : in) {
    const auto byte = static_cast<unsigned char>(c);
    if ((table[byte] >= 0 && table[byte] < 64) || byte == '=') out += c;
  }
  return out;
}

std::string mimeBase64Decode(const std::string& in) {
  std::string out = in;
  decodeBase64InPlace(out, false);
  return out;
}

// The filter keeps only the alphabet and '=', so the decoder then stops at the first '=' and
// never sees a line end: the same as passing over every other byte and stopping at '='.
void mimeBase64DecodeFilteredInPlace(std::string& text) { decodeBase64InPlace(text, true); }

std::size_t mimeBase64DecodeFilteredInPlace(char* text, std::size_t length) {
  return decodeBase64InPlace(text, length, true);
}

std::string mimeBase64DecodeFiltered(const std::string& in) {
  std::string out = in;
  decodeBase64InPlace(out, true);
  return out;
}

std::string mimeBase64Encode(const std::uint8_t* bytes, std::uint32_t length) {
  std::string out;
  if (!bytes) return out;
  out.reserve((static_cast<std::size_t>(length) + 2) / 3 * 4);
  std::uint32_t i = 0;
  for (; length - i >= 3; i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    out.append(quad, 4);
  }
  if (length - i == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    out.append(quad, 4);
  } else if (length - i == 2) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    out.append(quad, 4);
  }
  return out;
}

bool isMailboxFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[17];
  std::size_t have = 0;
  while (have < sizeof head) {
    const ssize_t got = ::read(fd, head + have, sizeof head - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // Only bytes actually read take part in the comparison.
  for (const char* prefix : {"X-Mozilla-Status:", "X-Apparently-To:", "X-Account-Key:"}) {
    const std::size_t n = std::strlen(prefix);
    if (have >= n && std::memcmp(head, prefix, n) == 0) return true;
  }
  return false;
}
