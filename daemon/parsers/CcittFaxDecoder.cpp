#include "parsers/CcittFaxDecoder.h"

#include <algorithm>
#include <cstring>

#include "parsers/CcittFaxTables.h"
#include "parsers/PdfStreamDecoders.h"

CcittFaxDecoder::CcittFaxDecoder(std::string input) : input_(std::move(input)) {}

void CcittFaxDecoder::setParameters(const PdfParameters& parameters) {
  PdfStreamDecoders::forEachParameter(parameters, [&](const std::string& key, int32_t value) {
    if (key == "/Columns")
      columns = value;
    else if (key == "/Rows")
      rows = value;
    else if (key == "/K")
      k = value;
    else if (key == "/EndOfLine")
      endOfLine = value;
    else if (key == "/EncodedByteAlign")
      encodedByteAlign = value;
    else if (key == "/EndOfBlock")
      endOfBlock = value;
    else if (key == "/BlackIs1")
      blackIs1 = value;
  });
}

bool CcittFaxDecoder::allocateImage() {
  usedLength_ = 0;
  image_.reset();
  // Sizes are checked in 64 bits before anything is allocated; a negative size describes no
  // bitmap at all.
  if (columns < 1 || rows < 0 || columns > kMaxColumns) return false;
  const uint64_t rowBytes = (static_cast<uint64_t>(columns) + 7) >> 3;
  const uint64_t length = rowBytes * static_cast<uint64_t>(rows);
  if (length > static_cast<uint64_t>(kMaxImageLength)) return false;
  imageLength_ = length;
  // Bytes past the output limit can't be handed back, so they are never allocated: painting
  // there fails the decode instead.
  allocated_ = std::min(imageLength_, outputLimit_);
  if (allocated_ > 0) {
    // calloc: pages nobody paints are never touched.
    image_.reset(static_cast<uint8_t*>(std::calloc(allocated_, 1)));
    if (!image_) return false;
  }
  return true;
}

bool CcittFaxDecoder::decode(std::string& output) {
  byteAlign_ = encodedByteAlign != 0;
  width_ = columns;
  if (k != 0) return false;
  if (imageLength_ > 0 && !image_) return false;
  overflow_ = false;
  decodeRows1D(rows);
  if (overflow_) return false;
  uint8_t* image = image_.get();
  if (!blackIs1) {
    for (uint64_t i = 0; i < usedLength_; ++i) image[i] = static_cast<uint8_t>(~image[i]);
  }
  output.assign(reinterpret_cast<const char*>(image), usedLength_);
  image_.reset();
  return true;
}

void CcittFaxDecoder::decodeRows1D(int32_t rowCount) {
  bitCursor_ = 0;
  const uint64_t rowBytes = (static_cast<uint64_t>(width_) + 7) / 8;
  const uint64_t dataBits = static_cast<uint64_t>(input_.size()) * 8;
  rowsWalked_ = 0;
  for (int32_t r = 0; r < rowCount && !overflow_; ++r) {
    ++rowsWalked_;
    const uint64_t before = bitCursor_;
    skipEndOfLine();
    decodeRow1D(static_cast<uint64_t>(r) * rowBytes);
    // Past the data every row reads as empty, and a row that took no bits is repeated unchanged
    // by every later one: neither can paint a pixel, so the rest of the rows stay white.
    if (bitCursor_ >= dataBits || bitCursor_ == before) break;
  }
}

uint32_t CcittFaxDecoder::readBits(int n) {
  const uint64_t byte = bitCursor_ >> 3;
  const unsigned shift = bitCursor_ & 7;
  uint32_t window = 0;
  for (uint64_t i = 0; i < 4; ++i) {
    const uint64_t index = byte + i;
    window = (window << 8) | (index < input_.size() ? static_cast<uint8_t>(input_[index]) : 0u);
  }
  bitCursor_ += static_cast<uint64_t>(n);
  return (window << shift) >> (32 - n);
}

void CcittFaxDecoder::skipEndOfLine() {
  if (readBits(12) != 1) unreadBits(12);
}

