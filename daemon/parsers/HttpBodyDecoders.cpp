// The body decoders of the HTTP message parser: chunked transfer coding, gzip and deflate.
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "foundation/BoundedReader.h"
#include "parsers/HttpMessageParser.h"

namespace {

struct InflateOutcome {
  bool started = false;   // the inflater was set up
  bool ended = false;     // and shut down cleanly
  int lastResult = Z_OK;  // the result that stopped the loop
  bool capped = false;    // the output reached kMaxDecodedBodyBytes
};

// One streaming inflate over the whole input into an output that doubles as it fills, so a
// body costs one pass however far it expands, and stops at kMaxDecodedBodyBytes.
InflateOutcome inflateCapped(const std::string& in, int windowBits, std::size_t sizeHint, std::string& out) {
  InflateOutcome outcome;
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return outcome;
  outcome.started = true;
  std::size_t capacity = std::clamp<std::size_t>(sizeHint, 1, kMaxDecodedBodyBytes);
  std::size_t produced = 0;
  out.resize(capacity);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // Messages are below 2 GiB, so the whole input fits zlib's 32-bit count.
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
  for (;;) {
    if (produced == capacity) {
      if (capacity >= kMaxDecodedBodyBytes) {
        outcome.capped = true;
        break;
      }
      capacity = std::min(capacity * 2, kMaxDecodedBodyBytes);
      out.resize(capacity);
    }
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(capacity - produced);
    outcome.lastResult = inflate(&stream, Z_SYNC_FLUSH);
    produced = capacity - stream.avail_out;
    if (outcome.lastResult != Z_OK) break;
  }
  out.resize(produced);
  outcome.ended = inflateEnd(&stream) == Z_OK;
  return outcome;
}

// A first guess at the inflated size, so that a typical body needs no regrowth.
std::size_t guessInflatedSize(std::size_t compressed) {
  const std::size_t guess = compressed > kMaxDecodedBodyBytes / 4 ? kMaxDecodedBodyBytes : compressed * 4;
  return std::max<std::size_t>(guess, 64 * 1024);
}

// Deflate expands at most about 1032 times, so a size hint read from the input is never taken
// beyond that: a forged hint can't make a small body claim a large buffer up front.
std::size_t mostInflatedSize(std::size_t compressed) {
  return compressed > kMaxDecodedBodyBytes / 1032 ? kMaxDecodedBodyBytes : compressed * 1032 + 1;
}

}  // namespace

bool HttpMessageParser::decodeChunked(std::string& body) {
  const BoundedReader reader(body.data(), body.size());
  const std::uint64_t length = body.size();
  std::string out;
  std::uint64_t i = 0;
  for (;;) {
    // Size line: hex digits until the two bytes after a digit are CR LF, a non-hex byte, or the
    // data runs short. Sizes are 64-bit and saturate, so no size can move the index backwards.
    std::uint64_t n = 0;
    bool lineEnd = false;
    while (!lineEnd && i + 2 < length) {
      const std::uint8_t* probe = reader.take(i + 1, 2);
      lineEnd = probe[0] == '\r' && probe[1] == '\n';
      const int32_t digit = hexDigitValue(body[i]);
      if (digit < 0) break;
      n = n > (std::numeric_limits<std::uint64_t>::max() >> 4) ? std::numeric_limits<std::uint64_t>::max()
                                                               : n * 16 + static_cast<std::uint64_t>(digit);
      ++i;
    }
    if (n == 0) break;
    const std::uint64_t start = i + 2;
    const std::uint64_t available = start < length ? length - start : 0;
    if (n >= available) {
      // The chunk runs past the data: take what there is and stop.
      if (available) out.append(body, start, available);
      break;
    }
    out.append(body, start, n);
    i = start + n + 2;
  }
  body = std::move(out);
  return true;
}

bool HttpMessageParser::decodeGzip(const std::string& in, std::string& out, int32_t& length) {
  out.clear();
  length = 0;
  if (in.empty()) return true;
  // The gzip trailer's last four bytes give the inflated size modulo 4 GiB: a hint only. One
  // byte more lets the inflater reach the stream's end without a regrowth.
  std::size_t hint = guessInflatedSize(in.size());
  std::uint32_t trailerSize = 0;
  if (in.size() >= 18 && BoundedReader(in.data(), in.size()).readLE32(in.size() - 4, trailerSize) && trailerSize)
    hint = std::min(std::size_t{trailerSize} + 1, mostInflatedSize(in.size()));
  std::string produced;
  const InflateOutcome outcome = inflateCapped(in, 16 + MAX_WBITS, hint, produced);
  if (!outcome.started || !outcome.ended) return false;
  out = std::move(produced);
  length = static_cast<int32_t>(out.size());
  return true;
}

bool HttpMessageParser::decodeDeflate(std::string& body) {
  std::string produced;
  const InflateOutcome outcome = inflateCapped(body, MAX_WBITS, guessInflatedSize(body.size()), produced);
  if (!outcome.started || !outcome.ended || (outcome.lastResult != Z_STREAM_END && !outcome.capped)) return false;
  body = std::move(produced);
  return true;
}
