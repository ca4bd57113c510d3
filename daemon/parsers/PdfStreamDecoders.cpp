/*
 * Turns the encoded bytes of PDF streams back into plain data, one filter per call. The two entry
 * points pick a decoder by filter name. LZW, run-length and Flate check the byte limit on the way,
 * while ASCIIHex and ASCII85 are measured once they are done. Flate takes the longest path:
 * WholeInflate unpacks into a growing buffer, damaged input gets up to two further attempts, and
 * applyPredictor then rebuilds the rows.
 */
#include "parsers/PdfStreamDecoders.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "parsers/CcittFaxDecoder.h"

namespace PdfStreamDecoders {

namespace {

// Sizes as the format's arithmetic has them: signed bytes are at most 0x20 for every control
// byte, the space and all bytes 0x80-0xFF.
bool isSignedBlank(uint8_t b) { return static_cast<int8_t>(b) <= 0x20; }

// LZW codes have at most 12 bits, so the table never needs an entry from 4096 on; refusing them
// keeps a hostile stream from growing the table without bound.
class LzwDecoder {
 public:
  // Each code is replaced by its table string, and the table then learns the previous string plus
  // the first byte of the current one. The table is reset here but the bit reader is not, so an
  // instance serves one input. output is assigned only on success.
  bool decode(const std::string& input, std::string& output, uint64_t limit) {
    input_ = &input;
    resetTable();
    std::string out;
    std::string entry;
    int32_t previous = 0;
    for (;;) {
      int32_t code = readCode();
      if (code == kEnd) break;
      if (code == kClear) {
        resetTable();
        code = readCode();
        if (code == kEnd) break;
        if (code < nextFree_) out += table_[code];
        previous = code;
      } else if (code < nextFree_) {
        entry.assign(table_[code]);
        out += entry;
        // previous can name a slot that isn't filled yet, because the branch below remembers
        // whatever code it read.
        if (previous < nextFree_ && !entry.empty()) {
          std::string added = table_[previous];
          added += entry[0];
          addEntry(std::move(added));
        }
        previous = code;
      } else {
        // A code the table doesn't hold yet stands for the previous string plus that string's
        // first byte. After a clear, codes 65 and 258 give "A" and then "AA", and slot 258 becomes
        // "AA".
        if (previous < nextFree_) entry.assign(table_[previous]);
        if (!entry.empty()) entry += entry[0];
        out += entry;
        addEntry(entry);
        previous = code;
      }
      if (out.size() > limit) return false;
    }
    output = std::move(out);
    return true;
  }

 private:
  static constexpr int32_t kClear = 256;
  static constexpr int32_t kEnd = 257;
  static constexpr int32_t kTableSize = 4096;

  void resetTable() {
    // Slots from 258 on keep their old strings after a reset; nextFree_ alone decides which of
    // them count.
    table_.resize(kTableSize);
    for (int32_t i = 0; i < 256; ++i) table_[i].assign(1, static_cast<char>(i));
    table_[kClear].clear();
    table_[kEnd].clear();
    nextFree_ = 258;
    width_ = 9;
  }

  // Codes are packed highest bit first. At most 7 bits are left over between calls, so one or two
  // more bytes are enough even for a 12-bit code. With 9-bit codes the bytes 0x80 0x0B give 256
  // (0x800B >> 7) and leave 7 bits waiting. Input that runs out inside a code reads as the end
  // code.
  int32_t readCode() {
    const std::string& in = *input_;
    if (position_ >= in.size()) return kEnd;
    accumulator_ = (accumulator_ << 8) | static_cast<uint8_t>(in[position_++]);
    bits_ += 8;
    if (bits_ < width_) {
      if (position_ >= in.size()) return kEnd;
      accumulator_ = (accumulator_ << 8) | static_cast<uint8_t>(in[position_++]);
      bits_ += 8;
    }
    bits_ -= width_;
    return static_cast<int32_t>((accumulator_ >> bits_) & ((1u << width_) - 1));
  }

  void addEntry(std::string entry) {
    if (nextFree_ >= kTableSize) return;
    table_[nextFree_++] = std::move(entry);
    // The filter's early change, always on.
    if (nextFree_ == 511) width_ = 10;
    // Equality is enough here because nextFree_ grows by one at a time: filling slot 1022 makes
    // the next code 11 bits wide.
    if (nextFree_ == 1023) width_ = 11;
    if (nextFree_ == 2047) width_ = 12;
  }