void CcittFaxDecoder::alignToByte() {
  if (byteAlign_ && (bitCursor_ & 7) != 0) bitCursor_ = (bitCursor_ | 7) + 1;
}

void CcittFaxDecoder::paintBlackRun(uint64_t rowOffset, int64_t column, int64_t length) {
  if (length <= 0 || column < 0) return;
  const uint64_t first = rowOffset * 8 + static_cast<uint64_t>(column);
  const uint64_t end = first + static_cast<uint64_t>(length);
  const uint64_t firstByte = first >> 3;
  if (firstByte >= imageLength_) return;
  const uint64_t lastByte = std::min((end - 1) >> 3, imageLength_ - 1);
  if (lastByte >= allocated_) {
    overflow_ = true;
    return;
  }
  uint8_t* image = image_.get();
  for (uint64_t b = firstByte; b <= lastByte; ++b) {
    const uint64_t lo = std::max(first, b * 8);
    const uint64_t hi = std::min(end, b * 8 + 8);
    if (lo == b * 8 && hi == b * 8 + 8) {
      // Whole bytes in the middle of the run go in one step.
      const uint64_t wholeEnd = std::min(end >> 3, lastByte + 1);
      std::memset(image + b, 0xFF, wholeEnd - b);
      b = wholeEnd - 1;
      continue;
    }
    const unsigned from = static_cast<unsigned>(lo - b * 8);
    const unsigned to = static_cast<unsigned>(hi - b * 8);
    const auto mask = static_cast<uint8_t>((0xFFu >> from) & ~(0xFFu >> to));
    image[b] |= mask;
  }
  usedLength_ = std::max(usedLength_, lastByte + 1);
}

// A makeup code is always followed by a terminating code, even when the makeup alone reaches the
// row's width (an all-white row of 1728 pixels is makeup 1728 and white 0): the run goes on to
// that code, so that the next row doesn't start inside this one.
void CcittFaxDecoder::decodeRow1D(uint64_t rowOffset) {
  const CcittTables& tables = ccittTables();
  int64_t column = 0;
  bool white = true;
  while (column < width_) {
    if (white) {
      for (;;) {
        const uint32_t t = readBits(10);
        const CcittCode e = tables.white[t];
        if (e.kind == kCcittExtended) {
          const uint32_t x = readBits(2);
          const CcittCode ext = tables.extended[((t & 3) << 2) + x];
          column += ext.run;
          unreadBits(4 - ext.bits);
        } else if (e.kind == kCcittNoCode) {
          unreadBits(10);
          return;
        } else {
          column += e.run;
          unreadBits(10 - e.bits);
          if (e.kind == kCcittTerminating) break;
        }
      }
    } else {
      for (;;) {
        const uint32_t t = readBits(4);
        CcittCode e = tables.blackFirst[t];
        if (e.kind == kCcittMoreBits2) {
          const uint32_t x = readBits(2);
          e = tables.blackShort[x];
          paintBlackRun(rowOffset, column, e.run);
          column += e.run;
          unreadBits(2 - e.bits);
          break;
        }
        if (e.kind != kCcittMoreBits9) {
          paintBlackRun(rowOffset, column, e.run);
          column += e.run;
          unreadBits(4 - e.bits);
          break;
        }
        const uint32_t u = readBits(9);
        e = tables.blackLong[u];
        if (e.kind == kCcittExtended) {
          unreadBits(5);
          const uint32_t x = readBits(4);
          const CcittCode ext = tables.extended[x];
          paintBlackRun(rowOffset, column, ext.run);
          column += ext.run;
          unreadBits(4 - ext.bits);
        } else if (e.kind == kCcittNoCode) {
          unreadBits(9);
          return;
        } else {
          paintBlackRun(rowOffset, column, e.run);
          column += e.run;
          unreadBits(9 - e.bits);
          if (e.kind == kCcittTerminating) break;
        }
        if (overflow_) break;
      }
    }
    if (overflow_) return;
    if (column == width_) {
      alignToByte();
      return;
    }
    if (column > width_) return;
    white = !white;
  }
}