  const std::string* input_ = nullptr;
  std::vector<std::string> table_;
  size_t position_ = 0;
  uint32_t accumulator_ = 0;
  int32_t bits_ = 0;
  int32_t width_ = 9;
  int32_t nextFree_ = 258;
};

}  // namespace

int hexDigitValue(uint8_t byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  return -1;
}

bool noParameters(const PdfParameters& parameters) {
  return parameters.empty() || parameters.back().first.kind == PdfTokenKind::Null;
}

bool decode(const std::string& filter, const std::string& input, std::string& output, uint64_t limit) {
  std::string result;
  if (filter == "ASCIIHexDecode") {
    decodeAsciiHex(input, result);
  } else if (filter == "ASCII85Decode") {
    decodeAscii85(input, result);
  } else if (filter == "LZWDecode") {
    if (!decodeLzw(input, result, limit)) return false;
  } else if (filter == "RunLengthDecode") {
    if (!decodeRunLength(input, result, limit)) return false;
  } else {
    return true;
  }
  // ASCIIHex and ASCII85 take no limit, but an input byte yields at most four output bytes (a
  // 'z'), so checking afterwards is enough.
  if (result.size() > limit) return false;
  output = std::move(result);
  return true;
}

bool decodeWithParameters(const std::string& filter, const std::string& input, std::string& output,
                          const PdfParameters& parameters, uint64_t limit, uint64_t* work) {
  // work is touched on this path only, so a caller that reads it must set it first.
  if (filter == "FlateDecode") return decodeFlate(input, output, parameters, limit, work);
  if (filter == "CCITTFaxDecode") {
    CcittFaxDecoder decoder(input);
    decoder.setParameters(parameters);
    decoder.setOutputLimit(limit);
    if (!decoder.allocateImage()) return false;
    return decoder.decode(output);
  }
  return true;
}

bool decodeAsciiHex(const std::string& input, std::string& output) {
  output.clear();
  output.reserve(input.size() / 2);
  int high = -1;
  for (const char ch : input) {
    const auto b = static_cast<uint8_t>(ch);
    if (isSignedBlank(b)) continue;
    if (b == '>') {
      // An odd last digit counts as if a 0 followed it: "4A5>" gives 0x4A 0x50. Without the '>' a
      // waiting digit is dropped.
      if (high >= 0) output += static_cast<char>(high << 4);
      return true;
    }
    const int v = hexDigitValue(b);
    if (v < 0) return true;
    if (high < 0) {
      high = v;
    } else {
      output += static_cast<char>((high << 4) | v);
      high = -1;
    }
  }
  return true;
}

bool decodeAscii85(const std::string& input, std::string& output) {
  output.clear();
  output.reserve(input.size());
  uint32_t digits[5] = {};
  int count = 0;
  auto emit = [&](int bytes) {
    uint32_t value = 0;
    for (const uint32_t d : digits) value = value * 85u + d;  // wraps modulo 2^32 on purpose
    for (int i = 0; i < bytes; ++i) output += static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  };
  for (const char ch : input) {
    const auto b = static_cast<uint8_t>(ch);
    if (b <= 0x20) continue;
    if (b == '~') break;
    // Inside a group 'z' has no such meaning: it lies above 'u' and ends the data.
    if (b == 'z' && count == 0) {
      output.append(4, '\0');
      continue;
    }
    if (b < '!' || b > 'u') break;
    digits[count++] = b - 33u;
    if (count == 5) {
      emit(4);
      count = 0;
    }
  }
  // A short group of n digits yields n - 1 bytes, and a single digit yields none. Filling up with
  // 84, the highest digit, keeps the wanted bytes from coming out too low: "5l" is 20 and 75,
  // makes 0x41028C2F and gives 0x41.
  if (count >= 2) {
    for (int i = count; i < 5; ++i) digits[i] = 84;
    emit(count - 1);
  }
  return true;
}

bool decodeRunLength(const std::string& input, std::string& output, uint64_t limit) {
  const size_t n = input.size();
  // The output's size is known from the length bytes alone, so a run-length bomb is refused
  // before anything is written.
  uint64_t total = 0;
  // This pass and the writing pass below must step through the input alike, since out is sized by
  // total and written without further checks. A length byte below 128 announces length + 1 literal
  // bytes, cut to what the input still has. One above 128 repeats the next byte 257 - length
  // times, so 254 gives three copies.
  for (size_t p = 0; p + 1 < n;) {
    const auto length = static_cast<uint8_t>(input[p]);
    if (length == 128) break;
    if (length < 128) {
      total += std::min<size_t>(length + 1u, n - (p + 1));
      p += length + 2u;
    } else {
      total += 257u - length;
      p += 2;
    }
    if (total > limit) return false;
  }
  std::string out(total, '\0');
  size_t at = 0;
  for (size_t p = 0; p + 1 < n;) {
    const auto length = static_cast<uint8_t>(input[p]);
    if (length == 128) break;
    if (length < 128) {
      const size_t count = std::min<size_t>(length + 1u, n - (p + 1));
      std::memcpy(out.data() + at, input.data() + p + 1, count);
      at += count;
      p += length + 2u;
    } else {
      std::memset(out.data() + at, input[p + 1], 257u - length);
      at += 257u - length;
      p += 2;
    }
  }
  output = std::move(out);
  return true;
}

bool decodeLzw(const std::string& input, std::string& output, uint64_t limit) {
  LzwDecoder decoder;
  return decoder.decode(input, output, limit);
}

namespace {

// Inflates a whole zlib stream into a buffer of the given capacity and answers as zlib's
// uncompress does (Z_OK at the stream's end, Z_BUF_ERROR when the buffer is too small,
// Z_DATA_ERROR for damaged or cut data). Asked again with a larger capacity after Z_BUF_ERROR,
// it carries on where it stopped instead of inflating everything again.
class WholeInflate {
 public:
  // zlib reads straight from the string's memory, so input must stay alive and unchanged for as
  // long as run is called.
  explicit WholeInflate(const std::string& input) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    ready_ = inflateInit(&stream_) == Z_OK;
  }
  ~WholeInflate() {
    if (ready_) inflateEnd(&stream_);
    std::free(buffer_);
  }
  WholeInflate(const WholeInflate&) = delete;
  WholeInflate& operator=(const WholeInflate&) = delete;

  int run(uint64_t capacity) {
    if (!ready_) return Z_MEM_ERROR;
    if (capacity > capacity_) {
      // realloc moves large blocks by remapping, not copying.
      auto* grown = static_cast<Bytef*>(std::realloc(buffer_, capacity));
      if (!grown) return Z_MEM_ERROR;
      buffer_ = grown;
      capacity_ = capacity;
    }
    // total_out doubles as the write offset. next_out is set anew on each call because realloc may
    // have moved the block; inflate keeps its own history window and doesn't need the old address.
    stream_.next_out = buffer_ + stream_.total_out;
    stream_.avail_out = static_cast<uInt>(capacity_ - stream_.total_out);
    int result = Z_OK;
    while (result == Z_OK) result = inflate(&stream_, Z_NO_FLUSH);
    if (result == Z_STREAM_END) return Z_OK;
    if (result == Z_NEED_DICT) return Z_DATA_ERROR;
    // Out of input with room left: the data were cut short.
    if (result == Z_BUF_ERROR && stream_.avail_out > 0) return Z_DATA_ERROR;
    return result;
  }

  const Bytef* data() const { return buffer_; }
  uint64_t produced() const { return stream_.total_out; }

 private:
  z_stream stream_{};
  bool ready_ = false;
  Bytef* buffer_ = nullptr;
  uint64_t capacity_ = 0;
};

}  // namespace

bool decodeFlate(const std::string& original, std::string& output, const PdfParameters& parameters, uint64_t limit,
                 uint64_t* work) {
  constexpr uint64_t kCapacityCap = kFilterOutputCap;
  std::string input = original;
  // The first guess is 20 output bytes per input byte, so more than 2621440 bytes of input are
  // refused before any inflating.
  uint64_t capacity = 20ull * input.size();
  if (capacity > kCapacityCap) return false;
  uint64_t spent = 0;
  int stage = 0;
  auto inflater = std::make_unique<WholeInflate>(input);
  for (;;) {
    const int result = inflater->run(capacity ? capacity : 1);
    // A grown buffer keeps the same inflater, whose count covers the earlier rounds; spent adds
    // the attempts that restart dropped.
    if (work) *work = spent + inflater->produced();
    if (result == Z_BUF_ERROR) {
      // More than capacity bytes: nothing up to the limit can hold them.
      if (capacity >= limit) return false;
      capacity *= 2;
      if (capacity > kCapacityCap || capacity == 0) return false;
      continue;
    }
    auto restart = [&](std::string next, int nextStage) {
      input = std::move(next);
      capacity = 20ull * input.size();
      spent += inflater->produced();
      inflater = std::make_unique<WholeInflate>(input);
      stage = nextStage;
      return capacity <= kCapacityCap;
    };
    if (result == Z_DATA_ERROR && stage == 0) {
      if (!restart(input + '\n', 1)) return false;
      continue;
    }
    if (result == Z_DATA_ERROR && stage == 1) {
      // The last retry starts at the first 0x78, a common first byte of zlib streams, to get past
      // leading junk. If that byte is already in front, another attempt would change nothing and
      // the loop ends. If there is none, empty input is tried and the output is empty.
      const size_t header = input.find('\x78');
      if (header != 0) {
        if (!restart(header == std::string::npos ? std::string() : input.substr(header), 2)) return false;
        continue;
      }
    }
    // Success, or damage the retries couldn't mend: what was inflated before it stands.
    break;
  }
  if (inflater->produced() > limit) return false;
  output = applyPredictor(inflater->data(), inflater->produced(), parameters);
  return true;
}

std::string applyPredictor(const uint8_t* data, uint64_t length, const PdfParameters& parameters) {
  const std::string unchanged(reinterpret_cast<const char*>(data), length);
  if (noParameters(parameters)) return unchanged;
  int32_t predictor = 1;
  int32_t columns = 1;
  int32_t colors = 1;
  int32_t bits = 8;
  forEachParameter(parameters, [&](const std::string& key, int32_t value) {
    if (key == "/Predictor")
      predictor = value;
    else if (key == "/Columns")
      columns = value;
    else if (key == "/Colors")
      colors = value;
    else if (key == "/BitsPerComponent")
      bits = value;
  });
  // Parameters outside the format's ranges can't describe a row: the data stay unpredicted.
  const bool usable =
      columns >= 1 && colors >= 1 && colors <= 32 && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16);
  if (!usable || predictor == 1) return unchanged;
  const uint64_t rowLength =
      (static_cast<uint64_t>(columns) * static_cast<uint64_t>(colors) * static_cast<uint64_t>(bits)) >> 3;
  // Fewer than eight bits in a row round down to no row at all, which can't hold a byte.
  if (rowLength == 0 || rowLength > kFilterOutputCap) return unchanged;
  // Distance to the same colour's byte in the pixel on the left: 3 colours at 8 bits give 3, one
  // colour at 1 bit gives 1.
  uint64_t bytesPerPixel = (static_cast<uint64_t>(colors) * static_cast<uint64_t>(bits)) >> 3;
  if (bytesPerPixel == 0) bytesPerPixel = 1;

  std::vector<uint8_t> row(rowLength, 0);
  std::vector<uint8_t> prior(rowLength, 0);  // the last row output; zeros before the first
  std::string out;
  out.reserve(length);
  bool tagExpected = predictor != 2;
  int32_t mode = predictor == 2 ? 2 : 0;
  uint64_t i = 0;
  for (uint64_t k = 0; k < length; ++k) {
    const uint8_t b = data[k];
    if (tagExpected) {
      // Tags 0 to 4 become modes 10 to 14. A higher tag falls to the default case, which leaves
      // row alone and so repeats the row above.
      mode = static_cast<int8_t>(b) + 10;
      tagExpected = false;
    } else {
      const int left = i >= bytesPerPixel ? row[i - bytesPerPixel] : 0;
      // From i on, row still holds the previous row, so row[i] is the byte above. The one above
      // and to the left is already overwritten and has to come from prior.
      const int up = row[i];
      const int upperLeft = i >= bytesPerPixel ? prior[i - bytesPerPixel] : 0;
      switch (mode) {
        case 10:
          row[i] = b;
          break;
        case 11:
          row[i] = static_cast<uint8_t>(left + b);
          break;
        case 12:
          row[i] = static_cast<uint8_t>(up + b);
          break;
        case 13:
          row[i] = static_cast<uint8_t>((left + up) / 2 + b);
          break;
        case 14: {
          // The neighbour nearest to left + up - upperLeft is the prediction, ties going to left,
          // then up. Left 10, up 20 and upper left 15 give p = 15 with distances 5, 5 and 0, so 15
          // is added to b.
          const int p = left + up - upperLeft;
          const int pa = std::abs(p - left);
          const int pb = std::abs(p - up);
          const int pc = std::abs(p - upperLeft);
          const int predicted = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upperLeft);
          row[i] = static_cast<uint8_t>(predicted + b);
          break;
        }
        case 2:
          if (bits == 8) row[i] = static_cast<uint8_t>(left + b);
          break;
        default:
          break;
      }
      ++i;
    }
    // Only whole rows are written; a last row cut short is left out.
    if (i == rowLength) {
      out.append(reinterpret_cast<const char*>(row.data()), row.size());
      prior = row;
      tagExpected = mode > 9;
      i = 0;
    }
  }
  return out;
}

}  // namespace PdfStreamDecoders
